#!/usr/bin/env bash
# Runs every benchmark of the project against the build folder given (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
export KESTRIVON_BIN_DIR="$PWD/$build/bin"
echo "== start-up"
dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node bench/startup/startup.mjs 10 2>/dev/null | grep -v '^dbus-daemon'
for script in bench/*/run.sh; do
  [ -x "$script" ] || continue
  echo "== $(basename "$(dirname "$script")")"
  "$script" "$build"
done
