#!/usr/bin/env python3
"""Checks every `#include "module/..."` under src/ against the module table of
docs/ARCHITECTURE.md, so that the table stays true.

A row names one or more module folders (`cbm/`) or files of src/ (`main.cpp`),
and what they may call: modules (`platform`), single headers (`mcp/tool.h`), or
"everything". A module may include its own headers, the headers its row names,
and those of whatever the named modules may call in turn. A folder of src/
without a row fails the check, as does an include of one.

Usage: check_includes.py [ROOT]   (ROOT: the repository, by default this script's parent)
Prints one line per crossing include and exits 1 when there is any.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
NAME = re.compile(r"`([^`]+)`")
SOURCE_SUFFIXES = {".cpp", ".cc", ".c", ".h", ".hpp"}


def read_table(architecture):
    """{module: (allowed modules, allowed headers, may call everything)} from the table."""
    rows = {}
    in_modules = False
    for line in architecture.read_text(encoding="utf-8").splitlines():
        if line.startswith("## "):
            in_modules = line.startswith("## Modules")
            continue
        if not in_modules or not line.startswith("|"):
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) < 3:
            continue
        modules = [name.rstrip("/") for name in NAME.findall(cells[0])]
        if not modules:
            continue  # the header and separator rows
        calls = NAME.findall(cells[2])
        everything = "everything" in cells[2]
        allowed_modules = {name.rstrip("/") for name in calls if "/" not in name.rstrip("/")}
        allowed_headers = {name for name in calls if "/" in name.rstrip("/")}
        for module in modules:
            rows[module] = (allowed_modules, allowed_headers, everything)
    return rows


def reachable(rows, module):
    """The modules and headers `module` may include, following the table through."""
    modules, headers, seen = {module}, set(), set()
    pending = [module]
    while pending:
        current = pending.pop()
        if current in seen or current not in rows:
            continue
        seen.add(current)
        allowed_modules, allowed_headers, everything = rows[current]
        if everything:
            return None  # anything
        headers |= allowed_headers
        for name in allowed_modules:
            modules.add(name)
            pending.append(name)
    return modules, headers


def module_of(relative):
    """The module a file of src/ belongs to: its first folder, or the file itself."""
    return relative.parts[0]


def check(root):
    root = pathlib.Path(root)
    src = root / "src"
    rows = read_table(root / "docs" / "ARCHITECTURE.md")
    folders = {path.name for path in src.iterdir() if path.is_dir()}
    problems = []
    for folder in sorted(folders - set(rows)):
        problems.append("src/%s/: no row in docs/ARCHITECTURE.md" % folder)
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(src)
        module = module_of(relative)
        if module not in rows:
            if module not in folders:
                problems.append("src/%s: no row in docs/ARCHITECTURE.md" % relative)
            continue
        allowed = reachable(rows, module)
        for included in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            target = included.split("/", 1)[0]
            if "/" not in included or target not in folders:
                continue  # not a header of a module (a generated or system one)
            if allowed is None:
                continue
            modules, headers = allowed
            if target in modules or included in headers:
                continue
            problems.append('src/%s: #include "%s": %s/ may not call %s/' % (relative, included, module, target))
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    problems = check(root)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
