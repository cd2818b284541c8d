#!/bin/sh
# Builds the fake boot ROM for running the ESP8266 stub under QEMU.
# Usage: build.sh <source root> <work dir> <output elf>
set -eu
root=$1
out=$2
elf=$3
here="$root/tools/emu"
CC=${XTENSA_CC:-xtensa-lx106-elf-gcc}
mkdir -p "$out"
python3 "$here/gen_entries.py" "$here/rom_functions.txt" "$root/stub/esp8266/rom.ld" "$root/stub/esp8266/hw_regs.h" "$out/entries.S"
CFLAGS="-std=gnu99 -Os -Wall -Wextra -Werror -nostdlib -ffreestanding -fno-builtin -mlongcalls \
  -fno-tree-loop-distribute-patterns -ffunction-sections -fdata-sections -g \
  -I$here/include -I$here -I$root/stub/include -I$root/stub/core"
$CC $CFLAGS -c -o "$out/emu_hw.o" "$here/emu_hw.c"
$CC $CFLAGS -c -o "$out/fakerom.o" "$here/fakerom.c"
$CC $CFLAGS -c -o "$out/interrupts.o" "$here/interrupts.c"
$CC $CFLAGS -c -o "$out/flash_busy.o" "$here/flash_busy.c"
$CC $CFLAGS -c -o "$out/md5.o" "$root/stub/host/md5.c"
$CC $CFLAGS -c -o "$out/entries.o" "$out/entries.S"
# The ROM entries of the erase functions reach them through flash_busy.c,
# which makes them take the flash's time.
$CC $CFLAGS -o "$elf" "$out/entries.o" "$out/emu_hw.o" "$out/fakerom.o" "$out/interrupts.o" "$out/flash_busy.o" \
  "$out/md5.o" -Wl,-T,"$here/fakerom.ld" -Wl,-Map,"$out/fakerom.map" \
  -Wl,--wrap=fake_SPIEraseSector,--wrap=fake_SPIEraseBlock,--wrap=fake_SPIEraseChip -lgcc
