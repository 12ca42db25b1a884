#!/usr/bin/env bash
# Installs every Debian package the build and the tests need; with the argument
# "windows", also what the Windows build needs (scripts/build.sh windows passes it).
# Idempotent and quiet: packages already present are not asked for again, so a
# second run does nothing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build ccache g++ pkg-config
  # libraries
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libssl-dev libarchive-dev libzstd-dev
  nlohmann-json3-dev libsqlite3-dev
  # tests (chromium: the headless browser of the page tests; python3-websockets:
  # the fake cloud service of the bridge tests)
  googletest libgtest-dev libgmock-dev python3 python3-pytest python3-websockets sqlite3 zbar-tools curl chromium
  # benchmarks
  wrk
  # syntax check of the Windows side
  g++-mingw-w64-x86-64-posix
  # thread-safety analysis of the lock rules; the fuzz targets (libFuzzer's runtime)
  clang-16 libclang-rt-16-dev
)
windows=false
if [ "${1:-}" = windows ]; then
  windows=true
  # the Windows build: zlib for the target, Wine to run it, the tools that unpack
  # Debian source packages and generate SQLite's amalgamation
  packages+=(libz-mingw-w64-dev wine64 dpkg-dev tcl make perl xz-utils)
fi
# Node.js may come from elsewhere (its own npm inside); ask Debian only when npm is absent.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq >/dev/null
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Windows build compiles some libraries from Debian's source packages, which
# `apt-get source` fetches from the mirror this machine already uses: add a deb-src
# entry beside each Debian deb entry, once.
source_list=/etc/apt/sources.list.d/nexadel-deb-src.sources
if $windows && [ ! -f "$source_list" ] && ! apt-cache showsrc sqlite3 2>/dev/null | grep -q '^Package:'; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  entries=$(
    # deb822 files: stanzas of type deb whose URIs point at a Debian archive.
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk 'BEGIN { RS = ""; ORS = "\n\n" }
           /(^|\n)Types:[^\n]*[ ]deb([ ]|\n|$)/ && /(^|\n)URIs:[^\n]*\/debian(-security)?\/?(\n|$| )/ {
             gsub(/(^|\n)#[^\n]*/, ""); sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
    done
    # One-line lists.
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      awk '$1 == "deb" && $0 ~ /\/debian(-security)?\/? / {
             sub(/^deb /, ""); print "Types: deb-src\nURIs: " $1 "\nSuites: " $2; $1 = $2 = "";
             sub(/^ +/, ""); print "Components: " $0 "\n" }' "$f"
    done
  )
  if [ -n "$entries" ]; then
    printf '%s\n' "$entries" | "${as_root[@]}" tee "$source_list" >/dev/null
    "${as_root[@]}" apt-get update -qq >/dev/null
  fi
fi
