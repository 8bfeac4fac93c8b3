#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build tree for the given number of seconds each, one after
# the other, each with its own corpus folder in the tree. The seed inputs committed beside a target's
# source (a folder fuzz/seeds/<target>) are read as well.
#
# A target that fails (a crash, a sanitizer report, a timeout, running out of memory) is reported with
# the input that made it fail, and the next target runs all the same; the script fails at the end when
# any target failed. The input is kept in fuzz-artifacts/<target>/ of the tree, never in the corpus,
# which the next run would read again. Each target's output is also kept in fuzz-logs/<target>.log.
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

# The first line of libFuzzer's or a sanitizer's own report in a log: what went wrong.
finding() {
  local pattern line
  for pattern in '^==[0-9]+== ?ERROR: ' 'runtime error: ' '^SUMMARY: '; do
    line="$(grep -m1 -E "$pattern" "$1" || true)"
    if [ -n "$line" ]; then
      echo "$line"
      return
    fi
  done
}
# A figure of libFuzzer's final statistics (-print_final_stats=1), or "?" when the run printed none.
final_stat() {
  local value
  value="$(sed -n "s/^stat::$2: *//p" "$1" | tail -n 1)"
  echo "${value:-?}"
}

failed=()
summary=()
for target in "${targets[@]}"; do
  corpus="$tree/fuzz-corpus/$target"
  artifacts="$tree/fuzz-artifacts/$target"
  log="$tree/fuzz-logs/$target.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  seeds=()
  while IFS= read -r folder; do seeds+=("$folder"); done < <(
    find "$root" -path "$tree" -prune -o -path "$root/.deps" -prune -o -path "$root/build*" -prune -o -name node_modules -prune -o -path "*/fuzz/seeds/$target" -type d -print)
  options=()
  # The options file is one line without a newline, so `read` reports the end of the file; it has read the line.
  if [ -s "$tree/fuzz-options/$target" ]; then read -r -a options < "$tree/fuzz-options/$target" || true; fi
  echo "run-fuzzers: $target for ${seconds}s"
  status=0
  (cd "$corpus" && "$tree/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" ${options[@]+"${options[@]}"} \
    "$corpus" ${seeds[@]+"${seeds[@]}"}) 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
  # A report with a zero exit (UndefinedBehaviorSanitizer goes on after one) is a failure too.
  report="$(finding "$log")"
  executions="$(final_stat "$log" number_of_executed_units)"
  rate="$(final_stat "$log" average_exec_per_sec)"
  summary+=("$(printf '%-24s %12s executions %8s per second' "$target" "$executions" "$rate")")
  if [ "$status" -ne 0 ] || [ -n "$report" ]; then
    input="$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)"
    failed+=("$target: exit code $status; ${report:-no report}${input:+; input $input}; log $log")
    echo "run-fuzzers: $target FAILED (exit code $status): ${report:-no report}" >&2
  fi
done

echo "run-fuzzers: ${#targets[@]} targets, ${seconds}s each:"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "run-fuzzers: ${#failed[@]} of ${#targets[@]} targets failed:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "run-fuzzers: every target ran without a failure"
