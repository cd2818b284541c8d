#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan) into build-fuzz/ and runs
# each of them, starting from its seed corpus in fuzz/corpus/<target>/. Fails when any
# target finds a crash, a hang, a leak or a broken property; the input is then left in
# build-fuzz/artifacts/<target>/.
#
#   scripts/fuzz.sh            # fixed seed and a fixed number of runs per target: the
#                              # same commit gives the same result on any machine (CI)
#   scripts/fuzz.sh 600        # a campaign: 600 s per target, random seeds, and the
#                              # corpus grows across campaigns in build-fuzz/corpus/
#   TARGETS="slip_command feed" scripts/fuzz.sh 60
#
# Every run first replays the inputs found earlier (build-fuzz/artifacts/<target>/):
# those that now pass are saved under fuzz/regressions/<target>/, so the normal test
# suite replays them from then on; those that still fail fail the run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_PER_TARGET=${1:-}
BUILD_DIR=${BUILD_DIR:-build-fuzz}
JOBS=${JOBS:-2}
SEED=${FUZZ_SEED:-1}
# Runs per target in the fixed mode: about 30 s each on one core of the 2-core CI
# machine, so the whole step (two targets at a time) stays within about 3 minutes.
declare -A RUNS=(
  [slip_command]=150000 [firmware_image]=400000 [elf_reader]=800000 [elf2image]=15000
  [shell_words]=600000 [conversions]=1000000 [parse_args]=300000 [feed]=1000000 [stub_core]=4000
)
ALL_TARGETS="slip_command firmware_image elf_reader elf2image shell_words conversions parse_args feed stub_core"
TARGETS=${TARGETS:-$ALL_TARGETS}

cmake -S fuzz -B "$BUILD_DIR" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD_DIR" -j"$JOBS" --target $(for t in $TARGETS; do printf 'fuzz_%s ' "$t"; done)

# A binary that names its checkout folder lays out its constants by the folder name's
# length, so the fixed mode could explore differently in another checkout (the build maps
# source paths away; a new kind of path string would need the same).
named_folder=()
for t in $TARGETS; do
  if grep -qaF "$ROOT/" "$BUILD_DIR/bin/fuzz_$t"; then named_folder+=("fuzz_$t"); fi
done

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/fuzz/sanitizers/lsan.supp:print_suppressions=0"

asan_for() {
  # Qt 5.15's JSON parser itself leaks a few bytes on a duplicate key (a five-line
  # program calling QJsonDocument::fromJson shows it); leak checking would only ever
  # stop the feed target there, so it is off for that target alone.
  if [ "$1" = feed ]; then echo "${ASAN_OPTIONS/detect_leaks=1/detect_leaks=0}"; else echo "$ASAN_OPTIONS"; fi
}

# Replays the earlier findings of one target; saves the fixed ones as regressions.
# Prints the names of those that still fail.
replay_findings() {
  local t=$1 artifacts="$BUILD_DIR/artifacts/$1" f
  for f in "$artifacts"/*; do
    [ -f "$f" ] || continue
    # An input that merely ran slowly (on a busy machine) is no finding.
    case "$(basename "$f")" in slow-unit-*) rm -f "$f" && continue ;; esac
    if ASAN_OPTIONS="$(asan_for "$t")" "$BUILD_DIR/bin/fuzz_$t" "$f" >/dev/null 2>&1; then
      mkdir -p "fuzz/regressions/$t"
      cp "$f" "fuzz/regressions/$t/$(basename "$f")"
      rm -f "$f"
      echo "saved $f as fuzz/regressions/$t/$(basename "$f") (it passes now)" >&2
    else
      echo "$f"
    fi
  done
}

# Runs one target; writes "<executions> <ok|FAILED> <coverage>" to $BUILD_DIR/result_<target>.
fuzz_one() {
  local t=$1 artifacts="$BUILD_DIR/artifacts/$1" log="$BUILD_DIR/fuzz_$1.log" result
  mkdir -p "$artifacts"
  local common=(-timeout=30 -rss_limit_mb=2048 -max_len=20000 -print_final_stats=1)
  if [ -n "$SECONDS_PER_TARGET" ]; then
    # A campaign keeps what it learnt for the next one.
    mkdir -p "$BUILD_DIR/corpus/$t"
    # New inputs go to the work corpus; the checked-in seeds are only read.
    if ASAN_OPTIONS="$(asan_for "$t")" "$BUILD_DIR/bin/fuzz_$t" "$BUILD_DIR/corpus/$t" "fuzz/corpus/$t" \
        -max_total_time="$SECONDS_PER_TARGET" -artifact_prefix="$artifacts/" "${common[@]}" >"$log" 2>&1; then
      result=ok
    else
      result=FAILED
    fi
  else
    # The fixed mode starts from the checked-in seeds alone every time. libFuzzer's
    # mutations also draw on values the code compared, stack and heap addresses among
    # them, and on Qt's hash order. So the target runs without address randomisation,
    # with a fixed hash seed, no corpus reload (it goes by time), and with an environment
    # and arguments that are the same bytes in every checkout: the program's arguments
    # and environment sit at the top of its stack, and a longer folder name or one more
    # variable would shift every stack address the mutations learn from. Newly covered
    # functions are not printed (their source paths, looked up at run time, take heap
    # space of the checkout's path length). The seeds go in
    # as a sorted list, not a folder, whose order would be the file system's.
    rm -rf "$BUILD_DIR/fixed-corpus/$t" "$BUILD_DIR/seeds/$t"
    mkdir -p "$BUILD_DIR/fixed-corpus/$t" "$BUILD_DIR/seeds"
    cp -r "fuzz/corpus/$t" "$BUILD_DIR/seeds/$t"
    (cd "$BUILD_DIR" && find "seeds/$t" -type f | LC_ALL=C sort | paste -sd, >"seeds/$t.list")
    if (cd "$BUILD_DIR" && env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8 QT_HASH_SEED=0 \
        ASAN_OPTIONS="$(asan_for "$t")" UBSAN_OPTIONS="$UBSAN_OPTIONS" \
        LSAN_OPTIONS="suppressions=lsan.supp:print_suppressions=0" \
        setarch "$(uname -m)" -R "./bin/fuzz_$t" "fixed-corpus/$t" -seed_inputs="@seeds/$t.list" \
        -runs="${RUNS[$t]}" -seed="$SEED" -reload=0 -print_funcs=0 -artifact_prefix="artifacts/$t/" "${common[@]}") \
        >"$log" 2>&1; then
      result=ok
    else
      result=FAILED
    fi
  fi
  # The coverage reached (edges, features, corpus size) shows that two fixed runs of one
  # commit explored the same inputs, not just as many.
  echo "$(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || echo "?") $result" \
    "$(grep -ao 'DONE *cov: [0-9]* ft: [0-9]* corp: [0-9]*' "$log" | tail -n 1 | sed 's/DONE *//' || true)" \
    >"$BUILD_DIR/result_$t"
}

# The fixed runs read the leak suppressions by a relative name from the build folder.
# Copied once here: targets run in parallel, and two copies to one new name race (the
# loser's cp fails, and with it that target).
cp fuzz/sanitizers/lsan.supp "$BUILD_DIR/lsan.supp"

stale=()
for t in $TARGETS; do
  while IFS= read -r f; do stale+=("$f"); done < <(replay_findings "$t")
done

if [ -n "$SECONDS_PER_TARGET" ]; then
  echo "== each target for ${SECONDS_PER_TARGET}s, $JOBS at a time"
else
  echo "== each target for a fixed number of runs (seed $SEED), $JOBS at a time"
fi
running=0
for t in $TARGETS; do
  rm -f "$BUILD_DIR/result_$t"
  fuzz_one "$t" &
  running=$((running + 1))
  if ((running >= JOBS)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=()
summary=()
for t in $TARGETS; do
  read -r execs result coverage <"$BUILD_DIR/result_$t" || { execs="?"; result=FAILED; coverage=""; }
  if [ "$result" != ok ]; then
    failed+=("$t")
    echo "-- fuzz_$t:"
    tail -n 40 "$BUILD_DIR/fuzz_$t.log"
  fi
  summary+=("$(printf '%-16s %12s executions  %-6s %s' "$t" "$execs" "$result" "$coverage")")
done

echo
printf '%s\n' "${summary[@]}"
if ((${#stale[@]})); then
  echo "earlier findings that still fail: ${stale[*]}"
fi
if ((${#named_folder[@]})); then
  echo "warning: ${named_folder[*]} contain the path $ROOT/ (strings -a BINARY | grep -F '$ROOT/' shows where);" \
    "the fixed runs may then differ between checkouts"
fi
if ((${#failed[@]})) || ((${#stale[@]})); then
  echo "fuzzing found problems in: ${failed[*]} ${stale[*]} (inputs in $BUILD_DIR/artifacts/)"
  exit 1
fi
