#pragma once
// The flash operations on a connected loader, shared by the Session and the command
// line. They report through the loader's Job, stop early when its token is cancelled
// (a write or an erase returns, a read ends short), and throw the engine's own errors
// (FatalError, SerialError), which the Session turns into api::Error.
#include "api/engine.h"

#include <QByteArray>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace romflash {

class ESPLoader;

// The flash size as the session knows it: a size name, "detect" or "keep", and whether
// the name came from the chip's JEDEC identification.
struct FlashSizeState {
    std::string name = "detect";
    bool detected = false;
};

// JEDEC capacity byte -> flash size name.
const std::map<uint8_t, std::string>& DETECTED_FLASH_SIZES();

uint32_t flash_size_bytes(const std::string& size);
// Bytes -> "1MB", "512KB" (whole megabytes or kilobytes).
std::string sizeName(uint32_t bytes);
QByteArray pad_to(const QByteArray& data, int alignment, char padCharacter = '\xFF');
// Replaces "detect" by the size the flash chip reports (4MB when it reports none).
void detect_flash_size(ESPLoader& esp, FlashSizeState& flash);
// The flash chip's size as its JEDEC identification tells it (already known when the
// session detected it): size name and bytes; nothing for an unknown capacity code.
using FlashExtent = std::optional<std::pair<std::string, uint32_t>>;
FlashExtent detected_flash(ESPLoader& esp, const FlashSizeState& flash);
// A flash chip smaller than its identification claims ignores the upper address bits,
// so its upper half reads as a copy of the lower. Compares MD5s of matching windows
// (and of [landing, landing + length), where a write at claimed / 2 + landing would
// land) at halving strides, changing nothing; returns the smallest stride that every
// window mirrors, i.e. the size the chip seems to have, or nothing. Windows that read
// all 0xFF or all 0x00 mirror anything and count for nothing, so an erased flash is
// never suspected. Throws NotImplementedInROMError where the loader cannot hash flash.
std::optional<uint32_t> wrappingFlashSize(ESPLoader& esp, uint32_t claimed, uint32_t landing = 0, uint32_t length = 0);
// A bootloader image's header with the flash mode, frequency and size asked for.
QByteArray _update_image_flash_params(ESPLoader& esp, uint32_t address, const api::FlashHeader& header,
    const std::string& flashSize, const QByteArray& image);
// "MAC: 5c:cf:7f:aa:bb:cc"
std::string read_mac(ESPLoader& esp);

api::WriteResult writeFlash(ESPLoader& esp, const api::WriteFlashRequest& request, const FlashSizeState& flash);
// `starting` runs once the range is checked, before the first byte is asked for (the
// command line opens its file there, so a missing folder shows before a long read);
// `deliver` gets the data once they arrived whole and matched their digest, before the
// closing "Read ..." line.
QByteArray readFlash(ESPLoader& esp, const api::ReadFlashRequest& request, const FlashSizeState& flash,
    const std::function<void()>& starting = nullptr, const std::function<void(const QByteArray&)>& deliver = nullptr);
void eraseFlash(ESPLoader& esp);
void eraseRegion(ESPLoader& esp, uint32_t address, uint32_t size, const FlashSizeState& flash);
void verifyFlash(ESPLoader& esp, const api::VerifyRequest& request, const FlashSizeState& flash);
// Leaves the chip as asked once the work is done: "Hard resetting via RTS pin...",
// "Soft resetting..." or "Staying in bootloader.".
void after_action(ESPLoader& esp, api::ResetMode mode);

} // namespace romflash
