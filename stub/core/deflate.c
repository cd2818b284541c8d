/* Deflater; see deflate.h. */
#include "deflate.h"

/* Compresses one chunk at a time into a zlib stream without a heap. defl_init starts a stream;
   each defl_chunk or defl_blank call then adds one block, and the call with last set closes the
   stream. Bits that do not fill a byte, the running Adler-32 and the header flag stay in the
   deflater between calls, so blocks must be written in input order. Matches come from hash chains
   in defl_work, which hold positions of the current chunk only. */
#define MIN_MATCH 3u
#define MAX_MATCH 258u
#define CHAIN_DEPTH 16u

static const uint16_t len_base[29] = { 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83,
    99, 115, 131, 163, 195, 227, 258 };
static const uint8_t len_extra[29]
    = { 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0 };
static const uint16_t dist_base[24]
    = { 1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073 };
static const uint8_t dist_extra[24] = { 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10 };

/* Output position for one call. The unfinished byte is kept in d, not here, because the next block
   continues in the middle of it. */
struct bitout {
    struct deflater* d;
    uint8_t* out;
    uint32_t n;
};

/* Leaves fewer than 8 bits pending, which keeps room in the 32-bit buffer for the next value.
   value must have no bits set above nbits, or they would corrupt what follows. */
static void put(struct bitout* o, uint32_t value, uint32_t nbits)
{
    o->d->bits |= value << o->d->nbits;
    o->d->nbits += nbits;
    while (o->d->nbits >= 8u) {
        o->out[o->n++] = (uint8_t)o->d->bits;
        o->d->bits >>= 8;
        o->d->nbits -= 8u;
    }
}

/* Huffman codes go out first bit first, that is reversed. */
static void put_code(struct bitout* o, uint32_t code, uint32_t len)
{
    uint32_t r = 0, i;
    for (i = 0; i < len; i++) {
        r = (r << 1) | (code & 1u);
        code >>= 1;
    }
    put(o, r, len);
}

static void put_symbol(struct bitout* o, uint32_t sym)
{
    if (sym < 144u)
        put_code(o, 0x30u + sym, 8);
    else if (sym < 256u)
        put_code(o, 0x190u + sym - 144u, 9);
    else if (sym < 280u)
        put_code(o, sym - 256u, 7);
    else
        put_code(o, 0xC0u + sym - 280u, 8);
}

/* Searches down for the largest base not above the value and sends the rest as extra bits. Length
   20 gives index 12, symbol 269 and 1 in two extra bits; distance 100 gives code 13 and 3 in five
   extra bits. */
static void put_match(struct bitout* o, uint32_t len, uint32_t dist)
{
    uint32_t i = 28;
    while (len_base[i] > len)
        i--;
    put_symbol(o, 257u + i);
    put(o, len - len_base[i], len_extra[i]);
    i = 23;
    while (dist_base[i] > dist)
        i--;
    put_code(o, i, 5);
    put(o, dist - dist_base[i], dist_extra[i]);
}

static uint32_t hash3(const uint8_t* p)
{
    uint32_t v = ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2];
    return (v * 2654435761u) >> 20; /* 12 bits: DEFL_HASH_SIZE */
}

/* Puts pos at the front of its chain, so a search meets the nearest positions first. It hashes
   three bytes, so pos + 3 must not pass the chunk's end. */
static void insert(struct defl_work* w, const uint8_t* in, uint32_t pos)
{
    uint32_t h = hash3(in + pos);
    w->prev[pos] = w->head[h];
    w->head[h] = (uint16_t)(pos + 1u);
}

static void adler_update(struct deflater* d, const uint8_t* p, uint32_t n)
{
    /* n is at most DEFL_CHUNK, well below the 5552 bytes b can take unreduced. */
    uint32_t a = d->adler & 0xFFFFu, b = d->adler >> 16, i;
    for (i = 0; i < n; i++) {
        a += p[i];
        b += a;
    }
    d->adler = ((b % 65521u) << 16) | (a % 65521u);
}

/* The zlib header before a stream's first block; the Adler-32 after its last. */
static void stream_head(struct deflater* d, struct bitout* o)
{
    if (!d->started) {
        o->out[o->n++] = 0x78; /* deflate, 32 KB window */
        o->out[o->n++] = 0x01; /* fastest; header check: 0x7801 % 31 == 0 */
        d->started = 1;
    }
}

static void stream_tail(struct deflater* d, struct bitout* o)
{
    /* Fills the last byte with zero bits so that the checksum starts on a byte boundary. */
    if (d->nbits)
        put(o, 0, 8u - d->nbits);
    o->out[o->n++] = (uint8_t)(d->adler >> 24);
    o->out[o->n++] = (uint8_t)(d->adler >> 16);
    o->out[o->n++] = (uint8_t)(d->adler >> 8);
    o->out[o->n++] = (uint8_t)d->adler;
}

void defl_init(struct deflater* d)
{
    d->bits = 0;
    d->nbits = 0;
    d->adler = 1;
    d->started = 0;
    d->yield_arg = 0;
}

uint32_t defl_chunk(struct deflater* d, struct defl_work* w, const uint8_t* in, uint32_t n, int last, uint8_t* out)
{
    struct bitout o;
    uint32_t i, start, bits, nbits, yielded = 0;
    o.d = d;
    o.out = out;
    o.n = 0;
    stream_head(d, &o);
    adler_update(d, in, n);
    /* prev needs no clearing: it is read only at positions reached from head, and those were
       inserted during this call. */
    for (i = 0; i < DEFL_HASH_SIZE; i++)
        w->head[i] = 0;
    /* Kept for the stored fallback, which must resume exactly where this block began: after any
       stream header and with the same pending bits. */
    start = o.n;
    bits = d->bits;
    nbits = d->nbits;
    put(&o, last ? 1u : 0u, 1);
    put(&o, 1u, 2); /* fixed Huffman codes */
    i = 0;
    while (i < n) {
        uint32_t best = 0, dist = 0;
        if (d->yield_arg && i - yielded >= DEFL_YIELD_EVERY) {
            defl_yield(d->yield_arg, i);
            yielded = i;
        }
        if (i + MIN_MATCH <= n) {
            uint32_t cand = w->head[hash3(in + i)], depth = CHAIN_DEPTH;
            uint32_t max = n - i < MAX_MATCH ? n - i : MAX_MATCH;
            while (cand && depth--) {
                uint32_t j = cand - 1u, l = 0;
                /* The source may run into the bytes being matched, so a run of equal bytes matches
                   at distance 1. */
                while (l < max && in[j + l] == in[i + l])
                    l++;
                if (l > best) {
                    best = l;
                    dist = i - j;
                    if (l == max)
                        break;
                }
                cand = w->prev[j];
            }
            /* Inserted after the search, or the position would find itself at distance 0. */
            insert(w, in, i);
        }
        if (best >= MIN_MATCH) {
            uint32_t k;
            put_match(&o, best, dist);
            for (k = i + 1u; k < i + best && k + MIN_MATCH <= n; k++)
                insert(w, in, k);
            i += best;
        } else {
            put_symbol(&o, in[i]);
            i++;
        }
    }
    put_symbol(&o, 256u);
    if (o.n - start > n + 5u) {
        /* Data that does not compress (random bytes take 9 bits each) go as a
         * stored block instead: byte-aligned, with its length and complement. */
        o.n = start;
        d->bits = bits;
        d->nbits = nbits;
        put(&o, last ? 1u : 0u, 1);
        put(&o, 0u, 2);
        if (d->nbits)
            put(&o, 0, 8u - d->nbits);
        out[o.n++] = (uint8_t)n;
        out[o.n++] = (uint8_t)(n >> 8);
        out[o.n++] = (uint8_t)~n;
        out[o.n++] = (uint8_t)(~n >> 8);
        for (i = 0; i < n; i++)
            out[o.n++] = in[i];
    }
    if (last)
        stream_tail(d, &o);
    return o.n;
}

uint32_t defl_blank(struct deflater* d, uint32_t n, int last, uint8_t* out)
{
    struct bitout o;
    uint32_t a = d->adler & 0xFFFFu, b = d->adler >> 16, left = n;
    o.d = d;
    o.out = out;
    o.n = 0;
    stream_head(d, &o);
    /* n bytes of 255 added to the sums: a grows by 255 n, b by n a + 255 n (n + 1) / 2.
     * With n at most DEFL_CHUNK every term stays below 2^32 once reduced. */
    b = (b + (n % 65521u) * a % 65521u + (255u * (n * (n + 1u) / 2u % 65521u)) % 65521u) % 65521u;
    /* b was computed from the old a, so a changes last. Two bytes from a = 1, b = 0 give b = 2 +
       255 * 3 = 767 and a = 511. */
    a = (a + 255u * n % 65521u) % 65521u;
    d->adler = (b << 16) | a;
    put(&o, last ? 1u : 0u, 1);
    put(&o, 1u, 2); /* fixed Huffman codes */
    if (left) {
        put_symbol(&o, 0xFFu);
        left--;
    }
    while (left >= MIN_MATCH) {
        uint32_t l = left < MAX_MATCH ? left : MAX_MATCH;
        /* With 259 left, a match of 258 would strand one byte; 255 leaves 4, enough for another
           match. */
        if (left - l > 0u && left - l < MIN_MATCH)
            l -= MIN_MATCH; /* leaves a last match, not literals */
        put_match(&o, l, 1u);
        left -= l;
    }
    while (left--)
        put_symbol(&o, 0xFFu);
    put_symbol(&o, 256u);
    if (last)
        stream_tail(d, &o);
    return o.n;
}
