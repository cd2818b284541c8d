#!/usr/bin/env bash
# Builds everything with AddressSanitizer + UndefinedBehaviorSanitizer (and leak
# checking) into build-asan/ and runs the whole test suite under them.
# Any sanitizer report ends the test that hit it with a failure.
#
#   scripts/sanitize.sh                 # configure, build, run every test
#   BUILD_DIR=/tmp/asan JOBS=4 scripts/sanitize.sh
#   scripts/sanitize.sh -R 'cli\.'      # extra arguments go to ctest
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build-asan}
JOBS=${JOBS:-2}

SAN_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake -S . -B "$BUILD_DIR" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$SAN_FLAGS" \
  -DCMAKE_CXX_FLAGS="$SAN_FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null

# Test discovery runs the test programs at build time, so the options apply there too.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_init_order=1:check_initialization_order=1:detect_stack_use_after_return=0:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Leaks inside system libraries (fontconfig, the X/offscreen platform plug-in) are not ours.
export LSAN_OPTIONS="suppressions=$ROOT/fuzz/sanitizers/lsan.supp:print_suppressions=0"
export QT_QPA_PLATFORM=offscreen

cmake --build "$BUILD_DIR" -j"$JOBS"
cd "$BUILD_DIR"
# Sanitized programs run 2-5 times slower: generous per-test limit.
status=0
ctest --output-on-failure -j"$JOBS" --timeout 1200 "$@" || status=$?
if [ "$status" != 0 ]; then
  echo "Why the failing tests failed (sanitized build):"
  "$ROOT/scripts/failure_digest.sh" .
  exit "$status"
fi
