#!/bin/sh
# Builds the ESP32 flasher stub ELF and writes its record (C source).
# Usage: build.sh <work dir> <record output .c>
#
# Debian has no ESP32 compiler; the ESP8266's builds it. The ESP32's LX6 core
# runs the LX106 base instruction set, and the code uses the CALL0 ABI
# throughout; entry.S bridges to the windowed ROM (see there and README.md).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
stub=$(dirname "$here")
out=$1
record=$2
CC=${XTENSA_CC:-xtensa-lx106-elf-gcc}
mkdir -p "$out"
CFLAGS="-std=c99 -Os -Wall -Wextra -Werror -nostdlib -ffreestanding -fno-builtin \
  -fno-tree-loop-distribute-patterns -ffunction-sections -fdata-sections -fno-jump-tables \
  -fno-common -g0 -DSTUB_REPLY_AFTER_WORK -I$stub/include -I$stub/core -I$here -I$here/libc"
# Fixed order and relative names keep the output independent of the checkout path.
cd "$stub"
$CC $CFLAGS -o "$out/stub_esp32.elf" \
  esp32/entry.S esp32/main.c esp32/hal_esp32.c esp32/hw_regs.c esp32/libc.c \
  core/stub_core.c core/inflate.c core/deflate.c host/md5.c \
  -Wl,-T,"$here/stub.ld" "$here/rom.ld" -Wl,--gc-sections -Wl,--emit-relocs \
  -Wl,-Map,"$out/stub_esp32.map" -save-temps=obj
python3 "$stub/tools/mkrecord.py" "$out/stub_esp32.elf" lumorizer_stub_esp32 "$record" stub_esp32_rebuild
