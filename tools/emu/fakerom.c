/* A boot ROM of our own for running the shipped ESP8266 stub under QEMU's
 * lx106 core. The entries at the real ROM addresses (entries.S, generated from
 * our own address table rom_functions.txt) jump here. Flash lives in devsim's flash file,
 * reached through semihosting; everything the chip would do with hardware that
 * the emulator lacks (UART, registers) goes to devsim over the control pipe.
 *
 * These functions run on the caller's stack, as the real ROM's do. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "emu_irq.h"
#include "emu_protocol.h"
#include "semihost.h"
#include "stub_hal.h"

/* ---------------------------------------------------------------- host link */

int32_t emu_ctl_fd = -1, emu_reply_fd = -1;
static int32_t flash_fd = -1;
/* Size of the part devsim holds; addresses beyond it wrap, as on a chip whose
 * upper address bits go nowhere. */
static uint32_t flash_phys;

void emu_ctl(uint32_t kind, uint32_t a, uint32_t b, uint32_t c)
{
    uint32_t rec[4] = { kind, a, b, c };
    if (sh_write(emu_ctl_fd, rec, sizeof rec) != (int32_t)sizeof rec)
        sh_exit(EMU_EXIT_NO_HOST);
}

uint32_t emu_ctl_reply(uint32_t kind, uint32_t a, uint32_t b)
{
    uint32_t v = 0;
    uint8_t* p = (uint8_t*)&v;
    int32_t got = 0;
    emu_ctl(kind, a, b, 0);
    while (got < 4) {
        int32_t n = sh_read(emu_reply_fd, p + got, (uint32_t)(4 - got));
        if (n <= 0)
            sh_exit(EMU_EXIT_NO_HOST); /* devsim went away */
        got += n;
    }
    return v;
}

void emu_stop(int32_t code)
{
    emu_ctl(EMU_CTL_STOPPED, (uint32_t)code, 0, 0);
    sh_exit(code);
}

/* Called from the exception vectors with the reason in a2, on whatever stack
 * the fault left: report what the CPU saw and stop. */
void fakerom_trap_report(uint32_t reason, uint32_t cause, uint32_t epc, uint32_t vaddr)
{
    emu_ctl(EMU_CTL_TRAP, reason, cause, epc);
    (void)vaddr;
    sh_exit(EMU_EXIT_TRAP);
}

__asm__("    .section .text.fakerom_trap, \"ax\"\n"
        "    .global fakerom_trap\n"
        "    .align 4\n"
        "fakerom_trap:\n"
        "    movi a1, 0x3FFFFF00\n" /* a stack of our own: the fault may have been the stack */
        "    rsr a3, exccause\n"
        "    rsr a4, epc1\n"
        "    rsr a5, excvaddr\n"
        "    call0 fakerom_trap_report\n");

/* ---------------------------------------------------------------- start */

/* What the ROM loader does when the RAM download ends: enter the code. */
void fakerom_boot(void)
{
    void (*entry)(void) = *(void (**)(void))EMU_PARAM_ADDR;
    emu_ctl_fd = sh_open("/dev/fd/3", 1 /* O_WRONLY */);
    emu_reply_fd = sh_open("/dev/fd/4", 0 /* O_RDONLY */);
    flash_fd = sh_open("/dev/fd/5", 2 /* O_RDWR */);
    if (emu_ctl_fd < 0 || emu_reply_fd < 0 || flash_fd < 0)
        sh_exit(EMU_EXIT_NO_HOST);
    flash_phys = (uint32_t)simcall4(SH_LSEEK, flash_fd, 0, 2 /* SEEK_END */);
    if ((int32_t)flash_phys <= 0)
        sh_exit(EMU_EXIT_NO_HOST);
    emu_irq_start();
    /* The ROM's main calls the entry with PS = 0x20 (UM set, EXCM clear, INTLEVEL
     * 0) [R4]: level-1 interrupts, the ROM's UART handler's among them, are taken
     * from the entry's first instruction until the code masks them. */
    __asm__ __volatile__("wsr %0, ps\n\trsync" ::"a"(0x20u) : "memory");
    entry();
    emu_stop(EMU_EXIT_RETURNED);
}

__asm__("    .section .text.fakerom_reset, \"ax\"\n"
        "    .global fakerom_reset\n"
        "    .align 4\n"
        "fakerom_reset:\n"
        "    movi a1, 0x3FFFFFF0\n" /* the ROM's stack at the top of RAM */
        "    movi a0, 0\n"
        "    call0 fakerom_boot\n"
        "1:  j 1b\n");

/* ---------------------------------------------------------------- SPI flash */

#define SPI_OK 0
#define SPI_ERR 1

/* The ROM's flash parameter record (deviceId, chip_size, block, sector, page,
 * status mask) with the values it holds before anyone sets them. */
static uint32_t flashchip[6] = { 0x1640ef, 4u << 20, 0x10000, 0x1000, 0x100, 0xffff };

static int in_chip(uint32_t addr, uint32_t len)
{
    return addr <= flashchip[1] && len <= flashchip[1] - addr;
}

static int flash_io(uint32_t addr, uint8_t* p, uint32_t len, int write)
{
    while (len) {
        uint32_t a = addr % flash_phys, n = flash_phys - a;
        int32_t done;
        if (n > len)
            n = len;
        if (sh_lseek(flash_fd, a) != (int32_t)a)
            return SPI_ERR;
        done = write ? sh_write(flash_fd, p, n) : sh_read(flash_fd, p, n);
        if (done <= 0)
            return SPI_ERR;
        addr += (uint32_t)done;
        p += done;
        len -= (uint32_t)done;
    }
    return SPI_OK;
}

static int flash_pread(uint32_t addr, void* dst, uint32_t len)
{
    return flash_io(addr, dst, len, 0);
}

static int flash_pwrite(uint32_t addr, const void* src, uint32_t len)
{
    return flash_io(addr, (uint8_t*)(uintptr_t)src, len, 1);
}

static uint32_t scratch[64]; /* one 256-byte page */

/* A protected flash takes erase and page program commands and does nothing;
 * the ROM's functions cannot tell and report success. */
static int flash_protected(void)
{
    return emu_ctl_reply(EMU_CTL_FLASH_PROTECTED, 0, 0) != 0;
}

int fake_SPIRead(uint32_t faddr, uint32_t* dst, size_t len)
{
    const volatile uint32_t* param = (const volatile uint32_t*)EMU_PARAM_ADDR;
    if (!in_chip(faddr, len))
        return SPI_ERR;
    if (param[EMU_PARAM_READ_FAIL_ON] && param[EMU_PARAM_READ_FAIL_ADDR] - faddr < len)
        return SPI_ERR; /* a test fault devsim asked for */
    return flash_pread(faddr, dst, len);
}

/* NOR programming only clears bits. */
int fake_SPIWrite(uint32_t faddr, const uint32_t* src, size_t len)
{
    const uint8_t* s = (const uint8_t*)src;
    if (!in_chip(faddr, len))
        return SPI_ERR;
    if (flash_protected())
        return SPI_OK;
    while (len) {
        uint32_t n = len > sizeof scratch ? sizeof scratch : len;
        uint8_t* d = (uint8_t*)scratch;
        uint32_t i;
        if (flash_pread(faddr, d, n))
            return SPI_ERR;
        for (i = 0; i < n; i++)
            d[i] &= s[i];
        if (flash_pwrite(faddr, d, n))
            return SPI_ERR;
        faddr += n;
        s += n;
        len -= n;
    }
    return SPI_OK;
}

static int erase_range(uint32_t addr, uint32_t len)
{
    /* Past the part's size erasing only repeats itself. */
    if (len > flash_phys)
        len = flash_phys;
    if (flash_protected())
        return SPI_OK;
    memset(scratch, 0xFF, sizeof scratch);
    while (len) {
        uint32_t n = len > sizeof scratch ? sizeof scratch : len;
        if (flash_pwrite(addr, scratch, n))
            return SPI_ERR;
        addr += n;
        len -= n;
    }
    return SPI_OK;
}

int fake_SPIEraseSector(uint32_t sector)
{
    uint32_t size = flashchip[3];
    if (sector >= flashchip[1] / size)
        return SPI_ERR;
    return erase_range(sector * size, size);
}

int fake_SPIEraseBlock(uint32_t block)
{
    uint32_t size = flashchip[2];
    if (block >= flashchip[1] / size)
        return SPI_ERR;
    return erase_range(block * size, size);
}

int fake_SPIEraseChip(void)
{
    return erase_range(0, flashchip[1]);
}

int fake_SPIUnlock(void)
{
    return SPI_OK;
}

int fake_SPIParamCfg(uint32_t id, uint32_t chip_size, uint32_t block_size, uint32_t sector_size, uint32_t page_size,
    uint32_t status_mask)
{
    flashchip[0] = id;
    flashchip[1] = chip_size;
    flashchip[2] = block_size;
    flashchip[3] = sector_size;
    flashchip[4] = page_size;
    flashchip[5] = status_mask;
    return SPI_OK;
}

int fake_spi_flash_attach(void)
{
    return SPI_OK;
}

/* ---------------------------------------------------------------- MD5 */

void fake_MD5Init(void* ctx)
{
    hal_md5_init(ctx);
}

void fake_MD5Update(void* ctx, const unsigned char* buf, unsigned len)
{
    hal_md5_update(ctx, buf, len);
}

void fake_MD5Final(unsigned char digest[16], void* ctx)
{
    hal_md5_final(digest, ctx);
}

/* ---------------------------------------------------------------- system */

static inline uint32_t ccount(void)
{
    uint32_t v;
    __asm__ __volatile__("rsr %0, ccount" : "=a"(v));
    return v;
}

void fake_ets_delay_us(uint32_t us)
{
    /* The ROM counts CPU cycles at the boot clock; the emulated cycle counter
     * is close enough for a wait nobody can observe over semihosting. */
    uint32_t start = ccount(), ticks = us * 52u;
    while (ccount() - start < ticks)
        ;
}

int fake_ets_wdt_disable(void)
{
    return 0;
}

void fake_software_reset(void)
{
    emu_stop(EMU_EXIT_RESET);
}

/* ---------------------------------------------------------------- C library */

void* fake_memcpy(void* dst, const void* src, size_t n)
{
    uint8_t* d = dst;
    const uint8_t* s = src;
    while (n--)
        *d++ = *s++;
    return dst;
}

void* fake_memmove(void* dst, const void* src, size_t n)
{
    uint8_t* d = dst;
    const uint8_t* s = src;
    if (d < s) {
        while (n--)
            *d++ = *s++;
    } else {
        while (n--)
            d[n] = s[n];
    }
    return dst;
}

void* fake_memset(void* dst, int c, size_t n)
{
    uint8_t* d = dst;
    while (n--)
        *d++ = (uint8_t)c;
    return dst;
}

int fake_memcmp(const void* a, const void* b, size_t n)
{
    const uint8_t *x = a, *y = b;
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x < *y ? -1 : 1;
    return 0;
}

/* The fake ROM's own C code (md5.c) uses the plain names. */
void* memcpy(void* dst, const void* src, size_t n) __attribute__((alias("fake_memcpy")));
void* memset(void* dst, int c, size_t n) __attribute__((alias("fake_memset")));
void* memmove(void* dst, const void* src, size_t n) __attribute__((alias("fake_memmove")));
int memcmp(const void* a, const void* b, size_t n) __attribute__((alias("fake_memcmp")));

/* ---------------------------------------------------------------- arithmetic */

/* The ROM's integer helpers (the cross compiler's libgcc leaves them to the
 * ROM). Shift-and-subtract division; only shifts, adds and 32-bit products. */

static uint64_t udivmod64(uint64_t n, uint64_t d, uint64_t* rem)
{
    uint64_t q = 0, r = 0;
    int i;
    if (d == 0) { /* as the hardware-less ROM: no trap, a defined value */
        if (rem)
            *rem = n;
        return ~(uint64_t)0;
    }
    for (i = 63; i >= 0; i--) {
        r = (r << 1) | ((n >> i) & 1u);
        if (r >= d) {
            r -= d;
            q |= (uint64_t)1 << i;
        }
    }
    if (rem)
        *rem = r;
    return q;
}

static uint32_t udivmod32(uint32_t n, uint32_t d, uint32_t* rem)
{
    uint32_t q = 0, r = 0;
    int i;
    if (d == 0) {
        if (rem)
            *rem = n;
        return ~0u;
    }
    for (i = 31; i >= 0; i--) {
        r = (r << 1) | ((n >> i) & 1u);
        if (r >= d) {
            r -= d;
            q |= 1u << i;
        }
    }
    if (rem)
        *rem = r;
    return q;
}

uint32_t fake___udivsi3(uint32_t n, uint32_t d)
{
    return udivmod32(n, d, 0);
}

uint32_t fake___umodsi3(uint32_t n, uint32_t d)
{
    uint32_t r;
    udivmod32(n, d, &r);
    return r;
}

int32_t fake___divsi3(int32_t n, int32_t d)
{
    uint32_t un = n < 0 ? 0u - (uint32_t)n : (uint32_t)n;
    uint32_t ud = d < 0 ? 0u - (uint32_t)d : (uint32_t)d;
    uint32_t q = udivmod32(un, ud, 0);
    return (int32_t)(((n < 0) != (d < 0)) ? 0u - q : q);
}

uint64_t fake___udivdi3(uint64_t n, uint64_t d)
{
    return udivmod64(n, d, 0);
}

uint64_t fake___umoddi3(uint64_t n, uint64_t d)
{
    uint64_t r;
    udivmod64(n, d, &r);
    return r;
}

int64_t fake___divdi3(int64_t n, int64_t d)
{
    uint64_t un = n < 0 ? 0u - (uint64_t)n : (uint64_t)n;
    uint64_t ud = d < 0 ? 0u - (uint64_t)d : (uint64_t)d;
    uint64_t q = udivmod64(un, ud, 0);
    return (int64_t)(((n < 0) != (d < 0)) ? 0u - q : q);
}

uint64_t fake___umulsidi3(uint32_t a, uint32_t b)
{
    uint32_t al = a & 0xFFFFu, ah = a >> 16, bl = b & 0xFFFFu, bh = b >> 16;
    uint64_t lo = (uint64_t)(al * bl);
    uint64_t mid = (uint64_t)(al * bh) + (uint64_t)(ah * bl);
    uint64_t hi = (uint64_t)(ah * bh);
    return lo + (mid << 16) + (hi << 32);
}

uint64_t fake___muldi3(uint64_t a, uint64_t b)
{
    uint32_t al = (uint32_t)a, ah = (uint32_t)(a >> 32), bl = (uint32_t)b, bh = (uint32_t)(b >> 32);
    return fake___umulsidi3(al, bl) + ((uint64_t)(al * bh + ah * bl) << 32);
}

/* The fake ROM's own code reaches them under the usual names. */
uint32_t __udivsi3(uint32_t, uint32_t) __attribute__((alias("fake___udivsi3")));
uint32_t __umodsi3(uint32_t, uint32_t) __attribute__((alias("fake___umodsi3")));
