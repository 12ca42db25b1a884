"""Reads rows from the user database."""
import os
import sqlite3
import sys


def _use_runtime():
    """Adds the nearest "_runtime" folder above this file to the module search path."""
    folder = os.path.dirname(os.path.abspath(__file__))
    while not os.path.isdir(os.path.join(folder, "_runtime")):
        parent = os.path.dirname(folder)
        if parent == folder:
            raise RuntimeError("falta la carpeta _runtime de la biblioteca")
        folder = parent
    sys.path.insert(0, os.path.join(folder, "_runtime"))


_use_runtime()

from script_io import fail, read_input, require_text, write_output
from user_store import connect, first_word, is_write_refusal, json_value, positional_values, single_statement

MAX_ROWS = 200


def main():
    args = read_input()
    sql = require_text(args, "sql")
    if first_word(sql) not in ("select", "with"):
        fail("db_query solo admite SELECT o WITH")
    statement = single_statement(sql)
    values = positional_values(args)
    # A WITH clause may lead into INSERT, UPDATE or DELETE: the connection itself refuses to write.
    connection = connect(read_only=True)
    try:
        cursor = connection.execute(statement, values)
        fetched = cursor.fetchmany(MAX_ROWS + 1)
    except sqlite3.OperationalError as error:
        if is_write_refusal(error):
            fail("db_query solo admite SELECT o WITH")
        raise
    finally:
        connection.close()
    rows = [{key: json_value(row[key]) for key in row.keys()} for row in fetched[:MAX_ROWS]]
    write_output({"ok": True, "rows": rows, "truncated": len(fetched) > MAX_ROWS})


if __name__ == "__main__":
    main()
