/* How a flash part's write protection is read and cleared: the rules that the
 * stub (C, on the chip) and the engine's ROM-loader path (C++) both follow, so
 * that both unlock a part the same way. Facts and their sources are in
 * docs/chip-facts.md ("SPI flash parts").
 *
 * Status words here are SR1 | SR2 << 8. Parts are told apart by the JEDEC ID
 * as RDID returns it: manufacturer in bits 0-7, memory type in bits 8-15,
 * capacity code (log2 of the size in bytes) in bits 16-23. */
#ifndef FLASH_PARTS_H
#define FLASH_PARTS_H

#include <stdint.h>

#define FLASH_MFR_GIGADEVICE 0xC8u
#define FLASH_MFR_MACRONIX 0xC2u
#define FLASH_MFR_ISSI 0x9Du

#define FLASH_CMD_RDSR 0x05u
#define FLASH_CMD_RDSR2 0x35u
#define FLASH_CMD_WREN 0x06u
#define FLASH_CMD_WRSR 0x01u
#define FLASH_CMD_WRSR2 0x31u
#define FLASH_SR_BUSY 0x01u

/* How the status registers are written. */
enum flash_wrsr_form {
    /* 0x01 with SR1 and SR2 in one write (Winbond W25Q, GigaDevice GD25LQ and
     * GD25Q parts of 16 Mbit or less, and parts we know nothing about). */
    FLASH_WRSR_16BIT = 0,
    /* 0x01 with SR1 alone, 0x31 with SR2: GigaDevice GD25Q of 32 Mbit and up,
     * which do not execute a 0x01 that goes on past its eighth data bit. */
    FLASH_WRSR_8BIT_AND_31 = 1,
    /* 0x01 with SR1 alone, no SR2 is read or written: Macronix and ISSI keep
     * quad enable in SR1 bit 6; a second byte would be Macronix's
     * configuration register, and 0x35 is no status read on ISSI parts. */
    FLASH_WRSR_SR1_ONLY = 2
};

/* SR1 bits 2-5: BP0-BP2 and TB (Winbond, GigaDevice: BP3) or BP0-BP3
 * (Macronix, ISSI). Clearing them (and CMP) leaves nothing protected; SR1
 * bit 6 (SEC, or quad enable) is kept. */
#define FLASH_SR1_PROTECT 0x3Cu
/* SR2 bit 6: CMP, which complements the protected range (Winbond, GigaDevice). */
#define FLASH_SR_CMP 0x4000u

static inline int flash_wrsr_form(uint32_t id)
{
    const uint32_t mfr = id & 0xFFu, type = (id >> 8) & 0xFFu, cap = (id >> 16) & 0xFFu;
    if (mfr == FLASH_MFR_MACRONIX || mfr == FLASH_MFR_ISSI)
        return FLASH_WRSR_SR1_ONLY;
    if (mfr == FLASH_MFR_GIGADEVICE && type != 0x60u && cap > 0x15u)
        return FLASH_WRSR_8BIT_AND_31;
    return FLASH_WRSR_16BIT;
}

/* Protected bytes of the part with status word `sr`; *start gets where they
 * begin. BP selects a power-of-two share at the top (TB = 0) or bottom
 * (TB = 1): 64 KB blocks (or 1/64 of larger arrays) with SEC = 0, 4 KB sectors
 * up to 32 KB with SEC = 1; all bits set protects everything. CMP = 1 protects
 * the rest instead. Macronix and ISSI have four BP bits and no TB, SEC or CMP
 * (their top/bottom choice is one-time programmable, top as shipped). */
static inline uint32_t flash_protected_range(uint32_t id, uint32_t sr, uint32_t* start)
{
    uint32_t cap = (id >> 16) & 0xFFu, size, bp, len, all, unit;
    int bottom = 0;
    if (cap < 0x10u || cap > 0x1Fu)
        cap = 0x18u; /* an unknown code: 16 MB, the most these ESP chips map */
    size = 1u << cap;
    if (flash_wrsr_form(id) == FLASH_WRSR_SR1_ONLY) {
        bp = (sr >> 2) & 0x0Fu;
        all = 0x0Fu;
        unit = 0x10000u;
        sr &= 0xFFu; /* no SEC, TB or CMP */
    } else {
        bp = (sr >> 2) & 0x07u;
        all = 0x07u;
        bottom = (sr & 0x20u) != 0;
        unit = (sr & 0x40u) ? 0x1000u : (size / 64u > 0x10000u ? size / 64u : 0x10000u);
    }
    if (bp == 0)
        len = 0;
    else if (bp == all || (unit << (bp - 1u)) >= size)
        len = size;
    else if (unit == 0x1000u && bp >= 4u)
        len = 0x8000u;
    else
        len = unit << (bp - 1u);
    if (sr & FLASH_SR_CMP) {
        len = size - len;
        bottom = !bottom;
    }
    *start = bottom ? 0 : size - len;
    return len;
}

/* The status word with nothing protected: BP, TB and CMP cleared, quad enable
 * and everything else as read. */
static inline uint32_t flash_unprotected_status(uint32_t sr)
{
    return sr & ~(FLASH_SR1_PROTECT | FLASH_SR_CMP);
}

#endif
