"""Moves or renames a file or folder."""
import errno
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


def move(source, destination):
    """Renames source to destination; a link at either end is the link itself, never what it points at."""
    if os.path.lexists(destination):
        # Replacing in place works for files on every system; shutil.move would
        # put the source inside an existing folder instead of replacing it.
        try:
            os.replace(source, destination)
            return
        except OSError as error:
            if error.errno != errno.EXDEV or (os.path.isdir(destination) and not is_link(destination)):
                raise
        os.unlink(destination)
    shutil.move(source, destination)


def main():
    args = read_input()
    source = absolute_entry_path(require_text(args, "source"))
    destination = absolute_entry_path(require_text(args, "destination"))
    overwrite = as_bool(args, "overwrite", False)
    if not os.path.lexists(source):
        fail("source no existe")
    if protected_entry(source) or protected_entry(destination):
        fail("ruta protegida")
    if os.path.lexists(destination) and not overwrite:
        fail("el destino existe")
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    move(source, destination)
    write_output({"ok": True, "source": source, "destination": destination})


if __name__ == "__main__":
    main()
