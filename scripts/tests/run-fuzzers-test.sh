#!/usr/bin/env bash
# scripts/run-fuzzers.sh on a made-up fuzz tree whose targets stand in for libFuzzer: one crashes, one
# prints a sanitizer report and exits 0, one runs clean. Every target must run, each failure be
# reported with its input, the input be kept out of the corpus, and the script fail at the end.
set -euo pipefail
script="$(cd "$(dirname "$0")/.." && pwd)/run-fuzzers.sh"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/bin" "$tree/fuzz-options"

# A target: writes what it was asked to do, then behaves as its name says.
make_target() {
  cat > "$tree/bin/$1" <<'TARGET'
#!/usr/bin/env bash
name="$(basename "$0")"
prefix=""
for argument in "$@"; do
  case "$argument" in -artifact_prefix=*) prefix="${argument#-artifact_prefix=}" ;; esac
done
echo "INFO: $name in $PWD with $*"
case "$name" in
  crashes)
    echo "==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000011"
    printf 'x' > "${prefix}crash-0123"
    echo "artifact_prefix='$prefix'; Test unit written to ${prefix}crash-0123"
    exit 1 ;;
  reports)
    echo "parser.cpp:12:5: runtime error: signed integer overflow: 2147483647 + 1"
    echo "stat::number_of_executed_units: 500"
    echo "stat::average_exec_per_sec:     250" ;;
  *)
    echo "stat::number_of_executed_units: 1000"
    echo "stat::average_exec_per_sec:     500" ;;
esac
TARGET
  chmod +x "$tree/bin/$1"
  printf -- '-max_len=%s' "$2" > "$tree/fuzz-options/$1"
}
make_target crashes 100
make_target reports 200
make_target clean 300
{
  for target in crashes reports clean; do
    echo "add_test($target \"$tree/bin/$target\")"
    echo "set_tests_properties($target PROPERTIES LABELS \"fuzz\")"
  done
} > "$tree/CTestTestfile.cmake"

fail() {
  echo "run-fuzzers-test: $*" >&2
  echo "--- output:" >&2
  cat "$tree/out" "$tree/err" >&2
  exit 1
}

status=0
bash "$script" "$tree" 7 > "$tree/out" 2> "$tree/err" || status=$?
[ "$status" -eq 1 ] || fail "exit code $status, expected 1"
for target in crashes reports clean; do
  grep -q "^INFO: $target in $tree/fuzz-corpus/$target with -max_total_time=7 .*-artifact_prefix=$tree/fuzz-artifacts/$target/ " "$tree/fuzz-logs/$target.log" ||
    fail "$target did not run as asked"
done
grep -q -- "-max_len=300 $tree/fuzz-corpus/clean" "$tree/fuzz-logs/clean.log" || fail "the target's options were not passed"
grep -q "^  clean  *1000 executions  *500 per second$" "$tree/out" || fail "no figures for the clean target"
grep -q "^  crashes  *? executions  *? per second$" "$tree/out" || fail "no line for the crashed target"
grep -q "2 of 3 targets failed" "$tree/err" || fail "the failures were not counted"
grep -q "crashes: exit code 1; ==4242==ERROR: AddressSanitizer: heap-buffer-overflow .*; input $tree/fuzz-artifacts/crashes/crash-0123; log " "$tree/err" ||
  fail "the crash was not reported with its input"
grep -q "reports: exit code 0; parser.cpp:12:5: runtime error: signed integer overflow" "$tree/err" ||
  fail "the sanitizer report of a target that exited 0 was not reported"
grep -q "clean:" "$tree/err" && fail "the clean target was reported as failed"
[ -f "$tree/fuzz-artifacts/crashes/crash-0123" ] || fail "the crashing input was not kept"
[ -z "$(ls -A "$tree/fuzz-corpus/crashes")" ] || fail "the crashing input went into the corpus"
echo "run-fuzzers-test: passed"
