"""Creates or replaces one file of the private or the public site."""
import json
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
from user_store import data_directory, lies_inside, site_directory

ALLOWED_EXTENSIONS = (".html", ".css", ".js", ".svg", ".txt", ".json", ".png", ".jpg", ".jpeg", ".webp", ".ico")
MAX_BYTES = 1000000


def check_path(path):
    if path.startswith("..") or "/../" in "/" + path or "\\" in path:
        fail("path inválido")
    if os.path.splitext(path)[1].lower() not in ALLOWED_EXTENSIONS:
        fail("extensión no permitida")


def public_base():
    """The device's public address without its final "/mcp", or "" without a device record."""
    try:
        with open(os.path.join(data_directory(), "device.json"), "rb") as handle:
            record = json.loads(handle.read().decode("utf-8"))
    except (OSError, ValueError):
        return ""
    url = record.get("publicUrl") if isinstance(record, dict) else None
    if not isinstance(url, str) or not url:
        return ""
    return url[: -len("/mcp")] if url.endswith("/mcp") else url


def page_url(visibility, path):
    if visibility == "private":
        port = os.environ.get("NEXADEL_PORT", "").strip() or "8027"
        return "http://127.0.0.1:" + port + "/private/" + path
    base = public_base()
    return base + "/public/" + path if base else ""


def main():
    args = read_input()
    visibility = args.get("visibility")
    if visibility not in ("private", "public"):
        fail("visibility debe ser private o public")
    path = require_text(args, "path").lstrip("/")
    check_path(path)
    text = args.get("text")
    if not isinstance(text, str):
        fail("text es requerido")
    data = text.encode("utf-8")
    if len(data) > MAX_BYTES:
        fail("el archivo supera 1000000 bytes")
    site = site_directory(visibility)
    target = os.path.join(site, path)
    if not lies_inside(site, target):
        fail("path fuera del sitio")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as handle:
        handle.write(data)
    write_output({"ok": True, "visibility": visibility, "path": path, "url": page_url(visibility, path)})


if __name__ == "__main__":
    main()
