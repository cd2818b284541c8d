// Writes over a bad line with --retries: devsim loses or damages the bytes the chip
// sends, from a seed, once the stub runs. Each row runs several seeds against one of
// the three stubs devsim can run (the ESP8266 host build, the shipped ESP8266 binary
// under QEMU, the ESP32 core as its stub builds it), compressed and plain. With
// retries every run ends with the exact flash; on a line too bad for them it ends
// with a clear error and never with "Hash of data verified." over a wrong flash.
#include "harness.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

struct Target {
    const char* name;
    QStringList devsimArgs;
    const char* chip;
    // Where the faults start: past the stub's greeting, which ends after about 420
    // bytes from the ESP8266 and 480 from the ESP32 (later when the sync takes more
    // rounds). A damaged greeting is a stub that did not start, not a bad line.
    const char* faultAfter;
};

const Target kTargets[] = {
    { "Esp8266HostBuild", {}, "esp8266", "460" },
    { "Esp8266Emulated", { "--emulate" }, "esp8266", "460" },
    { "Esp32", { "--chip", "esp32" }, "esp32", "520" },
};

struct Line {
    const char* name;
    QStringList faults;
};

// A write of 80 KB gets about 100 bytes of the stub's answers past the fault start.
// At 1 in 100 a run meets a fault or two, and an answer is lost six times in a row
// about once in 10,000 commands.
const Line kLines[] = {
    { "Drops", { "--drop-rate", "0.01" } },
    { "Corruption", { "--corrupt-rate", "0.01" } },
    { "Both", { "--drop-rate", "0.01", "--corrupt-rate", "0.01" } },
};

struct Mode {
    const char* name;
    QStringList args;
};

const Mode kModes[] = { { "Compressed", {} }, { "Plain", { "--no-compress" } } };

constexpr int kFlashSize = 1 << 20;
constexpr int kImageSize = 80 * 1024;
constexpr int kOffset = 0x10000;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

bool sentAgain(const std::string& out)
{
    return contains(out, "Resent block ") || contains(out, " again (");
}

struct FaultRun {
    RunResult result;
    bool flashExact = false;
};

FaultRun writeOverBadLine(const Target& t, const Mode& m, const QStringList& faults, int seed, const QString& retries)
{
    QStringList devsimArgs = t.devsimArgs + faults;
    devsimArgs << "--fault-after" << t.faultAfter << "--fault-seed" << QString::number(seed);
    DevSim sim(DevSim::Options { devsimArgs, patternFlash(kFlashSize), "1MB" });
    const QByteArray image = firmwareLike(kImageSize, quint32(seed));
    writeFile(sim.path("img.bin"), image);
    FaultRun run;
    QStringList args { "--chip", t.chip, "--port", sim.rfc2217(), "--retries", retries, "write_flash" };
    args += m.args;
    args << QString::number(kOffset) << sim.path("img.bin");
    run.result = runRomflash(args, 280000);
    QByteArray expected = patternFlash(kFlashSize);
    expected.replace(kOffset, image.size(), image);
    sim.stop();
    run.flashExact = sim.flash() == expected;
    return run;
}

class BadLine : public ::testing::TestWithParam<std::tuple<Target, Mode, Line>> {
protected:
    void SetUp() override
    {
        if (!std::get<0>(GetParam()).devsimArgs.contains("--emulate"))
            return;
        if (!EMU_READY)
            GTEST_SKIP() << "qemu-system-xtensa or xtensa-lx106-elf-gcc is not installed";
    }
};

TEST_P(BadLine, EveryRunCompletesWithTheExactFlash)
{
    const auto& [target, mode, line] = GetParam();
    bool anyResend = false;
    for (int seed = 1; seed <= 6; ++seed) {
        const FaultRun run = writeOverBadLine(target, mode, line.faults, seed, "5");
        const std::string all = run.result.out + run.result.err;
        EXPECT_EQ(run.result.exitCode, 0) << "seed " << seed << ":\n" << all;
        EXPECT_TRUE(contains(run.result.out, "Hash of data verified.")) << "seed " << seed << ":\n" << all;
        EXPECT_TRUE(run.flashExact) << "seed " << seed << ":\n" << all;
        anyResend = anyResend || sentAgain(run.result.out);
    }
    EXPECT_TRUE(anyResend) << "no seed met a fault: the row tests nothing";
}

std::string badLineName(const ::testing::TestParamInfo<std::tuple<Target, Mode, Line>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name + "_"
        + std::get<2>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Retries5, BadLine,
    ::testing::Combine(::testing::ValuesIn(kTargets), ::testing::ValuesIn(kModes), ::testing::ValuesIn(kLines)),
    badLineName);

class HopelessLine : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override
    {
        if (GetParam().devsimArgs.contains("--emulate") && !EMU_READY)
            GTEST_SKIP() << "qemu-system-xtensa or xtensa-lx106-elf-gcc is not installed";
    }
};

// One byte in four lost or damaged: hardly an answer arrives whole, the retries run
// out, and the run says so. Whatever it reached, it never claims a verified hash
// over a flash that is not the image.
TEST_P(HopelessLine, GivesUpWithAClearErrorAndNoFalseSuccess)
{
    for (int seed = 1; seed <= 2; ++seed) {
        const FaultRun run
            = writeOverBadLine(GetParam(), kModes[0], { "--drop-rate", "0.12", "--corrupt-rate", "0.12" }, seed, "5");
        const std::string all = run.result.out + run.result.err;
        EXPECT_EQ(run.result.exitCode, 2) << "seed " << seed << ":\n" << all;
        EXPECT_TRUE(contains(run.result.out, "A fatal error occurred: ")) << all;
        EXPECT_TRUE(sentAgain(run.result.out)) << all;
        EXPECT_FALSE(contains(run.result.out, "Hash of data verified.") && !run.flashExact) << all;
    }
}

INSTANTIATE_TEST_SUITE_P(Retries5, HopelessLine, ::testing::ValuesIn(kTargets),
    [](const auto& info) { return std::string(info.param.name); });

// Without --retries (and with --retries 0) nothing is sent twice: a lost answer ends
// the run as it always has, with the same output either way.
TEST(BadLineNoRetries, ALostAnswerEndsTheRunAsBefore)
{
    const Target& t = kTargets[0];
    const QStringList faults { "--drop-rate", "0.05", "--corrupt-rate", "0.05" };
    const FaultRun zero = writeOverBadLine(t, kModes[0], faults, 1, "0");
    EXPECT_EQ(zero.result.exitCode, 2) << zero.result.out << zero.result.err;
    EXPECT_TRUE(contains(zero.result.out, "A fatal error occurred: ")) << zero.result.out;
    EXPECT_FALSE(sentAgain(zero.result.out)) << zero.result.out;
    EXPECT_FALSE(contains(zero.result.out, "Hash of data verified.")) << zero.result.out;
}

// On a clean line the option changes nothing a user sees: the same lines, the same
// flash, whether it is absent, 0 or 5 (times left out).
TEST(BadLineNoRetries, ACleanLineGivesTheSameOutputWithAndWithout)
{
    const QRegularExpression times("in [0-9.]+ seconds.*|127\\.0\\.0\\.1:[0-9]+");
    QString first;
    for (const QStringList& retries :
        { QStringList {}, QStringList { "--retries", "0" }, QStringList { "--retries", "5" } }) {
        DevSim sim(DevSim::Options { {}, patternFlash(kFlashSize), "1MB" });
        const QByteArray image = firmwareLike(kImageSize, 4);
        writeFile(sim.path("img.bin"), image);
        QStringList args { "--chip", "esp8266", "--port", sim.rfc2217() };
        args += retries;
        args << "write_flash" << QString::number(kOffset) << sim.path("img.bin");
        const RunResult r = runRomflash(args);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const QString out = QString::fromStdString(r.out).replace(times, "");
        if (first.isEmpty())
            first = out;
        EXPECT_EQ(out.toStdString(), first.toStdString()) << retries.join(' ').toStdString();
        QByteArray expected = patternFlash(kFlashSize);
        expected.replace(kOffset, image.size(), image);
        sim.stop();
        EXPECT_TRUE(sim.flash() == expected);
    }
}

} // namespace
