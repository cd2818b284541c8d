#!/bin/sh
# Builds the ESP8266 flasher stub ELF and writes its record (C source).
# Usage: build.sh <work dir> <record output .c>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
stub=$(dirname "$here")
out=$1
record=$2
CC=${XTENSA_CC:-xtensa-lx106-elf-gcc}
mkdir -p "$out"
CFLAGS="-std=c99 -Os -Wall -Wextra -Werror -nostdlib -ffreestanding -mlongcalls \
  -ffunction-sections -fdata-sections -fno-jump-tables -fno-common -g0 \
  -I$stub/include -I$stub/core -I$here"
# Fixed order and relative names keep the output independent of the checkout path.
cd "$stub"
$CC $CFLAGS -o "$out/stub_esp8266.elf" \
  esp8266/entry.S esp8266/main.c esp8266/hal_esp8266.c esp8266/hw_regs.c core/stub_core.c core/inflate.c core/deflate.c \
  -Wl,-T,"$here/stub.ld" "$here/rom.ld" -Wl,--gc-sections -Wl,--emit-relocs -Wl,-Map,"$out/stub_esp8266.map"
python3 "$stub/tools/mkrecord.py" "$out/stub_esp8266.elf" lumorizer_stub_esp8266 "$record"
