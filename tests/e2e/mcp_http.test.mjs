// The official MCP client over Streamable HTTP against the background instance,
// reached as through the reverse tunnel. The instance is the program built with a
// device identity read from NEXADEL_TEST_DEVICE, where the tunnel would give it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { sourceDir } from "./support.mjs";
import { deviceProgram, deviceVariable, httpGet, startServe, tunnelFetch, tunnelMcpURL } from "./http_support.mjs";

const library = join(sourceDir, "tests", "e2e", "fixtures", "serve_library");

async function startWithDevice() {
  return startServe({ programPath: deviceProgram, env: { NEXADEL_TEST_DEVICE: deviceVariable, NEXADEL_LIBRARY: library } });
}

async function connectClient(port, token) {
  const client = new Client({ name: "nexadel-e2e-http", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(tunnelMcpURL(port), { fetch: tunnelFetch(port, token) });
  await client.connect(transport);
  return client;
}

function resultObject(result) {
  return { isError: result.isError === true, object: JSON.parse(result.content[0].text) };
}

test("the official client lists the tools and calls one through the tunnel", async () => {
  const instance = await startWithDevice();
  try {
    const client = await connectClient(instance.port);
    try {
      assert.deepEqual(client.getServerVersion(), { name: "local", version: "0.1.0" });
      const { tools } = await client.listTools();
      assert.deepEqual(
        tools.map((t) => t.name),
        ["search", "describe", "execute", "plantillas_lista", "plantillas_describir", "plantillas_instalar", "plantillas_ejecutar"],
      );
      assert.deepEqual(await client.ping(), {});

      // Scripts started by the instance see where its data folder is and its port.
      const run = resultObject(await client.callTool({ name: "execute", arguments: { script: "entorno", arguments: {} } }));
      assert.equal(run.isError, false);
      assert.deepEqual(run.object.result, { ok: true, datos: instance.dataDir, puerto: String(instance.port) });

      const templates = resultObject(await client.callTool({ name: "plantillas_lista", arguments: {} }));
      assert.equal(templates.object.ok, true);
    } finally {
      await client.close();
    }
    // The same client without the device token is refused.
    await assert.rejects(connectClient(instance.port, "token-equivocado"), /403|el MCP solo acepta el tunel/);
  } finally {
    assert.equal((await instance.stop()).code, 0);
  }
});

test("a tool call that runs five seconds does not hold up /health", async () => {
  const instance = await startWithDevice();
  try {
    const client = await connectClient(instance.port);
    try {
      let callDone = false;
      const call = client
        .callTool({ name: "execute", arguments: { script: "esperar", arguments: { segundos: 5 } } })
        .then((result) => {
          callDone = true;
          return result;
        });
      // Let the call reach its script before measuring.
      await new Promise((resolve) => setTimeout(resolve, 300));
      const slowest = { ms: 0 };
      for (let i = 0; i < 100; i++) {
        const started = performance.now();
        const answer = await httpGet(instance.port, "/health");
        slowest.ms = Math.max(slowest.ms, performance.now() - started);
        assert.equal(answer.status, 200);
      }
      assert.equal(callDone, false, "the health requests waited for the script");
      // A generous bound: this checks that /health is not queued behind the script, not its speed.
      assert.ok(slowest.ms < 1000, `the slowest /health took ${slowest.ms} ms`);
      const run = resultObject(await call);
      assert.deepEqual(run.object.result, { ok: true, esperado: 5 });
    } finally {
      await client.close();
    }
  } finally {
    assert.equal((await instance.stop()).code, 0);
  }
});
