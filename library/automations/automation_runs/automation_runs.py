"""Shows the latest runs of one automation, newest first."""
import json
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

from script_io import as_int, fail, read_input, write_output
from user_store import automation_name, automations_directory


def latest_runs(path, limit):
    if not os.path.isfile(path):
        return []
    with open(path, "rb") as handle:
        lines = [line for line in handle.read().decode("utf-8", errors="replace").split("\n") if line.strip()]
    runs = []
    for line in reversed(lines[-limit:]):
        try:
            runs.append(json.loads(line))
        except ValueError:
            fail("historial dañado")
    return runs


def main():
    args = read_input()
    name = automation_name(args)
    limit = as_int(args, "limit", 20, 1, 100)
    path = os.path.join(automations_directory(), name + ".runs.jsonl")
    write_output({"ok": True, "name": name, "runs": latest_runs(path, limit)})


if __name__ == "__main__":
    main()
