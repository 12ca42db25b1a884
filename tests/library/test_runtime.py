"""The shared runtime modules: input and output, argument checks, paths and the SQL guard."""
import importlib
import json
import os
import sys

import pytest


@pytest.fixture
def runtime(library, monkeypatch):
    monkeypatch.syspath_prepend(os.path.join(library, "_runtime"))
    for name in ("script_io", "user_store"):
        sys.modules.pop(name, None)
    script_io = importlib.import_module("script_io")
    user_store = importlib.import_module("user_store")
    return script_io, user_store


def refused_with(capsysbinary, call, *args):
    """Runs a call that must refuse through fail; returns the error text."""
    with pytest.raises(SystemExit) as stop:
        call(*args)
    assert stop.value.code == 0
    value = json.loads(capsysbinary.readouterr().out.decode("utf-8"))
    assert value["ok"] is False
    return value["error"]


# ---- script_io, through a real child so standard input and output are the real ones ----

@pytest.mark.parametrize(
    "raw,error",
    [
        (b"", None),
        (b"  \n\t", None),
        (b'{"otro": "\xc3\xb1"}', None),
        (b"[1, 2]", "la entrada debe ser un objeto JSON"),
        (b'"texto"', "la entrada debe ser un objeto JSON"),
        (b"{no es json", "la entrada debe ser un objeto JSON"),
        (b'{"a": "\xff"}', "la entrada debe ser un objeto JSON"),
    ],
)
def test_read_input(run, raw, error):
    result = run("system_info", raw_input=raw)
    assert result.code == 0, result
    if error is None:
        assert result.value["ok"] is True
    else:
        assert result.value == {"ok": False, "error": error}


def test_read_input_drops_null_members_so_their_defaults_apply(runtime, monkeypatch):
    import io

    script_io, _ = runtime
    raw = b'{"sql": "SELECT 1", "parameters": null, "limit": null, "nested": {"a": null}}'
    monkeypatch.setattr(script_io.sys, "stdin", io.TextIOWrapper(io.BytesIO(raw)))
    args = script_io.read_input()
    assert args == {"sql": "SELECT 1", "nested": {"a": None}}
    assert script_io.as_int(args, "limit", 20, 1, 100) == 20


@pytest.mark.parametrize(
    "script,args,expected",
    [
        ("db_query", {"sql": "SELECT 1 AS uno", "parameters": None}, {"ok": True, "rows": [{"uno": 1}], "truncated": False}),
        ("file_list", {"path": "{data}", "recursive": None, "limit": None}, {"ok": True, "path": "{data}", "entries": [], "truncated": False}),
        ("automation_runs", {"name": "nunca", "limit": None}, {"ok": True, "name": "nunca", "runs": []}),
        ("page_list", {"visibility": None}, {"ok": True, "pages": []}),
        ("terminal_run", {"command": ["echo", "hola"], "cwd": None, "timeoutSeconds": None},
         {"ok": True, "exitCode": 0, "stdout": "hola\n", "stderr": ""}),
        ("app_open", {"target": "", "app": None}, {"ok": False, "error": "target es requerido"}),
        ("db_query", {"sql": None}, {"ok": False, "error": "sql es requerido"}),
    ],
)
def test_a_null_argument_counts_as_absent(answer, data_dir, script, args, expected):
    folder = str(data_dir / "vacia")
    os.mkdir(folder)
    fill = lambda value: value.replace("{data}", os.path.realpath(folder)) if isinstance(value, str) else value
    args = {key: fill(value) for key, value in args.items()}
    expected = {key: fill(value) for key, value in expected.items()}
    assert answer(script, args) == expected


def test_write_output_keeps_non_ascii_characters_and_ends_with_a_line_feed(answer, run, data_dir):
    (data_dir / "nota.txt").write_bytes("añil €\n".encode("utf-8"))
    result = run("file_read", {"path": str(data_dir / "nota.txt")})
    assert result.stdout.endswith("}\n") and result.stdout.count("\n") == 1
    assert '"añil €\\n"' in result.stdout


def test_require_text(runtime, capsysbinary):
    script_io, _ = runtime
    assert script_io.require_text({"x": "  a "}, "x") == "  a "
    for args in ({}, {"x": ""}, {"x": "   "}, {"x": 3}, {"x": None}):
        assert refused_with(capsysbinary, script_io.require_text, args, "x") == "x es requerido"


def test_as_bool(runtime, capsysbinary):
    script_io, _ = runtime
    assert script_io.as_bool({}, "flag", False) is False
    assert script_io.as_bool({"flag": True}, "flag", False) is True
    for bad in ("true", 1, None):
        assert refused_with(capsysbinary, script_io.as_bool, {"flag": bad}, "flag", False) == "flag debe ser boolean"


def test_as_int(runtime, capsysbinary):
    script_io, _ = runtime
    assert script_io.as_int({}, "n", 20, 1, 100) == 20
    assert script_io.as_int({"n": 1}, "n", 20, 1, 100) == 1
    assert script_io.as_int({"n": 100}, "n", 20, 1, 100) == 100
    for bad in (True, 2.0, "3", None):
        assert refused_with(capsysbinary, script_io.as_int, {"n": bad}, "n", 20, 1, 100) == "n debe ser entero"
    for outside in (0, 101, -5):
        assert refused_with(capsysbinary, script_io.as_int, {"n": outside}, "n", 20, 1, 100) == "n fuera de rango"


def test_absolute_path(runtime, capsysbinary, tmp_path, monkeypatch):
    script_io, _ = runtime
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    assert script_io.absolute_path("~/link/../real/x") == os.path.realpath(str(tmp_path / "real" / "x"))
    assert script_io.absolute_path(str(tmp_path / "link")) == os.path.realpath(str(tmp_path / "real"))
    assert refused_with(capsysbinary, script_io.absolute_path, "notas/a.txt") == "la ruta debe ser absoluta: notas/a.txt"


@pytest.mark.parametrize(
    "path,protected",
    [
        ("/", True),
        ("/home/ana", True),
        ("/home/ana/", True),
        ("/home/ana/notas.txt", False),
        ("/home", True),
        ("/usr", True),
        ("/usr/local/bin/tool", True),
        ("/usrdata/x", False),
        ("/bin", True),
        ("/sbin/init", True),
        ("/System/Library", True),
        ("/private/var/db", True),
        ("/private/tmp/x", False),
        ("/var/tmp/x", False),
        ("/tmp/x", False),
    ],
)
def test_posix_protected_paths(runtime, path, protected):
    script_io, _ = runtime
    assert script_io.posix_protected_path(path, {"/home/ana"}) is protected


@pytest.mark.parametrize(
    "path,protected",
    [
        # every folder that holds the home or the data folder, and those two themselves
        ("/srv", True),
        ("/srv/datos", True),
        ("/srv/datos/", True),
        ("/srv/datos/Nexadel", True),
        ("/srv/datos/Nexadel/data/app.sqlite", False),
        ("/srv/datos/Nexadel/sites", False),
        ("/srv/datos/otro", False),
        ("/srv/datos/Nexadel2", False),
        ("/srv/dat", False),
        ("/home/ana", True),
        ("/home/an", False),
        ("/home/anabel", False),
        # system folders with everything in them
        ("/etc", True),
        ("/etc/passwd", True),
        ("/private/etc/hosts", True),
        ("/lib", True),
        ("/lib64/ld-linux-x86-64.so.2", True),
        ("/boot/vmlinuz", True),
        ("/proc/1/mem", True),
        ("/sys/kernel", True),
        ("/dev/sda", True),
        ("/Library/LaunchDaemons/x.plist", True),
        ("/Applications/Safari.app", True),
        ("/etcetera/x", False),
        # folders that hold data of the users and the system: themselves, not what is in them
        ("/var", True),
        ("/var/tmp/x", False),
        ("/opt", True),
        ("/opt/herramienta", False),
        ("/Users", True),
        ("/Users/luis/Documents", False),
        ("/root", True),
        ("/tmp", True),
        ("/private/tmp", True),
        ("/Volumes", True),
    ],
)
def test_posix_protected_paths_cover_system_folders_and_every_folder_above_the_kept_ones(runtime, path, protected):
    script_io, _ = runtime
    assert script_io.posix_protected_path(path, {"/home/ana", "/srv/datos/Nexadel"}) is protected


def test_protected_path_keeps_the_home_and_the_data_folder_of_the_environment(runtime, monkeypatch, tmp_path):
    script_io, _ = runtime
    home, data = tmp_path / "casa" / "ana", tmp_path / "datos" / "Nexadel"
    home.mkdir(parents=True)
    data.mkdir(parents=True)
    (tmp_path / "real").mkdir()
    (tmp_path / "enlace_a_datos").symlink_to(tmp_path / "datos")
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("NEXADEL_DATA_DIR", str(tmp_path / "enlace_a_datos" / "Nexadel"))
    monkeypatch.delenv("LOCALAPPDATA", raising=False)
    for kept in (tmp_path, tmp_path / "casa", home, tmp_path / "datos", data, tmp_path / "enlace_a_datos",
                 home / "AppData", home / "AppData" / "Local", home / "AppData" / "Local" / "Nexadel"):
        assert script_io.protected_path(str(kept)) is True, kept
    for free in (tmp_path / "real", home / "notas.txt", data / "data", tmp_path / "casa" / "luis"):
        assert script_io.protected_path(str(free)) is False, free


WINDOWS_ENV = {
    "SystemDrive": "C:",
    "SystemRoot": "C:\\WINDOWS",
    "windir": "C:\\WINDOWS",
    "ProgramFiles": "C:\\Program Files",
    "ProgramFiles(x86)": "C:\\Program Files (x86)",
    "ProgramW6432": "C:\\Program Files",
    "ProgramData": "C:\\ProgramData",
    "USERPROFILE": "C:\\Users\\Ana",
    "HOMEDRIVE": "C:",
    "HOMEPATH": "\\Users\\Ana",
}


@pytest.mark.parametrize(
    "path,protected",
    [
        ("C:\\", True),
        ("c:\\", True),
        ("D:\\", True),
        ("D:", True),
        ("\\\\servidor\\compartida\\", True),
        ("\\\\?\\C:\\", True),
        ("C:\\Windows", True),
        ("c:\\windows\\System32\\drivers\\etc\\hosts", True),
        ("C:\\Program Files\\Nexadel\\nexadel.exe", True),
        ("C:\\Program Files (x86)\\App", True),
        ("C:\\ProgramData\\Microsoft", True),
        ("C:\\Users\\Ana", True),
        ("C:\\Users\\ana\\", True),
        ("C:\\Users\\Ana\\Documents\\nota.txt", False),
        ("C:\\Windows.old\\x", False),
        ("C:\\Program Files Extra\\x", False),
        ("D:\\datos\\x.txt", False),
        ("\\\\?\\C:\\Users\\Ana\\Desktop", False),
    ],
)
def test_windows_protected_paths(runtime, path, protected):
    script_io, _ = runtime
    assert script_io.windows_protected_path(path, WINDOWS_ENV) is protected


@pytest.mark.parametrize(
    "path,protected",
    [
        ("C:\\Users", True),
        ("c:\\users\\", True),
        ("C:\\Users\\Ana\\AppData", True),
        ("C:\\Users\\Ana\\AppData\\Local", True),
        ("C:\\Users\\Ana\\AppData\\Local\\Nexadel", True),
        ("C:\\Users\\Ana\\AppData\\Local\\Nexadel\\data\\app.sqlite", False),
        ("C:\\Users\\Ana\\AppData\\Local\\Temp\\x", False),
        ("C:\\Users\\Luis", False),
        ("D:\\datos", True),
        ("D:\\datos\\nexadel", True),
        ("D:\\datos\\nexadel\\sites", False),
        ("D:\\datos\\otro", False),
        ("D:\\dat", False),
    ],
)
def test_windows_protected_paths_cover_every_folder_above_the_home_and_the_data_folder(runtime, path, protected):
    script_io, _ = runtime
    environ = dict(WINDOWS_ENV, LOCALAPPDATA="C:\\Users\\Ana\\AppData\\Local", NEXADEL_DATA_DIR="D:\\datos\\nexadel")
    assert script_io.windows_protected_path(path, environ) is protected


def test_windows_protected_paths_without_environment_use_the_usual_folders(runtime):
    script_io, _ = runtime
    assert script_io.windows_protected_path("C:\\Windows\\Temp", {}) is True
    assert script_io.windows_protected_path("C:\\Program Files\\x", {}) is True
    assert script_io.windows_protected_path("C:\\Users\\Ana\\x", {}) is False


@pytest.mark.parametrize(
    "raw,cp850_text",
    [(b"Direcci\xa2n", "Dirección"), ("Dirección".encode("utf-8"), "Dirección")],
)
def test_decode_output_falls_back_to_the_console_code_page(runtime, raw, cp850_text):
    script_io, _ = runtime
    assert script_io.decode_output(raw, fallback="cp850") == cp850_text


# ---- user_store ----

def test_data_directory_comes_only_from_the_environment(runtime, capsysbinary, monkeypatch, tmp_path):
    _, user_store = runtime
    monkeypatch.setenv("NEXADEL_DATA_DIR", "  " + str(tmp_path) + " ")
    assert user_store.data_directory() == str(tmp_path)
    for value in ("", "   "):
        monkeypatch.setenv("NEXADEL_DATA_DIR", value)
        assert refused_with(capsysbinary, user_store.data_directory) == "NEXADEL_DATA_DIR no está definido"
    monkeypatch.delenv("NEXADEL_DATA_DIR")
    assert refused_with(capsysbinary, user_store.data_directory) == "NEXADEL_DATA_DIR no está definido"


def test_database_and_automations_folders_are_created(runtime, monkeypatch, tmp_path):
    _, user_store = runtime
    monkeypatch.setenv("NEXADEL_DATA_DIR", str(tmp_path))
    assert user_store.database_path() == str(tmp_path / "data" / "app.sqlite")
    assert (tmp_path / "data").is_dir()
    assert (tmp_path / "data").stat().st_mode & 0o777 == 0o700
    assert user_store.automations_directory() == str(tmp_path / "automations")
    assert (tmp_path / "automations").is_dir()


def test_connect_reads_rows_by_name_and_enforces_foreign_keys(runtime, monkeypatch, tmp_path):
    import sqlite3

    _, user_store = runtime
    monkeypatch.setenv("NEXADEL_DATA_DIR", str(tmp_path))
    connection = user_store.connect()
    try:
        row = connection.execute("SELECT 7 AS siete").fetchone()
        assert row["siete"] == 7
        connection.execute("CREATE TABLE padre (id INTEGER PRIMARY KEY)")
        connection.execute("CREATE TABLE hijo (padre_id INTEGER REFERENCES padre(id))")
        with pytest.raises(sqlite3.IntegrityError):
            connection.execute("INSERT INTO hijo VALUES (99)")
    finally:
        connection.close()


@pytest.mark.parametrize(
    "sql,expected",
    [
        ("SELECT 1", "SELECT 1"),
        ("  SELECT 1;  ", "SELECT 1"),
        ("SELECT 1;;; ", "SELECT 1"),
        ("SELECT 'a;b'", "SELECT 'a;b'"),
        ('SELECT "x;y" FROM t', 'SELECT "x;y" FROM t'),
        ("SELECT 'it''s; fine'", "SELECT 'it''s; fine'"),
        ("SELECT 'pragma'", "SELECT 'pragma'"),
        ('CREATE TABLE "attach" (a)', 'CREATE TABLE "attach" (a)'),
        ("SELECT pragmatic FROM t", "SELECT pragmatic FROM t"),
    ],
)
def test_single_statement_accepts(runtime, sql, expected):
    _, user_store = runtime
    assert user_store.single_statement(sql) == expected


@pytest.mark.parametrize(
    "sql,error",
    [
        ("", "solo se admite una sentencia"),
        (" ; ", "solo se admite una sentencia"),
        ("SELECT 1; SELECT 2", "solo se admite una sentencia"),
        ("SELECT 1; ;", "solo se admite una sentencia"),
        ("SELECT 'a''; b' ; DROP TABLE t", "solo se admite una sentencia"),
        ("CREATE TABLE t (a TEXT) pragma", "sentencia no permitida"),
        ("ATTACH DATABASE 'x.db' AS x", "sentencia no permitida"),
        ("detach x", "sentencia no permitida"),
        ("PRAGMA foreign_keys = OFF", "sentencia no permitida"),
        ("SELECT load_extension ('x')", "sentencia no permitida"),
        ("VaCuUm", "sentencia no permitida"),
        ("SELECT 1 FROM t WHERE x = 'a'\nPRAGMA", "sentencia no permitida"),
    ],
)
def test_single_statement_refuses(runtime, capsysbinary, sql, error):
    _, user_store = runtime
    assert refused_with(capsysbinary, user_store.single_statement, sql) == error
