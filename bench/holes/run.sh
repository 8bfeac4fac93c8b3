#!/usr/bin/env bash
# Photos across gaps in the rover's file (rate changes, random missing epochs, real holes): run_ppk
# against the truth. The last argument picks the flights whose name holds it ("missing", "hole").
# Usage: bench/holes/run.sh <build-dir> [flight duration in seconds] [flight name part]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
program="$build/bin/bench_holes"
[ -x "$program" ] || { echo "bench_holes is not built in $build" >&2; exit 1; }
"$program" "${2:-600}" "${3:-}"
