#!/usr/bin/env bash
# Results view of a 10,000-photo flight: time to show it and to sort it (needs frontend/dist built).
set -euo pipefail
cd "$(dirname "$0")/../.."
dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node bench/views/results.mjs 10000 5 2>/dev/null | grep -v '^dbus-daemon'
