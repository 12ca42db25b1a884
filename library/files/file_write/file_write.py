"""Writes text to a file, replacing it or adding at its end."""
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

from script_io import absolute_path, as_bool, fail, protected_path, read_input, require_text, write_output


def main():
    args = read_input()
    path = absolute_path(require_text(args, "path"))
    text = args.get("text")
    append = as_bool(args, "append", False)
    if protected_path(path):
        fail("ruta protegida")
    if not isinstance(text, str):
        fail("text es requerido")
    data = text.encode("utf-8")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "ab" if append else "wb") as handle:
        handle.write(data)
    write_output({"ok": True, "path": path, "bytes": len(data), "append": append})


if __name__ == "__main__":
    main()
