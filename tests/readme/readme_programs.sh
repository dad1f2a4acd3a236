#!/usr/bin/env bash
# Compiles and runs every code block of the README that is a complete program (a c or cpp block
# with a main function) against the build tree, each twice in a fresh directory with a fresh HOME
# (the second run finds what the first one made), so that the guide cannot drift from the library.
# Arguments: README, include directory, directory of libquorlane.so, C compiler, C++ compiler,
# extra compile/link flags.
set -euo pipefail
readme=$1 include=$2 libdir=$(cd "$3" && pwd) cc=$4 cxx=$5 flags=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "readme programs: $*" >&2; exit 1; }

# Each fenced block of language c or cpp into its own file: block-N.c / block-N.cpp.
awk -v dir="$work" '
  /^```(c|cpp)$/ { lang = substr($0, 4); n++; file = dir "/block-" n "." lang; printf "" > file; next }
  /^```/ { if (file != "") close(file); file = ""; next }
  file != "" { print >> file }
' "$readme"

programs=0
for src in "$work"/block-*; do
  grep -q 'int main(' "$src" || continue
  programs=$((programs + 1))
  exe=${src%.*}
  case $src in
    *.c) compile=("$cc" -std=c11 -Wall -Wextra -Werror) ;;
    *.cpp) compile=("$cxx" -std=c++17 -Wall -Wextra -Werror) ;;
  esac
  # shellcheck disable=SC2086
  "${compile[@]}" $flags -I"$include" -o "$exe" "$src" -L"$libdir" -lquorlane -Wl,-rpath,"$libdir" ||
    fail "$(basename "$src") does not compile"
  run=$work/run-$(basename "$exe")
  mkdir -p "$run/home"
  for attempt in 1 2; do
    out=$(cd "$run" && HOME=$run/home timeout 60 "$exe" 2>&1) ||
      fail "$(basename "$src") failed on run $attempt: $out"
    # Run 1 reads its own message back; run 2 both messages.
    reads=$(grep -c '^read ' <<<"$out" || true)
    [ "$reads" -eq "$attempt" ] || fail "$(basename "$src") read $reads messages on run $attempt: $out"
  done
  # Nothing outside the working directory: the pool directory under HOME stays untouched.
  [ -z "$(ls -A "$run/home")" ] || fail "$(basename "$src") wrote into HOME"
  # The pool's semaphore goes with the test.
  for pool in "$run"/*.quorlane; do
    name=$(printf '%s' "$(realpath "$pool")" | sha256sum | cut -c1-64)
    rm -f "/dev/shm/sem.qrln-$name"
  done
done
[ "$programs" -ge 2 ] || fail "found $programs complete programs in the README, expected the C and the C++ one"
echo "readme programs: $programs compiled and ran"
