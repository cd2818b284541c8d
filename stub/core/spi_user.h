/* One command to the SPI flash chip itself through the SPI controller's user
 * command (the ROMs have no reliable call for the status registers), for the
 * chip builds. The layout of the controller's registers differs by chip:
 * ESP8266 SPI0 keeps the bit lengths in USER1, the ESP32's SPI1 in registers
 * of their own. Register meanings: ESP8266 and ESP32 technical references
 * (SPI CMD, USER, USER1, USER2, MOSI/MISO_DLEN, W0). */
#ifndef STUB_SPI_USER_H
#define STUB_SPI_USER_H

#include <stdint.h>

struct spi_user_regs {
    uint32_t base; /* CMD register */
    uint32_t w0; /* first data buffer word */
    int dlen_regs; /* MOSI_DLEN at +0x28 and MISO_DLEN at +0x2C */
};

#define SPI_CMD_USR (1u << 18)
#define SPI_USR_COMMAND (1u << 31)
#define SPI_USR_MISO (1u << 28)
#define SPI_USR_MOSI (1u << 27)
/* Polls of the USR bit before giving up; a status command takes some
 * microseconds, each poll at least one register read. */
#define SPI_USER_POLLS 100000u

/* cmd, then out_len (0..4) bytes of `out` lowest first; returns in_len (0..4)
 * bytes clocked back, lowest first. The registers the ROM's own flash
 * functions set up are restored. rd and wr are the register accessors (the
 * chip's, or an emulator's). */
static uint32_t spi_user_command(uint32_t (*rd)(uint32_t), void (*wr)(uint32_t, uint32_t),
    const struct spi_user_regs* r, uint8_t cmd, uint32_t out, uint32_t out_len, uint32_t in_len)
{
    const uint32_t usr = r->base + 0x1C, usr1 = r->base + 0x20, usr2 = r->base + 0x24;
    const uint32_t old_usr = rd(usr), old_usr1 = rd(usr1), old_usr2 = rd(usr2);
    uint32_t flags = SPI_USR_COMMAND, i, value;
    if (out_len)
        flags |= SPI_USR_MOSI;
    if (in_len)
        flags |= SPI_USR_MISO;
    if (r->dlen_regs) {
        if (out_len)
            wr(r->base + 0x28, out_len * 8u - 1u);
        if (in_len)
            wr(r->base + 0x2C, in_len * 8u - 1u);
    } else {
        wr(usr1, ((in_len ? in_len * 8u - 1u : 0u) << 8) | ((out_len ? out_len * 8u - 1u : 0u) << 17));
    }
    wr(usr, flags);
    wr(usr2, (7u << 28) | cmd);
    wr(r->w0, out);
    wr(r->base, SPI_CMD_USR);
    for (i = 0; i < SPI_USER_POLLS && (rd(r->base) & SPI_CMD_USR); i++)
        ;
    value = rd(r->w0);
    wr(usr, old_usr);
    wr(usr1, old_usr1);
    wr(usr2, old_usr2);
    return in_len >= 4 ? value : value & ((1u << (in_len * 8u)) - 1u);
}

#endif
