#!/usr/bin/env bash
# run_ppk against rnx2rtkp with equivalent options on a 30-minute 5 Hz simulated flight, side by side:
# wall times and their ratio (goal <= 1.05), peak memory, and both solutions' photos against the truth.
# Usage: bench/run/run.sh <build-dir>   (KESTRIVON_BENCH_DIR: where the flight is written; the
# temporary folder by default)
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
program="$build/bin/bench_run_ppk"
[ -x "$program" ] || { echo "bench_run_ppk is not built in $build" >&2; exit 1; }
"$program"
