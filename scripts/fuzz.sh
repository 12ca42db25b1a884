#!/usr/bin/env bash
# Builds the fuzzing flavour (clang-16, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every fuzz target on its seed corpus, two
# at a time. Any crash, sanitizer report, broken property, timeout or leak fails
# the run; the input that caused it is kept under build/fuzz/findings/. New
# inputs the runs find stay in a scratch folder.
# By default a run is reproducible: a fixed seed and a fixed number of inputs,
# so CI finds the same things on every machine and a red run means the change
# under test, not the luck of the draw. Explore with a random seed and more
# time, e.g. NEXADEL_FUZZ_SEED=0 NEXADEL_FUZZ_RUNS=-1 NEXADEL_FUZZ_SECONDS=600.
#   NEXADEL_FUZZ_SEED: libFuzzer seed (default 1; 0 picks one at random).
#   NEXADEL_FUZZ_RUNS: inputs per target (default 50000; -1 for no bound).
#   NEXADEL_FUZZ_SECONDS: time bound per target for the slow ones (default 20).
#   Arguments: target names to run (default: all), e.g. "fuzz.sh json cron_matches".
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${NEXADEL_FUZZ_SECONDS:-20}
seed=${NEXADEL_FUZZ_SEED:-1}
runs=${NEXADEL_FUZZ_RUNS:-50000}
export seed runs

if ! command -v clang++-16 >/dev/null 2>&1; then
  echo "fuzz: clang++-16 not found" >&2
  exit 1
fi
bash scripts/build.sh fuzz

if (($#)); then
  targets=("$@")
else
  mapfile -t targets < <(cd fuzz && ls *.cpp | grep -v '^fuzz_support' | sed 's/\.cpp$//')
fi
findings=build/fuzz/findings
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$findings"

run_one() {
  local name=$1 seconds=$2 findings=$3 scratch=$4
  local corpus=fuzz/corpus/$name log=$scratch/$name.log
  if [ ! -d "$corpus" ]; then
    echo "$name: no seed corpus in $corpus" >"$log"
    return 1
  fi
  mkdir -p "$scratch/$name"
  local status=0
  "build/fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -seed="$seed" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/$name-" "$scratch/$name" "$corpus" >"$log" 2>&1 || status=$?
  return $status
}
export -f run_one

status=0
printf '%s\n' "${targets[@]}" |
  xargs -P 2 -I{} bash -c 'run_one "$@" || echo "{}" >>"$4/failed"' _ {} "$seconds" "$findings" "$scratch" || true
for name in "${targets[@]}"; do
  log=$scratch/$name.log
  if [ -f "$scratch/failed" ] && grep -qx "$name" "$scratch/failed"; then
    echo "fuzz_$name: FALLO"
    grep -E "ERROR|runtime error|property failed|no seed corpus" -A6 "$log" | head -30 || tail -30 "$log"
    status=1
    continue
  fi
  executed=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo "?")
  echo "fuzz_$name: $executed runs, $speed exec/s, cov $cov"
done
exit $status
