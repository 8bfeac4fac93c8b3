#!/usr/bin/env bash
# Runs every benchmark of the project against the build folder given (default: build): the start-up
# benchmark, then every area's script (bench/<area>/run.sh <build-dir>).
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"
export KESTRIVON_BIN_DIR="$build/bin"
echo "== start-up"
dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node bench/startup/startup.mjs 10 2>/dev/null | grep -v '^dbus-daemon'
status=0
for script in bench/*/run.sh; do
  [ -e "$script" ] || continue
  echo "== $(basename "$(dirname "$script")")"
  bash "$script" "$build" || status=1
done
exit $status
