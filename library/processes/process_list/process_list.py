"""Lists the running processes, optionally those whose command contains a text."""
import csv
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

from script_io import as_int, fail, read_input, run_program, write_output


def parse_ps(text):
    processes = []
    for line in text.splitlines():
        parts = line.strip().split(None, 1)
        if len(parts) == 2 and parts[0].isdigit():
            processes.append({"pid": int(parts[0]), "command": parts[1]})
    return processes


def parse_tasklist(text):
    """Rows of "tasklist /fo csv /nh": image name, pid, session name, session number, memory."""
    processes = []
    for row in csv.reader(text.splitlines()):
        if len(row) >= 2 and row[1].strip().isdigit():
            processes.append({"pid": int(row[1]), "command": row[0]})
    return processes


def windows_processes():
    code, out, err = run_program(["tasklist", "/fo", "csv", "/nh"])
    if code != 0:
        fail(err.strip() or "tasklist falló")
    return parse_tasklist(out)


def posix_processes():
    code, out, err = run_program(["ps", "-ax", "-o", "pid=,comm="])
    if code != 0:
        fail(err.strip() or "ps falló")
    return parse_ps(out)


def main():
    args = read_input()
    name_contains = args.get("nameContains", "")
    if not isinstance(name_contains, str):
        fail("nameContains debe ser texto")
    limit = as_int(args, "limit", 100, 1, 500)
    wanted = name_contains.lower()
    processes = [process for process in (windows_processes() if os.name == "nt" else posix_processes()) if wanted in process["command"].lower()]
    write_output({"ok": True, "processes": processes[:limit], "truncated": len(processes) > limit})


if __name__ == "__main__":
    main()
