#!/usr/bin/env bash
# The background instance's HTTP server under load, against the reference MCP
# server of the official SDK family (@modelcontextprotocol/server-everything in
# its Streamable HTTP mode, bound to 127.0.0.1). With wrk, 64 connections:
#   nexadel GET /health, nexadel POST /mcp ping (tunnel host and token), and the
#   reference server's POST /mcp ping (after one initialize, with its session id);
# the servers' peak memory; then the time from spawning `nexadel serve` to its
# first 200 on /health.
# Usage: bench/http_bench.sh [seconds per run (20)] [startup runs (30)]
# Needs the release build with its tests' programs (bash scripts/build.sh release)
# and wrk (Debian package); installs bench/package.json's modules when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
startup_runs=${2:-30}
program=$root/build/release/nexadel
device_program=$root/build/release/tests/nexadel_test_device
tools=$root/bench/http_tools.py
token=token-del-banco-de-pruebas
tunnel_host=$(sed -n 's/^inline constexpr std::string_view kTunnelHost = "\(.*\)";$/\1/p' \
  "$root/build/release/generated/build_settings.h")

[ -d "$root/bench/node_modules" ] || (cd "$root/bench" && npm ci --no-audit --no-fund --silent)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

nexadel_port=$(python3 "$tools" free-port)
NEXADEL_DATA_DIR=$work/data NEXADEL_PORT=$nexadel_port NEXADEL_CBM_BINARY= \
  NEXADEL_CBM_RELEASE_URL=http://127.0.0.1:9/sin-descargas \
  NEXADEL_TEST_DEVICE="banco|https://$tunnel_host/d/banco/mcp|u|n|$token" \
  "$device_program" serve 2>"$work/nexadel.log" &
nexadel_pid=$!
pids+=("$nexadel_pid")
python3 "$tools" wait-health "$nexadel_port"

reference_port=$(python3 "$tools" free-port)
PORT=$reference_port node --import "$root/bench/loopback_only.mjs" \
  "$root/bench/node_modules/@modelcontextprotocol/server-everything/dist/index.js" streamableHttp \
  >"$work/reference.log" 2>&1 &
reference_pid=$!
pids+=("$reference_pid")
session=$(python3 "$tools" initialize "$reference_port")

run() {
  local name=$1
  shift
  echo "== $name"
  wrk -t2 -c64 -d"${seconds}s" --latency "$@" | grep -E "Requests/sec|^ +99%|Non-2xx|Socket errors|requests in"
}

run "nexadel GET /health" "http://127.0.0.1:$nexadel_port/health"
MCP_HOST=$tunnel_host MCP_TUNNEL_TOKEN=$token \
  run "nexadel POST /mcp ping" -s "$root/bench/mcp_ping.lua" "http://127.0.0.1:$nexadel_port/mcp"
MCP_SESSION_ID=$session \
  run "referencia POST /mcp ping" -s "$root/bench/mcp_ping.lua" "http://127.0.0.1:$reference_port/mcp"

echo "== memoria máxima (VmHWM)"
echo "nexadel:    $(grep VmHWM /proc/$nexadel_pid/status | awk '{print $2, $3}')"
echo "referencia: $(grep VmHWM /proc/$reference_pid/status | awk '{print $2, $3}')"

echo "== arranque hasta el primer 200 de /health"
python3 "$tools" startup "$program" "$root/build/release/bench/trivial_http_server" "$startup_runs"
