#!/usr/bin/env python3
"""Checks every `#include "..."` under src/ against the layer table of
ARCHITECTURE.md.

A package is a folder of src/: "base", "platform", "app", or a
"<layer>/<name>" folder (foundation/applog, services/agentapp, ...). An
include names a header by its path from src/ ("base/fs.h"); a bare name is a
file beside the including one (or a header generated into the build tree
from a ".in" file beside it).

Rules:
  1. a package includes only packages of its own layer or of the layers
     its row of ALLOWED names;
  2. a package of a layer marked ISOLATED never includes another package of
     the same layer (services do not know each other); a package with a row
     in WITHIN includes only the packages of its own layer that row names
     (the Codex driver builds on the session runtime, the relay on both,
     never the reverse);
  3. the packages form no include cycle;
  4. every include resolves to a file of src/ (or a generated one).

Usage: check_includes.py SRC_DIR   |   check_includes.py --self-test
"""
import os
import re
import sys
import tempfile

# layer -> layers it may include (its own layer is always allowed unless
# ISOLATED forbids it). Keep in step with the table in ARCHITECTURE.md.
ALLOWED = {
    "base": set(),
    "platform": {"base"},
    "foundation": {"base", "platform"},
    "remote": {"base", "foundation"},
    "desktop": {"base", "platform", "foundation"},
    "hotupdater": {"base", "foundation"},
    "services": {"base", "platform", "foundation", "desktop", "remote", "hotupdater"},
    "app": {"base", "platform", "foundation", "desktop", "remote", "hotupdater", "services"},
}
ISOLATED = {"services"}
# package -> the packages of its own layer it may include (packages of a
# layer without rows here include each other freely, cycles aside).
WITHIN = {
    "remote/protocol": set(),
    "remote/runtime": {"remote/protocol"},
    "remote/codex": {"remote/protocol", "remote/runtime"},
    "remote/relay": {"remote/protocol", "remote/runtime", "remote/codex"},
}
GROUPED = {"foundation", "desktop", "services", "remote"}  # layers made of <layer>/<name> packages
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc", ".inc", ".in")


def package_of(rel):
    parts = rel.split("/")
    if parts[0] in GROUPED and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def layer_of(package):
    return package.split("/")[0]


def check(src):
    errors = []
    edges = {}
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(SOURCE_EXT):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            here = package_of(rel)
            if layer_of(here) not in ALLOWED:
                errors.append(f"{rel}: folder {layer_of(here)!r} has no row in the layer table")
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
                    there = package_of(inc)
                    if there == here:
                        continue
                    a, b = layer_of(here), layer_of(there)
                    if a == b and a in ISOLATED:
                        errors.append(f"{where}: {here} includes {there}: packages of {a}/ never include each other")
                    elif a == b and here in WITHIN and there not in WITHIN[here]:
                        errors.append(f"{where}: {here} may not include {there}")
                    elif a != b and b not in ALLOWED[a]:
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
    cases = {
        "sound": ({"base/a.h": "", "platform/p.h": '#include "base/a.h"',
                   "services/x/x.cpp": '#include "platform/p.h"\n#include "x_local.h"',
                   "services/x/x_local.h": ""}, []),
        "upward": ({"base/a.h": '#include "platform/p.h"', "platform/p.h": ""}, ["base (base) may not include platform"]),
        "sibling service": ({"services/x/x.h": '#include "services/y/y.h"', "services/y/y.h": ""},
                            ["packages of services/ never include each other"]),
        "cycle": ({"foundation/a/a.h": '#include "foundation/b/b.h"', "foundation/b/b.h": '#include "foundation/a/a.h"'},
                  ["include cycle"]),
        "unknown": ({"base/a.h": '#include "base/missing.h"'}, ["is no file of src/"]),
        "session below relay": ({"remote/runtime/s.cpp": '#include "remote/relay/r.h"',
                                 "remote/relay/r.h": '#include "remote/runtime/s.h"', "remote/runtime/s.h": ""},
                                ["remote/runtime may not include remote/relay"]),
        "relay on session": ({"remote/relay/r.cpp": '#include "remote/runtime/s.h"\n#include "remote/protocol/p.h"',
                              "remote/runtime/s.h": '#include "remote/protocol/p.h"', "remote/protocol/p.h": ""}, []),
        "session below the codex driver": ({"remote/runtime/s.cpp": '#include "remote/codex/c.h"',
                                            "remote/codex/c.h": '#include "remote/runtime/s.h"',
                                            "remote/runtime/s.h": ""},
                                           ["remote/runtime may not include remote/codex"]),
        "codex driver below relay": ({"remote/codex/c.cpp": '#include "remote/relay/r.h"', "remote/relay/r.h": ""},
                                     ["remote/codex may not include remote/relay"]),
        "relay on the codex driver": ({"remote/relay/r.cpp": '#include "remote/codex/c.h"',
                                       "remote/codex/c.h": '#include "remote/runtime/s.h"',
                                       "remote/runtime/s.h": ""}, []),
        "unknown folder": ({"widgets/w.h": ""}, ["has no row in the layer table"]),
    }
    failed = 0
    for name, (tree, wants) in cases.items():
        with tempfile.TemporaryDirectory() as d:
            for rel, text in tree.items():
                os.makedirs(os.path.dirname(os.path.join(d, rel)), exist_ok=True)
                with open(os.path.join(d, rel), "w") as f:
                    f.write(text + "\n")
            got = check(d)
            ok = (not wants and not got) or (wants and all(any(w in e for e in got) for w in wants))
            if not ok:
                failed += 1
                print(f"self-test {name!r}: want {wants}, got {got}")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    errors = check(argv[1])
    for e in errors:
        print(e)
    if errors:
        print(f"{len(errors)} include(s) break the layer rules of ARCHITECTURE.md")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
