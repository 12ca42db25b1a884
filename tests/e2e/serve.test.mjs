// The background instance as a person runs it: `nexadel serve` in the foreground.
import { test } from "node:test";
import assert from "node:assert/strict";
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  deviceProgram,
  deviceVariable,
  device,
  httpGet,
  startServe,
  tunnelFetch,
  tunnelHost,
} from "./http_support.mjs";

test("serve logs its address, answers /health and ends with 0 on SIGINT, its pid file gone", async () => {
  const instance = await startServe();
  const pidFile = join(instance.dataDir, "nexadel.pid");
  assert.equal(readFileSync(pidFile, "utf8"), String(instance.child.pid));
  assert.match(instance.stderr(), new RegExp(`^escuchando http://127\\.0\\.0\\.1:${instance.port}/mcp version \\n`, "m"));

  const banner = await httpGet(instance.port, "/");
  assert.equal(banner.body, `Nexadel en ejecución. http://127.0.0.1:${instance.port}/mcp\n`);
  const health = JSON.parse((await httpGet(instance.port, "/health")).body);
  assert.deepEqual(Object.keys(health), [
    "ok", "status", "version", "url", "publicUrl", "libraryDirectory", "scriptCount", "cbmStatus", "cbmDetail",
  ]);
  assert.equal(health.status, "running");
  assert.equal(health.version, "");
  assert.equal(health.libraryDirectory, join(instance.dataDir, "library"));
  assert.ok(health.scriptCount > 0);

  const dataDir = instance.dataDir;
  const { code } = await instance.stop("SIGINT");
  assert.equal(code, 0);
  assert.equal(existsSync(pidFile), false);
  rmSync(dataDir, { recursive: true, force: true });
});

test("the log names the installed version when there is one; SIGTERM ends the instance too", async () => {
  const dataDir = mkdtempSync(join(tmpdir(), "nexadel-serve-"));
  try {
    writeFileSync(join(dataDir, "release-version"), "2.3.4\n");
    const instance = await startServe({ dataDir });
    assert.match(instance.stderr(), /^escuchando http:\/\/127\.0\.0\.1:\d+\/mcp version 2\.3\.4$/m);
    assert.equal(JSON.parse((await httpGet(instance.port, "/health")).body).version, "2.3.4");
    assert.equal((await instance.stop("SIGTERM")).code, 0);
  } finally {
    rmSync(dataDir, { recursive: true, force: true });
  }
});

test("a second instance on the same port exits 1 with the listen error and leaves the first one alone", async () => {
  const first = await startServe();
  try {
    const pidFile = join(first.dataDir, "nexadel.pid");
    const second = await startServe({ dataDir: first.dataDir, port: first.port, wait: false });
    const { code } = await second.exited;
    assert.equal(code, 1);
    assert.match(second.stderr(), /escuchando http:\/\/127\.0\.0\.1:\d+\/mcp version /);
    assert.match(second.stderr(), new RegExp(`^escuchar en 127\\.0\\.0\\.1:${first.port}: .+$`, "m"));
    assert.equal(readFileSync(pidFile, "utf8"), String(first.child.pid));
    assert.equal((await httpGet(first.port, "/health")).status, 200);
  } finally {
    assert.equal((await first.stop()).code, 0);
  }
});

test("SIGINT closes an open event stream at once", async () => {
  const instance = await startServe({ programPath: deviceProgram, env: { NEXADEL_TEST_DEVICE: deviceVariable } });
  const streamEnded = new Promise((resolve, reject) => {
    const request = http.get(
      {
        host: "127.0.0.1",
        port: instance.port,
        path: "/mcp",
        headers: { host: tunnelHost, "x-torvanel-tunnel": device.token },
        agent: false,
      },
      (response) => {
        assert.equal(response.statusCode, 200);
        let text = "";
        response.setEncoding("utf8");
        response.on("data", (chunk) => {
          text += chunk;
          if (text === ": nexadel\n\n") {
            const signalled = Date.now();
            instance.child.kill("SIGINT");
            response.on("close", () => resolve(Date.now() - signalled));
          }
        });
      },
    );
    request.on("error", reject);
  });
  const elapsed = await streamEnded;
  assert.ok(elapsed < 2000, `the stream stayed open ${elapsed} ms after the signal`);
  // The one signal ends it: stop() would send another while it is still exiting.
  assert.equal((await instance.exited).code, 0);
  await instance.stop();
});

// A stand-in for Ollama on a port of its own: answers /api/tags, streams two
// lines for anything else, and keeps what it was sent.
async function startFakeOllama() {
  const seen = [];
  const server = http.createServer((request, response) => {
    let body = "";
    request.setEncoding("utf8");
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      seen.push({ method: request.method, url: request.url, body });
      if (request.url === "/api/tags") {
        response.writeHead(200, { "content-type": "application/json" });
        response.end('{"models":[]}');
        return;
      }
      response.writeHead(200, { "content-type": "application/x-ndjson" });
      response.write('{"response":"ho","done":false}\n');
      setTimeout(() => response.end('{"response":"la","done":true}\n'), 50);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, seen, url: `http://127.0.0.1:${server.address().port}` };
}

test("the chat page reaches the local model through the tunnel: engine set up once, defaults filled, other origins refused", async () => {
  const chatOrigin = process.env.NEXADEL_CHAT_ORIGIN;
  const ollama = await startFakeOllama();
  // The library's own installer would download Ollama: this one only says how it was called.
  const work = mkdtempSync(join(tmpdir(), "nexadel-ollama-"));
  const library = join(work, "library");
  cpSync(join(process.env.NEXADEL_SOURCE_DIR, "library"), library, { recursive: true });
  const installed = join(work, "installed");
  writeFileSync(join(library, "ollama", "install_ollama.sh"), `printf '%s' "$OLLAMA_HOST" >> '${installed}'\n`);
  const instance = await startServe({
    programPath: deviceProgram,
    env: { NEXADEL_TEST_DEVICE: deviceVariable, NEXADEL_OLLAMA_URL: ollama.url, NEXADEL_LIBRARY: library },
  });
  try {
    const fetchTunnel = tunnelFetch(instance.port);
    const base = `http://127.0.0.1:${instance.port}/d/${device.id}/ollama`;
    assert.equal((await fetchTunnel(`${base}/health`)).status, 403);
    const otherSite = await fetchTunnel(`${base}/health`, { headers: { origin: "https://otro.example" } });
    assert.equal(otherSite.status, 403);

    let health;
    for (const deadline = Date.now() + 10000; Date.now() < deadline; ) {
      health = await (await fetchTunnel(`${base}/health`, { headers: { origin: chatOrigin } })).json();
      if (health.status === "ok") break;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.deepEqual(health, { detail: "", model: process.env.NEXADEL_DEFAULT_MODEL, status: "ok" });
    assert.equal(readFileSync(installed, "utf8"), ollama.url.replace("http://", ""));

    const answer = await fetchTunnel(base, {
      method: "POST",
      headers: { origin: chatOrigin, "content-type": "application/json" },
      body: JSON.stringify({ prompt: "hola" }),
    });
    assert.equal(answer.status, 200);
    assert.equal(answer.headers.get("access-control-allow-origin"), chatOrigin);
    assert.equal((await answer.text()).replace(/^\n+/, ""), '{"response":"ho","done":false}\n{"response":"la","done":true}\n');
    const generate = ollama.seen.filter((request) => request.url === "/api/generate");
    assert.equal(generate.length, 1);
    assert.equal(
      generate[0].body,
      JSON.stringify({ model: process.env.NEXADEL_DEFAULT_MODEL, options: { num_predict: 512 }, prompt: "hola" }),
    );
  } finally {
    assert.equal((await instance.stop()).code, 0);
    ollama.server.close();
    rmSync(work, { recursive: true, force: true });
  }
});
