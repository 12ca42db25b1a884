"""Reports the size and free space of the volume that holds a path."""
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

from script_io import read_input, write_output


def default_path(windows, environ):
    """The file-system root; on Windows the root of the system drive."""
    if windows:
        return (environ.get("SystemDrive", "").strip() or "C:") + "\\"
    return "/"


def main():
    args = read_input()
    path = args.get("path")
    if not isinstance(path, str) or not path.strip():
        path = default_path(os.name == "nt", os.environ)
    usage = shutil.disk_usage(path)
    write_output(
        {"ok": True, "path": path, "totalBytes": usage.total, "usedBytes": usage.used, "freeBytes": usage.free}
    )


if __name__ == "__main__":
    main()
