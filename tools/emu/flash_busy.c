/* Flash erases take the time they take on the module. A NOR flash needs tens of
 * milliseconds for a 4 KB sector and more for a 64 KB block or the whole chip
 * (devsim's datasheet times, which it hands over as parameters), and the ROM's
 * erase functions wait for it with the CPU at the caller's interrupt level. So
 * the UART's interrupt handler keeps taking data while the stub's main loop sits
 * in an erase; without the wait the emulator's erase would be over before
 * anything could arrive.
 *
 * build.sh links these in front of the fake ROM's own erase functions
 * (ld --wrap): the ROM entries reach __wrap_fake_<name>, which calls the fake
 * ROM's implementation as __real_fake_<name>. */
#include <stdint.h>

#include "emu_irq.h"
#include "emu_protocol.h"
#include "semihost.h"

/* CCOUNT ticks per microsecond of host time in QEMU's lx106 (interrupts.c). */
#define CYCLES_PER_US 40u

volatile uint32_t emu_erasing;

int __real_fake_SPIEraseSector(uint32_t sector);
int __real_fake_SPIEraseBlock(uint32_t block);
int __real_fake_SPIEraseChip(void);
int __wrap_fake_SPIEraseSector(uint32_t sector);
int __wrap_fake_SPIEraseBlock(uint32_t block);
int __wrap_fake_SPIEraseChip(void);

static uint32_t ccount(void)
{
    uint32_t v;
    __asm__ __volatile__("rsr %0, ccount" : "=a"(v));
    return v;
}

static uint32_t erase_begin(void)
{
    emu_erasing = 1;
    return ccount();
}

/* Waits until `param`'s time has passed since `start` when the erase was
 * carried out (a refused one returns at once). */
static int erase_end(int result, uint32_t start, uint32_t param)
{
    uint32_t us = result == 0 ? ((volatile uint32_t*)EMU_PARAM_ADDR)[param] : 0;
    uint32_t last = start, cycles = 0;
    while (us) {
        uint32_t now = ccount();
        cycles += now - last;
        last = now;
        for (; cycles >= CYCLES_PER_US && us; us--)
            cycles -= CYCLES_PER_US;
    }
    emu_erasing = 0;
    emu_counts[EMU_COUNT_ERASE_CALLS]++;
    emu_send_counts();
    return result;
}

int __wrap_fake_SPIEraseSector(uint32_t sector)
{
    uint32_t start = erase_begin();
    return erase_end(__real_fake_SPIEraseSector(sector), start, EMU_PARAM_SECTOR_ERASE_US);
}

int __wrap_fake_SPIEraseBlock(uint32_t block)
{
    uint32_t start = erase_begin();
    return erase_end(__real_fake_SPIEraseBlock(block), start, EMU_PARAM_BLOCK_ERASE_US);
}

int __wrap_fake_SPIEraseChip(void)
{
    uint32_t start = erase_begin();
    return erase_end(__real_fake_SPIEraseChip(), start, EMU_PARAM_CHIP_ERASE_US);
}
