"""Small helpers of the HTTP benchmarks: free ports, waiting for /health, the MCP
initialize of the reference server, spawn-to-first-200 timing."""
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def health_ok(port):
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
        connection.request("GET", "/health")
        return connection.getresponse().status == 200
    except OSError:
        return False


def wait_health(port, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if health_ok(port):
            return
        time.sleep(0.02)
    sys.exit("nada responde en el puerto %d" % port)


def initialize(port):
    """Initializes a session on the reference server; prints its Mcp-Session-Id."""
    deadline = time.monotonic() + 30
    while True:
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            body = json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
                "protocolVersion": "2025-03-26", "capabilities": {},
                "clientInfo": {"name": "bench", "version": "1"}}})
            headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
            connection.request("POST", "/mcp", body, headers)
            response = connection.getresponse()
            response.read()
            session = response.getheader("Mcp-Session-Id")
            break
        except OSError:
            if time.monotonic() > deadline:
                sys.exit("el servidor de referencia no responde")
            time.sleep(0.1)
    headers["Mcp-Session-Id"] = session
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    connection.request("POST", "/mcp", json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}), headers)
    connection.getresponse().read()
    print(session)


def spawn_to_first_200(program, args, env, port):
    started = time.perf_counter()
    child = subprocess.Popen([program] + args, env=env, stderr=subprocess.DEVNULL)
    while not health_ok(port):
        if child.poll() is not None:
            sys.exit("%s terminó antes de responder" % program)
    elapsed = (time.perf_counter() - started) * 1000
    child.send_signal(2)
    if child.wait(timeout=10) not in (0, -2):
        sys.exit("%s no terminó bien" % program)
    return elapsed


def startup(program, floor, runs):
    """Milliseconds from spawning `program serve` to its first 200 on /health,
    against a trivial C server answering 200, the floor of spawning and polling."""
    data = tempfile.mkdtemp(prefix="nexadel-startup-")
    env = dict(os.environ, NEXADEL_DATA_DIR=data, NEXADEL_CBM_BINARY="",
               NEXADEL_CBM_RELEASE_URL="http://127.0.0.1:9/sin-descargas")
    fresh = None
    times, floors = [], []
    for run in range(runs + 1):
        env["NEXADEL_PORT"] = str(free_port())
        elapsed = spawn_to_first_200(program, ["serve"], env, int(env["NEXADEL_PORT"]))
        if run == 0:
            fresh = elapsed
        else:
            times.append(elapsed)
        env["NEXADEL_PORT"] = str(free_port())
        floors.append(spawn_to_first_200(floor, [], env, int(env["NEXADEL_PORT"])))
    median, floor_median = statistics.median(times), statistics.median(floors)
    print("primer arranque (carpeta nueva): %.1f ms" % fresh)
    print("carpeta existente, %d veces: mediana %.1f ms (mín %.1f, máx %.1f); piso (servidor C trivial): "
          "mediana %.1f ms; nexadel/piso %.2fx" % (runs, median, min(times), max(times), floor_median,
                                                   median / floor_median))


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "free-port":
        print(free_port())
    elif command == "wait-health":
        wait_health(int(sys.argv[2]))
    elif command == "initialize":
        initialize(int(sys.argv[2]))
    elif command == "startup":
        startup(sys.argv[2], sys.argv[3], int(sys.argv[4]))
