#!/usr/bin/env bash
# Syntax check of the Windows-only sources with the MinGW-w64 cross compiler
# (package g++-mingw-w64-x86-64-posix). Skips, successfully, when it is absent.
# Extra source files to check may be given as arguments.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cxx=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "check_windows_syntax: $cxx not found, Windows sources not checked"
  exit 0
fi

stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT
# The generated build settings, with the Windows target's names and empty values.
sed -e 's/@NEXADEL_TARGET_OS@/windows/' -e 's/@NEXADEL_TARGET_ARCH@/amd64/' -e 's/@NEXADEL_EXE_SUFFIX@/.exe/' \
  -e 's/@[A-Z_]*@//g' "$root/cmake/build_settings.h.in" >"$stub/build_settings.h"
# Header-only libraries of the host serve the cross compiler too.
[ -d /usr/include/nlohmann ] && ln -s /usr/include/nlohmann "$stub/nlohmann"
[ -d /usr/include/boost ] && ln -s /usr/include/boost "$stub/boost"
[ -f /usr/include/sqlite3.h ] && ln -s /usr/include/sqlite3.h "$stub/sqlite3.h"
[ -d /usr/include/x86_64-linux-gnu/curl ] && ln -s /usr/include/x86_64-linux-gnu/curl "$stub/curl"
for header in archive.h archive_entry.h; do
  [ -f "/usr/include/$header" ] && ln -s "/usr/include/$header" "$stub/$header"
done
# OpenSSL's headers with the host's generated configuration beside them.
if [ -d /usr/include/openssl ]; then
  mkdir "$stub/openssl"
  ln -s /usr/include/openssl/* "$stub/openssl/"
  for f in /usr/include/x86_64-linux-gnu/openssl/*; do ln -sf "$f" "$stub/openssl/"; done
fi

# The Windows side of the platform layer and every portable source (the POSIX
# side and the entry point aside), so that nothing portable leans on POSIX.
mapfile -t files < <(cd "$root" && find src -name '*.cpp' -not -path 'src/platform/posix/*' | sort)
files=("${files[@]/#/$root/}" "$@")
printf '%s\0' "${files[@]}" |
  xargs -0 -n 4 -P "$(nproc)" "$cxx" -std=c++23 -Wall -Wextra -Wno-missing-field-initializers -fsyntax-only \
    -D_WIN32_WINNT=0x0A00 -DBOOST_ASIO_NO_DEPRECATED -I "$root/src" -I "$stub"
echo "check_windows_syntax: ${#files[@]} files ok"
