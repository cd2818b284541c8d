/* What the stub core needs from the machine under it. Two implementations:
 * stub/esp8266 (boot ROM functions and registers) and stub/host (memory
 * buffer and byte queues for the device simulator and tests).
 * `h` is the layer's own context, handed through unchanged. */
#ifndef STUB_HAL_H
#define STUB_HAL_H

#include <stdint.h>

/* Flash calls return 0 on success. The core only issues reads and writes with
 * a 4-aligned address and length from/to word-aligned buffers, and writes
 * that stay within one 256-byte page. */
int hal_flash_read(void* h, uint32_t addr, void* dst, uint32_t len);
int hal_flash_write(void* h, uint32_t addr, const void* src, uint32_t len);
int hal_flash_erase_sector(void* h, uint32_t sector);
int hal_flash_erase_block(void* h, uint32_t block); /* 64 KB block number */
int hal_flash_erase_chip(void* h);
/* One command to the flash chip itself: cmd, then out_len (0..4) bytes of out
 * (lowest byte first), then in_len (0..4) bytes clocked back and returned
 * (lowest first). For the status registers. */
uint32_t hal_flash_command(void* h, uint8_t cmd, uint32_t out, uint32_t out_len, uint32_t in_len);
int hal_flash_attach(void* h, uint32_t pin_config);
int hal_flash_set_params(void* h, const uint32_t params[6]);

/* MD5 over an 88-byte context (the boot ROM's layout has that size). */
struct stub_md5_ctx {
    uint32_t w[22];
};
void hal_md5_init(struct stub_md5_ctx* c);
void hal_md5_update(struct stub_md5_ctx* c, const uint8_t* data, uint32_t len);
void hal_md5_final(uint8_t digest[16], struct stub_md5_ctx* c);

/* Serial output; may block until the bytes are on their way. */
void hal_tx(void* h, const uint8_t* data, uint32_t len);
/* How many bytes hal_tx takes now without waiting (room in the UART's
 * transmit FIFO). */
uint32_t hal_tx_room(void* h);
/* Called after a reply went out: let it leave at the old rate, then switch. */
void hal_change_baud(void* h, uint32_t new_baud, uint32_t old_baud);
/* Drains received bytes into the core when no interrupt does it. */
void hal_poll_rx(void* h);

uint32_t hal_read_word(void* h, uint32_t addr);
void hal_write_word(void* h, uint32_t addr, uint32_t value);
void hal_delay_us(void* h, uint32_t us);
void hal_mem_write(void* h, uint32_t addr, const uint8_t* src, uint32_t len);
/* Jumps to code loaded by the RAM commands (on the chip: never returns). */
void hal_run_entry(void* h, uint32_t entry);
/* Starts the application in flash (on the chip: never returns). */
void hal_run_user_code(void* h);

#endif
