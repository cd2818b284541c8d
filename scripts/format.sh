#!/usr/bin/env bash
# Formats the tree's C and C++ sources with clang-format (.clang-format at the root).
#   scripts/format.sh           # rewrite files in place
#   scripts/format.sh --check   # change nothing; fail if any file is not formatted
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c' | grep -v '^resources/')
if [ "${1:-}" = --check ]; then
  clang-format --dry-run -Werror "${files[@]}"
  echo "clang-format: ${#files[@]} files formatted"
else
  clang-format -i "${files[@]}"
fi
