#!/usr/bin/env bash
# run_ppk against rnx2rtkp with equivalent options on a 30-minute 5 Hz simulated flight: interleaved
# pairs of fresh processes for the combined and the forward filter; the ratio of each pair's wall times
# (min/median/max; goals: median <= 0.55 combined, <= 0.85 forward) and of their CPU times, each side's
# peak memory (run_ppk: also all its processes together), both solutions' photos against the truth,
# and the combined solution of the directions side by side against one after the other, byte for byte.
# Usage: bench/run/run.sh <build-dir> [--pairs N] [--minutes M] [--filters combined,forward]
#        (KESTRIVON_BENCH_DIR: where the flight is written; the temporary folder by default)
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
shift || true
program="$build/bin/bench_run_ppk"
[ -x "$program" ] || { echo "bench_run_ppk is not built in $build" >&2; exit 1; }
"$program" "$@"
