"""Inserts, updates or deletes rows of the user database."""
import os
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
from user_store import connect, first_word, positional_values, single_statement


def main():
    args = read_input()
    sql = require_text(args, "sql")
    if first_word(sql) not in ("insert", "update", "delete", "replace"):
        fail("db_execute solo admite INSERT, UPDATE, DELETE o REPLACE")
    statement = single_statement(sql)
    values = positional_values(args)
    connection = connect()
    try:
        cursor = connection.execute(statement, values)
        cursor.fetchall()  # a RETURNING clause leaves rows that must be stepped through
        changes = connection.execute("SELECT changes()").fetchone()[0]
        last_rowid = connection.execute("SELECT last_insert_rowid()").fetchone()[0]
        connection.commit()
    finally:
        connection.close()
    write_output({"ok": True, "changes": changes, "lastInsertRowid": last_rowid})


if __name__ == "__main__":
    main()
