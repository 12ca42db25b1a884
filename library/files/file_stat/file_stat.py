"""Reports on a file or folder without reading it."""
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

from script_io import absolute_path, fail, read_input, require_text, write_output


def main():
    args = read_input()
    path = absolute_path(require_text(args, "path"))
    if not os.path.exists(path):
        fail("no existe: " + path)
    info = os.stat(path)
    write_output(
        {
            "ok": True,
            "path": path,
            "isDir": os.path.isdir(path),
            "isFile": os.path.isfile(path),
            "size": info.st_size,
            "modifiedAt": info.st_mtime_ns // 1000000000,
        }
    )


if __name__ == "__main__":
    main()
