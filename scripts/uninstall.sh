#!/usr/bin/env bash
# Removes what an install wrote, as its manifest lists it (one path a line, DESTDIR included),
# then the directories of quorlane's own that are left empty. Usage: scripts/uninstall.sh MANIFEST
set -euo pipefail
manifest=${1:?usage: uninstall.sh MANIFEST}
if [ ! -f "$manifest" ]; then
  echo "uninstall: $manifest not found: nothing was installed from this build tree" >&2
  exit 1
fi
while IFS= read -r path || [ -n "$path" ]; do
  [ -n "$path" ] || continue
  if [ -e "$path" ] || [ -L "$path" ]; then
    rm -f -- "$path"
    echo "removed $path"
  fi
  # Only directories named for quorlane go with it; shared ones (lib, bin, man1) stay.
  dir=$(dirname -- "$path")
  while [ "$(basename -- "$dir")" = quorlane ] && rmdir -- "$dir" 2>/dev/null; do
    dir=$(dirname -- "$dir")
  done
done <"$manifest"
rm -f -- "$manifest"
