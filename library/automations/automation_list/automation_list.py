"""Lists the scheduled automations with their schedule and state."""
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

from script_io import read_input, write_output
from user_store import automations_directory


def read_job(path):
    """The job record, or None when it is not a JSON object (the scheduler skips those too)."""
    try:
        with open(path, "rb") as handle:
            record = json.loads(handle.read().decode("utf-8"))
    except (OSError, ValueError):
        return None
    return record if isinstance(record, dict) else None


def text_member(record, key, default):
    value = record.get(key)
    return default if value is None else value


def main():
    read_input()
    folder = automations_directory()
    jobs = []
    for file_name in sorted(os.listdir(folder)):
        if not file_name.endswith(".json") or file_name.endswith(".runs.json"):
            continue
        path = os.path.join(folder, file_name)
        if not os.path.isfile(path):
            continue
        record = read_job(path)
        if record is None:
            continue
        jobs.append(
            {
                "name": text_member(record, "name", file_name[: -len(".json")]),
                "cron": text_member(record, "cron", ""),
                "status": text_member(record, "status", "paused"),
                "lastRunAt": text_member(record, "lastRunAt", ""),
            }
        )
    write_output({"ok": True, "jobs": jobs})


if __name__ == "__main__":
    main()
