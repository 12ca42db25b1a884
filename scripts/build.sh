#!/usr/bin/env bash
# Configures and builds one flavour of the program into build/<flavour>.
#   release: optimised; asan: AddressSanitizer + UndefinedBehaviorSanitizer.
# Further arguments name the targets to build (default: everything, tests and
# benchmarks included), e.g. "build.sh release nexadel" for the program alone.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
targets=("${@:2}")
case "$flavour" in
  release) options=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) options=(-DCMAKE_BUILD_TYPE=Debug -DNEXADEL_SANITIZE=ON -DNEXADEL_BENCH=OFF) ;;
  *) echo "sabor desconocido: $flavour (release o asan)" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja "${options[@]}" >/dev/null
ninja -C "build/$flavour" --quiet "${targets[@]}" 2>/dev/null || ninja -C "build/$flavour" "${targets[@]}"
