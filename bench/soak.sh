#!/usr/bin/env bash
# The background instance under a long mixed load, all at once:
#   wrk on GET /health and on a page of the private site (1 thread, 2 connections each);
#   the official MCP client over streamable HTTP through the tunnel's Host and token,
#     connecting, listing the tools and calling a script in a loop (bench/soak_client.mjs);
#   a cloud service on loopback keeping 16 tool calls in flight through the bridge
#     (bench/soak_cloud.py);
#   an automation due every minute.
# Every 10 s it records the instance's resident memory, open descriptors and
# threads. It fails when one of them grows over the run (memory by more than 5 %
# from the end of the first minute, descriptors or threads by more than 10), or
# when a request is lost, answered twice or answered wrongly, or an automation
# minute is missed or run twice.
# Usage: bench/soak.sh [seconds (600)]   (60 is the short run)
# Needs the release build with its tests' programs (bash scripts/build.sh release),
# wrk, python3-websockets and the npm modules of bench/ and tests/e2e/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
span=${1:-600}
device_program=$root/build/release/tests/nexadel_test_device
tools=$root/bench/http_tools.py
token=token-de-la-prueba-larga
tunnel_host=$(sed -n 's/^inline constexpr std::string_view kTunnelHost = "\(.*\)";$/\1/p' \
  "$root/build/release/generated/build_settings.h")

[ -d "$root/bench/node_modules" ] || (cd "$root/bench" && npm ci --no-audit --no-fund --silent)
[ -d "$root/tests/e2e/node_modules" ] || (cd "$root/tests/e2e" && npm ci --no-audit --no-fund --silent)
work=$(mktemp -d /tmp/nexadel-soak-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${SOAK_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

data=$work/data
library=$work/library
mkdir -p "$library/soak/eco" "$data/sites/private" "$data/automations"
cat >"$library/soak/eco/manifest.json" <<'EOF'
{"name":"eco","description":"Devuelve sus argumentos.","language":"python","entry":"eco.py","parameters":{"type":"object","properties":{"n":{"type":"integer","description":"Numero"}},"required":[]}}
EOF
cat >"$library/soak/eco/eco.py" <<'EOF'
import json, sys
args = json.load(sys.stdin)
print(json.dumps({'ok': True, 'eco': args}))
EOF
# A session whose token stays valid for the whole run.
printf '%s' '{"access_token":"a.e30.b","refresh_token":"r","expira":4102444800,"servidor":"http://127.0.0.1:1","desde":"2026-01-01T00:00:00Z"}' \
  >"$data/cuenta.json"
chmod 600 "$data/cuenta.json"
head -c 4096 /dev/zero | tr '\0' 'x' | sed 's/^/<!doctype html><p>/' >"$data/sites/private/index.html"
printf '{\n  "name": "minuto",\n  "cron": "* * * * *",\n  "status": "active",\n  "arguments": {},\n  "lastRunAt": ""\n}\n' \
  >"$data/automations/minuto.json"
echo "print('minuto')" >"$data/automations/minuto.py"

# The cloud service of the bridge.
/usr/bin/python3 "$root/bench/soak_cloud.py" "$work/cloud.port" "$work/cloud.json" 16 2>"$work/cloud.log" &
pids+=($!)
for _ in $(seq 1 200); do [ -s "$work/cloud.port" ] && break; sleep 0.05; done
[ -s "$work/cloud.port" ] || { echo "el servicio de nube no arrancó" >&2; cat "$work/cloud.log" >&2; exit 1; }

port=$(python3 "$tools" free-port)
NEXADEL_DATA_DIR=$data NEXADEL_PORT=$port NEXADEL_LIBRARY=$library NEXADEL_CBM_BINARY= \
  NEXADEL_CBM_RELEASE_URL=http://127.0.0.1:9/sin-descargas NEXADEL_FRP_RELEASE_URL=http://127.0.0.1:9/sin-descargas \
  TORVANEL_MCP_URL="http://127.0.0.1:$(cat "$work/cloud.port")" TORVANEL_AUTH_URL=http://127.0.0.1:1 TORVANEL_EQUIPO=soak \
  NEXADEL_TEST_DEVICE="soak|https://$tunnel_host/d/soak/mcp|u|n|$token" \
  "$device_program" serve 2>"$work/serve.log" &
serve_pid=$!
pids+=("$serve_pid")
python3 "$tools" wait-health "$port"

NEXADEL_TUNNEL_HOST=$tunnel_host node "$root/bench/soak_client.mjs" "$port" "$token" "$work/client.json" \
  2>"$work/client.log" &
client_pid=$!
pids+=("$client_pid")
wrk -t1 -c2 -d"${span}s" "http://127.0.0.1:$port/health" >"$work/wrk_health.txt" 2>&1 &
wrk_pids=($!)
wrk -t1 -c2 -d"${span}s" "http://127.0.0.1:$port/private/index.html" >"$work/wrk_site.txt" 2>&1 &
wrk_pids+=($!)
pids+=("${wrk_pids[@]}")

sample() {
  local elapsed=$1
  local rss threads fds
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$serve_pid/status")
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$serve_pid/status")
  fds=$(ls "/proc/$serve_pid/fd" | wc -l)
  echo "$elapsed $rss $fds $threads" >>"$work/samples.txt"
}

echo "# segundos rss_kb fds hilos" >"$work/samples.txt"
started=$SECONDS
for ((at = 10; at <= span; at += 10)); do
  sleep $((started + at - SECONDS > 0 ? started + at - SECONDS : 0))
  kill -0 "$serve_pid" 2>/dev/null || { echo "la instancia terminó antes de tiempo" >&2; tail "$work/serve.log" >&2; exit 1; }
  sample "$at"
done
wait "${wrk_pids[@]}"
kill -TERM "$client_pid"
kill -TERM "${pids[0]}"
wait "$client_pid" "${pids[0]}" || true

cat "$work/samples.txt"
python3 - "$work" "$span" <<'EOF'
import json, os, re, sys
work, span = sys.argv[1], int(sys.argv[2])
failures = []
rows = [tuple(int(x) for x in line.split()) for line in open(os.path.join(work, "samples.txt")) if not line.startswith("#")]
window = min(6, max(2, len(rows) // 3))
first, last = rows[:window], rows[-window:]
def average(rows, column):
    return sum(r[column] for r in rows) / len(rows)
for column, name in ((1, "rss_kb"), (2, "fds"), (3, "hilos")):
    print("%s: primer minuto %.0f (max %d), ultimo minuto %.0f (min %d)" % (
        name, average(first, column), max(r[column] for r in first), average(last, column), min(r[column] for r in last)))
rss_base, rss_end = max(r[1] for r in first), min(r[1] for r in last)
print("rss: %+.1f %% del primer minuto al ultimo" % (100.0 * (rss_end - rss_base) / rss_base))
if rss_end > rss_base * 1.05:
    failures.append("la memoria crece: %d kB -> %d kB" % (rss_base, rss_end))
for column, name in ((2, "descriptores"), (3, "hilos")):
    base, end = max(r[column] for r in first), min(r[column] for r in last)
    if end > base + 10:
        failures.append("%s crecen: %d -> %d" % (name, base, end))

for name in ("health", "site"):
    text = open(os.path.join(work, "wrk_%s.txt" % name)).read()
    served = int(re.search(r"(\d+) requests in", text).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    sockets = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    errors = (int(non2xx.group(1)) if non2xx else 0) + (sum(int(g) for g in sockets.groups()) if sockets else 0)
    print("wrk %s: %d peticiones, %d errores" % (name, served, errors))
    if errors:
        failures.append("wrk %s: %d errores" % (name, errors))

client = json.load(open(os.path.join(work, "client.json")))
print("cliente MCP: %d sesiones, %d llamadas, %d respondidas, %d erróneas, %d errores" % (
    client["sessions"], client["calls"], client["answered"], client["wrong"], client["errors"]))
if client["wrong"] or client["errors"] or client["answered"] == 0:
    failures.append("cliente MCP: %s" % json.dumps(client))

cloud = json.load(open(os.path.join(work, "cloud.json")))
print("puente: %d conexiones, %d enviadas, %d respondidas, %d perdidas, %d duplicadas, %d ajenas, %d errores" % (
    cloud["sessions"], cloud["sent"], cloud["answered"], cloud["lost"], cloud["duplicated"], cloud["misrouted"],
    cloud["errors"]))
if cloud["sessions"] != 1 or cloud["lost"] or cloud["duplicated"] or cloud["misrouted"] or cloud["errors"] \
        or cloud["answered"] == 0:
    failures.append("puente: %s" % json.dumps(cloud))

log = os.path.join(work, "data", "automations", "minuto.runs.jsonl")
runs = [json.loads(line) for line in open(log)] if os.path.exists(log) else []
minutes = [run["startedAt"][:16] for run in runs]
print("automatización: %d ejecuciones en %d s" % (len(runs), span))
if len(set(minutes)) != len(minutes):
    failures.append("automatización: un minuto corrió dos veces: %s" % minutes)
if any(not run["ok"] for run in runs):
    failures.append("automatización: ejecuciones fallidas: %s" % runs)
if len(runs) < span // 60 - 1:
    failures.append("automatización: %d ejecuciones en %d s" % (len(runs), span))

for failure in failures:
    print("FALLO:", failure)
sys.exit(1 if failures else 0)
EOF
