#!/usr/bin/env bash
# The layering rule, checked on the sources: data flows from the C interface (src/abi) to the
# message layer (src/msg) to the engine (src/core), and from the message layer to the JSON code
# (src/json) and the document format (lite3/); nothing includes a layer above it. The engine
# includes only its own headers, the JSON code only itself, the engine's Error record and lite3,
# the document format only itself, the public headers (include/) only themselves. The doctor's
# checks (src/doctor) stand beside the C interface, over the message layer. An include is resolved the way the build resolves it (beside the file, then
# src/, the tree's root and include/); what resolves to no file of the tree is a system header.
#
#   include_boundaries.sh ROOT     check the tree at ROOT
#   include_boundaries.sh --self   check that planted violations in a scratch tree are found
set -euo pipefail

# Prints the tree-relative path an include resolves to, or nothing for a system header.
resolve() {
  local root=$1 file=$2 quote=$3 name=$4 candidates=()
  [ "$quote" = '"' ] && candidates+=("$(dirname "$file")/$name")
  candidates+=("$root/src/$name" "$root/$name" "$root/include/$name")
  local c
  for c in "${candidates[@]}"; do
    if [ -f "$c" ]; then
      c=$(realpath -m "$c")
      echo "${c#"$(realpath -m "$root")"/}"
      return
    fi
  done
}

# check ROOT DIR ALLOWED_REGEX: every include of a file under DIR that resolves inside the tree
# must match ALLOWED_REGEX (tree-relative). Prints each violation; returns 1 when there was one.
check() {
  local root=$1 dir=$2 allowed=$3 bad=0 file line quote name target
  while IFS= read -r -d '' file; do
    while IFS= read -r line; do
      [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\"\<])([^\"\>]+)[\"\>] ]] || continue
      quote=${BASH_REMATCH[1]} name=${BASH_REMATCH[2]}
      target=$(resolve "$root" "$file" "$quote" "$name")
      if [ -z "$target" ]; then
        # A quoted include names a file of the tree; one that is not there is not a system header.
        [ "$quote" = '"' ] || continue
        target="(not in the tree)"
      fi
      if ! [[ $target =~ $allowed ]]; then
        echo "${file#"$root"/}: includes $name, which is $target" >&2
        bad=1
      fi
    done <"$file"
  done < <(find "$root/$dir" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' \) -print0)
  return $bad
}

check_tree() {
  local root=$1 status=0
  check "$root" src/core '^src/core/' || status=1
  check "$root" lite3 '^lite3/' || status=1
  check "$root" src/json '^(src/json/|src/core/(error|result)\.h$|lite3/)' || status=1
  check "$root" src/msg '^(src/(msg|json|core)/|lite3/)' || status=1
  check "$root" src/doctor '^(src/(doctor|msg|json|core)/|lite3/)' || status=1
  check "$root" src/abi '^(src/(abi|msg|json|core)/|lite3/|include/)' || status=1
  check "$root" include '^include/' || status=1
  return $status
}

if [ "${1:-}" = "--self" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/src/core" "$scratch/src/json" "$scratch/src/msg" "$scratch/src/abi" "$scratch/src/doctor" "$scratch/lite3" \
    "$scratch/include"
  touch "$scratch/src/abi/handles.h" "$scratch/lite3/lite3.h" "$scratch/include/quorlane.h" \
    "$scratch/src/core/error.h" "$scratch/src/doctor/pool_doctor.h"
  printf '#include "core/pool.h"\n#include <string>\n' >"$scratch/src/core/pool.h"
  printf '#include "lite3/lite3.h"\n#include <stdint.h>\n' >"$scratch/lite3/build.c"
  printf '#include "core/error.h"\n#include "lite3/lite3.h"\n' >"$scratch/src/json/utf8.h"
  printf '#include "json/utf8.h"\n#include "core/pool.h"\n#include "lite3/lite3.h"\n' >"$scratch/src/msg/message.h"
  printf '#include "msg/message.h"\n#include "quorlane.h"\n' >"$scratch/src/abi/pool.cpp"
  printf '#include "quorlane.h"\n' >"$scratch/include/quorlane.hpp"
  printf '#include "msg/message.h"\n#include "core/pool.h"\n' >"$scratch/src/doctor/pool_doctor.cpp"
  check_tree "$scratch" || { echo "a clean tree was refused" >&2; exit 1; }
  # Each planted include on its own must be found.
  planted=(
    'src/core/a.cpp|#include "msg/message.h"'
    'src/core/b.cpp|#include "lite3/lite3.h"'
    'src/core/c.cpp|#include <quorlane.h>'
    'src/core/d.cpp|#include "../msg/message.h"'
    'src/core/e.cpp|#include "core/missing.h"'
    'src/core/h.cpp|#include "json/utf8.h"'
    'lite3/f.c|#include "msg/message.h"'
    'lite3/g.c|#include "quorlane.h"'
    'lite3/i.c|#include "json/utf8.h"'
    'src/json/j.cpp|#include "msg/message.h"'
    'src/json/k.cpp|#include "core/pool.h"'
    'src/json/l.cpp|#include "quorlane.h"'
    'src/msg/m.cpp|#include "abi/handles.h"'
    'src/msg/n.cpp|#include <quorlane.h>'
    'src/msg/o.cpp|#include "doctor/pool_doctor.h"'
    'src/doctor/p.cpp|#include "abi/handles.h"'
    'src/abi/q.cpp|#include "doctor/pool_doctor.h"'
    'include/r.hpp|#include "msg/message.h"'
  )
  for p in "${planted[@]}"; do
    file=$scratch/${p%%|*}
    printf '%s\n' "${p#*|}" >"$file"
    if check_tree "$scratch" 2>/dev/null; then
      echo "not found: ${p#*|} in ${p%%|*}" >&2
      exit 1
    fi
    rm "$file"
  done
  exit 0
fi

check_tree "$(realpath "${1:?usage: include_boundaries.sh ROOT | --self}")"
