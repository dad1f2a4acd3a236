#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds and runs a C program found through
# pkg-config and a C++ program found through find_package(quorlane), and the installed command.
# Arguments: build tree, libdir (relative), C compiler, C++ compiler, extra compile/link flags.
set -euo pipefail
build=$1 libdir=$2 cc=$3 cxx=$4 flags=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

# The library carries its soname, with the usual links beside it.
[ -f "$prefix/$libdir/libquorlane.so.0" ] || fail "libquorlane.so.0 not installed"
[ -L "$prefix/$libdir/libquorlane.so" ] || fail "libquorlane.so link not installed"
soname=$(objdump -p "$prefix/$libdir/libquorlane.so" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libquorlane.so.0" ] || fail "soname is '$soname'"
for h in quorlane.h quorlane.hpp; do [ -f "$prefix/include/$h" ] || fail "$h not installed"; done

mkdir -p "$work/pools"
expect_message() {  # $1: output, $2: data text, $3: what
  case "$1" in
    "{\"data\":$2,\"meta\":{\"tags\":[\"installed\"]},\"seq\":1,\"time\":\""*"Z\"}") ;;
    *) fail "$3 printed: $1" ;;
  esac
}

# C, through pkg-config.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# shellcheck disable=SC2046,SC2086
"$cc" -std=c11 -Wall -Wextra -Werror $flags -o "$work/c-consumer" "$here/install/consumer.c" \
  $(pkg-config --cflags --libs quorlane)
# Outside the loader's directories, the .pc gives the program a run path: no LD_LIBRARY_PATH.
out=$(env -u LD_LIBRARY_PATH "$work/c-consumer" "$work/pools")
expect_message "$out" '{"from":"c"}' "C consumer"
objdump -p "$work/c-consumer" | grep -q 'NEEDED *libquorlane.so.0' || fail "C consumer does not need libquorlane.so.0"

# C++, through find_package.
cmake -S "$here/install" -B "$work/cpp-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/cpp-build" >/dev/null
out=$("$work/cpp-build/consumer" "$work/pools")
expect_message "$out" '{"from":"c++"}' "C++ consumer"

# The installed command finds its library and reads what the programs wrote.
out=$("$prefix/bin/quorlane" --dir "$work/pools" get c-consumer 1)
expect_message "$out" '{"from":"c"}' "installed quorlane"
echo "install test: ok"

# make install's way (DESTDIR staging under another prefix): the manual page renders and names
# every command and option the command has, the bash completion file offers the pools of the
# pool directory, the licence is named, and the recorded list removes every file again.
dest=$work/dest
DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null
sed "s|^|$dest|" "$build/install_manifest.txt" >"$work/installed-files.txt"
man1=$dest/usr/share/man/man1/quorlane.1
[ -f "$man1" ] || fail "manual page not installed"
rendered=$(MANWIDTH=80 man -l "$man1" 2>"$work/man.err") || fail "man -l failed: $(cat "$work/man.err")"
[ ! -s "$work/man.err" ] || fail "man -l complained: $(cat "$work/man.err")"
warnings=$(groff -man -ww -z "$man1" 2>&1) || true
[ -z "$warnings" ] || fail "groff warnings in the manual page: $warnings"
quorlane=$dest/usr/bin/quorlane
commands=$("$quorlane" --help | awk '/^Subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1}')
[ -n "$commands" ] || fail "no commands found in quorlane --help"
for c in $commands; do
  grep -q "^\.SS \"$c " "$man1" || grep -q "^\.SS $c\$" "$man1" || fail "manual page lacks command $c"
  for opt in $("$quorlane" "$c" --help | grep -oE '^  (-[a-z],)?--[a-z0-9-]+' | sed 's/.*--/--/'); do
    man_opt=$(printf '%s' "$opt" | sed 's/-/\\\\-/g')
    grep -q -- "$man_opt" "$man1" || fail "manual page lacks $opt of $c"
  done
done
for section in "EXIT STATUS" DIAGNOSTICS; do
  grep -q "^\.SH $section" "$man1" || fail "manual page lacks $section"
done
case $rendered in *"quorlane: MESSAGE (kind KIND[, path PATH])"*) ;; *) fail "manual page lacks the error format" ;; esac

completion=$dest/usr/share/bash-completion/completions/quorlane
[ -f "$completion" ] || fail "bash completion not installed"
mkdir -p "$work/completion-pools"
"$quorlane" --dir "$work/completion-pools" create alpha >/dev/null
"$quorlane" --dir "$work/completion-pools" create beta >/dev/null
offered=$(bash -c '
  source "$1"
  complete -p quorlane >/dev/null || exit 3
  COMP_WORDS=(quorlane --dir "$2" get "")
  COMP_CWORD=4
  _quorlane
  printf "%s\n" "${COMPREPLY[@]}"
  COMP_WORDS=(quorlane fo)
  COMP_CWORD=1
  _quorlane
  printf "%s\n" "${COMPREPLY[@]}"
  COMP_WORDS=(quorlane export p --since-t)
  COMP_CWORD=3
  _quorlane
  printf "%s\n" "${COMPREPLY[@]}"
' _ "$completion" "$work/completion-pools") || fail "bash cannot source the completion file"
[ "$offered" = "$(printf 'alpha\nbeta\nfollow\n--since-time')" ] || fail "completion offered: $offered"
"$quorlane" --dir "$work/completion-pools" rm alpha beta

# In a system directory the loader finds the library itself: no run path.
! grep -q rpath "$dest"/usr/lib*/pkgconfig/quorlane.pc "$dest"/usr/lib*/*/pkgconfig/quorlane.pc 2>/dev/null ||
  fail "quorlane.pc of a system prefix sets a run path"
grep -qx "License: MIT" "$dest/usr/lib/pkgconfig/quorlane.pc" 2>/dev/null ||
  grep -qx "License: MIT" "$dest"/usr/lib*/*/pkgconfig/quorlane.pc 2>/dev/null || fail "quorlane.pc names no licence"
grep -rq 'set(quorlane_LICENSE "MIT")' "$dest"/usr/lib*/ || fail "the CMake package names no licence"
[ -f "$dest/usr/share/doc/quorlane/LICENSE" ] || fail "LICENSE not installed"

bash "$here/../../scripts/uninstall.sh" "$work/installed-files.txt" >/dev/null
left=$(find "$dest" -type f -o -type l)
[ -z "$left" ] || fail "uninstall left: $left"
echo "install test: make install's tree ok"
