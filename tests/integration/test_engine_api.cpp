// The engine as the desktop program drives it: romflash::main with an argument list,
// the status channel's signals, and the continue flag cleared part way.
#include "harness.h"

#include "commands/frontend.h"
#include "commands/signalwrapper.h"
#include "commands/cli_console.h"
#include "base/errors.h"

#include <QFile>
#include <QRandomGenerator>
#include <gtest/gtest.h>

#include <mutex>

using namespace romflash;

namespace {

// Collects what the engine reports during one run, and lets a test react in the middle of it. It
// hooks into state shared by the whole process (the signal object, the console sink, the continue
// flag), so it must be alive while romflash::main runs, and its destructor undoes the hooks for
// the next test.
struct Recorder {
    std::mutex m;
    std::vector<std::string> states;
    std::vector<std::pair<std::string, int>> progress;
    std::string console;
    std::vector<QMetaObject::Connection> connections;
    ConsoleSink oldSink;

    // Direct connections: the slots run on the engine's thread as the signals fire.
    explicit Recorder(std::function<void(const std::string&, int)> onProgress = nullptr,
        std::function<void(const std::string&)> onState = nullptr)
    {
        // The recorder is no QObject, so the signal object itself serves as context. Qt therefore
        // does not drop the connection when the recorder dies, which is why the handle is kept.
        connections.push_back(QObject::connect(
            &sw(), &SignalWrapper::connection_state, &sw(),
            [this, onState](const QString& s) {
                {
                    // The lock ends before the callback runs: the mutex is not recursive, and a
                    // callback that caused another signal or console output on this thread would
                    // otherwise lock it twice.
                    std::lock_guard<std::mutex> lock(m);
                    states.push_back(s.toStdString());
                }
                if (onState)
                    onState(s.toStdString());
            },
            Qt::DirectConnection));
        connections.push_back(QObject::connect(
            &sw(), &SignalWrapper::progress, &sw(),
            [this, onProgress](const QString& a, int p) {
                {
                    std::lock_guard<std::mutex> lock(m);
                    progress.emplace_back(a.toStdString(), p);
                }
                if (onProgress)
                    onProgress(a.toStdString(), p);
            },
            Qt::DirectConnection));
        oldSink = setConsoleSink([this](const std::string& s) {
            std::lock_guard<std::mutex> lock(m);
            console += s;
        });
        // Every recorded run starts with the flag set, whatever ran before. A test that wants it
        // cleared from the start must clear it after building the recorder.
        sw().setContinueFlag(true);
    }
    ~Recorder()
    {
        // The slots and the sink hold a pointer to this recorder, so they must go before its
        // members do.
        for (auto& c : connections)
            QObject::disconnect(c);
        setConsoleSink(oldSink);
        sw().setContinueFlag(true);
    }
    // The percentages sent for one action, in the order they came. It reads without the mutex, so
    // call it once the run has returned.
    std::vector<int> values(const std::string& action)
    {
        std::vector<int> out;
        for (const auto& [a, p] : progress)
            if (a == action)
                out.push_back(p);
        return out;
    }
};

// The same seed gives the same bytes. They hardly compress, which keeps the number of blocks in a
// write, and so its progress values, predictable.
QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator rng(seed);
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = static_cast<char>(rng.bounded(256));
    return out;
}

// The options before the command; each test appends the command and its arguments.
QStringList prefix(const DevSim& sim)
{
    return { "--chip", "esp8266", "--port", sim.rfc2217(), "--baud", "115200" };
}

} // namespace

TEST(EngineApi, BackupRunReportsStateAndProgress)
{
    DevSim sim(DevSim::Options { { "--mac", "18:FE:34:AB:CD:EF" }, randomBytes(4 * 1024 * 1024, 5), "4MB" });
    Recorder rec;
    const QString backup = sim.path("backup_20261215_101010.bin");
    romflash::main(prefix(sim) + QStringList { "read_flash", "0x00000", "0x40000", backup });
    // The whole list is compared, so an extra or repeated state fails too. The MAC given in
    // capitals is reported in lower case.
    EXPECT_EQ(
        rec.states, (std::vector<std::string> { "Connecting...", "Connected to ESP8266EX [MAC: 18:fe:34:ab:cd:ef]" }));
    const std::vector<int> backupValues = rec.values("backup");
    ASSERT_FALSE(backupValues.empty());
    // The number of steps is left open: the values may not fall, and the last must be 100.
    EXPECT_TRUE(std::is_sorted(backupValues.begin(), backupValues.end()));
    EXPECT_EQ(backupValues.back(), 100);
    EXPECT_EQ(readFile(backup), sim.flash().left(0x40000));
}

TEST(EngineApi, WriteProgressValuesAndErase)
{
    DevSim sim;
    // Random data does not compress: 3 blocks of 16384 compressed bytes.
    writeFile(sim.path("fw.bin"), randomBytes(40000, 9));
    Recorder rec;
    romflash::main(prefix(sim) + QStringList { "write_flash", "0x10000", sim.path("fw.bin"), "--erase-all" });
    EXPECT_EQ(rec.values("erase"), (std::vector<int> { 50, 100 }));
    // One value per block, rounded down: 1/3, 2/3 and 3/3 give 33, 66 and 100.
    EXPECT_EQ(rec.values("write"), (std::vector<int> { 33, 66, 100 }));
    EXPECT_EQ(sim.flash().mid(0x10000, 40000), readFile(sim.path("fw.bin")));
}

TEST(EngineApi, AbortDuringWriteLeavesNormally)
{
    DevSim sim;
    // 80920 bytes, 1000 short of five full blocks, leave room for the compression's overhead: the
    // stream still takes five blocks, each worth 20 percent.
    writeFile(sim.path("fw.bin"), randomBytes(5 * 16384 - 1000, 10));
    // The slot runs on the engine's thread, so the flag is already cleared when the engine goes on
    // after the second block; 60 is never reported.
    Recorder rec([](const std::string& action, int p) {
        if (action == "write" && p >= 40)
            sw().setContinueFlag(false);
    });
    EXPECT_NO_THROW(romflash::main(prefix(sim) + QStringList { "write_flash", "0x0", sim.path("fw.bin") }));
    EXPECT_EQ(rec.values("write"), (std::vector<int> { 20, 40 }));
    // The stopped write must not claim success, yet the run still has to leave the loader and
    // reset the chip.
    EXPECT_EQ(rec.console.find("Wrote "), std::string::npos) << rec.console;
    EXPECT_EQ(rec.console.find("Hash of data verified."), std::string::npos);
    EXPECT_NE(rec.console.find("\nLeaving..."), std::string::npos);
    EXPECT_NE(rec.console.find("Hard resetting via RTS pin..."), std::string::npos);
}

// Unlike a stopped write, which returns normally, a stopped backup throws and leaves no partial
// file that could pass for a full one.
TEST(EngineApi, AbortDuringBackupFailsWithoutAFile)
{
    DevSim sim;
    const QString backup = sim.path("backup.bin");
    Recorder rec([](const std::string& action, int p) {
        if (action == "backup" && p >= 50)
            sw().setContinueFlag(false);
    });
    try {
        romflash::main(prefix(sim) + QStringList { "read_flash", "0x00000", "0x40000", backup });
        FAIL() << "an aborted backup returned normally";
    } catch (const FatalError& e) {
        // rfind from position 0 compares the beginning only; the rest of the message may vary.
        EXPECT_EQ(std::string(e.what()).rfind("Expected digest, got: ", 0), 0u) << e.what();
    }
    const std::vector<int> values = rec.values("backup");
    ASSERT_FALSE(values.empty());
    // Below 100 shows that the read was cut short, and at least 50 that it was the callback that
    // did it.
    EXPECT_LT(values.back(), 100);
    EXPECT_GE(values.back(), 50);
    EXPECT_FALSE(QFile::exists(backup));
}

TEST(EngineApi, EraseWithClearedFlagDoesNothing)
{
    // Random contents, so that an erase would show in the comparison at the end.
    DevSim sim(DevSim::Options { {}, randomBytes(4 * 1024 * 1024, 6), "4MB" });
    const QByteArray before = sim.flash();
    // Clears the flag between connecting and the command: the run connects, skips the erase and
    // returns without an exception.
    Recorder rec(nullptr, [](const std::string& state) {
        if (state.rfind("Connected to", 0) == 0)
            sw().setContinueFlag(false);
    });
    romflash::main(prefix(sim) + QStringList { "erase_flash" });
    EXPECT_TRUE(rec.values("erase").empty());
    EXPECT_EQ(rec.console.find("Erasing flash"), std::string::npos);
    EXPECT_EQ(sim.flash(), before);
}

TEST(EngineApi, ClearedFlagBeforeConnectTouchesNothing)
{
    DevSim sim;
    Recorder rec;
    sw().setContinueFlag(false);
    try {
        romflash::main(prefix(sim) + QStringList { "read_mac" });
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to connect to ESP8266: ", 0), 0u) << e.what();
    }
    // The run gets as far as announcing the attempt, but reports no chip and no reset.
    EXPECT_EQ(rec.states, (std::vector<std::string> { "Connecting..." }));
    EXPECT_EQ(rec.console.find("Hard resetting"), std::string::npos);
}

TEST(EngineApi, ArgumentErrorIsAnExitRequest)
{
    Recorder rec;
    try {
        // read_flash also needs a size and a file name. The missing arguments must be reported as
        // ArgumentExit with status 2, not as a failure to open the port, which does not exist
        // either.
        romflash::main(QStringList { "--port", "/dev/no-such", "read_flash", "0x0" });
        FAIL();
    } catch (const ArgumentExit& e) {
        EXPECT_EQ(e.status(), 2);
    }
}
