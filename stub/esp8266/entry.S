/* Entry of the ESP8266 stub. How the boot ROM enters a loaded entry point
 * (call0, windowed call or jump; interrupt level and exception mode then) is not
 * confirmed, so the entry assumes nothing: it masks interrupts, takes its own
 * stack at the top of the stub's DRAM range, clears the return address and
 * never returns. */
    .section .entry.literal, "ax"
    .align 4
.Lstack_top:
    .word _stack_top
.Lmain:
    .word stub_main

    .section .entry.text, "ax"
    .align 4
    .global stub_entry
    .type stub_entry, @function
stub_entry:
    movi    a0, 0x2F            /* PS: user vector mode, level 15, no exception mode */
    wsr     a0, ps
    rsync
    l32r    a1, .Lstack_top
    movi    a0, 0
    l32r    a2, .Lmain
    callx0  a2
1:  j       1b
    .size stub_entry, . - stub_entry
