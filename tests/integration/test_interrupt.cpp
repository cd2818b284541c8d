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

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}
#define EXPECT_HAS(text, part) EXPECT_TRUE(contains(text, part)) << "missing: " << (part) << "\nin:\n" << (text)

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

TEST(Interrupt, SignalStopsAWriteAfterTheBlockInFlight)
{
    for (const int sig : { SIGINT, SIGTERM }) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        const QByteArray before = patternFlash(4 * 1024 * 1024);
        DevSim sim(DevSim::Options { { "--pace" }, before, "4MB" });
        writeFile(sim.path("big.bin"), firmwareLike(1024 * 1024, 9));
        Running run(prefix(sim) + QStringList { "write_flash", "0", sim.path("big.bin") });
        ASSERT_TRUE(run.waitFor("Compressed ", 60000)) << run.out();
        // Let a few blocks go out first.
        QThread::msleep(3000);
        QElapsedTimer t;
        t.start();
        run.signal(sig);
        const int status = run.finish(60000);
        const qint64 took = t.elapsed();
        std::printf("stopped %lld ms after the signal\n", static_cast<long long>(took));
        EXPECT_EQ(status, 130) << run.out() << run.err();
        EXPECT_LT(took, kStopBoundMs);
        // The stub left its flash mode and the after-action ran before the report.
        EXPECT_HAS(run.out(), "\nLeaving...\nHard resetting via RTS pin...\n\nInterrupted\n");
        EXPECT_FALSE(contains(run.out(), "Hash of data verified.")) << run.out();
        EXPECT_FALSE(contains(run.out(), "A fatal error occurred")) << run.out();
        // Some blocks were written, not all of them.
        const QByteArray after = sim.flash();
        EXPECT_NE(after.left(16384), before.left(16384));
        EXPECT_NE(after.mid(1024 * 1024 - 16384, 16384), readFile(sim.path("big.bin")).right(16384));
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
    DevSim sim(DevSim::Options { { "--pace" }, patternFlash(4 * 1024 * 1024), "4MB" });
    QTemporaryDir dir;
    const QString out = dir.path() + "/backup.bin";
    Running run(prefix(sim) + QStringList { "read_flash", "0", "0x100000", out });
    ASSERT_TRUE(run.waitFor("Stub running...", 60000)) << run.out();
    QThread::msleep(2000);
    QElapsedTimer t;
    t.start();
    run.signal(SIGINT);
    EXPECT_EQ(run.finish(60000), 130) << run.out() << run.err();
    EXPECT_LT(t.elapsed(), kStopBoundMs);
    EXPECT_HAS(run.out(), "Interrupted\n");
    EXPECT_FALSE(contains(run.out(), "Read ")) << run.out();
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
        << "a partial or temporary file was left";
    expectNextRunConnects(sim);
}
