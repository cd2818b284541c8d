/* A small zlib-format deflater for compressed reads: fixed-Huffman blocks and
 * LZ77 matches found through hash chains, one block per chunk of up to
 * DEFL_CHUNK bytes, matches within the chunk only. No heap: the caller lends
 * the hash tables and the output room. */
#ifndef STUB_DEFLATE_H
#define STUB_DEFLATE_H

#include <stdint.h>

#define DEFL_CHUNK 4096u
#define DEFL_HASH_SIZE 4096u
/* Most output one chunk can give: 9 bits per literal, the block's header and
 * end, the pending bits, the zlib trailer. */
#define DEFL_CHUNK_MAX_OUT (DEFL_CHUNK * 9u / 8u + 16u)

/* How often (in input bytes) a chunk's compression calls defl_yield. */
#define DEFL_YIELD_EVERY 128u

struct deflater {
    uint32_t bits; /* pending output bits, first bit in bit 0 */
    uint32_t nbits;
    uint32_t adler;
    uint8_t started;
    /* If set, defl_yield(yield_arg, done) is called every DEFL_YIELD_EVERY
     * input bytes with the bytes of the chunk done so far: the stub keeps its
     * UART fed from there. */
    void* yield_arg;
};

/* Provided by the deflater's user (a direct call: the ESP32 stub makes no
 * indirect ones). */
void defl_yield(void* arg, uint32_t done);

struct defl_work {
    uint16_t head[DEFL_HASH_SIZE]; /* last position + 1 per hash, 0 for none */
    uint16_t prev[DEFL_CHUNK]; /* earlier position + 1 with the same hash */
};

void defl_init(struct deflater* d);
/* Compresses `n` (at most DEFL_CHUNK) bytes as one block; the last call passes
 * last = 1, which also ends the stream. Returns the bytes written to `out`,
 * at most DEFL_CHUNK_MAX_OUT (plus the 2-byte header on the first call). */
uint32_t defl_chunk(struct deflater* d, struct defl_work* w, const uint8_t* in, uint32_t n, int last, uint8_t* out);

/* `n` (at most DEFL_CHUNK) bytes of 0xFF as one block of a literal and
 * matches at distance 1, about 30 bytes for a whole chunk, without looking at
 * them; otherwise as defl_chunk. */
uint32_t defl_blank(struct deflater* d, uint32_t n, int last, uint8_t* out);

#endif
