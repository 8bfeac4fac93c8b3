#!/usr/bin/env bash
# The GNSS readers against their speed goals: read_obs_time_range and validate_file on a 500 MB
# observation file within 2x of `cat file > /dev/null` on the same warm file, each in a fresh process
# interleaved with cat (KESTRIVON_BENCH_ROUNDS rounds, 5 by default); parse_mrk of a 50,000-line
# camera-event file under 50 ms. Prints the measured times and ratios; the warm in-process loops
# follow for comparison.
# Usage: bench/gnss/run.sh <build-dir>   (KESTRIVON_BENCH_DIR, KESTRIVON_BENCH_OBS_MB: see bench_gnss.cpp)
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
program="$build/bin/bench_gnss"
[ -x "$program" ] || { echo "bench_gnss is not built in $build" >&2; exit 1; }

fresh=0
"$program" --fresh "${KESTRIVON_BENCH_ROUNDS:-5}" || fresh=$?

csv="$(mktemp)"
trap 'rm -f "$csv"' EXIT
"$program" --benchmark_format=console --benchmark_out="$csv" --benchmark_out_format=csv --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true

# Medians in milliseconds, by benchmark name.
# (Names look like "BM_CatToDevNull/min_time:3.000/real_time_median".)
median() { awk -F, -v name="$1" 'index($1, "\"" name "/") == 1 && $1 ~ /_median"$/ { print $3 }' "$csv"; }
cat_ms="$(median BM_CatToDevNull)"
range_ms="$(median BM_ReadObsTimeRange)"
validate_ms="$(median BM_ValidateFileObservation)"
mrk_ms="$(median BM_ParseMrk50000)"
mrk_free_ms="$(median BM_ParseMrk50000AndFree)"
awk -v c="$cat_ms" -v r="$range_ms" -v v="$validate_ms" -v m="$mrk_ms" -v f="$mrk_free_ms" 'BEGIN {
  printf "cat > /dev/null             %8.1f ms\n", c
  printf "warm, in one process:\n"
  printf "read_obs_time_range         %8.1f ms  ratio %.2f\n", r, r / c
  printf "validate_file (RINEX OBS)   %8.1f ms  ratio %.2f\n", v, v / c
  printf "parse_mrk, 50,000 lines     %8.1f ms  (goal < 50 ms)\n", m
  printf "  ... and freeing its answer %8.1f ms\n", f
  exit !(m < 50)
}'
exit "$fresh"
