#!/usr/bin/env python3
"""Checks that the machine can draw every character the window shows.

The page's texts (both languages) and the messages of the program's own code
(errors the page shows in toasts, the status-bar menu) are drawn through
fontconfig, like every text of the window. A character no installed font
covers shows as an empty box, so this fails naming each such character and a
file that uses it. In the program's code only quoted texts count: a comment
is never drawn.

    page_glyphs.py <source root>
"""
import pathlib
import re
import subprocess
import sys

QUOTED = re.compile(r'"(?:[^"\\\n]|\\.)*"')


def quoted_text(text):
    return "".join(QUOTED.findall(text))


# Where to look, and which part of a file's text is drawn.
SOURCES = [("frontend/src", (".ts", ".tsx"), lambda text: text), ("src", (".cpp", ".h"), quoted_text)]


def drawable_ranges():
    """The code point ranges some installed font covers, from one fc-list call."""
    out = subprocess.run(["fc-list", "--format", "%{charset}\\n"], capture_output=True, text=True, check=True)
    ranges = []
    for line in out.stdout.splitlines():
        for part in line.split():
            lo, _, hi = part.partition("-")
            ranges.append((int(lo, 16), int(hi or lo, 16)))
    return ranges


def main():
    root = pathlib.Path(sys.argv[1])
    where = {}
    for folder, suffixes, shown in SOURCES:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in suffixes or not path.is_file() or "node_modules" in path.parts:
                continue
            if path.name.endswith((".test.ts", ".test.tsx")):
                continue
            for c in shown(path.read_text(encoding="utf-8")):
                if ord(c) > 0x7F:
                    where.setdefault(ord(c), path.relative_to(root))
    if len(where) < 100:
        print("page_glyphs: only %d characters past ASCII found below %s; wrong source root?" % (len(where), root))
        return 1
    # One font rarely has them all; the window falls back font by font for
    # each character, so each needs some font.
    ranges = drawable_ranges()
    missing = [cp for cp in sorted(where) if not any(lo <= cp <= hi for lo, hi in ranges)]
    if not missing:
        print("page_glyphs: %d characters past ASCII, each drawn by an installed font" % len(where))
        return 0
    for cp in missing:
        print("page_glyphs: no installed font draws %s (U+%04X, used in %s)" % (chr(cp), cp, where[cp]))
    print("page_glyphs: %d of %d characters would show as empty boxes (scripts/bootstrap installs "
          "fonts-noto-cjk and fonts-noto-color-emoji)" % (len(missing), len(where)))
    return 1


if __name__ == "__main__":
    sys.exit(main())
