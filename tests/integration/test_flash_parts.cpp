// Every protected flash part in devsim's table, written and erased through each
// loader: the operation either leaves exactly the asked bytes (with the protection
// gone and quad enable kept) or ends with exit status 2, the message that names
// protection and the flash as it was. Never a success with the flash unchanged.
#include "flash_part_cases.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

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

} // namespace
