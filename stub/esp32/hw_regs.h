/* Every direct register access of the ESP32 stub goes through here (UART0 and
 * the generic word access of the register commands), so that an emulator can
 * run the stub with only this unit swapped. */
#ifndef STUB_ESP32_HW_REGS_H
#define STUB_ESP32_HW_REGS_H

#include <stdint.h>

uint32_t hw_read_word(uint32_t addr);
void hw_write_word(uint32_t addr, uint32_t value);
/* A command to the flash chip through the SPI controller's user mode (see
 * spi_user.h). */
uint32_t hw_flash_command(uint8_t cmd, uint32_t out, uint32_t out_len, uint32_t in_len);

/* UART0 */
uint32_t hw_uart_rx_count(void);
uint8_t hw_uart_rx_byte(void);
/* Bytes the TX FIFO takes now without waiting. */
uint32_t hw_uart_tx_room(void);
void hw_uart_tx_byte(uint8_t b);
void hw_uart_wait_tx_empty(void);
/* Clock divider in sixteenths (integer part and 4-bit fraction). */
uint32_t hw_uart_get_divider16(void);
void hw_uart_set_divider16(uint32_t div16);
/* Keeps UART0 from raising interrupts, should anything unmask them. */
void hw_uart_disable_interrupts(void);

#endif
