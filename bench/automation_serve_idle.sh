#!/usr/bin/env bash
# The idle cost of the automation scheduler inside the background instance: the
# CPU time (user + system, from /proc) that `nexadel serve` spends over a span
# once it answers /health, with 100 paused jobs in its automations folder, beside
# a second instance with no automations folder at all (the rest of serve idling).
# Both run at the same time, each on its own data folder and port.
# Usage: bench/automation_serve_idle.sh [program (build/release/nexadel)] [seconds (600)]
set -euo pipefail
program=$(realpath "${1:-build/release/nexadel}")
span=${2:-600}
ticks_per_second=$(getconf CLK_TCK)
root=$(mktemp -d /tmp/nexadel-serve-idle-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

paused_jobs() {
  local folder=$1/automations
  mkdir -p "$folder"
  for i in $(seq 0 99); do
    printf '{\n  "name": "pausada_%d",\n  "cron": "* * * * *",\n  "status": "paused",\n  "arguments": {},\n  "lastRunAt": ""\n}\n' "$i" \
      >"$folder/pausada_$i.json"
    echo "print('hola')" >"$folder/pausada_$i.py"
  done
}

# CPU seconds used so far by a process, children that ended included.
cpu_seconds() {
  awk -v tck="$ticks_per_second" '{ sub(/^.*\) /, ""); print ($12 + $13 + $14 + $15) / tck }' "/proc/$1/stat"
}

start_serve() {
  local data=$1 port=$2
  NEXADEL_DATA_DIR=$data NEXADEL_PORT=$port NEXADEL_CBM_BINARY= "$program" serve 2>"$data.log" &
  pids+=($!)
  for _ in $(seq 1 400); do
    curl -sf "http://127.0.0.1:$port/health" >/dev/null && return 0
    sleep 0.05
  done
  echo "serve no responde en $port" >&2
  exit 1
}

mkdir -p "$root/jobs" "$root/none"
paused_jobs "$root/jobs"
start_serve "$root/jobs" "$(free_port)"
start_serve "$root/none" "$(free_port)"
jobs_start=$(cpu_seconds "${pids[0]}")
none_start=$(cpu_seconds "${pids[1]}")
sleep "$span"
jobs_cpu=$(awk -v a="$jobs_start" -v b="$(cpu_seconds "${pids[0]}")" 'BEGIN { printf "%.2f", b - a }')
none_cpu=$(awk -v a="$none_start" -v b="$(cpu_seconds "${pids[1]}")" 'BEGIN { printf "%.2f", b - a }')
runs=$(find "$root/jobs/automations" -name '*.runs.jsonl' | wc -l)
echo "serve idle over $span s: 100 paused jobs $jobs_cpu s CPU, no automations $none_cpu s CPU ($runs run logs written)"
