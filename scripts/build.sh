#!/usr/bin/env bash
# Configures and builds one flavour of the program into build/<flavour>.
#   release: optimised; asan: AddressSanitizer + UndefinedBehaviorSanitizer;
#   tsan: ThreadSanitizer, for the concurrency tests (scripts/tsan.sh);
#   fuzz: the libFuzzer targets alone, with clang-16 (fuzz/README.md);
#   windows: optimised for 64-bit Windows with MinGW-w64 (build/windows/nexadel.exe,
#   one static executable), its packages installed and its libraries first built
#   by scripts/windows_deps.sh; its tests run under Wine (cd build/windows && ctest).
# Further arguments name the targets to build (default: everything, tests and
# benchmarks included), e.g. "build.sh release nexadel" for the program alone.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
targets=("${@:2}")
case "$flavour" in
  release) options=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) options=(-DCMAKE_BUILD_TYPE=Debug -DNEXADEL_SANITIZE=ON -DNEXADEL_BENCH=OFF) ;;
  tsan) options=(-DCMAKE_BUILD_TYPE=Debug -DNEXADEL_TSAN=ON -DNEXADEL_BENCH=OFF) ;;
  fuzz) options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNEXADEL_FUZZ=ON -DCMAKE_C_COMPILER=clang-16
                 -DCMAKE_CXX_COMPILER=clang++-16) ;;
  windows)
    bash scripts/install_deps.sh windows
    deps=$(bash scripts/windows_deps.sh)
    options=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake"
      -DNEXADEL_WINDOWS_DEPS="$deps")
    ;;
  *) echo "sabor desconocido: $flavour (release, asan, tsan, fuzz o windows)" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja "${options[@]}" >/dev/null
ninja -C "build/$flavour" --quiet "${targets[@]}" 2>/dev/null || ninja -C "build/$flavour" "${targets[@]}"
