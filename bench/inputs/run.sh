#!/usr/bin/env bash
# Oversized inputs. Usage: bench/inputs/run.sh [BUILD_DIR]
# Sparse files (20 GiB and 3 GiB, no disk taken) in a temporary folder, removed afterwards.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
"$build/bin/oversized_inputs_bench"
