"""Lists a folder, or its whole subtree."""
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

from script_io import absolute_path, as_bool, as_int, fail, read_input, require_text, write_output


def gather(path, recursive, limit):
    """Entries in the order the system lists them, at most limit of them."""
    entries = []
    if recursive:
        for folder, dirs, files in os.walk(path):
            for name in dirs + files:
                full = os.path.join(folder, name)
                entries.append({"path": full, "name": name, "isDir": os.path.isdir(full)})
                if len(entries) >= limit:
                    return entries
        return entries
    with os.scandir(path) as listing:
        for entry in listing:
            entries.append({"path": entry.path, "name": entry.name, "isDir": entry.is_dir()})
            if len(entries) >= limit:
                break
    return entries


def main():
    args = read_input()
    path = absolute_path(require_text(args, "path"))
    recursive = as_bool(args, "recursive", False)
    limit = as_int(args, "limit", 200, 1, 2000)
    if not os.path.isdir(path):
        fail("no es un directorio: " + path)
    entries = gather(path, recursive, limit)
    entries.sort(key=lambda entry: entry["path"])
    write_output({"ok": True, "path": path, "entries": entries, "truncated": len(entries) >= limit})


if __name__ == "__main__":
    main()
