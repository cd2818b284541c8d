/* Semihosting calls of QEMU's Xtensa simulator machine (simcall: a2 = call
 * number, a3.. = arguments, result in a2). */
#ifndef LUMORIZER_EMU_SEMIHOST_H
#define LUMORIZER_EMU_SEMIHOST_H

#include <stdint.h>

/* Wraps the simulator's simcall instruction so emulated code can use host files and exit the
   simulator, with each typed helper passing its arguments through simcall4 and returning the raw
   a2 result for the caller to check. */
#define SH_EXIT 1
#define SH_READ 3
#define SH_WRITE 4
#define SH_OPEN 5
#define SH_LSEEK 19
#define SH_SELECT_ONE 29

static inline int32_t simcall4(int32_t n, int32_t a, int32_t b, int32_t c)
{
    register int32_t a2 __asm__("a2") = n;
    register int32_t a3 __asm__("a3") = a;
    register int32_t a4 __asm__("a4") = b;
    register int32_t a5 __asm__("a5") = c;
    /* a3 is an in/out operand because the call may overwrite it; "memory" is needed since the host
       accesses buffers through pointers the compiler sees only as integers. */
    __asm__ __volatile__("simcall" : "+r"(a2), "+r"(a3) : "r"(a4), "r"(a5) : "memory");
    return a2;
}

static inline int32_t sh_read(int32_t fd, void* buf, uint32_t len)
{
    return simcall4(SH_READ, fd, (int32_t)(uintptr_t)buf, (int32_t)len);
}

static inline int32_t sh_write(int32_t fd, const void* buf, uint32_t len)
{
    return simcall4(SH_WRITE, fd, (int32_t)(uintptr_t)buf, (int32_t)len);
}

static inline int32_t sh_lseek(int32_t fd, uint32_t off)
{
    /* Offsets above 0x7fffffff turn negative in this cast. */
    return simcall4(SH_LSEEK, fd, (int32_t)off, 0 /* SEEK_SET */);
}

static inline int32_t sh_open(const char* path, int32_t flags)
{
    return simcall4(SH_OPEN, (int32_t)(uintptr_t)path, flags, 0);
}

__attribute__((noreturn)) static inline void sh_exit(int32_t code)
{
    simcall4(SH_EXIT, code, 0, 0);
    /* Keeps the noreturn promise even if the simcall comes back. */
    for (;;)
        ;
}

/* Shared between the fake ROM and the register accessors. */
extern int32_t emu_ctl_fd, emu_reply_fd;
void emu_ctl(uint32_t kind, uint32_t a, uint32_t b, uint32_t c);
uint32_t emu_ctl_reply(uint32_t kind, uint32_t a, uint32_t b);
__attribute__((noreturn)) void emu_stop(int32_t code);

#endif
