"""Reads the beginning of a text file."""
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

from script_io import absolute_path, as_int, fail, read_input, require_text, write_output


def main():
    args = read_input()
    path = absolute_path(require_text(args, "path"))
    max_bytes = as_int(args, "maxBytes", 200000, 1, 1000000)
    if not os.path.isfile(path):
        fail("no es un archivo: " + path)
    with open(path, "rb") as handle:
        data = handle.read(max_bytes + 1)
    text = data[:max_bytes].decode("utf-8", errors="replace")
    write_output({"ok": True, "path": path, "text": text, "truncated": len(data) > max_bytes})


if __name__ == "__main__":
    main()
