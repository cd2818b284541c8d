#!/usr/bin/env bash
# Prints, for each test that failed in the last ctest run of a build directory, the few
# lines that say why: a QtTest FAIL! and its location, a GoogleTest failure, a
# sanitizer's report and the first frames of its stack. CI logs are often read from
# their end, where the full outputs (far above) are cut off.
#
#   scripts/failure_digest.sh build-asan
set -uo pipefail
log="${1:-build}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
  function flush() {
    if (name != "" && !passed && shown < 12) {
      # Many tests failing for one reason print it once.
      key = ""
      for (i = 1; i <= n; i++) {
        line = lines[i]
        gsub(/==[0-9]+==|0x[0-9a-f]+|\([0-9]+ms\)/, "", line)
        key = key "|" line
      }
      if (n > 0 && key in seen) {
        print "--- " name ": as " seen[key]
      } else {
        print "--- " name
        for (i = 1; i <= n; i++) print "    " lines[i]
        if (n == 0) print "    (no line of its output says why; see the full output above)"
        if (n > 0) seen[key] = name
      }
      shown++
    }
    name = ""; n = 0; passed = 0; frames = 0
  }
  / Test: / && /^[0-9]+\/[0-9]+ Test: / { flush(); name = $3; next }
  /^Test Passed\./ { passed = 1; next }
  name == "" || /^(Command|Directory): / { next }
  frames > 0 && /^ *#[0-9]+ 0x/ {
    if (n < 8) lines[++n] = substr($0, 1, 200)
    frames--
    next
  }
  /FAIL!|^ *Loc: \[|: Failure$|ERROR: (Address|Leak|Thread)Sanitizer|runtime error:|^SUMMARY: |Direct leak of|Indirect leak of|Test Fail Reason|\*\*\*Timeout/ {
    if (n < 8) lines[++n] = substr($0, 1, 200)
    if ($0 ~ /leak of|ERROR: AddressSanitizer|runtime error:/) frames = 4
  }
  END { flush() }
' "$log"
