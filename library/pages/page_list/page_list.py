"""Lists the files of the private site, the public site, or both."""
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

from script_io import fail, read_input, write_output
from user_store import site_directory

SOFT_LIMIT = 200


def site_files(folder):
    """Paths of every file below folder, relative to it with "/" separators, sorted."""
    paths = []
    for current, _dirs, files in os.walk(folder):
        for name in files:
            relative = os.path.relpath(os.path.join(current, name), folder)
            paths.append(relative.replace(os.sep, "/"))
    return sorted(paths)


def main():
    args = read_input()
    visibility = args.get("visibility", "")
    if visibility not in ("", "private", "public"):
        fail("visibility debe ser private, public o vacío")
    chosen = ("private", "public") if visibility == "" else (visibility,)
    pages = []
    for site in chosen:
        for path in site_files(site_directory(site)):
            pages.append({"visibility": site, "path": path})
            if len(pages) >= SOFT_LIMIT:
                break
    write_output({"ok": True, "pages": pages})


if __name__ == "__main__":
    main()
