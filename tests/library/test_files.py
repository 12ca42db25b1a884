"""The file scripts on scratch folders."""
import os

import pytest


@pytest.fixture
def work(tmp_path):
    folder = tmp_path / "trabajo"
    folder.mkdir()
    return folder


def real(path):
    return os.path.realpath(str(path))


class TestFileWriteAndRead:
    def test_write_then_read_round_trip_with_accents(self, answer, work):
        target = work / "nuevo" / "sub" / "nota.txt"
        written = answer("file_write", {"path": str(target), "text": "año ñandú €"})
        assert written == {"ok": True, "path": real(target), "bytes": len("año ñandú €".encode()), "append": False}
        read = answer("file_read", {"path": str(target)})
        assert read == {"ok": True, "path": real(target), "text": "año ñandú €", "truncated": False}

    def test_append_adds_at_the_end_and_empty_text_is_allowed(self, answer, work):
        target = work / "log.txt"
        answer("file_write", {"path": str(target), "text": "uno\n"})
        assert answer("file_write", {"path": str(target), "text": "dos\n", "append": True})["bytes"] == 4
        assert answer("file_write", {"path": str(target), "text": "", "append": True})["bytes"] == 0
        assert target.read_text() == "uno\ndos\n"
        answer("file_write", {"path": str(target), "text": ""})
        assert target.read_bytes() == b""

    @pytest.mark.parametrize(
        "args,error",
        [
            ({"path": "/usr/lib/x.txt", "text": "x"}, "ruta protegida"),
            ({"path": "/", "text": "x"}, "ruta protegida"),
            ({"path": "relativa.txt", "text": "x"}, "la ruta debe ser absoluta: relativa.txt"),
            ({"path": "{work}/a.txt"}, "text es requerido"),
            ({"path": "{work}/a.txt", "text": 5}, "text es requerido"),
            ({"path": "{work}/a.txt", "text": "x", "append": "sí"}, "append debe ser boolean"),
            ({"text": "x"}, "path es requerido"),
        ],
    )
    def test_write_refusals(self, refusal, work, args, error):
        args = {key: value.format(work=work) if isinstance(value, str) else value for key, value in args.items()}
        assert refusal("file_write", args) == error

    def test_write_into_home_itself_is_refused_but_below_it_works(self, refusal, answer, work, script_env):
        env = dict(script_env, HOME=str(work))
        assert refusal("file_write", {"path": "~", "text": "x"}, env=env) == "ruta protegida"
        assert answer("file_write", {"path": "~/a.txt", "text": "x"}, env=env)["path"] == real(work / "a.txt")

    def test_read_cuts_at_max_bytes_and_replaces_invalid_utf8(self, answer, work):
        target = work / "datos.bin"
        target.write_bytes(b"abc\xff" + "é".encode() + b"xyz")
        whole = answer("file_read", {"path": str(target)})
        assert whole["text"] == "abc\ufffdéxyz" and whole["truncated"] is False
        cut = answer("file_read", {"path": str(target), "maxBytes": 5})
        assert cut["text"] == "abc\ufffd\ufffd" and cut["truncated"] is True
        exact = answer("file_read", {"path": str(target), "maxBytes": 9})
        assert exact["truncated"] is False

    @pytest.mark.parametrize(
        "args,error",
        [
            ({"path": "{work}"}, "no es un archivo: {real}"),
            ({"path": "{work}/falta.txt"}, "no es un archivo: {real}/falta.txt"),
            ({"path": "{work}/a.txt", "maxBytes": 0}, "maxBytes fuera de rango"),
            ({"path": "{work}/a.txt", "maxBytes": 1000001}, "maxBytes fuera de rango"),
            ({"path": "{work}/a.txt", "maxBytes": "10"}, "maxBytes debe ser entero"),
        ],
    )
    def test_read_refusals(self, refusal, work, args, error):
        (work / "a.txt").write_text("x")
        args = {key: value.format(work=work) if isinstance(value, str) else value for key, value in args.items()}
        assert refusal("file_read", args) == error.format(real=real(work))


class TestFileCopyAndMove:
    def test_copy_keeps_data_and_timestamps_and_creates_parents(self, answer, work):
        source = work / "origen.txt"
        source.write_text("contenido")
        os.utime(str(source), (1600000000, 1600000000))
        destination = work / "a" / "b" / "copia.txt"
        result = answer("file_copy", {"source": str(source), "destination": str(destination)})
        assert result == {"ok": True, "source": real(source), "destination": real(destination)}
        assert destination.read_text() == "contenido"
        assert int(destination.stat().st_mtime) == 1600000000
        assert source.exists()

    def test_copy_needs_overwrite_for_an_existing_destination(self, answer, refusal, work):
        (work / "a.txt").write_text("nuevo")
        (work / "b.txt").write_text("viejo")
        args = {"source": str(work / "a.txt"), "destination": str(work / "b.txt")}
        assert refusal("file_copy", args) == "el destino existe"
        assert (work / "b.txt").read_text() == "viejo"
        assert answer("file_copy", dict(args, overwrite=True))["ok"] is True
        assert (work / "b.txt").read_text() == "nuevo"

    def test_copy_refusals(self, refusal, work):
        (work / "a.txt").write_text("x")
        assert refusal("file_copy", {"source": str(work), "destination": str(work / "z")}) == "source no es un archivo"
        assert refusal("file_copy", {"source": str(work / "a.txt"), "destination": "/usr/a.txt"}) == "destino protegido"
        assert refusal("file_copy", {"source": str(work / "a.txt")}) == "destination es requerido"

    def test_copy_onto_a_folder_fails_instead_of_copying_into_it(self, run, work):
        (work / "a.txt").write_text("x")
        (work / "carpeta").mkdir()
        result = run("file_copy", {"source": str(work / "a.txt"), "destination": str(work / "carpeta"), "overwrite": True})
        assert result.code != 0 and "Traceback" in result.stderr
        assert not (work / "carpeta" / "a.txt").exists()

    def test_move_renames_files_and_folders(self, answer, work):
        (work / "dir").mkdir()
        (work / "dir" / "f.txt").write_text("x")
        result = answer("file_move", {"source": str(work / "dir"), "destination": str(work / "nuevo" / "dir2")})
        assert result == {"ok": True, "source": real(work / "dir"), "destination": real(work / "nuevo" / "dir2")}
        assert (work / "nuevo" / "dir2" / "f.txt").read_text() == "x"
        assert not (work / "dir").exists()

    def test_move_overwrite_replaces_the_destination_file(self, answer, refusal, work):
        (work / "a.txt").write_text("a")
        (work / "b.txt").write_text("b")
        args = {"source": str(work / "a.txt"), "destination": str(work / "b.txt")}
        assert refusal("file_move", args) == "el destino existe"
        answer("file_move", dict(args, overwrite=True))
        assert (work / "b.txt").read_text() == "a" and not (work / "a.txt").exists()

    def test_move_refusals(self, refusal, work):
        (work / "a.txt").write_text("a")
        assert refusal("file_move", {"source": str(work / "no"), "destination": str(work / "b")}) == "source no existe"
        assert refusal("file_move", {"source": str(work / "a.txt"), "destination": "/bin/a"}) == "ruta protegida"
        assert refusal("file_move", {"source": "/usr", "destination": str(work / "usr")}) == "ruta protegida"


class TestFileDeleteListStat:
    def test_delete_a_file(self, answer, work):
        (work / "a.txt").write_text("x")
        assert answer("file_delete", {"path": str(work / "a.txt")}) == {
            "ok": True, "path": real(work / "a.txt"), "deleted": True}
        assert not (work / "a.txt").exists()

    def test_delete_a_folder_needs_recursive(self, answer, refusal, work):
        (work / "d" / "e").mkdir(parents=True)
        (work / "d" / "e" / "f.txt").write_text("x")
        assert refusal("file_delete", {"path": str(work / "d")}) == "es un directorio; pasa recursive true"
        assert (work / "d" / "e" / "f.txt").exists()
        answer("file_delete", {"path": str(work / "d"), "recursive": True})
        assert not (work / "d").exists()

    def test_delete_refusals(self, refusal, work, script_env):
        assert refusal("file_delete", {"path": str(work / "falta")}) == "no existe: " + real(work / "falta")
        assert refusal("file_delete", {"path": "/", "recursive": True}) == "ruta protegida"
        assert refusal("file_delete", {"path": "/usr/bin", "recursive": True}) == "ruta protegida"
        env = dict(script_env, HOME=str(work))
        assert refusal("file_delete", {"path": "~", "recursive": True}, env=env) == "ruta protegida"
        assert work.exists()

    def test_delete_through_a_link_to_a_protected_folder_is_refused(self, refusal, work):
        (work / "enlace").symlink_to("/usr")
        assert refusal("file_delete", {"path": str(work / "enlace"), "recursive": True}) == "ruta protegida"

    def test_list_sorts_by_path_and_marks_truncated_at_the_limit(self, answer, work):
        for name in ("c.txt", "a.txt", "b"):
            (work / name).mkdir() if name == "b" else (work / name).write_text("x")
        (work / "b" / "dentro.txt").write_text("x")
        flat = answer("file_list", {"path": str(work)})
        assert flat["path"] == real(work)
        assert [(e["name"], e["isDir"]) for e in flat["entries"]] == [("a.txt", False), ("b", True), ("c.txt", False)]
        assert flat["entries"][0]["path"] == os.path.join(real(work), "a.txt")
        assert flat["truncated"] is False
        deep = answer("file_list", {"path": str(work), "recursive": True})
        assert [e["path"] for e in deep["entries"]] == sorted(e["path"] for e in deep["entries"])
        assert os.path.join(real(work), "b", "dentro.txt") in [e["path"] for e in deep["entries"]]
        limited = answer("file_list", {"path": str(work), "recursive": True, "limit": 2})
        assert len(limited["entries"]) == 2 and limited["truncated"] is True

    def test_list_refusals(self, refusal, work):
        (work / "a.txt").write_text("x")
        assert refusal("file_list", {"path": str(work / "a.txt")}) == "no es un directorio: " + real(work / "a.txt")
        assert refusal("file_list", {"path": str(work), "limit": 2001}) == "limit fuera de rango"

    def test_stat_reports_without_reading(self, answer, refusal, work):
        (work / "a.txt").write_bytes(b"12345")
        os.utime(str(work / "a.txt"), (1700000000.9, 1700000000.9))
        assert answer("file_stat", {"path": str(work / "a.txt")}) == {
            "ok": True, "path": real(work / "a.txt"), "isDir": False, "isFile": True,
            "size": 5, "modifiedAt": 1700000000}
        folder = answer("file_stat", {"path": str(work)})
        assert folder["isDir"] is True and folder["isFile"] is False
        assert refusal("file_stat", {"path": str(work / "no")}) == "no existe: " + real(work / "no")
