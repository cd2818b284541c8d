/* Every direct register access of the ESP8266 stub goes through here (UART0,
 * generic word access for the register commands, the CPU's interrupt level),
 * so that an emulator can run the stub with only this unit swapped. */
#ifndef STUB_ESP8266_HW_REGS_H
#define STUB_ESP8266_HW_REGS_H

#include <stdint.h>

uint32_t hw_read_word(uint32_t addr);
void hw_write_word(uint32_t addr, uint32_t value);
/* A command to the flash chip through the SPI controller's user mode (see
 * spi_user.h). */
uint32_t hw_flash_command(uint8_t cmd, uint32_t out, uint32_t out_len, uint32_t in_len);

/* UART0 */
uint32_t hw_uart_rx_count(void);
uint8_t hw_uart_rx_byte(void);
void hw_uart_tx(const uint8_t* data, uint32_t len);
/* Bytes the TX FIFO takes now (hw_uart_tx would not wait for them). */
uint32_t hw_uart_tx_room(void);
void hw_uart_wait_tx_empty(void);
uint32_t hw_uart_get_divider(void);
void hw_uart_set_divider(uint32_t div);
/* Receive interrupts on a full FIFO and on a short pause; clears pending ones. */
void hw_uart_enable_rx_interrupts(void);
void hw_uart_clear_interrupts(void);

/* CPU interrupt level: returns the previous state for hw_irq_restore. */
uint32_t hw_irq_disable(void);
void hw_irq_restore(uint32_t state);

#endif
