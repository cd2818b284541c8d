// devsim's flash parts: where their protection lies, which status writes each one
// takes, and that the rules the stub and the engine follow agree with the parts.
#include "flash_parts.h"
#include "options.h"
#include "spiflash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace devsim;

namespace {

uint32_t partSize(const FlashPart& p)
{
    return p.size ? p.size : 1u << 20;
}

// The protected sectors as devsim's part sees them, as [first, end) of the array.
std::vector<bool> protectedSectors(const SpiFlash& f)
{
    std::vector<bool> s(f.size() / kSectorSize);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = f.protects(uint64_t(i) * kSectorSize, kSectorSize);
    return s;
}

} // namespace

// Rows of the parts' protection tables (W25Q32JV's for the Winbond layout; the
// others as docs/chip-facts.md gives them), checked on devsim's model.
TEST(FlashParts, ProtectedRangesFollowThePartsTables)
{
    struct Case {
        const char* part;
        uint16_t status;
        uint32_t from, to; // protected [from, to)
    };
    const Case cases[] = {
        { "w25q32", 0x0000, 0, 0 }, { "w25q32", 0x0004, 0x3F0000, 0x400000 }, // BP = 001: top 64 KB
        { "w25q32", 0x0018, 0x200000, 0x400000 }, // BP = 110: top half
        { "w25q32", 0x001C, 0, 0x400000 }, // BP = 111: all
        { "w25q32", 0x0024, 0, 0x10000 }, // TB: bottom 64 KB
        { "w25q32", 0x0044, 0x3FF000, 0x400000 }, // SEC: top 4 KB
        { "w25q32", 0x0070, 0, 0x8000 }, // SEC, TB, BP = 100: bottom 32 KB
        { "w25q32", 0x4000, 0, 0x400000 }, // CMP alone: all
        { "w25q32", 0x4004, 0, 0x3F0000 }, // CMP: all but the top 64 KB
        { "w25q32", 0x401C, 0, 0 }, // CMP with BP = 111: nothing
        { "gd25q32", 0x4024, 0x10000, 0x400000 }, // CMP, TB: all but the bottom 64 KB
        { "gd25q16", 0x0014, 0x100000, 0x200000 }, // BP = 101: top half of 2 MB
        { "gd25q16", 0x0018, 0, 0x200000 }, // BP = 110: all of 2 MB
        { "mx25l3206e", 0x0004, 0x3F0000, 0x400000 }, // BP0: top 64 KB
        { "mx25l3206e", 0x0018, 0x200000, 0x400000 }, // BP = 0110: top half
        { "mx25l3206e", 0x001C, 0, 0x400000 }, // BP = 0111: all
        { "mx25l3206e", 0x0060, 0, 0x400000 }, // QE and BP = 1000: all
        { "is25lp032", 0x0044, 0x3F0000, 0x400000 }, // QE and BP0: top 64 KB
    };
    for (const Case& c : cases) {
        const FlashPart* part = findFlashPart(c.part);
        ASSERT_NE(part, nullptr) << c.part;
        std::vector<uint8_t> mem(part->size, 0x5A);
        SpiFlash f(mem.data(), part->size, *part);
        f.setPowerOnStatus(c.status);
        const std::vector<bool> got = protectedSectors(f);
        std::vector<bool> want(got.size());
        for (uint32_t a = c.from; a < c.to; a += kSectorSize)
            want[a / kSectorSize] = true;
        EXPECT_EQ(got, want) << c.part << " status 0x" << std::hex << c.status;
    }
}

// The stub and the engine judge protection from flash_parts.h; devsim implements each
// part's table on its own. For every part and every BP/TB/SEC/CMP setting both must
// name the same protected sectors, or the host would write into a range it thinks free.
TEST(FlashParts, SharedRulesAgreeWithEveryPart)
{
    for (const FlashPart& part : flashParts()) {
        std::vector<uint8_t> mem(partSize(part), 0x5A);
        SpiFlash f(mem.data(), partSize(part), part);
        for (uint32_t sr1 = 0; sr1 < 0x80; sr1 += 4) {
            for (const uint32_t sr2 : { 0x00u, 0x40u, 0x42u }) {
                const uint32_t status = sr1 | sr2 << 8;
                f.setPowerOnStatus(uint16_t(status));
                const uint32_t read = f.status(0) | (part.hasSr2 ? uint32_t(f.status(1)) << 8 : 0);
                uint32_t start = 0;
                const uint32_t len = flash_protected_range(f.jedecId(), read, &start);
                std::vector<bool> want(f.size() / kSectorSize);
                for (uint32_t a = start; a < start + len; a += kSectorSize)
                    want[a / kSectorSize] = true;
                ASSERT_EQ(protectedSectors(f), want) << part.name << " status 0x" << std::hex << status;
                // And the status the rules ask for leaves nothing protected.
                f.setPowerOnStatus(uint16_t(flash_unprotected_status(read)));
                EXPECT_FALSE(f.arrayProtected()) << part.name << " status 0x" << std::hex << status;
            }
        }
    }
}

// Each part takes the status write form flash_parts.h picks for it, and keeps quad
// enable through it.
TEST(FlashParts, EachPartTakesTheFormTheRulesPick)
{
    for (const FlashPart& part : flashParts()) {
        SCOPED_TRACE(part.name);
        std::vector<uint8_t> mem(partSize(part), 0x5A);
        SpiFlash f(mem.data(), partSize(part), part);
        const uint32_t start = part.qeBit | 0x1C | (part.hasSr2 ? 0x4000 : 0);
        f.setPowerOnStatus(uint16_t(start));
        const uint32_t want = flash_unprotected_status(start);
        switch (flash_wrsr_form(f.jedecId())) {
        case FLASH_WRSR_16BIT:
            f.transact(0x06, {}, 0);
            f.transact(0x01, { uint8_t(want), uint8_t(want >> 8) }, 0);
            break;
        case FLASH_WRSR_8BIT_AND_31:
            f.transact(0x06, {}, 0);
            f.transact(0x01, { uint8_t(want) }, 0);
            f.transact(0x06, {}, 0);
            f.transact(0x31, { uint8_t(want >> 8) }, 0);
            break;
        default:
            f.transact(0x06, {}, 0);
            f.transact(0x01, { uint8_t(want) }, 0);
            break;
        }
        EXPECT_FALSE(f.arrayProtected());
        EXPECT_EQ(uint32_t(f.status(0) | (part.hasSr2 ? f.status(1) << 8 : 0)), uint32_t(part.qeBit));
    }
}

// GigaDevice GD25Q32: a 0x01 that goes on past its eighth data bit is not executed;
// the 8-bit 0x01 and 0x31 are. The GD25Q16 takes the 16-bit form.
TEST(FlashParts, GigaDevice32DropsTheSixteenBitStatusWrite)
{
    for (const char* name : { "gd25q32", "gd25q16" }) {
        SCOPED_TRACE(name);
        const FlashPart& part = *findFlashPart(name);
        const bool takes16 = std::string(name) == "gd25q16";
        std::vector<uint8_t> mem(part.size, 0x5A);
        SpiFlash f(mem.data(), part.size, part);
        f.setPowerOnStatus(0x021C); // BP = 111, quad enable
        f.transact(0x06, {}, 0);
        f.transact(0x01, { 0x00, 0x02 }, 0);
        EXPECT_EQ(f.status(0), takes16 ? 0x00 : 0x1C);
        EXPECT_EQ(f.arrayProtected(), !takes16);
        if (takes16)
            continue;
        EXPECT_TRUE(f.writeEnabled()) << "a dropped command leaves the write enable";
        f.transact(0x01, { 0x00 }, 0);
        EXPECT_EQ(f.status(0), 0x00);
        EXPECT_EQ(f.status(1), 0x02) << "quad enable kept";
        f.setPowerOnStatus(0x4202);
        f.transact(0x06, {}, 0);
        f.transact(0x31, { 0x02 }, 0);
        EXPECT_EQ(f.status(1), 0x02);
        EXPECT_FALSE(f.arrayProtected());
    }
}

// ISSI: 0x35 is no status read but "enter QPI mode"; after it the part understands no
// single-line command until it is powered up again.
TEST(FlashParts, IssiPartIgnoresSingleLineCommandsAfter0x35)
{
    const FlashPart& part = *findFlashPart("is25lp032");
    std::vector<uint8_t> mem(part.size, 0x5A);
    SpiFlash f(mem.data(), part.size, part);
    f.setPowerOnStatus(0x005C);
    EXPECT_EQ(f.transact(0x05, {}, 1), Bytes { 0x5C });
    f.transact(0x35, {}, 1);
    EXPECT_EQ(f.transact(0x05, {}, 1), Bytes { 0xFF });
    f.transact(0x06, {}, 0);
    f.transact(0x01, { 0x40 }, 0);
    EXPECT_EQ(f.status(0), 0x5C);
    f.setPowerOnStatus(0x005C);
    EXPECT_EQ(f.transact(0x05, {}, 1), Bytes { 0x5C });
    EXPECT_EQ(f.transact(0x9F, {}, 3), (Bytes { 0x9D, 0x60, 0x16 }));
}

// --flash-part picks the part and its size, --flash-qe sets that part's own
// quad-enable bit, --flash-status any power-on status; wrong names and sizes are refused.
TEST(FlashParts, OptionsPickThePartItsSizeAndItsQuadEnableBit)
{
    struct Case {
        std::vector<const char*> args;
        bool ok;
        const char* part;
        uint32_t size;
        uint16_t status;
    };
    const Case cases[] = {
        { {}, true, "w25q", 4u << 20, 0 },
        { { "--flash-size", "1MB", "--flash-qe" }, true, "w25q", 1u << 20, 0x0200 },
        { { "--flash-part", "GD25Q16" }, true, "gd25q16", 2u << 20, 0 },
        { { "--flash-part", "mx25l3206e", "--flash-qe", "--flash-protect" }, true, "mx25l3206e", 4u << 20, 0x005C },
        { { "--flash-part", "is25lp032", "--flash-size", "4MB", "--flash-qe" }, true, "is25lp032", 4u << 20, 0x0040 },
        { { "--flash-part", "w25q32", "--flash-status", "0x4204" }, true, "w25q32", 4u << 20, 0x4204 },
        { { "--flash-part", "gd25q32", "--flash-size", "1MB" }, false, "", 0, 0 },
        { { "--flash-part", "w25q64" }, false, "", 0, 0 },
        { { "--flash-status", "0x10000" }, false, "", 0, 0 },
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv { "devsim", "--flash", "f.bin", "--pty" };
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string err;
        auto o = parseOptions(int(argv.size()), const_cast<char**>(argv.data()), err);
        ASSERT_EQ(bool(o), c.ok) << (c.args.empty() ? "" : c.args.back()) << ": " << err;
        if (!o)
            continue;
        EXPECT_STREQ(o->flashPart->name, c.part);
        EXPECT_EQ(o->flashSize, c.size) << c.part;
        EXPECT_EQ(o->chip.flashStatus, c.status) << c.part;
    }
}
