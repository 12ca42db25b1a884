"""The process scripts against real child processes and sample Windows outputs."""
import os
import subprocess
import sys

import pytest

from library_testing import fixture_bytes


@pytest.fixture
def sleeper():
    child = subprocess.Popen(["sleep", "30"])
    yield child
    if child.poll() is None:
        child.kill()
    child.wait()


class TestProcessList:
    def test_finds_a_running_child_ignoring_case(self, answer, sleeper):
        result = answer("process_list", {"nameContains": "SLEEP", "limit": 500})
        assert result["ok"] is True
        assert {"pid": sleeper.pid, "command": "sleep"} in result["processes"]
        assert all("sleep" in item["command"].lower() for item in result["processes"])

    def test_limit_marks_truncated(self, answer):
        result = answer("process_list", {"limit": 1})
        assert len(result["processes"]) == 1 and result["truncated"] is True

    def test_ps_failure_is_a_refusal(self, refusal, fake_tools):
        assert refusal("process_list", env=fake_tools({"ps": "echo 'ps: opción inválida' >&2; exit 1"})) == "ps: opción inválida"
        assert refusal("process_list", env=fake_tools({"ps": "exit 1"})) == "ps falló"

    def test_ps_arguments_and_parsing(self, answer, fake_tools):
        body = '[ "$*" = "-ax -o pid=,comm=" ] || exit 7\nprintf "    1 init\\n  42 Google Chrome Helper\\n\\nbasura\\n"'
        result = answer("process_list", {"nameContains": "chrome"}, env=fake_tools({"ps": body}))
        assert result == {"ok": True, "processes": [{"pid": 42, "command": "Google Chrome Helper"}], "truncated": False}

    @pytest.mark.parametrize(
        "args,error",
        [({"nameContains": 5}, "nameContains debe ser texto"), ({"limit": 501}, "limit fuera de rango")],
    )
    def test_refusals(self, refusal, args, error):
        assert refusal("process_list", args) == error

    @pytest.mark.parametrize(
        "sample,expected",
        [
            ("tasklist_csv_en.txt", [(0, "System Idle Process"), (4, "System"), (8812, "Code Helper (Renderer).exe")]),
            ("tasklist_csv_es_cp850.txt", [(0, "Proceso inactivo del sistema"), (5300, "Ñandú.exe")]),
        ],
    )
    def test_tasklist_on_windows(self, load_script, monkeypatch, sample, expected):
        module = load_script("process_list")
        calls = []

        def fake_run(argv, timeout=20, cwd=None):
            calls.append(argv)
            return 0, sys.modules["script_io"].decode_output(fixture_bytes("windows", sample), fallback="cp850"), ""

        monkeypatch.setattr(module, "run_program", fake_run)
        processes = module.windows_processes()
        assert calls == [["tasklist", "/fo", "csv", "/nh"]]
        pairs = [(item["pid"], item["command"]) for item in processes]
        assert all(pair in pairs for pair in expected)
        assert len(pairs) == len(fixture_bytes("windows", sample).splitlines())


class TestProcessSignal:
    @pytest.mark.parametrize("name,returncode", [("TERM", -15), ("KILL", -9)])
    def test_signals_end_the_process(self, answer, sleeper, name, returncode):
        assert answer("process_signal", {"pid": sleeper.pid, "signal": name}) == {"ok": True, "pid": sleeper.pid, "signal": name}
        assert sleeper.wait(timeout=10) == returncode

    def test_term_is_the_default(self, answer, sleeper):
        assert answer("process_signal", {"pid": sleeper.pid})["signal"] == "TERM"
        assert sleeper.wait(timeout=10) == -15

    @pytest.mark.parametrize(
        "args,error",
        [
            ({"pid": 1}, "pid protegido"),
            ({"pid": 0}, "pid protegido"),
            ({"pid": -7}, "pid protegido"),
            ({"pid": os.getpid()}, "pid protegido"),  # the parent of the script: the program that runs it
            ({"pid": "123"}, "pid debe ser entero"),
            ({"pid": True}, "pid debe ser entero"),
            ({"pid": 12.0}, "pid debe ser entero"),
            ({"pid": 123, "signal": "HUP"}, "signal debe ser TERM o KILL"),
            ({"pid": 123, "signal": "term"}, "signal debe ser TERM o KILL"),
        ],
    )
    def test_refusals(self, refusal, args, error):
        assert refusal("process_signal", args) == error

    def test_a_process_that_does_not_exist_is_an_unexpected_fault(self, run, sleeper):
        sleeper.kill()
        sleeper.wait()
        result = run("process_signal", {"pid": sleeper.pid})
        assert result.code != 0 and "ProcessLookupError" in result.stderr

    @pytest.mark.parametrize(
        "name,command",
        [("TERM", ["taskkill", "/PID", "4321"]), ("KILL", ["taskkill", "/PID", "4321", "/F"])],
    )
    def test_taskkill_on_windows(self, load_script, monkeypatch, name, command):
        module = load_script("process_signal")
        calls = []
        monkeypatch.setattr(module, "run_program", lambda argv, **kw: calls.append(argv) or (0, "CORRECTO", ""))
        module.signal_on_windows(4321, name)
        assert calls == [command]

    def test_taskkill_failure_is_an_unexpected_fault(self, load_script, monkeypatch):
        module = load_script("process_signal")
        monkeypatch.setattr(module, "run_program",
                            lambda argv, **kw: (128, "", 'ERROR: no se encontró el proceso "4321".\r\n'))
        with pytest.raises(RuntimeError, match="no se encontró el proceso"):
            module.signal_on_windows(4321, "TERM")
