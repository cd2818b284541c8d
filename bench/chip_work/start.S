/* Entry of the measuring program: interrupts masked, its own stack, then
 * main; it ends through semihosting. */
    .section .entry.literal, "ax"
    .align 4
.Lstack_top:
    .word _stack_top
.Lmain:
    .word chip_work_main

    .section .entry.text, "ax"
    .align 4
    .global chip_work_entry
    .type chip_work_entry, @function
chip_work_entry:
    movi    a0, 0x2F
    wsr     a0, ps
    rsync
    l32r    a1, .Lstack_top
    movi    a0, 0
    l32r    a2, .Lmain
    callx0  a2
1:  j       1b
    .size chip_work_entry, . - chip_work_entry

/* The calibration loop: a2 rounds of exactly two instructions. */
    .section .text.calib_loop, "ax"
    .align 4
    .global calib_loop
    .type calib_loop, @function
calib_loop:
2:  addi    a2, a2, -1
    bnez    a2, 2b
    ret
    .size calib_loop, . - calib_loop
