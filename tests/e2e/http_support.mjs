// Starts the built program's background instance (`serve`) and talks HTTP to it.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Readable } from "node:stream";
import { program } from "./support.mjs";

export const deviceProgram = process.env.NEXADEL_TEST_DEVICE_PROGRAM;
export const tunnelHost = process.env.NEXADEL_TUNNEL_HOST;
export const device = { id: "equipo-e2e", token: "token-e2e-0123456789abcdef" };
export const deviceVariable = [
  device.id,
  `https://${tunnelHost}/d/${device.id}/mcp`,
  "usuario-e2e",
  "nonce-e2e",
  device.token,
].join("|");

// A port that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// One GET on 127.0.0.1; resolves with { status, headers, body }.
export function httpGet(port, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: "127.0.0.1", port, path, headers, agent: false }, (response) => {
      let body = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => (body += chunk));
      response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, body }));
    });
    request.on("error", reject);
  });
}

// Waits until the instance answers /health, or fails after `limitMs`.
export async function waitForHealth(port, limitMs = 20000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    try {
      const answer = await httpGet(port, "/health");
      if (answer.status === 200) return answer;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`nada responde en el puerto ${port}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Where the instance would fetch the outside programs from: nothing listens there,
// so a test never reaches out beyond this computer.
export const noReleases = "http://127.0.0.1:9/sin-descargas";

// Starts `<program> serve` on a free port with its own data folder (or the given
// one). Returns { child, port, dataDir, stderr(), exited, stop(signal) }.
export async function startServe({ programPath = program, env = {}, dataDir, port, wait = true } = {}) {
  const ownDataDir = !dataDir;
  dataDir ??= mkdtempSync(join(tmpdir(), "nexadel-serve-"));
  port ??= await freePort();
  const child = spawn(programPath, ["serve"], {
    env: {
      ...process.env,
      NEXADEL_DATA_DIR: dataDir,
      NEXADEL_PORT: String(port),
      NEXADEL_CBM_BINARY: "",
      NEXADEL_CBM_RELEASE_URL: noReleases,
      NEXADEL_FRP_RELEASE_URL: noReleases,
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const instance = {
    child,
    port,
    dataDir,
    exited,
    stderr: () => stderr,
    async stop(signal = "SIGINT") {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      const result = await exited;
      if (ownDataDir) rmSync(dataDir, { recursive: true, force: true });
      return result;
    },
  };
  if (wait) {
    try {
      await Promise.race([
        waitForHealth(port),
        exited.then(({ code }) => {
          throw new Error(`serve terminó con ${code}: ${stderr}`);
        }),
      ]);
    } catch (error) {
      await instance.stop("SIGKILL");
      throw error;
    }
  }
  return instance;
}

// A fetch for the MCP client that reaches 127.0.0.1:<port> as if through the
// tunnel: the tunnel host as Host and the device token in X-Torvanel-Tunnel.
// (The platform's own fetch never lets a caller set Host.)
export function tunnelFetch(port, token = device.token) {
  return (url, init = {}) =>
    new Promise((resolve, reject) => {
      const target = new URL(url);
      const headers = Object.fromEntries(new Headers(init.headers ?? {}).entries());
      headers.host = tunnelHost;
      if (token) headers["x-torvanel-tunnel"] = token;
      const request = http.request(
        { host: "127.0.0.1", port, path: target.pathname + target.search, method: init.method ?? "GET", headers, agent: false },
        (response) => {
          const responseHeaders = new Headers();
          for (const [name, value] of Object.entries(response.headers)) {
            responseHeaders.set(name, Array.isArray(value) ? value.join(", ") : value);
          }
          const bodyless = response.statusCode === 202 || response.statusCode === 204;
          resolve(
            new Response(bodyless ? null : Readable.toWeb(response), {
              status: response.statusCode,
              headers: responseHeaders,
            }),
          );
          if (bodyless) response.resume();
        },
      );
      request.on("error", reject);
      if (init.signal) {
        if (init.signal.aborted) request.destroy(init.signal.reason);
        init.signal.addEventListener("abort", () => request.destroy(init.signal.reason), { once: true });
      }
      request.end(init.body ?? undefined);
    });
}

// The MCP endpoint URL as the tunnel's clients name it (the fetch above goes to the port).
export function tunnelMcpURL(port) {
  return new URL(`http://127.0.0.1:${port}/mcp`);
}
