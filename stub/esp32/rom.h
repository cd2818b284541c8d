/* ESP32 ROM functions and data used by the stub; addresses in rom.ld,
 * signatures as the vendor SDK declares them (0 = success for the SPI flash
 * functions).
 *
 * They are declared as byte arrays, not functions: the ROM is windowed code
 * and a direct (CALL0) call into it would wreck the register window. Every
 * call goes through rom_call(). */
#ifndef STUB_ESP32_ROM_H
#define STUB_ESP32_ROM_H

#include <stdint.h>

/* Calls a windowed ROM function with up to six word arguments (entry.S). */
uint32_t rom_call(uint32_t fn, const uint32_t args[6]);

/* (uint32_t src_addr, uint32_t* dest, int32_t len), 4-aligned */
extern const uint8_t esp_rom_spiflash_read[];
/* (uint32_t dest_addr, const uint32_t* src, int32_t len), 4-aligned */
extern const uint8_t esp_rom_spiflash_write[];
/* (uint32_t sector_num) 4 KB / (uint32_t block_num) 64 KB / (void) */
extern const uint8_t esp_rom_spiflash_erase_sector[];
extern const uint8_t esp_rom_spiflash_erase_block[];
extern const uint8_t esp_rom_spiflash_erase_chip[];
/* void (uint32_t ishspi, bool legacy) */
extern const uint8_t esp_rom_spiflash_attach[];
/* (id, chip_size, block_size, sector_size, page_size, status_mask) */
extern const uint8_t esp_rom_spiflash_config_param[];
/* uint32_t (void): the flash pin configuration from efuse */
extern const uint8_t ets_efuse_get_spiconfig[];
/* void (uint32_t us) */
extern const uint8_t ets_delay_us[];
/* void (void) */
extern const uint8_t software_reset[];

#endif
