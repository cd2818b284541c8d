/* ESP32 register access; see hw_regs.h. UART0 layout from the vendor SDK
 * headers: the same offsets as the ESP8266's for 0x00-0x24, CLKDIV with a
 * 4-bit fraction in bits 23:20, a 128-byte FIFO. */
#include "hw_regs.h"

#include "spi_user.h"

#define REG(a) (*(volatile uint32_t*)(a))

/* Registers are read through the DPORT bus address; the TX FIFO is written
 * through the AHB alias, since FIFO writes through DPORT can be lost on early
 * chip revisions. */
#define UART0_BASE 0x3FF40000u
#define UART0_AHB_FIFO 0x60000000u
#define UART_FIFO (UART0_BASE + 0x00u)
#define UART_INT_ENA (UART0_BASE + 0x0Cu)
#define UART_INT_CLR (UART0_BASE + 0x10u)
#define UART_CLKDIV (UART0_BASE + 0x14u)
#define UART_STATUS (UART0_BASE + 0x1Cu)
#define UART_MEM_RX_STATUS (UART0_BASE + 0x60u)
#define UART_RX_FIFO_LEN 128u

#define CLKDIV_INT_MASK 0xFFFFFu
#define CLKDIV_FRAG_SHIFT 20u

/* Leave two places free in the 128-byte TX FIFO, as the ESP8266 side does. */
#define TX_FIFO_ROOM_LIMIT 126u

uint32_t hw_read_word(uint32_t addr)
{
    return REG(addr);
}

void hw_write_word(uint32_t addr, uint32_t value)
{
    REG(addr) = value;
}

/* SPI1 (through its 0x60002000 alias), the controller the ROM's flash functions use. */
static const struct spi_user_regs flash_spi = { 0x60002000u, 0x60002080u, 1 };

uint32_t hw_flash_command(uint8_t cmd, uint32_t out, uint32_t out_len, uint32_t in_len)
{
    return spi_user_command(hw_read_word, hw_write_word, &flash_spi, cmd, out, out_len, in_len);
}

/* The RX FIFO is read through the DPORT address, where the FIFO count in
 * UART_STATUS is not reliable: like the vendor's own driver (ESP-IDF
 * hal/esp32/include/hal/uart_ll.h, "When using DPort to read fifo, fifo_cnt
 * is not credible"), the count comes from the FIFO's read pointer (bits 12:2)
 * and write pointer (bits 23:13) in UART_MEM_RX_STATUS. Equal pointers mean
 * empty or full; the status count tells which. Register and fields as the
 * vendor framework defines them (components/soc/esp32/register/soc/uart_reg.h:
 * UART_MEM_RX_STATUS_REG = base + 0x60, UART_MEM_RX_RD_ADDR bits 12:2,
 * UART_MEM_RX_WR_ADDR bits 23:13; uart_ll_get_rxfifo_len in
 * components/hal/esp32/include/hal/uart_ll.h counts the same way). No test here
 * runs this code on an ESP32 (there is no ESP32 emulator). */
uint32_t hw_uart_rx_count(void)
{
    uint32_t st = REG(UART_MEM_RX_STATUS);
    uint32_t rd = (st >> 2) & 0x7FFu;
    uint32_t wr = (st >> 13) & 0x7FFu;
    if (wr > rd)
        return wr - rd;
    if (wr < rd)
        return wr + UART_RX_FIFO_LEN - rd;
    return (REG(UART_STATUS) & 0xFFu) ? UART_RX_FIFO_LEN : 0u;
}

uint8_t hw_uart_rx_byte(void)
{
    return (uint8_t)REG(UART_FIFO);
}

uint32_t hw_uart_tx_room(void)
{
    uint32_t used = (REG(UART_STATUS) >> 16) & 0xFFu;
    return used < TX_FIFO_ROOM_LIMIT ? TX_FIFO_ROOM_LIMIT - used : 0u;
}

void hw_uart_tx_byte(uint8_t b)
{
    REG(UART0_AHB_FIFO) = b;
}

void hw_uart_wait_tx_empty(void)
{
    while ((REG(UART_STATUS) >> 16) & 0xFFu)
        ;
}

uint32_t hw_uart_get_divider16(void)
{
    uint32_t v = REG(UART_CLKDIV);
    return ((v & CLKDIV_INT_MASK) << 4) | ((v >> CLKDIV_FRAG_SHIFT) & 0xFu);
}

void hw_uart_set_divider16(uint32_t div16)
{
    REG(UART_CLKDIV) = ((div16 >> 4) & CLKDIV_INT_MASK) | ((div16 & 0xFu) << CLKDIV_FRAG_SHIFT);
}

void hw_uart_disable_interrupts(void)
{
    REG(UART_INT_ENA) = 0;
    REG(UART_INT_CLR) = 0xFFFFFFFFu;
}
