// Starts the built program over stdio with the official MCP client.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

export const program = process.env.NEXADEL_PROGRAM;
export const sourceDir = process.env.NEXADEL_SOURCE_DIR;
// A Windows build runs through a launcher (Wine), and sees this machine's paths
// under a drive of its own ("Z:").
const launcher = process.env.NEXADEL_PROGRAM_LAUNCHER || "";
const hostRoot = process.env.NEXADEL_HOST_ROOT || "";
export const underWine = launcher !== "";

// The path as the program sees it.
export function programPath(path) {
  return path.startsWith("/") ? hostRoot + path : path;
}

// For tests that need what only the Linux build has: the reason they are left
// out of the Windows run, as node:test's `skip` option (false elsewhere).
export function linuxOnly(reason) {
  return underWine ? `Linux only: ${reason}` : false;
}

// Connects a client to a fresh program with its own data folder. `env` adds or
// replaces variables; `dataFolderName`, when given, names the data folder itself
// (inside a fresh temporary one, `parentDir`). Returns { client, dataDir,
// parentDir, stderr, close }.
export async function connect(env = {}, { dataFolderName = "" } = {}) {
  const parentDir = mkdtempSync(join(tmpdir(), "nexadel-e2e-"));
  const dataDir = dataFolderName ? join(parentDir, dataFolderName) : parentDir;
  mkdirSync(dataDir, { recursive: true });
  const transport = new StdioClientTransport({
    command: launcher || program,
    args: launcher ? [program, "stdio"] : ["stdio"],
    env: { ...process.env, NEXADEL_DATA_DIR: programPath(dataDir), ...env },
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr?.on("data", (chunk) => (stderr += chunk));
  const client = new Client({ name: "nexadel-e2e", version: "1.0.0" });
  await client.connect(transport);
  return {
    client,
    dataDir,
    parentDir,
    stderr: () => stderr,
    close: async () => {
      await client.close();
      rmSync(parentDir, { recursive: true, force: true });
    },
  };
}

// The tool result object of a tools/call (the JSON inside the text content).
export async function callTool(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  return { isError: result.isError === true, object: JSON.parse(result.content[0].text) };
}
