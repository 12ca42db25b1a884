"""Cloud side of the soak: an MCP service on 127.0.0.1 that welcomes the bridge
and keeps `inflight` tools/calls of the "eco" script in flight for as long as it
runs, counting replies that never came, came twice or answered another request.
SIGTERM ends it; it then writes its figures as JSON to the result file.

argv: port-file result-file inflight
"""
import asyncio
import json
import os
import signal
import sys

import websockets

port_file, result_file, inflight = sys.argv[1], sys.argv[2], int(sys.argv[3])
figures = {"sessions": 0, "sent": 0, "answered": 0, "duplicated": 0, "misrouted": 0, "lost": 0, "errors": 0}
answered_ids = set()
pending = {}  # envelope id -> argument n, across sessions
stop = asyncio.Event()


def call(n):
    message = {"jsonrpc": "2.0", "id": n, "method": "tools/call",
               "params": {"name": "execute", "arguments": {"script": "eco", "arguments": {"n": n}}}}
    return json.dumps({"tipo": "rpc", "id": "c%d" % n, "mensaje": message})


async def session(ws, path=None):
    figures["sessions"] += 1
    # What was in flight on an earlier connection will never be answered.
    figures["lost"] += len(pending)
    pending.clear()
    await ws.send(json.dumps({"tipo": "bienvenida", "equipo": "soak"}))
    slots = asyncio.Semaphore(inflight)

    async def sender():
        while not stop.is_set():
            await slots.acquire()
            if stop.is_set():
                break
            n = figures["sent"]
            figures["sent"] += 1
            pending["c%d" % n] = n
            await ws.send(call(n))

    task = asyncio.ensure_future(sender())
    try:
        async for text in ws:
            envelope = json.loads(text)
            key = envelope.get("id")
            if key in answered_ids:
                figures["duplicated"] += 1
                continue
            n = pending.pop(key, None)
            if n is None:
                figures["misrouted"] += 1
                continue
            answered_ids.add(key)
            reply = envelope.get("mensaje", {})
            try:
                result = json.loads(reply["result"]["content"][0]["text"])
                if reply["id"] != n or result.get("result", {}).get("eco", {}).get("n") != n:
                    figures["misrouted"] += 1
                else:
                    figures["answered"] += 1
            except (KeyError, IndexError, TypeError, ValueError):
                figures["errors"] += 1
            slots.release()
    except websockets.ConnectionClosed:
        pass
    finally:
        task.cancel()


async def main():
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    server = await websockets.serve(session, "127.0.0.1", 0, ping_interval=None, max_size=None)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    await stop.wait()
    # The calls under way come back (each runs a script) before anything counts as lost.
    for _ in range(1200):
        if not pending:
            break
        await asyncio.sleep(0.1)
    figures["lost"] += len(pending)
    figures["in_flight_at_end"] = len(pending)
    with open(result_file + ".tmp", "w") as f:
        json.dump(figures, f)
    os.replace(result_file + ".tmp", result_file)
    server.close()


asyncio.run(main())
