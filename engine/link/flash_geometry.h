#pragma once
// The SPI NOR flash as the engine sees it: its erase units and the opcodes that the
// engine sends to the flash chip itself, through the SPI controller's registers. The
// opcodes that the stub sends too come from flash_parts.h, which both sides share
// (FLASH_CMD_WREN, FLASH_CMD_RDSR, FLASH_CMD_RDSR2, FLASH_CMD_WRSR, FLASH_CMD_WRSR2);
// the erase units are the ones the stub's protocol is built on.
#include "flash_parts.h"
#include "stub_protocol.h"

#include <cstdint>

namespace romflash {

constexpr uint32_t FLASH_SECTOR_SIZE = STUB_FLASH_SECTOR_SIZE; // the smallest erase
constexpr uint32_t FLASH_BLOCK_SIZE = STUB_FLASH_BLOCK_SIZE; // the block erase
constexpr uint32_t FLASH_SECTORS_PER_BLOCK = FLASH_BLOCK_SIZE / FLASH_SECTOR_SIZE;

constexpr uint8_t FLASH_CMD_RDID = 0x9F; // JEDEC identification: maker, type, capacity
constexpr uint8_t FLASH_CMD_RDSR3 = 0x15;
constexpr uint8_t FLASH_CMD_WRSR3 = 0x11;
// Write enable for the volatile status bits only: a status change that a power cycle
// undoes, and that does not wear the status register.
constexpr uint8_t FLASH_CMD_WEVSR = 0x50;
constexpr uint8_t FLASH_CMD_WRDI = 0x04;
constexpr uint8_t FLASH_CMD_SE = 0x20; // sector erase, FLASH_SECTOR_SIZE
constexpr uint8_t FLASH_CMD_BE = 0xD8; // block erase, FLASH_BLOCK_SIZE

} // namespace romflash
