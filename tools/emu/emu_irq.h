/* Interrupts and the UART model of the fake boot ROM, shared by its parts. */
#ifndef LUMORIZER_EMU_IRQ_H
#define LUMORIZER_EMU_IRQ_H

#include <stdint.h>

/* interrupts.c */
void emu_irq_start(void); /* the ROM's interrupt state when it enters downloaded code */
extern volatile uint32_t emu_in_handler; /* interrupt number + 1 of the running handler, 0 = none */
extern uint32_t emu_counts[]; /* EMU_COUNT_* */
void emu_send_counts(void);

/* flash_busy.c */
extern volatile uint32_t emu_erasing; /* a flash erase call is running */

/* emu_hw.c: the UART */
int emu_uart_irq_line(void); /* takes arrived bytes into the FIFO; 1 = interrupt status set */
void emu_uart_rom_state(void); /* the receive interrupt settings the stub finds */
void emu_uart_rom_drain(void); /* the ROM's handler: empties the FIFO into its ring */

#endif
