#!/usr/bin/env bash
# Map tile benchmarks. Usage: bench/maps/run.sh [BUILD_DIR]
# Writes a synthetic archive of about 1 GB with leaf directories (once; kept in BUILD_DIR/bench-data),
# then measures: one cached lookup (Google Benchmark); random lookups with 8 threads through our tile
# handler and through the npm "pmtiles" reader in Node, side by side on the same file and the same
# request list; the memory that 100 open archives hold; the same archive downloaded over loopback
# HTTPS by our download and by curl; how soon a download answers a stop in each phase of its transfer;
# archives made to harm the leaf check and the leaf cache: the import's time and peak memory, the peak
# memory of showing their tiles, and how soon a stop during the check of their leaves is answered.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
data="$build/bench-data"
threads="${THREADS:-8}"
requests_count="${REQUESTS:-400000}"
mkdir -p "$data"
archive="$data/maps-1g.pmtiles"

if [ ! -f "$archive" ]; then
  echo "== writing $archive"
  "$build/bin/pmtiles-writer" --out "$archive" --min-zoom 0 --max-zoom 14 --bounds 30,50,45,60 \
    --tile-bytes 4800 --leaf-size 2048 --root-entries 1024 --seed 11
fi
requests="$data/requests-$requests_count.txt"
[ -f "$requests" ] || "$build/bin/maps_throughput" requests "$archive" "$requests_count" 5 "$requests"
cat "$archive" > /dev/null  # both readers start with the file in the page cache

echo "== one lookup with cached directories"
"$build/bin/maps_lookup_bench" --benchmark_min_time=0.5

echo "== random lookups on $(du -h "$archive" | cut -f1) with $threads threads"
"$build/bin/maps_throughput" run "$archive" "$requests" "$threads"
node "$root/bench/maps/node-throughput.mjs" "$archive" "$requests" "$threads"

echo "== memory of 100 open archives (links to the same file)"
"$build/bin/maps_open_memory" "$archive" 100

echo "== a region over loopback HTTPS: our download (digest included) against curl"
"$build/bin/maps_download_bench" "$archive" "${DOWNLOAD_ROUNDS:-2}"

echo "== a stop answered in each phase of a download"
"$build/bin/maps_stop_bench" "${STOP_ROUNDS:-10}"

echo "== archives made to harm the leaf check and the leaf cache (peak memory from /usr/bin/time -v)"
harm="$data/leaf-bounds"
mkdir -p "$harm"
peak() { /usr/bin/time -v "$@" 2>&1 | sed -n -e '/^[a-z]/p' -e 's/^\tMaximum resident set size (kbytes): \([0-9]*\)/  peak \1 KiB/p'; }
for kind in pointers tiny-leaves deep wide-leaves pointers-bound tiny-leaves-bound deep-bound wide-leaves-bound bounded-leaves; do
  [ -f "$harm/$kind.pmtiles" ] || "$build/bin/maps_leaf_bounds" write "$kind" "$harm/$kind.pmtiles"
done
for kind in pointers tiny-leaves deep wide-leaves pointers-bound tiny-leaves-bound deep-bound wide-leaves-bound bounded-leaves; do
  echo "-- import $kind"; peak "$build/bin/maps_leaf_bounds" import "$harm/$kind.pmtiles"
done
echo "-- the check alone of bounded-leaves"; "$build/bin/maps_leaf_bounds" check "$harm/bounded-leaves.pmtiles"
for kind in wide-leaves wide-leaves-bound; do
  echo "-- 16 tiles of $kind at once"; peak "$build/bin/maps_leaf_bounds" show "$harm/$kind.pmtiles" 16
done
for kind in pointers-bound bounded-leaves; do
  echo "-- stop during the check of $kind"; peak "$build/bin/maps_leaf_bounds" stop "$harm/$kind.pmtiles"
done
