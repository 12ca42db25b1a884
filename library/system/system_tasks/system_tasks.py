"""Lists the user's scheduled tasks, read-only."""
import os
import platform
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

COMMANDS = {
    "Darwin": ["launchctl", "list"],
    "Linux": ["crontab", "-l"],
    "Windows": ["schtasks", "/query", "/fo", "LIST"],
}


def answer(command, code, out, err, limit):
    text = out if code == 0 else err
    all_lines = text.splitlines()
    lines = [line for line in all_lines if line.strip()][:limit]
    error = "" if code == 0 else (err.strip() or "sin tareas")
    return {
        "ok": code == 0,
        "source": command[0],
        "lines": lines,
        "truncated": len(all_lines) > limit,
        "error": error,
    }


def main():
    args = read_input()
    limit = as_int(args, "limit", 50, 1, 200)
    command = COMMANDS.get(platform.system())
    if command is None:
        fail("sistema no soportado")
    code, out, err = run_program(command)
    write_output(answer(command, code, out, err, limit))


if __name__ == "__main__":
    main()
