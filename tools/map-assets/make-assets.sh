#!/bin/sh
# Remakes the map assets that are kept in the repository:
#   frontend/public/map/fonts/    glyph ranges of Noto Sans Regular, Medium and Italic, OFL.txt
#   frontend/public/map/sprites/  the sprite "light" at 1x and 2x, the icons' licence
#   resources/maps/overview.pmtiles  the overview map, zooms 0-7
#   resources/maps/SOURCES.json   the sources and their licences (the build writes them into THIRD-PARTY.md)
# Needs the set-up done and `make build` (for pmtiles-pack and the archive's test); fetches Debian packages with apt-get
# download (unpacked into a temporary folder, not installed) and npm packages with npm ci.
#
# usage: tools/map-assets/make-assets.sh   (from anywhere)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
pack="$root/build/bin/pmtiles-pack"
[ -x "$pack" ] || { echo "make-assets: $pack not found: run make build first" >&2; exit 1; }
[ -x "$root/build/bin/overview_archive_test" ] || { echo "make-assets: build/bin/overview_archive_test not found: run make build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"   # apt-get download runs as the _apt user where it can

echo "make-assets: Debian packages"
(cd "$work" && apt-get download fonts-noto-core fonts-noto-extra libgeonames-common >/dev/null)
mkdir "$work/debian"
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/debian"; done
printf '{"fonts-noto-core":"%s","fonts-noto-extra":"%s","libgeonames-common":"%s"}\n' \
  "$(dpkg-deb -f "$work"/fonts-noto-core_*.deb Version)" \
  "$(dpkg-deb -f "$work"/fonts-noto-extra_*.deb Version)" \
  "$(dpkg-deb -f "$work"/libgeonames-common_*.deb Version)" >"$work/debian/versions.json"

echo "make-assets: npm packages"
(cd "$here" && npm ci --no-audit --no-fund >/dev/null)

fonts="$work/debian/usr/share/fonts/truetype/noto"
public="$root/frontend/public/map"
rm -rf "$public/fonts" "$public/sprites"
node "$here/glyphs.mjs" --fonts "$fonts" --copyright "$work/debian/usr/share/doc/fonts-noto-core/copyright" --out "$public/fonts"
node "$here/sprite.mjs" --out "$public/sprites"

mkdir -p "$root/resources/maps"
node "$here/overview.mjs" --ru-names "$work/debian/usr/share/locale/ru/LC_MESSAGES/geonames.mo" --out "$work/overview.tiles"
"$pack" --in "$work/overview.tiles" --out "$root/resources/maps/overview.pmtiles" --min-zoom 0 --max-zoom 7 --bounds -180,-85.0511,180,85.0511
# The remade archive must pass the tests over the committed one before it is committed.
"$root/build/bin/overview_archive_test" --gtest_brief=1 >"$work/overview-test.log" 2>&1 || {
  cat "$work/overview-test.log" >&2
  echo "make-assets: the new overview archive fails build/bin/overview_archive_test: do not commit it" >&2
  exit 1
}
node "$here/sources.mjs" --debian "$work/debian" --out "$root/resources/maps/SOURCES.json"
echo "make-assets: done"
