"""Creates or replaces a scheduled automation: its Python source and its job record."""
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
from user_store import automation_name, automations_directory, replace_file, write_job_record

MAX_SOURCE_BYTES = 100000


def main():
    args = read_input()
    name = automation_name(args)
    cron = require_text(args, "cron")
    if len(cron.split()) != 5:
        fail("cron debe tener cinco campos: minuto hora día mes día_semana")
    source = args.get("source")
    if not isinstance(source, str) or not source.strip():
        fail("source es el Python que corre en cada disparo")
    if len(source.encode("utf-8")) > MAX_SOURCE_BYTES:
        fail("source supera 100000 bytes")
    arguments = args.get("arguments", {})
    if not isinstance(arguments, dict):
        fail("arguments debe ser un objeto")
    if not source.endswith("\n"):
        source += "\n"
    folder = automations_directory()
    # The source goes first, so a record never names a script that is not there yet.
    replace_file(os.path.join(folder, name + ".py"), source.encode("utf-8"))
    record = {"name": name, "cron": cron, "status": "active", "arguments": arguments}
    write_job_record(os.path.join(folder, name + ".json"), record)
    write_output({"ok": True, "name": name, "cron": cron, "status": "active"})


if __name__ == "__main__":
    main()
