#!/usr/bin/env bash
# The PPK core against its speed goals: reading a 3-hour 10 Hz solution file (108,000 epochs) plus
# interpolation of 10,000 camera events under 150 ms, beside RTKLIB's own readsol() on the same file;
# export_csv of 10,000 positions under 20 ms. Prints the measured medians.
# Usage: bench/core/run.sh <build-dir>   (KESTRIVON_BENCH_DIR: folder for the exported CSV)
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
program="$build/bin/bench_core"
[ -x "$program" ] || { echo "bench_core is not built in $build" >&2; exit 1; }

csv="$(mktemp)"
trap 'rm -f "$csv"' EXIT
"$program" --benchmark_format=console --benchmark_out="$csv" --benchmark_out_format=csv --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true

# Medians in milliseconds, by benchmark name.
median() { awk -F, -v name="\"$1_median\"" '$1 == name { print $3 }' "$csv"; }
both_ms="$(median BM_ReadSolutionFileAndInterpolate)"
read_ms="$(median BM_ReadSolutionFile)"
readsol_ms="$(median BM_RtklibReadsol)"
export_ms="$(median BM_ExportCsv)"
awk -v b="$both_ms" -v r="$read_ms" -v k="$readsol_ms" -v e="$export_ms" 'BEGIN {
  printf "solution file 108,000 epochs read + 10,000 camera positions %8.1f ms  (goal < 150 ms)\n", b
  printf "  the file read alone                                       %8.1f ms\n", r
  printf "  RTKLIB readsol() on the same file                          %8.1f ms  (ratio ours/readsol %.2f)\n", k, r / k
  printf "export_csv, 10,000 positions                                %8.1f ms  (goal < 20 ms)\n", e
  exit !(b < 150 && e < 20)
}'
