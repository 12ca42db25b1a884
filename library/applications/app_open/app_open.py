"""Opens a file, web address or application with the system's opener."""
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

from script_io import fail, read_input, require_text, run_program, write_output

OPENER_TIMEOUT_SECONDS = 20


def opener_command(system, target, app):
    if system == "Darwin":
        return ["open", "-a", app, target] if app else ["open", target]
    if system == "Linux":
        return ["xdg-open", target]
    return None


def open_on_windows(target):
    # The shell's own "open" verb (what "start" uses), without passing the target
    # through cmd, which would read "&", "|" or "%" in it as commands.
    try:
        os.startfile(target)
    except OSError as error:
        fail(error.strerror or str(error) or "no se pudo abrir")


def main():
    args = read_input()
    target = require_text(args, "target")
    app = args.get("app", "")
    if not isinstance(app, str):
        fail("app debe ser texto")
    system = platform.system()
    if system == "Windows":
        open_on_windows(target)
    else:
        command = opener_command(system, target, app)
        if command is None:
            fail("sistema no soportado")
        code, out, err = run_program(command, timeout=OPENER_TIMEOUT_SECONDS)
        if code != 0:
            fail(err.strip() or "no se pudo abrir")
    write_output({"ok": True, "target": target, "app": app})


if __name__ == "__main__":
    main()
