// Every protected flash part in devsim's table, written and erased through each
// loader: the operation either leaves exactly the asked bytes (with the protection
// gone and quad enable kept) or ends with exit status 2, the message that names
// protection and the flash as it was. Never a success with the flash unchanged.
#include "flash_part_cases.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct Loader {
    const char* name;
    const char* chip;
    bool stub;
};

void PrintTo(const Loader& l, std::ostream* os)
{
    *os << l.name;
}

const Loader kLoaders[] = { { "Esp8266Stub", "esp8266", true }, { "Esp8266Rom", "esp8266", false },
    { "Esp32Stub", "esp32", true }, { "Esp32Rom", "esp32", false } };

using Op = PartOp;

using Param = std::tuple<PartCase, Loader>;

class FlashPartProtection : public ::testing::TestWithParam<Param> {
protected:
    QStringList prefix(const DevSim& sim) const
    {
        const Loader& l = std::get<1>(GetParam());
        QStringList a { "--chip", l.chip, "--port", sim.rfc2217() };
        if (!l.stub)
            a << "--no-stub";
        return a;
    }

    // Runs one operation on a freshly protected part and checks its outcome.
    void check(Op op)
    {
        const PartCase& c = std::get<0>(GetParam());
        const Loader& l = std::get<1>(GetParam());
        ProtectedPart p(c, { "--chip", l.chip });
        const QByteArray before = p.sim.flash();
        QStringList args = prefix(p.sim);
        const QByteArray expected = addPartOp(op, c, p.sim, firmwareLike(0x5000, 41), before, args);
        const RunResult r = runRomflash(args, 120000);
        const QByteArray after = p.sim.flash();
        if (!l.stub && op != Op::Write) {
            // The ROM loaders have no erase commands: refused before anything is sent.
            EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
            EXPECT_TRUE(after == before);
            return;
        }
        if (c.locked) {
            EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
            EXPECT_TRUE(contains(r.out + r.err, "the flash chip stays write-protected")) << r.out << r.err;
            EXPECT_TRUE(after == before) << "the flash changed";
        } else {
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_TRUE(after == expected) << "the flash does not hold exactly the asked bytes";
            if (op == Op::Write && (l.stub || std::string(l.chip) == "esp32"))
                EXPECT_TRUE(contains(r.out, "Hash of data verified.")) << r.out;
        }
        // The ESP8266 ROM clears the status register itself (one byte of 0) at every
        // flash begin, so there its writes join the engine's, which puts the status
        // back after each (quad enable in SR1 on Macronix and ISSI; CMP, which alone
        // would protect everything, cleared). Elsewhere the stubs and the engine unlock
        // each part with the same status writes, in the form the part accepts.
        const bool esp8266Rom = !l.stub && std::string(l.chip) == "esp8266";
        if (!esp8266Rom)
            EXPECT_EQ(p.trace(), c.writes);
        if (op == Op::Write && !c.locked) {
            const RunResult s = runRomflash(
                prefix(p.sim) + QStringList { "read_flash_status", "--bytes", QString::number(c.statusBytes) }, 60000);
            ASSERT_EQ(s.exitCode, 0) << s.out << s.err;
            char want[64];
            std::snprintf(want, sizeof want, "Status value: 0x%04x", c.statusAfter);
            EXPECT_TRUE(contains(s.out, want)) << "want " << want << " in\n" << s.out;
        }
    }
};

TEST_P(FlashPartProtection, WriteLandsOrRefuses)
{
    check(Op::Write);
}

TEST_P(FlashPartProtection, EraseRegionLandsOrRefuses)
{
    check(Op::EraseRegion);
}

TEST_P(FlashPartProtection, EraseFlashLandsOrRefuses)
{
    check(Op::EraseFlash);
}

INSTANTIATE_TEST_SUITE_P(Parts, FlashPartProtection,
    ::testing::Combine(::testing::ValuesIn(partCases()), ::testing::ValuesIn(kLoaders)),
    [](const ::testing::TestParamInfo<Param>& i) {
        return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
    });

// write_flash_status --bytes 2 on every part in devsim's table: the status reads
// back as written, quad enable included. On the GD25Q16 a one-byte 0x01 clears
// SR2's quad enable and there is no 0x31 to set it again, so the 16-bit write must
// come after every one-byte write. The ISSI part is not here: the command reads the
// status with 0x35 first, which puts an ISSI part into QPI mode.
struct StatusWriteCase {
    const char* part;
    const char* size;
    uint16_t value; // written with --bytes 2
    int readBytes; // status registers the part has (0x35 is no status read on ISSI)
    uint16_t readBack;
};

void PrintTo(const StatusWriteCase& c, std::ostream* os)
{
    *os << c.part << " 0x" << std::hex << c.value;
}

class StatusWrite : public ::testing::TestWithParam<StatusWriteCase> { };

TEST_P(StatusWrite, ReadsBackAsWritten)
{
    const StatusWriteCase& c = GetParam();
    DevSim sim(DevSim::Options { { "--chip", "esp32", "--flash-part", c.part }, {}, c.size });
    // The ESP32 ROM leaves the status alone (the ESP8266 ROM zeroes SR1 at each flash begin).
    const QStringList base { "--chip", "esp32", "--port", sim.rfc2217(), "--no-stub" };
    RunResult r = runRomflash(
        base + QStringList { "write_flash_status", "--bytes", "2", "--non-volatile", QString::number(c.value) });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    r = runRomflash(base + QStringList { "read_flash_status", "--bytes", QString::number(c.readBytes) });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    char want[64];
    std::snprintf(want, sizeof want, "Status value: 0x%04x", c.readBack);
    EXPECT_TRUE(contains(r.out, want)) << "want " << want << " in\n" << r.out;
}

const StatusWriteCase kStatusWrites[] = {
    { "w25q", "4MB", 0x0204, 2, 0x0204 },
    { "w25q32", "4MB", 0x4208, 2, 0x4208 },
    { "gd25q32", "4MB", 0x0204, 2, 0x0204 },
    { "gd25q16", "2MB", 0x0204, 2, 0x0204 },
    { "gd25q16", "2MB", 0x4200, 2, 0x4200 },
    { "mx25l3206e", "4MB", 0x0044, 1, 0x0044 },
    { "xm25qh32b", "4MB", 0x0204, 2, 0x0204 },
};

INSTANTIATE_TEST_SUITE_P(
    Parts, StatusWrite, ::testing::ValuesIn(kStatusWrites), [](const ::testing::TestParamInfo<StatusWriteCase>& i) {
        return std::string(i.param.part) + "_" + std::to_string(i.index);
    });

} // namespace
