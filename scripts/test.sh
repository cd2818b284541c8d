#!/usr/bin/env bash
# Set-up, build and the whole test suite; then the same suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, and a fixed-length run of every fuzz target (fixed seed and run count).
# SKIP_SANITIZERS=1 / SKIP_FUZZ=1 leave those two steps out for a quick local run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/format.sh --check
scripts/build.sh
status=0
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure -j"$(nproc)" --timeout 600) || status=$?
if [ "$status" != 0 ]; then
  echo "Why the failing tests failed:"
  scripts/failure_digest.sh "${BUILD_DIR:-build}"
  exit "$status"
fi
if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  BUILD_DIR=build-asan scripts/sanitize.sh
fi
if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  BUILD_DIR=build-fuzz scripts/fuzz.sh
fi
