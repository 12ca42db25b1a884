"""Deletes a file, or a folder with everything in it."""
import os
import shutil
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

from script_io import absolute_path, as_bool, fail, protected_path, read_input, require_text, write_output


def main():
    args = read_input()
    path = absolute_path(require_text(args, "path"))
    recursive = as_bool(args, "recursive", False)
    if protected_path(path):
        fail("ruta protegida")
    if not os.path.lexists(path):
        fail("no existe: " + path)
    if os.path.isdir(path) and not os.path.islink(path):
        if not recursive:
            fail("es un directorio; pasa recursive true")
        shutil.rmtree(path)
    else:
        os.remove(path)
    write_output({"ok": True, "path": path, "deleted": True})


if __name__ == "__main__":
    main()
