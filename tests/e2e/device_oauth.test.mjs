// The official MCP SDK's OAuth helpers and client against the device route, as an
// assistant on the internet reaches it through the tunnel.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import {
  discoverAuthorizationServerMetadata,
  discoverOAuthProtectedResourceMetadata,
  registerClient,
} from "@modelcontextprotocol/sdk/client/auth.js";
import { device, deviceProgram, deviceVariable, startServe, tunnelFetch, tunnelHost } from "./http_support.mjs";

const base = `https://${tunnelHost}/d/${device.id}`;

// The tunnel's fetch, keeping every answer's status and WWW-Authenticate.
function recordingFetch(port, seen) {
  const fetchThroughTunnel = tunnelFetch(port);
  return async (url, init) => {
    const response = await fetchThroughTunnel(url, init);
    seen.push({ path: new URL(url).pathname, status: response.status, challenge: response.headers.get("www-authenticate") });
    return response;
  };
}

test("the SDK discovers, registers and then lists the tools with the device token", async () => {
  const instance = await startServe({ programPath: deviceProgram, env: { NEXADEL_TEST_DEVICE: deviceVariable } });
  try {
    const seen = [];
    const fetchFn = recordingFetch(instance.port, seen);

    // Without a token the client is refused with the challenge naming the resource metadata.
    const refused = new Client({ name: "sin-token", version: "1.0.0" });
    await assert.rejects(refused.connect(new StreamableHTTPClientTransport(new URL(`${base}/mcp`), { fetch: fetchFn })));
    const challenge = seen.find((answer) => answer.status === 401);
    assert.ok(challenge, JSON.stringify(seen));
    assert.equal(challenge.challenge, `Bearer resource_metadata="${base}/.well-known/oauth-protected-resource"`);
    const resourceMetadataUrl = /resource_metadata="([^"]+)"/.exec(challenge.challenge)[1];

    const resource = await discoverOAuthProtectedResourceMetadata(`${base}/mcp`, { resourceMetadataUrl }, fetchFn);
    assert.equal(resource.resource, `${base}/mcp`);
    assert.deepEqual(resource.authorization_servers, [base]);

    const metadata = await discoverAuthorizationServerMetadata(resource.authorization_servers[0], { fetchFn });
    assert.ok(metadata, "no authorization server metadata found");
    assert.equal(metadata.issuer, base);
    assert.equal(metadata.registration_endpoint, `${base}/register`);
    assert.equal(metadata.token_endpoint, `${base}/token`);
    assert.deepEqual(metadata.code_challenge_methods_supported, ["S256"]);

    const registered = await registerClient(base, {
      metadata,
      clientMetadata: { client_name: "prueba e2e", redirect_uris: ["http://127.0.0.1:33418/callback"] },
      fetchFn,
    });
    assert.match(registered.client_id, /^[0-9a-f]{32}$/);
    assert.deepEqual(registered.redirect_uris, ["http://127.0.0.1:33418/callback"]);
    await assert.rejects(
      registerClient(base, { metadata, clientMetadata: { redirect_uris: ["https://evil.example/cb"] }, fetchFn }),
    );

    const client = new Client({ name: "con-token", version: "1.0.0" });
    await client.connect(
      new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
        fetch: fetchFn,
        requestInit: { headers: { Authorization: `Bearer ${device.token}` } },
      }),
    );
    try {
      const { tools } = await client.listTools();
      assert.ok(tools.some((tool) => tool.name === "execute"), JSON.stringify(tools.map((tool) => tool.name)));
    } finally {
      await client.close();
    }
  } finally {
    assert.equal((await instance.stop()).code, 0);
  }
});
