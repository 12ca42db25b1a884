"""Pauses or resumes a scheduled automation."""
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

from script_io import fail, read_input, require_text, write_output
from user_store import automation_name, automations_directory, write_job_record


def read_record(path, name):
    if not os.path.isfile(path):
        fail("no existe la automatización: " + name)
    try:
        with open(path, "rb") as handle:
            record = json.loads(handle.read().decode("utf-8"))
    except ValueError:  # not UTF-8 or not JSON
        record = None
    if not isinstance(record, dict):
        fail("registro dañado: " + name + ".json")
    return record


def main():
    args = read_input()
    name = automation_name(args)
    status = require_text(args, "status")
    if status not in ("active", "paused"):
        fail("status debe ser active o paused")
    path = os.path.join(automations_directory(), name + ".json")
    record = read_record(path, name)
    record["status"] = status
    write_job_record(path, record)
    write_output({"ok": True, "name": name, "status": status})


if __name__ == "__main__":
    main()
