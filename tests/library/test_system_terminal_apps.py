"""System facts, the terminal without a shell, and the system opener."""
import json
import os
import shutil
import sys
import time

import pytest

from library_testing import fixture_bytes


def running(pid):
    """True while the process exists and is not a zombie waiting to be reaped."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as handle:
            return handle.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except FileNotFoundError:
        return False


def wait_until_gone(pid, seconds):
    deadline = time.monotonic() + seconds
    while running(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def end_if_running(pid):
    import signal

    if running(pid):
        os.kill(pid, signal.SIGKILL)


class TestSystemInfoAndDisk:
    def test_info(self, answer):
        import platform

        before = int(time.time())
        info = answer("system_info")
        assert info["ok"] is True
        assert (info["system"], info["machine"]) == (platform.system(), platform.machine())
        assert info["python"].count(".") == 2 and info["home"] == os.path.expanduser("~")
        assert before <= info["unixTime"] <= int(time.time())
        assert isinstance(info["user"], str) and isinstance(info["release"], str)

    @pytest.mark.parametrize("args", [{}, {"path": ""}, {"path": "  "}, {"path": 7}])
    def test_disk_defaults_to_the_root(self, answer, args):
        result = answer("system_disk", args)
        usage = shutil.disk_usage("/")
        assert result["path"] == "/" and result["totalBytes"] == usage.total
        assert result["usedBytes"] + result["freeBytes"] <= result["totalBytes"]

    def test_disk_of_a_path(self, answer, tmp_path):
        result = answer("system_disk", {"path": str(tmp_path)})
        assert result["path"] == str(tmp_path) and result["totalBytes"] == shutil.disk_usage(str(tmp_path)).total

    def test_disk_of_a_missing_path_is_an_unexpected_fault(self, run, tmp_path):
        result = run("system_disk", {"path": str(tmp_path / "no")})
        assert result.code != 0 and "FileNotFoundError" in result.stderr

    @pytest.mark.parametrize(
        "env,expected", [({"SystemDrive": "D:"}, "D:\\"), ({}, "C:\\"), ({"SystemDrive": " "}, "C:\\")])
    def test_disk_default_on_windows_is_the_system_drive_root(self, load_script, env, expected):
        assert load_script("system_disk").default_path(True, env) == expected


class TestSystemTasks:
    def test_crontab_lines(self, answer, fake_tools):
        body = '[ "$*" = "-l" ] || exit 7\nprintf "# m h dom mon dow command\\n\\n0 7 * * * respaldo\\n   \\n*/5 * * * * ping\\n"'
        result = answer("system_tasks", env=fake_tools({"crontab": body}))
        assert result == {"ok": True, "source": "crontab",
                          "lines": ["# m h dom mon dow command", "0 7 * * * respaldo", "*/5 * * * * ping"],
                          "truncated": False, "error": ""}

    def test_limit_counts_blank_lines_for_truncated(self, answer, fake_tools):
        env = fake_tools({"crontab": 'printf "a\\n\\nb\\n"'})
        assert answer("system_tasks", {"limit": 2}, env=env) == {
            "ok": True, "source": "crontab", "lines": ["a", "b"], "truncated": True, "error": ""}
        assert answer("system_tasks", {"limit": 3}, env=env)["truncated"] is False

    def test_failure_reports_the_error_lines(self, answer, fake_tools):
        env = fake_tools({"crontab": 'echo "no crontab for ana" >&2; exit 1'})
        assert answer("system_tasks", env=env) == {
            "ok": False, "source": "crontab", "lines": ["no crontab for ana"], "truncated": False,
            "error": "no crontab for ana"}
        silent = answer("system_tasks", env=fake_tools({"crontab": "exit 1"}))
        assert silent["ok"] is False and silent["error"] == "sin tareas" and silent["lines"] == []

    def test_schtasks_on_windows(self, load_script):
        module = load_script("system_tasks")
        assert module.COMMANDS["Windows"] == ["schtasks", "/query", "/fo", "LIST"]
        assert module.COMMANDS["Darwin"] == ["launchctl", "list"]
        text = sys.modules["script_io"].decode_output(fixture_bytes("windows", "schtasks_list_es_cp850.txt"), fallback="cp850")
        result = module.answer(module.COMMANDS["Windows"], 0, text, "", 4)
        assert result["source"] == "schtasks" and result["ok"] is True and result["truncated"] is True
        assert result["lines"] == ["Carpeta: \\", "Nombre de host:                       ESCRITORIO-01",
                                   "Nombre de tarea:                      \\nexadel",
                                   "Próxima hora de ejecución:            N/D"]


class TestTerminalRun:
    def test_runs_without_a_shell(self, answer, tmp_path):
        result = answer("terminal_run", {"command": ["echo", "$HOME", "a b", ";", "|"]})
        assert result == {"ok": True, "exitCode": 0, "stdout": "$HOME a b ; |\n", "stderr": ""}

    def test_exit_status_and_error_output(self, answer):
        result = answer("terminal_run", {"command": [sys.executable, "-c", "import sys; sys.stdout.buffer.write('sí\\n'.encode()); sys.exit('mal')"]})
        assert result == {"ok": False, "exitCode": 1, "stdout": "sí\n", "stderr": "mal\n"}

    def test_working_folder(self, answer, tmp_path):
        assert answer("terminal_run", {"command": ["pwd"], "cwd": str(tmp_path)})["stdout"] == str(tmp_path) + "\n"
        assert answer("terminal_run", {"command": ["pwd"], "cwd": "  "})["ok"] is True

    def test_output_keeps_the_last_20000_characters(self, answer):
        code = "import sys; sys.stdout.buffer.write(('a' * 5000 + 'é' * 20000).encode()); sys.stderr.write('x' * 30000 + 'fin')"
        result = answer("terminal_run", {"command": [sys.executable, "-c", code]})
        assert result["stdout"] == "é" * 20000 and len(result["stderr"]) == 20000 and result["stderr"].endswith("fin")

    def test_time_limit_is_an_unexpected_fault(self, run):
        started = time.monotonic()
        result = run("terminal_run", {"command": ["sleep", "30"], "timeoutSeconds": 1})
        assert result.code != 0 and "TimeoutExpired" in result.stderr
        assert time.monotonic() - started < 20

    def test_time_limit_ends_the_programs_the_command_started(self, run, tmp_path):
        pid_file = tmp_path / "nieto.pid"
        script = 'sleep 37 & echo $! > "$1"; wait'
        result = run("terminal_run", {"command": ["sh", "-c", script, "sh", str(pid_file)], "timeoutSeconds": 1})
        assert result.code != 0 and "TimeoutExpired" in result.stderr
        grandchild = int(pid_file.read_text())
        try:
            assert wait_until_gone(grandchild, 10), "sleep 37 outlived the time limit"
        finally:
            end_if_running(grandchild)

    def test_a_background_program_left_running_does_not_hold_the_answer(self, answer):
        started = time.monotonic()
        result = answer("terminal_run", {"command": ["sh", "-c", "sleep 38 & echo iniciado $!"], "timeoutSeconds": 30})
        elapsed = time.monotonic() - started
        word, pid = result["stdout"].split()
        end_if_running(int(pid))
        assert result == {"ok": True, "exitCode": 0, "stdout": "iniciado %s\n" % pid, "stderr": ""}
        assert elapsed < 25, "waited for the background sleep"

    def test_output_written_by_a_background_program_before_the_command_ends_is_kept(self, answer):
        script = "(echo desde el fondo; exec sleep 39) & sleep 0.3; echo listo >&2; echo $!"
        result = answer("terminal_run", {"command": ["sh", "-c", script], "timeoutSeconds": 30})
        lines = result["stdout"].split("\n")
        end_if_running(int(lines[1]))
        assert lines[0] == "desde el fondo" and result["stderr"] == "listo\n" and result["ok"] is True

    @pytest.mark.parametrize(
        "args,error",
        [
            ({"command": ["/bin/dd", "if=/dev/zero", "of=/dev/null"]}, "comando no permitido: dd"),
            ({"command": ["sudo", "ls"]}, "comando no permitido: sudo"),
            ({"command": ["/sbin/shutdown", "-h", "now"]}, "comando no permitido: shutdown"),
            ({"command": ["mkfs"]}, "comando no permitido: mkfs"),
            ({"command": []}, "command debe ser una lista de textos"),
            ({"command": "ls -l"}, "command debe ser una lista de textos"),
            ({"command": ["ls", ""]}, "command debe ser una lista de textos"),
            ({"command": ["ls", 3]}, "command debe ser una lista de textos"),
            ({"command": ["ls"], "cwd": "relativa"}, "cwd no es un directorio"),
            ({"command": ["ls"], "cwd": "/no/existe"}, "cwd no es un directorio"),
            ({"command": ["ls"], "cwd": 5}, "cwd no es un directorio"),
            ({"command": ["ls"], "timeoutSeconds": 61}, "timeoutSeconds fuera de rango"),
        ],
    )
    def test_refusals(self, refusal, args, error):
        assert refusal("terminal_run", args) == error

    @pytest.mark.parametrize(
        "program,windows,name,compared",
        [
            ("/usr/bin/dd", False, "dd", "dd"),
            ("DD", False, "DD", "DD"),
            ("mkfs.ext4", False, "mkfs.ext4", "mkfs.ext4"),
            ("C:\\Windows\\System32\\shutdown.exe", True, "shutdown.exe", "shutdown"),
            ("C:/tools/DD.EXE", True, "DD.EXE", "dd"),
            ("sudo.com", True, "sudo.com", "sudo"),
            ("notepad.exe", True, "notepad.exe", "notepad"),
        ],
    )
    def test_program_names(self, load_script, program, windows, name, compared):
        assert load_script("terminal_run").program_name(program, windows) == (name, compared)


class TestAppOpen:
    def test_linux_opener_gets_the_target(self, answer, fake_tools, tmp_path):
        record = tmp_path / "abierto.txt"
        env = fake_tools({"xdg-open": 'printf "%s\\n" "$@" > "' + str(record) + '"'})
        target = "https://example.com/?a=1&b=2"
        assert answer("app_open", {"target": target}, env=env) == {"ok": True, "target": target, "app": ""}
        assert record.read_text() == target + "\n"

    def test_an_opener_that_leaves_the_application_running_answers_at_once(self, answer, fake_tools, tmp_path):
        pid_file = tmp_path / "aplicacion.pid"
        env = fake_tools({"xdg-open": 'sleep 40 & echo $! > "' + str(pid_file) + '"'})
        started = time.monotonic()
        assert answer("app_open", {"target": "/x"}, env=env) == {"ok": True, "target": "/x", "app": ""}
        end_if_running(int(pid_file.read_text()))
        assert time.monotonic() - started < 18, "waited for the application the opener started"

    def test_opener_failure_is_a_refusal(self, refusal, fake_tools):
        assert refusal("app_open", {"target": "/x"}, env=fake_tools({"xdg-open": "echo 'sin aplicación' >&2; exit 3"})) == "sin aplicación"
        assert refusal("app_open", {"target": "/x"}, env=fake_tools({"xdg-open": "exit 4"})) == "no se pudo abrir"

    @pytest.mark.parametrize(
        "args,error", [({"target": "/x", "app": 3}, "app debe ser texto"), ({"target": ""}, "target es requerido")])
    def test_refusals(self, refusal, args, error):
        assert refusal("app_open", args) == error

    @pytest.mark.parametrize(
        "system,app,command",
        [
            ("Darwin", "", ["open", "/tmp/a.pdf"]),
            ("Darwin", "Preview", ["open", "-a", "Preview", "/tmp/a.pdf"]),
            ("Linux", "Preview", ["xdg-open", "/tmp/a.pdf"]),
            ("FreeBSD", "", None),
        ],
    )
    def test_opener_commands(self, load_script, system, app, command):
        assert load_script("app_open").opener_command(system, "/tmp/a.pdf", app) == command

    def test_windows_opens_through_the_shell_without_cmd(self, load_script, monkeypatch, capsysbinary):
        module = load_script("app_open")
        opened = []
        monkeypatch.setattr(module.os, "startfile", opened.append, raising=False)
        module.open_on_windows("https://example.com/?a=1&b=%PATH%")
        assert opened == ["https://example.com/?a=1&b=%PATH%"]

        def refuse(target):
            raise OSError(2, "El sistema no puede encontrar el archivo especificado")

        monkeypatch.setattr(module.os, "startfile", refuse, raising=False)
        with pytest.raises(SystemExit):
            module.open_on_windows("C:\\no.txt")
        assert json.loads(capsysbinary.readouterr().out) == {
            "ok": False, "error": "El sistema no puede encontrar el archivo especificado"}
