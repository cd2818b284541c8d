// The shipped ESP8266 stub binary under QEMU against every protected part in
// devsim's table: the machine code unlocks each part as the host build does (the
// same status writes), or refuses with the protection message and leaves the flash.
#include "flash_part_cases.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

using Op = PartOp;

class EmulatedPartProtection : public ::testing::TestWithParam<std::tuple<PartCase, Op>> {
protected:
    void SetUp() override
    {
        if (!EMU_READY)
            GTEST_SKIP() << "qemu-system-xtensa or xtensa-lx106-elf-gcc is not installed";
    }
};

TEST_P(EmulatedPartProtection, LandsOrRefuses)
{
    const PartCase& c = std::get<0>(GetParam());
    const Op op = std::get<1>(GetParam());
    ProtectedPart p(c, { "--emulate" });
    const QByteArray before = p.sim.flash();
    QStringList args { "--chip", "esp8266", "--port", p.sim.rfc2217() };
    const QByteArray expected = addPartOp(op, c, p.sim, firmwareLike(0x5000, 43), before, args);
    const RunResult r = runRomflash(args, 180000);
    if (c.locked) {
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_TRUE(contains(r.out + r.err, "the flash chip stays write-protected")) << r.out << r.err;
        EXPECT_TRUE(p.sim.flash() == before) << "the flash changed";
    } else {
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(p.sim.flash() == expected) << "the flash does not hold exactly the asked bytes";
    }
    EXPECT_EQ(p.trace(), c.writes);
}

INSTANTIATE_TEST_SUITE_P(Parts, EmulatedPartProtection,
    ::testing::Combine(::testing::ValuesIn(partCases()), ::testing::Values(Op::Write, Op::EraseRegion, Op::EraseFlash)),
    [](const ::testing::TestParamInfo<std::tuple<PartCase, Op>>& i) {
        std::ostringstream op;
        PrintTo(std::get<1>(i.param), &op);
        return std::string(std::get<0>(i.param).name) + "_" + op.str();
    });

} // namespace
