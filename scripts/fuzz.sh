#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan) into build-fuzz/ and runs
# each for a bounded time, starting from its seed corpus in fuzz/corpus/<target>/.
# Fails when any target finds a crash, a hang, a leak or a broken property; the input
# is then left in build-fuzz/artifacts/<target>/ (copy it to fuzz/regressions/<target>/
# once fixed, so the normal test suite replays it).
#
#   scripts/fuzz.sh            # 20 s per target (what CI runs)
#   scripts/fuzz.sh 600        # a longer campaign: 10 minutes per target
#   TARGETS="slip_command feed" scripts/fuzz.sh 60
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_PER_TARGET=${1:-20}
BUILD_DIR=${BUILD_DIR:-build-fuzz}
JOBS=${JOBS:-2}
ALL_TARGETS="slip_command firmware_image elf_reader elf2image shell_words conversions parse_args feed stub_core"
TARGETS=${TARGETS:-$ALL_TARGETS}

cmake -S fuzz -B "$BUILD_DIR" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD_DIR" -j"$JOBS" --target $(for t in $TARGETS; do printf 'fuzz_%s ' "$t"; done)

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/fuzz/sanitizers/lsan.supp:print_suppressions=0"

failed=()
summary=()
for t in $TARGETS; do
  work="$BUILD_DIR/corpus/$t"
  artifacts="$BUILD_DIR/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  log="$BUILD_DIR/fuzz_$t.log"
  echo "== fuzz_$t for ${SECONDS_PER_TARGET}s"
  asan="$ASAN_OPTIONS"
  # Qt 5.15's JSON parser itself leaks a few bytes on a duplicate key (a five-line
  # program calling QJsonDocument::fromJson shows it); leak checking would only ever
  # stop the feed target there, so it is off for that target alone.
  [ "$t" = feed ] && asan="${asan/detect_leaks=1/detect_leaks=0}"
  # New inputs go to the work corpus; the checked-in seeds are only read.
  if ASAN_OPTIONS="$asan" "$BUILD_DIR/bin/fuzz_$t" "$work" "fuzz/corpus/$t" \
      -max_total_time="$SECONDS_PER_TARGET" -timeout=30 -rss_limit_mb=2048 -max_len=20000 \
      -artifact_prefix="$artifacts/" -print_final_stats=1 >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    failed+=("$t")
    tail -n 40 "$log"
  fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || echo "?")
  summary+=("$(printf '%-16s %12s executions  %s' "$t" "$execs" "$result")")
done

echo
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "fuzzing found problems in: ${failed[*]} (inputs in $BUILD_DIR/artifacts/)"
  exit 1
fi
