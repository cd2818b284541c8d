#pragma once
// The chip operations behind the sub-commands, and the helpers they share.
#include "commands/args.h"

#include <QByteArray>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <string>

namespace romflash {

class ESPLoader;

// JEDEC capacity byte -> flash size name.
const std::map<uint8_t, std::string>& DETECTED_FLASH_SIZES();

uint32_t flash_size_bytes(const std::string& size);
QByteArray pad_to(const QByteArray& data, int alignment, char padCharacter = '\xFF');
void detect_flash_size(ESPLoader& esp, Args& args);
// The flash chip's size as its JEDEC identification tells it (already known when the
// front end detected it): size name and bytes; nothing for an unknown capacity code.
using FlashExtent = std::optional<std::pair<std::string, uint32_t>>;
FlashExtent detected_flash(ESPLoader& esp, const Args& args);
QByteArray _update_image_flash_params(ESPLoader& esp, uint32_t address, const Args& args, const QByteArray& image);

void write_flash(ESPLoader& esp, Args& args);
void read_flash(ESPLoader& esp, Args& args);
void erase_flash(ESPLoader& esp, Args& args);
void erase_region(ESPLoader& esp, Args& args);
void verify_flash(ESPLoader& esp, Args& args);

void load_ram(ESPLoader& esp, Args& args);
void read_mem(ESPLoader& esp, Args& args);
void write_mem(ESPLoader& esp, Args& args);
void dump_mem(ESPLoader& esp, Args& args);
std::string read_mac(ESPLoader& esp, Args& args);
void chip_id(ESPLoader& esp, Args& args);
void run(ESPLoader& esp, Args& args);
void flash_id(ESPLoader& esp, Args& args);
void read_flash_status(ESPLoader& esp, Args& args);
void write_flash_status(ESPLoader& esp, Args& args);

void version(Args& args);

} // namespace romflash
