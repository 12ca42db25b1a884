"""Asks a process to close (TERM) or forces it to end (KILL)."""
import os
import signal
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

from script_io import fail, read_input, run_program, write_output


def signal_on_windows(pid, name):
    """taskkill without /F asks the program to close; with /F it ends it at once."""
    command = ["taskkill", "/PID", str(pid)]
    if name == "KILL":
        command.append("/F")
    code, out, err = run_program(command)
    if code != 0:
        raise RuntimeError(err.strip() or out.strip() or "taskkill terminó con estado %d" % code)


def send(pid, name):
    if os.name == "nt":
        signal_on_windows(pid, name)
    else:
        os.kill(pid, signal.SIGKILL if name == "KILL" else signal.SIGTERM)


def main():
    args = read_input()
    pid = args.get("pid")
    if isinstance(pid, bool) or not isinstance(pid, int):
        fail("pid debe ser entero")
    name = args.get("signal", "TERM")
    if name not in ("TERM", "KILL"):
        fail("signal debe ser TERM o KILL")
    if pid <= 1 or pid in (os.getpid(), os.getppid()):
        fail("pid protegido")
    send(pid, name)
    write_output({"ok": True, "pid": pid, "signal": name})


if __name__ == "__main__":
    main()
