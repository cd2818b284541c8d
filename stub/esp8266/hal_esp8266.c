/* The stub core's machine layer on the ESP8266: boot ROM functions for flash,
 * MD5 and timing; UART and other registers through hw_regs. */
#include "hw_regs.h"
#include "rom.h"
#include "stub_core.h"
#include "stub_hal.h"

#define UART_INUM 5
#define IRAM_START 0x40100000u
#define IRAM_END 0x40110000u

int hal_flash_read(void* h, uint32_t addr, void* dst, uint32_t len)
{
    (void)h;
    return SPIRead(addr, (uint32_t*)dst, len);
}

int hal_flash_write(void* h, uint32_t addr, const void* src, uint32_t len)
{
    (void)h;
    return SPIWrite(addr, (const uint32_t*)src, len);
}

int hal_flash_erase_sector(void* h, uint32_t sector)
{
    (void)h;
    return SPIEraseSector(sector);
}

int hal_flash_erase_block(void* h, uint32_t block)
{
    (void)h;
    return SPIEraseBlock(block);
}

int hal_flash_erase_chip(void* h)
{
    (void)h;
    return SPIEraseChip();
}

uint32_t hal_flash_command(void* h, uint8_t cmd, uint32_t out, uint32_t out_len, uint32_t in_len)
{
    (void)h;
    return hw_flash_command(cmd, out, out_len, in_len);
}

int hal_flash_attach(void* h, uint32_t pin_config)
{
    (void)h;
    (void)pin_config; /* the ESP8266 has only the default flash pins */
    return spi_flash_attach();
}

int hal_flash_set_params(void* h, const uint32_t p[6])
{
    (void)h;
    return SPIParamCfg(p[0], p[1], p[2], p[3], p[4], p[5]);
}

void hal_md5_init(struct stub_md5_ctx* c)
{
    MD5Init(c);
}

void hal_md5_update(struct stub_md5_ctx* c, const uint8_t* data, uint32_t len)
{
    /* The ROM's length parameter may be 16 bits wide: stay below 64 KB. */
    while (len) {
        uint32_t n = len > 0x8000u ? 0x8000u : len;
        MD5Update(c, data, n);
        data += n;
        len -= n;
    }
}

void hal_md5_final(uint8_t digest[16], struct stub_md5_ctx* c)
{
    MD5Final(digest, c);
}

void hal_tx(void* h, const uint8_t* data, uint32_t len)
{
    (void)h;
    hw_uart_tx(data, len);
}

uint32_t hal_tx_room(void* h)
{
    (void)h;
    return hw_uart_tx_room();
}

void hal_change_baud(void* h, uint32_t new_baud, uint32_t old_baud)
{
    uint32_t div = hw_uart_get_divider();
    (void)h;
    if (new_baud == 0)
        return;
    if (old_baud == 0)
        old_baud = 115200u;
    /* Let the reply leave at the old rate: FIFO empty, then the last
     * character's shift-out (two character times to be safe). */
    hw_uart_wait_tx_empty();
    ets_delay_us(20000000u / old_baud + 1u);
    /* Same UART clock, so the divider scales with the rate. */
    hw_uart_set_divider((div * old_baud + new_baud / 2u) / new_baud);
}

static struct stub_core* rx_core;

static void drain_fifo(void)
{
    uint32_t n;
    while ((n = hw_uart_rx_count()) != 0)
        while (n--)
            stub_rx_byte(rx_core, hw_uart_rx_byte());
}

void hal_poll_rx(void* h)
{
    uint32_t ps = hw_irq_disable();
    (void)h;
    drain_fifo();
    hw_irq_restore(ps);
}

static void uart_isr(void* arg)
{
    (void)arg;
    drain_fifo();
    hw_uart_clear_interrupts();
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

void hal_delay_us(void* h, uint32_t us)
{
    (void)h;
    ets_delay_us(us);
}

void hal_mem_write(void* h, uint32_t addr, const uint8_t* src, uint32_t len)
{
    (void)h;
    if (addr >= IRAM_START && addr < IRAM_END) {
        /* IRAM takes aligned 32-bit accesses only: merge edges word-wise. */
        while (len) {
            volatile uint32_t* w = (volatile uint32_t*)(addr & ~3u);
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
        *(volatile uint8_t*)(addr++) = *src++;
}

void hal_run_entry(void* h, uint32_t entry)
{
    (void)h;
    hw_uart_wait_tx_empty();
    ((void (*)(void))entry)();
}

void hal_run_user_code(void* h)
{
    (void)h;
    /* A software reset. The boot mode stays latched from the last EN or
     * power-on reset, so a chip that entered the loader comes back in it;
     * a host that wants the firmware resets the chip through EN. */
    hw_uart_wait_tx_empty();
    software_reset();
}

void hal_esp8266_start(struct stub_core* c)
{
    rx_core = c;
    hw_uart_clear_interrupts();
    ets_isr_attach(UART_INUM, uart_isr, 0);
    hw_uart_enable_rx_interrupts();
    ets_isr_unmask(1u << UART_INUM);
}
