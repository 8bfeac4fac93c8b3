#!/usr/bin/env bash
# Runs every area's benchmark script (bench/<area>/run.sh) against a build tree.
# Usage: bench/run.sh <build-dir>
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
status=0
echo "== start-up"
KESTRIVON_BIN_DIR="$build/bin" dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
  node "$here/startup/startup.mjs" 10 2>/dev/null | grep -v '^dbus-daemon' || status=1
for script in "$here"/*/run.sh; do
  [ -e "$script" ] || continue
  echo "== $(basename "$(dirname "$script")")"
  bash "$script" "$build" || status=1
done
exit $status
