#pragma once
// The chip operations behind the sub-commands. The flash ones turn the parsed
// arguments into requests for the shared flash operations (api/flash_operations.h).
#include "api/engine.h"
#include "api/flash_operations.h"
#include "commands/args.h"

#include <string>
#include <vector>

namespace romflash {

class ESPLoader;

// The session's flash size as the arguments hold it (after the front end configured it).
FlashSizeState flashSizeOf(const Args& args);
// The contents of the address/file pairs, read whole.
std::vector<api::FlashImage> imagesOf(const Args& args);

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
