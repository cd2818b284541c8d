/* Replacements for the stub's register accessors (hw_regs.h) under the
 * emulator. devsim overwrites the start of each hw_<name> in the uploaded code
 * with a jump to emu_hw_<name> here; everything else of the stub runs as
 * shipped. The emulator has no UART device: the FIFO is QEMU's standard input
 * and output, its interrupt registers are modelled here (their interrupt
 * reaches the stub through interrupts.c), the divider and the other
 * peripheral registers are devsim's. */
#include <stdint.h>

#include "emu_irq.h"
#include "emu_protocol.h"
#include "semihost.h"
#include "spi_user.h"

/* Each accessor stands for one register access, which nothing interrupts on
 * the chip: a request to devsim and its reply must not be split by a handler
 * that asks devsim too. */
static uint32_t atomic_begin(void)
{
    uint32_t ps;
    __asm__ __volatile__("rsil %0, 15" : "=a"(ps)::"memory");
    return ps;
}

static void atomic_end(uint32_t ps)
{
    __asm__ __volatile__("wsr %0, ps\n\trsync" ::"a"(ps) : "memory");
}

/* Peripheral space is devsim's model; anything else is memory. */
static int is_peripheral(uint32_t addr)
{
    return (addr >= 0x3FF00000u && addr < 0x3FF40000u) || (addr >= 0x60000000u && addr < 0x60002000u);
}

uint32_t emu_hw_read_word(uint32_t addr)
{
    uint32_t ps, v;
    if (!is_peripheral(addr))
        return *(volatile uint32_t*)addr;
    ps = atomic_begin();
    v = emu_ctl_reply(EMU_CTL_READ_REG, addr, 0);
    atomic_end(ps);
    return v;
}

void emu_hw_write_word(uint32_t addr, uint32_t value)
{
    uint32_t ps;
    if (!is_peripheral(addr)) {
        *(volatile uint32_t*)addr = value;
        return;
    }
    ps = atomic_begin();
    emu_ctl_reply(EMU_CTL_WRITE_REG, addr, value);
    atomic_end(ps);
}

/* UART0's receive side: the 128-byte RX FIFO, filled from standard input, and
 * the interrupt registers the stub's accessors set and clear. Fields and bits
 * as the SDK's uart_register.h gives them [N21] (docs/chip-facts.md, section 3):
 * CONF1 [6:0] RXFIFO_FULL_THRHD, [30:24] RX_TOUT_THRHD, 31 RX_TOUT_EN; INT bit 0
 * RXFIFO_FULL, 4 RXFIFO_OVF, 8 RXFIFO_TOUT. Input the FIFO has no room for waits
 * in the host's pipe, so the FIFO never overflows here (a chip whose handler is
 * too slow loses bytes). */
#define FIFO_DEPTH 128u
#define INT_RXFIFO_FULL (1u << 0)
#define INT_RXFIFO_OVF (1u << 4)
#define INT_RXFIFO_TOUT (1u << 8)
#define CONF1_RX_TOUT_EN (1u << 31)

static uint8_t rx_fifo[FIFO_DEPTH];
static uint32_t rx_pos, rx_len;
static uint32_t uart_conf1, uart_int_ena, uart_int_raw;
/* After this many empty looks in a row the stub is idle: let the emulator
 * sleep in the host until input comes (at most 1 ms) instead of spinning. */
#define IDLE_LOOKS 4096u
static uint32_t empty_looks;

/* Moves what has arrived into the FIFO's free room, waiting up to `wait_us`
 * for something when nothing has; returns the number of bytes taken. */
static uint32_t rx_arrive(uint32_t wait_us)
{
    uint32_t room, i, tv[2] = { 0, wait_us };
    int32_t n;
    if (rx_pos) {
        for (i = 0; i < rx_len; i++)
            rx_fifo[i] = rx_fifo[rx_pos + i];
        rx_pos = 0;
    }
    room = FIFO_DEPTH - rx_len;
    if (room == 0 || simcall4(SH_SELECT_ONE, 0, 1 /* readable */, (int32_t)(uintptr_t)tv) <= 0)
        return 0;
    n = sh_read(0, rx_fifo + rx_len, room);
    if (n <= 0)
        emu_stop(EMU_EXIT_NO_HOST); /* the line is gone */
    rx_len += (uint32_t)n;
    return (uint32_t)n;
}

/* The counts also go out from the main loop's looks at the FIFO, at most every
 * 20 ms (CCOUNT runs at 40 MHz), so they cover the whole session and not only
 * up to the last erase call. */
#define COUNTS_EVERY_CYCLES (20000u * 40u)
static uint32_t counts_sent_at;

static void send_counts_now_and_then(void)
{
    uint32_t now;
    if (emu_in_handler)
        return;
    __asm__ __volatile__("rsr %0, ccount" : "=a"(now));
    if (now - counts_sent_at < COUNTS_EVERY_CYCLES)
        return;
    counts_sent_at = now;
    emu_send_counts();
}

uint32_t emu_hw_uart_rx_count(void)
{
    uint32_t ps = atomic_begin(), n;
    send_counts_now_and_then();
    if (rx_arrive(rx_len == 0 && empty_looks >= IDLE_LOOKS ? 1000u : 0u) || rx_len)
        empty_looks = 0;
    else if (empty_looks < IDLE_LOOKS)
        empty_looks++;
    n = rx_len;
    atomic_end(ps);
    return n;
}

static uint8_t rx_pop(void)
{
    if (rx_len == 0)
        return 0; /* reading an empty FIFO */
    rx_len--;
    return rx_fifo[rx_pos++];
}

uint8_t emu_hw_uart_rx_byte(void)
{
    uint32_t ps = atomic_begin();
    uint8_t b;
    if (rx_len) {
        if (emu_in_handler) {
            emu_counts[EMU_COUNT_RX_HANDLER]++;
            if (emu_erasing)
                emu_counts[EMU_COUNT_RX_HANDLER_ERASING]++;
        } else {
            emu_counts[EMU_COUNT_RX_POLLED]++;
        }
    }
    b = rx_pop();
    atomic_end(ps);
    return b;
}

/* Interrupt status as the interrupt line sees it, after taking in what has
 * arrived. RXFIFO_FULL follows the fill level; RXFIFO_TOUT is set once the
 * FIFO holds bytes and nothing came since the last look (a look is at least
 * 0.5 ms apart, more than the 2 byte times the stub sets above 40 kbaud:
 * inferred), and stays set until cleared. */
int emu_uart_irq_line(void)
{
    const uint32_t thr = uart_conf1 & 0x7Fu;
    if (rx_arrive(0) == 0 && rx_len && (uart_conf1 & CONF1_RX_TOUT_EN))
        uart_int_raw |= INT_RXFIFO_TOUT;
    if (rx_len && rx_len >= thr)
        uart_int_raw |= INT_RXFIFO_FULL;
    return (uart_int_raw & uart_int_ena) != 0;
}

/* The receive interrupts as the ROM's download loop used them, as the stub finds
 * them (interrupts.c): on, every byte raising RXFIFO_FULL (inferred: the ROM's
 * own settings are not published; one byte is the strictest for the stub). */
void emu_uart_rom_state(void)
{
    uart_conf1 = 1u | (2u << 24) | CONF1_RX_TOUT_EN;
    uart_int_raw = 0;
    uart_int_ena = INT_RXFIFO_FULL | INT_RXFIFO_TOUT | INT_RXFIFO_OVF;
}

void emu_uart_rom_drain(void)
{
    do {
        while (rx_len) {
            rx_pop();
            emu_counts[EMU_COUNT_RX_ROM_HANDLER]++;
        }
    } while (rx_arrive(0));
    uart_int_raw = 0;
}

/* The TX FIFO takes at most its 128 bytes at a time: a handler may send
 * between two such parts, as it may on the chip. */
void emu_hw_uart_tx(const uint8_t* data, uint32_t len)
{
    if (emu_in_handler && emu_erasing)
        emu_counts[EMU_COUNT_TX_HANDLER_ERASING] += len;
    while (len) {
        uint32_t ps = atomic_begin();
        int32_t n = sh_write(1, data, len > FIFO_DEPTH ? FIFO_DEPTH : len);
        atomic_end(ps);
        if (n <= 0)
            emu_stop(EMU_EXIT_NO_HOST);
        data += n;
        len -= (uint32_t)n;
    }
}

/* A semihosting write has left when it returns: the FIFO is always empty, but
 * for the two places the stub leaves free on the chip. */
uint32_t emu_hw_uart_tx_room(void)
{
    return FIFO_DEPTH - 2u;
}

/* A semihosting write has left when it returns. */
void emu_hw_uart_wait_tx_empty(void) { }

uint32_t emu_hw_uart_get_divider(void)
{
    uint32_t ps = atomic_begin(), v = emu_ctl_reply(EMU_CTL_GET_DIV, 0, 0);
    atomic_end(ps);
    return v;
}

void emu_hw_uart_set_divider(uint32_t div)
{
    uint32_t ps = atomic_begin();
    emu_ctl_reply(EMU_CTL_SET_DIV, div & 0xFFFFFu, 0);
    atomic_end(ps);
}

/* The register values hw_uart_enable_rx_interrupts writes on the chip:
 * RXFIFO_FULL at 96 bytes, RXFIFO_TOUT after 2 byte times, overflow; pending
 * ones cleared first. */
void emu_hw_uart_enable_rx_interrupts(void)
{
    uint32_t ps = atomic_begin();
    uart_conf1 = 96u | (0x10u << 8) | (2u << 24) | CONF1_RX_TOUT_EN;
    uart_int_raw = 0;
    uart_int_ena = INT_RXFIFO_FULL | INT_RXFIFO_TOUT | INT_RXFIFO_OVF;
    atomic_end(ps);
}

/* INT_CLR = 0xFFFF: every pending status bit. */
void emu_hw_uart_clear_interrupts(void)
{
    uint32_t ps = atomic_begin();
    uart_int_raw = 0;
    atomic_end(ps);
}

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
