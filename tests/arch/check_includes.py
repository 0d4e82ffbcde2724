#!/usr/bin/env python3
"""Checks every `#include "..."` under src/ against the layer table of
ARCHITECTURE.md, which this script reads: the table is the one statement of
the rules, so the document and the check cannot disagree.

The table is the one whose header is
    | folder | packages | what it is for | may include |
Each row is one of
    src/<layer>/        a layer that is one package (base, platform, app, ...);
    src/<layer>/<pkg>/  a layer made of packages, the "packages" cell naming
                        every folder of it that follows this row;
    src/<layer>/<name>/ one package of such a layer with rules of its own.
"may include" lists layers (any package of it; the row's own layer there
means the other packages of that layer) and single packages ("remote/protocol"),
or "—" for nothing. A package always includes its own files.

An include names a header by its path from src/ ("base/fs.h"); a bare name is
a file beside the including one (or a header generated into the build tree
from a ".in" file beside it).

Rules:
  1. a package includes only itself and what its row's "may include" names;
  2. every package folder of src/ has exactly one row, and every row's folder
     exists;
  3. the packages form no include cycle;
  4. every include resolves to a file of src/ (or a generated one).

Usage: check_includes.py SRC_DIR [ARCHITECTURE.md]   |   check_includes.py --self-test
"""
import os
import re
import sys
import tempfile

HEADER = ["folder", "packages", "what it is for", "may include"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc", ".inc", ".in")
NOTHING = {"", "—", "-", "nothing"}


def cells(line):
    line = line.strip()
    if not (line.startswith("|") and line.endswith("|")):
        return None
    return [c.strip() for c in line[1:-1].split("|")]


def names(cell):
    if cell.replace("`", "").strip() in NOTHING:
        return []
    return [n.strip().strip("`").strip() for n in cell.split(",") if n.strip().strip("`").strip()]


class Table:
    """The layer table: which package a file belongs to and what it may include."""

    def __init__(self):
        self.rules = {}     # package -> list of layers and packages it may include
        self.grouped = set()  # layers made of <layer>/<name> packages
        self.errors = []

    def add(self, package, allowed, where):
        if package in self.rules:
            self.errors.append(f"{where}: {package} has two rows in the layer table")
        self.rules[package] = allowed

    def package_of(self, rel):
        parts = rel.split("/")
        if parts[0] in self.grouped and len(parts) > 2:
            return "/".join(parts[:2])
        return parts[0]

    def allows(self, here, there):
        if here == there:
            return True
        for name in self.rules.get(here, []):
            if name == there or ("/" not in name and name == layer_of(there)):
                return True
        return False


def parse_table(text, where="ARCHITECTURE.md"):
    table = Table()
    rows, inside = [], False
    for lineno, line in enumerate(text.splitlines(), 1):
        c = cells(line)
        if not inside:
            if c is not None and [x.lower() for x in c] == HEADER:
                inside = True
            continue
        if c is None:
            break
        if all(set(x) <= set("-: ") for x in c):
            continue  # the separator row
        if len(c) != len(HEADER):
            table.errors.append(f"{where}:{lineno}: a row of the layer table needs {len(HEADER)} cells")
            continue
        rows.append((lineno, c))
    if not inside:
        table.errors.append(f"{where}: no layer table (a table headed | {' | '.join(HEADER)} |)")
        return table
    for lineno, (folder, packages, _, allowed) in rows:
        at = f"{where}:{lineno}"
        m = re.fullmatch(r"`?src/([a-z0-9_]+)/(?:([a-z0-9_]+|<pkg>)/)?`?", folder)
        if not m:
            table.errors.append(f"{at}: {folder!r} is no folder of the form src/<layer>/ or src/<layer>/<name>/")
            continue
        layer, sub = m.group(1), m.group(2)
        may = names(allowed)
        if sub is None:
            table.add(layer, may, at)
        elif sub == "<pkg>":
            table.grouped.add(layer)
            listed = names(packages)
            if not listed:
                table.errors.append(f"{at}: the row of src/{layer}/<pkg>/ names none of its packages")
            for p in listed:
                table.add(f"{layer}/{p}", may, at)
        else:
            table.grouped.add(layer)
            table.add(f"{layer}/{sub}", may, at)
    known = set(table.rules) | {layer_of(p) for p in table.rules}
    for package, may in table.rules.items():
        for name in may:
            if name not in known:
                table.errors.append(f"{where}: {package} may include {name!r}, which has no row in the layer table")
    return table


def layer_of(package):
    return package.split("/")[0]


def check(src, architecture):
    try:
        with open(architecture, encoding="utf-8") as f:
            table = parse_table(f.read(), os.path.basename(architecture))
    except OSError as e:
        return [f"{architecture}: {e.strerror}"]
    errors = list(table.errors)
    for package in sorted(table.rules):
        if not os.path.isdir(os.path.join(src, package)):
            errors.append(f"the layer table has a row for src/{package}/, which does not exist")
    for layer in sorted(table.grouped):
        folder = os.path.join(src, layer)
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            if os.path.isdir(os.path.join(folder, name)) and f"{layer}/{name}" not in table.rules:
                errors.append(f"src/{layer}/{name}/ has no row in the layer table")
    edges = {}
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(SOURCE_EXT):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            here = table.package_of(rel)
            if here not in table.rules:
                errors.append(f"{rel}: folder {here!r} has no row in the layer table")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    inc = m.group(1)
                    where = f"{rel}:{lineno}"
                    if "/" not in inc:
                        beside = os.path.join(root, inc)
                        if not (os.path.exists(beside) or os.path.exists(beside + ".in")):
                            errors.append(f"{where}: \"{inc}\" is not beside the file")
                        continue
                    if not os.path.exists(os.path.join(src, inc)):
                        errors.append(f"{where}: \"{inc}\" is no file of src/ (include headers by their path from src/)")
                        continue
                    there = table.package_of(inc)
                    if there == here:
                        continue
                    if not table.allows(here, there):
                        a, b = layer_of(here), layer_of(there)
                        if a == b and not any(layer_of(n) == a for n in table.rules.get(here, [])):
                            errors.append(f"{where}: {here} includes {there}: packages of {a}/ never include each other")
                        else:
                            errors.append(f"{where}: {here} ({a}) may not include {there} ({b})")
                    edges.setdefault(here, set()).add(there)
    errors.extend(find_cycles(edges))
    return errors


def find_cycles(edges):
    errors, state, stack = [], {}, []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                cycle = stack[stack.index(nxt):] + [nxt]
                errors.append("include cycle: " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = 2

    for node in sorted(edges):
        if node not in state:
            visit(node)
    return errors


def self_test():
    """The checker finds each kind of fault in a small tree and passes a sound one."""
    table = "\n".join([
        "# Layers", "",
        "| folder | packages | what it is for | may include |",
        "| --- | --- | --- | --- |",
        "| src/base/ | — | utilities | — |",
        "| src/platform/ | — | the platform | base |",
        "| src/foundation/<pkg>/ | a, b | libraries | base, platform, foundation |",
        "| src/remote/<pkg>/ | protocol | records | base |",
        "| src/remote/session/ | — | the core | base, remote/protocol |",
        "| src/remote/relay/ | — | the relay | base, remote/protocol, remote/session |",
        "| src/services/<pkg>/ | x, y | services | base, platform, foundation |",
        "", "Beyond the table: ...",
    ])
    base = {"base/a.h": "", "platform/p.h": "", "foundation/a/a.h": "", "foundation/b/b.h": "",
            "remote/protocol/m.h": "", "remote/session/s.h": "", "remote/relay/r.h": "",
            "services/x/x.h": "", "services/y/y.h": ""}
    cases = {
        "sound": ({"platform/p.h": '#include "base/a.h"',
                   "services/x/x.cpp": '#include "platform/p.h"\n#include "foundation/a/a.h"\n#include "x_local.h"',
                   "services/x/x_local.h": "",
                   "foundation/a/a.h": '#include "foundation/b/b.h"',
                   "remote/relay/r.h": '#include "remote/session/s.h"\n#include "remote/protocol/m.h"'}, []),
        "upward": ({"base/a.h": '#include "platform/p.h"'}, ["base (base) may not include platform"]),
        "sibling service": ({"services/x/x.h": '#include "services/y/y.h"'},
                            ["packages of services/ never include each other"]),
        "package row": ({"remote/session/s.h": '#include "remote/relay/r.h"'},
                        ["remote/session (remote) may not include remote/relay (remote)"]),
        "package row, group": ({"remote/protocol/m.h": '#include "remote/session/s.h"'},
                               ["packages of remote/ never include each other"]),
        "cycle": ({"foundation/a/a.h": '#include "foundation/b/b.h"', "foundation/b/b.h": '#include "foundation/a/a.h"'},
                  ["include cycle"]),
        "unknown": ({"base/a.h": '#include "base/missing.h"'}, ["is no file of src/"]),
        "unknown folder": ({"widgets/w.h": ""}, ["has no row in the layer table"]),
        "unlisted package": ({"services/z/z.h": ""}, ["src/services/z/ has no row in the layer table"]),
        "stale row": ({"foundation/b/b.h": None}, ["row for src/foundation/b/, which does not exist"]),
        "no table": ({"@table": "# Layers\n"}, ["no layer table"]),
        "unknown name": ({"@table": table.replace("| base, platform, foundation |", "| base, widgets |")},
                         ["'widgets', which has no row"]),
        "two rows": ({"@table": table.replace("| src/platform/ |", "| src/base/ |")}, ["base has two rows"]),
    }
    failed = 0
    for name, (changes, wants) in cases.items():
        tree = dict(base, **{k: v for k, v in changes.items() if not k.startswith("@")})
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "src")
            for rel, text in tree.items():
                if text is None:
                    continue
                os.makedirs(os.path.dirname(os.path.join(src, rel)), exist_ok=True)
                with open(os.path.join(src, rel), "w") as f:
                    f.write(text + "\n")
            architecture = os.path.join(d, "ARCHITECTURE.md")
            with open(architecture, "w") as f:
                f.write(changes.get("@table", table) + "\n")
            got = check(src, architecture)
            ok = (not wants and not got) or (wants and all(any(w in e for e in got) for w in wants))
            if not ok:
                failed += 1
                print(f"self-test {name!r}: want {wants}, got {got}")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) not in (2, 3):
        print(__doc__)
        return 2
    src = argv[1]
    architecture = argv[2] if len(argv) == 3 else os.path.join(src, os.pardir, "ARCHITECTURE.md")
    errors = check(src, architecture)
    for e in errors:
        print(e)
    if errors:
        print(f"{len(errors)} fault(s) against the layer table of ARCHITECTURE.md")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
