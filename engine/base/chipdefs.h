#pragma once
// Constants of the two chip families that both the link and the image code read.
// Kept free of any serial or loader code so the image layer can use it alone.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace romflash {

constexpr uint8_t ESP_IMAGE_MAGIC = 0xE9;
constexpr uint8_t ESP_CHECKSUM_MAGIC = 0xEF;

struct MemoryRegion {
    uint32_t start; // inclusive
    uint32_t end; // exclusive
    const char* name;
};

struct FlashSize {
    const char* name;
    uint8_t code; // high nibble of image header byte 3
};

struct ChipFamily {
    const char* chipName; // "ESP8266", "ESP32"
    uint32_t dateRegValue;
    uint32_t iromMapStart, iromMapEnd;
    uint32_t dromMapStart, dromMapEnd; // 0,0 when the family has no flash-mapped data region
    uint32_t bootloaderFlashOffset;
    int imageChipId; // ESP32 extended header only
    std::vector<FlashSize> flashSizes; // in message order
    std::vector<MemoryRegion> memoryMap;
};

const ChipFamily& esp8266Family();
const ChipFamily& esp32Family();
// By chip name as used on the command line ("esp8266", "esp32") or CHIP_NAME; nullptr if unknown.
const ChipFamily* findChipFamily(const std::string& name);

// Flash size codes of the image header frequency nibble and mode byte.
int flashModeCode(const std::string& mode); // qio 0, qout 1, dio 2, dout 3; -1 unknown
int flashFreqCode(const std::string& freq); // 40m 0, 26m 1, 20m 2, 80m 0xF; -1 unknown

} // namespace romflash
