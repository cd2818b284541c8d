// The engine called in-process, as the desktop program does: a fault ends
// main() with the matching exception, the progress never claims the end, and
// the same process can use the port again right away.
#include "harness.h"

#include "commands/frontend.h"
#include "commands/signalwrapper.h"
#include "base/errors.h"

#include <QFile>
#include <gtest/gtest.h>

#include <atomic>

namespace {

// StubStartError apart from the other FatalErrors: the desktop falls back to the ROM
// loader on it, so no other fault may raise it.
enum class Expect { Fatal, StubStart, Serial };

struct InProcessCase {
    const char* name;
    QStringList devsimArgs;
    bool read; // read_flash, else write_flash
    Expect expect;
    const char* message;
    bool midData; // the fault hits before the last data block
};

class EngineInProcess : public ::testing::TestWithParam<InProcessCase> { };

TEST_P(EngineInProcess, ThrowsReleasesThePortAndNeverReportsTheEnd)
{
    const InProcessCase& c = GetParam();
    DevSim::Options o;
    o.extraArgs = c.devsimArgs;
    o.flashSize = "1MB";
    DevSim sim(o);
    // Incompressible, so the write takes several compressed blocks.
    QByteArray data(96 * 1024, 0);
    uint32_t x = 99;
    for (char& b : data) {
        x = x * 1103515245u + 12345u;
        b = char(x >> 24);
    }
    writeFile(sim.path("in.bin"), data);
    const QStringList prefix { "--chip", "esp8266", "--port", sim.rfc2217() };
    const QString out = sim.path("read.bin");

    std::atomic<int> last { -1 };
    auto conn = QObject::connect(
        &romflash::sw(), &romflash::SignalWrapper::progress, &romflash::sw(), [&](const QString&, int p) { last = p; },
        Qt::DirectConnection);
    romflash::sw().setContinueFlag(true);
    const QStringList cmd = c.read ? QStringList { "read_flash", "0", "0x40000", out }
                                   : QStringList { "write_flash", "0x0", sim.path("in.bin") };
    std::string what;
    bool fatal = false, stubStart = false, serial = false;
    try {
        romflash::main(prefix + cmd);
    } catch (const romflash::StubStartError& e) {
        stubStart = true;
        what = e.what();
    } catch (const romflash::FatalError& e) {
        fatal = true;
        what = e.what();
    } catch (const romflash::SerialError& e) {
        serial = true;
        what = e.what();
    }
    QObject::disconnect(conn);
    EXPECT_EQ(fatal, c.expect == Expect::Fatal) << what;
    EXPECT_EQ(stubStart, c.expect == Expect::StubStart) << what;
    EXPECT_EQ(serial, c.expect == Expect::Serial) << what;
    EXPECT_NE(what.find(c.message), std::string::npos) << what;
    if (c.midData)
        EXPECT_LT(last.load(), 100) << "an operation cut short reported 100 %";
    EXPECT_FALSE(QFile::exists(out));

    // Same process, same port: connects at once (through the stub where it starts,
    // whose answers stay below the fault points; the ROM path reads the flash's
    // status around its attach, about 1 KB of answers).
    const QStringList again = c.devsimArgs.contains("--stub-fails") ? QStringList { "--no-stub" } : QStringList {};
    EXPECT_NO_THROW(romflash::main(prefix + again + QStringList { "read_mac" }));
}

INSTANTIATE_TEST_SUITE_P(Table, EngineInProcess,
    ::testing::Values(InProcessCase { "CloseDuringWrite", { "--close-after", "600" }, false, Expect::Serial,
                          "closed by the peer", false },
        InProcessCase {
            "CloseDuringRead", { "--close-after", "20000" }, true, Expect::Serial, "closed by the peer", true },
        InProcessCase { "FailBlock", { "--fail-command", "0x11:2" }, false, Expect::Fatal,
            "Failed to write compressed data to flash after seq 1", true },
        InProcessCase { "FailRead", { "--fail-command", "0xD2" }, true, Expect::Fatal, "Failed to read flash", true },
        InProcessCase {
            "ResetDuringWrite", { "--reset-during-write", "4" }, false, Expect::Fatal, "Invalid head of packet", true },
        InProcessCase { "StubNeverGreetsWrite", { "--stub-fails" }, false, Expect::StubStart,
            "Timed out waiting for packet header", true },
        InProcessCase { "StubNeverGreetsRead", { "--stub-fails" }, true, Expect::StubStart,
            "Timed out waiting for packet header", true }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
