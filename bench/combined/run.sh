#!/usr/bin/env bash
# The combined filter on four simulated 15-minute flights (clean 2 km, clean 15 km, an unflagged (9,7)
# cycle slip, satellites lost in the turns): our run beside Debian's rnx2rtkp, against the truth.
# Usage: bench/combined/run.sh <build-dir> [flight duration in seconds]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
program="$build/bin/bench_combined"
[ -x "$program" ] || { echo "bench_combined is not built in $build" >&2; exit 1; }
"$program" "${2:-900}"
