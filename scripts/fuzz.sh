#!/usr/bin/env bash
# Bounded libFuzzer runs: every fuzz target of a build tree, each for SECONDS with a fixed seed,
# starting from its seed corpus (fuzz/corpus/<target without _fuzz>/). The corpus is copied to a
# scratch directory first, so the run writes nothing into the repository; a crashing input is
# kept there and its path printed.
#   fuzz.sh BUILD_DIR [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}

shopt -s nullglob
targets=("$build"/fuzz/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets in $build/fuzz (configure with -DQUORLANE_BUILD_FUZZ=ON)" >&2
  exit 1
fi

for target in "${targets[@]}"; do
  name=$(basename "$target")
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorlane-$name.XXXXXX")
  mkdir "$scratch/corpus"
  seeds=fuzz/corpus/${name%_fuzz}
  if [ -d "$seeds" ]; then cp -R "$seeds"/. "$scratch/corpus"/; fi
  echo "== $name: ${seconds}s from $(find "$scratch/corpus" -type f | wc -l) seed inputs"
  # A hang is a failure like a crash: no input may take more than 5 seconds.
  if ! "$target" -seed=1 -max_total_time="$seconds" -timeout=5 -print_final_stats=1 \
       -artifact_prefix="$scratch/" "$scratch/corpus" >"$scratch/log" 2>&1; then
    tail -n 40 "$scratch/log" >&2
    echo "fuzz: $name failed; the log and the input are in $scratch" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_runs|^Done' "$scratch/log" || true
  rm -rf "$scratch"
done
