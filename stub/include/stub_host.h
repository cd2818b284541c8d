/* Runs the flasher stub's core on the host, over a flash image in memory.
 * Used by the device simulator and by tests.
 *
 * The embedder owns the flash buffer and the serial line: it feeds received
 * bytes in with stub_host_feed() (what the UART interrupt does on the chip),
 * calls stub_host_step() to let the stub do one bounded piece of work, and
 * takes the bytes to send with stub_host_take_output(). Flash operations and
 * other events are reported through callbacks, so the embedder can charge
 * simulated time for them. One instance must be used by one thread at a time. */
#ifndef LUMORIZER_STUB_HOST_H
#define LUMORIZER_STUB_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum stub_host_flash_op {
    STUB_HOST_FLASH_READ = 0,
    STUB_HOST_FLASH_WRITE = 1,
    STUB_HOST_FLASH_ERASE_SECTOR = 2,
    STUB_HOST_FLASH_ERASE_BLOCK = 3,
    STUB_HOST_FLASH_ERASE_CHIP = 4
};

struct stub_host_callbacks {
    void* user;
    /* After each flash operation (also failed ones): what, where, how many bytes. */
    void (*flash_op)(void* user, enum stub_host_flash_op op, uint32_t addr, uint32_t len);
    /* The stub switches its UART to new_baud. Every output byte queued before
     * this call leaves at the old rate. */
    void (*change_baud)(void* user, uint32_t new_baud, uint32_t old_baud);
    /* Register access; without these a small internal register file answers. */
    uint32_t (*read_reg)(void* user, uint32_t addr);
    void (*write_reg)(void* user, uint32_t addr, uint32_t value);
    /* RAM download data, and the jump to a loaded entry point. */
    void (*mem_write)(void* user, uint32_t addr, const uint8_t* data, uint32_t len);
    void (*run_entry)(void* user, uint32_t entry);
    /* The stub was told to start the application in flash. */
    void (*run_user_code)(void* user);
    /* Waits requested by a register write (microseconds). */
    void (*delay_us)(void* user, uint32_t us);
    /* The flash chip itself, for an embedder that models one: a command to it
     * (as hal_flash_command), and erase and program, which the chip may ignore
     * (a protected flash does). Without them the flash buffer and a small
     * status register model of our own stand in. */
    uint32_t (*flash_command)(void* user, uint8_t cmd, uint32_t out, uint32_t out_len, uint32_t in_len);
    void (*flash_erase)(void* user, uint32_t addr, uint32_t len);
    void (*flash_program)(void* user, uint32_t addr, const uint8_t* data, uint32_t len);
    /* Bytes in the UART's transmit FIFO now (all output queued so far counts
     * as handed to it), for an embedder that times the line: the stub puts no
     * more than 126 - used into the FIFO without waiting, as on the chip.
     * Without it the FIFO is never full. */
    uint32_t (*tx_fifo_used)(void* user);
};

struct stub_host;

/* flash must stay valid for the instance's life; callbacks may be NULL. */
struct stub_host* stub_host_create(uint8_t* flash, uint32_t flash_size, const struct stub_host_callbacks* cb);
void stub_host_destroy(struct stub_host* h);

/* Sends the greeting, as the stub does right after it starts. */
void stub_host_start(struct stub_host* h);
/* Bytes received from the host side of the line. */
void stub_host_feed(struct stub_host* h, const uint8_t* data, size_t len);
/* One bounded piece of work; returns 1 if something was done, 0 if idle. */
int stub_host_step(struct stub_host* h);
/* Steps until idle or max_steps were done; returns the steps done. */
size_t stub_host_run(struct stub_host* h, size_t max_steps);

size_t stub_host_output_pending(const struct stub_host* h);
/* Moves up to max queued output bytes into buf; returns how many. */
size_t stub_host_take_output(struct stub_host* h, uint8_t* buf, size_t max);

/* Flash model knobs (without the flash callbacks). Write-protect sets the
 * block-protect bits: erase and write then do nothing and report success, as
 * on a protected NOR flash. Locked also holds the /WP pin low with SRP0 set,
 * so the status register ignores writes. A fault makes every erase and write
 * fail. */
void stub_host_set_write_protect(struct stub_host* h, int on);
void stub_host_set_flash_lock(struct stub_host* h, int locked);
/* The model's status registers (SR1 | SR2 << 8) and JEDEC ID. */
void stub_host_set_flash_status(struct stub_host* h, uint32_t status);
uint32_t stub_host_flash_status(const struct stub_host* h);
void stub_host_set_flash_id(struct stub_host* h, uint32_t jedec_id);
void stub_host_set_flash_fault(struct stub_host* h, int on);
/* A test fault: every flash read that covers addr fails (on = 0: none does). */
void stub_host_set_flash_read_fail(struct stub_host* h, int on, uint32_t addr);
/* Flash calls that broke the chip's rules (unaligned, crossing a page,
 * out of range). The core must never cause any. */
uint32_t stub_host_flash_violations(const struct stub_host* h);
/* Frames the receiver had to drop because no frame slot was free. */
uint32_t stub_host_dropped_frames(const struct stub_host* h);

/* What the stub does with the flash it is reading now, and whether its writes
 * come out of the inflater: for an embedder that charges the chip's own work
 * (from a flash_op callback). */
enum stub_host_read_use {
    STUB_HOST_READ_OTHER = 0,
    STUB_HOST_READ_MD5 = 1, /* ESP_SPI_FLASH_MD5 */
    STUB_HOST_READ_BLANK_SCAN = 2, /* ESP_BLANK_MAP */
    STUB_HOST_READ_STREAM = 3, /* ESP_READ_FLASH: the MD5 of what it sends too */
    STUB_HOST_READ_STREAM_DEFL = 4, /* ESP_READ_FLASH_DEFL: MD5 and deflate */
    STUB_HOST_READ_BACK = 5, /* what a write session wrote, into an MD5 while idle */
    /* ESP_READ_FLASH_DEFL skipping blank chunks: each read is scanned for 0xFF
     * (the look ahead's and the chunks'); the MD5 and the deflate of the chunks
     * in use go with the deflated bytes */
    STUB_HOST_READ_STREAM_SKIP = 6
};
enum stub_host_read_use stub_host_read_use(const struct stub_host* h);
int stub_host_inflating(const struct stub_host* h);
/* Bytes of the range the running compressed read's deflater has gone
 * through so far (0 at the start of each read), reported as it goes; blank
 * chunks sent without it do not count. */
uint32_t stub_host_deflated(const struct stub_host* h);

#ifdef __cplusplus
}
#endif

#endif
