"""The shape of the library tree and of every manifest in it."""
import json
import os
import re

import pytest

from library_testing import SOURCE_LIBRARY

SCRIPTS_BY_DOMAIN = {
    "applications": ["app_open"],
    "automations": ["automation_list", "automation_runs", "automation_save", "automation_status"],
    "database": ["db_ddl", "db_execute", "db_query", "db_schema"],
    "files": ["file_copy", "file_delete", "file_list", "file_move", "file_read", "file_stat", "file_write"],
    "network": ["net_dns", "net_ports", "net_request"],
    "pages": ["page_delete", "page_list", "page_write"],
    "processes": ["process_list", "process_signal"],
    "qr": ["qr_image"],
    "system": ["system_disk", "system_info", "system_tasks"],
    "terminal": ["terminal_run"],
}
ALL_SCRIPTS = [(domain, name) for domain, names in SCRIPTS_BY_DOMAIN.items() for name in names]
PARAMETER_TYPES = {"string", "integer", "boolean", "object", "array"}


def manifest_paths():
    found = []
    for folder, dirs, files in os.walk(SOURCE_LIBRARY):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        if "manifest.json" in files:
            found.append(os.path.relpath(folder, SOURCE_LIBRARY).replace(os.sep, "/"))
    return sorted(found)


def test_top_level_holds_readme_keep_file_and_domain_folders():
    entries = sorted(e for e in os.listdir(SOURCE_LIBRARY) if e != "__pycache__")
    assert entries == sorted(["README.md", "keep.txt", "_runtime", "ollama"] + list(SCRIPTS_BY_DOMAIN))
    with open(os.path.join(SOURCE_LIBRARY, "keep.txt"), "rb") as handle:
        assert handle.read() == b"nexadel library\n"


def test_every_script_has_its_own_folder_and_nothing_else_has_a_manifest():
    assert manifest_paths() == sorted(domain + "/" + name for domain, name in ALL_SCRIPTS)


def test_runtime_and_ollama_folders_hold_only_their_files():
    runtime = sorted(f for f in os.listdir(os.path.join(SOURCE_LIBRARY, "_runtime")) if f != "__pycache__")
    assert runtime == ["script_io.py", "user_store.py"]
    assert os.listdir(os.path.join(SOURCE_LIBRARY, "ollama")) == ["install_ollama.sh"]


@pytest.mark.parametrize("domain,name", ALL_SCRIPTS)
def test_manifest_form(domain, name):
    folder = os.path.join(SOURCE_LIBRARY, domain, name)
    with open(os.path.join(folder, "manifest.json"), "rb") as handle:
        manifest = json.loads(handle.read().decode("utf-8"))
    assert list(manifest) == ["name", "description", "language", "entry", "parameters"]
    assert manifest["name"] == name
    assert manifest["language"] == "python"
    assert manifest["entry"] == name + ".py"
    assert os.path.isfile(os.path.join(folder, name + ".py"))
    assert sorted(os.listdir(folder)) == sorted(["manifest.json", name + ".py"])

    description = manifest["description"]
    assert len(description) > 80 and "\n" not in description
    others = [other for _, other in ALL_SCRIPTS if other != name]
    if name != "db_schema":  # its neighbours are the three db_ scripts it names
        assert any(other in description for other in others), "names no neighbouring script"

    schema = manifest["parameters"]
    assert schema["type"] == "object"
    assert set(schema) == {"type", "properties", "required"}
    for prop_name, prop in schema["properties"].items():
        assert prop["type"] in PARAMETER_TYPES, prop_name
        assert prop["description"].strip(), prop_name
        assert set(prop) <= {"type", "description", "items", "additionalProperties"}, prop_name
    assert isinstance(schema["required"], list)
    assert set(schema["required"]) <= set(schema["properties"])


def build_setting(name):
    """The default of a CMake cache setting of the program (the local model values live there)."""
    path = os.path.join(SOURCE_LIBRARY, "..", "cmake", "settings.cmake")
    with open(path, encoding="utf-8") as handle:
        match = re.search(r'set\(%s "([^"]*)"' % name, handle.read())
    assert match, name
    return match.group(1)


def test_readme_names_the_rules_the_assistant_needs():
    with open(os.path.join(SOURCE_LIBRARY, "README.md"), encoding="utf-8") as handle:
        readme = handle.read()
    for needed in ("search", "describe", "execute", "sites/private", "sites/public", "/private/", "/public/",
                   "page_write", "data/app.sqlite", "db_schema", "db_ddl", "db_query", "db_execute",
                   "automations/", "qr_image", "imageBase64", "ollama/install_ollama.sh"):
        assert needed in readme, needed


def test_readme_names_the_local_model_settings_and_installer_defaults_match_them():
    model, origin = build_setting("NEXADEL_DEFAULT_MODEL"), build_setting("NEXADEL_CHAT_ORIGIN")
    with open(os.path.join(SOURCE_LIBRARY, "README.md"), encoding="utf-8") as handle:
        readme = handle.read()
    # A release build sets other values; the README names the settings, so it never shows a stale default.
    for needed in ("`NEXADEL_DEFAULT_MODEL`", "`NEXADEL_CHAT_ORIGIN`", "`OLLAMA_DEFAULT_MODEL`", "`OLLAMA_ORIGINS`",
                   "/ollama/health"):
        assert needed in readme, needed
    assert model not in readme and origin not in readme
    with open(os.path.join(SOURCE_LIBRARY, "ollama", "install_ollama.sh"), encoding="utf-8") as handle:
        script = handle.read()
    assert 'OLLAMA_DEFAULT_MODEL="${OLLAMA_DEFAULT_MODEL:-%s}"' % model in script
    assert 'OLLAMA_ORIGINS="${OLLAMA_ORIGINS:-%s}"' % origin in script


def test_scripts_are_python_3_8_syntax():
    import ast

    for folder, _dirs, files in os.walk(SOURCE_LIBRARY):
        for file_name in files:
            if file_name.endswith(".py"):
                path = os.path.join(folder, file_name)
                with open(path, "rb") as handle:
                    ast.parse(handle.read(), path, feature_version=(3, 8))
