"""The user's data folder: the shared database and the automations folder.

The folder comes only from NEXADEL_DATA_DIR, which the background instance
sets for its children. The database is the same file the template apps use, so
every connection waits for the other writers the same 5 seconds they wait.
"""

import json
import os
import re
import sqlite3
import tempfile

from script_io import fail, require_text

BUSY_TIMEOUT_SECONDS = 5.0

_AUTOMATION_NAME = re.compile(r"[a-z][a-z0-9_]{0,40}")
_FORBIDDEN_WORDS = frozenset(("attach", "detach", "pragma", "load_extension", "vacuum"))


def data_directory():
    folder = os.environ.get("NEXADEL_DATA_DIR", "").strip()
    if not folder:
        fail("NEXADEL_DATA_DIR no está definido")
    return folder


def database_path():
    folder = os.path.join(data_directory(), "data")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    return os.path.join(folder, "app.sqlite")


def connect(read_only=False):
    """The user database. A read-only connection refuses every change, whatever the statement's first word."""
    connection = sqlite3.connect(database_path(), timeout=BUSY_TIMEOUT_SECONDS)
    connection.row_factory = sqlite3.Row
    # The template schemas declare foreign keys and the program enforces them on
    # every connection; a script must not be able to break them behind its back.
    connection.execute("PRAGMA foreign_keys = ON")
    if read_only:
        connection.execute("PRAGMA query_only = ON")
    return connection


def is_write_refusal(error):
    """True for the error SQLite gives a read-only connection that was asked to change something."""
    return isinstance(error, sqlite3.OperationalError) and "readonly database" in str(error)


def automations_directory():
    folder = os.path.join(data_directory(), "automations")
    os.makedirs(folder, exist_ok=True)
    return folder


def site_directory(visibility):
    """The folder of the private or the public site, served by the program's HTTP server."""
    return os.path.join(data_directory(), "sites", visibility)


def lies_inside(folder, path):
    """True when path, with links resolved, lies strictly below folder."""
    folder = os.path.normcase(os.path.realpath(folder))
    path = os.path.normcase(os.path.realpath(path))
    try:
        return path != folder and os.path.commonpath([folder, path]) == folder
    except ValueError:  # different drives
        return False


def automation_name(args):
    """The "name" argument, which must be snake_case: it names files in the automations folder."""
    name = require_text(args, "name")
    if not _AUTOMATION_NAME.fullmatch(name):
        fail("name debe ser snake_case")
    return name


def write_job_record(path, record):
    """A job record as the scheduler reads it: indented by two spaces, final line feed."""
    replace_file(path, (json.dumps(record, ensure_ascii=False, indent=2) + "\n").encode("utf-8"))


def replace_file(path, data):
    """Writes through a scratch file that then takes the target's place, so no reader sees half a file."""
    folder = os.path.dirname(path)
    handle, scratch = tempfile.mkstemp(prefix=".tmp-", dir=folder)
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)
        os.chmod(scratch, 0o644)
        os.replace(scratch, path)
    except BaseException:
        if os.path.exists(scratch):
            os.remove(scratch)
        raise


def single_statement(sql):
    statement = sql.strip().rstrip(";").strip()
    outside = _outside_quotes(statement)
    if not statement or ";" in outside:
        fail("solo se admite una sentencia")
    if any(word in _FORBIDDEN_WORDS for word in outside.lower().split()):
        fail("sentencia no permitida")
    return statement


def first_word(sql):
    """The statement's leading word in lower case ("" when it does not begin with a letter)."""
    match = re.match(r"[A-Za-z_]+", sql.strip())
    return match.group(0).lower() if match else ""


def positional_values(args):
    values = args.get("parameters", [])
    if not isinstance(values, list):
        fail("parameters debe ser una lista")
    return values


def json_value(value):
    """A column value as JSON can carry it: a BLOB becomes the text of its bytes."""
    if isinstance(value, bytes):
        return value.decode("utf-8", errors="replace")
    return value


def _outside_quotes(sql):
    """The text with every quoted string ('...' or "...") replaced by one blank."""
    pieces = []
    quote = None
    index = 0
    while index < len(sql):
        char = sql[index]
        if quote is None:
            if char in ("'", '"'):
                quote = char
                pieces.append(" ")
            else:
                pieces.append(char)
        elif char == quote:
            if index + 1 < len(sql) and sql[index + 1] == quote:
                index += 1  # a doubled quote stands for one quote character
            else:
                quote = None
        index += 1
    return "".join(pieces)
