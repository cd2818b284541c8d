/* Boot ROM functions of the ESP8266 used by the stub. Their addresses are in
 * rom.ld; signatures as the vendor SDK declares them (0 = success for the
 * SPI flash functions). */
#ifndef STUB_ESP8266_ROM_H
#define STUB_ESP8266_ROM_H

#include <stddef.h>
#include <stdint.h>

int SPIRead(uint32_t faddr, uint32_t* dst, size_t len);
int SPIWrite(uint32_t faddr, const uint32_t* src, size_t len);
int SPIEraseSector(uint32_t sector);
int SPIEraseBlock(uint32_t block);
int SPIEraseChip(void);
int SPIParamCfg(uint32_t id, uint32_t chip_size, uint32_t block_size, uint32_t sector_size, uint32_t page_size,
    uint32_t status_mask);
int spi_flash_attach(void);

void MD5Init(void* ctx);
void MD5Update(void* ctx, const unsigned char* buf, unsigned len);
void MD5Final(unsigned char digest[16], void* ctx);

void ets_delay_us(uint32_t us);
void ets_isr_attach(int inum, void (*fn)(void*), void* arg);
void ets_isr_mask(uint32_t mask);
void ets_isr_unmask(uint32_t mask);
int ets_wdt_disable(void);
void software_reset(void);

#endif
