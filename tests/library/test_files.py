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

    def test_copy_onto_itself_is_refused_and_the_file_stays(self, refusal, work):
        (work / "a.txt").write_text("contenido")
        (work / "enlace.txt").symlink_to(work / "a.txt")
        os.link(str(work / "a.txt"), str(work / "duro.txt"))
        (work / "sub").mkdir()
        for destination in ("a.txt", "sub/../a.txt", "enlace.txt", "duro.txt"):
            for overwrite in (False, True):
                args = {"source": str(work / "a.txt"), "destination": str(work / destination), "overwrite": overwrite}
                assert refusal("file_copy", args) == "el origen y el destino son el mismo archivo", (destination, overwrite)
        assert (work / "a.txt").read_text() == "contenido"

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


class TestLinksAreEntriesOfTheirOwn:
    """Deleting or moving a link acts on the link; what it points at stays where it is."""

    @pytest.fixture
    def target(self, work):
        folder = work / "real"
        (folder / "sub").mkdir(parents=True)
        (folder / "sub" / "dato.txt").write_text("valioso")
        return folder

    def test_delete_a_link_to_a_folder_with_recursive_removes_only_the_link(self, answer, work, target):
        (work / "enlace").symlink_to(target)
        result = answer("file_delete", {"path": str(work / "enlace"), "recursive": True})
        assert result == {"ok": True, "path": os.path.join(real(work), "enlace"), "deleted": True}
        assert not os.path.lexists(str(work / "enlace"))
        assert (target / "sub" / "dato.txt").read_text() == "valioso"

    @pytest.mark.parametrize("written", ["{work}/enlace", "{work}/enlace/", "{work}/pasillo/../enlace"])
    def test_delete_a_link_however_the_path_is_written(self, answer, work, target, written):
        (work / "pasillo").mkdir()
        (work / "enlace").symlink_to(target)
        answer("file_delete", {"path": written.format(work=work), "recursive": True})
        assert not os.path.lexists(str(work / "enlace"))
        assert (target / "sub" / "dato.txt").exists()

    def test_delete_links_to_a_file_and_to_nothing(self, answer, work, target):
        (work / "a_archivo").symlink_to(target / "sub" / "dato.txt")
        (work / "roto").symlink_to(work / "no_existe")
        answer("file_delete", {"path": str(work / "a_archivo")})
        answer("file_delete", {"path": str(work / "roto")})
        assert not os.path.lexists(str(work / "a_archivo")) and not os.path.lexists(str(work / "roto"))
        assert (target / "sub" / "dato.txt").read_text() == "valioso"

    def test_a_folder_reached_through_a_linked_parent_is_deleted(self, answer, work, target):
        (work / "atajo").symlink_to(target)
        result = answer("file_delete", {"path": str(work / "atajo" / "sub"), "recursive": True})
        assert result["path"] == os.path.join(real(target), "sub")
        assert not (target / "sub").exists() and os.path.islink(str(work / "atajo"))

    def test_move_a_link_moves_the_link(self, answer, work, target):
        (work / "enlace").symlink_to(target)
        result = answer("file_move", {"source": str(work / "enlace"), "destination": str(work / "otro" / "nuevo")})
        assert result == {"ok": True, "source": os.path.join(real(work), "enlace"),
                          "destination": os.path.join(real(work), "otro", "nuevo")}
        assert not os.path.lexists(str(work / "enlace"))
        assert os.readlink(str(work / "otro" / "nuevo")) == str(target)
        assert (target / "sub" / "dato.txt").read_text() == "valioso"

    def test_move_over_a_link_replaces_the_link_not_its_target(self, answer, work, target):
        (work / "a.txt").write_text("nuevo")
        (work / "enlace").symlink_to(target / "sub" / "dato.txt")
        answer("file_move", {"source": str(work / "a.txt"), "destination": str(work / "enlace"), "overwrite": True})
        assert not os.path.islink(str(work / "enlace")) and (work / "enlace").read_text() == "nuevo"
        assert (target / "sub" / "dato.txt").read_text() == "valioso"

    def test_links_to_protected_folders_and_protected_links_are_refused(self, refusal, work, script_env):
        (work / "a_usr").symlink_to("/usr")
        (work / "casa_real").mkdir()
        (work / "casa").symlink_to(work / "casa_real")
        env = dict(script_env, HOME=str(work / "casa"))
        cases = [
            ("file_delete", {"path": str(work / "a_usr"), "recursive": True}),
            ("file_move", {"source": str(work / "a_usr"), "destination": str(work / "x")}),
            ("file_move", {"source": str(work / "a.txt"), "destination": str(work / "a_usr")}),
            ("file_delete", {"path": "~", "recursive": True}),
            ("file_delete", {"path": str(work / "casa"), "recursive": True}),
            ("file_move", {"source": str(work / "casa"), "destination": str(work / "y")}),
        ]
        (work / "a.txt").write_text("x")
        for script, args in cases:
            assert refusal(script, args, env=env) == "ruta protegida", (script, args)
        assert os.path.islink(str(work / "a_usr")) and os.path.islink(str(work / "casa"))
        assert (work / "a.txt").exists() and (work / "casa_real").is_dir()


class TestFoldersThatHoldTheHomeOrTheDataFolder:
    @pytest.fixture
    def env(self, work, data_dir, script_env):
        (work / "usuarios" / "ana").mkdir(parents=True)
        return dict(script_env, HOME=str(work / "usuarios" / "ana"))

    def test_delete_and_move_of_a_folder_above_the_home_are_refused(self, refusal, work, env):
        for script, args in (
            ("file_delete", {"path": str(work / "usuarios"), "recursive": True}),
            ("file_delete", {"path": str(work), "recursive": True}),
            ("file_delete", {"path": "~/..", "recursive": True}),
            ("file_move", {"source": str(work / "usuarios"), "destination": str(work / "otros")}),
            ("file_move", {"source": str(work / "otra"), "destination": str(work / "usuarios"), "overwrite": True}),
            ("file_write", {"path": str(work / "usuarios"), "text": "x"}),
        ):
            (work / "otra").mkdir(exist_ok=True)
            assert refusal(script, args, env=env) == "ruta protegida", (script, args)
        assert (work / "usuarios" / "ana").is_dir()

    def test_delete_and_move_of_the_data_folder_and_those_above_it_are_refused(self, refusal, answer, data_dir, env):
        (data_dir / "data").mkdir()
        (data_dir / "data" / "app.sqlite").write_text("")
        for folder in (data_dir, data_dir.parent):
            assert refusal("file_delete", {"path": str(folder), "recursive": True}, env=env) == "ruta protegida"
            assert refusal("file_move", {"source": str(folder), "destination": str(folder) + "_movida"}, env=env) == "ruta protegida"
        assert (data_dir / "data" / "app.sqlite").exists()
        # what lies inside the data folder is the user's to change
        answer("file_delete", {"path": str(data_dir / "data"), "recursive": True}, env=env)
        assert not (data_dir / "data").exists()

    def test_a_sibling_of_the_home_is_not_protected(self, answer, work, env):
        (work / "usuarios" / "compartida").mkdir()
        answer("file_delete", {"path": str(work / "usuarios" / "compartida"), "recursive": True}, env=env)
        assert not (work / "usuarios" / "compartida").exists()

    @pytest.mark.parametrize("folder", ["/etc", "/var", "/opt", "/home", "/root", "/boot", "/dev", "/lib", "/lib64",
                                        "/proc", "/sys", "/usr", "/bin", "/sbin", "/Users", "/System", "/Library",
                                        "/Applications"])
    def test_system_folders_are_refused(self, refusal, folder):
        # Without recursive, a missing guard could only end in a harmless refusal of another kind.
        assert refusal("file_delete", {"path": folder}) == "ruta protegida"
