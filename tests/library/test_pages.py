"""The page scripts on the private and public site folders."""
import json

import pytest


@pytest.fixture
def sites(data_dir):
    return data_dir / "sites"


def test_private_page_is_written_and_gets_a_loopback_url(answer, sites, script_env):
    result = answer("page_write", {"visibility": "private", "path": "//informes/index.html", "text": "<h1>Año</h1>"},
                    env=dict(script_env, NEXADEL_PORT="9100"))
    assert result == {"ok": True, "visibility": "private", "path": "informes/index.html",
                      "url": "http://127.0.0.1:9100/private/informes/index.html"}
    assert (sites / "private" / "informes" / "index.html").read_bytes() == "<h1>Año</h1>".encode("utf-8")


def test_private_url_uses_port_8027_by_default(answer):
    assert answer("page_write", {"visibility": "private", "path": "a.css", "text": ""})["url"] == "http://127.0.0.1:8027/private/a.css"


@pytest.mark.parametrize(
    "device,url",
    [
        (None, ""),
        ({"registrationNonce": "n", "devicePublicId": "abc", "publicUrl": "https://tunel.example/d/abc/mcp"},
         "https://tunel.example/d/abc/public/web/index.html"),
        ({"publicUrl": "https://tunel.example/d/abc"}, "https://tunel.example/d/abc/public/web/index.html"),
        ({"devicePublicId": "abc"}, ""),
        ("no es json", ""),
    ],
)
def test_public_page_url_comes_from_the_device_record(answer, data_dir, sites, device, url):
    if device is not None:
        (data_dir / "device.json").write_text(device if isinstance(device, str) else json.dumps(device))
    result = answer("page_write", {"visibility": "public", "path": "web/index.html", "text": "hola"})
    assert result == {"ok": True, "visibility": "public", "path": "web/index.html", "url": url}
    assert (sites / "public" / "web" / "index.html").read_text() == "hola"


@pytest.mark.parametrize(
    "args,error",
    [
        ({"visibility": "secreta", "path": "a.html", "text": ""}, "visibility debe ser private o public"),
        ({"path": "a.html", "text": ""}, "visibility debe ser private o public"),
        ({"visibility": "public", "path": "../a.html", "text": ""}, "path inválido"),
        ({"visibility": "public", "path": "..", "text": ""}, "path inválido"),
        ({"visibility": "public", "path": "a/../../b.html", "text": ""}, "path inválido"),
        ({"visibility": "public", "path": "/../b.html", "text": ""}, "path inválido"),
        ({"visibility": "public", "path": "a\\b.html", "text": ""}, "path inválido"),
        ({"visibility": "public", "path": "index.php", "text": ""}, "extensión no permitida"),
        ({"visibility": "public", "path": "notas", "text": ""}, "extensión no permitida"),
        ({"visibility": "public", "path": "index.HTML", "text": 5}, "text es requerido"),
        ({"visibility": "public", "path": "a.txt", "text": "x" * 1000001}, "el archivo supera 1000000 bytes"),
        ({"visibility": "public", "text": ""}, "path es requerido"),
    ],
)
def test_write_refusals(refusal, sites, args, error):
    assert refusal("page_write", args) == error
    assert not (sites / "public").exists() or not any((sites / "public").rglob("*"))


def test_write_through_a_link_that_leaves_the_site_is_refused(refusal, sites, tmp_path):
    outside = tmp_path / "fuera"
    outside.mkdir()
    (sites / "public").mkdir(parents=True)
    (sites / "public" / "salida").symlink_to(outside)
    assert refusal("page_write", {"visibility": "public", "path": "salida/x.html", "text": "x"}) == "path fuera del sitio"
    assert not (outside / "x.html").exists()


def test_write_accepts_a_million_bytes_and_an_upper_case_extension(answer):
    assert answer("page_write", {"visibility": "public", "path": "A.PNG", "text": "x" * 1000000})["ok"] is True


def test_list_both_sites_in_path_order(answer, sites):
    for site, path in (("public", "z.html"), ("public", "css/a.css"), ("private", "b/index.html"), ("private", "a.txt")):
        answer("page_write", {"visibility": site, "path": path, "text": ""})
    assert answer("page_list") == {"ok": True, "pages": [
        {"visibility": "private", "path": "a.txt"},
        {"visibility": "private", "path": "b/index.html"},
        {"visibility": "public", "path": "css/a.css"},
        {"visibility": "public", "path": "z.html"},
    ]}
    assert answer("page_list", {"visibility": "public"})["pages"] == [
        {"visibility": "public", "path": "css/a.css"}, {"visibility": "public", "path": "z.html"}]


def test_list_stops_a_folder_once_200_entries_are_gathered(answer, refusal, sites):
    (sites / "private").mkdir(parents=True)
    (sites / "public").mkdir(parents=True)
    for i in range(205):
        (sites / "private" / ("p%03d.html" % i)).write_text("")
    for i in range(3):
        (sites / "public" / ("q%d.html" % i)).write_text("")
    pages = answer("page_list")["pages"]
    # Private stops at 200; public adds one entry, and the list then holds 200 or more.
    assert len(pages) == 201
    assert pages[199] == {"visibility": "private", "path": "p199.html"}
    assert pages[200] == {"visibility": "public", "path": "q0.html"}
    assert refusal("page_list", {"visibility": "todas"}) == "visibility debe ser private, public o vacío"


def test_list_without_sites_is_empty(answer):
    assert answer("page_list", {"visibility": ""}) == {"ok": True, "pages": []}


def test_delete_one_page(answer, refusal, sites):
    answer("page_write", {"visibility": "public", "path": "a/b.html", "text": ""})
    assert answer("page_delete", {"visibility": "public", "path": "/a/b.html"}) == {
        "ok": True, "visibility": "public", "path": "a/b.html", "deleted": True}
    assert not (sites / "public" / "a" / "b.html").exists()
    assert refusal("page_delete", {"visibility": "public", "path": "a/b.html"}) == "no existe"
    assert refusal("page_delete", {"visibility": "public", "path": "a"}) == "no existe"


@pytest.mark.parametrize(
    "args,error",
    [
        ({"visibility": "privada", "path": "a.html"}, "visibility debe ser private o public"),
        ({"visibility": "public", "path": "../private/secreto.html"}, "path fuera del sitio"),
        ({"visibility": "public", "path": "../../device.json"}, "path fuera del sitio"),
        ({"visibility": "public", "path": "/"}, "path fuera del sitio"),
        ({"visibility": "public", "path": "."}, "path fuera del sitio"),
    ],
)
def test_delete_refusals(refusal, data_dir, sites, args, error):
    (sites / "private").mkdir(parents=True)
    (sites / "private" / "secreto.html").write_text("x")
    (data_dir / "device.json").write_text("{}")
    assert refusal("page_delete", args) == error
    assert (sites / "private" / "secreto.html").exists() and (data_dir / "device.json").exists()
