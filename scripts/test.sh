#!/usr/bin/env bash
# Installs every dependency, builds the program twice (optimised, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test on both (the
# module boundary check among them), then the script library's tests; then builds the Windows program (bash scripts/build.sh windows) and runs its
# tests under Wine: the unit tests less those listed in
# tests/linux_only_tests.txt, and the end-to-end sessions; last the clang
# thread-safety analysis.
set -euo pipefail
cd "$(dirname "$0")/.."
export CTEST_OUTPUT_ON_FAILURE=1
jobs=$(nproc)

bash scripts/install_deps.sh
(cd tests/e2e && npm ci --no-audit --no-fund --silent >/dev/null)

status=0
for flavour in release asan; do
  echo "== $flavour: build"
  bash scripts/build.sh "$flavour"
  echo "== $flavour: tests"
  (cd "build/$flavour" && ctest -j"$jobs" --timeout 600) || status=1
done

if [ -d tests/library ]; then
  echo "== script library: tests"
  NEXADEL_PROGRAM="$PWD/build/release/nexadel" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/library || status=1
fi

echo "== windows: build"
windows_started=$SECONDS
if bash scripts/build.sh windows; then
  echo "== windows: tests under Wine ($((SECONDS - windows_started)) s to build)"
  echo "Linux-only unit tests, not run under Wine:"
  grep -v '^[[:space:]]*\(#\|$\)' tests/linux_only_tests.txt | sed 's/^/  /'
  (cd build/windows && ctest -j"$jobs" --timeout 1200) || status=1
else
  status=1
fi
echo "== windows: $((SECONDS - windows_started)) s"

echo "== lock rules: clang thread-safety analysis"
bash scripts/check_thread_safety.sh || status=1
echo "== everything: $SECONDS s"
exit $status
