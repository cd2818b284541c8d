/* The stub core's machine layer on the ESP32: ROM functions (through
 * rom_call) for the SPI flash and timing, UART0 by polling through hw_regs,
 * MD5 from the portable implementation.
 *
 * No interrupt is ever enabled: the ROM's interrupt dispatch is windowed code
 * and would spill this CALL0 code's registers through stack words that hold
 * nothing meaningful. Receiving is done by polling, in the main loop, while
 * sending, and between the pieces of a long flash read. The core is built to
 * answer a data block only after its flash work (STUB_REPLY_AFTER_WORK), so
 * the host is silent whenever the flash keeps the stub from polling. */
#include "hw_regs.h"
#include "rom.h"
#include "stub_core.h"
#include "stub_hal.h"

#define IRAM_LOW 0x40000000u
#define IRAM_HIGH 0x50000000u
/* Flash reads in pieces this small keep the RX FIFO (128 bytes) drained
 * while a streamed read's acknowledgements arrive. */
#define READ_PIECE 1024u

static struct stub_core* rx_core;

static uint32_t rom0(const uint8_t* fn)
{
    const uint32_t a[6] = { 0, 0, 0, 0, 0, 0 };
    return rom_call((uint32_t)(uintptr_t)fn, a);
}

static uint32_t rom3(const uint8_t* fn, uint32_t x, uint32_t y, uint32_t z)
{
    const uint32_t a[6] = { x, y, z, 0, 0, 0 };
    return rom_call((uint32_t)(uintptr_t)fn, a);
}

static void drain_fifo(void)
{
    uint32_t n;
    if (!rx_core)
        return;
    while ((n = hw_uart_rx_count()) != 0)
        while (n--)
            stub_rx_byte(rx_core, hw_uart_rx_byte());
}

int hal_flash_read(void* h, uint32_t addr, void* dst, uint32_t len)
{
    uint8_t* d = (uint8_t*)dst;
    (void)h;
    while (len) {
        uint32_t n = len > READ_PIECE ? READ_PIECE : len;
        if (rom3(esp_rom_spiflash_read, addr, (uint32_t)(uintptr_t)d, n))
            return 1;
        drain_fifo();
        addr += n;
        d += n;
        len -= n;
    }
    return 0;
}

int hal_flash_write(void* h, uint32_t addr, const void* src, uint32_t len)
{
    (void)h;
    return (int)rom3(esp_rom_spiflash_write, addr, (uint32_t)(uintptr_t)src, len);
}

int hal_flash_erase_sector(void* h, uint32_t sector)
{
    (void)h;
    return (int)rom3(esp_rom_spiflash_erase_sector, sector, 0, 0);
}

int hal_flash_erase_block(void* h, uint32_t block)
{
    (void)h;
    return (int)rom3(esp_rom_spiflash_erase_block, block, 0, 0);
}

int hal_flash_erase_chip(void* h)
{
    (void)h;
    return (int)rom0(esp_rom_spiflash_erase_chip);
}

uint32_t hal_flash_command(void* h, uint8_t cmd, uint32_t out, uint32_t out_len, uint32_t in_len)
{
    (void)h;
    return hw_flash_command(cmd, out, out_len, in_len);
}

int hal_flash_attach(void* h, uint32_t pin_config)
{
    (void)h;
    rom3(esp_rom_spiflash_attach, pin_config, 0 /* not legacy */, 0);
    return 0;
}

int hal_flash_set_params(void* h, const uint32_t p[6])
{
    (void)h;
    return (int)rom_call((uint32_t)(uintptr_t)esp_rom_spiflash_config_param, p);
}

void hal_tx(void* h, const uint8_t* data, uint32_t len)
{
    (void)h;
    while (len) {
        uint32_t n = hw_uart_tx_room();
        if (n > len)
            n = len;
        len -= n;
        while (n--)
            hw_uart_tx_byte(*data++);
        drain_fifo();
    }
}

uint32_t hal_tx_room(void* h)
{
    (void)h;
    return hw_uart_tx_room();
}

void hal_delay_us(void* h, uint32_t us)
{
    (void)h;
    rom3(ets_delay_us, us, 0, 0);
}

void hal_change_baud(void* h, uint32_t new_baud, uint32_t old_baud)
{
    uint32_t div16 = hw_uart_get_divider16(), next;
    if (new_baud == 0)
        return;
    if (old_baud == 0)
        old_baud = 115200u;
    /* Let the reply leave at the old rate: FIFO empty, then the last
     * character's shift-out (two character times to be safe). */
    hw_uart_wait_tx_empty();
    hal_delay_us(h, 20000000u / old_baud + 1u);
    /* Same UART clock, so the divider scales with the rate. div16 x baud is
     * 16 x the UART clock (at most 80 MHz), well inside 32 bits. */
    next = (div16 * old_baud + new_baud / 2u) / new_baud;
    if (next < 16u)
        next = 16u;
    hw_uart_set_divider16(next);
}

void hal_poll_rx(void* h)
{
    (void)h;
    drain_fifo();
}

uint32_t hal_read_word(void* h, uint32_t addr)
{
    (void)h;
    return hw_read_word(addr);
}

void hal_write_word(void* h, uint32_t addr, uint32_t value)
{
    (void)h;
    hw_write_word(addr, value);
}

void hal_mem_write(void* h, uint32_t addr, const uint8_t* src, uint32_t len)
{
    (void)h;
    if (addr >= IRAM_LOW && addr < IRAM_HIGH) {
        /* Instruction memory takes aligned 32-bit accesses only: merge the
         * bytes word by word. */
        while (len) {
            volatile uint32_t* w = (volatile uint32_t*)(uintptr_t)(addr & ~3u);
            uint32_t v = *w, shift = (addr & 3u) * 8u;
            v = (v & ~(0xFFu << shift)) | ((uint32_t)*src << shift);
            *w = v;
            addr++;
            src++;
            len--;
        }
        return;
    }
    while (len--)
        *(volatile uint8_t*)(uintptr_t)(addr++) = *src++;
}

void hal_run_entry(void* h, uint32_t entry)
{
    (void)h;
    hw_uart_wait_tx_empty();
    /* Loaded ESP32 code is windowed code: enter it with a windowed call. */
    rom0((const uint8_t*)(uintptr_t)entry);
}

void hal_run_user_code(void* h)
{
    hw_uart_wait_tx_empty();
    hal_delay_us(h, 1000u);
    /* A system reset; with the boot strap released the chip boots from flash. */
    rom0(software_reset);
}

void hal_esp32_start(struct stub_core* c)
{
    /* The ROM loader's receive interrupt stays masked (PS) and disabled at
     * the source: it would take bytes from the FIFO. */
    hw_uart_disable_interrupts();
    rx_core = c;
}
