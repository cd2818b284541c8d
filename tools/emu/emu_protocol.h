/* What the emulated chip and devsim agree on. Shared by the fake boot ROM
 * (lx106 code) and devsim (host C++).
 *
 * The emulator's standard input and output are the chip's UART0 RX and TX.
 * Descriptors handed to the emulator process:
 *   3  control requests, chip -> devsim (16-byte records: kind, a, b, c)
 *   4  control replies, devsim -> chip (one 32-bit word per request that wants one)
 *   5  the SPI flash contents (devsim's flash file, read and written in place)
 * All words little-endian. */
#ifndef LUMORIZER_EMU_PROTOCOL_H
#define LUMORIZER_EMU_PROTOCOL_H

#define EMU_FD_CONTROL 3
#define EMU_FD_REPLY 4
#define EMU_FD_FLASH 5

/* Control record kinds. */
#define EMU_CTL_READ_REG 1 /* a = address; reply: value */
#define EMU_CTL_WRITE_REG 2 /* a = address, b = value; reply: 0 */
#define EMU_CTL_GET_DIV 3 /* reply: UART0 clock divider */
#define EMU_CTL_SET_DIV 4 /* a = divider; reply: 0 once the line follows */
#define EMU_CTL_TRAP 5 /* a = reason, b = EXCCAUSE, c = EPC1; no reply */
#define EMU_CTL_STOPPED 6 /* a = exit code about to be taken; no reply */
#define EMU_CTL_COUNTER 7 /* a = counter (EMU_COUNT_*), b = its value so far; no reply */
/* reply: 1 while the flash's block-protect bits keep erase and program from
 * the array (the flash chip then ignores them), else 0 */
#define EMU_CTL_FLASH_PROTECTED 16

/* What the fake ROM counts about the UART's two paths into the stub: sent
 * after every flash erase call and when the chip stops. */
#define EMU_COUNT_RX_POLLED 1 /* bytes the main loop read from the RX FIFO */
#define EMU_COUNT_RX_HANDLER 2 /* bytes the stub's UART interrupt handler read */
#define EMU_COUNT_RX_HANDLER_ERASING 3 /* of those, while a flash erase call ran */
#define EMU_COUNT_TX_HANDLER_ERASING 4 /* bytes the handler sent while an erase ran */
#define EMU_COUNT_RX_ROM_HANDLER 5 /* bytes the ROM's own UART handler took */
#define EMU_COUNT_ERASE_CALLS 6 /* flash erase calls (sector, block, chip) */
#define EMU_COUNT_LEVEL1 7 /* level-1 interrupts taken */
#define EMU_COUNT_LEVEL1_IN_STUB 8 /* of those, interrupting the uploaded code itself */
#define EMU_COUNT_HANDLER_IN_STUB 9 /* handler runs that interrupted the uploaded code */
#define EMU_COUNT_MAX 9

/* Words of parameters devsim loads before the start. */
#define EMU_PARAM_ADDR 0x3FFC0000u /* +0 entry point of the uploaded code */
#define EMU_PARAM_SECTOR_ERASE_US 1 /* word index: time a 4 KB sector erase takes */
#define EMU_PARAM_BLOCK_ERASE_US 2 /* a 64 KB block erase */
#define EMU_PARAM_CHIP_ERASE_US 3 /* a chip erase */
#define EMU_PARAM_READ_FAIL_ON 4 /* test fault: 1 when SPIRead fails ... */
#define EMU_PARAM_READ_FAIL_ADDR 5 /* ... on any read covering this address */
#define EMU_PARAM_WORDS 6

/* Exit codes of the emulator process. */
#define EMU_EXIT_RESET 32 /* software_reset: the chip restarts */
#define EMU_EXIT_TRAP 33 /* an exception (bad ROM address, illegal code, ...) */
#define EMU_EXIT_RETURNED 34 /* the uploaded code returned to the ROM */
#define EMU_EXIT_NO_HOST 35 /* a descriptor from devsim is missing */

/* Trap reasons beyond the exception vectors (1-5). */
#define EMU_TRAP_NO_HANDLER 6 /* b = interrupt number with no handler attached */

/* Where the register accessor replacements live: above the 64 KB of IRAM the
 * stub may use, within reach of a jump from there. */
#define EMU_HW_BASE 0x40110000u

#endif
