#pragma once
// The engine commands that work on files alone: show an image's contents, build a
// version 1 image from raw segment files, and convert an ELF program into an image.
#include "commands/args.h"

namespace romflash {

void image_info(const Args& args);
void make_image(const Args& args);
void elf2image(const Args& args);

} // namespace romflash
