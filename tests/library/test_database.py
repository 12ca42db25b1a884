"""The database scripts on a scratch user database."""
import sqlite3

import pytest


@pytest.fixture
def db_file(data_dir):
    return data_dir / "data" / "app.sqlite"


def test_ddl_execute_query_and_schema_share_the_user_database(answer, db_file):
    created = answer("db_ddl", {"sql": "CREATE TABLE clientes (id INTEGER PRIMARY KEY, nombre TEXT NOT NULL, saldo REAL DEFAULT 0);"})
    assert created == {"ok": True, "sql": "CREATE TABLE clientes (id INTEGER PRIMARY KEY, nombre TEXT NOT NULL, saldo REAL DEFAULT 0)"}
    first = answer("db_execute", {"sql": "INSERT INTO clientes (nombre, saldo) VALUES (?, ?)", "parameters": ["Ana", 10.5]})
    assert first == {"ok": True, "changes": 1, "lastInsertRowid": 1}
    second = answer("db_execute", {"sql": "INSERT INTO clientes (nombre) VALUES (?)", "parameters": ["Íñigo"]})
    assert second["lastInsertRowid"] == 2
    updated = answer("db_execute", {"sql": "UPDATE clientes SET saldo = saldo + 1"})
    assert updated["changes"] == 2
    rows = answer("db_query", {"sql": "SELECT id, nombre, saldo FROM clientes WHERE id >= ? ORDER BY id", "parameters": [1]})
    assert rows == {"ok": True, "rows": [{"id": 1, "nombre": "Ana", "saldo": 11.5}, {"id": 2, "nombre": "Íñigo", "saldo": 1.0}],
                    "truncated": False}
    schema = answer("db_schema")
    assert schema["database"] == str(db_file)
    assert schema["tables"] == [{"name": "clientes", "columns": [
        {"cid": 0, "name": "id", "type": "INTEGER", "notnull": 0, "dflt_value": None, "pk": 1},
        {"cid": 1, "name": "nombre", "type": "TEXT", "notnull": 1, "dflt_value": None, "pk": 0},
        {"cid": 2, "name": "saldo", "type": "REAL", "notnull": 0, "dflt_value": "0", "pk": 0},
    ]}]


def test_schema_creates_the_database_and_lists_a_table_made_by_another_program(answer, db_file):
    assert answer("db_schema")["tables"] == []
    assert db_file.is_file()
    # A template installation writes the same file from the program's side.
    connection = sqlite3.connect(str(db_file))
    connection.executescript(
        "CREATE TABLE _plantillas (id TEXT PRIMARY KEY, version INTEGER NOT NULL, instalada INTEGER NOT NULL, actualizada INTEGER NOT NULL);"
        "CREATE TABLE financiero (id INTEGER PRIMARY KEY, monto REAL);"
        "CREATE TABLE \"con \"\"comillas\"\"\" (x);"
    )
    connection.close()
    names = [table["name"] for table in answer("db_schema")["tables"]]
    assert names == ["_plantillas", 'con "comillas"', "financiero"]  # byte order: "_" < "c" < "f"


def test_query_returns_at_most_200_rows(answer):
    answer("db_ddl", {"sql": "CREATE TABLE n (v INTEGER)"})
    answer("db_execute", {"sql": "INSERT INTO n WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 201) SELECT x FROM c"})
    full = answer("db_query", {"sql": "SELECT v FROM n ORDER BY v LIMIT 200"})
    assert len(full["rows"]) == 200 and full["truncated"] is False
    cut = answer("db_query", {"sql": "WITH t AS (SELECT v FROM n) SELECT v FROM t ORDER BY v"})
    assert len(cut["rows"]) == 200 and cut["truncated"] is True and cut["rows"][-1] == {"v": 200}


def test_query_one_statement_with_trailing_semicolon_runs_and_two_are_refused(answer, refusal):
    assert answer("db_query", {"sql": "SELECT 1 AS uno;"})["rows"] == [{"uno": 1}]
    assert refusal("db_query", {"sql": "SELECT 1; SELECT 2"}) == "solo se admite una sentencia"


@pytest.mark.parametrize(
    "sql",
    [
        "WITH x AS (SELECT 1) DELETE FROM t",
        "with x as (select 2) update t set v = 'cambiado'",
        "WITH x AS (SELECT 3 AS v) INSERT INTO t (v) SELECT v FROM x",
        "WITH x AS (SELECT 4) REPLACE INTO t (id, v) VALUES (1, 'otro')",
        "WITH x AS (SELECT 5) DELETE FROM t RETURNING id",
    ],
)
def test_query_never_changes_data_whatever_its_first_word(answer, refusal, db_file, sql):
    answer("db_ddl", {"sql": "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"})
    answer("db_execute", {"sql": "INSERT INTO t (v) VALUES ('a'), ('b')"})
    assert refusal("db_query", {"sql": sql}) == "db_query solo admite SELECT o WITH"
    connection = sqlite3.connect(str(db_file))
    try:
        assert connection.execute("SELECT id, v FROM t ORDER BY id").fetchall() == [(1, "a"), (2, "b")]
    finally:
        connection.close()
    # the other scripts still write: only the query connection is read-only
    assert answer("db_execute", {"sql": "DELETE FROM t WHERE id = 2"})["changes"] == 1


def test_blob_values_come_back_as_text(answer):
    rows = answer("db_query", {"sql": "SELECT CAST('hola' AS BLOB) AS b, x'ff' AS malo, NULL AS nada"})["rows"]
    assert rows == [{"b": "hola", "malo": "\ufffd", "nada": None}]


def test_execute_with_returning_commits(answer):
    answer("db_ddl", {"sql": "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"})
    result = answer("db_execute", {"sql": "INSERT INTO t (v) VALUES ('a'), ('b') RETURNING id"})
    assert result == {"ok": True, "changes": 2, "lastInsertRowid": 2}
    assert answer("db_query", {"sql": "SELECT count(*) AS n FROM t"})["rows"] == [{"n": 2}]


def test_foreign_keys_are_enforced(run, answer):
    answer("db_ddl", {"sql": "CREATE TABLE padre (id INTEGER PRIMARY KEY)"})
    answer("db_ddl", {"sql": "CREATE TABLE hijo (padre_id INTEGER NOT NULL REFERENCES padre(id))"})
    result = run("db_execute", {"sql": "INSERT INTO hijo VALUES (7)"})
    assert result.code != 0 and "FOREIGN KEY constraint failed" in result.stderr


def test_failed_statement_ends_with_a_trace(run):
    result = run("db_query", {"sql": "SELECT * FROM no_existe"})
    assert result.code != 0
    assert "no such table: no_existe" in result.stderr and "Traceback" in result.stderr


@pytest.mark.parametrize(
    "script,args,error",
    [
        ("db_ddl", {"sql": "ATTACH DATABASE 'otra.db' AS otra"}, "db_ddl solo admite CREATE, ALTER o DROP"),
        ("db_ddl", {"sql": "CREATE TABLE t (a TEXT) pragma"}, "sentencia no permitida"),
        ("db_ddl", {"sql": "INSERT INTO t VALUES (1)"}, "db_ddl solo admite CREATE, ALTER o DROP"),
        ("db_ddl", {"sql": "CREATE TABLE a (x); CREATE TABLE b (y)"}, "solo se admite una sentencia"),
        ("db_ddl", {}, "sql es requerido"),
        ("db_execute", {"sql": "SELECT 1"}, "db_execute solo admite INSERT, UPDATE, DELETE o REPLACE"),
        ("db_execute", {"sql": "DROP TABLE t"}, "db_execute solo admite INSERT, UPDATE, DELETE o REPLACE"),
        ("db_execute", {"sql": "DELETE FROM t", "parameters": {"a": 1}}, "parameters debe ser una lista"),
        ("db_execute", {"sql": "VACUUM"}, "db_execute solo admite INSERT, UPDATE, DELETE o REPLACE"),
        ("db_execute", {"sql": "DELETE FROM t; DELETE FROM u"}, "solo se admite una sentencia"),
        ("db_execute", {"sql": "INSERT INTO t SELECT * FROM u WHERE 1 vacuum"}, "sentencia no permitida"),
        ("db_query", {"sql": "DELETE FROM t"}, "db_query solo admite SELECT o WITH"),
        ("db_query", {"sql": "PRAGMA table_info(t)"}, "db_query solo admite SELECT o WITH"),
        ("db_query", {"sql": "SELECT 1 pragma"}, "sentencia no permitida"),
        ("db_query", {"sql": "SELECT ?", "parameters": "1"}, "parameters debe ser una lista"),
        ("db_query", {"sql": "   "}, "sql es requerido"),
    ],
)
def test_refusals(refusal, script, args, error):
    assert refusal(script, args) == error


def test_without_data_folder_the_database_scripts_refuse(refusal, script_env):
    env = {key: value for key, value in script_env.items() if key != "NEXADEL_DATA_DIR"}
    for script, args in (("db_schema", {}), ("db_query", {"sql": "SELECT 1"})):
        assert refusal(script, args, env=env) == "NEXADEL_DATA_DIR no está definido"
