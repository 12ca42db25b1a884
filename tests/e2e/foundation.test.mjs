import { test } from "node:test";
import assert from "node:assert/strict";
import { connect } from "./support.mjs";

test("initialize, tools/list and ping over stdio", async () => {
  const session = await connect();
  try {
    const { client } = session;
    assert.deepEqual(client.getServerVersion(), { name: "local", version: "0.1.0" });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    assert.match(client.getInstructions(), /^La librería de scripts no se publica como tools\./);

    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      ["search", "describe", "execute", "plantillas_lista", "plantillas_describir", "plantillas_instalar", "plantillas_ejecutar"],
    );
    const search = tools[0];
    assert.equal(search.inputSchema.type, "object");
    assert.deepEqual(search.inputSchema.required, ["query"]);
    assert.equal(search.inputSchema.properties.limit.type, "integer");
    const ejecutar = tools[6];
    assert.deepEqual(ejecutar.inputSchema.required, ["plantilla", "proceso"]);
    assert.equal(ejecutar.inputSchema.properties.parametros.type, "object");

    assert.deepEqual(await client.ping(), {});
  } finally {
    await session.close();
  }
});
