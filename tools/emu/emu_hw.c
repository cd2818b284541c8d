/* Replacements for the stub's register accessors (hw_regs.h) under the
 * emulator. devsim overwrites the start of each hw_<name> in the uploaded code
 * with a jump to emu_hw_<name> here; everything else of the stub runs as
 * shipped. The emulator has no UART device: the FIFO is QEMU's standard input
 * and output, the divider and the peripheral registers are devsim's. */
#include <stdint.h>

#include "emu_protocol.h"
#include "semihost.h"
#include "spi_user.h"

/* Peripheral space is devsim's model; anything else is memory. */
static int is_peripheral(uint32_t addr)
{
    return (addr >= 0x3FF00000u && addr < 0x3FF40000u) || (addr >= 0x60000000u && addr < 0x60002000u);
}

uint32_t emu_hw_read_word(uint32_t addr)
{
    if (is_peripheral(addr))
        return emu_ctl_reply(EMU_CTL_READ_REG, addr, 0);
    return *(volatile uint32_t*)addr;
}

void emu_hw_write_word(uint32_t addr, uint32_t value)
{
    if (is_peripheral(addr))
        emu_ctl_reply(EMU_CTL_WRITE_REG, addr, value);
    else
        *(volatile uint32_t*)addr = value;
}

/* The RX FIFO: up to 128 bytes taken from standard input at a time. */
#define FIFO_DEPTH 128u
static uint8_t rx_fifo[FIFO_DEPTH];
static uint32_t rx_pos, rx_len;
/* After this many empty looks in a row the stub is idle: let the emulator
 * sleep in the host until input comes (at most 1 ms) instead of spinning. */
#define IDLE_LOOKS 4096u
static uint32_t empty_looks;

uint32_t emu_hw_uart_rx_count(void)
{
    if (rx_len == 0) {
        uint32_t tv[2] = { 0, empty_looks >= IDLE_LOOKS ? 1000u : 0u };
        if (simcall4(SH_SELECT_ONE, 0, 1 /* readable */, (int32_t)(uintptr_t)tv) > 0) {
            int32_t n = sh_read(0, rx_fifo, FIFO_DEPTH);
            if (n <= 0)
                emu_stop(EMU_EXIT_NO_HOST); /* the line is gone */
            rx_pos = 0;
            rx_len = (uint32_t)n;
            empty_looks = 0;
        } else if (empty_looks < IDLE_LOOKS) {
            empty_looks++;
        }
    }
    return rx_len;
}

uint8_t emu_hw_uart_rx_byte(void)
{
    if (rx_len == 0)
        return 0; /* reading an empty FIFO */
    rx_len--;
    return rx_fifo[rx_pos++];
}

void emu_hw_uart_tx(const uint8_t* data, uint32_t len)
{
    while (len) {
        int32_t n = sh_write(1, data, len);
        if (n <= 0)
            emu_stop(EMU_EXIT_NO_HOST);
        data += n;
        len -= (uint32_t)n;
    }
}

/* A semihosting write has left when it returns. */
void emu_hw_uart_wait_tx_empty(void) { }

uint32_t emu_hw_uart_get_divider(void)
{
    return emu_ctl_reply(EMU_CTL_GET_DIV, 0, 0);
}

void emu_hw_uart_set_divider(uint32_t div)
{
    emu_ctl_reply(EMU_CTL_SET_DIV, div & 0xFFFFFu, 0);
}

/* No UART interrupt ever fires here: the stub's main loop polls. */
void emu_hw_uart_enable_rx_interrupts(void) { }

void emu_hw_uart_clear_interrupts(void) { }

/* The CPU's interrupt level, as on the chip. */
uint32_t emu_hw_irq_disable(void)
{
    uint32_t ps;
    __asm__ __volatile__("rsil %0, 15" : "=a"(ps)::"memory");
    return ps;
}

void emu_hw_irq_restore(uint32_t state)
{
    __asm__ __volatile__("wsr %0, ps\n\trsync" ::"a"(state) : "memory");
}

/* The flash chip's commands go through devsim's SPI controller model, as the
 * stub's own accessor would send them to the chip's SPI0. */
uint32_t emu_hw_flash_command(uint8_t cmd, uint32_t out, uint32_t out_len, uint32_t in_len)
{
    static const struct spi_user_regs spi0 = { 0x60000200u, 0x60000240u, 0 };
    return spi_user_command(emu_hw_read_word, emu_hw_write_word, &spi0, cmd, out, out_len, in_len);
}
