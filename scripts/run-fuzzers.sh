#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build tree for the given number of seconds each, one after
# the other, each with its own corpus folder in the tree. The seed inputs committed beside a target's
# source (a folder fuzz/seeds/<target>) are read as well. Stops at the first target that fails.
# Usage: scripts/run-fuzzers.sh <build-fuzz-dir> <seconds>
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 <build-fuzz-dir> <seconds>" >&2
  exit 2
fi
tree="$(cd "$1" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="$2"

# The targets are the tests CTest labels "fuzz"; their executables lie in the tree's bin folder.
mapfile -t targets < <(cd "$tree" && ctest -N -L fuzz | sed -n 's/^ *Test *#[0-9]*: *//p')
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzzers: no fuzz targets in $tree" >&2
  exit 1
fi
for target in "${targets[@]}"; do
  corpus="$tree/fuzz-corpus/$target"
  mkdir -p "$corpus"
  seeds=()
  while IFS= read -r folder; do seeds+=("$folder"); done < <(
    find "$root" -path "$tree" -prune -o -path "$root/.deps" -prune -o -path "$root/build*" -prune -o -name node_modules -prune -o -path "*/fuzz/seeds/$target" -type d -print)
  options=()
  if [ -s "$tree/fuzz-options/$target" ]; then read -r -a options < "$tree/fuzz-options/$target"; fi
  echo "run-fuzzers: $target for ${seconds}s"
  (cd "$corpus" && "$tree/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    ${options[@]+"${options[@]}"} \
    "$corpus" ${seeds[@]+"${seeds[@]}"})
done
echo "run-fuzzers: ${#targets[@]} targets ran ${seconds}s each without a failure"
