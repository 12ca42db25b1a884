// The embedded script library and the template apps, through the program.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { callTool, connect, linuxOnly } from "./support.mjs";

const noWindowsPython = linuxOnly("runs the library's Python scripts, and Wine has no Windows Python here");

async function execute(client, script, args) {
  const { isError, object } = await callTool(client, "execute", { script, arguments: args });
  assert.equal(isError, false, JSON.stringify(object));
  return object.result;
}

test("the embedded library loads whole and its scripts work over stdio", { skip: noWindowsPython }, async () => {
  const session = await connect({ NEXADEL_CBM_BINARY: "" });
  try {
    const { client, dataDir } = session;
    // Every shipped script is catalogued: an unknown name lists them all.
    const unknown = await callTool(client, "describe", { script: "nada" });
    assert.equal(unknown.isError, true);
    assert.equal(unknown.object.scriptNames.length, 29);
    assert.doesNotMatch(session.stderr(), /manifest omitido/);
    assert.ok(readdirSync(join(dataDir, "library")).includes("_runtime"));

    const found = await callTool(client, "search", { query: "copiar un archivo" });
    assert.equal(found.object.results[0].scriptName, "file_copy");

    const described = await callTool(client, "describe", { script: "db_query" });
    assert.equal(described.object.language, "python");
    assert.deepEqual(described.object.parameters.required, ["sql"]);

    const file = join(dataDir, "notas", "hola.txt");
    const written = await execute(client, "file_write", { path: file, text: "¡Hola, mundo!\n" });
    assert.equal(written.ok, true);
    const read = await execute(client, "file_read", { path: file });
    assert.equal(read.ok, true);
    assert.equal(read.text, "¡Hola, mundo!\n");

    assert.equal((await execute(client, "db_ddl", { sql: "CREATE TABLE gastos (id INTEGER PRIMARY KEY, monto REAL)" })).ok, true);
    assert.equal((await execute(client, "db_execute", { sql: "INSERT INTO gastos (monto) VALUES (?)", parameters: [12.5] })).ok, true);
    const rows = await execute(client, "db_query", { sql: "SELECT monto FROM gastos" });
    assert.equal(rows.ok, true);
    assert.deepEqual(rows.rows, [{ monto: 12.5 }]);

    // A template installed by the program lands in the same database.
    const installed = await callTool(client, "plantillas_instalar", { plantilla: "financiero" });
    assert.equal(installed.isError, false, JSON.stringify(installed.object));
    const schema = await execute(client, "db_schema", {});
    const tables = JSON.stringify(schema);
    assert.match(tables, /"financiero"/);
    assert.match(tables, /"gastos"/);
  } finally {
    await session.close();
  }
});

// The data folder as made by the test, and one named like a user's folder with an
// accent and characters outside any Windows ANSI code page.
for (const [where, dataFolderName] of [
  ["", ""],
  [" into a data folder with a non-ASCII name", "José-数据"],
]) {
  test(`a template app is installed and run over stdio${where}`, async () => {
    const session = await connect({ NEXADEL_CBM_BINARY: "" }, { dataFolderName });
    try {
      await installAndRunTemplate(session);
    } finally {
      await session.close();
    }
  });
}

async function installAndRunTemplate({ client, dataDir, parentDir }) {
  const list = await callTool(client, "plantillas_lista", {});
  assert.equal(list.object.ok, true);
  assert.equal(list.isError, false);
  assert.equal((await callTool(client, "plantillas_instalar", { plantilla: "financiero" })).object.ok, true);
  const run = (proceso, parametros) => callTool(client, "plantillas_ejecutar", { plantilla: "financiero", proceso, parametros });
  assert.equal((await run("registrar", { tipo: "ingreso", monto: 1000 })).object.ok, true);
  assert.equal((await run("registrar", { tipo: "egreso", monto: 250 })).object.ok, true);
  const saldo = await run("saldo", {});
  assert.equal(saldo.object.ok, true);
  assert.equal(saldo.object.filas[0].saldo, 750);
  const refused = await run("registrar", { tipo: "egreso", monto: -5 });
  assert.equal(refused.isError, true);
  // Everything landed in the data folder named as given, none in a look-alike.
  if (dataDir !== parentDir) assert.deepEqual(readdirSync(parentDir), [dataDir.slice(parentDir.length + 1)]);
  assert.ok(readdirSync(dataDir).length > 0);
}
