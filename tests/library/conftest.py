"""Runs the library's scripts the way the program does: a child Python process in
the script's folder, the arguments as JSON on standard input, JSON on standard output.

The library is copied to a scratch folder first, as the program writes it into the
data folder, so the byte-code files Python leaves beside the scripts stay out of the
source tree.
"""
import importlib.util
import json
import os
import shutil
import stat
import subprocess
import sys

import pytest

from library_testing import SOURCE_LIBRARY

# The interpreter that runs the scripts; point it at an older Python to check compatibility.
SCRIPT_PYTHON = os.environ.get("LIBRARY_TEST_PYTHON", sys.executable)

sys.dont_write_bytecode = True


@pytest.fixture(scope="session")
def library(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("extracted") / "library")
    shutil.copytree(SOURCE_LIBRARY, root, ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
    return root


def script_folder(library, name):
    for domain in sorted(os.listdir(library)):
        folder = os.path.join(library, domain, name)
        if os.path.isfile(os.path.join(folder, "manifest.json")):
            return folder
    raise LookupError(name)


class Run:
    def __init__(self, completed):
        self.code = completed.returncode
        self.stdout = completed.stdout.decode("utf-8")
        self.stderr = completed.stderr.decode("utf-8", errors="replace")
        self.value = json.loads(self.stdout) if self.code == 0 and self.stdout.strip() else None

    def __repr__(self):
        return "Run(code=%r, stdout=%r, stderr=%r)" % (self.code, self.stdout, self.stderr[-2000:])


@pytest.fixture
def data_dir(tmp_path):
    folder = tmp_path / "datos"
    folder.mkdir()
    return folder


@pytest.fixture
def script_env(data_dir):
    """The child environment: this one, with NEXADEL_DATA_DIR on the scratch data folder."""
    env = {key: value for key, value in os.environ.items() if not key.startswith("NEXADEL_")}
    env["NEXADEL_DATA_DIR"] = str(data_dir)
    env["PYTHONIOENCODING"] = "ascii"  # the scripts must write UTF-8 whatever the locale says
    return env


@pytest.fixture
def run(library, script_env):
    """run(name, args, env=None, raw_input=None) -> Run."""

    def runner(name, args=None, env=None, raw_input=None, timeout=60):
        folder = script_folder(library, name)
        payload = raw_input if raw_input is not None else json.dumps(args if args is not None else {}).encode("utf-8")
        completed = subprocess.run(
            [SCRIPT_PYTHON, os.path.join(folder, name + ".py")],
            input=payload,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=folder,
            env=env if env is not None else script_env,
            timeout=timeout,
        )
        return Run(completed)

    return runner


@pytest.fixture
def answer(run):
    """answer(name, args, **options) -> the JSON value of a run that ended with status 0."""

    def runner(name, args=None, **options):
        result = run(name, args, **options)
        assert result.code == 0, result
        return result.value

    return runner


@pytest.fixture
def refusal(answer):
    """refusal(name, args) -> the error text of a refused request."""

    def runner(name, args=None, **options):
        value = answer(name, args, **options)
        assert value["ok"] is False and set(value) == {"ok", "error"}, value
        return value["error"]

    return runner


@pytest.fixture
def fake_tools(tmp_path, script_env):
    """fake_tools({"lsof": "sh script body"}) puts executables ahead on PATH; returns the env."""

    def install(tools, keep_path=True):
        folder = tmp_path / "fakebin"
        folder.mkdir(exist_ok=True)
        for name, body in tools.items():
            path = folder / name
            path.write_text("#!/bin/sh\n" + body + "\n")
            path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        env = dict(script_env)
        env["PATH"] = str(folder) + (os.pathsep + os.environ.get("PATH", "") if keep_path else "")
        return env

    return install


@pytest.fixture
def load_script(library):
    """Imports a script as a module (its main does not run) to check its parts directly."""

    def loader(name):
        folder = script_folder(library, name)
        spec = importlib.util.spec_from_file_location("library_" + name, os.path.join(folder, name + ".py"))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module

    return loader
