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

// The firmware image layout a family's boot ROM reads.
enum class ImageFormat {
    Esp8266, // version 1 (0xE9) or the two-stage version 2 layout
    Esp32, // 0xE9 with the extended header and an optional appended SHA-256
};

// One record per family: what the code above the loader may ask about a chip. Code
// outside the link layer asks for a capability here, never for a family by name.
struct ChipFamily {
    const char* chipName = ""; // "ESP8266", "ESP32"
    uint32_t dateRegValue = 0; // the UART date register: identifies the family
    uint32_t iromMapStart = 0, iromMapEnd = 0;
    uint32_t dromMapStart = 0, dromMapEnd = 0; // 0,0 when the family has no flash-mapped data region
    uint32_t bootloaderFlashOffset = 0;
    int imageChipId = 0; // ESP32 extended header only
    ImageFormat imageFormat = ImageFormat::Esp8266;
    std::vector<FlashSize> flashSizes; // in message order
    std::vector<MemoryRegion> memoryMap;

    // The ROM loader itself hashes flash (MD5), inflates compressed writes and changes
    // its baud rate; elsewhere only the stub does.
    bool romHasStubCommands = false;
    // The ROM loader's flash-begin erase reaches past the sectors it is asked for on
    // some sizes, so writes through the ROM erase their sectors by SPI commands first.
    bool romEraseInexact = false;
    // The ROM loader assumes a default flash size and refuses addresses beyond it until
    // it is told the real one.
    bool romNeedsFlashSize = false;
    // The chip can encrypt flash contents on write (eFuse key, FLASH_CRYPT_CONFIG).
    bool hasFlashEncryption = false;
    // The flash can hang on other SPI pins than the default ones (--spi-connection).
    bool hasSpiPinChoice = false;
};

const ChipFamily& esp8266Family();
const ChipFamily& esp32Family();
// Every family the engine knows, in detection order.
const std::vector<const ChipFamily*>& chipFamilies();
// By chip name as used on the command line ("esp8266", "esp32") or CHIP_NAME; nullptr if unknown.
const ChipFamily* findChipFamily(const std::string& name);

// Flash size codes of the image header frequency nibble and mode byte.
int flashModeCode(const std::string& mode); // qio 0, qout 1, dio 2, dout 3; -1 unknown
int flashFreqCode(const std::string& freq); // 40m 0, 26m 1, 20m 2, 80m 0xF; -1 unknown

} // namespace romflash
