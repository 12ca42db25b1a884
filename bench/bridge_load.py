"""Load for the bridge benchmark: a cloud MCP service on 127.0.0.1 that welcomes
the bridge, then sends it `pings` ping rpcs with `inflight` in flight, then
`calls` tools/calls of the "eco" script all at once, and writes the figures as
JSON to the result file.

argv: port-file result-file pings inflight calls
"""
import asyncio
import json
import os
import statistics
import sys
import time

import websockets

port_file, result_file = sys.argv[1], sys.argv[2]
pings, inflight, calls = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
finished = asyncio.Event()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


async def ping_phase(ws):
    slots = asyncio.Semaphore(inflight)
    sent = {}
    rtts = []
    wrong = 0

    async def reader():
        nonlocal wrong
        while len(rtts) < pings:
            envelope = json.loads(await ws.recv())
            now = time.perf_counter()
            started = sent.pop(envelope.get("id"), None)
            reply = envelope.get("mensaje", {})
            if started is None or str(reply.get("id")) != envelope["id"] or "result" not in reply:
                wrong += 1
                continue
            rtts.append(now - started)
            slots.release()

    task = asyncio.ensure_future(reader())
    begin = time.perf_counter()
    for i in range(pings):
        await slots.acquire()
        sent[str(i)] = time.perf_counter()
        await ws.send(json.dumps({"tipo": "rpc", "id": str(i), "mensaje": {"jsonrpc": "2.0", "id": i, "method": "ping"}}))
    await task
    elapsed = time.perf_counter() - begin
    return {"count": len(rtts), "seconds": elapsed, "per_second": len(rtts) / elapsed,
            "median_ms": statistics.median(rtts) * 1000, "p99_ms": percentile(rtts, 0.99) * 1000, "wrong": wrong}


async def call_phase(ws):
    begin = time.perf_counter()
    for i in range(calls):
        message = {"jsonrpc": "2.0", "id": 100000 + i, "method": "tools/call",
                   "params": {"name": "execute", "arguments": {"script": "eco", "arguments": {"n": i}}}}
        await ws.send(json.dumps({"tipo": "rpc", "id": "c%d" % i, "mensaje": message}))
    seen = {}
    lost = duplicated = misrouted = 0
    while len(seen) < calls:
        try:
            envelope = json.loads(await asyncio.wait_for(ws.recv(), 300))
        except asyncio.TimeoutError:
            break
        key = envelope.get("id")
        if key in seen:
            duplicated += 1
            continue
        seen[key] = True
        i = int(key[1:])
        reply = envelope["mensaje"]
        result = json.loads(reply["result"]["content"][0]["text"])
        if reply["id"] != 100000 + i or result.get("result", {}).get("eco", {}).get("n") != i:
            misrouted += 1
    lost = calls - len(seen)
    return {"count": calls, "seconds": time.perf_counter() - begin, "lost": lost, "duplicated": duplicated,
            "misrouted": misrouted}


async def session(ws, path):
    await ws.send(json.dumps({"tipo": "bienvenida", "equipo": "bench"}))
    result = {"pings": await ping_phase(ws), "calls": await call_phase(ws)}
    with open(result_file + ".tmp", "w") as f:
        json.dump(result, f)
    os.replace(result_file + ".tmp", result_file)
    finished.set()


async def main():
    server = await websockets.serve(session, "127.0.0.1", 0, ping_interval=None, max_size=None)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    await finished.wait()


asyncio.run(main())
