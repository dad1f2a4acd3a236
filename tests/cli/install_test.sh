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
out=$(LD_LIBRARY_PATH=$prefix/$libdir "$work/c-consumer" "$work/pools")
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
