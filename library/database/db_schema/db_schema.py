"""Lists the tables of the user database with their columns."""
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

from script_io import read_input, write_output
from user_store import connect, database_path

TABLES_SQL = (
    "SELECT name FROM sqlite_master WHERE type = 'table' "
    "AND substr(name, 1, 7) <> 'sqlite_' ORDER BY name"
)
COLUMN_KEYS = ("cid", "name", "type", "notnull", "dflt_value", "pk")


def describe_tables(connection):
    tables = []
    for (name,) in connection.execute(TABLES_SQL).fetchall():
        quoted = '"' + name.replace('"', '""') + '"'
        columns = [
            {key: row[index] for index, key in enumerate(COLUMN_KEYS)}
            for row in connection.execute("PRAGMA table_info(" + quoted + ")").fetchall()
        ]
        tables.append({"name": name, "columns": columns})
    return tables


def main():
    read_input()
    connection = connect()
    try:
        tables = describe_tables(connection)
    finally:
        connection.close()
    write_output({"ok": True, "database": database_path(), "tables": tables})


if __name__ == "__main__":
    main()
