"""The module boundary check (scripts/check_includes.py) on small made-up trees."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_includes.py"

TABLE = """# Architecture

## Modules (`src/`)

| Folder | What it holds | May call |
|---|---|---|
| `common/` | helpers | the standard library |
| `platform/` | the system | `common` |
| `mcp/` | the protocol | `common` |
| `catalog/` | scripts | `common` |
| `search/`, `describe/` | tools | `catalog`, `platform`, `mcp/tool.h` |
| `app/` | the wiring | everything |
| `main.cpp` | the entry point | `app` |

## Errors

| `nothing/` | not a module row | `app` |
"""


def write(root, path, text):
    target = root / path
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(text, encoding="utf-8")


class CheckIncludesTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self._dir.name)
        write(self.root, "docs/ARCHITECTURE.md", TABLE)
        write(self.root, "src/common/json.h", "#pragma once\n")
        write(self.root, "src/platform/process.h", '#include "common/json.h"\n')
        write(self.root, "src/mcp/tool.h", '#include "common/json.h"\n')
        write(self.root, "src/mcp/protocol.h", '#include "mcp/tool.h"\n')
        write(self.root, "src/catalog/catalog.h", '#include "common/json.h"\n#include <vector>\n')
        write(self.root, "src/search/tool.cpp",
              '#include "search/tool.h"\n#include "catalog/catalog.h"\n#include "mcp/tool.h"\n'
              '#include "common/json.h"\n#include "build_settings.h"\n')
        write(self.root, "src/describe/tool.cpp", '#include "platform/process.h"\n')
        write(self.root, "src/app/wire.cpp", '#include "mcp/protocol.h"\n#include "search/tool.h"\n')
        write(self.root, "src/main.cpp", '#include "app/wire.h"\n#include "platform/process.h"\n')

    def tearDown(self):
        self._dir.cleanup()

    def run_checker(self):
        done = subprocess.run([sys.executable, str(CHECKER), str(self.root)], capture_output=True, text=True)
        return done.returncode, done.stdout.splitlines()

    def test_includes_the_table_allows_pass(self):
        # Own headers, named modules, what they may call in turn, named headers,
        # "everything", and headers that belong to no module.
        self.assertEqual(self.run_checker(), (0, []))

    def test_a_crafted_crossing_include_fails(self):
        cases = [
            ("src/catalog/catalog.cpp", '#include "platform/process.h"\n',
             'src/catalog/catalog.cpp: #include "platform/process.h": catalog/ may not call platform/'),
            # A named header allows that header only, not its module.
            ("src/search/extra.cpp", '#  include "mcp/protocol.h"\n',
             'src/search/extra.cpp: #include "mcp/protocol.h": search/ may not call mcp/'),
            # Folders of one row are modules of their own: a tool never calls another.
            ("src/describe/more.h", '#include "search/tool.h"\n',
             'src/describe/more.h: #include "search/tool.h": describe/ may not call search/'),
            # Nothing below app/ knows app/.
            ("src/common/files.cpp", '#include "app/wire.h"\n',
             'src/common/files.cpp: #include "app/wire.h": common/ may not call app/'),
        ]
        for path, text, problem in cases:
            with self.subTest(path=path):
                write(self.root, path, text)
                self.assertEqual(self.run_checker(), (1, [problem]))
                (self.root / path).unlink()

    def test_a_module_without_a_row_fails_until_its_row_is_added(self):
        write(self.root, "src/tunnel/client.cpp", '#include "platform/process.h"\n')
        write(self.root, "src/app/tunnel.cpp", '#include "tunnel/client.h"\n')
        self.assertEqual(self.run_checker(), (1, ["src/tunnel/: no row in docs/ARCHITECTURE.md"]))
        table = TABLE.replace("| `app/` |", "| `tunnel/` | the tunnel | `platform` |\n| `app/` |")
        write(self.root, "docs/ARCHITECTURE.md", table)
        self.assertEqual(self.run_checker(), (0, []))

    def test_rows_outside_the_module_table_are_not_read(self):
        write(self.root, "src/nothing/x.cpp", '#include "app/wire.h"\n')
        self.assertEqual(self.run_checker(), (1, ["src/nothing/: no row in docs/ARCHITECTURE.md"]))


if __name__ == "__main__":
    unittest.main()
