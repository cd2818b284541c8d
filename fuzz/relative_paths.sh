#!/usr/bin/env bash
# Compiler launcher of the fuzz build: runs the compiler with every path inside the
# checkout made relative to the folder it compiles in. Source paths end up in the binary
# (sanitizer source locations and type names, ASan's global descriptors, lambda names,
# __FILE__); with absolute paths their length moved every constant's address, and with it
# what libFuzzer learnt from compared addresses, so two checkouts of one commit explored
# different inputs. clang 14 has no prefix map that reaches all of these.
#
#   relative_paths.sh ROOT COMPILER ARGS...
root=${1%/}
shift
rel=$(realpath -m --relative-to="$PWD" "$root")
args=()
# A path starts an argument or follows an option's name (-I/x, -isystem=/x); elsewhere the
# same characters can be part of another path (an object file's name spells out its
# source's folder).
for a in "$@"; do
  case "$a" in
    "$root"/*) a="$rel/${a#"$root"/}" ;;
    -*"$root"/*)
      opt=${a%%"$root"/*}
      case "$opt" in
        -[A-Za-z]* | *=) [[ $opt == *[/.]* ]] || a="$opt$rel/${a#"$opt$root"/}" ;;
      esac
      ;;
  esac
  args+=("$a")
done
exec "${args[@]}"
