"""Creates, alters or drops tables, indexes and views of the user database (and drops triggers).

A trigger cannot be created here: its body holds several statements, and only one is accepted.
"""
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
from user_store import connect, first_word, single_statement


def main():
    args = read_input()
    sql = require_text(args, "sql")
    if first_word(sql) not in ("create", "alter", "drop"):
        fail("db_ddl solo admite CREATE, ALTER o DROP")
    statement = single_statement(sql)
    connection = connect()
    try:
        connection.execute(statement)
        connection.commit()
    finally:
        connection.close()
    write_output({"ok": True, "sql": statement})


if __name__ == "__main__":
    main()
