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

from script_io import absolute_entry_path, as_bool, fail, is_link, protected_entry, read_input, require_text, write_output


def main():
    args = read_input()
    path = absolute_entry_path(require_text(args, "path"))
    recursive = as_bool(args, "recursive", False)
    if protected_entry(path):
        fail("ruta protegida")
    if not os.path.lexists(path):
        fail("no existe: " + path)
    if is_link(path):
        os.unlink(path)  # the link itself; what it points at stays (on Windows this removes a junction too)
    elif os.path.isdir(path):
        if not recursive:
            fail("es un directorio; pasa recursive true")
        shutil.rmtree(path)
    else:
        os.remove(path)
    write_output({"ok": True, "path": path, "deleted": True})


if __name__ == "__main__":
    main()
