#!/usr/bin/env bash
# Builds the test binary with ThreadSanitizer (build/tsan) and runs the tests
# where threads meet, listed in tests/thread_tests.txt: many HTTP clients at once
# and the workers, the bridge's sixteen slots, callers sharing the one protocol,
# the tunnel's start and stop, the account session's locks, the local engine's
# shared install attempt, the automation scheduler and its runs, the template
# database shared by processes, the ending signal. Any report fails the run.
# Usage: scripts/tsan.sh [extra gtest arguments]   (TSAN_NO_BUILD=1: the build is current)
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${TSAN_NO_BUILD:-}" ] || bash scripts/build.sh tsan nexadel_tests

# The patterns of tests/thread_tests.txt, less comments; the build compiles only
# the test files that define their suites.
mapfile -t concurrency_tests < <(sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' tests/thread_tests.txt)
# Too slow under the sanitizer for its client's time limit (an 8 MB body), and single-threaded.
slow_tests=('OllamaTest.TheProxyEdgeCases')
filter=$(IFS=:; echo "${concurrency_tests[*]}")-$(IFS=:; echo "${slow_tests[*]}")
# The child programs the tests start are built with the sanitizer too: a report in
# one ends it with status 66, which fails the test that started it.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
# The wider address randomisation some kernels use (vm.mmap_rnd_bits 32) can
# collide with GCC 12's ThreadSanitizer memory layout: run without randomisation
# so that the run does not depend on the machine's setting.
setarch "$(uname -m)" -R build/tsan/tests/nexadel_tests --gtest_filter="$filter" --gtest_brief=1 "$@"
