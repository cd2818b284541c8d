#!/usr/bin/env bash
# Set-up, build, then start the desktop program (extra arguments go to it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec "${BUILD_DIR:-build}/bin/lumorizer" "$@"
