"""The network scripts against servers on 127.0.0.1 and sample outputs of the port tools."""
import http.server
import json
import sys
import socket
import threading
import urllib.parse

import pytest

from library_testing import fixture_bytes


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    seen = []

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="text/plain; charset=utf-8"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        RecordingHandler.seen.append((self.command, self.path, dict(self.headers), body))
        if self.path.startswith("/redirige?a="):
            self.send_response(302)
            self.send_header("Location", urllib.parse.unquote(self.path[len("/redirige?a="):]))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/grande":
            self.answer(200, b"x" * 250000)
        elif self.path == "/justo":
            self.answer(200, b"y" * 200000)
        elif self.path == "/falta":
            self.answer(404, "no está".encode("utf-8"))
        elif self.path == "/invalido":
            self.answer(200, b"ok\xff")
        else:
            self.answer(200, "¡hola!".encode("utf-8"))

    do_POST = do_GET
    do_HEAD = do_GET
    do_PUT = do_GET


@pytest.fixture(scope="module")
def server():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RecordingHandler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield "http://127.0.0.1:%d" % httpd.server_address[1]
    httpd.shutdown()
    httpd.server_close()


@pytest.fixture
def seen():
    RecordingHandler.seen = []
    return RecordingHandler.seen


class TestNetRequest:
    def test_get_returns_status_and_text(self, answer, server, seen):
        assert answer("net_request", {"url": server + "/"}) == {"ok": True, "status": 200, "text": "¡hola!", "truncated": False}
        assert seen[0][0] == "GET"

    def test_post_sends_body_and_headers(self, answer, server, seen):
        result = answer("net_request", {"url": server + "/eco", "method": "POST", "body": "año=1",
                                        "headers": {"X-Prueba": "sí", "Content-Type": "text/plain"}})
        assert result["status"] == 200
        method, path, headers, body = seen[0]
        assert (method, path, body) == ("POST", "/eco", "año=1".encode("utf-8"))
        assert headers["X-Prueba"] == "sí"  # sent as ISO-8859-1, as HTTP header values are

    def test_get_does_not_send_the_body_and_head_has_no_text(self, answer, server, seen):
        answer("net_request", {"url": server + "/", "body": "ignorado"})
        assert seen[0][3] == b""
        assert answer("net_request", {"url": server + "/", "method": "HEAD"}) == {
            "ok": True, "status": 200, "text": "", "truncated": False}

    def test_body_is_cut_at_200000_bytes(self, answer, server):
        big = answer("net_request", {"url": server + "/grande"})
        assert len(big["text"]) == 200000 and big["truncated"] is True
        assert answer("net_request", {"url": server + "/justo"})["truncated"] is True
        assert answer("net_request", {"url": server + "/invalido"})["text"] == "ok\ufffd"

    def test_http_error_status_comes_back_with_its_text(self, answer, server):
        assert answer("net_request", {"url": server + "/falta"}) == {
            "ok": False, "status": 404, "text": "no está", "error": "respuesta HTTP 404"}

    def test_redirects_to_web_addresses_are_followed(self, answer, server, seen):
        for target in ("/", server + "/", "http://localhost:%s/" % server.rsplit(":", 1)[1]):
            result = answer("net_request", {"url": server + "/redirige?a=" + urllib.parse.quote(target, safe="")})
            assert result == {"ok": True, "status": 200, "text": "¡hola!", "truncated": False}, target
        assert [path for _, path, _, _ in seen][-1] == "/"

    @pytest.mark.parametrize("scheme", ["ftp", "FTP", "file", "gopher", "data"])
    def test_redirects_to_other_schemes_are_refused_before_any_connection(self, refusal, server, scheme):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(0.5)
            port = listener.getsockname()[1]
            target = {"file": "file:///etc/hostname", "data": "data:text/plain,hola"}.get(
                scheme, "%s://127.0.0.1:%d/x" % (scheme, port))
            url = server + "/redirige?a=" + urllib.parse.quote(target, safe="")
            assert refusal("net_request", {"url": url}) == "redirección no permitida: " + target
            with pytest.raises(socket.timeout):
                listener.accept()

    def test_connection_failure_is_a_refusal_with_its_text(self, refusal):
        import socket

        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        assert "refused" in refusal("net_request", {"url": "http://127.0.0.1:%d/" % port}).lower()

    @pytest.mark.parametrize(
        "args,error",
        [
            ({"url": "ftp://x/"}, "url debe empezar por http:// o https://"),
            ({"url": "file:///etc/passwd"}, "url debe empezar por http:// o https://"),
            ({"url": "http://127.0.0.1/", "method": "PUT"}, "method debe ser GET, HEAD o POST"),
            ({"url": "http://127.0.0.1/", "method": "POST", "body": {"a": 1}}, "body debe ser texto"),
            ({"url": "http://127.0.0.1/", "headers": {"X": 1}}, "headers debe ser un objeto de textos"),
            ({"url": "http://127.0.0.1/", "headers": ["X"]}, "headers debe ser un objeto de textos"),
            ({"url": "http://127.0.0.1/", "timeoutSeconds": 31}, "timeoutSeconds fuera de rango"),
            ({}, "url es requerido"),
        ],
    )
    def test_refusals(self, refusal, args, error):
        assert refusal("net_request", args) == error


class TestNetDns:
    def test_localhost_resolves_without_repeats(self, answer):
        result = answer("net_dns", {"host": "localhost"})
        assert result["ok"] is True and result["host"] == "localhost"
        assert "127.0.0.1" in result["addresses"] or "::1" in result["addresses"]
        assert len(result["addresses"]) == len(set(result["addresses"]))

    def test_a_literal_address_resolves_to_itself(self, answer):
        assert answer("net_dns", {"host": "127.0.0.1"})["addresses"] == ["127.0.0.1"]

    @pytest.mark.parametrize("host", ["https://example.com", "example.com/ruta"])
    def test_urls_are_refused(self, refusal, host):
        assert refusal("net_dns", {"host": host}) == "host es un nombre, no una URL"

    def test_resolver_failure_is_a_refusal_with_its_text(self, refusal):
        assert refusal("net_dns", {"host": "a" * 64 + ".example"}) != ""


LSOF_OK = "cat <<'EOF'\n" + fixture_bytes("posix", "lsof_listen.txt").decode() + "EOF"


class TestNetPorts:
    def test_lsof_listeners(self, answer, fake_tools):
        env = fake_tools({"lsof": '[ "$*" = "-nP -iTCP -sTCP:LISTEN" ] || exit 9\n' + LSOF_OK})
        result = answer("net_ports", env=env)
        assert result["ok"] is True and result["truncated"] is False
        assert result["listeners"] == [{"command": "python3", "pid": 15546, "name": "127.0.0.1:18765"}]

    def test_lsof_status_1_means_no_listeners_and_others_fail(self, answer, refusal, fake_tools):
        assert answer("net_ports", env=fake_tools({"lsof": "exit 1"})) == {"ok": True, "listeners": [], "truncated": False}
        assert refusal("net_ports", env=fake_tools({"lsof": "echo 'lsof: sin permiso' >&2; exit 2"})) == "lsof: sin permiso"
        assert refusal("net_ports", env=fake_tools({"lsof": "exit 3"})) == "lsof falló"

    def test_missing_lsof_is_an_unexpected_fault(self, run, fake_tools):
        result = run("net_ports", env=fake_tools({}, keep_path=False))
        assert result.code != 0 and "lsof" in result.stderr

    def test_parse_lsof(self, load_script):
        module = load_script("net_ports")
        text = (
            "COMMAND     PID   USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
            "nexadel   6120    ana    7u  IPv4 0x1234      0t0  TCP 127.0.0.1:8027 (LISTEN)\n"
            "ollama    9001    ana    3u  IPv6 0x5678      0t0  TCP [::1]:11434 (LISTEN)\n"
            "corto       1    ana\n"
            "raro       x1    ana    3u  IPv4 0x9      0t0  TCP *:7000\n"
        )
        assert module.parse_lsof(text) == [
            {"command": "nexadel", "pid": 6120, "name": "127.0.0.1:8027"},
            {"command": "ollama", "pid": 9001, "name": "[::1]:11434"},
            {"command": "raro", "pid": 0, "name": "*:7000"},
        ]

    def test_limit_and_truncated(self, answer, fake_tools):
        lines = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n" + "".join(
            "srv %d u 3u IPv4 1 0t0 TCP 127.0.0.1:%d (LISTEN)\n" % (100 + i, 7000 + i) for i in range(3))
        env = fake_tools({"lsof": "cat <<'EOF'\n" + lines + "EOF"})
        result = answer("net_ports", {"limit": 2}, env=env)
        assert [item["pid"] for item in result["listeners"]] == [100, 101] and result["truncated"] is True


class TestNetPortsOnWindows:
    """netstat and tasklist outputs as Windows prints them, English and Spanish."""

    @pytest.mark.parametrize(
        "netstat,tasklist,expected",
        [
            ("netstat_ano_en.txt", "tasklist_csv_en.txt", [
                ("svchost.exe", 1012, "0.0.0.0:135"),
                ("System", 4, "0.0.0.0:445"),
                ("nexadel.exe", 6120, "127.0.0.1:8027"),
                ("svchost.exe", 1012, "[::]:135"),
                ("", 9001, "[::1]:11434"),
            ]),
            ("netstat_ano_es_cp850.txt", "tasklist_csv_es_cp850.txt", [
                ("svchost.exe", 1012, "0.0.0.0:135"),
                ("nexadel.exe", 6120, "127.0.0.1:8027"),
                ("Ñandú.exe", 5300, "0.0.0.0:7000"),
                ("svchost.exe", 1012, "[::]:135"),
            ]),
        ],
    )
    def test_listeners_from_netstat_and_tasklist(self, load_script, monkeypatch, netstat, tasklist, expected):
        module = load_script("net_ports")
        outputs = {"netstat": fixture_bytes("windows", netstat), "tasklist": fixture_bytes("windows", tasklist)}
        calls = []

        def fake_run(argv, timeout=20, cwd=None):
            calls.append(argv)
            return 0, sys.modules["script_io"].decode_output(outputs[argv[0]], fallback="cp850"), ""

        monkeypatch.setattr(module, "run_program", fake_run)
        listeners = module.windows_listeners()
        assert calls == [["netstat", "-ano"], ["tasklist", "/fo", "csv", "/nh"]]
        assert [(item["command"], item["pid"], item["name"]) for item in listeners] == expected

    def test_netstat_failure_is_a_refusal(self, load_script, monkeypatch, capsysbinary):
        module = load_script("net_ports")
        monkeypatch.setattr(module, "run_program", lambda argv, **kw: (1, "", "Acceso denegado.\r\n"))
        with pytest.raises(SystemExit):
            module.windows_listeners()
        assert json.loads(capsysbinary.readouterr().out) == {"ok": False, "error": "Acceso denegado."}
