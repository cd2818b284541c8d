/* Counts what the stub's own work costs on the ESP8266's core: run under
 * QEMU's lx106 with -icount shift=0, where CCOUNT advances with executed
 * instructions. Built from the stub's sources with the stub's compiler and
 * flags; the MD5 is the host build's (the chip runs its boot ROM's, which no
 * emulator has). Inputs are files in QEMU's working directory, read through
 * semihosting between the measured stretches; each result is one line on
 * standard output: "<work> <input> <bytes> <ccount ticks>" ("deflated_to"
 * gives the stream's size in place of ticks). */
#include "../../stub/core/stub_core.c"

#include <stddef.h>

#include "semihost.h"

/* The core's machine layer is never reached here; the linker wants it. */
/* clang-format off */
int hal_flash_read(void* h, uint32_t a, void* d, uint32_t n) { (void)h; (void)a; (void)d; (void)n; return 1; }
int hal_flash_write(void* h, uint32_t a, const void* s, uint32_t n) { (void)h; (void)a; (void)s; (void)n; return 1; }
int hal_flash_erase_sector(void* h, uint32_t s) { (void)h; (void)s; return 1; }
int hal_flash_erase_block(void* h, uint32_t b) { (void)h; (void)b; return 1; }
int hal_flash_erase_chip(void* h) { (void)h; return 1; }
uint32_t hal_flash_command(void* h, uint8_t c, uint32_t o, uint32_t ol, uint32_t il) { (void)h; (void)c; (void)o; (void)ol; (void)il; return 0; }
int hal_flash_attach(void* h, uint32_t p) { (void)h; (void)p; return 1; }
int hal_flash_set_params(void* h, const uint32_t p[6]) { (void)h; (void)p; return 1; }
void hal_tx(void* h, const uint8_t* d, uint32_t n) { (void)h; (void)d; (void)n; }
uint32_t hal_tx_room(void* h) { (void)h; return 0xFFFFu; }
void hal_change_baud(void* h, uint32_t a, uint32_t b) { (void)h; (void)a; (void)b; }
void hal_poll_rx(void* h) { (void)h; }
uint32_t hal_read_word(void* h, uint32_t a) { (void)h; (void)a; return 0; }
void hal_write_word(void* h, uint32_t a, uint32_t v) { (void)h; (void)a; (void)v; }
void hal_delay_us(void* h, uint32_t us) { (void)h; (void)us; }
void hal_mem_write(void* h, uint32_t a, const uint8_t* s, uint32_t n) { (void)h; (void)a; (void)s; (void)n; }
void hal_run_entry(void* h, uint32_t e) { (void)h; (void)e; }
void hal_run_user_code(void* h) { (void)h; }
/* clang-format on */

/* The MD5 copies only a block's tail; the chip has these in its ROM. */
void* memcpy(void* dst, const void* src, size_t n)
{
    copy_bytes((uint8_t*)dst, (const uint8_t*)src, (uint32_t)n);
    return dst;
}

void* memset(void* dst, int c, size_t n)
{
    uint8_t* d = (uint8_t*)dst;
    while (n--)
        *d++ = (uint8_t)c;
    return dst;
}

/* Division is the ROM's on the chip; the core divides once per few KB. */
static uint32_t udivmod(uint32_t n, uint32_t d, uint32_t* rem)
{
    uint32_t q = 0, r = 0;
    int i;
    for (i = 31; i >= 0; i--) {
        r = (r << 1) | ((n >> i) & 1u);
        if (r >= d) {
            r -= d;
            q |= 1u << i;
        }
    }
    *rem = r;
    return q;
}

uint32_t __udivsi3(uint32_t n, uint32_t d);
uint32_t __umodsi3(uint32_t n, uint32_t d);

uint32_t __udivsi3(uint32_t n, uint32_t d)
{
    uint32_t r;
    return udivmod(n, d, &r);
}

uint32_t __umodsi3(uint32_t n, uint32_t d)
{
    uint32_t r;
    udivmod(n, d, &r);
    return r;
}

void calib_loop(uint32_t rounds);
void chip_work_main(void);

static inline uint32_t ccount(void)
{
    uint32_t v;
    __asm__ __volatile__("rsr.ccount %0" : "=a"(v));
    return v;
}

static void put(const char* s)
{
    uint32_t n = 0;
    while (s[n])
        n++;
    sh_write(1, s, n);
}

static void put_u32(uint32_t v)
{
    char b[11];
    int i = 10;
    b[i] = 0;
    do {
        b[--i] = (char)('0' + v % 10u);
        v /= 10u;
    } while (v);
    put(b + i);
}

static void result(const char* work, const char* input, uint32_t bytes, uint32_t ticks)
{
    put(work);
    put(" ");
    put(input);
    put(" ");
    put_u32(bytes);
    put(" ");
    put_u32(ticks);
    put("\n");
}

static uint8_t chunk[DEFL_CHUNK] __attribute__((aligned(4)));
static uint8_t zout[DEFL_CHUNK_MAX_OUT + 8];
static uint8_t pending[2 * DEFL_CHUNK_MAX_OUT + INFL_MAX_STEP_INPUT];
static uint8_t window[INFL_WINDOW_SIZE];
static struct defl_work dwork;
static struct deflater defl;
static struct inflater infl;
static struct stub_md5_ctx md5;

static uint32_t read_chunk(int32_t fd)
{
    uint32_t got = 0;
    while (got < sizeof chunk) {
        int32_t n = sh_read(fd, chunk + got, sizeof chunk - got);
        if (n <= 0)
            break;
        got += (uint32_t)n;
    }
    return got;
}

static void fail(const char* why)
{
    put("error ");
    put(why);
    put("\n");
    sh_exit(1);
}

/* MD5, then the deflater and the inflater on its output, over one file. */
static void measure_file(const char* name)
{
    uint32_t size = 0, t_md5 = 0, t_defl = 0, t_infl = 0, zbytes = 0, pend = 0, t, n;
    int32_t fd = sh_open(name, 0);
    int r = INFL_NEED_INPUT;
    if (fd < 0)
        fail(name);
    hal_md5_init(&md5);
    defl_init(&defl);
    infl_init(&infl, window);
    for (;;) {
        uint32_t z, used = 0;
        int last;
        n = read_chunk(fd);
        /* The stub ends the stream on a chunk of its own: a short or empty one. */
        last = n < sizeof chunk;
        t = ccount();
        hal_md5_update(&md5, chunk, n);
        t_md5 += ccount() - t;
        t = ccount();
        z = defl_chunk(&defl, &dwork, chunk, n, last, zout);
        t_defl += ccount() - t;
        size += n;
        zbytes += z;
        copy_bytes(pending + pend, zout, z);
        pend += z;
        t = ccount();
        for (;;) {
            uint32_t used_now = 0;
            r = infl_run(&infl, pending + used, pend - used, &used_now, DEFL_CHUNK);
            used += used_now;
            if (r == INFL_OUTPUT_FULL) {
                infl.flushed = infl.total_out;
                continue;
            }
            break;
        }
        infl.flushed = infl.total_out;
        t_infl += ccount() - t;
        if (r == INFL_ERROR)
            fail("inflate");
        copy_bytes(pending, pending + used, pend - used);
        pend -= used;
        if (last)
            break;
    }
    if (r != INFL_DONE || infl.total_out != size)
        fail("round trip");
    result("md5", name, size, t_md5);
    result("deflate", name, size, t_defl);
    result("deflated_to", name, size, zbytes);
    result("inflate", name, size, t_infl);
}

void chip_work_main(void)
{
    uint32_t i, t;
    static const uint32_t rounds = 4000000u;

    t = ccount();
    calib_loop(rounds);
    result("calib", "loop", 2u * rounds, ccount() - t);

    for (i = 0; i < sizeof chunk; i++)
        chunk[i] = 0xFF;
    t = ccount();
    for (i = 0; i < 256u; i++) {
        /* Each round reads the buffer again: no hoisting of the scan. */
        __asm__ __volatile__("" ::: "memory");
        if (!all_ff_fast(chunk, sizeof chunk))
            fail("blank");
    }
    result("blank_all_ff", "sector", 256u * sizeof chunk, ccount() - t);
    chunk[0] = 0;
    t = ccount();
    for (i = 0; i < 256u * 1024u; i++) {
        __asm__ __volatile__("" ::: "memory");
        if (all_ff_fast(chunk, sizeof chunk))
            fail("not blank");
    }
    result("blank_first_word", "sector", 256u * 1024u, ccount() - t);

    measure_file("firmware_like.bin");
    measure_file("real.bin");
    measure_file("random.bin");
    sh_exit(0);
}
