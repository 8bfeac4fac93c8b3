#!/usr/bin/env bash
# Runs every area's benchmark script (bench/<area>/run.sh) against a build tree.
# Usage: bench/run.sh <build-dir>
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
status=0
for script in "$here"/*/run.sh; do
  [ -e "$script" ] || continue
  echo "== $(basename "$(dirname "$script")")"
  bash "$script" "$build" || status=1
done
exit $status
