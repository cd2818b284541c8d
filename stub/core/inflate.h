/* Streaming inflater for one zlib-format stream (RFC 1950 around RFC 1951).
 * Input may arrive in pieces of any size: when a piece ends in the middle of a
 * decoding step, the step is rolled back and the caller hands the unconsumed
 * tail in again, in front of the next piece. Output goes into a 32 KB circular
 * window that the caller drains (advancing `flushed`). */
#ifndef STUB_INFLATE_H
#define STUB_INFLATE_H

#include <stdint.h>

#define INFL_WINDOW_SIZE 32768u
#define INFL_WINDOW_MASK (INFL_WINDOW_SIZE - 1u)
#define INFL_MAX_MATCH 258u
/* Longest input one decoding step can need (a dynamic block header). The
 * unconsumed tail handed back never exceeds this. */
#define INFL_MAX_STEP_INPUT 600u

enum infl_result {
    INFL_NEED_INPUT = 0, /* all input used up to the last complete step */
    INFL_OUTPUT_FULL = 1, /* the caller must drain output before going on */
    INFL_DONE = 2, /* stream ended and its Adler-32 matched */
    INFL_ERROR = 3 /* malformed stream */
};

#define INFL_FAST_BITS 9u

struct infl_huff {
    uint16_t count[16];
    uint16_t symbol[288];
    /* Codes of up to INFL_FAST_BITS bits, indexed by the next input bits:
     * (length << 9) | symbol, 0 where a longer code starts. */
    uint16_t fast[1u << INFL_FAST_BITS];
};

struct inflater {
    uint8_t* window; /* INFL_WINDOW_SIZE bytes supplied by the owner */
    uint32_t total_out; /* bytes produced so far */
    uint32_t flushed; /* advanced by the owner: bytes taken out of the window */
    uint32_t bitbuf;
    uint32_t bitcnt;
    const uint8_t* in;
    uint32_t in_len;
    uint32_t in_pos;
    uint8_t starved;
    uint8_t state;
    uint8_t last_block;
    uint32_t stored_left;
    uint32_t adler;
    uint32_t adler_pos; /* total_out up to which adler is computed */
    struct infl_huff lencode;
    struct infl_huff distcode;
    uint8_t lengths[320];
};

void infl_init(struct inflater* s, uint8_t* window);

/* Runs decoding steps over in[0..len). Stops when the input is used up, when
 * `out_quota` new bytes are waiting in the window (total_out - flushed >=
 * out_quota) or the window has no room for another match, at the end of the
 * stream or on an error. *consumed tells how many input bytes were used; the
 * rest must be offered again, followed by further input. */
int infl_run(struct inflater* s, const uint8_t* in, uint32_t len, uint32_t* consumed, uint32_t out_quota);

int infl_done(const struct inflater* s);

#endif
