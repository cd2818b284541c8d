/* Streaming inflater; see inflate.h. Decoding is canonical-Huffman, bit by bit
 * per code (small tables, no heap), and every step is all-or-nothing: a step
 * that runs out of input restores the bit reader to where the step began. */
#include "inflate.h"

/* Turns a zlib stream, fed in pieces, into bytes in a circular window lent by the caller. infl_run
   drives a state machine from the header through the blocks to the Adler-32 trailer, and returns
   when it needs input, when output has to be taken out, at the end or on an error. bits and decode
   only set starved when input runs dry; infl_run then puts the bit reader back to where the step
   began. total_out, flushed and adler_pos are running byte counts, masked where they index the
   window. */
enum { ST_ZHEADER = 0, ST_BLOCK_HEADER, ST_STORED, ST_CODES, ST_TRAILER, ST_DONE, ST_ERROR };

static const uint16_t len_base[29] = { 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83,
    99, 115, 131, 163, 195, 227, 258 };
static const uint8_t len_extra[29]
    = { 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0 };
static const uint16_t dist_base[30] = { 1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769,
    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577 };
static const uint8_t dist_extra[30]
    = { 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13 };
static const uint8_t codelen_order[19] = { 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15 };

/* The window is borrowed: it needs INFL_WINDOW_SIZE bytes and must stay valid while the inflater
   is in use. The Huffman tables are left unset, as each block that needs them builds them first. */
void infl_init(struct inflater* s, uint8_t* window)
{
    s->window = window;
    s->total_out = 0;
    s->flushed = 0;
    s->bitbuf = 0;
    s->bitcnt = 0;
    s->in = 0;
    s->in_len = 0;
    s->in_pos = 0;
    s->starved = 0;
    s->state = ST_ZHEADER;
    s->last_block = 0;
    s->stored_left = 0;
    s->adler = 1;
    s->adler_pos = 0;
}

int infl_done(const struct inflater* s)
{
    return s->state == ST_DONE;
}

/* Returns n bits (n <= 24); on running dry sets `starved` and returns 0. */
static uint32_t bits(struct inflater* s, uint32_t n)
{
    uint32_t v;
    while (s->bitcnt < n) {
        if (s->in_pos >= s->in_len) {
            /* Bytes already taken stay in bitbuf, and a later, smaller request may still succeed,
               so callers test starved before they rely on anything read in the step. */
            s->starved = 1;
            return 0;
        }
        s->bitbuf |= (uint32_t)s->in[s->in_pos++] << s->bitcnt;
        s->bitcnt += 8;
    }
    v = s->bitbuf & ((1u << n) - 1u);
    s->bitbuf >>= n;
    s->bitcnt -= n;
    return v;
}

/* first is the lowest code of the current length and index the place of its symbol, so one
   comparison per length is enough. With code lengths 1, 2, 2, the bits 1, 0 fail at length 1 (1 is
   not below 0 + 1), then give code 2, first 2 and index 1, hence symbol[1]. Returns -1 when
   starved. */
static int decode_slow(struct inflater* s, const struct infl_huff* h)
{
    uint32_t code = 0, first = 0, index = 0, len, count;
    for (len = 1; len < 16; len++) {
        if (s->bitcnt == 0) {
            if (s->in_pos >= s->in_len) {
                s->starved = 1;
                return -1;
            }
            s->bitbuf = s->in[s->in_pos++];
            s->bitcnt = 8;
        }
        code |= s->bitbuf & 1u;
        s->bitbuf >>= 1;
        s->bitcnt--;
        count = h->count[len];
        if (code < first + count)
            return h->symbol[index + (code - first)];
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return -2; /* no such code */
}

/* Looks the next code up in the fast table when enough bits are at hand,
 * else walks the code lengths bit by bit. */
static int decode(struct inflater* s, const struct infl_huff* h)
{
    while (s->bitcnt < INFL_FAST_BITS && s->in_pos < s->in_len) {
        s->bitbuf |= (uint32_t)s->in[s->in_pos++] << s->bitcnt;
        s->bitcnt += 8;
    }
    if (s->bitcnt >= INFL_FAST_BITS) {
        /* Only peeks. Zero means that the code is longer than INFL_FAST_BITS or does not exist; a
           real entry carries a length of at least 1 above its 9 symbol bits, so it is never 0. */
        uint32_t e = h->fast[s->bitbuf & ((1u << INFL_FAST_BITS) - 1u)];
        if (e) {
            uint32_t len = e >> 9;
            s->bitbuf >>= len;
            s->bitcnt -= len;
            return (int)(e & 0x1FFu);
        }
    }
    return decode_slow(s, h);
}

/* Builds the decoding tables; returns 0 for a complete code, > 0 for an
 * incomplete one, < 0 for an over-subscribed one. */
static int construct(struct infl_huff* h, const uint8_t* length, int n)
{
    int sym, len, left;
    uint16_t offs[16];
    for (sym = 0; sym < (int)(1u << INFL_FAST_BITS); sym++)
        h->fast[sym] = 0;
    for (len = 0; len < 16; len++)
        h->count[len] = 0;
    for (sym = 0; sym < n; sym++)
        h->count[length[sym]]++;
    /* No symbol is used at all. This counts as complete, but every lookup fails; a block without
       matches may have such a distance code. */
    if (h->count[0] == n)
        return 0;
    /* left is the number of codes still free at each length. Lengths 1, 2, 2 give 2 - 1 = 1, then
       2 - 2 = 0: complete. Three codes of length 1 give 2 - 3 = -1. */
    left = 1;
    for (len = 1; len < 16; len++) {
        left <<= 1;
        left -= h->count[len];
        if (left < 0)
            return left;
    }
    offs[1] = 0;
    for (len = 1; len < 15; len++)
        offs[len + 1] = (uint16_t)(offs[len] + h->count[len]);
    /* offs holds the next free slot per length, which sorts the symbols by length and then by
       value, the order decode_slow counts in. */
    for (sym = 0; sym < n; sym++)
        if (length[sym] != 0)
            h->symbol[offs[length[sym]]++] = (uint16_t)sym;

    /* Canonical codes, stored bit-reversed since the stream sends them
     * first bit first. */
    {
        uint32_t next[16], code = 0;
        for (len = 1; len < 16; len++) {
            next[len] = code;
            code = (code + h->count[len]) << 1;
        }
        for (sym = 0; sym < n; sym++) {
            uint32_t l = length[sym], c, r = 0, k;
            if (l == 0)
                continue;
            c = next[l]++;
            if (l > INFL_FAST_BITS)
                continue;
            for (k = 0; k < l; k++)
                r |= ((c >> k) & 1u) << (l - 1u - k);
            /* Every index whose low l bits are the code gets the entry, whatever bits follow. Code
               10 reversed is 01, so it fills 1, 5, 9 and so on. */
            for (k = r; k < (1u << INFL_FAST_BITS); k += 1u << l)
                h->fast[k] = (uint16_t)((l << 9) | (uint32_t)sym);
        }
    }
    return left;
}

/* Runs for each fixed block, because dynamic blocks overwrite the same tables. The 30 distance
   codes leave two 5-bit codes unused; construct reports that as incomplete, which is ignored here
   since decode finds no symbol for those two. */
static void build_fixed(struct inflater* s)
{
    int i;
    for (i = 0; i < 144; i++)
        s->lengths[i] = 8;
    for (; i < 256; i++)
        s->lengths[i] = 9;
    for (; i < 280; i++)
        s->lengths[i] = 7;
    for (; i < 288; i++)
        s->lengths[i] = 8;
    construct(&s->lencode, s->lengths, 288);
    for (i = 0; i < 30; i++)
        s->lengths[i] = 5;
    construct(&s->distcode, s->lengths, 30);
}

/* Reads the code tables of a dynamic block. 0 = ok, 1 = starved, -1 = bad. */
static int read_dynamic(struct inflater* s)
{
    /* The whole header is one step: after a starved return it is read again from its first bit, so
       the caller must be able to offer all of it in one call. */
    uint32_t nlen, ndist, ncode, index, i;
    int err, symbol;
    nlen = bits(s, 5) + 257;
    ndist = bits(s, 5) + 1;
    ncode = bits(s, 4) + 4;
    if (s->starved)
        return 1;
    if (nlen > 286 || ndist > 30)
        return -1;
    for (i = 0; i < 19; i++)
        s->lengths[codelen_order[i]] = (uint8_t)(i < ncode ? bits(s, 3) : 0);
    if (s->starved)
        return 1;
    if (construct(&s->lencode, s->lengths, 19) != 0)
        return -1;
    index = 0;
    while (index < nlen + ndist) {
        uint32_t rep, len = 0;
        symbol = decode(s, &s->lencode);
        if (s->starved)
            return 1;
        if (symbol < 0)
            return -1;
        if (symbol < 16) {
            s->lengths[index++] = (uint8_t)symbol;
            continue;
        }
        if (symbol == 16) {
            if (index == 0)
                return -1;
            len = s->lengths[index - 1];
            rep = 3 + bits(s, 2);
        } else if (symbol == 17) {
            rep = 3 + bits(s, 3);
        } else {
            rep = 11 + bits(s, 7);
        }
        if (s->starved)
            return 1;
        /* Literal and distance lengths form one list, so a repeat may cross from one into the
           other but not pass the end. */
        if (index + rep > nlen + ndist)
            return -1;
        while (rep--)
            s->lengths[index++] = (uint8_t)len;
    }
    /* Without a code for symbol 256 the block could never end. */
    if (s->lengths[256] == 0)
        return -1;
    err = construct(&s->lencode, s->lengths, (int)nlen);
    /* An incomplete code is accepted only when it has a single symbol; count[0] is the number of
       unused ones. */
    if (err < 0 || (err > 0 && nlen - s->lencode.count[0] != 1))
        return -1;
    err = construct(&s->distcode, s->lengths + nlen, (int)ndist);
    if (err < 0 || (err > 0 && ndist - s->distcode.count[0] != 1))
        return -1;
    return 0;
}

/* Reads the output back from the window, so it must run before those bytes are overwritten;
   infl_run calls it before each return. The sums are reduced at least every 5552 bytes, before b
   can overflow 32 bits. */
static void adler_catch_up(struct inflater* s)
{
    uint32_t a = s->adler & 0xFFFFu, b = s->adler >> 16;
    while (s->adler_pos != s->total_out) {
        uint32_t n = s->total_out - s->adler_pos;
        if (n > 5552u)
            n = 5552u;
        while (n--) {
            a += s->window[s->adler_pos++ & INFL_WINDOW_MASK];
            b += a;
        }
        a %= 65521u;
        b %= 65521u;
    }
    s->adler = (b << 16) | a;
}

/* flushed is only reset and read here: the window's user has to advance it as bytes are taken out,
   or infl_run stops with INFL_OUTPUT_FULL. */
static uint32_t room(const struct inflater* s)
{
    return INFL_WINDOW_SIZE - (s->total_out - s->flushed);
}

/* Input not counted in consumed must be passed again at the start of the next call, ahead of new
   bytes. out_quota is tested between steps, so a step can overshoot it. An error lasts until
   infl_init. */
int infl_run(struct inflater* s, const uint8_t* in, uint32_t len, uint32_t* consumed, uint32_t out_quota)
{
    uint32_t save_pos, save_buf, save_cnt;
    int result;

    s->in = in;
    s->in_len = len;
    s->in_pos = 0;
    s->starved = 0;

    for (;;) {
        if (s->state == ST_DONE) {
            result = INFL_DONE;
            break;
        }
        if (s->state == ST_ERROR) {
            result = INFL_ERROR;
            break;
        }
        /* A match is written in one go, so a step starts only with room for the longest one. End
           and error are tested first and are reported even when the window is full. */
        if (s->total_out - s->flushed >= out_quota || room(s) < INFL_MAX_MATCH) {
            result = INFL_OUTPUT_FULL;
            break;
        }
        save_pos = s->in_pos;
        save_buf = s->bitbuf;
        save_cnt = s->bitcnt;

        switch (s->state) {
        case ST_ZHEADER: {
            uint32_t cmf = bits(s, 8), flg = bits(s, 8);
            if (s->starved)
                break;
            /* Requires method 8, a window of at most 32 KB, a header divisible by 31 and no preset
               dictionary. 0x7801 = 30721 = 31 * 991 passes. */
            if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20))
                s->state = ST_ERROR;
            else
                s->state = ST_BLOCK_HEADER;
            break;
        }
        case ST_BLOCK_HEADER: {
            uint32_t type;
            s->last_block = (uint8_t)bits(s, 1);
            type = bits(s, 2);
            if (s->starved)
                break;
            if (type == 0) {
                uint32_t l, nl;
                bits(s, s->bitcnt & 7u);
                l = bits(s, 16);
                nl = bits(s, 16);
                if (s->starved)
                    break;
                if (l != (~nl & 0xFFFFu)) {
                    s->state = ST_ERROR;
                    break;
                }
                s->stored_left = l;
                s->state = l ? ST_STORED : (s->last_block ? ST_TRAILER : ST_BLOCK_HEADER);
            } else if (type == 1) {
                build_fixed(s);
                s->state = ST_CODES;
            } else if (type == 2) {
                int r = read_dynamic(s);
                if (r == 1)
                    break;
                s->state = r == 0 ? ST_CODES : ST_ERROR;
            } else {
                s->state = ST_ERROR;
            }
            break;
        }
        case ST_STORED: {
            uint32_t n = s->stored_left, r = room(s);
            if (n > r)
                n = r;
            /* Whole bytes that were read ahead come before those at in_pos. The data is
               byte-aligned, so bitbuf is empty before any direct copy below. */
            while (n && s->bitcnt >= 8) {
                s->window[s->total_out++ & INFL_WINDOW_MASK] = (uint8_t)bits(s, 8);
                s->stored_left--;
                n--;
            }
            if (n > s->in_len - s->in_pos)
                n = s->in_len - s->in_pos;
            if (n == 0 && s->stored_left && s->total_out - s->flushed < INFL_WINDOW_SIZE && s->in_pos >= s->in_len
                && s->bitcnt < 8) {
                /* Out of input: report it without rolling back what was copied. */
                *consumed = s->in_pos;
                /* This return bypasses the common exit, so the checksum is brought up to date
                   here. */
                adler_catch_up(s);
                return INFL_NEED_INPUT;
            }
            while (n--) {
                s->window[s->total_out++ & INFL_WINDOW_MASK] = s->in[s->in_pos++];
                s->stored_left--;
            }
            if (s->stored_left == 0)
                s->state = s->last_block ? ST_TRAILER : ST_BLOCK_HEADER;
            break;
        }
        case ST_CODES: {
            /* Stay here for a run of symbols; each one is a step of its own. */
            while (s->total_out - s->flushed < out_quota && room(s) >= INFL_MAX_MATCH) {
                int sym;
                save_pos = s->in_pos;
                save_buf = s->bitbuf;
                save_cnt = s->bitcnt;
                sym = decode(s, &s->lencode);
                if (s->starved)
                    break;
                if (sym < 0) {
                    s->state = ST_ERROR;
                    break;
                }
                if (sym < 256) {
                    s->window[s->total_out++ & INFL_WINDOW_MASK] = (uint8_t)sym;
                } else if (sym == 256) {
                    s->state = s->last_block ? ST_TRAILER : ST_BLOCK_HEADER;
                    break;
                } else {
                    uint32_t length, dist, from;
                    int dsym;
                    sym -= 257;
                    if (sym >= 29) {
                        s->state = ST_ERROR;
                        break;
                    }
                    /* If this runs dry the length is wrong, but the starved test below drops it
                       together with the symbol. */
                    length = len_base[sym] + bits(s, len_extra[sym]);
                    dsym = decode(s, &s->distcode);
                    if (s->starved)
                        break;
                    if (dsym < 0 || dsym >= 30) {
                        s->state = ST_ERROR;
                        break;
                    }
                    dist = dist_base[dsym] + bits(s, dist_extra[dsym]);
                    if (s->starved)
                        break;
                    if (dist > s->total_out) {
                        s->state = ST_ERROR;
                        break;
                    }
                    /* Copied byte by byte because source and target may overlap: distance 1 with
                       length 4 repeats the last byte four times. */
                    from = s->total_out - dist;
                    while (length--)
                        s->window[s->total_out++ & INFL_WINDOW_MASK] = s->window[from++ & INFL_WINDOW_MASK];
                }
            }
            break;
        }
        case ST_TRAILER: {
            uint32_t want;
            bits(s, s->bitcnt & 7u);
            want = bits(s, 8) << 24;
            want |= bits(s, 8) << 16;
            want |= bits(s, 8) << 8;
            want |= bits(s, 8);
            if (s->starved)
                break;
            adler_catch_up(s);
            s->state = want == s->adler ? ST_DONE : ST_ERROR;
            break;
        }
        default:
            s->state = ST_ERROR;
            break;
        }

        if (s->starved) {
            /* The saved values mark the start of the current step, within ST_CODES that of the
               current symbol, so only that much is read again. */
            s->in_pos = save_pos;
            s->bitbuf = save_buf;
            s->bitcnt = save_cnt;
            result = INFL_NEED_INPUT;
            break;
        }
    }
    adler_catch_up(s);
    *consumed = s->in_pos;
    return result;
}
