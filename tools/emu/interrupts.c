/* Level-1 interrupts in the fake boot ROM.
 *
 * On the chip the UART raises CPU interrupt 5 (ETS_UART_INUM, docs/chip-facts.md
 * [N14][N17][N28]) and the ROM dispatches it to the handler attached with
 * ets_isr_attach. QEMU's sim machine has no UART, so the CPU's own timer stands
 * in for the UART's interrupt line: CCOMPARE0 raises interrupt 6 (seen on
 * QEMU's lx106: INTERRUPT bit 6 is set once CCOUNT passes CCOMPARE0, and stays
 * set until CCOMPARE0 is written). Every tick the vector looks at the UART model
 * (emu_hw.c): when its interrupt status is set and interrupt 5 is enabled, the
 * handler attached for 5 runs, in the interrupted code's stack and CPU state as
 * on the chip. Interrupts are taken only where the CPU allows them (PS.INTLEVEL 0,
 * PS.EXCM clear), so the stub's own masking decides, as on silicon.
 *
 * Xtensa facts used (ISA reference [X1]): with PS.UM set, a level-1 interrupt
 * enters the user exception vector with EXCCAUSE 4, PS.EXCM set and the
 * interrupted PC in EPC1; RFE clears PS.EXCM and returns to EPC1. The lx106 has
 * no zero-overhead loop and no MAC16 registers (the cross compiler's
 * xtensa-config.h: XCHAL_HAVE_LOOPS 0, XCHAL_HAVE_MAC16 0), so the address
 * registers, SAR, EPC1 and PS are the whole interrupted context. */
#include <stdint.h>

#include "emu_irq.h"
#include "emu_protocol.h"
#include "semihost.h"

#define INUM_UART 5
#define INUM_TIMER 6
/* Every 0.5 ms of emulated time (a 96-byte FIFO threshold fills in 1 ms at
 * 921600 baud). CCOUNT runs at 40 MHz of host time in QEMU's
 * lx106 (measured: 100 000 000 cycles took 2.49 s). */
#define TICK_CYCLES 20000u
/* Where downloaded code runs (IRAM, docs/chip-facts.md section 2). */
#define IRAM_START 0x40100000u
#define IRAM_END 0x40110000u

/* The context frame below the interrupted stack pointer: a0, the interrupted
 * a1, a2..a15, EPC1, PS, SAR; 80 bytes keep the stack 16-byte aligned. Where
 * the real ROM keeps it is not documented: the interrupted stack is inferred
 * (the stub's stack budget must then cover it). */
__asm__("    .section .text.fakerom_user_vector, \"ax\"\n"
        "    .global fakerom_user_vector\n"
        "    .align 4\n"
        "fakerom_user_vector:\n"
        "    rsr a2, exccause\n"
        "    beqi a2, 4, 1f\n"
        "    movi a2, 4\n" /* any other user exception: report it */
        "    j fakerom_trap\n"
        "1:  addi a1, a1, -80\n"
        "    s32i a0, a1, 0\n"
        "    addi a0, a1, 80\n"
        "    s32i a0, a1, 4\n"
        "    rsr a0, excsave1\n" /* a2, put there by the vector */
        "    s32i a0, a1, 8\n"
        "    s32i a3, a1, 12\n"
        "    s32i a4, a1, 16\n"
        "    s32i a5, a1, 20\n"
        "    s32i a6, a1, 24\n"
        "    s32i a7, a1, 28\n"
        "    s32i a8, a1, 32\n"
        "    s32i a9, a1, 36\n"
        "    s32i a10, a1, 40\n"
        "    s32i a11, a1, 44\n"
        "    s32i a12, a1, 48\n"
        "    s32i a13, a1, 52\n"
        "    s32i a14, a1, 56\n"
        "    s32i a15, a1, 60\n"
        "    rsr a0, epc1\n"
        "    s32i a0, a1, 64\n"
        "    rsr a0, ps\n"
        "    s32i a0, a1, 68\n"
        "    rsr a0, sar\n"
        "    s32i a0, a1, 72\n"
        /* Handlers run at level 1 with EXCM clear: no second level-1
         * interrupt, and a fault in a handler reports its own PC. */
        "    movi a0, 0x21\n"
        "    wsr a0, ps\n"
        "    rsync\n"
        "    mov a2, a1\n"
        "    call0 fakerom_level1\n"
        /* Handlers may leave any shift amount: change it, so that a context
         * that came back without its own would show in the stub's shifts. */
        "    rsr a0, sar\n"
        "    addi a0, a0, 13\n"
        "    wsr a0, sar\n"
        /* Back to the interrupted PS (EXCM set again) before EPC1 is
         * restored, so nothing can overwrite it. */
        "    l32i a0, a1, 68\n"
        "    wsr a0, ps\n"
        "    rsync\n"
        "    l32i a0, a1, 64\n"
        "    wsr a0, epc1\n"
        "    l32i a0, a1, 72\n"
        "    wsr a0, sar\n"
        "    l32i a0, a1, 0\n"
        "    l32i a2, a1, 8\n"
        "    l32i a3, a1, 12\n"
        "    l32i a4, a1, 16\n"
        "    l32i a5, a1, 20\n"
        "    l32i a6, a1, 24\n"
        "    l32i a7, a1, 28\n"
        "    l32i a8, a1, 32\n"
        "    l32i a9, a1, 36\n"
        "    l32i a10, a1, 40\n"
        "    l32i a11, a1, 44\n"
        "    l32i a12, a1, 48\n"
        "    l32i a13, a1, 52\n"
        "    l32i a14, a1, 56\n"
        "    l32i a15, a1, 60\n"
        "    addi a1, a1, 80\n"
        "    rfe\n");

static void (*isr_fn[32])(void*);
static void* isr_arg[32];
volatile uint32_t emu_in_handler; /* the handler running now, +1; 0 = none */
uint32_t emu_counts[EMU_COUNT_MAX + 1];

static inline uint32_t ccount(void)
{
    uint32_t v;
    __asm__ __volatile__("rsr %0, ccount" : "=a"(v));
    return v;
}

static inline uint32_t intenable(void)
{
    uint32_t v;
    __asm__ __volatile__("rsr %0, intenable" : "=a"(v));
    return v;
}

static void arm_tick(void)
{
    __asm__ __volatile__("wsr %0, ccompare0\n\tisync" ::"a"(ccount() + TICK_CYCLES));
}

/* The frame the vector saved: frame[16] is EPC1. */
void fakerom_level1(const uint32_t* frame);
void fakerom_level1(const uint32_t* frame)
{
    uint32_t interrupt, pending, inum;
    const int in_stub = frame[16] >= IRAM_START && frame[16] < IRAM_END;
    __asm__ __volatile__("rsr %0, interrupt" : "=a"(interrupt));
    pending = interrupt & intenable();
    emu_counts[EMU_COUNT_LEVEL1]++;
    emu_counts[EMU_COUNT_LEVEL1_IN_STUB] += in_stub;
    if (pending & (1u << INUM_TIMER)) {
        arm_tick(); /* writing CCOMPARE0 also clears the timer's interrupt */
        pending &= ~(1u << INUM_TIMER);
        if (emu_uart_irq_line())
            pending |= (1u << INUM_UART) & intenable();
    }
    for (inum = 0; inum < 32; inum++) {
        if (!(pending & (1u << inum)))
            continue;
        if (!isr_fn[inum]) {
            emu_ctl(EMU_CTL_TRAP, EMU_TRAP_NO_HANDLER, inum, frame[16]);
            sh_exit(EMU_EXIT_TRAP);
        }
        emu_counts[EMU_COUNT_HANDLER_IN_STUB] += in_stub;
        emu_in_handler = inum + 1;
        isr_fn[inum](isr_arg[inum]);
        emu_in_handler = 0;
    }
}

/* The ROM's own UART handler: it takes received bytes into the ROM's ring
 * [N10][N11], where the stub never sees them. */
static void rom_uart_handler(void* arg)
{
    (void)arg;
    emu_uart_rom_drain();
}

/* What downloaded code finds when the ROM enters it: the ROM's own UART handler
 * attached on interrupt 5 [R4], interrupt 5 unmasked with the UART's receive
 * interrupts on, as its download loop used them, and PS = 0x20 (fakerom.c) [R4]:
 * the ROM's handler takes every byte that arrives until the stub masks
 * interrupts and attaches its own handler (unmasked and enabled: inferred from
 * the handler the download loop runs on; R4 does not show INTENABLE). */
void emu_irq_start(void)
{
    isr_fn[INUM_UART] = rom_uart_handler;
    isr_arg[INUM_UART] = 0;
    emu_uart_rom_state();
    arm_tick();
    __asm__ __volatile__("wsr %0, intenable\n\trsync" ::"a"((1u << INUM_TIMER) | (1u << INUM_UART)));
}

void fake_ets_isr_attach(int inum, void (*fn)(void*), void* arg)
{
    uint32_t ps;
    if (inum < 0 || inum >= 32)
        return;
    __asm__ __volatile__("rsil %0, 15" : "=a"(ps)::"memory");
    isr_fn[inum] = fn;
    isr_arg[inum] = arg;
    __asm__ __volatile__("wsr %0, ps\n\trsync" ::"a"(ps) : "memory");
}

/* INTENABLE, as the ROM's mask functions keep it; the timer standing in for
 * the UART line is the fake ROM's own and stays enabled. */
void fake_ets_isr_mask(uint32_t mask)
{
    uint32_t ps;
    __asm__ __volatile__("rsil %0, 15" : "=a"(ps)::"memory");
    mask &= ~(1u << INUM_TIMER);
    __asm__ __volatile__("wsr %0, intenable\n\trsync" ::"a"(intenable() & ~mask));
    __asm__ __volatile__("wsr %0, ps\n\trsync" ::"a"(ps) : "memory");
}

void fake_ets_isr_unmask(uint32_t mask)
{
    uint32_t ps;
    __asm__ __volatile__("rsil %0, 15" : "=a"(ps)::"memory");
    __asm__ __volatile__("wsr %0, intenable\n\trsync" ::"a"(intenable() | mask));
    __asm__ __volatile__("wsr %0, ps\n\trsync" ::"a"(ps) : "memory");
}

void emu_send_counts(void)
{
    uint32_t i;
    for (i = 1; i <= EMU_COUNT_MAX; i++)
        emu_ctl(EMU_CTL_COUNTER, i, emu_counts[i], 0);
}
