#!/usr/bin/env bash
# The lock rules of the code, checked by clang's thread-safety analysis: every
# source of the program (the Windows side aside) is compiled with clang-16,
# -fsyntax-only, -Wthread-safety -Werror. Skips, successfully, when clang-16 is absent.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cxx=${CLANG_CXX:-clang++-16}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "check_thread_safety: $cxx not found, lock rules not checked"
  exit 0
fi

stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT
# The generated build settings, with the host's names and empty values.
sed -e 's/@NEXADEL_TARGET_OS@/linux/' -e 's/@NEXADEL_TARGET_ARCH@/amd64/' -e 's/@NEXADEL_EXE_SUFFIX@//' \
  -e 's/@[A-Z_]*@//g' "$root/cmake/build_settings.h.in" >"$stub/build_settings.h"

# The WebSocket client is left out: clang 16 finds Boost 1.81's two declarations of
# the TLS stream's async_teardown ambiguous (GCC does not), and it holds no lock
# annotations of its own (its state lives on its I/O thread).
mapfile -t files < <(cd "$root" && find src -name '*.cpp' -not -path 'src/platform/windows/*' \
  -not -path 'src/wsclient/ws_client.cpp' | sort)
files=("${files[@]/#/$root/}")
# libstdc++ 12 shows std::expected only to compilers that announce C++20 concepts.
printf '%s\0' "${files[@]}" |
  xargs -0 -n 4 -P "$(nproc)" "$cxx" -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L \
    -Wno-builtin-macro-redefined -Wthread-safety -Werror -fsyntax-only -I "$root/src" -I "$stub"
echo "check_thread_safety: ${#files[@]} files ok"
