/* Entry of the ESP32 stub and its one way into the windowed world.
 *
 * The stub is CALL0-ABI code (built with the ESP8266 compiler; the base
 * instruction set is shared with the ESP32's LX6 core). The ESP32 ROM is
 * windowed code. The assembler for the LX106 has no register-window
 * instructions, so the three that are needed are emitted as bytes; their
 * encodings are derived below from ones the assembler does know.
 *
 *   WSR at, sr  = op2 0001 | op1 0011 | sr (8 bits) | t | op0 0000.
 *                 "wsr.sar a0" assembles to 0x130300 (SAR = 3), so
 *                 WSR a0, WINDOWBASE (SR 72 = 0x48)  = 0x134800: 00 48 13
 *                 WSR a0, WINDOWSTART (SR 73 = 0x49) = 0x134900: 00 49 13
 *   CALLXn as   = op0/op1/op2/r 0 | s = as | t = m:n with m = 3, n = 0..3.
 *                 "callx0 a2" assembles to 0x0002C0 (t = 1100), so
 *                 CALLX4 a2 (t = 1101)               = 0x0002D0: d0 02 00
 * (Xtensa instructions are stored little-endian, low byte first.)
 */
#define PS_WOE 0x40000          /* window overflow exceptions enabled */
#define PS_UM 0x20              /* user vector mode */
#define PS_INTLEVEL_ALL 0xF     /* every maskable interrupt masked */

    .section .entry.literal, "ax"
    .align 4
.Lstack_top:
    .word _stack_top
.Lmain:
    .word stub_main
.Lps_run:
    .word PS_WOE | PS_UM | PS_INTLEVEL_ALL

    .section .entry.text, "ax"
    .align 4

/* How the ROM enters the loaded entry point (a windowed CALLXn or a jump) is
 * not known. Nothing here depends on it: the ROM's frames are abandoned (the
 * stub never returns), the window state is reset to one live frame at
 * WINDOWBASE 0, and the stub takes its own stack. */
    .global stub_entry
    .type stub_entry, @function
stub_entry:
    movi    a0, PS_UM | PS_INTLEVEL_ALL   /* no window exceptions while resetting */
    wsr     a0, ps
    rsync
    movi    a0, 0
    .byte   0x00, 0x48, 0x13    /* wsr a0, WINDOWBASE: the window moves here */
    rsync
    movi    a0, 1
    .byte   0x00, 0x49, 0x13    /* wsr a0, WINDOWSTART: only this frame is live */
    rsync
    l32r    a0, .Lps_run        /* from now on ROM calls may spill this frame */
    wsr     a0, ps
    rsync
    l32r    a1, .Lstack_top
    movi    a0, 0
    l32r    a2, .Lmain
    callx0  a2
1:  j       1b
    .size stub_entry, . - stub_entry

/* uint32_t rom_call(uint32_t fn, const uint32_t args[6])
 *
 * Called with CALL0, calls the windowed function fn with CALLX4 and returns
 * its result. With CALLX4 the callee sees our a4..a15 as its a0..a11: its
 * arguments go in our a6..a11, its result comes back in our a6, and its ENTRY
 * takes its stack below our a1. Only our a0..a3 count as our frame; if the
 * ROM nests deep enough to need them, its overflow handler stores them in the
 * 16 bytes below the callee's stack pointer (the 4-register form needs no
 * other pointer) and RETW's underflow handler loads them back. Our a4..a15 do
 * not survive, so the CALL0 callee-saved a12..a15 are kept on the stack.
 * Needs PS.WOE set and WINDOWSTART holding just this frame (stub_entry). */
    .section .text.rom_call, "ax"
    .align 4
    .global rom_call
    .type rom_call, @function
rom_call:
    addi    a1, a1, -32         /* keeps the stack 16-byte aligned */
    s32i    a0, a1, 0
    s32i    a12, a1, 4
    s32i    a13, a1, 8
    s32i    a14, a1, 12
    s32i    a15, a1, 16
    l32i    a6, a3, 0
    l32i    a7, a3, 4
    l32i    a8, a3, 8
    l32i    a9, a3, 12
    l32i    a10, a3, 16
    l32i    a11, a3, 20
    .global rom_call_site
rom_call_site:
    .byte   0xd0, 0x02, 0x00    /* callx4 a2 */
    mov     a2, a6
    l32i    a0, a1, 0
    l32i    a12, a1, 4
    l32i    a13, a1, 8
    l32i    a14, a1, 12
    l32i    a15, a1, 16
    addi    a1, a1, 32
    ret
    .size rom_call, . - rom_call
