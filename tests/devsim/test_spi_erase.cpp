// The flash chip's own erase commands, as hosts send them through the SPI
// controller's user mode: they act only after Write Enable, clear it, erase exactly
// their unit, and report BUSY until the host has polled.
#include "spiflash.h"

#include <gtest/gtest.h>
#include <vector>

using namespace devsim;

namespace {

Bytes address(uint32_t a)
{
    return { uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a) };
}

} // namespace

TEST(SpiErase, EraseCommandsNeedWriteEnableAndEraseTheirUnitOnly)
{
    struct Case {
        const char* name;
        uint8_t cmd;
        bool enable;
        uint32_t addr; // any address inside the unit
        uint32_t erasedFrom, erasedTo;
    };
    const Case cases[] = {
        { "sector erase", 0x20, true, 0x3456, 0x3000, 0x4000 },
        { "block erase", 0xD8, true, 0x2F123, 0x20000, 0x30000 },
        { "sector erase without WREN", 0x20, false, 0x3000, 0, 0 },
        { "block erase without WREN", 0xD8, false, 0x20000, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> mem(0x80000, 0x5A);
        SpiFlash flash(mem.data(), uint32_t(mem.size()));
        if (c.enable)
            flash.transact(0x06, {}, 0);
        flash.transact(c.cmd, address(c.addr), 0);
        EXPECT_FALSE(flash.writeEnabled()) << "an erase command clears the latch";
        for (uint32_t i = 0; i < mem.size(); ++i) {
            const bool erased = i >= c.erasedFrom && i < c.erasedTo;
            if (mem[i] != (erased ? 0xFF : 0x5A)) {
                ADD_FAILURE() << "byte 0x" << std::hex << i << " is 0x" << int(mem[i]);
                break;
            }
        }
        // BUSY (bit 0) reads set after an erase until the host has polled; never without one.
        std::vector<int> busy;
        for (int i = 0; i < 4; ++i)
            busy.push_back(flash.transact(0x05, {}, 1).at(0) & 1);
        EXPECT_EQ(busy, c.enable ? std::vector<int>({ 1, 1, 0, 0 }) : std::vector<int>({ 0, 0, 0, 0 }));
    }
}

// Block-protect bits make the part take erase and program and change nothing;
// clearing them (write enable, status write) works unless SRP0 and a low /WP pin
// lock the status register.
TEST(SpiProtect, ProtectedArrayIgnoresEraseAndProgramUntilTheBitsAreCleared)
{
    for (const bool wpLow : { false, true }) {
        SCOPED_TRACE(wpLow ? "/WP low" : "/WP high");
        std::vector<uint8_t> mem(0x20000, 0x5A);
        SpiFlash flash(mem.data(), uint32_t(mem.size()));
        flash.setPowerOnStatus(0x029C); // BP0-BP2, SRP0, quad enable
        flash.setWriteProtectPinLow(wpLow);
        const uint8_t zeros[4] = {};
        flash.transact(0x06, {}, 0);
        flash.transact(0x20, address(0x1000), 0);
        flash.program(0x3000, zeros, sizeof zeros);
        flash.eraseBlock(1);
        flash.eraseChip();
        EXPECT_EQ(mem, std::vector<uint8_t>(0x20000, 0x5A));

        flash.transact(0x06, {}, 0);
        flash.transact(0x01, { 0x00, 0x02 }, 0);
        EXPECT_EQ(flash.arrayProtected(), wpLow);
        EXPECT_EQ(flash.status(1), 0x02);
        flash.transact(0x06, {}, 0);
        flash.transact(0x20, address(0x1000), 0);
        EXPECT_EQ(mem[0x1000], wpLow ? 0x5A : 0xFF);
    }
}
