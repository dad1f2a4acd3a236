#!/usr/bin/env bash
# The shared library's dynamic symbol table defines the C interface's qrln_* functions and
# nothing else: no engine internals, no C++ runtime pieces that a program could bind to.
#   exported_symbols.sh LIBRARY
set -euo pipefail
lib=${1:?usage: exported_symbols.sh LIBRARY}
symbols=$(nm -D --defined-only "$lib" | awk 'NF >= 3 {print $3}')
if [ -z "$symbols" ]; then
  echo "$lib defines no dynamic symbols" >&2
  exit 1
fi
others=$(grep -v '^qrln_' <<<"$symbols" || true)
if [ -n "$others" ]; then
  echo "$lib exports more than qrln_*:" >&2
  echo "$others" >&2
  exit 1
fi
grep -qx 'qrln_pool_open' <<<"$symbols" || { echo "$lib does not export qrln_pool_open" >&2; exit 1; }
