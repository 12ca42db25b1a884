#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent and quiet:
# packages already present are not asked for again, so a second run does nothing.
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
