// search, describe and execute over a small fixture library given by NEXADEL_LIBRARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { callTool, connect, linuxOnly, programPath, sourceDir } from "./support.mjs";

const library = join(sourceDir, "tests", "e2e", "fixtures", "library");

test("search and describe a fixture script", async () => {
  const session = await connect({ NEXADEL_LIBRARY: programPath(library), NEXADEL_CBM_BINARY: "" });
  try {
    const { client } = session;
    const found = await callTool(client, "search", { query: "saludar a una persona" });
    assert.equal(found.isError, false);
    assert.equal(found.object.ok, true);
    assert.equal(found.object.results[0].scriptName, "saludar");

    const described = await callTool(client, "describe", { script: "  SALUDAR " });
    assert.equal(described.isError, false);
    assert.equal(described.object.ok, true);
    assert.deepEqual(described.object.parameters.required, ["nombre"]);

    const unknown = await callTool(client, "describe", { script: "no_existe" });
    assert.equal(unknown.isError, true);
  } finally {
    await session.close();
  }
});

const noWindowsPython = linuxOnly("executes Python scripts, and Wine has no Windows Python here");

test("execute a fixture script", { skip: noWindowsPython }, async () => {
  const session = await connect({ NEXADEL_LIBRARY: programPath(library), NEXADEL_CBM_BINARY: "" });
  try {
    const { client } = session;
    const run = await callTool(client, "execute", { script: "saludar", arguments: { nombre: "Ana" } });
    assert.equal(run.isError, false);
    assert.deepEqual(run.object.result, { ok: true, saludo: "Hola, Ana <3" });

    const missing = await callTool(client, "execute", { script: "saludar", arguments: {} });
    assert.equal(missing.isError, true);
    assert.equal(missing.object.error, "faltan argumentos: nombre");

    const refused = await callTool(client, "execute", { script: "contar_palabras", arguments: { texto: 5 } });
    assert.equal(refused.isError, false);
    assert.deepEqual(refused.object.result, { ok: false, error: "texto debe ser texto" });
  } finally {
    await session.close();
  }
});
