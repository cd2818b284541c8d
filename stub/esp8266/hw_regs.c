/* ESP8266 register access; see hw_regs.h. Register layout from the vendor SDK
 * headers (UART0 at 0x60000000). */
#include "hw_regs.h"

#include "spi_user.h"

#define REG(a) (*(volatile uint32_t*)(a))

#define UART0_BASE 0x60000000u
#define UART_FIFO (UART0_BASE + 0x00u)
#define UART_INT_ENA (UART0_BASE + 0x0Cu)
#define UART_INT_CLR (UART0_BASE + 0x10u)
#define UART_CLKDIV (UART0_BASE + 0x14u)
#define UART_STATUS (UART0_BASE + 0x1Cu)
#define UART_CONF1 (UART0_BASE + 0x24u)

#define INT_RXFIFO_FULL (1u << 0)
#define INT_RXFIFO_OVF (1u << 4)
#define INT_RXFIFO_TOUT (1u << 8)

/* The SDK treats the 128-byte TX FIFO as full from 126 bytes on. */
#define TX_FIFO_ROOM_LIMIT 126u

uint32_t hw_read_word(uint32_t addr)
{
    return REG(addr);
}

void hw_write_word(uint32_t addr, uint32_t value)
{
    REG(addr) = value;
}

/* SPI0, the controller the ROM's flash functions use. */
static const struct spi_user_regs flash_spi = { 0x60000200u, 0x60000240u, 0 };

uint32_t hw_flash_command(uint8_t cmd, uint32_t out, uint32_t out_len, uint32_t in_len)
{
    return spi_user_command(hw_read_word, hw_write_word, &flash_spi, cmd, out, out_len, in_len);
}

uint32_t hw_uart_rx_count(void)
{
    return REG(UART_STATUS) & 0xFFu;
}

/* Reading the register takes the byte out of the FIFO, so call this only as often as
   hw_uart_rx_count reported. */
uint8_t hw_uart_rx_byte(void)
{
    return (uint8_t)REG(UART_FIFO);
}

void hw_uart_tx(const uint8_t* data, uint32_t len)
{
    /* The fill level is read once per pass and then counted locally: 300 bytes into an empty FIFO
       go out as 126, then the rest as places free up. */
    while (len) {
        uint32_t used = (REG(UART_STATUS) >> 16) & 0xFFu;
        while (used < TX_FIFO_ROOM_LIMIT && len) {
            REG(UART_FIFO) = *data++;
            len--;
            used++;
        }
    }
}

uint32_t hw_uart_tx_room(void)
{
    uint32_t used = (REG(UART_STATUS) >> 16) & 0xFFu;
    /* 100 bytes used leave room for 26; from 126 on, the test keeps the unsigned subtraction from
       wrapping. */
    return used < TX_FIFO_ROOM_LIMIT ? TX_FIFO_ROOM_LIMIT - used : 0u;
}

void hw_uart_wait_tx_empty(void)
{
    /* An empty FIFO can still leave a character shifting out, hence the extra delay in
       hal_change_baud. */
    while ((REG(UART_STATUS) >> 16) & 0xFFu)
        ;
}

uint32_t hw_uart_get_divider(void)
{
    return REG(UART_CLKDIV) & 0xFFFFFu;
}

void hw_uart_set_divider(uint32_t div)
{
    REG(UART_CLKDIV) = div & 0xFFFFFu;
}

void hw_uart_enable_rx_interrupts(void)
{
    /* Interrupt at 96 bytes waiting, or after 2 byte times of silence. */
    REG(UART_CONF1) = 96u | (0x10u << 8) | (2u << 24) | (1u << 31);
    /* Drop flags latched under the earlier settings before enabling, so they do not interrupt at
       once. */
    REG(UART_INT_CLR) = 0xFFFFu;
    REG(UART_INT_ENA) = INT_RXFIFO_FULL | INT_RXFIFO_TOUT | INT_RXFIFO_OVF;
}

void hw_uart_clear_interrupts(void)
{
    REG(UART_INT_CLR) = 0xFFFFu;
}

uint32_t hw_irq_disable(void)
{
    uint32_t ps;
    /* Reads the old PS and raises the level in one instruction, which keeps uart_isr out while
       hal_poll_rx drains the same FIFO. */
    __asm__ __volatile__("rsil %0, 15" : "=a"(ps)::"memory");
    return ps;
}

void hw_irq_restore(uint32_t state)
{
    /* Replaces the whole PS; rsync makes it take effect before the following instructions. */
    __asm__ __volatile__("wsr %0, ps\n\trsync" ::"a"(state) : "memory");
}
