"""Lists the TCP ports on which programs of this computer are listening."""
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


def parse_lsof(text):
    listeners = []
    for line in text.splitlines()[1:]:
        columns = line.split()
        if len(columns) < 9:
            continue
        name = columns[-1]
        # lsof ends a TCP line with the state, as in "127.0.0.1:8027 (LISTEN)";
        # the address is the column before it.
        if name.startswith("(") and name.endswith(")") and len(columns) > 9:
            name = columns[-2]
        pid = int(columns[1]) if columns[1].isdigit() else 0
        listeners.append({"command": columns[0], "pid": pid, "name": name})
    return listeners


def parse_netstat(text, names_by_pid):
    """Listening TCP sockets of "netstat -ano": the foreign port of a listener is 0.

    The state column is translated on localised systems (LISTENING, ESCUCHANDO...),
    the zero foreign port is not.
    """
    listeners = []
    for line in text.splitlines():
        columns = line.split()
        if len(columns) < 5 or columns[0].upper() != "TCP" or not columns[2].endswith(":0"):
            continue
        pid = int(columns[-1]) if columns[-1].isdigit() else 0
        listeners.append({"command": names_by_pid.get(pid, ""), "pid": pid, "name": columns[1]})
    return listeners


def parse_tasklist(text):
    """Image name by process id from "tasklist /fo csv /nh"."""
    names = {}
    for row in csv.reader(text.splitlines()):
        if len(row) >= 2 and row[1].strip().isdigit():
            names[int(row[1])] = row[0]
    return names


def windows_listeners():
    code, out, err = run_program(["netstat", "-ano"])
    if code != 0:
        fail(err.strip() or out.strip() or "netstat falló")
    tasks_code, tasks, _ = run_program(["tasklist", "/fo", "csv", "/nh"])
    return parse_netstat(out, parse_tasklist(tasks) if tasks_code == 0 else {})


def posix_listeners():
    code, out, err = run_program(["lsof", "-nP", "-iTCP", "-sTCP:LISTEN"])
    if code not in (0, 1):
        fail(err.strip() or "lsof falló")
    return parse_lsof(out)


def main():
    args = read_input()
    limit = as_int(args, "limit", 100, 1, 500)
    listeners = windows_listeners() if os.name == "nt" else posix_listeners()
    write_output({"ok": True, "listeners": listeners[:limit], "truncated": len(listeners) > limit})


if __name__ == "__main__":
    main()
