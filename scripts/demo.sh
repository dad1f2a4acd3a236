#!/usr/bin/env bash
# A walk through the quorlane command in a temporary pool directory: each command is printed
# before its output. Usage: scripts/demo.sh [path/to/quorlane] (default: build/cli/quorlane).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
quorlane=${1:-$root/build/cli/quorlane}
if [ ! -x "$quorlane" ]; then
  echo "demo: $quorlane not found; build first (make build)" >&2
  exit 1
fi
pools=$(mktemp -d)
# The pools go with their semaphores (quorlane rm), then the directory.
cleanup() {
  for pool in "$pools"/*.quorlane; do
    [ -e "$pool" ] && "$quorlane" rm --force "$pool" || true
  done
  rm -rf "$pools"
}
trap cleanup EXIT

# Shows a command line (q standing for quorlane), then runs it.
step() {
  printf '\n$ %s\n' "$(sed -e 's/^q /quorlane /' -e 's/| q /| quorlane /' <<<"$*")"
  eval "$@"
}
q() { "$quorlane" --dir "$pools" "$@"; }

echo "quorlane demo: every command below runs with --dir $pools (a temporary directory, removed at the end)"

step q create orders --size 256K
step q append orders "'{\"id\":1,\"item\":\"tea\",\"qty\":2}'" --tag new --tag web
step "printf '%s\n' '{\"id\":2,\"item\":\"coffee\",\"qty\":1}' '{\"id\":3,\"item\":\"cake\",\"price\":4.5}' '{\"id\":4,\"item\":\"tea\",\"qty\":12}' | q append orders --tag batch"
step q get orders 2
step q follow orders --since 2 --max 2
step q follow orders --tag batch --timeout 300
step q info orders
step q doctor orders
step q export orders --since 3
step q list
step q rm orders
step q list
