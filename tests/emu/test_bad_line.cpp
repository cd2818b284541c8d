// Jobs over a bad line with --retries: devsim loses or damages bytes from a seed once
// the stub runs. Each row runs several seeds against one of the three stubs devsim can
// run (the ESP8266 host build, the shipped ESP8266 binary under QEMU, the ESP32 core as
// its stub builds it). At 1 in 100 of the chip's bytes: writes, compressed and plain. At
// the rate the issue measured, 1 in 2,500 bytes in both directions from the 2,000th on:
// writes and reads, compressed and plain, which only complete because data blocks and
// read packets shrink on such a line and reads resume. With retries every run ends with
// the exact flash (or the file equal to the flash); on a line too bad for them it ends
// with a clear error and never with "Hash of data verified." over a wrong flash.
#include "harness.h"

#include <QFile>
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

// The jobs of the issue's measurement: an 80 KB write or a 256 KB read.
struct Job {
    const char* name;
    bool read;
    QStringList args;
};

const Job kJobs[] = {
    { "WriteCompressed", false, {} },
    { "WritePlain", false, { "--no-compress" } },
    { "ReadPlain", true, {} },
    { "ReadCompressed", true, { "--compress" } },
};

constexpr int kReadSize = 256 * 1024;

bool resumedOrResent(const std::string& out)
{
    return sentAgain(out) || contains(out, "Resumed read at 0x");
}

// A job over a line with `faults` (from the 2,000th byte in both directions), on a
// flash that differs from the image; a read's file is compared with the flash.
FaultRun jobOverBadLine(const Target& t, const Job& job, const QStringList& faults, int seed, const QString& retries)
{
    if (!job.read) {
        const Mode mode { job.name, job.args };
        return writeOverBadLine(t, mode, faults, seed, retries);
    }
    QStringList devsimArgs = t.devsimArgs + faults;
    devsimArgs << "--fault-seed" << QString::number(seed);
    DevSim sim(DevSim::Options { devsimArgs, patternFlash(kFlashSize), "1MB" });
    FaultRun run;
    QStringList args { "--chip", t.chip, "--port", sim.rfc2217(), "--retries", retries, "read_flash" };
    args += job.args;
    args << QString::number(kOffset) << QString::number(kReadSize) << sim.path("out.bin");
    run.result = runRomflash(args, 280000);
    sim.stop();
    run.flashExact = QFile::exists(sim.path("out.bin"))
        && readFile(sim.path("out.bin")) == patternFlash(kFlashSize).mid(kOffset, kReadSize)
        && sim.flash() == patternFlash(kFlashSize);
    return run;
}

bool succeeded(const FaultRun& run, const Job& job)
{
    return contains(run.result.out, job.read ? "Hard resetting via RTS pin" : "Hash of data verified.");
}

struct IssueRate {
    const char* name;
    QStringList faults;
};

// 1 in 2,500 bytes from the 2,000th on, in both directions, as the issue measured: a
// 16 KB block or a 4 KB packet then hardly ever arrives whole.
const IssueRate kIssueRates[] = {
    { "Drops", { "--drop-rate", "0.0004", "--fault-after", "2000", "--fault-direction", "both" } },
    { "Corruption", { "--corrupt-rate", "0.0004", "--fault-after", "2000", "--fault-direction", "both" } },
    { "Both",
        { "--drop-rate", "0.0004", "--corrupt-rate", "0.0004", "--fault-after", "2000", "--fault-direction", "both" } },
};

class IssueRateLine : public ::testing::TestWithParam<std::tuple<Target, Job, IssueRate>> {
protected:
    void SetUp() override
    {
        const auto& [target, job, rate] = GetParam();
        if (target.devsimArgs.contains("--emulate") && !EMU_READY)
            GTEST_SKIP() << "qemu-system-xtensa or xtensa-lx106-elf-gcc is not installed";
    }
};

TEST_P(IssueRateLine, EveryRunCompletesWithTheExactData)
{
    const auto& [target, job, rate] = GetParam();
    // The emulated binary is the slow one: one seed there.
    const int seeds = target.devsimArgs.contains("--emulate") ? 1 : 2;
    for (int seed = 1; seed <= seeds; ++seed) {
        const FaultRun run = jobOverBadLine(target, job, rate.faults, seed, "5");
        const std::string all = run.result.out + run.result.err;
        EXPECT_EQ(run.result.exitCode, 0) << "seed " << seed << ":\n" << all;
        EXPECT_TRUE(succeeded(run, job)) << "seed " << seed << ":\n" << all;
        EXPECT_TRUE(run.flashExact) << "seed " << seed << ":\n" << all;
        // At this rate no job gets through without a fault: the row tests the recovery.
        EXPECT_TRUE(resumedOrResent(run.result.out)) << "seed " << seed << ":\n" << all;
        if (job.read)
            EXPECT_TRUE(contains(run.result.out, "Bad line: read packets of ")) << all;
    }
}

INSTANTIATE_TEST_SUITE_P(Retries5, IssueRateLine,
    ::testing::Combine(::testing::ValuesIn(kTargets), ::testing::ValuesIn(kJobs), ::testing::ValuesIn(kIssueRates)),
    [](const ::testing::TestParamInfo<std::tuple<Target, Job, IssueRate>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name + "_"
            + std::get<2>(info.param).name;
    });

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

// A read on a line that damages one byte in 20 in both directions once the stub runs:
// even the smallest packets rarely arrive whole, the resumes run out, and no file is
// left behind.
TEST_P(HopelessLine, AReadGivesUpWithAClearErrorAndNoFile)
{
    for (const Job& job : { kJobs[2], kJobs[3] }) {
        const FaultRun run = jobOverBadLine(GetParam(), job,
            { "--drop-rate", "0.05", "--corrupt-rate", "0.05", "--fault-after", "2000", "--fault-direction",
                "to-host" },
            1, "5");
        const std::string all = run.result.out + run.result.err;
        EXPECT_EQ(run.result.exitCode, 2) << job.name << ":\n" << all;
        EXPECT_TRUE(contains(run.result.out, "A fatal error occurred: ")) << all;
        // It tried: resumed, or gave up on a stop whose answer never came whole.
        EXPECT_TRUE(contains(run.result.out, "Resumed read at 0x")
            || contains(run.result.out, "The chip did not stop its flash read when asked"))
            << all;
        EXPECT_FALSE(run.flashExact) << all;
    }
}

INSTANTIATE_TEST_SUITE_P(Retries5, HopelessLine, ::testing::ValuesIn(kTargets),
    [](const auto& info) { return std::string(info.param.name); });

// The ROM refuses RAM blocks of the stub's upload several times in a row, more than
// the retries allow for one upload: the chip is reset and the upload starts over, as
// often as the retries allow. A burst of seven refusals costs one new start; refusals
// that never end cost five and end with a clear error.
struct UploadBurst {
    const char* name;
    const char* fail;
    int exitCode;
    int startsOver;
};

class UploadStartsOver : public ::testing::TestWithParam<UploadBurst> { };

TEST_P(UploadStartsOver, AfterTheRetriesOfOneUploadRanOut)
{
    const UploadBurst& c = GetParam();
    DevSim sim(DevSim::Options { { "--fail-command", c.fail }, patternFlash(kFlashSize), "1MB" });
    const QByteArray image = firmwareLike(kImageSize, 9);
    writeFile(sim.path("img.bin"), image);
    const RunResult r = runRomflash({ "--chip", "esp8266", "--port", sim.rfc2217(), "--retries", "5", "write_flash",
                                        QString::number(kOffset), sim.path("img.bin") },
        280000);
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.exitCode, c.exitCode) << all;
    int starts = 0;
    for (size_t at = 0; (at = r.out.find("Uploading the flasher stub failed (", at)) != std::string::npos; ++at)
        ++starts;
    EXPECT_EQ(starts, c.startsOver) << all;
    sim.stop();
    QByteArray expected = patternFlash(kFlashSize);
    expected.replace(kOffset, image.size(), image);
    if (c.exitCode == 0) {
        EXPECT_TRUE(contains(r.out, "Hash of data verified.")) << all;
        EXPECT_TRUE(sim.flash() == expected);
    } else {
        EXPECT_TRUE(contains(r.out, "A fatal error occurred: ")) << all;
        EXPECT_TRUE(sim.flash() == patternFlash(kFlashSize));
    }
}

INSTANTIATE_TEST_SUITE_P(RamBlocksRefused, UploadStartsOver,
    ::testing::Values(UploadBurst { "SevenInARow", "0x07:2*7", 0, 1 }, UploadBurst { "Forever", "0x07:2+", 2, 5 }),
    [](const ::testing::TestParamInfo<UploadBurst>& i) { return std::string(i.param.name); });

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

// A read without retries ends at the first damaged packet, as it always has: no resume,
// no file.
TEST(BadLineNoRetries, ADamagedReadPacketEndsTheReadAsBefore)
{
    for (const Job& job : { kJobs[2], kJobs[3] }) {
        const FaultRun run
            = jobOverBadLine(kTargets[0], job, { "--drop-rate", "0.001", "--fault-after", "4000" }, 1, "0");
        const std::string all = run.result.out + run.result.err;
        EXPECT_EQ(run.result.exitCode, 2) << all;
        EXPECT_TRUE(contains(run.result.out, "A fatal error occurred: Corrupt")) << all;
        EXPECT_FALSE(contains(run.result.out, "Resumed read")) << all;
        EXPECT_FALSE(contains(run.result.out, "Bad line")) << all;
        EXPECT_FALSE(run.flashExact) << all;
    }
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

TEST(BadLineNoRetries, ACleanLineReadsTheSameWithAndWithout)
{
    const QRegularExpression times("in [0-9.]+ seconds.*|127\\.0\\.0\\.1:[0-9]+");
    for (const Job& job : { kJobs[2], kJobs[3] }) {
        QString first;
        for (const char* retries : { "0", "5" }) {
            const FaultRun run = jobOverBadLine(kTargets[0], job, {}, 1, retries);
            ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
            EXPECT_TRUE(run.flashExact) << job.name << " " << retries;
            const QString out = QString::fromStdString(run.result.out).replace(times, "");
            if (first.isEmpty())
                first = out;
            EXPECT_EQ(out.toStdString(), first.toStdString()) << job.name << " " << retries;
        }
    }
}

} // namespace
