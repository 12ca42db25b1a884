"""Runs one program with its arguments, without a shell, and returns its output."""
import ntpath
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

REFUSED_PROGRAMS = ("sudo", "su", "shutdown", "reboot", "halt", "poweroff", "mkfs", "dd")
KEPT_CHARACTERS = 20000


def program_name(program, windows):
    """The program's file name, and the form compared with the refused names.

    On Windows names have no letter case and may carry an .exe or .com suffix.
    """
    if not windows:
        name = os.path.basename(program)
        return name, name
    name = ntpath.basename(program)
    base, extension = ntpath.splitext(name)
    return name, (base if extension.lower() in (".exe", ".com") else name).lower()


def main():
    args = read_input()
    command = args.get("command")
    if not isinstance(command, list) or not command or not all(isinstance(part, str) and part for part in command):
        fail("command debe ser una lista de textos")
    name, compared = program_name(command[0], os.name == "nt")
    if compared in REFUSED_PROGRAMS:
        fail("comando no permitido: " + name)
    cwd = args.get("cwd")
    if isinstance(cwd, str) and not cwd.strip():
        cwd = None
    if cwd is not None and (not isinstance(cwd, str) or not os.path.isabs(cwd) or not os.path.isdir(cwd)):
        fail("cwd no es un directorio")
    timeout = as_int(args, "timeoutSeconds", 20, 1, 60)
    code, out, err = run_program(command, timeout=timeout, cwd=cwd)
    write_output(
        {
            "ok": code == 0,
            "exitCode": code,
            "stdout": out[-KEPT_CHARACTERS:],
            "stderr": err[-KEPT_CHARACTERS:],
        }
    )


if __name__ == "__main__":
    main()
