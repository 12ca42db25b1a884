"""Deletes one file of the private or the public site."""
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

from script_io import fail, read_input, require_text, write_output
from user_store import lies_inside, site_directory


def main():
    args = read_input()
    visibility = args.get("visibility")
    if visibility not in ("private", "public"):
        fail("visibility debe ser private o public")
    path = require_text(args, "path").lstrip("/")
    site = site_directory(visibility)
    target = os.path.join(site, path)
    if not lies_inside(site, target):
        fail("path fuera del sitio")
    if not os.path.isfile(target):
        fail("no existe")
    os.remove(target)
    write_output({"ok": True, "visibility": visibility, "path": path, "deleted": True})


if __name__ == "__main__":
    main()
