"""ollama/install_ollama.sh against a release server on 127.0.0.1 with a small fake archive."""
import functools
import hashlib
import http.server
import io
import os
import socket
import subprocess
import tarfile
import threading

import pytest

MODEL = "modelo:prueba"
VERSION = "v9.9.9"

# Stands in for the real program: "list" works once "serve" ran, "pull" records the
# model, and every call is logged with the environment the installer exported.
FAKE_OLLAMA = """#!/bin/sh
state="$OLLAMA_MODELS"
echo "$*" >> "$state/calls.log"
case "$1" in
list)
	[ -f "$state/served" ] || exit 1
	echo "NAME ID SIZE MODIFIED"
	cat "$state/pulled" 2>/dev/null
	exit 0 ;;
serve)
	env | grep '^OLLAMA_' | sort > "$state/serve.env"
	echo "servidor de prueba"
	touch "$state/served"
	exit 0 ;;
pull)
	echo "$2 listo" > "$state/pulled"
	exit 0 ;;
esac
exit 2
"""


def executable(path, text):
    path.write_text(text)
    path.chmod(0o755)


def tgz(files):
    """A gzip tar archive of {name: (text, mode)}."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for name, (text, mode) in files.items():
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


LINUX_ARCHIVE = tgz({"bin/ollama": (FAKE_OLLAMA, 0o644), "lib/ollama/libggml-fake.so": ("x", 0o644)})
DARWIN_ARCHIVE = tgz({"ollama": (FAKE_OLLAMA, 0o755), "libggml-fake.dylib": ("y", 0o644)})


class ReleaseServer:
    def __init__(self, root):
        self.root = root
        self.requests = []
        outer = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                outer.requests.append(self.path)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=str(root)))
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/%s" % (self.httpd.server_address[1], VERSION)

    def publish(self, assets, sums=None):
        folder = self.root / VERSION
        folder.mkdir(exist_ok=True)
        for name, data in assets.items():
            (folder / name).write_bytes(data)
        if sums is None:
            sums = {name: hashlib.sha256(data).hexdigest() for name, data in assets.items()}
        (folder / "sha256sum.txt").write_text("".join("%s  ./%s\n" % (digest, name) for name, digest in sums.items()))

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def release(tmp_path):
    root = tmp_path / "releases"
    root.mkdir()
    server = ReleaseServer(root)
    yield server
    server.close()


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def home(tmp_path):
    folder = tmp_path / "casa"
    folder.mkdir()
    return folder


@pytest.fixture
def installer(library, tmp_path, home, release):
    """installer(uname=None, tools={}, host=None) -> CompletedProcess of "sh install_ollama.sh"."""
    fakebin = tmp_path / "fakebin"
    fakebin.mkdir()

    def run(uname=None, tools=None, host=None):
        if uname is not None:
            system, machine = uname
            executable(fakebin / "uname", '#!/bin/sh\n[ "$1" = "-m" ] && echo %s || echo %s\n' % (machine, system))
        for name, text in (tools or {}).items():
            executable(fakebin / name, text)
        env = {
            "HOME": str(home),
            "PATH": str(fakebin) + ":/usr/bin:/bin",
            "OLLAMA_DEFAULT_MODEL": MODEL,
            "OLLAMA_HOST": host or "127.0.0.1:%d" % closed_port(),
            "OLLAMA_ORIGINS": "https://chat.prueba.example",
            "OLLAMA_RELEASE_URL": release.url,
        }
        return subprocess.run(["sh", os.path.join(library, "ollama", "install_ollama.sh")], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)

    return run


@pytest.fixture
def work(home):
    return home / ".local" / "share" / "torvanel-ollama"


def text(completed):
    return completed.stdout.decode(), completed.stderr.decode()


def test_installs_the_checked_archive_starts_the_server_and_pulls_the_model(installer, release, work):
    release.publish({"ollama-linux-amd64.tgz": LINUX_ARCHIVE, "ollama-linux-arm64.tgz": b"otro"})
    completed = installer(uname=("Linux", "x86_64"))
    out, err = text(completed)
    assert completed.returncode == 0, err
    assert out.endswith("ok %s\n" % MODEL)
    program = work / "bin" / "ollama"
    assert program.is_file() and program.stat().st_mode & 0o777 == 0o755
    assert (work / "lib" / "ollama" / "libggml-fake.so").is_file()
    assert (work / "models").is_dir()
    assert [p.name for p in work.iterdir() if p.name.startswith("descarga")] == []
    calls = (work / "models" / "calls.log").read_text().splitlines()
    # The server starts in the background, so it may log before or after the first retry.
    assert calls[0] == "list" and "serve" in calls and calls[-2:] == ["list", "pull %s" % MODEL]
    assert (work / "serve.pid").read_text().strip().isdigit()
    assert "servidor de prueba" in (work / "serve.log").read_text()
    exported = (work / "models" / "serve.env").read_text().splitlines()
    for line in ("OLLAMA_KEEP_ALIVE=-1", "OLLAMA_MAX_LOADED_MODELS=1", "OLLAMA_MAX_QUEUE=100",
                 "OLLAMA_NUM_PARALLEL=10", "OLLAMA_ORIGINS=https://chat.prueba.example",
                 "OLLAMA_MODELS=%s" % (work / "models")):
        assert line in exported
    assert sorted(release.requests) == sorted(["/%s/sha256sum.txt" % VERSION, "/%s/ollama-linux-amd64.tgz" % VERSION])


def test_a_wrong_digest_is_refused_and_nothing_is_installed(installer, release, work):
    release.publish({"ollama-linux-amd64.tgz": LINUX_ARCHIVE}, sums={"ollama-linux-amd64.tgz": "0" * 64})
    completed = installer(uname=("Linux", "x86_64"))
    out, err = text(completed)
    assert completed.returncode == 1
    assert "SHA-256" in err and "ollama-linux-amd64.tgz" in err and "no coincide" in err
    assert not (work / "bin" / "ollama").exists() and not (work / "lib").exists()
    assert [p.name for p in work.iterdir() if p.name.startswith("descarga")] == []
    assert "ok " not in out


def test_an_archive_missing_from_the_list_is_refused(installer, release, work):
    release.publish({"ollama-linux-amd64.tgz": LINUX_ARCHIVE}, sums={"ollama-linux-arm64.tgz": "1" * 64})
    completed = installer(uname=("Linux", "x86_64"))
    assert completed.returncode == 1
    assert "no incluye ollama-linux-amd64.tgz" in completed.stderr.decode()
    assert not (work / "bin" / "ollama").exists()


def test_a_missing_release_fails(installer, release, work):
    completed = installer(uname=("Linux", "aarch64"))
    assert completed.returncode != 0 and not (work / "bin" / "ollama").exists()


def test_macos_archive_goes_whole_into_bin(installer, release, work):
    release.publish({"ollama-darwin.tgz": DARWIN_ARCHIVE})
    completed = installer(uname=("Darwin", "arm64"))
    assert completed.returncode == 0, completed.stderr
    assert (work / "bin" / "ollama").stat().st_mode & 0o777 == 0o755
    assert (work / "bin" / "libggml-fake.dylib").is_file()
    assert release.requests[-1] == "/%s/ollama-darwin.tgz" % VERSION


@pytest.mark.parametrize(
    "uname,message",
    [(("FreeBSD", "amd64"), "sistema no soportado: FreeBSD"), (("Linux", "riscv64"), "arquitectura no soportada: riscv64")],
)
def test_unsupported_systems(installer, release, uname, message):
    completed = installer(uname=uname)
    assert completed.returncode == 1 and completed.stderr.decode().strip() == message
    assert release.requests == []


def test_an_installed_program_is_used_and_a_listed_model_is_not_pulled(installer, release, work, tmp_path):
    listed = FAKE_OLLAMA.replace('cat "$state/pulled" 2>/dev/null', 'echo "%s abc 2.0 GB hace 1 día"' % MODEL)
    completed = installer(tools={"ollama": listed.replace('[ -f "$state/served" ] || exit 1', "")})
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.decode() == "ok %s\n" % MODEL
    assert release.requests == []
    assert (work / "models" / "calls.log").read_text().splitlines() == ["list", "list"]


def test_a_server_that_never_answers_fails_after_90_tries(installer, work):
    never = FAKE_OLLAMA.replace('[ -f "$state/served" ] || exit 1', "exit 1")
    completed = installer(tools={"ollama": never, "sleep": "#!/bin/sh\nexit 0\n"})
    assert completed.returncode == 1
    assert completed.stderr.decode().strip() == "ollama serve no respondió"
    assert (work / "models" / "calls.log").read_text().splitlines().count("list") == 91  # the check, then 90 tries


class AnsweringServer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200 if self.path == "/api/tags" else 404)
        self.send_header("Content-Length", "13")
        self.end_headers()
        self.wfile.write(b'{"models":[]}')

    def log_message(self, *args):
        pass


def test_a_server_already_answering_means_ok_and_nothing_else(installer, release, work):
    release.publish({"ollama-linux-amd64.tgz": LINUX_ARCHIVE})
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AnsweringServer)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    try:
        completed = installer(host="127.0.0.1:%d" % httpd.server_address[1])
    finally:
        httpd.shutdown()
        httpd.server_close()
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.decode() == "ok %s\n" % MODEL and completed.stderr == b""
    assert release.requests == []
    assert not (work / "bin" / "ollama").exists() and not (work / "serve.pid").exists()
