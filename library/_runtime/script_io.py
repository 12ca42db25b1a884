"""Input and output shared by every library script.

A script reads one JSON object on standard input and answers with one JSON
object on standard output. A refused request is an ordinary answer
({"ok": false, "error": ...}, exit status 0); anything unexpected is left to
raise, so the script ends with a non-zero status and a trace on standard error.
"""

import json
import ntpath
import os
import posixpath
import sys

CHILD_TIMEOUT_SECONDS = 20

_POSIX_PROTECTED_TREES = ("/System", "/usr", "/bin", "/sbin", "/private/var")


def read_input():
    raw = sys.stdin.buffer.read()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        fail("la entrada debe ser un objeto JSON")
    if not text.strip():
        return {}
    try:
        value = json.loads(text)
    except ValueError:
        fail("la entrada debe ser un objeto JSON")
    if not isinstance(value, dict):
        fail("la entrada debe ser un objeto JSON")
    return value


def write_output(value):
    text = json.dumps(value, ensure_ascii=False) + "\n"
    sys.stdout.buffer.write(text.encode("utf-8"))
    sys.stdout.buffer.flush()


def fail(message):
    write_output({"ok": False, "error": message})
    sys.exit(0)


def require_text(args, name):
    value = args.get(name)
    if not isinstance(value, str) or not value.strip():
        fail(name + " es requerido")
    return value


def as_bool(args, name, default):
    value = args.get(name, default)
    if not isinstance(value, bool):
        fail(name + " debe ser boolean")
    return value


def as_int(args, name, default, low, high):
    value = args.get(name, default)
    if isinstance(value, bool) or not isinstance(value, int):
        fail(name + " debe ser entero")
    if value < low or value > high:
        fail(name + " fuera de rango")
    return value


def absolute_path(text):
    expanded = os.path.expanduser(text) if text.startswith("~") else text
    if not os.path.isabs(expanded):
        fail("la ruta debe ser absoluta: " + text)
    return os.path.realpath(expanded)


def protected_path(path):
    if os.name == "nt":
        return windows_protected_path(path, os.environ)
    return posix_protected_path(path, _home_variants())


def posix_protected_path(path, homes):
    path = posixpath.normpath(path)
    if path == "/" or path in homes:
        return True
    return any(path == tree or path.startswith(tree + "/") for tree in _POSIX_PROTECTED_TREES)


def windows_protected_path(path, environ):
    """Drive roots, the user's home and the system and program folders, in any letter case."""
    path = _windows_comparable(path)
    if ntpath.splitdrive(path)[1] in ("", "\\"):
        return True
    homes = [environ.get("USERPROFILE", "")]
    if environ.get("HOMEDRIVE") and environ.get("HOMEPATH"):
        homes.append(environ["HOMEDRIVE"] + environ["HOMEPATH"])
    if any(home.strip() and path == _windows_comparable(home) for home in homes):
        return True
    for tree in _windows_protected_trees(environ):
        if path == tree or path.startswith(tree.rstrip("\\") + "\\"):
            return True
    return False


def _windows_protected_trees(environ):
    system_drive = environ.get("SystemDrive") or "C:"
    defaults = {
        "SystemRoot": system_drive + "\\Windows",
        "windir": system_drive + "\\Windows",
        "ProgramFiles": system_drive + "\\Program Files",
        "ProgramFiles(x86)": system_drive + "\\Program Files (x86)",
        "ProgramW6432": system_drive + "\\Program Files",
        "ProgramData": system_drive + "\\ProgramData",
    }
    trees = []
    for name, default in defaults.items():
        value = environ.get(name, "").strip() or default
        trees.append(_windows_comparable(value))
    return trees


def _windows_comparable(path):
    if path.startswith("\\\\?\\UNC\\"):
        path = "\\\\" + path[8:]
    elif path.startswith("\\\\?\\"):
        path = path[4:]
    return ntpath.normcase(ntpath.normpath(path))


def _home_variants():
    home = os.path.expanduser("~")
    if not home or home == "~":
        return set()
    return {posixpath.normpath(home), posixpath.normpath(os.path.realpath(home))}


def run_program(argv, timeout=CHILD_TIMEOUT_SECONDS, cwd=None):
    """Runs a program without a shell; returns its exit status, output text and error text.

    A missing program or a run past the time limit raises: both are faults of the
    computer, not refusals of the request.
    """
    import subprocess  # here, so that scripts that start no program do not pay for it at start-up

    options = {}
    if os.name == "nt":
        options["creationflags"] = 0x08000000  # CREATE_NO_WINDOW: no console flashes up
    completed = subprocess.run(
        argv,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=timeout,
        cwd=cwd,
        **options
    )
    return completed.returncode, decode_output(completed.stdout), decode_output(completed.stderr)


def decode_output(raw, fallback=None):
    """UTF-8 when the bytes are UTF-8; else the console code page (Windows tools write in it)."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        pass
    encoding = fallback or _console_encoding()
    try:
        return raw.decode(encoding, errors="replace")
    except LookupError:
        return raw.decode("utf-8", errors="replace")


def _console_encoding():
    if os.name != "nt":
        return "utf-8"
    try:
        import ctypes

        return "cp%d" % ctypes.windll.kernel32.GetOEMCP()
    except (ImportError, AttributeError, OSError):
        return "mbcs"
