/* MD5 (RFC 1321) for the host build; the chip uses the boot ROM's. */
#include <stdint.h>
#include <string.h>

#include "stub_hal.h"

/* Laid over the caller's struct stub_md5_ctx by a cast in each hal_md5 function, so nothing is
   allocated or needs freeing. */
struct md5_state {
    uint32_t a, b, c, d;
    /* Bytes hashed so far as a 64-bit count; lo & 63 is also the number of bytes waiting in buf. */
    uint32_t lo, hi;
    uint8_t buf[64];
};

/* Stops the build with a negative array size if the caller's context is too small for this layout. */
typedef char md5_state_fits[sizeof(struct md5_state) <= sizeof(struct stub_md5_ctx) ? 1 : -1];

#define F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define I(x, y, z) ((y) ^ ((x) | ~(z)))
/* The mask keeps stray high bits out of the right shift if the operand is wider than 32 bits; s
   runs from 4 to 23 here, so neither shift count reaches 32. */
#define STEP(f, a, b, c, d, x, t, s)                                                                                   \
    (a) += f((b), (c), (d)) + (x) + (t);                                                                               \
    (a) = (((a) << (s)) | (((a)&0xffffffffu) >> (32 - (s))));                                                          \
    (a) += (b);

static void md5_block(struct md5_state* st, const uint8_t* p)
{
    uint32_t x[16], a = st->a, b = st->b, c = st->c, d = st->d;
    int i;
    /* Built byte by byte, so p needs no alignment and the host's byte order does not matter: 80 00
       00 00 becomes 0x00000080. */
    for (i = 0; i < 16; i++)
        x[i] = (uint32_t)p[4 * i] | ((uint32_t)p[4 * i + 1] << 8) | ((uint32_t)p[4 * i + 2] << 16)
            | ((uint32_t)p[4 * i + 3] << 24);
    /* The register names rotate instead of the values being moved. For step i from 0, the four
       rounds take word i, 5i+1, 3i+5 and 7i, modulo 16. */
    STEP(F, a, b, c, d, x[0], 0xd76aa478, 7)
    STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12)
    STEP(F, c, d, a, b, x[2], 0x242070db, 17)
    STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22)
    STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7)
    STEP(F, d, a, b, c, x[5], 0x4787c62a, 12)
    STEP(F, c, d, a, b, x[6], 0xa8304613, 17)
    STEP(F, b, c, d, a, x[7], 0xfd469501, 22)
    STEP(F, a, b, c, d, x[8], 0x698098d8, 7)
    STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12)
    STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17)
    STEP(F, b, c, d, a, x[11], 0x895cd7be, 22)
    STEP(F, a, b, c, d, x[12], 0x6b901122, 7)
    STEP(F, d, a, b, c, x[13], 0xfd987193, 12)
    STEP(F, c, d, a, b, x[14], 0xa679438e, 17)
    STEP(F, b, c, d, a, x[15], 0x49b40821, 22)
    STEP(G, a, b, c, d, x[1], 0xf61e2562, 5)
    STEP(G, d, a, b, c, x[6], 0xc040b340, 9)
    STEP(G, c, d, a, b, x[11], 0x265e5a51, 14)
    STEP(G, b, c, d, a, x[0], 0xe9b6c7aa, 20)
    STEP(G, a, b, c, d, x[5], 0xd62f105d, 5)
    STEP(G, d, a, b, c, x[10], 0x02441453, 9)
    STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14)
    STEP(G, b, c, d, a, x[4], 0xe7d3fbc8, 20)
    STEP(G, a, b, c, d, x[9], 0x21e1cde6, 5)
    STEP(G, d, a, b, c, x[14], 0xc33707d6, 9)
    STEP(G, c, d, a, b, x[3], 0xf4d50d87, 14)
    STEP(G, b, c, d, a, x[8], 0x455a14ed, 20)
    STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5)
    STEP(G, d, a, b, c, x[2], 0xfcefa3f8, 9)
    STEP(G, c, d, a, b, x[7], 0x676f02d9, 14)
    STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20)
    STEP(H, a, b, c, d, x[5], 0xfffa3942, 4)
    STEP(H, d, a, b, c, x[8], 0x8771f681, 11)
    STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16)
    STEP(H, b, c, d, a, x[14], 0xfde5380c, 23)
    STEP(H, a, b, c, d, x[1], 0xa4beea44, 4)
    STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11)
    STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16)
    STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23)
    STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4)
    STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11)
    STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16)
    STEP(H, b, c, d, a, x[6], 0x04881d05, 23)
    STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4)
    STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11)
    STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16)
    STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23)
    STEP(I, a, b, c, d, x[0], 0xf4292244, 6)
    STEP(I, d, a, b, c, x[7], 0x432aff97, 10)
    STEP(I, c, d, a, b, x[14], 0xab9423a7, 15)
    STEP(I, b, c, d, a, x[5], 0xfc93a039, 21)
    STEP(I, a, b, c, d, x[12], 0x655b59c3, 6)
    STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10)
    STEP(I, c, d, a, b, x[10], 0xffeff47d, 15)
    STEP(I, b, c, d, a, x[1], 0x85845dd1, 21)
    STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6)
    STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10)
    STEP(I, c, d, a, b, x[6], 0xa3014314, 15)
    STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21)
    STEP(I, a, b, c, d, x[4], 0xf7537e82, 6)
    STEP(I, d, a, b, c, x[11], 0xbd3af235, 10)
    STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15)
    STEP(I, b, c, d, a, x[9], 0xeb86d391, 21)
    st->a += a;
    st->b += b;
    st->c += c;
    st->d += d;
}

void hal_md5_init(struct stub_md5_ctx* ctx)
{
    struct md5_state* st = (struct md5_state*)ctx;
    st->a = 0x67452301;
    st->b = 0xefcdab89;
    st->c = 0x98badcfe;
    st->d = 0x10325476;
    /* A zero count marks buf as empty, so its old contents need no clearing. */
    st->lo = 0;
    st->hi = 0;
}

void hal_md5_update(struct stub_md5_ctx* ctx, const uint8_t* data, uint32_t len)
{
    struct md5_state* st = (struct md5_state*)ctx;
    uint32_t used = st->lo & 63u;
    /* Wraps modulo 2^32, and a sum below the old count means a carry: 0xFFFFFFF0 plus 0x20 gives
       0x10, so hi goes up by one. */
    uint32_t lo = st->lo + len;
    if (lo < st->lo)
        st->hi++;
    st->lo = lo;
    /* Bytes left from an earlier call must complete their block first. With 60 waiting and 10 new
       ones, 4 fill the block and 6 go on to the copy at the end. */
    if (used) {
        uint32_t room = 64u - used;
        if (len < room) {
            memcpy(st->buf + used, data, len);
            return;
        }
        memcpy(st->buf + used, data, room);
        md5_block(st, st->buf);
        data += room;
        len -= room;
    }
    while (len >= 64u) {
        md5_block(st, data);
        data += 64;
        len -= 64u;
    }
    /* Fewer than 64 bytes remain and buf holds nothing pending here, so the rest starts at its
       front. */
    memcpy(st->buf, data, len);
}

/* Pads inside the context and runs the last blocks through md5_block, so the context needs
   hal_md5_init before it is used again. */
void hal_md5_final(uint8_t digest[16], struct stub_md5_ctx* ctx)
{
    struct md5_state* st = (struct md5_state*)ctx;
    uint32_t used = st->lo & 63u, i;
    /* The length goes into the padding in bits, not bytes; the three bits shifted out of lo move
       into bits_hi. */
    uint32_t bits_lo = st->lo << 3, bits_hi = (st->hi << 3) | (st->lo >> 29);
    uint32_t words[4];
    st->buf[used++] = 0x80;
    /* The length takes the last 8 bytes. A tail of 55 bytes plus the 0x80 just fits; with 56, used
       is 57 and the padding spills into a second block. */
    if (used > 56u) {
        memset(st->buf + used, 0, 64u - used);
        md5_block(st, st->buf);
        used = 0;
    }
    memset(st->buf + used, 0, 56u - used);
    for (i = 0; i < 4; i++) {
        st->buf[56 + i] = (uint8_t)(bits_lo >> (8 * i));
        st->buf[60 + i] = (uint8_t)(bits_hi >> (8 * i));
    }
    md5_block(st, st->buf);
    words[0] = st->a;
    words[1] = st->b;
    words[2] = st->c;
    words[3] = st->d;
    for (i = 0; i < 16; i++)
        digest[i] = (uint8_t)(words[i / 4] >> (8 * (i % 4)));
}
