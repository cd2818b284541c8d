/* Host layer of the flasher stub: flash is the embedder's buffer with NOR
 * semantics (a write can only clear bits, an erase sets them), serial lines
 * are byte queues, events go to the embedder's callbacks. */
#include "stub_host.h"

#include <stdlib.h>
#include <string.h>

#include "stub_core.h"

#define REGFILE_SIZE 64

/* One instance; its address is the opaque handle that the hal functions get as hp and cast back
   with H(). */
struct stub_host {
    struct stub_core core; /* first: large, keeps alignment */
    struct stub_host_callbacks cb;
    uint8_t* flash;
    uint32_t flash_size;
    uint8_t sr[2]; /* status registers 1 and 2 */
    uint8_t wel; /* write enable latch */
    uint8_t wp_low; /* /WP pin held low */
    uint32_t jedec_id;
    int fault;
    int read_fail;
    uint32_t read_fail_addr;
    uint32_t violations;
    uint8_t* out; /* queued output is out[out_head .. out_len) */
    size_t out_head;
    size_t out_len;
    size_t out_cap;
    /* Fallback registers: reg_addr and reg_val pair up by index, and only the first reg_count
       entries are valid. */
    uint32_t reg_addr[REGFILE_SIZE];
    uint32_t reg_val[REGFILE_SIZE];
    uint32_t reg_count;
};

static struct stub_host* H(void* h)
{
    return (struct stub_host*)h;
}

static void flash_event(struct stub_host* h, enum stub_host_flash_op op, uint32_t addr, uint32_t len)
{
    if (h->cb.flash_op)
        h->cb.flash_op(h->cb.user, op, addr, len);
}

static int in_range(struct stub_host* h, uint32_t addr, uint32_t len)
{
    /* Subtracting instead of adding keeps a large len from wrapping round. With 0x400000 bytes of
       flash, 0x2000 at 0x3FF000 fails because only 0x1000 are left. */
    return addr <= h->flash_size && len <= h->flash_size - addr;
}

/* The model's block-protect bits (SR1 BP0-BP2): any of them protects it all;
 * CMP (SR2 bit 6) turns that round, so CMP alone protects it all and CMP with
 * every BP bit nothing. */
static int model_protected(const struct stub_host* h)
{
    const uint8_t bp = h->sr[0] & 0x1Cu;
    return (h->sr[1] & 0x40u) ? bp != 0x1Cu : bp != 0;
}

int hal_flash_read(void* hp, uint32_t addr, void* dst, uint32_t len)
{
    struct stub_host* h = H(hp);
    flash_event(h, STUB_HOST_FLASH_READ, addr, len);
    /* A misaligned call is only counted; the read still goes ahead. */
    if ((addr & 3u) || (len & 3u) || ((uintptr_t)dst & 3u))
        h->violations++;
    if (!in_range(h, addr, len))
        return 1;
    /* One unsigned compare tests whether the range covers the address: for 0x100 bytes at 0x1000,
       0x10FF gives 0xFF and fails the read, while 0x0FFF wraps to a huge value and does not. */
    if (h->read_fail && h->read_fail_addr - addr < len)
        return 1;
    memcpy(dst, h->flash + addr, len);
    return 0;
}

int hal_flash_write(void* hp, uint32_t addr, const void* src, uint32_t len)
{
    struct stub_host* h = H(hp);
    const uint8_t* s = (const uint8_t*)src;
    uint32_t i;
    flash_event(h, STUB_HOST_FLASH_WRITE, addr, len);
    /* Besides alignment, the first and last byte must share a 256-byte page: 0x20 bytes at 0x1F0
       end at 0x20F and count as a violation. The len test keeps an empty write from looking at the
       byte before addr. */
    if ((addr & 3u) || (len & 3u) || ((uintptr_t)src & 3u) || (len && (addr / 256u != (addr + len - 1u) / 256u)))
        h->violations++;
    if (!in_range(h, addr, len)) {
        h->violations++;
        return 1;
    }
    /* Comes before the callback, so the fault also hits an embedder that models the chip itself. */
    if (h->fault)
        return 1;
    if (h->cb.flash_program) {
        h->cb.flash_program(h->cb.user, addr, s, len);
        return 0;
    }
    if (model_protected(h))
        return 0; /* ignored, and the ROM's call reports success */
    for (i = 0; i < len; i++)
        h->flash[addr + i] &= s[i];
    return 0;
}

/* Shared by the three erase sizes. A protected model returns 0 with the flash unchanged, so
   success does not prove that anything was erased. */
static int erase(struct stub_host* h, enum stub_host_flash_op op, uint32_t addr, uint32_t len)
{
    flash_event(h, op, addr, len);
    if (!in_range(h, addr, len))
        return 1;
    if (h->fault)
        return 1;
    if (h->cb.flash_erase)
        h->cb.flash_erase(h->cb.user, addr, len);
    else if (!model_protected(h))
        memset(h->flash + addr, 0xFF, len);
    return 0;
}

int hal_flash_erase_sector(void* hp, uint32_t sector)
{
    return erase(H(hp), STUB_HOST_FLASH_ERASE_SECTOR, sector * 4096u, 4096u);
}

int hal_flash_erase_block(void* hp, uint32_t block)
{
    return erase(H(hp), STUB_HOST_FLASH_ERASE_BLOCK, block * 65536u, 65536u);
}

int hal_flash_erase_chip(void* hp)
{
    return erase(H(hp), STUB_HOST_FLASH_ERASE_CHIP, 0, H(hp)->flash_size);
}

/* RDSR, RDSR2, RDID, WREN, WRSR (one or two bytes) and WRSR2 of a Winbond-like part;
 * other commands read back 0xFF. */
uint32_t hal_flash_command(void* hp, uint8_t cmd, uint32_t out, uint32_t out_len, uint32_t in_len)
{
    struct stub_host* h = H(hp);
    uint32_t value = 0xFFFFFFFFu;
    if (h->cb.flash_command)
        return h->cb.flash_command(h->cb.user, cmd, out, out_len, in_len);
    switch (cmd) {
    case 0x05:
        /* Bits 0 and 1 of SR1 stay 0 in this model, so it never reads as busy and the write enable
           latch does not show. */
        value = h->sr[0];
        break;
    case 0x35:
        value = h->sr[1];
        break;
    case 0x9F:
        value = h->jedec_id;
        break;
    case 0x06:
        h->wel = 1;
        break;
    case 0x01:
        /* A status write needs the latch set and at least one byte, and is blocked while SRP0 (bit
           7) is set with /WP low. */
        if (h->wel && out_len && !((h->sr[0] & 0x80u) && h->wp_low)) {
            h->sr[0] = (uint8_t)((h->sr[0] & 0x03u) | (out & 0xFCu));
            if (out_len >= 2)
                h->sr[1] = (uint8_t)(out >> 8);
        }
        /* The latch drops even when the write was refused, so each attempt needs its own 0x06. */
        h->wel = 0;
        break;
    case 0x31:
        if (h->wel && out_len && !((h->sr[0] & 0x80u) && h->wp_low))
            h->sr[1] = (uint8_t)out;
        h->wel = 0;
        break;
    default:
        break;
    }
    /* Keeps in_len bytes: 1 gives the low 8 bits, 0 gives 0. Four or more must skip the mask,
       since shifting a 32-bit value by 32 is undefined. */
    return in_len >= 4 ? value : value & ((1u << (in_len * 8u)) - 1u);
}

int hal_flash_attach(void* hp, uint32_t pin_config)
{
    (void)hp;
    (void)pin_config;
    return 0;
}

int hal_flash_set_params(void* hp, const uint32_t params[6])
{
    (void)hp;
    (void)params;
    return 0;
}

void hal_tx(void* hp, const uint8_t* data, uint32_t len)
{
    struct stub_host* h = H(hp);
    /* Bytes already taken are reclaimed from the front before the buffer is grown; the two ranges
       may overlap, hence memmove. */
    if (h->out_head && h->out_len + len > h->out_cap) {
        memmove(h->out, h->out + h->out_head, h->out_len - h->out_head);
        h->out_len -= h->out_head;
        h->out_head = 0;
    }
    if (h->out_len + len > h->out_cap) {
        size_t cap = h->out_cap ? h->out_cap : 4096;
        uint8_t* n;
        while (cap < h->out_len + len)
            cap *= 2;
        n = (uint8_t*)realloc(h->out, cap);
        /* There is no return value to report lost output with, so running out of memory ends the
           process. */
        if (!n)
            abort();
        h->out = n;
        h->out_cap = cap;
    }
    memcpy(h->out + h->out_len, data, len);
    h->out_len += len;
}

/* The chip's layer leaves two places of the 128-byte FIFO free. */
#define TX_FIFO_ROOM_LIMIT 126u

uint32_t hal_tx_room(void* hp)
{
    struct stub_host* h = H(hp);
    uint32_t used;
    if (!h->cb.tx_fifo_used)
        return 0xFFFFFFFFu;
    used = h->cb.tx_fifo_used(h->cb.user);
    /* 100 bytes in the FIFO leave room for 26; at 126 or more the answer is 0 rather than a
       wrapped difference. */
    return used < TX_FIFO_ROOM_LIMIT ? TX_FIFO_ROOM_LIMIT - used : 0u;
}

void hal_change_baud(void* hp, uint32_t new_baud, uint32_t old_baud)
{
    struct stub_host* h = H(hp);
    if (h->cb.change_baud)
        h->cb.change_baud(h->cb.user, new_baud, old_baud);
}

void hal_poll_rx(void* hp)
{
    (void)hp; /* the embedder feeds bytes itself */
}

uint32_t hal_read_word(void* hp, uint32_t addr)
{
    struct stub_host* h = H(hp);
    uint32_t i;
    if (h->cb.read_reg)
        return h->cb.read_reg(h->cb.user, addr);
    for (i = 0; i < h->reg_count; i++)
        if (h->reg_addr[i] == addr)
            return h->reg_val[i];
    return 0;
}

void hal_write_word(void* hp, uint32_t addr, uint32_t value)
{
    struct stub_host* h = H(hp);
    uint32_t i;
    if (h->cb.write_reg) {
        h->cb.write_reg(h->cb.user, addr, value);
        return;
    }
    for (i = 0; i < h->reg_count; i++)
        if (h->reg_addr[i] == addr)
            break;
    if (i == h->reg_count) {
        /* A full table drops writes to new addresses without a sign; addresses already in it can
           still be updated. */
        if (h->reg_count == REGFILE_SIZE)
            return;
        h->reg_count++;
        h->reg_addr[i] = addr;
    }
    h->reg_val[i] = value;
}

void hal_delay_us(void* hp, uint32_t us)
{
    struct stub_host* h = H(hp);
    if (h->cb.delay_us)
        h->cb.delay_us(h->cb.user, us);
}

void hal_mem_write(void* hp, uint32_t addr, const uint8_t* src, uint32_t len)
{
    struct stub_host* h = H(hp);
    if (h->cb.mem_write)
        h->cb.mem_write(h->cb.user, addr, src, len);
}

void hal_run_entry(void* hp, uint32_t entry)
{
    struct stub_host* h = H(hp);
    if (h->cb.run_entry)
        h->cb.run_entry(h->cb.user, entry);
}

void hal_run_user_code(void* hp)
{
    struct stub_host* h = H(hp);
    if (h->cb.run_user_code)
        h->cb.run_user_code(h->cb.user);
}

struct stub_host* stub_host_create(uint8_t* flash, uint32_t flash_size, const struct stub_host_callbacks* cb)
{
    struct stub_host* h = (struct stub_host*)calloc(1, sizeof *h);
    if (!h)
        return NULL;
    stub_core_init(&h->core, h);
    /* The callbacks are copied, so the caller's struct need not outlive this call, unlike the
       flash buffer. */
    if (cb)
        h->cb = *cb;
    h->flash = flash;
    h->flash_size = flash_size;
    /* The capacity code in bits 16-23 is 0x16, and 2^22 bytes are 4 MB. It does not follow
       flash_size; stub_host_set_flash_id changes it. */
    h->jedec_id = 0x1640EFu; /* a 4 MB Winbond-like part */
    return h;
}

void stub_host_destroy(struct stub_host* h)
{
    if (!h)
        return;
    free(h->out);
    free(h);
}

void stub_host_start(struct stub_host* h)
{
    stub_core_greet(&h->core);
}

void stub_host_feed(struct stub_host* h, const uint8_t* data, size_t len)
{
    size_t i;
    for (i = 0; i < len; i++)
        stub_rx_byte(&h->core, data[i]);
}

int stub_host_step(struct stub_host* h)
{
    return stub_core_poll(&h->core);
}

/* The poll that finds nothing to do ends the loop and is not counted, so a result equal to
   max_steps may mean that work is left. */
size_t stub_host_run(struct stub_host* h, size_t max_steps)
{
    size_t n = 0;
    while (n < max_steps && stub_core_poll(&h->core))
        n++;
    return n;
}

size_t stub_host_output_pending(const struct stub_host* h)
{
    return h->out_len - h->out_head;
}

size_t stub_host_take_output(struct stub_host* h, uint8_t* buf, size_t max)
{
    size_t pending = h->out_len - h->out_head;
    size_t n = pending < max ? pending : max;
    /* Also keeps memcpy away from a null out before the first output. */
    if (n == 0)
        return 0;
    memcpy(buf, h->out + h->out_head, n);
    h->out_head += n;
    /* Rewinding an emptied queue lets the next hal_tx start at the front without a memmove. */
    if (h->out_head == h->out_len)
        h->out_head = h->out_len = 0;
    return n;
}

void stub_host_set_write_protect(struct stub_host* h, int on)
{
    /* Only BP0-BP2 change; CMP keeps its value, and model_protected weighs both. */
    h->sr[0] = (uint8_t)(on ? h->sr[0] | 0x1Cu : h->sr[0] & ~0x1Cu);
}

void stub_host_set_flash_lock(struct stub_host* h, int locked)
{
    /* Both halves of the lock go together: hal_flash_command refuses status writes only with the
       pin low and bit 7 set. */
    h->wp_low = (uint8_t)(locked != 0);
    h->sr[0] = (uint8_t)(locked ? h->sr[0] | 0x80u : h->sr[0] & ~0x80u);
}

void stub_host_set_flash_status(struct stub_host* h, uint32_t status)
{
    /* Sets the registers directly, past latch and lock. 0x403C gives 0x3C in SR1 and 0x40 in SR2;
       the two lowest bits are dropped, so busy never shows. */
    h->sr[0] = (uint8_t)(status & 0xFCu);
    h->sr[1] = (uint8_t)(status >> 8);
}

uint32_t stub_host_flash_status(const struct stub_host* h)
{
    return h->sr[0] | ((uint32_t)h->sr[1] << 8);
}

void stub_host_set_flash_id(struct stub_host* h, uint32_t jedec_id)
{
    h->jedec_id = jedec_id;
}

void stub_host_set_flash_fault(struct stub_host* h, int on)
{
    h->fault = on;
}

void stub_host_set_flash_read_fail(struct stub_host* h, int on, uint32_t addr)
{
    h->read_fail = on;
    h->read_fail_addr = addr;
}

uint32_t stub_host_flash_violations(const struct stub_host* h)
{
    return h->violations;
}

uint32_t stub_host_dropped_frames(const struct stub_host* h)
{
    return h->core.rx_dropped;
}

enum stub_host_read_use stub_host_read_use(const struct stub_host* h)
{
    const struct stub_core* c = &h->core;
    /* The order decides: the two work jobs win over a stream, and the skipping stream must be
       tested before the plain one, which would also match it. */
    if (c->work == WORK_MD5)
        return STUB_HOST_READ_MD5;
    if (c->work == WORK_BLANK_MAP)
        return STUB_HOST_READ_BLANK_SCAN;
    if (c->reading && c->rd_skip)
        return STUB_HOST_READ_STREAM_SKIP;
    if (c->reading)
        return c->rd_defl ? STUB_HOST_READ_STREAM_DEFL : STUB_HOST_READ_STREAM;
    if (c->vr_reading)
        return STUB_HOST_READ_BACK;
    return STUB_HOST_READ_OTHER;
}

int stub_host_inflating(const struct stub_host* h)
{
    return h->core.session == SESSION_DEFL;
}

uint32_t stub_host_deflated(const struct stub_host* h)
{
    /* Blank bytes are taken out of the running total: 0x5000 gone through with 0x2000 of them
       blank gives 0x3000. */
    return h->core.rd_deflated - h->core.rd_blank;
}
