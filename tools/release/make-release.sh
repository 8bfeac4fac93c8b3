#!/bin/bash
# Makes a signed release of Kestrivon PPK for the updater:
#   <out>/releases/kestrivon-ppk-<version>-<platform>.tar.gz   the program, its engine and its folder "resources"
#   <out>/releases/…tar.gz.minisig                             its minisign signature; the trusted comment
#                                                              "kestrivon-ppk <version> <platform>" names the
#                                                              release, and the updater installs a package
#                                                              only when it names the release offered
#   <out>/api/updates/latest.json                              the manifest the program asks for
# Copy <out> to the update server so that <base-url>/api/updates/latest.json and the package are served.
#
# Usage:
#   make-release.sh key <folder>
#       a throwaway, unencrypted key pair for test releases, and the build setting that trusts it
#   make-release.sh package --executable <file> --resources <folder> --version <semver> \
#       --secret-key <file> --base-url <https://…> --out <folder> [--notes <text>] [--platform <key>] \
#       [--engine <file>]
#       the engine program (kestrivon-ppk-engine) is taken from beside --executable unless --engine names it;
#       the secret key is given at release time (minisign asks for its password unless it has none)
set -euo pipefail

fail() { echo "make-release: $*" >&2; exit 1; }
command -v minisign >/dev/null || fail "minisign is not installed (apt-get install minisign)"

if [ "${1:-}" = "key" ]; then
  [ -n "${2:-}" ] || fail "usage: make-release.sh key <folder>"
  mkdir -p "$2"
  minisign -G -W -f -p "$2/test-release.pub" -s "$2/test-release.key" >/dev/null
  chmod 600 "$2/test-release.key"
  echo "secret key: $2/test-release.key (keep it out of the repository)"
  echo "build with: cmake -B build -DKESTRIVON_UPDATE_PUBLIC_KEY=$(base64 -w0 "$2/test-release.pub")"
  exit 0
fi

[ "${1:-}" = "package" ] || fail "usage: make-release.sh key <folder> | package …"
shift
executable="" engine="" resources="" version="" secret_key="" base_url="" out="" notes="" platform="linux-x86_64"
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || fail "$1 needs a value"
  case "$1" in
    --executable) executable="$2" ;;
    --engine) engine="$2" ;;
    --resources) resources="$2" ;;
    --version) version="$2" ;;
    --secret-key) secret_key="$2" ;;
    --base-url) base_url="${2%/}" ;;
    --out) out="$2" ;;
    --notes) notes="$2" ;;
    --platform) platform="$2" ;;
    *) fail "unknown option $1" ;;
  esac
  shift 2
done
for required in executable resources version secret_key base_url out; do
  [ -n "${!required}" ] || fail "--${required//_/-} is required"
done
[ -f "$executable" ] && [ -x "$executable" ] || fail "$executable is not an executable file"
# The program runs RTKLIB in its engine beside it: a release without it could not process a flight.
[ -n "$engine" ] || engine="$(dirname "$executable")/kestrivon-ppk-engine"
[ -f "$engine" ] && [ -x "$engine" ] || fail "$engine is not an executable file (the engine program, --engine)"
[ -d "$resources" ] || fail "$resources is not a folder"
semver='^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-((0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*)(\.(0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*))*))?(\+[0-9a-zA-Z-]+(\.[0-9a-zA-Z-]+)*)?$'
[[ "$version" =~ $semver ]] || fail "$version is not a semantic version"
[[ "$base_url" == https://* ]] || fail "the base address must be https://"
# The updater refuses links and special files in a package; so does the release.
if [ -n "$(find "$resources" ! -type f ! -type d -print -quit)" ]; then fail "$resources holds links or special files"; fi

# The program folder as the updater unpacks it: the program, its engine and its resources beside it,
# under the package's own names (the updater puts the program in place of the installed one, whatever
# that one is called).
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
chmod 755 "$stage"
cp "$executable" "$stage/kestrivon-ppk"
chmod 755 "$stage/kestrivon-ppk"
cp "$engine" "$stage/kestrivon-ppk-engine"
chmod 755 "$stage/kestrivon-ppk-engine"
cp -r "$resources" "$stage/resources"
chmod -R u=rwX,go=rX "$stage/resources"

package="kestrivon-ppk-$version-$platform.tar.gz"
mkdir -p "$out/releases" "$out/api/updates"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C "$stage" -czf "$out/releases/$package" .
minisign -S -s "$secret_key" -m "$out/releases/$package" -x "$out/releases/$package.minisig" \
  -t "kestrivon-ppk $version $platform" >/dev/null

# The manifest, written by Node so that the notes are escaped as JSON.
VERSION="$version" NOTES="$notes" PLATFORM="$platform" URL="$base_url/releases/$package" \
SIGNATURE="$(base64 -w0 "$out/releases/$package.minisig")" node -e '
  const e = process.env;
  const manifest = { version: e.VERSION, notes: e.NOTES, pub_date: new Date().toISOString().replace(/\.\d+Z$/, "Z"),
                     platforms: { [e.PLATFORM]: { url: e.URL, signature: e.SIGNATURE } } };
  process.stdout.write(JSON.stringify(manifest, null, 2) + "\n");' > "$out/api/updates/latest.json"
echo "$out/api/updates/latest.json"
