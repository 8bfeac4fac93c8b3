#!/usr/bin/env bash
# The results map with about 11,000 camera positions in the real program: overlays drawn after a filter
# change, only a refit for a change that shows the same positions, and the frame rate while panning with
# and without the overlays on the software renderer.
# Usage: bench/map/run.sh <build-dir>
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
cd "$(dirname "$0")/../.."
KESTRIVON_BIN_DIR="$build/bin" dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
  node bench/map/map.mjs 10000 2>/dev/null | grep -v '^dbus-daemon'
