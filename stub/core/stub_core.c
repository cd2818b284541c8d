/* The flasher stub's portable core; see stub_core.h. */
#include "stub_core.h"

#include "flash_parts.h"

#define SLIP_END 0xC0u
#define SLIP_ESC 0xDBu
#define SLIP_ESC_END 0xDCu
#define SLIP_ESC_ESC 0xDDu

#define SECTOR STUB_FLASH_SECTOR_SIZE
#define BLOCK64 STUB_FLASH_BLOCK_SIZE
#define PAGE STUB_FLASH_PAGE_SIZE

/* Keeps the compiler from moving frame reads before the slot-state check. */
#define BARRIER() __asm__ __volatile__("" ::: "memory")

static uint32_t rd32(const uint8_t* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static void wr32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static void copy_bytes(uint8_t* d, const uint8_t* s, uint32_t n)
{
    while (n--)
        *d++ = *s++;
}

static uint8_t* slot_frame(struct stub_slot* s)
{
    return (uint8_t*)s->mem + STUB_FRAME_HEADROOM;
}

static uint8_t* window_bytes(struct stub_core* c)
{
    return (uint8_t*)c->window;
}

/* ---- receiving ------------------------------------------------------- */

/* Offset of a data block's payload in its frame: command and block header. */
#define FRAME_DATA_OFFSET (8u + 16u)

#ifndef STUB_REPLY_AFTER_WORK
static void rx_answer(struct stub_core* c, uint8_t idx);
#endif

void stub_rx_byte(struct stub_core* c, uint8_t b)
{
    struct stub_slot* s = &c->slot[c->rx_wr];
    if (b == SLIP_END) {
        if (c->rx_collecting) {
            if (s->len == 0 && !s->overflow)
                return; /* empty frame, or the opening END of the next one */
            if (s->len == 4 && !s->overflow) {
                uint8_t* f = slot_frame(s);
                uint32_t v = (uint32_t)f[0] | ((uint32_t)f[1] << 8) | ((uint32_t)f[2] << 16) | ((uint32_t)f[3] << 24);
                if (v > c->rx_ack)
                    c->rx_ack = v;
            }
            if (s->len < 8 || slot_frame(s)[0] != ESP_DIR_REQUEST) {
                /* No command (a read acknowledgement, taken above, line noise
                 * or a cut-off start): nothing answers it, so it keeps no slot
                 * the next command needs. */
                s->len = 0;
                s->overflow = 0;
                s->xsum = 0xEF;
                c->rx_escape = 0;
                return;
            }
            s->state = SLOT_READY;
#ifndef STUB_REPLY_AFTER_WORK
            rx_answer(c, c->rx_wr);
#endif
            c->rx_wr = (uint8_t)((c->rx_wr + 1u) % STUB_RX_SLOTS);
            s = &c->slot[c->rx_wr];
        }
        c->rx_escape = 0;
        if (s->state == SLOT_FREE) {
            s->len = 0;
            s->overflow = 0;
            s->xsum = 0xEF;
            s->answered = 0;
            s->answer_err = 0;
            s->repeat = 0;
            s->state = SLOT_FILLING;
            c->rx_collecting = 1;
            c->rx_discard = 0;
        } else {
            c->rx_collecting = 0;
            c->rx_discard = 1;
        }
        return;
    }
    if (!c->rx_collecting) {
        if (c->rx_discard == 1) {
            c->rx_dropped++;
            c->rx_discard = 2;
        }
        return;
    }
    if (c->rx_escape) {
        c->rx_escape = 0;
        if (b == SLIP_ESC_END)
            b = SLIP_END;
        else if (b == SLIP_ESC_ESC)
            b = SLIP_ESC;
        else {
            s->overflow = 1; /* broken frame: answered as a bad length */
            return;
        }
    } else if (b == SLIP_ESC) {
        c->rx_escape = 1;
        return;
    }
    if (s->len < STUB_FRAME_CAP) {
        if (s->len >= FRAME_DATA_OFFSET)
            s->xsum ^= b;
        slot_frame(s)[s->len] = b;
        s->len = s->len + 1u;
    } else {
        s->overflow = 1;
    }
}

static void release_slot(struct stub_core* c, uint8_t idx)
{
    c->slot[idx].state = SLOT_FREE;
}

/* ---- sending --------------------------------------------------------- */

/* Read packets go through the transmit queue; every other frame first lets
 * the queue empty into the FIFO and then goes to the UART directly, so frames
 * leave in the order they were made and an answer is on its way when sent. */

static uint32_t txq_held(const struct stub_core* c)
{
    return c->txq_head - c->txq_tail;
}

/* Hands at most max of the oldest queued bytes to the UART (which may wait
 * for room in its FIFO). */
static void tx_push(struct stub_core* c, uint32_t max)
{
    uint32_t at = c->txq_tail & (STUB_TX_QUEUE - 1u), n = STUB_TX_QUEUE - at, held = txq_held(c);
    if (n > held)
        n = held;
    if (n > max)
        n = max;
    hal_tx(c->hal, c->txq + at, n);
    c->txq_tail += n;
}

/* Tops the FIFO up from the queue; never waits. */
static void tx_pump(struct stub_core* c)
{
    uint32_t room;
    if (!txq_held(c))
        return;
    room = hal_tx_room(c->hal);
    while (room && txq_held(c)) {
        uint32_t before = txq_held(c);
        tx_push(c, room);
        room -= before - txq_held(c);
    }
}

static int ahead_step(struct stub_core* c);

static void tx_drain(struct stub_core* c)
{
    while (txq_held(c))
        tx_push(c, STUB_TX_QUEUE);
}

/* Called by the deflater as it goes: the line keeps busy meanwhile. */
void defl_yield(void* arg, uint32_t done)
{
    struct stub_core* c = (struct stub_core*)arg;
    c->rd_deflated = c->rd_in + done;
    tx_pump(c);
}

struct txframe {
    struct stub_core* c;
    uint8_t queued; /* into the transmit queue, else to the UART */
    uint32_t n;
    uint8_t buf[64];
};

static void tx_byte(struct txframe* t, uint8_t b)
{
    if (t->queued) {
        struct stub_core* c = t->c;
        while (txq_held(c) == STUB_TX_QUEUE) {
            tx_pump(c);
            /* Full: the look ahead's pieces are far shorter than the queue
             * lasts on the line; without one, wait for the FIFO. */
            if (txq_held(c) == STUB_TX_QUEUE && !ahead_step(c))
                tx_push(c, sizeof t->buf);
        }
        c->txq[c->txq_head & (STUB_TX_QUEUE - 1u)] = b;
        c->txq_head++;
        return;
    }
    if (t->n == sizeof t->buf) {
        hal_tx(t->c->hal, t->buf, t->n);
        t->n = 0;
    }
    t->buf[t->n++] = b;
}

static void tx_start_to(struct txframe* t, struct stub_core* c, uint8_t queued)
{
    t->c = c;
    t->queued = queued;
    t->n = 0;
    if (!queued)
        tx_drain(c);
    tx_byte(t, SLIP_END);
}

static void tx_start(struct txframe* t, struct stub_core* c)
{
    tx_start_to(t, c, 0);
}

static void tx_put(struct txframe* t, const uint8_t* p, uint32_t n)
{
    while (n--) {
        uint8_t b = *p++;
        if (b == SLIP_END) {
            tx_byte(t, SLIP_ESC);
            tx_byte(t, SLIP_ESC_END);
        } else if (b == SLIP_ESC) {
            tx_byte(t, SLIP_ESC);
            tx_byte(t, SLIP_ESC_ESC);
        } else {
            tx_byte(t, b);
        }
    }
}

static void tx_end(struct txframe* t)
{
    tx_byte(t, SLIP_END);
    if (t->n)
        hal_tx(t->c->hal, t->buf, t->n);
    t->n = 0;
}

static void send_frame(struct stub_core* c, const uint8_t* p, uint32_t n)
{
    struct txframe t;
    tx_start(&t, c);
    tx_put(&t, p, n);
    tx_end(&t);
}

/* An answer whose data come from two places (`more` may be null). */
static void reply_data2(struct stub_core* c, uint8_t op, uint32_t value, const uint8_t* data, uint32_t n,
    const uint8_t* more, uint32_t n_more, uint8_t err)
{
    struct txframe t;
    uint8_t hdr[8];
    uint8_t status[STUB_STATUS_BYTES];
    uint32_t len = n + n_more + STUB_STATUS_BYTES;
    hdr[0] = ESP_DIR_RESPONSE;
    hdr[1] = op;
    hdr[2] = (uint8_t)len;
    hdr[3] = (uint8_t)(len >> 8);
    wr32(hdr + 4, value);
    status[0] = err ? 1u : 0u;
    status[1] = err;
    tx_start(&t, c);
    tx_put(&t, hdr, sizeof hdr);
    if (n)
        tx_put(&t, data, n);
    if (n_more)
        tx_put(&t, more, n_more);
    tx_put(&t, status, sizeof status);
    tx_end(&t);
}

static void reply_data(struct stub_core* c, uint8_t op, uint32_t value, const uint8_t* data, uint32_t n, uint8_t err)
{
    reply_data2(c, op, value, data, n, 0, 0, err);
}

static void reply(struct stub_core* c, uint8_t op, uint8_t err)
{
    reply_data(c, op, 0, 0, 0, err);
}

/* A data block's answer: how much of the session's data it holds goes with it. */
static void reply_block(struct stub_core* c, uint8_t op, uint8_t err)
{
    reply_data(c, op, c->taken, 0, 0, err);
}

void stub_core_greet(struct stub_core* c)
{
    send_frame(c, (const uint8_t*)STUB_GREETING, STUB_GREETING_LEN);
}

/* The check of a read packet (STUB_READ_CHECKED in stub_protocol.h), over a
 * prefix and then the bytes. */
static uint32_t check_after(const uint8_t* pre, uint32_t pre_n, const uint8_t* p, uint32_t n)
{
    uint32_t s1 = 0, s2 = 0;
    while (pre_n--) {
        s1 += *pre++;
        s2 += s1;
    }
    while (n--) {
        s1 += *p++;
        s2 += s1;
    }
    return (s1 & 0xFFFFu) | (s2 << 16);
}

static uint32_t packet_check(const uint8_t* p, uint32_t n)
{
    return check_after(p, 0, p, n);
}

/* ---- flash helpers ----------------------------------------------------- */

static int all_ff(const uint8_t* p, uint32_t n)
{
    while (n--)
        if (*p++ != 0xFFu)
            return 0;
    return 1;
}

/* Writes any range: split at page boundaries, and unaligned edges padded
 * with 0xFF, which leaves already programmed bits alone. A piece of all 0xFF
 * would change no bit, so it costs no page program (padding in firmware,
 * data written right after an erase). */
static int flash_write_any(struct stub_core* c, uint32_t addr, const uint8_t* src, uint32_t len)
{
    while (len) {
        uint32_t page_end = (addr | (PAGE - 1u)) + 1u;
        uint32_t n = page_end - addr;
        int r;
        if (n > len)
            n = len;
        if (all_ff(src, n)) {
            r = 0;
        } else if ((addr & 3u) == 0 && (n & 3u) == 0 && ((uintptr_t)src & 3u) == 0) {
            r = hal_flash_write(c->hal, addr, src, n);
        } else {
            uint32_t bounce[PAGE / 4u];
            uint32_t a0 = addr & ~3u, e = (addr + n + 3u) & ~3u, i;
            for (i = 0; i < (e - a0) / 4u; i++)
                bounce[i] = 0xFFFFFFFFu;
            copy_bytes((uint8_t*)bounce + (addr - a0), src, n);
            r = hal_flash_write(c->hal, a0, bounce, e - a0);
        }
        if (r)
            return r;
        addr += n;
        src += n;
        len -= n;
    }
    return 0;
}

/* Reads any range of up to the window size less 8 into the window. */
static int flash_read_any(struct stub_core* c, uint32_t addr, uint32_t len, const uint8_t** out)
{
    uint32_t a0 = addr & ~3u, e = (addr + len + 3u) & ~3u;
    *out = window_bytes(c) + (addr - a0);
    return hal_flash_read(c->hal, a0, c->window, e - a0);
}

static uint8_t erase_checked(struct stub_core* c, int block, uint32_t num)
{
    int r = block ? hal_flash_erase_block(c->hal, num) : hal_flash_erase_sector(c->hal, num);
    return r ? STUB_ERR_FAILED_SPI_OP : 0;
}

/* A status write takes at most 15 ms on these parts; polls every 10 us. */
#define STATUS_WRITE_POLLS 10000u
#define SPIF_RDID 0x9Fu

static uint32_t flash_wait_idle(struct stub_core* c)
{
    uint32_t sr1 = 0, i;
    for (i = 0; i < STATUS_WRITE_POLLS; i++) {
        sr1 = hal_flash_command(c->hal, FLASH_CMD_RDSR, 0, 0, 1);
        if (!(sr1 & FLASH_SR_BUSY))
            break;
        hal_delay_us(c->hal, 10);
    }
    return sr1;
}

static uint32_t flash_status(struct stub_core* c, int form)
{
    uint32_t sr = flash_wait_idle(c);
    if (form != FLASH_WRSR_SR1_ONLY)
        sr |= hal_flash_command(c->hal, FLASH_CMD_RDSR2, 0, 0, 1) << 8;
    return sr;
}

/* A NOR flash ignores erase and program inside its protected range, and the
 * ROM functions report success all the same: before any flash work, clear the
 * range (block-protect bits and CMP) in the form the part accepts, keeping
 * quad enable (a module running in quad I/O no longer boots without it), and
 * check it is gone. Returns nonzero when the flash stays protected (status
 * registers locked, e.g. by the /WP pin, or a form the part ignored). */
static int flash_unprotect(struct stub_core* c)
{
    const uint32_t id = hal_flash_command(c->hal, SPIF_RDID, 0, 0, 3);
    const int form = flash_wrsr_form(id);
    uint32_t sr = flash_status(c, form), want, start;
    if (!flash_protected_range(id, sr, &start))
        return 0;
    want = flash_unprotected_status(sr);
    hal_flash_command(c->hal, FLASH_CMD_WREN, 0, 0, 0);
    if (form == FLASH_WRSR_16BIT) {
        hal_flash_command(c->hal, FLASH_CMD_WRSR, want & 0xFFFFu, 2, 0);
    } else {
        hal_flash_command(c->hal, FLASH_CMD_WRSR, want & 0xFFu, 1, 0);
        if (form == FLASH_WRSR_8BIT_AND_31 && (sr ^ want) >> 8) {
            flash_wait_idle(c);
            hal_flash_command(c->hal, FLASH_CMD_WREN, 0, 0, 0);
            hal_flash_command(c->hal, FLASH_CMD_WRSR2, want >> 8, 1, 0);
        }
    }
    sr = flash_status(c, form);
    return (sr & FLASH_SR_BUSY) || flash_protected_range(id, sr, &start) != 0;
}

/* Erases the next unit at *pos below end: a 64 KB block where one fits
 * aligned, else one sector. */
static uint8_t erase_next(struct stub_core* c, uint32_t* pos, uint32_t end)
{
    uint8_t err;
    if ((*pos & (BLOCK64 - 1u)) == 0 && end - *pos >= BLOCK64) {
        err = erase_checked(c, 1, *pos / BLOCK64);
        if (!err)
            *pos += BLOCK64;
    } else {
        err = erase_checked(c, 0, *pos / SECTOR);
        if (!err)
            *pos += SECTOR;
    }
    return err;
}

/* ---- work steps -------------------------------------------------------- */

static void work_done(struct stub_core* c)
{
    if (c->work == WORK_PLAIN || c->work == WORK_INFLATE) {
        release_slot(c, c->work_slot);
#ifdef STUB_REPLY_AFTER_WORK
        /* The block's answer was held back until its flash work ended. */
        c->work = WORK_NONE;
        reply_block(c, c->work_op, c->flash_err);
        return;
#endif
    }
    c->work = WORK_NONE;
}

static void session_fail(struct stub_core* c, uint8_t err)
{
    if (!c->flash_err)
        c->flash_err = err;
    c->vr_on = 0; /* what was written may not be what the host sent */
    work_done(c);
}

/* Makes sure [.., end) of the session region is erased; returns 1 if it had
 * to erase (one unit per step), 0 if the range is ready. */
static int session_erase_upto(struct stub_core* c, uint32_t end)
{
    uint8_t err;
    if (c->erased_to >= end)
        return 0;
    err = erase_next(c, &c->erased_to, c->erase_end);
    if (err)
        session_fail(c, err);
    return 1;
}

static void step_plain(struct stub_core* c)
{
    uint32_t n = c->work_len - c->work_pos, addr = c->offset + c->written;
    if (n > c->size - c->written)
        n = c->size - c->written; /* the rest of the block is padding */
    if (n > STUB_WRITE_CHUNK)
        n = STUB_WRITE_CHUNK;
    if (n == 0) {
        work_done(c);
        return;
    }
    if (session_erase_upto(c, addr + n))
        return;
    if (flash_write_any(c, addr, c->work_data + c->work_pos, n)) {
        session_fail(c, STUB_ERR_FAILED_SPI_OP);
        return;
    }
    c->work_pos += n;
    c->written += n;
}

/* How much inflated output to write now: a whole chunk, the rest at the end
 * of the stream, or with `all` whatever is there but a partial word (which
 * waits for the next block). 0 outside a healthy compressed session. */
static uint32_t flushable(struct stub_core* c, int all)
{
    struct inflater* s = &c->infl;
    uint32_t unflushed = s->total_out - s->flushed;
    if (c->session != SESSION_DEFL || c->flash_err)
        return 0;
    if (unflushed >= STUB_WRITE_CHUNK)
        return STUB_WRITE_CHUNK;
    if (infl_done(s))
        return unflushed;
    return all ? unflushed & ~3u : 0;
}

/* Writes up to n bytes of inflated output (erasing first where needed). */
static void flush_step(struct stub_core* c, uint32_t n)
{
    struct inflater* s = &c->infl;
    uint32_t wpos = s->flushed & INFL_WINDOW_MASK, addr = c->offset + s->flushed;
    if (n > INFL_WINDOW_SIZE - wpos)
        n = INFL_WINDOW_SIZE - wpos;
    if (session_erase_upto(c, addr + n))
        return;
    if (flash_write_any(c, addr, window_bytes(c) + wpos, n)) {
        session_fail(c, STUB_ERR_FAILED_SPI_OP);
        return;
    }
    s->flushed += n;
}

/* Set when the inflater wants the next block; the work then ends. */
#define WORK_NEED_INPUT 0x80000000u

/* Inflates one received block into the window. Its slot is given back as soon
 * as the input is used up; writing the output waits only where the window
 * has no room left (so the next block can be answered early). */
static void step_inflate(struct stub_core* c)
{
    struct inflater* s = &c->infl;
    uint32_t unflushed = s->total_out - s->flushed;

    if (infl_done(s) || (c->work_end & WORK_NEED_INPUT)) {
#ifdef STUB_REPLY_AFTER_WORK
        /* The answer waits for the flash work: write all there is first. */
        uint32_t n = flushable(c, 1);
        if (n) {
            flush_step(c, n);
            return;
        }
#endif
        work_done(c);
        return;
    }
    if (unflushed > INFL_WINDOW_SIZE - STUB_WRITE_CHUNK) {
        flush_step(c, STUB_WRITE_CHUNK);
        return;
    }
    {
        uint32_t used = 0;
        int r = infl_run(s, c->work_data + c->work_pos, c->work_len - c->work_pos, &used, unflushed + STUB_WRITE_CHUNK);
        c->work_pos += used;
        if (s->total_out > c->size) {
            session_fail(c, STUB_ERR_TOO_MUCH_DATA);
            return;
        }
        if (r == INFL_ERROR) {
            session_fail(c, STUB_ERR_INFLATE_ERROR);
            return;
        }
        if (r == INFL_NEED_INPUT) {
            uint32_t rest = c->work_len - c->work_pos;
            if (rest > sizeof c->carry) {
                session_fail(c, STUB_ERR_INFLATE_ERROR);
                return;
            }
            copy_bytes(c->carry, c->work_data + c->work_pos, rest);
            c->carry_len = rest;
            c->work_pos = c->work_len;
            c->work_end |= WORK_NEED_INPUT;
        }
        if (r == INFL_DONE)
            c->work_pos = c->work_len; /* anything after the stream is ignored */
    }
}

static void step_erase_region(struct stub_core* c)
{
    uint8_t err = erase_next(c, &c->work_addr, c->work_end);
    if (err || c->work_addr >= c->work_end) {
        c->work = WORK_NONE;
        reply(c, c->work_op, err);
    }
}

static void step_erase_chip(struct stub_core* c)
{
    uint8_t err = hal_flash_erase_chip(c->hal) ? STUB_ERR_FAILED_SPI_OP : 0;
    c->work = WORK_NONE;
    reply(c, c->work_op, err);
}

static void step_md5(struct stub_core* c)
{
    uint32_t n = c->work_end - c->work_addr;
    const uint8_t* p;
    if (n > STUB_WRITE_CHUNK)
        n = STUB_WRITE_CHUNK;
    if (n) {
        if (flash_read_any(c, c->work_addr, n, &p)) {
            c->work = WORK_NONE;
            reply(c, c->work_op, STUB_ERR_FAILED_SPI_OP);
            return;
        }
        hal_md5_update(&c->md5, p, n);
        c->work_addr += n;
    }
    if (c->work_addr >= c->work_end) {
        uint8_t digest[16];
        hal_md5_final(digest, &c->md5);
        c->work = WORK_NONE;
        reply_data(c, c->work_op, 0, digest, sizeof digest, 0);
    }
}

/* The map lives at the window's end: the scan reads one piece at a time into
 * the window's start, and no session (whose output the window holds) is open. */
static uint8_t* blank_map(struct stub_core* c)
{
    return window_bytes(c) + INFL_WINDOW_SIZE - STUB_BLANK_MAP_MAX_SECTORS / 8u;
}

/* Word by word where it can: the scan covers the whole flash. */
static int all_ff_fast(const uint8_t* p, uint32_t n)
{
    if (((uintptr_t)p & 3u) == 0) {
        const uint32_t* w = (const uint32_t*)p;
        for (; n >= 4u; n -= 4u, p += 4)
            if (*w++ != 0xFFFFFFFFu)
                return 0;
    }
    return all_ff(p, n);
}

/* The range's digest, then the block digests, sit before the map. */
static uint8_t* map_digests(struct stub_core* c)
{
    return blank_map(c) - 16u - 16u * (STUB_BLANK_MAP_MAX_SECTORS * SECTOR / STUB_MAP_BLOCK_SIZE);
}

/* One piece into the digest of its block; a block with nothing but blank pieces
 * costs no hashing. */
static void block_digest_piece(struct stub_core* c, const uint8_t* p, uint32_t n, int blank)
{
    if (blank && !c->blk_used) {
        c->blk_pending += n;
    } else {
        if (!c->blk_used) {
            uint8_t ff[64];
            uint32_t i;
            for (i = 0; i < sizeof ff; i++)
                ff[i] = 0xFF;
            hal_md5_init(&c->blk_md5);
            for (; c->blk_pending; c->blk_pending -= c->blk_pending < 64u ? c->blk_pending : 64u)
                hal_md5_update(&c->blk_md5, ff, c->blk_pending < 64u ? c->blk_pending : 64u);
            c->blk_used = 1;
        }
        hal_md5_update(&c->blk_md5, p, n);
    }
    if ((c->work_pos + 1u) % (STUB_MAP_BLOCK_SIZE / SECTOR) == 0 || c->work_addr + n >= c->work_end) {
        if (c->blk_used)
            hal_md5_final(map_digests(c) + 16u + 16u * c->blk_count++, &c->blk_md5);
        c->blk_used = 0;
        c->blk_pending = 0;
    }
}

static void step_blank_map(struct stub_core* c)
{
    uint32_t n = c->work_end - c->work_addr;
    const uint8_t* p;
    if (n > SECTOR)
        n = SECTOR;
    if (n) {
        int blank;
        if (flash_read_any(c, c->work_addr, n, &p)) {
            c->work = WORK_NONE;
            reply(c, c->work_op, STUB_ERR_FAILED_SPI_OP);
            return;
        }
        blank = all_ff_fast(p, n);
        if (blank)
            blank_map(c)[c->work_pos / 8u] |= (uint8_t)(1u << (c->work_pos % 8u));
        else
            hal_md5_update(&c->md5, p, n);
        if (c->map_blocks)
            block_digest_piece(c, p, n, blank);
        c->work_pos++;
        c->work_addr += n;
    }
    if (c->work_addr >= c->work_end) {
        uint8_t* digests = map_digests(c);
        hal_md5_final(digests, &c->md5);
        c->work = WORK_NONE;
        reply_data2(c, c->work_op, c->work_pos, blank_map(c), (c->work_pos + 7u) / 8u, digests,
            16u + (c->map_blocks ? 16u * c->blk_count : 0u), 0);
    }
}

static void work_step(struct stub_core* c)
{
    switch (c->work) {
    case WORK_PLAIN:
        step_plain(c);
        break;
    case WORK_INFLATE:
        step_inflate(c);
        break;
    case WORK_ERASE_REGION:
        step_erase_region(c);
        break;
    case WORK_ERASE_CHIP:
        step_erase_chip(c);
        break;
    case WORK_MD5:
        step_md5(c);
        break;
    case WORK_BLANK_MAP:
        step_blank_map(c);
        break;
    default:
        c->work = WORK_NONE;
        break;
    }
}

/* ---- streamed read ----------------------------------------------------- */

/* A packet the flash would not give ends the stream with a failure response to
 * the read command in place of the packet: the value field holds the packet's
 * address, the data the flash call's result. Its length (11, or 12 where the
 * packet would have been 11 bytes) always differs from the packet's, so the host
 * cannot take it for data. */
static void read_failed(struct stub_core* c, uint32_t addr, uint32_t packet, int result)
{
    uint8_t d[2];
    d[0] = (uint8_t)result;
    d[1] = 0;
    if (c->rd_check)
        packet += 4u;
    reply_data(c, ESP_READ_FLASH, addr, d, packet == 8u + 1u + STUB_STATUS_BYTES ? 2u : 1u, STUB_ERR_FAILED_SPI_OP);
}

/* A packet of the stream, with its check when the host asked for it. */
static void send_packet(struct stub_core* c, const uint8_t* p, uint32_t n)
{
    struct txframe t;
    tx_start_to(&t, c, 1);
    tx_put(&t, p, n);
    if (c->rd_check) {
        uint8_t check[4];
        wr32(check, packet_check(p, n));
        tx_put(&t, check, sizeof check);
    }
    tx_end(&t);
}

/* Reads a stream's next range of up to the window size less 8 into the window
 * (as flash_read_any) in pieces, and takes its MD5, topping up the transmit
 * FIFO between the pieces: a 4 KB read and its MD5 take longer than the FIFO
 * lasts. */
static int stream_fetch(struct stub_core* c, uint32_t addr, uint32_t len, const uint8_t** out)
{
    uint32_t a0 = addr & ~3u, e = (addr + len + 3u) & ~3u, pos, n;
    int r;
    *out = window_bytes(c) + (addr - a0);
    for (pos = a0; pos < e; pos += n) {
        n = e - pos < STUB_READ_PIECE ? e - pos : STUB_READ_PIECE;
        tx_pump(c);
        if ((r = hal_flash_read(c->hal, pos, window_bytes(c) + (pos - a0), n)) != 0)
            return r;
    }
    return 0;
}

static void stream_hash(struct stub_core* c, const uint8_t* p, uint32_t len)
{
    uint32_t pos, n;
    for (pos = 0; pos < len; pos += n) {
        n = len - pos < STUB_READ_PIECE ? len - pos : STUB_READ_PIECE;
        tx_pump(c);
        hal_md5_update(&c->md5, p + pos, n);
    }
}

static int stream_read(struct stub_core* c, uint32_t addr, uint32_t len, const uint8_t** out)
{
    int r = stream_fetch(c, addr, len, out);
    if (r == 0)
        stream_hash(c, *out, len);
    return r;
}

/* A compressed read's room in the window: the flash is read into its start,
 * the deflater's tables follow, then the stream waiting to be sent (at most a
 * packet less one byte, and one chunk's output). */
#define DEFL_WORK_AT 4608u
#define DEFL_OUT_AT (DEFL_WORK_AT + (uint32_t)sizeof(struct defl_work))
/* Skipping blank chunks: one bit per chunk that the look ahead found blank,
 * at the window's end, past the most stream the output room holds. */
#define AHEAD_MAP_BYTES (STUB_BLANK_MAP_MAX_SECTORS / 8u)
#define AHEAD_MAP_AT (INFL_WINDOW_SIZE - AHEAD_MAP_BYTES)
#define AHEAD_PIECE 256u
typedef char ahead_map_fits[DEFL_OUT_AT + STUB_READ_PACKET_SIZE + DEFL_CHUNK_MAX_OUT + 2u <= AHEAD_MAP_AT ? 1 : -1];

static uint8_t* ahead_map(struct stub_core* c)
{
    return window_bytes(c) + AHEAD_MAP_AT;
}

static int ahead_blank(struct stub_core* c, uint32_t chunk)
{
    return chunk < STUB_BLANK_MAP_MAX_SECTORS && (ahead_map(c)[chunk / 8u] >> (chunk % 8u) & 1u);
}

/* One piece of the look ahead, while what is queued keeps the line busy: the
 * range past the chunk being compressed is read (into the window's start,
 * free between chunks) and each chunk found all 0xFF is marked, so that its
 * turn costs neither the read nor the line's wait. Returns 1 if it did
 * something. */
static int ahead_step(struct stub_core* c)
{
    uint32_t chunk, end, n, a0, e, addr;
    if (!c->reading || !c->rd_skip)
        return 0;
    if (c->ah_pos < c->rd_in)
        c->ah_pos = c->rd_in;
    chunk = c->ah_pos / DEFL_CHUNK;
    if (c->ah_pos >= c->rd_len || chunk >= STUB_BLANK_MAP_MAX_SECTORS)
        return 0;
    end = (chunk + 1u) * DEFL_CHUNK;
    if (end > c->rd_len)
        end = c->rd_len;
    n = end - c->ah_pos < AHEAD_PIECE ? end - c->ah_pos : AHEAD_PIECE;
    addr = c->rd_addr + c->ah_pos;
    a0 = addr & ~3u;
    e = (addr + n + 3u) & ~3u;
    if (hal_flash_read(c->hal, a0, window_bytes(c), e - a0) != 0) {
        c->ah_pos = c->rd_len; /* the chunk's own read reports it */
        return 1;
    }
    if (!all_ff(window_bytes(c) + (addr - a0), n)) {
        c->ah_pos = end;
        return 1;
    }
    c->ah_pos += n;
    if (c->ah_pos == end)
        ahead_map(c)[chunk / 8u] |= (uint8_t)(1u << (chunk % 8u));
    return 1;
}

/* The failure response is one byte longer than any packet of the stream. */
static void read_defl_failed(struct stub_core* c, uint32_t addr, int result)
{
    uint8_t* d = window_bytes(c);
    uint32_t i, n = c->rd_packet + (c->rd_check ? 4u : 0u) + 1u - 8u - STUB_STATUS_BYTES;
    for (i = 0; i < n; i++)
        d[i] = 0;
    d[0] = (uint8_t)result;
    reply_data(c, ESP_READ_FLASH_DEFL, addr, d, n, STUB_ERR_FAILED_SPI_OP);
}

static int read_defl_step(struct stub_core* c)
{
    uint8_t* out = window_bytes(c) + DEFL_OUT_AT;
    uint32_t held = c->rd_out_len - c->rd_out_pos, n;
    const uint8_t* p;
    int r, blank;
    if (held && (held >= c->rd_packet || c->rd_final)) {
        if (c->rd_sent - (c->rd_acked - c->rd_acked % c->rd_packet) >= c->rd_inflight * c->rd_packet)
            return ahead_step(c);
        n = held < c->rd_packet ? held : c->rd_packet;
        send_packet(c, out + c->rd_out_pos, n);
        c->rd_out_pos += n;
        c->rd_sent += n;
        return 1;
    }
    if (!c->rd_final) {
        copy_bytes(out, out + c->rd_out_pos, held); /* downwards: a forward copy is safe */
        c->rd_out_pos = 0;
        c->rd_out_len = held;
        n = c->rd_len - c->rd_in;
        if (n > DEFL_CHUNK)
            n = DEFL_CHUNK;
        p = window_bytes(c);
        blank = c->rd_skip && n && ahead_blank(c, c->rd_in / DEFL_CHUNK);
        if (n && !blank) {
            if ((r = stream_fetch(c, c->rd_addr + c->rd_in, n, &p)) != 0) {
                read_defl_failed(c, c->rd_addr + c->rd_in, r);
                c->reading = 0;
                return 1;
            }
            blank = c->rd_skip && all_ff_fast(p, n);
            if (!blank)
                stream_hash(c, p, n);
        }
        c->rd_final = c->rd_in + n >= c->rd_len;
        if (blank) {
            c->rd_out_len += defl_blank(&c->defl, n, c->rd_final, out + c->rd_out_len);
            c->rd_blank += n;
        } else {
            c->rd_out_len += defl_chunk(&c->defl, (struct defl_work*)(void*)(window_bytes(c) + DEFL_WORK_AT), p, n,
                c->rd_final, out + c->rd_out_len);
        }
        c->rd_in += n;
        c->rd_deflated = c->rd_in;
        return 1;
    }
    if (c->rd_acked >= c->rd_sent) {
        uint8_t digest[16];
        hal_md5_final(digest, &c->md5);
        send_frame(c, digest, sizeof digest);
        c->reading = 0;
        return 1;
    }
    return 0;
}

/* Returns 1 if it did something; 0 when waiting or when a command frame
 * ended the stream (that frame is then handled as a command). */
static int read_step(struct stub_core* c)
{
    int r;
    uint32_t ack = c->rx_ack;
    if (ack > c->rd_sent)
        ack = c->rd_sent;
    if (ack > c->rd_acked)
        c->rd_acked = ack;
    if (c->slot[c->rx_rd].state == SLOT_READY) {
        c->reading = 0;
        return 0;
    }
    if (c->rd_defl)
        return read_defl_step(c);
    if (c->rd_sent < c->rd_len) {
        uint32_t n = c->rd_len - c->rd_sent;
        const uint8_t* p;
        /* Only whole acknowledged packets free a place in the window. */
        if (c->rd_sent - (c->rd_acked - c->rd_acked % c->rd_packet) >= c->rd_inflight * c->rd_packet)
            return 0;
        if (n > c->rd_packet)
            n = c->rd_packet;
        if ((r = stream_read(c, c->rd_addr + c->rd_sent, n, &p)) != 0) {
            read_failed(c, c->rd_addr + c->rd_sent, n, r);
            c->reading = 0;
            return 1;
        }
        send_packet(c, p, n);
        c->rd_sent += n;
        return 1;
    }
    if (c->rd_acked >= c->rd_len) {
        uint8_t digest[16];
        hal_md5_final(digest, &c->md5);
        send_frame(c, digest, sizeof digest);
        c->reading = 0;
        return 1;
    }
    return 0;
}

/* ---- commands ---------------------------------------------------------- */

/* Bytes of the session's data in flash, final: a session writes in order and
 * never erases below where its output has reached. */
static uint32_t session_written(const struct stub_core* c)
{
    if (c->session == SESSION_PLAIN)
        return c->written;
    if (c->session == SESSION_DEFL)
        return c->infl.flushed;
    return c->vr_end;
}

static void end_session(struct stub_core* c)
{
    if (c->session != SESSION_NONE)
        c->vr_end = session_written(c);
    c->session = SESSION_NONE;
    c->flash_err = 0;
    c->carry_len = 0;
}

static void begin_session(struct stub_core* c, uint8_t kind, const uint8_t* d)
{
    end_session(c);
    c->session = kind;
    c->size = rd32(d);
    c->block_size = rd32(d + 8);
    c->offset = rd32(d + 12);
    c->written = 0;
    c->accepted = 0;
    c->next_seq = 0;
    c->taken = 0;
    c->erased_to = c->offset & ~(SECTOR - 1u);
    c->erase_end = c->size ? (c->offset + c->size + SECTOR - 1u) & ~(SECTOR - 1u) : c->erased_to;
    infl_init(&c->infl, window_bytes(c));
#ifndef STUB_REPLY_AFTER_WORK
    c->vr_on = (c->offset & 3u) == 0;
    c->vr_start = c->offset;
    c->vr_done = 0;
    c->vr_end = 0;
    hal_md5_init(&c->vr_md5);
#endif
}

#ifndef STUB_REPLY_AFTER_WORK
/* Commands after which the flash still holds what the session wrote: the
 * session's own blocks and end, and those that only read or talk. */
static int keeps_readback(uint8_t op)
{
    switch (op) {
    case ESP_SYNC:
    case ESP_READ_REG:
    case ESP_CHANGE_BAUDRATE:
    case ESP_FLASH_DATA:
    case ESP_FLASH_DEFL_DATA:
    case ESP_FLASH_END:
    case ESP_FLASH_DEFL_END:
    case ESP_SPI_FLASH_MD5:
    case ESP_READ_FLASH:
    case ESP_READ_FLASH_DEFL:
    case ESP_READ_STOP:
    case ESP_BLANK_MAP:
        return 1;
    default:
        return 0;
    }
}

/* Whole words only, so that every read starts on one: the last bytes of an odd
 * length are left to the MD5 that takes the read back. */
static uint32_t readback_end(const struct stub_core* c)
{
    return session_written(c) & ~3u;
}

static int readback_due(const struct stub_core* c)
{
    return c->vr_on && !c->flash_err && c->vr_done < readback_end(c);
}

/* One small piece per step, into a buffer of its own (the window holds the
 * inflater's output), so a block arriving meanwhile waits little. */
static void readback_step(struct stub_core* c)
{
    uint32_t buf[64];
    uint32_t n = readback_end(c) - c->vr_done;
    if (n > sizeof buf)
        n = sizeof buf;
    c->vr_reading = 1;
    if (hal_flash_read(c->hal, c->vr_start + c->vr_done, buf, n))
        c->vr_on = 0;
    else
        hal_md5_update(&c->vr_md5, (const uint8_t*)buf, n);
    c->vr_reading = 0;
    c->vr_done += n;
}
#endif

/* Flash ranges are kept far below 4 GB so that no end or rounding wraps. */
static int range_ok(uint32_t offset, uint32_t len)
{
    return offset < 0x80000000u && len < 0x80000000u;
}

/* A ready frame is a command; its length field must match its data. */
static int frame_intact(const struct stub_slot* s)
{
    const uint8_t* f = slot_frame((struct stub_slot*)s);
    return !s->overflow && ((uint32_t)f[2] | ((uint32_t)f[3] << 8)) == s->len - 8u;
}

static int is_data_op(uint8_t op)
{
    return op == ESP_FLASH_DATA || op == ESP_FLASH_DEFL_DATA;
}

/* Checks a data block in slot s: header (length, sequence, check, checked) and
 * the XOR checksum (the receiver computed it over the payload), and the check
 * when the host sent one. Returns 0 or the
 * failure code. */
static uint8_t check_block(const struct stub_slot* s, uint32_t max_len)
{
    const uint8_t* f = slot_frame((struct stub_slot*)s);
    uint32_t n = s->len - 8u, blen;
    if (n < 16)
        return STUB_ERR_BAD_DATA_LEN;
    blen = rd32(f + 8);
    if (blen != n - 16)
        return STUB_ERR_BAD_DATA_LEN;
    if (blen > max_len)
        return STUB_ERR_BAD_BLOCKSIZE;
    if (s->xsum != rd32(f + 4))
        return STUB_ERR_BAD_DATA_CHECKSUM;
    /* The check covers the sequence number too: a resent block whose number came
     * damaged into the next one would otherwise be taken as new data. */
    if (rd32(f + 20) && check_after(f + 12, 4, f + FRAME_DATA_OFFSET, blen) != rd32(f + 16))
        return STUB_ERR_BAD_DATA_CHECKSUM;
    return 0;
}

/* A host that lost a block's answer sends the same block again: the block the
 * session took last (same sequence number) is marked a repeat, answered as done
 * and not written or inflated again. Any other number than that one or the next
 * came damaged. */
static uint8_t check_sequence(struct stub_core* c, struct stub_slot* s)
{
    const uint32_t seq = rd32(slot_frame(s) + 12);
    if (seq == c->next_seq)
        return 0;
    if (c->next_seq != 0 && seq == c->next_seq - 1u) {
        s->repeat = 1;
        return 0;
    }
    return STUB_ERR_BAD_SEQUENCE;
}

/* The answer to a flash data block (op) in slot s; counts an accepted plain
 * block. The main loop or the receiver calls it, never both for one frame. */
static uint8_t data_block_err(struct stub_core* c, struct stub_slot* s, uint8_t op)
{
    uint8_t want = op == ESP_FLASH_DATA ? SESSION_PLAIN : SESSION_DEFL, err;
    if (c->session != want)
        return STUB_ERR_NOT_IN_FLASH_MODE;
    if (c->flash_err)
        return c->flash_err;
    err = check_block(s, c->block_size);
    if (!err)
        err = check_sequence(c, s);
    if (!err && s->repeat)
        return 0;
    if (!err && want == SESSION_PLAIN && c->accepted >= c->size)
        err = STUB_ERR_TOO_MUCH_DATA;
    if (!err && want == SESSION_DEFL && infl_done(&c->infl))
        err = STUB_ERR_TOO_MUCH_DATA;
    if (!err && want == SESSION_PLAIN)
        c->accepted += s->len - FRAME_DATA_OFFSET;
    if (!err) {
        c->next_seq++;
        c->taken += s->len - FRAME_DATA_OFFSET;
    }
    return err;
}

#ifndef STUB_REPLY_AFTER_WORK
/* Called by the receiver for each complete frame. A data block of the session
 * is answered at once if every other slot is free: then the main loop handles
 * no frame (nothing is answered out of order, and it is not sending) and the
 * host's next block has room. Otherwise the main loop answers it later. */
static void rx_answer(struct stub_core* c, uint8_t idx)
{
    struct stub_slot* s = &c->slot[idx];
    const uint8_t* f = slot_frame(s);
    uint8_t i, op = f[1];
    if (c->session == SESSION_NONE || !is_data_op(op) || !frame_intact(s) || txq_held(c))
        return;
    for (i = 0; i < STUB_RX_SLOTS; i++)
        if (i != idx && c->slot[i].state != SLOT_FREE)
            return;
    s->answer_err = data_block_err(c, s, op);
    s->answered = 1;
    reply_block(c, op, s->answer_err);
}
#endif

/* Handles the command in slot rx_rd (the receiver keeps nothing else).
 * Returns 1 if the slot stays in use by the work it started. */
static int handle_command(struct stub_core* c, uint8_t idx)
{
    struct stub_slot* s = &c->slot[idx];
    uint8_t* f = slot_frame(s);
    uint32_t len = s->len, n, k;
    uint8_t op, err;
    uint8_t* d;

    op = f[1];
    n = len - 8;
    d = f + 8;
    if (!frame_intact(s)) {
        reply(c, op, STUB_ERR_BAD_DATA_LEN);
        return 0;
    }
    /* Any other command may carry the check of its command byte and arguments
     * in the checksum field: a register write or an erase whose address came
     * damaged is refused, not done somewhere else, and so is a command whose
     * own byte came damaged. */
    if (!is_data_op(op) && op != ESP_MEM_DATA && rd32(f + 4) && check_after(&op, 1, d, n) != rd32(f + 4)) {
        reply(c, op, STUB_ERR_BAD_DATA_CHECKSUM);
        return 0;
    }
#ifndef STUB_REPLY_AFTER_WORK
    if (!keeps_readback(op))
        c->vr_on = 0; /* a begin starts its own */
#endif

    switch (op) {
    case ESP_SYNC:
        reply(c, op, 0);
        return 0;

    case ESP_READ_REG:
        if (n < 4)
            break;
        reply_data(c, op, hal_read_word(c->hal, rd32(d)), 0, 0, 0);
        return 0;

    case ESP_WRITE_REG:
        if (n < 16)
            break;
        hal_write_word(c->hal, rd32(d), rd32(d + 4)); /* the mask is not honoured */
        if (rd32(d + 12))
            hal_delay_us(c->hal, rd32(d + 12));
        reply(c, op, 0);
        return 0;

    case ESP_MEM_BEGIN:
        if (n < 16)
            break;
        c->mem_active = 1;
        c->mem_size = rd32(d);
        c->mem_addr = rd32(d + 12);
        c->mem_written = 0;
        reply(c, op, 0);
        return 0;

    case ESP_MEM_DATA:
        if (!c->mem_active) {
            reply(c, op, STUB_ERR_NOT_IN_FLASH_MODE);
            return 0;
        }
        err = check_block(s, 0xFFFFFFFFu);
        if (!err && c->mem_written + (n - 16) > c->mem_size)
            err = STUB_ERR_TOO_MUCH_DATA;
        if (!err) {
            hal_mem_write(c->hal, c->mem_addr + c->mem_written, d + 16, n - 16);
            c->mem_written += n - 16;
        }
        reply(c, op, err);
        return 0;

    case ESP_MEM_END:
        if (n < 8)
            break;
        c->mem_active = 0;
        reply(c, op, 0);
        if (rd32(d) == 0)
            hal_run_entry(c->hal, rd32(d + 4));
        return 0;

    case ESP_SPI_ATTACH:
        if (n < 4)
            break;
        reply(c, op, hal_flash_attach(c->hal, rd32(d)) ? STUB_ERR_FAILED_SPI_OP : 0);
        return 0;

    case ESP_SPI_SET_PARAMS: {
        uint32_t p[6], i;
        if (n != 24)
            break;
        for (i = 0; i < 6; i++)
            p[i] = rd32(d + 4 * i);
        reply(c, op, hal_flash_set_params(c->hal, p) ? STUB_ERR_FAILED_SPI_OP : 0);
        return 0;
    }

    case ESP_CHANGE_BAUDRATE:
        if (n < 8)
            break;
        reply(c, op, 0);
        hal_change_baud(c->hal, rd32(d), rd32(d + 4));
        return 0;

    case ESP_FLASH_BEGIN:
    case ESP_FLASH_DEFL_BEGIN:
        /* Exact lengths here and below: a data block whose opcode byte came
         * damaged must not open, end or reconfigure anything. */
        if (n != 16 && n != 20)
            break;
        if (!range_ok(rd32(d + 12), rd32(d))) {
            end_session(c);
            reply(c, op, STUB_ERR_BAD_DATA_LEN);
            return 0;
        }
        if (rd32(d) && (rd32(d + 8) == 0 || rd32(d + 8) > STUB_FLASH_WRITE_SIZE)) {
            end_session(c);
            reply(c, op, STUB_ERR_BAD_BLOCKSIZE);
            return 0;
        }
        if (rd32(d) && flash_unprotect(c)) {
            end_session(c);
            reply(c, op, STUB_ERR_FAILED_SPI_UNLOCK);
            return 0;
        }
        begin_session(c, op == ESP_FLASH_BEGIN ? SESSION_PLAIN : SESSION_DEFL, d);
        /* The check of the arguments: a host that sees another one knows the
         * begin came damaged, and sends it again (it erased nothing). */
        reply_data(c, op, packet_check(d, n), 0, 0, 0);
        return 0;

    case ESP_FLASH_DATA:
    case ESP_FLASH_DEFL_DATA: {
        uint8_t want = op == ESP_FLASH_DATA ? SESSION_PLAIN : SESSION_DEFL;
        if (s->answered) {
            err = s->answer_err;
        } else {
            err = data_block_err(c, s, op);
#ifdef STUB_REPLY_AFTER_WORK
            if (!err && !s->repeat)
                c->work_op = op; /* answered by work_done() */
            else
#endif
                reply_block(c, op, err);
        }
        if (err || s->repeat)
            return 0;
        /* Answered; the flash work runs while the next block comes in. */
        c->work_slot = idx;
        c->work_pos = 0;
        c->work_end = 0;
        if (want == SESSION_PLAIN) {
            c->work = WORK_PLAIN;
            c->work_data = d + 16;
            c->work_len = n - 16;
        } else {
            uint8_t* p = d + 16 - c->carry_len;
            copy_bytes(p, c->carry, c->carry_len);
            c->work = WORK_INFLATE;
            c->work_data = p;
            c->work_len = n - 16 + c->carry_len;
            c->carry_len = 0;
        }
        return 1;
    }

    case ESP_FLASH_END:
    case ESP_FLASH_DEFL_END:
        if (n < 4)
            break;
        if (c->session == SESSION_NONE) {
            reply(c, op, STUB_ERR_NOT_IN_FLASH_MODE);
            return 0;
        }
        err = c->flash_err;
        if (!err && c->session == SESSION_DEFL && c->size && (!infl_done(&c->infl) || c->infl.total_out < c->size))
            err = STUB_ERR_NOT_ENOUGH_DATA;
        if (!err && c->session == SESSION_PLAIN && c->written < c->size)
            err = STUB_ERR_NOT_ENOUGH_DATA;
        end_session(c);
        /* The flag (0 "reboot", 1 not) is not acted on: the host relies on
         * the chip staying in its loader after this command either way, and
         * starts the application with ESP_RUN_USER_CODE instead. */
        reply(c, op, err);
        return 0;

    case ESP_SPI_FLASH_MD5:
        if (n != 16)
            break;
        err = c->flash_err;
        end_session(c);
        if (!err && !range_ok(rd32(d), rd32(d + 4)))
            err = STUB_ERR_BAD_DATA_LEN;
        if (err) {
            reply(c, op, err);
            return 0;
        }
        c->work = WORK_MD5;
        c->work_op = op;
        c->work_addr = rd32(d);
        c->work_end = rd32(d) + rd32(d + 4);
        hal_md5_init(&c->md5);
#ifndef STUB_REPLY_AFTER_WORK
        /* The range starts where the session did and covers what was read
         * back: only the rest is read now. */
        if (c->vr_on && c->vr_done && rd32(d) == c->vr_start && rd32(d + 4) >= c->vr_done) {
            copy_bytes((uint8_t*)&c->md5, (const uint8_t*)&c->vr_md5, sizeof c->md5);
            c->work_addr += c->vr_done;
        }
#endif
        return 0;

    case ESP_BLANK_MAP: {
        uint32_t i;
        if (n != 8 && !(n == 12 && rd32(d + 8) == STUB_MAP_BLOCK_DIGESTS))
            break;
        err = c->flash_err;
        end_session(c);
        if (!err && (!range_ok(rd32(d), rd32(d + 4)) || rd32(d + 4) > STUB_BLANK_MAP_MAX_SECTORS * SECTOR))
            err = STUB_ERR_BAD_DATA_LEN;
        if (err) {
            reply(c, op, err);
            return 0;
        }
        for (i = 0; i < STUB_BLANK_MAP_MAX_SECTORS / 8u; i++)
            blank_map(c)[i] = 0;
        c->work = WORK_BLANK_MAP;
        c->work_op = op;
        c->work_pos = 0;
        c->work_addr = rd32(d);
        c->work_end = rd32(d) + rd32(d + 4);
        hal_md5_init(&c->md5);
        c->map_blocks = n == 12;
        c->blk_used = 0;
        c->blk_pending = 0;
        c->blk_count = 0;
        return 0;
    }

    case ESP_ERASE_FLASH:
        /* It takes no arguments: a frame with some is another command damaged
         * on the way (a read, 0xD2, with one bit flipped), never a chip erase. */
        if (n != 0)
            break;
        end_session(c);
        if (flash_unprotect(c)) {
            reply(c, op, STUB_ERR_FAILED_SPI_UNLOCK);
            return 0;
        }
        c->work = WORK_ERASE_CHIP;
        c->work_op = op;
        return 0;

    case ESP_ERASE_REGION:
        if (n != 8)
            break;
        end_session(c);
        if ((rd32(d) & (SECTOR - 1u)) || (rd32(d + 4) & (SECTOR - 1u)) || !range_ok(rd32(d), rd32(d + 4))) {
            reply(c, op, STUB_ERR_BAD_DATA_LEN);
            return 0;
        }
        if (rd32(d + 4) == 0) {
            reply(c, op, 0);
            return 0;
        }
        if (flash_unprotect(c)) {
            reply(c, op, STUB_ERR_FAILED_SPI_UNLOCK);
            return 0;
        }
        c->work = WORK_ERASE_REGION;
        c->work_op = op;
        c->work_addr = rd32(d);
        c->work_end = rd32(d) + rd32(d + 4);
        return 0;

    case ESP_READ_FLASH:
    case ESP_READ_FLASH_DEFL:
        if (n != 16 && n != 20)
            break;
        end_session(c);
        if (rd32(d + 8) == 0 || rd32(d + 8) > INFL_WINDOW_SIZE - 8u || !range_ok(rd32(d), rd32(d + 4))
            || (op == ESP_READ_FLASH_DEFL && (rd32(d + 8) < 16u || rd32(d + 8) > DEFL_CHUNK))) {
            reply(c, op, STUB_ERR_BAD_DATA_LEN);
            return 0;
        }
        c->rd_check = n >= 20 && (rd32(d + 16) & STUB_READ_CHECKED) != 0;
        c->rd_skip = op == ESP_READ_FLASH_DEFL && n >= 20 && (rd32(d + 16) & STUB_READ_SKIP_BLANK) != 0;
        /* A checked stream's answer carries the check of the arguments, so that
         * the host sees a command damaged on the way. */
        reply_data(c, op, c->rd_check ? packet_check(d, 20) : 0, 0, 0, 0);
        c->rd_defl = op == ESP_READ_FLASH_DEFL;
        c->rd_final = 0;
        c->rd_in = 0;
        c->rd_out_pos = 0;
        c->rd_out_len = 0;
        c->rd_deflated = 0;
        c->rd_blank = 0;
        c->ah_pos = 0;
        for (k = 0; c->rd_skip && k < AHEAD_MAP_BYTES; k++)
            ahead_map(c)[k] = 0;
        defl_init(&c->defl);
        c->defl.yield_arg = c;
        c->reading = 1;
        c->rd_addr = rd32(d);
        c->rd_len = rd32(d + 4);
        c->rd_packet = rd32(d + 8);
        c->rd_inflight = rd32(d + 12) ? rd32(d + 12) : 1u;
        if (c->rd_inflight > 1024u)
            c->rd_inflight = 1024u; /* keeps the window size in range */
        c->rd_sent = 0;
        c->rd_acked = 0;
        c->rx_ack = 0;
        hal_md5_init(&c->md5);
        return 0;

    case ESP_READ_STOP:
        /* The stream, if one ran, ended when this frame came in (read_step). */
        reply(c, op, 0);
        return 0;

    case ESP_RUN_USER_CODE:
        if (n != 0)
            break; /* a stop (0xD7) with one bit flipped is no reason to reboot */
        hal_run_user_code(c->hal);
        return 0;

    default:
        reply(c, op, STUB_ERR_INVALID_COMMAND);
        return 0;
    }
    /* A known command with too little argument data. */
    reply(c, op, STUB_ERR_BAD_DATA_LEN);
    return 0;
}

/* ---- main loop step ---------------------------------------------------- */

void stub_core_init(struct stub_core* c, void* hal)
{
    uint8_t* p = (uint8_t*)c;
    uint32_t i;
    for (i = 0; i < sizeof *c; i++)
        p[i] = 0;
    c->hal = hal;
    infl_init(&c->infl, window_bytes(c));
}

#ifndef STUB_REPLY_AFTER_WORK
/* Idle erasing: with nothing received waiting, the session's range is erased
 * ahead of its output, up to its end, while the next block is on the line. One
 * erase step (a 64 KB block at most) holds the main loop less long than a full
 * block takes on the line at 921600 baud, and the receiver answers a block that
 * arrives meanwhile at once when the other slot is free, so the host goes on
 * sending. */
static int erase_ahead_due(struct stub_core* c)
{
    return c->session != SESSION_NONE && !c->flash_err && c->erased_to < c->erase_end;
}
#endif

/* With nothing else to do, the queue goes on into the FIFO, waiting for room. */
static int tx_idle(struct stub_core* c)
{
    if (!txq_held(c))
        return 0;
    tx_push(c, 64u);
    return 1;
}

int stub_core_poll(struct stub_core* c)
{
    struct stub_slot* s;
    uint32_t n;
    hal_poll_rx(c->hal);
    tx_pump(c);
    if (c->work) {
        work_step(c);
        return 1;
    }
    if (c->reading && read_step(c))
        return 1;
    if (c->reading)
        return tx_idle(c);
    s = &c->slot[c->rx_rd];
    if (s->state == SLOT_READY) {
        uint8_t idx = c->rx_rd;
        BARRIER();
        /* Every command but the next data block sees all data in flash. */
        if (!is_data_op(slot_frame(s)[1]) && (n = flushable(c, 1)) != 0) {
            flush_step(c, n);
            return 1;
        }
        s->state = SLOT_BUSY;
        c->rx_rd = (uint8_t)((c->rx_rd + 1u) % STUB_RX_SLOTS);
        if (!handle_command(c, idx))
            release_slot(c, idx);
        return 1;
    }
    n = flushable(c, 0);
    if (n) {
        flush_step(c, n);
        return 1;
    }
#ifndef STUB_REPLY_AFTER_WORK
    if (erase_ahead_due(c)) {
        uint8_t err = erase_next(c, &c->erased_to, c->erase_end);
        if (err) {
            c->flash_err = err;
            c->vr_on = 0;
        }
        return 1;
    }
    if (tx_idle(c))
        return 1;
    if (readback_due(c)) {
        readback_step(c);
        return 1;
    }
    return 0;
#else
    return tx_idle(c);
#endif
}
