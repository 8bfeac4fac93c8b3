#!/usr/bin/env bash
# A long session in one program process (bench/soak/soak.mjs): 30 runs with CSV exports through the
# real save dialog, map visits, idle spells; it fails on a crash, an unanswered call or a sanitizer
# report. About ten minutes; too long for `make test`. For our code under AddressSanitizer:
#   cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#     -DCMAKE_C_FLAGS=-fsanitize=address -DCMAKE_CXX_FLAGS=-fsanitize=address \
#     -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address
#   cmake --build build-asan --target kestrivon-ppk simflight pmtiles-pack && bench/soak/run.sh build-asan
# Usage: bench/soak/run.sh <build-dir> [runs]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
cd "$(dirname "$0")/../.."
KESTRIVON_BIN_DIR="$build/bin" WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 LANG=ru_RU.UTF-8 \
  dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node bench/soak/soak.mjs "${2:-30}" 2>/dev/null |
  grep -v '^dbus-daemon'
