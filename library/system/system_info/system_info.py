"""Describes the computer: operating system, architecture, Python, user and clock."""
import getpass
import os
import platform
import sys
import time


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


def user_name():
    try:
        return getpass.getuser()
    except (KeyError, OSError, ImportError):  # no login name and no password entry for the uid
        return ""


def main():
    read_input()
    write_output(
        {
            "ok": True,
            "system": platform.system(),
            "release": platform.release(),
            "machine": platform.machine(),
            "python": platform.python_version(),
            "user": user_name(),
            "home": os.path.expanduser("~"),
            "unixTime": int(time.time()),
        }
    )


if __name__ == "__main__":
    main()
