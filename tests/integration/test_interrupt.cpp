// Ctrl-C and termination of romflash while it works on a chip that takes real serial
// time (devsim --pace): the first signal stops the work as the desktop's Abort does, the
// second ends the program at once, and the chip answers the next run normally.
#include "harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <signal.h>

namespace {

// Generous: the block in flight (16 KB at 115200 baud, about 1.4 s) and the closing
// commands must fit, also on a slow machine.
constexpr qint64 kStopBoundMs = 10000;

class Running {
public:
    explicit Running(const QStringList& args)
    {
        proc_.start(ROMFLASH_BIN, args);
        proc_.waitForStarted();
    }
    ~Running()
    {
        if (proc_.state() != QProcess::NotRunning) {
            proc_.kill();
            proc_.waitForFinished(5000);
        }
    }
    // Waits until the output holds `text`.
    bool waitFor(const std::string& text, int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        while (!contains(out_, text) && t.elapsed() < timeoutMs) {
            proc_.waitForReadyRead(100);
            out_ += proc_.readAllStandardOutput().toStdString();
            if (proc_.state() == QProcess::NotRunning)
                break;
        }
        return contains(out_, text);
    }
    void signal(int sig) { ::kill(static_cast<pid_t>(proc_.processId()), sig); }
    // Waits for the end; returns the exit status (-1 for a crash or a hang).
    int finish(int timeoutMs)
    {
        if (!proc_.waitForFinished(timeoutMs))
            return -1;
        out_ += proc_.readAllStandardOutput().toStdString();
        err_ = proc_.readAllStandardError().toStdString();
        return proc_.exitStatus() == QProcess::NormalExit ? proc_.exitCode() : -1;
    }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    QProcess proc_;
    std::string out_;
    std::string err_;
};

QStringList prefix(const DevSim& sim)
{
    return { "--chip", "esp8266", "--port", sim.rfc2217(), "--baud", "115200" };
}

void expectNextRunConnects(const DevSim& sim)
{
    const RunResult r = runRomflash(prefix(sim) + QStringList { "read_mac" });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "MAC: ");
}

} // namespace

TEST(Interrupt, InterruptedWriteSaysWhatTheFlashHolds)
{
    struct Case {
        const char* name;
        QStringList options; // before the files
        int bigSize;
        bool secondFile; // a small second file at 0x200010, after the big one
        const char* waitFor; // output line that shows the transfer has begun
        std::string stateWord; // how the range in flight is described
        bool askedHardReset;
    };
    const Case cases[] = {
        { "compressed", {}, 1024 * 1024, false, "Compressed ", "erased or partly written", false },
        { "plain", { "--no-compress" }, 512 * 1024, false, "Stub running...", "erased or partly written", false },
        { "two files", {}, 1024 * 1024, true, "Compressed ", "erased or partly written", false },
        { "ROM loader", { "--no-stub" }, 128 * 1024, false, "Erasing flash...", "erased", false },
        { "reset asked for", {}, 1024 * 1024, false, "Compressed ", "erased or partly written", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray before = patternFlash(4 * 1024 * 1024);
        DevSim sim(DevSim::Options { { "--pace" }, before, "4MB" });
        const QByteArray big = firmwareLike(c.bigSize, 9);
        const QByteArray small = firmwareLike(100, 3);
        writeFile(sim.path("big.bin"), big);
        writeFile(sim.path("small.bin"), small);
        QStringList args = prefix(sim);
        if (c.askedHardReset)
            args << "--after"
                 << "hard_reset";
        if (c.options.contains("--no-stub"))
            args << "--no-stub";
        args << "write_flash";
        for (const QString& o : c.options)
            if (o != "--no-stub")
                args << o;
        args << "0" << sim.path("big.bin");
        if (c.secondFile)
            args << "0x200010" << sim.path("small.bin");
        Running run(args);
        ASSERT_TRUE(run.waitFor(c.waitFor, 60000)) << run.out();
        QThread::msleep(3000); // some blocks go out first
        run.signal(SIGINT);
        const int status = run.finish(60000);
        EXPECT_EQ(status, 130) << run.out() << run.err();

        const FlashClaims claims = claimsOf(run.out(), "Interrupted: ");
        ASSERT_TRUE(claims.parsed) << run.out();
        ASSERT_FALSE(claims.ranges.empty()) << run.out();
        const FlashClaims::Range& last = claims.ranges.back();
        EXPECT_EQ(last.state, c.stateWord) << run.out();
        EXPECT_EQ(last.to, static_cast<uint32_t>(c.bigSize - 1)) << run.out();
        EXPECT_HAS(run.out(), "the device may not boot until a write completes");
        if (c.secondFile)
            EXPECT_HAS(run.out(), "Not written: " + sim.path("small.bin").toStdString() + " at 0x00200010");
        // Nothing begins after the signal: no closing begin, no verification.
        EXPECT_FALSE(contains(run.out(), "Leaving...")) << run.out();
        EXPECT_FALSE(contains(run.out(), "Hash of data verified.")) << run.out();
        EXPECT_FALSE(contains(run.out(), "A fatal error occurred")) << run.out();
        EXPECT_EQ(contains(run.out(), "Hard resetting via RTS pin..."), c.askedHardReset) << run.out();
        EXPECT_EQ(contains(run.out(), "Staying in the loader"), !c.askedHardReset) << run.out();

        // The stub finishes the blocks it took on its own; give it a moment before looking.
        QThread::msleep(500);
        QByteArray wanted = overlaid(before, 0, big);
        if (c.secondFile)
            wanted = overlaid(wanted, 0x200010, small);
        expectFlashAsClaimed(claims, before, wanted, sim.flash());
        expectNextRunConnects(sim);
    }
}

TEST(Interrupt, SecondSignalEndsAtOnce)
{
    DevSim sim(DevSim::Options { { "--pace" }, patternFlash(4 * 1024 * 1024), "4MB" });
    writeFile(sim.path("big.bin"), firmwareLike(1024 * 1024, 10));
    Running run(prefix(sim) + QStringList { "write_flash", "0", sim.path("big.bin") });
    ASSERT_TRUE(run.waitFor("Compressed ", 60000)) << run.out();
    QThread::msleep(1000);
    run.signal(SIGINT);
    QThread::msleep(20); // two signals sent together could merge into one
    run.signal(SIGINT);
    EXPECT_EQ(run.finish(kStopBoundMs), 130) << run.out() << run.err();
    // Ended in the handler: no closing commands, no report.
    EXPECT_FALSE(contains(run.out(), "Interrupted")) << run.out();
    EXPECT_FALSE(contains(run.out(), "Hard resetting")) << run.out();
    expectNextRunConnects(sim);
}

TEST(Interrupt, InterruptedReadLeavesNoFile)
{
    // One signal stops the read; a second ends the process at once, where no destructor
    // removes the temporary file.
    for (const int sent : { 1, 2 }) {
        SCOPED_TRACE(sent);
        DevSim sim(DevSim::Options { { "--pace" }, patternFlash(4 * 1024 * 1024), "4MB" });
        QTemporaryDir dir;
        const QString out = dir.path() + "/backup.bin";
        Running run(prefix(sim) + QStringList { "read_flash", "0", "0x100000", out });
        ASSERT_TRUE(run.waitFor("Stub running...", 60000)) << run.out();
        QThread::msleep(2000);
        QElapsedTimer t;
        t.start();
        run.signal(SIGINT);
        if (sent == 2) {
            QThread::msleep(20); // two signals sent together could merge into one
            run.signal(SIGINT);
        }
        EXPECT_EQ(run.finish(60000), 130) << run.out() << run.err();
        EXPECT_LT(t.elapsed(), kStopBoundMs);
        if (sent == 1)
            EXPECT_HAS(run.out(), "Interrupted\n");
        EXPECT_FALSE(contains(run.out(), "Read ")) << run.out();
        EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
            << "a partial or temporary file was left";
        expectNextRunConnects(sim);
    }
}

TEST(Interrupt, SignalWhileErasingTheUsedBlocks)
{
    const QByteArray before = patternFlash(4 * 1024 * 1024);
    DevSim sim(DevSim::Options { { "--pace" }, before, "4MB" });
    writeFile(sim.path("app.bin"), firmwareLike(64 * 1024, 4));
    Running run(prefix(sim) + QStringList { "write_flash", "--erase-used", "0x10000", sim.path("app.bin") });
    ASSERT_TRUE(run.waitFor("Erasing the used blocks", 60000)) << run.out();
    QThread::msleep(1500);
    run.signal(SIGINT);
    EXPECT_EQ(run.finish(60000), 130) << run.out() << run.err();
    EXPECT_HAS(run.out(), "Interrupted while erasing the blocks in use: nothing was written");
    EXPECT_FALSE(contains(run.out(), "Compressed ")) << "a write began after the signal:\n" << run.out();
    // Each 64 KB block is as it was or erased; the file's block was not touched.
    const QByteArray after = sim.flash();
    const int block = 64 * 1024;
    int erased = 0;
    for (int b = 0; b < after.size() / block; ++b) {
        const QByteArray now = after.mid(b * block, block);
        if (now == QByteArray(block, '\xFF'))
            ++erased;
        else
            EXPECT_EQ(now, before.mid(b * block, block)) << "block " << b;
    }
    EXPECT_GT(erased, 0);
    EXPECT_LT(erased, after.size() / block - 1) << "the erase was not cut short";
    EXPECT_EQ(after.mid(0x10000, block), before.mid(0x10000, block));
    expectNextRunConnects(sim);
}

// The phases around the writes: a signal while the chip does not answer yet, and one
// while a verification reads the flash back, end with "Interrupted" and nothing else:
// no flash change, no list of differences of a part.
TEST(Interrupt, SignalWhileConnectingOrVerifying)
{
    const QByteArray before = patternFlash(4 * 1024 * 1024);
    {
        SCOPED_TRACE("connecting");
        DevSim sim(DevSim::Options { { "--pace", "--stall-after", "0", "--stall-ms", "600000" }, before, "4MB" });
        Running run(prefix(sim) + QStringList { "read_mac" });
        ASSERT_TRUE(run.waitFor("Connecting", 60000)) << run.out();
        QThread::msleep(1500);
        run.signal(SIGINT);
        EXPECT_EQ(run.finish(kStopBoundMs), 130) << run.out() << run.err();
        EXPECT_HAS(run.out(), "\nInterrupted\n");
        EXPECT_FALSE(contains(run.out(), "Chip is")) << run.out();
        EXPECT_EQ(sim.flash(), before);
    }
    {
        SCOPED_TRACE("verifying");
        DevSim sim(DevSim::Options { { "--pace" }, before, "4MB" });
        writeFile(sim.path("other.bin"), firmwareLike(1024 * 1024, 12));
        Running run(prefix(sim) + QStringList { "verify_flash", "--diff", "yes", "0", sim.path("other.bin") });
        ASSERT_TRUE(run.waitFor("Verifying 0x", 60000)) << run.out();
        QThread::msleep(3000);
        run.signal(SIGINT);
        EXPECT_EQ(run.finish(kStopBoundMs), 130) << run.out() << run.err();
        EXPECT_HAS(run.out(), "\nInterrupted\n");
        EXPECT_FALSE(contains(run.out(), "-- verify FAILED")) << run.out();
        EXPECT_EQ(sim.flash(), before);
        expectNextRunConnects(sim);
    }
}
