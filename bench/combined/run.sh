#!/usr/bin/env bash
# The combined filter on simulated flights (clean, holes cut out of the rover or base file, cycle slips
# on up to four satellites at once, satellites lost in the turns, a base logging every 15 or 30 s, GPS
# alone, rate changes and missing rover epochs, 2-25 km baselines, slips hidden in rover holes, L1 alone):
# our run (and on some flights our forward-only and backward-only requests) beside Debian's rnx2rtkp and
# its forward and backward runs alone, against the truth. The last
# argument picks the flights whose name holds it ("hole", "f2:").
# Usage: bench/combined/run.sh <build-dir> [flight duration in seconds] [flight name part]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
program="$build/bin/bench_combined"
[ -x "$program" ] || { echo "bench_combined is not built in $build" >&2; exit 1; }
"$program" "${2:-600}" "${3:-}"
