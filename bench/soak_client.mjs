// MCP client side of the soak: the official SDK client over streamable HTTP,
// reaching the instance as through the tunnel (tunnel Host and device token),
// connecting, listing the tools and calling the "eco" script in a loop until
// SIGTERM; then writes its figures as JSON to the result file.
// argv: port token result-file   (NEXADEL_TUNNEL_HOST in the environment)
import { writeFileSync, renameSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { tunnelFetch, tunnelMcpURL } from "../tests/e2e/http_support.mjs";

const [port, token, resultFile] = process.argv.slice(2);
const figures = { sessions: 0, calls: 0, answered: 0, wrong: 0, errors: 0, firstError: "" };
let stopping = false;
process.on("SIGTERM", () => (stopping = true));

async function oneSession() {
  const client = new Client({ name: "soak", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(tunnelMcpURL(Number(port)), { fetch: tunnelFetch(Number(port), token) });
  await client.connect(transport);
  figures.sessions++;
  try {
    const { tools } = await client.listTools();
    if (!tools.some((tool) => tool.name === "execute")) throw new Error("sin la tool execute");
    for (let i = 0; i < 20 && !stopping; i++) {
      const n = figures.calls++;
      const result = await client.callTool({ name: "execute", arguments: { script: "eco", arguments: { n } } });
      const body = JSON.parse(result.content[0].text);
      if (body?.result?.eco?.n === n) figures.answered++;
      else figures.wrong++;
    }
  } finally {
    await client.close();
  }
}

while (!stopping) {
  try {
    await oneSession();
  } catch (error) {
    figures.errors++;
    if (!figures.firstError) figures.firstError = String(error?.stack ?? error);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}
writeFileSync(resultFile + ".tmp", JSON.stringify(figures));
renameSync(resultFile + ".tmp", resultFile);
