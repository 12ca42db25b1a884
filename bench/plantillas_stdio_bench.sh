#!/usr/bin/env bash
# One "plantillas_ejecutar" of financiero -> saldo over stdio (a fresh nexadel process
# per call, one JSON-RPC line on standard input) against the same SELECT run by the
# sqlite3 command-line shell on the same database file (a fresh process per call).
# Process start is included on both sides; the figures are medians.
#
#   bench/plantillas_stdio_bench.sh [path/to/nexadel] [iterations]
set -euo pipefail

program=${1:-build/release/nexadel}
iterations=${2:-50}
command -v sqlite3 >/dev/null || { echo "sqlite3 no está instalado" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 no está instalado" >&2; exit 1; }
[ -x "$program" ] || { echo "no existe el programa $program" >&2; exit 1; }

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT

call() {
  printf '%s\n' "$1" | NEXADEL_DATA_DIR="$data" "$program" stdio 2>/dev/null
}

# Install and register a few movements through the program itself.
install='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"plantillas_instalar","arguments":{"plantilla":"financiero"}}}'
call "$install" | grep -q '\\"ok\\":true' || { echo "plantillas_instalar falló:" >&2; call "$install" >&2; exit 1; }
for i in $(seq 1 20); do
  call '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"plantillas_ejecutar","arguments":{"plantilla":"financiero","proceso":"registrar","parametros":{"tipo":"ingreso","monto":'"$i"'}}}}' >/dev/null
done

saldo_sql=$(grep -v '^[[:space:]]*--' "$data/apps/financiero/procesos/saldo.sql" | tr '\n' ' ' | sed 's/;[[:space:]]*$//')
request='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"plantillas_ejecutar","arguments":{"plantilla":"financiero","proceso":"saldo"}}}'

python3 - "$program" "$data" "$iterations" "$request" "$saldo_sql" <<'PY'
import os, statistics, subprocess, sys, time

program, data, iterations, request, sql = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
env = dict(os.environ, NEXADEL_DATA_DIR=data)
db = os.path.join(data, "data", "app.sqlite")

def nexadel():
    out = subprocess.run([program, "stdio"], input=(request + "\n").encode(), env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    assert b'\\"saldo\\":210' in out, out

def shell():
    out = subprocess.run(["sqlite3", db, sql], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    assert out.startswith(b"210"), out

def median_ms(run):
    run()  # warm the page cache and the program's first start
    samples = []
    for _ in range(iterations):
        start = time.perf_counter()
        run()
        samples.append((time.perf_counter() - start) * 1000)
    return statistics.median(samples), min(samples)

n_med, n_min = median_ms(nexadel)
s_med, s_min = median_ms(shell)
print(f"plantillas_ejecutar financiero saldo over stdio: median {n_med:7.2f} ms  (min {n_min:6.2f} ms)")
print(f"sqlite3 shell, same SELECT:                      median {s_med:7.2f} ms  (min {s_min:6.2f} ms)")
print("faster than the shell" if n_med < s_med else "slower than the shell")
PY
