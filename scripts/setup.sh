#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine. Safe to run again:
# packages already present are not fetched twice.
set -euo pipefail
PACKAGES=(
  build-essential cmake pkg-config dpkg-dev
  qtbase5-dev qtbase5-dev-tools libqt5serialport5-dev
  libgtest-dev googletest zlib1g-dev libdeflate-dev
  gcc-xtensa-lx106 binutils-xtensa-lx106 qemu-system-misc
  xvfb xauth python3 ser2net
  clang libclang-rt-14-dev clang-format
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  # Recommends would pull in much that is never used here (the emulator's alone bring
  # speech recognition and desktop services).
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
