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
/* reply: 1 while the flash's block-protect bits keep erase and program from
 * the array (the flash chip then ignores them), else 0 */
#define EMU_CTL_FLASH_PROTECTED 16

/* Word of parameters devsim loads before the start. */
#define EMU_PARAM_ADDR 0x3FFC0000u /* +0 entry point of the uploaded code */

/* Exit codes of the emulator process. */
#define EMU_EXIT_RESET 32 /* software_reset: the chip restarts */
#define EMU_EXIT_TRAP 33 /* an exception (bad ROM address, illegal code, ...) */
#define EMU_EXIT_RETURNED 34 /* the uploaded code returned to the ROM */
#define EMU_EXIT_NO_HOST 35 /* a descriptor from devsim is missing */

/* Where the register accessor replacements live: above the 64 KB of IRAM the
 * stub may use, within reach of a jump from there. */
#define EMU_HW_BASE 0x40110000u

#endif
