#!/usr/bin/env bash
# The device route's OAuth discovery documents under wrk (2 threads, 64
# connections), reached as through the tunnel: the protected-resource and the
# authorization-server metadata, the key set, and GET /health on the same instance
# for comparison (requests per second, p99, errors).
# Usage: bench/device_discovery_bench.sh [seconds per run (10)]
# Needs the release build with its tests' programs and wrk.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
device_program=$root/build/release/tests/nexadel_test_device
tools=$root/bench/http_tools.py
token=token-del-banco-de-pruebas
tunnel_host=$(sed -n 's/^inline constexpr std::string_view kTunnelHost = "\(.*\)";$/\1/p' \
  "$root/build/release/generated/build_settings.h")
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 "$tools" free-port)
NEXADEL_DATA_DIR=$work/data NEXADEL_PORT=$port NEXADEL_CBM_BINARY= \
  NEXADEL_CBM_RELEASE_URL=http://127.0.0.1:9/sin-descargas \
  NEXADEL_TEST_DEVICE="banco|https://$tunnel_host/d/banco/mcp|u|n|$token" \
  "$device_program" serve 2>"$work/nexadel.log" &
pid=$!
python3 "$tools" wait-health "$port"

run() {
  echo "== $1"
  MCP_HOST=$tunnel_host MCP_TUNNEL_TOKEN=$token \
    wrk -t2 -c64 -d"${seconds}s" --latency -s "$root/bench/discovery_get.lua" "http://127.0.0.1:$port$1" |
    grep -E "Requests/sec|^ +99%|Non-2xx|Socket errors|requests in"
}
run /d/banco/.well-known/oauth-protected-resource
run /d/banco/.well-known/oauth-authorization-server
run /d/banco/.well-known/jwks.json
run /health
