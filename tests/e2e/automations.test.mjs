// Automations in the background instance as it ships: saved through the official
// client's "execute" calls, run by `serve` on its own 20-second tick and the real
// clock. The instance is the program with a device identity from the environment,
// so that the client reaches its MCP endpoint as through the tunnel.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { deviceProgram, deviceVariable, startServe, tunnelFetch, tunnelMcpURL } from "./http_support.mjs";

async function connectClient(port) {
  const client = new Client({ name: "nexadel-e2e-automations", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(tunnelMcpURL(port), { fetch: tunnelFetch(port) }));
  return client;
}

// The result member of a library script run through "execute", checked to be a success.
async function runScript(client, script, args) {
  const reply = await client.callTool({ name: "execute", arguments: { script, arguments: args } });
  const object = JSON.parse(reply.content[0].text);
  assert.equal(object.ok, true, JSON.stringify(object));
  assert.equal(object.result.ok, true, JSON.stringify(object.result));
  return object.result;
}

function lines(path) {
  return existsSync(path) ? readFileSync(path, "utf8").split("\n").filter((line) => line !== "") : [];
}

async function waitFor(condition, limitMs, what) {
  const deadline = Date.now() + limitMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`no llegó a tiempo: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

function processExists(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  // A zombie left to a container's first process that does not reap is gone too.
  const stat = existsSync(`/proc/${pid}/stat`) ? readFileSync(`/proc/${pid}/stat`, "utf8") : "";
  return !/^\d+ \(.*\) Z /.test(stat);
}

test("serve runs a saved automation on its schedule, shows it in its runs, and ends a run still going when it stops", async () => {
  const dataDir = mkdtempSync(join(tmpdir(), "nexadel-automations-"));
  const instance = await startServe({ dataDir, programPath: deviceProgram, env: { NEXADEL_TEST_DEVICE: deviceVariable } });
  const folder = join(instance.dataDir, "automations");
  let stopped = false;
  try {
    const client = await connectClient(instance.port);
    try {
      await runScript(client, "automation_save", {
        name: "saludo",
        cron: "* * * * *",
        source: "import json, sys\nargs = json.load(sys.stdin)\nprint('hola', args['quien'])",
        arguments: { quien: "mundo" },
      });
      // A second job that outlives the instance; it says where its data folder is.
      await runScript(client, "automation_save", {
        name: "larga",
        cron: "* * * * *",
        source:
          "import os, time\n" +
          "open(os.path.join(os.environ['NEXADEL_DATA_DIR'], 'larga.pid'), 'w').write(str(os.getpid()))\n" +
          "time.sleep(600)",
      });

      const runLog = join(folder, "saludo.runs.jsonl");
      await waitFor(() => lines(runLog).length > 0, 80000, "la ejecución de saludo");
      assert.equal(lines(runLog).length, 1);

      const { runs } = await runScript(client, "automation_runs", { name: "saludo" });
      assert.equal(runs.length, 1);
      assert.equal(runs[0].ok, true);
      assert.equal(runs[0].exitCode, 0);
      assert.equal(runs[0].error, "");
      assert.equal(runs[0].output, "hola mundo\n");
      const record = JSON.parse(readFileSync(join(folder, "saludo.json"), "utf8"));
      assert.equal(record.lastRunAt, runs[0].startedAt.slice(0, 16));
    } finally {
      await client.close();
    }

    const pidFile = join(dataDir, "larga.pid");
    await waitFor(() => existsSync(pidFile) && readFileSync(pidFile, "utf8") !== "", 10000, "el pid de larga");
    const pid = Number(readFileSync(pidFile, "utf8"));
    assert.equal(processExists(pid), true);

    const { code } = await instance.stop("SIGINT");
    stopped = true;
    assert.equal(code, 0);
    assert.equal(processExists(pid), false);
    const cut = lines(join(folder, "larga.runs.jsonl")).map((line) => JSON.parse(line));
    assert.equal(cut.length, 1);
    assert.deepEqual(Object.keys(cut[0]), ["error", "exitCode", "ok", "output", "startedAt"]);
    assert.equal(cut[0].ok, false);
    assert.equal(cut[0].exitCode, 1);
    assert.ok(instance.stderr().split("\n").includes(`automatizacion larga: ${cut[0].error}`), instance.stderr());
  } finally {
    if (!stopped) await instance.stop("SIGKILL");
    rmSync(dataDir, { recursive: true, force: true });
  }
});
