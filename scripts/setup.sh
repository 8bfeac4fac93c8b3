#!/usr/bin/env bash
# Prepares a Debian 12 machine (as root) for building, running and testing Kestrivon PPK.
# Idempotent: every step checks first and does nothing when it is already done.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
deps="$root/.deps"
mkdir -p "$deps"

packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev patch ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  nlohmann-json3-dev libasio-dev libcurl4-openssl-dev libssl-dev curl libsodium-dev zlib1g-dev libbrotli-dev brotli
  libarchive-dev openssl minisign
  libgtest-dev libgmock-dev libbenchmark-dev
  librtklib-dev rtklib  # the engine's version and, in the tests and benchmarks, the reference beside ours
  clang-16 libclang-rt-16-dev
  llvm-16  # llvm-symbolizer-16, which clang 16's sanitizers run: readable reports, suppressions by function
  xvfb xauth dbus dbus-x11 x11-utils xdotool fonts-dejavu-core
  locales  # the Russian locale our users run under; the tests run the program in it
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  if [ "$p" = nodejs ] || [ "$p" = npm ]; then
    command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 && continue
  fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Our users' desktops are Russian: the tests run the program under LANG=ru_RU.UTF-8.
if ! locale -a 2>/dev/null | grep -qix 'ru_RU\.utf-\?8'; then
  echo "setup: making the ru_RU.UTF-8 locale"
  localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
fi

# RTKLIB's sources (built by our build with the patches of rtklib/patches), header and licence come
# from the Debian source package of the installed library version.
rtk_version="$(dpkg-query -W -f='${source:Version}' librtklib-dev)"
rtk_dir="$deps/rtklib-src"
if [ ! -f "$rtk_dir/.version" ] || [ "$(cat "$rtk_dir/.version")" != "$rtk_version" ]; then
  echo "setup: fetching the rtklib $rtk_version source package"
  src_list=/etc/apt/sources.list.d/kestrivon-deb-src.sources
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src ' /etc/apt/sources.list; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$src_list"
    else
      grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/kestrivon-deb-src.list
    fi
    apt-get update -qq
  fi
  work="$(mktemp -d)"
  (cd "$work" && apt-get source -qq "rtklib=$rtk_version" >/dev/null 2>&1 || (apt-get update -qq && apt-get source -qq "rtklib=$rtk_version" >/dev/null))
  rm -rf "$rtk_dir"
  mv "$work"/rtklib-*/ "$rtk_dir"
  rm -rf "$work"
  echo "$rtk_version" > "$rtk_dir/.version"
fi
test -f "$rtk_dir/src/rtklib.h"
test -f "$rtk_dir/LICENSE.txt"

# Node packages pinned by lock files: the front end, and the reference PMTiles reader that the
# differential test and the maps benchmark run beside ours.
for project in frontend tools/pmtiles-diff; do
  [ -f "$root/$project/package-lock.json" ] || continue
  stamp="$root/$project/node_modules/.kestrivon-lock"
  lock_sum="$(sha256sum "$root/$project/package-lock.json" | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
    echo "setup: npm ci in $project"
    (cd "$root/$project" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$lock_sum" > "$stamp"
  fi
done
