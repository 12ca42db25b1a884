"""The automation scripts on the files the scheduler reads and writes."""
import json

import pytest


@pytest.fixture
def folder(data_dir):
    return data_dir / "automations"


SAVE = {"name": "respaldo_diario", "cron": "30 7 * * 1-5", "source": "print('hola')", "arguments": {"dirección": "ñ", "n": 2}}


def test_save_writes_the_source_and_the_job_record(answer, folder):
    assert answer("automation_save", SAVE) == {"ok": True, "name": "respaldo_diario", "cron": "30 7 * * 1-5", "status": "active"}
    assert (folder / "respaldo_diario.py").read_bytes() == b"print('hola')\n"
    record_bytes = (folder / "respaldo_diario.json").read_bytes()
    assert record_bytes.decode("utf-8") == (
        '{\n  "name": "respaldo_diario",\n  "cron": "30 7 * * 1-5",\n  "status": "active",\n'
        '  "arguments": {\n    "dirección": "ñ",\n    "n": 2\n  }\n}\n'
    )
    assert (folder / "respaldo_diario.json").stat().st_mode & 0o777 == 0o644


def test_save_replaces_a_record_whole_and_keeps_a_final_line_feed(answer, folder):
    answer("automation_save", SAVE)
    record = json.loads((folder / "respaldo_diario.json").read_text())
    record["lastRunAt"] = "2026-03-05T07:30"
    record["extra"] = 1
    (folder / "respaldo_diario.json").write_text(json.dumps(record))
    answer("automation_save", {"name": "respaldo_diario", "cron": "*/15 * * * *", "source": "print(2)\n"})
    assert json.loads((folder / "respaldo_diario.json").read_text()) == {
        "name": "respaldo_diario", "cron": "*/15 * * * *", "status": "active", "arguments": {}}
    assert (folder / "respaldo_diario.py").read_text() == "print(2)\n"
    assert [p.name for p in folder.iterdir() if p.name.startswith(".tmp")] == []


@pytest.mark.parametrize(
    "changes,error",
    [
        ({"name": "Respaldo"}, "name debe ser snake_case"),
        ({"name": "1respaldo"}, "name debe ser snake_case"),
        ({"name": "res-paldo"}, "name debe ser snake_case"),
        ({"name": "respaldo\n"}, "name debe ser snake_case"),
        ({"name": "a" + "b" * 41}, "name debe ser snake_case"),
        ({"name": ""}, "name es requerido"),
        ({"cron": "0 7 * *"}, "cron debe tener cinco campos: minuto hora día mes día_semana"),
        ({"cron": "0 7 * * * *"}, "cron debe tener cinco campos: minuto hora día mes día_semana"),
        ({"cron": " "}, "cron es requerido"),
        ({"source": "  \n"}, "source es el Python que corre en cada disparo"),
        ({"source": 3}, "source es el Python que corre en cada disparo"),
        ({"source": "#" + "ñ" * 50000}, "source supera 100000 bytes"),
        ({"arguments": [1]}, "arguments debe ser un objeto"),
    ],
)
def test_save_refusals(refusal, folder, changes, error):
    assert refusal("automation_save", dict(SAVE, **changes)) == error
    assert not (folder / "respaldo_diario.json").exists()


def test_save_accepts_the_longest_name_and_100000_bytes(answer):
    longest = "a" + "b" * 40
    assert answer("automation_save", dict(SAVE, name=longest, source="#" + "x" * 99999))["name"] == longest


def test_list_reads_records_in_file_name_order_with_defaults(answer, folder):
    answer("automation_save", SAVE)
    (folder / "a_mano.json").write_text('{"cron": "0 0 * * 0"}')
    (folder / "x.runs.json").write_text('{"name": "no es una automatización"}')
    (folder / "roto.json").write_text("{no es json")
    (folder / "otra.txt").write_text("{}")
    (folder / "carpeta.json").mkdir()
    assert answer("automation_list") == {"ok": True, "jobs": [
        {"name": "a_mano", "cron": "0 0 * * 0", "status": "paused", "lastRunAt": ""},
        {"name": "respaldo_diario", "cron": "30 7 * * 1-5", "status": "active", "lastRunAt": ""},
    ]}


def test_list_with_no_automations_is_empty(answer, folder):
    assert answer("automation_list") == {"ok": True, "jobs": []}
    assert folder.is_dir()


def test_status_rewrites_only_the_status(answer, refusal, folder):
    answer("automation_save", SAVE)
    record = json.loads((folder / "respaldo_diario.json").read_text())
    record["lastRunAt"] = "2026-03-05T07:30"
    (folder / "respaldo_diario.json").write_text(json.dumps(record))
    assert answer("automation_status", {"name": "respaldo_diario", "status": "paused"}) == {
        "ok": True, "name": "respaldo_diario", "status": "paused"}
    text = (folder / "respaldo_diario.json").read_text()
    assert text.endswith("}\n") and text.startswith('{\n  "name"')
    assert json.loads(text) == dict(record, status="paused")
    assert list(json.loads(text)) == ["name", "cron", "status", "arguments", "lastRunAt"]
    assert refusal("automation_status", {"name": "respaldo_diario", "status": "parado"}) == "status debe ser active o paused"
    assert refusal("automation_status", {"name": "respaldo_diario"}) == "status es requerido"


@pytest.mark.parametrize(
    "content,error",
    [
        (None, "no existe la automatización: respaldo_diario"),
        (b"{no es json", "registro dañado: respaldo_diario.json"),
        (b'["active"]', "registro dañado: respaldo_diario.json"),
        (b'"texto"', "registro dañado: respaldo_diario.json"),
        (b'{"status": "\xff"}', "registro dañado: respaldo_diario.json"),
        (b"", "registro dañado: respaldo_diario.json"),
    ],
)
def test_status_of_a_missing_or_damaged_record_is_refused_and_nothing_is_written(refusal, folder, content, error):
    folder.mkdir()
    record = folder / "respaldo_diario.json"
    if content is not None:
        record.write_bytes(content)
    assert refusal("automation_status", {"name": "respaldo_diario", "status": "paused"}) == error
    assert sorted(path.name for path in folder.iterdir()) == ([] if content is None else ["respaldo_diario.json"])
    if content is not None:
        assert record.read_bytes() == content


def test_status_and_runs_refuse_names_that_leave_the_folder(refusal, data_dir):
    (data_dir / "victima.json").write_text('{"status": "active"}')
    assert refusal("automation_status", {"name": "../victima", "status": "paused"}) == "name debe ser snake_case"
    assert refusal("automation_runs", {"name": "../../etc/passwd"}) == "name debe ser snake_case"
    assert (data_dir / "victima.json").read_text() == '{"status": "active"}'


def test_runs_newest_first_within_the_limit(answer, folder):
    folder.mkdir()
    lines = [json.dumps({"error": "", "exitCode": 0, "ok": True, "output": str(i), "startedAt": "2026-03-05T07:3%d:00Z" % i})
             for i in range(5)]
    (folder / "respaldo_diario.runs.jsonl").write_text("\n".join(lines[:3]) + "\n\n  \n" + "\n".join(lines[3:]) + "\n")
    runs = answer("automation_runs", {"name": "respaldo_diario"})
    assert runs["name"] == "respaldo_diario"
    assert [run["output"] for run in runs["runs"]] == ["4", "3", "2", "1", "0"]
    assert [run["output"] for run in answer("automation_runs", {"name": "respaldo_diario", "limit": 2})["runs"]] == ["4", "3"]


def test_runs_without_history_and_with_a_damaged_one(answer, refusal, folder):
    assert answer("automation_runs", {"name": "nunca"}) == {"ok": True, "name": "nunca", "runs": []}
    (folder / "roto.runs.jsonl").write_text('{"ok": true}\nno es json\n{"ok": false}\n')
    assert refusal("automation_runs", {"name": "roto"}) == "historial dañado"
    assert len(answer("automation_runs", {"name": "roto", "limit": 1})["runs"]) == 1
    assert refusal("automation_runs", {"name": "roto", "limit": 101}) == "limit fuera de rango"
