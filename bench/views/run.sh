#!/usr/bin/env bash
# Results view of a 10,000-photo flight: time to show it and to sort it, median of 5.
# First in the program itself (a real run of a simulated flight; see program.mjs), then on the page
# alone with the stand-in core in MiniBrowser (results.mjs; needs frontend/dist built).
# Usage: bench/views/run.sh [<build-dir>]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="$(cd "${1:-build}" && pwd)"
status=0
KESTRIVON_BIN_DIR="$build/bin" dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
  node bench/views/program.mjs 5 2>/dev/null | grep -v '^dbus-daemon' || status=1
dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node bench/views/results.mjs 10000 5 2>/dev/null | grep -v '^dbus-daemon'
exit $status
