/* The flasher stub's portable core: SLIP framing, command dispatch, flash
 * sessions (plain and compressed), erase, MD5, the blank map and the streamed
 * read.
 *
 * Receiving is split from the work: stub_rx_byte() (from the UART interrupt on
 * the chip, from the embedder on the host) decodes SLIP frames into a small
 * ring of frame slots, while stub_core_poll() answers complete frames and does
 * the flash work in bounded steps. A data block is answered as soon as it is
 * complete and checked and a slot is free for the next one: by the receiver
 * itself when it can (so a long flash operation of the main loop does not hold
 * the answer back), else by the main loop once a slot frees. A compressed
 * block's slot frees as soon as its data is inflated into the window, whose
 * output is written to flash afterwards. A failure of the flash work is
 * reported by the next command of the session. A streamed read's packets wait
 * in a transmit queue that the main loop keeps moving into the UART's FIFO
 * between pieces of its work (also from inside the deflater).
 *
 * A machine layer that receives by polling only (no UART interrupt) builds the
 * core with STUB_REPLY_AFTER_WORK defined: a data block is then answered once
 * its flash work is done (so the host is silent while the flash is busy, and
 * a failure is reported on that block), and nothing is erased ahead while
 * idle, since a frame may be arriving then. */
#ifndef STUB_CORE_H
#define STUB_CORE_H

#include <stdint.h>

#include "deflate.h"
#include "inflate.h"
#include "stub_hal.h"
#include "stub_protocol.h"

#define STUB_RX_SLOTS 2
/* Room in front of each frame for the inflater's carried-over input. */
#define STUB_FRAME_HEADROOM 608u
/* Largest frame: command header, data block header, one full block. */
#define STUB_FRAME_CAP (8u + 16u + STUB_FLASH_WRITE_SIZE)
#define STUB_WRITE_CHUNK 4096u
/* Read packets wait in this queue (a power of two) for the UART's transmit
 * FIFO, which holds only 128 bytes: the main loop tops the FIFO up between
 * pieces of its work, so the line keeps going while it reads and deflates. */
#define STUB_TX_QUEUE 4096u
/* Flash reads of a stream go in pieces this large, the queue pumped between. */
#define STUB_READ_PIECE 1024u

enum stub_slot_state { SLOT_FREE = 0, SLOT_FILLING, SLOT_READY, SLOT_BUSY };

struct stub_slot {
    volatile uint32_t len;
    volatile uint8_t state;
    volatile uint8_t overflow;
    volatile uint8_t xsum; /* checksum of the bytes after the data block header */
    volatile uint8_t answered; /* the receiver has answered this data block */
    volatile uint8_t answer_err; /* the code it answered with */
    volatile uint8_t repeat; /* a data block the session already took: answered, not used */
    uint32_t mem[(STUB_FRAME_HEADROOM + STUB_FRAME_CAP + 3u) / 4u];
};

enum stub_session { SESSION_NONE = 0, SESSION_PLAIN, SESSION_DEFL };
enum stub_work {
    WORK_NONE = 0,
    WORK_PLAIN, /* write one received block */
    WORK_INFLATE, /* inflate one received block and write the output */
    WORK_ERASE_REGION,
    WORK_ERASE_CHIP,
    WORK_MD5,
    WORK_BLANK_MAP
};

struct stub_core {
    void* hal;

    /* receiver (interrupt side) */
    struct stub_slot slot[STUB_RX_SLOTS];
    volatile uint8_t rx_wr; /* slot being filled next */
    volatile uint8_t rx_collecting; /* inside a frame */
    volatile uint8_t rx_discard; /* inside a frame with no free slot */
    volatile uint8_t rx_escape;
    volatile uint32_t rx_dropped; /* frames lost for want of a slot */
    uint8_t rx_rd; /* slot handled next */
    /* Read acknowledgements (4-byte frames, never a command) are taken here by
     * the receiver itself: they may come in bursts, and need no slot. */
    volatile uint32_t rx_ack;

    /* flash session */
    uint8_t session;
    uint8_t flash_err; /* deferred failure code of the session, 0 if none */
    uint32_t offset;
    uint32_t size;
    uint32_t block_size;
    uint32_t written; /* bytes of the session's data written (plain) */
    uint32_t accepted; /* bytes of the session's data blocks answered (plain) */
    uint32_t next_seq; /* sequence number of the session's next new data block */
    uint32_t taken; /* data bytes of the blocks taken, sent with each block's answer */
    uint32_t erase_end; /* end of the region the session may erase */
    uint32_t erased_to; /* everything from the region start below this is erased */
    uint32_t carry_len;
    uint8_t carry[STUB_FRAME_HEADROOM];

    /* RAM download */
    uint8_t mem_active;
    uint32_t mem_addr;
    uint32_t mem_size;
    uint32_t mem_written;

    /* work in progress */
    uint8_t work;
    uint8_t work_op; /* opcode answered when the work ends (reply-after-work) */
    uint8_t work_slot; /* slot whose data the work consumes */
    const uint8_t* work_data;
    uint32_t work_len;
    uint32_t work_pos;
    uint32_t work_addr;
    uint32_t work_end;
    struct stub_md5_ctx md5;
    /* blank map with block digests: the MD5 of the 64 KB block being scanned,
     * started at its first piece that is not blank (the blank ones before it,
     * blk_pending bytes of 0xFF, are hashed then) */
    uint8_t map_blocks;
    uint8_t blk_used;
    uint32_t blk_pending;
    uint32_t blk_count; /* digests stored */
    struct stub_md5_ctx blk_md5;

    /* Read back of what the session wrote, in order from its offset, into an
     * MD5 of its own while the stub has nothing else to do: the check after
     * the write then reads only the rest. Dropped by anything that may change
     * the flash. */
    uint8_t vr_on;
    uint8_t vr_reading; /* a read of the read back is under way */
    uint32_t vr_start;
    uint32_t vr_done; /* bytes hashed from vr_start */
    uint32_t vr_end; /* bytes the ended session wrote */
    struct stub_md5_ctx vr_md5;

    /* streamed read */
    uint8_t reading;
    uint32_t rd_addr;
    uint32_t rd_len;
    uint32_t rd_packet;
    uint32_t rd_inflight;
    uint32_t rd_sent;
    uint32_t rd_acked;
    uint8_t rd_check; /* each packet ends with its check (STUB_READ_CHECKED) */
    /* compressed read: the stream is built in the window, chunk by chunk */
    uint8_t rd_defl;
    uint8_t rd_final; /* the last chunk is compressed */
    uint32_t rd_in; /* range bytes compressed */
    uint32_t rd_out_pos; /* stream bytes sent from the window's output room */
    uint32_t rd_out_len; /* stream bytes held there */
    uint32_t rd_deflated; /* range bytes the deflater has gone through */
    /* STUB_READ_SKIP_BLANK: blank chunks go as blocks of matches */
    uint8_t rd_skip;
    uint32_t rd_blank; /* range bytes sent that way, counted in rd_deflated too */
    uint32_t ah_pos; /* the look ahead's next byte of the range */
    struct deflater defl;

    /* transmit queue: txq[txq_tail .. txq_head) modulo its size, filled and
     * emptied by the main loop only; the receiver looks whether it is empty */
    volatile uint32_t txq_head;
    volatile uint32_t txq_tail;
    uint8_t txq[STUB_TX_QUEUE];

    struct inflater infl;
    uint32_t window[INFL_WINDOW_SIZE / 4u]; /* inflater window, also read buffer */
};

void stub_core_init(struct stub_core* c, void* hal);
/* Sends the greeting frame. */
void stub_core_greet(struct stub_core* c);
/* Feeds one received byte; safe to call from an interrupt. */
void stub_rx_byte(struct stub_core* c, uint8_t b);
/* Does one bounded piece of work. Returns 1 if it did something, 0 if idle. */
int stub_core_poll(struct stub_core* c);

#endif
