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
# How long output is still read once a program has ended: a background process it
# started may hold the pipes open for much longer, and is not waited for.
PIPE_GRACE_SECONDS = 0.25

# System folders: the folder and everything below it.
_POSIX_PROTECTED_TREES = (
    "/System", "/usr", "/bin", "/sbin", "/private/var", "/etc", "/private/etc", "/lib", "/lib32", "/lib64",
    "/libx32", "/boot", "/proc", "/sys", "/dev", "/Library", "/Applications",
)
# Folders that hold the users' and the system's data: the folder itself, not what is in it.
_POSIX_PROTECTED_FOLDERS = (
    "/home", "/Users", "/root", "/var", "/opt", "/tmp", "/private", "/private/tmp", "/mnt", "/media", "/srv",
    "/run", "/Volumes",
)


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
    # An argument given as null is an argument not given: its default applies.
    return {name: member for name, member in value.items() if member is not None}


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
    expanded = _expanded_absolute(text)
    return os.path.realpath(expanded)


def absolute_entry_path(text):
    """Like absolute_path, but a link named last stays the link: only the folders above it are resolved.

    Scripts that delete or move act on the entry itself, never on what a link points at.
    """
    expanded = _expanded_absolute(text)
    head, tail = os.path.split(expanded.rstrip("/\\" if os.name == "nt" else "/"))
    if not head or tail in ("", ".", ".."):
        return os.path.realpath(expanded)
    return os.path.join(os.path.realpath(head), tail)


def _expanded_absolute(text):
    expanded = os.path.expanduser(text) if text.startswith("~") else text
    if not os.path.isabs(expanded):
        fail("la ruta debe ser absoluta: " + text)
    return expanded


def is_link(path):
    """True for a symbolic link and, on Windows, for a directory junction."""
    if os.path.islink(path):
        return True
    if os.name != "nt":
        return False
    try:
        tag = getattr(os.lstat(path), "st_reparse_tag", 0)
    except OSError:
        return False
    return tag == 0xA0000003  # IO_REPARSE_TAG_MOUNT_POINT


def protected_path(path):
    if os.name == "nt":
        return windows_protected_path(path, os.environ)
    return posix_protected_path(path, _kept_folders(os.environ))


def protected_entry(path):
    """protected_path for an entry that may be a link: the entry and what it points at are both checked."""
    return protected_path(path) or protected_path(os.path.realpath(path))


def posix_protected_path(path, kept):
    """The root, the system folders, and every folder in kept (the home, the data folder) with its ancestors."""
    path = posixpath.normpath(path)
    if path == "/" or path in _POSIX_PROTECTED_FOLDERS:
        return True
    if any(path == tree or path.startswith(tree + "/") for tree in _POSIX_PROTECTED_TREES):
        return True
    return any(_posix_is_same_or_ancestor(path, posixpath.normpath(folder)) for folder in kept if folder)


def _posix_is_same_or_ancestor(path, folder):
    return folder == path or folder.startswith(path.rstrip("/") + "/")


def windows_protected_path(path, environ):
    """Drive roots, the system and program folders, and the user's home and the data folder with
    every folder above them, in any letter case."""
    path = _windows_comparable(path)
    if ntpath.splitdrive(path)[1] in ("", "\\"):
        return True
    for kept in _windows_kept_folders(environ):
        kept = _windows_comparable(kept)
        if kept == path or kept.startswith(path.rstrip("\\") + "\\"):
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


def _windows_kept_folders(environ):
    folders = [environ.get("USERPROFILE", "")]
    if environ.get("HOMEDRIVE") and environ.get("HOMEPATH"):
        folders.append(environ["HOMEDRIVE"] + environ["HOMEPATH"])
    folders.append(environ.get("NEXADEL_DATA_DIR", ""))
    folders.append(_default_data_folder(environ, environ.get("USERPROFILE", ""), ntpath))
    return [folder.strip() for folder in folders if folder.strip()]


def _default_data_folder(environ, home, paths):
    """Where the program keeps its data when NEXADEL_DATA_DIR does not say otherwise."""
    if environ.get("LOCALAPPDATA"):
        return paths.join(environ["LOCALAPPDATA"], "Nexadel")
    return paths.join(home, "AppData", "Local", "Nexadel") if home.strip() else ""


def _windows_comparable(path):
    if path.startswith("\\\\?\\UNC\\"):
        path = "\\\\" + path[8:]
    elif path.startswith("\\\\?\\"):
        path = path[4:]
    return ntpath.normcase(ntpath.normpath(path))


def _kept_folders(environ):
    """The home folder and the program's data folder, as given and with links resolved."""
    home = os.path.expanduser("~")
    home = "" if home == "~" else home
    folders = [home, environ.get("NEXADEL_DATA_DIR", "").strip(), _default_data_folder(environ, home, posixpath)]
    folders = [folder for folder in folders if posixpath.isabs(folder)]
    return {variant for folder in folders for variant in (posixpath.normpath(folder), os.path.realpath(folder))}


def run_program(argv, timeout=CHILD_TIMEOUT_SECONDS, cwd=None):
    """Runs a program without a shell; returns its exit status, output text and error text.

    The program runs in a process group of its own. Past the time limit the whole
    group is ended, programs it started included. Once the program itself has
    ended, its output is returned without waiting for background programs it left
    running that still hold the pipes. A missing program or a run past the time
    limit raises: both are faults of the computer, not refusals of the request.
    """
    import subprocess  # here, so that scripts that start no program do not pay for it at start-up

    options = {}
    if os.name == "nt":
        # CREATE_NO_WINDOW (no console flashes up) | CREATE_NEW_PROCESS_GROUP
        options["creationflags"] = 0x08000000 | 0x00000200
    else:
        options["start_new_session"] = True
    process = subprocess.Popen(
        argv,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=cwd,
        **options
    )
    readers = (_PipeReader(process.stdout), _PipeReader(process.stderr))
    try:
        code = process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        _end_process_tree(process)
        out, err = _collect(readers)
        raise subprocess.TimeoutExpired(argv, timeout, output=out, stderr=err)
    out, err = _collect(readers)
    return code, decode_output(out), decode_output(err)


class _PipeReader:
    """Reads one pipe to its end on a thread of its own; what has arrived can be taken at any time."""

    def __init__(self, pipe):
        import threading

        self._fd = pipe.fileno()
        self._pipe = pipe  # kept open while the thread reads from its descriptor
        self._chunks = []
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self._fd, 65536)
            except OSError:
                return
            if not chunk:
                return
            self._chunks.append(chunk)

    def wait_until(self, deadline):
        import time

        self._thread.join(max(0.0, deadline - time.monotonic()))

    def taken(self):
        return b"".join(list(self._chunks))


def _collect(readers):
    import time

    deadline = time.monotonic() + PIPE_GRACE_SECONDS
    for reader in readers:
        reader.wait_until(deadline)
    return tuple(reader.taken() for reader in readers)


def _end_process_tree(process):
    import subprocess

    if os.name == "nt":
        try:
            subprocess.run(
                ["taskkill", "/T", "/F", "/PID", str(process.pid)],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                timeout=CHILD_TIMEOUT_SECONDS,
                creationflags=0x08000000,
            )
        except (OSError, subprocess.SubprocessError):
            pass
    else:
        import signal

        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass
    process.kill()
    process.wait()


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
