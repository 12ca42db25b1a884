"""Copies one file, with its timestamps, to a new place."""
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
    source = absolute_path(require_text(args, "source"))
    destination = absolute_path(require_text(args, "destination"))
    overwrite = as_bool(args, "overwrite", False)
    if not os.path.isfile(source):
        fail("source no es un archivo")
    if protected_path(destination):
        fail("destino protegido")
    if os.path.exists(destination) and os.path.samefile(source, destination):
        fail("el origen y el destino son el mismo archivo")
    if os.path.lexists(destination) and not overwrite:
        fail("el destino existe")
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    # copyfile refuses a folder as destination instead of copying into it.
    shutil.copyfile(source, destination)
    shutil.copystat(source, destination)
    write_output({"ok": True, "source": source, "destination": destination})


if __name__ == "__main__":
    main()
