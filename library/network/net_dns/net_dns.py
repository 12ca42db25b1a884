"""Resolves a host name to its addresses."""
import os
import socket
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


def resolve(host):
    addresses = []
    for _family, _kind, _proto, _name, sockaddr in socket.getaddrinfo(host, None):
        if sockaddr[0] not in addresses:
            addresses.append(sockaddr[0])
    return addresses


def main():
    args = read_input()
    host = require_text(args, "host")
    if "://" in host or "/" in host:
        fail("host es un nombre, no una URL")
    try:
        addresses = resolve(host)
    except (OSError, UnicodeError) as error:
        fail(str(error))
    write_output({"ok": True, "host": host, "addresses": addresses})


if __name__ == "__main__":
    main()
