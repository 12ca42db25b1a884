"""Makes one HTTP request and returns the beginning of the answer."""
import http.client
import os
import sys
import urllib.error
import urllib.parse
import urllib.request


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

from script_io import as_int, fail, read_input, require_text, write_output

MAX_BODY_BYTES = 200000
WEB_SCHEMES = ("http://", "https://")


class RedirectRefused(Exception):
    def __init__(self, target):
        super().__init__(target)
        self.target = target


class WebOnlyRedirects(urllib.request.HTTPRedirectHandler):
    """Follows a redirect only to another http:// or https:// address, like the first URL."""

    def http_error_302(self, req, fp, code, msg, headers):
        target = headers.get("location") or headers.get("uri")
        if target is not None and not is_web_url(urllib.parse.urljoin(req.full_url, target)):
            fp.close()
            raise RedirectRefused(target)
        return super().http_error_302(req, fp, code, msg, headers)

    http_error_301 = http_error_303 = http_error_307 = http_error_302
    if hasattr(urllib.request.HTTPRedirectHandler, "http_error_308"):
        http_error_308 = http_error_302


def is_web_url(url):
    return url.lower().startswith(WEB_SCHEMES)


def text_headers(args):
    headers = args.get("headers", {})
    if not isinstance(headers, dict) or not all(isinstance(value, str) for value in headers.values()):
        fail("headers debe ser un objeto de textos")
    return headers


def read_text(response):
    data = response.read(MAX_BODY_BYTES)
    return data.decode("utf-8", errors="replace"), len(data) >= MAX_BODY_BYTES


def main():
    args = read_input()
    url = require_text(args, "url")
    if not url.startswith(WEB_SCHEMES):
        fail("url debe empezar por http:// o https://")
    method = args.get("method", "GET")
    if method not in ("GET", "HEAD", "POST"):
        fail("method debe ser GET, HEAD o POST")
    body = args.get("body", "")
    if not isinstance(body, str):
        fail("body debe ser texto")
    headers = text_headers(args)
    timeout = as_int(args, "timeoutSeconds", 20, 1, 30)
    data = body.encode("utf-8") if method == "POST" else None
    request = urllib.request.Request(url, data=data, headers=headers, method=method)
    opener = urllib.request.build_opener(WebOnlyRedirects)
    try:
        with opener.open(request, timeout=timeout) as response:
            text, truncated = read_text(response)
            status = response.status
    except urllib.error.HTTPError as error:
        text, _ = read_text(error)
        write_output({"ok": False, "status": error.code, "text": text, "error": "respuesta HTTP %d" % error.code})
        return
    except RedirectRefused as refused:
        fail("redirección no permitida: " + refused.target)
    except urllib.error.URLError as error:
        fail(str(error.reason))
    except (OSError, ValueError, http.client.HTTPException) as error:
        fail(str(error) or type(error).__name__)
    write_output({"ok": True, "status": status, "text": text, "truncated": truncated})


if __name__ == "__main__":
    main()
