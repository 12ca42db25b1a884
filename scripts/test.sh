#!/usr/bin/env bash
# Installs every dependency, builds the program twice (optimised, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test on both (the
# module boundary check among them), then the script library's tests, the Windows
# program (cross-compiled, every portable source with it) with its tests and MCP
# sessions under Wine, the clang thread-safety analysis, the concurrency tests
# under ThreadSanitizer and the bounded fuzzing runs, and a one-minute soak of the
# background instance under mixed load.
set -euo pipefail
cd "$(dirname "$0")/.."
export CTEST_OUTPUT_ON_FAILURE=1
jobs=$(nproc)

bash scripts/install_deps.sh windows
(cd tests/e2e && npm ci --no-audit --no-fund --silent >/dev/null)

status=0
# Each step's heading says how long the run has taken so far.
step() { echo "== $1 (at $SECONDS s)"; }
for flavour in release asan; do
  step "$flavour: build"
  bash scripts/build.sh "$flavour"
  step "$flavour: tests"
  (cd "build/$flavour" && ctest -j"$jobs" --timeout 600) || status=1
done

step "soak: the background instance under mixed load for 60 s"
bash bench/soak.sh 60 || status=1

if [ -d tests/library ]; then
  step "script library: tests"
  NEXADEL_PROGRAM="$PWD/build/release/nexadel" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/library || status=1
fi

# The target's libraries come from a cache outside the clone (scripts/windows_deps.sh),
# built from source the first time. The unit tests left out are listed, each with
# its reason, in tests/linux_only_tests.txt.
step "windows: build"
if bash scripts/build.sh windows; then
  step "windows: tests and MCP sessions over stdio under Wine"
  (cd build/windows && ctest -j"$jobs" --timeout 1200) || status=1
else
  status=1
fi

step "lock rules: clang thread-safety analysis"
bash scripts/check_thread_safety.sh || status=1

step "ThreadSanitizer: the tests where threads meet"
bash scripts/tsan.sh || status=1

step "fuzzing: every target for a fixed seed and number of inputs on its corpus"
bash scripts/fuzz.sh || status=1
echo "== everything: $SECONDS s"
exit $status
