#!/usr/bin/env python3
"""Checks that the machine can draw every Chinese character the program shows.

The page's Chinese dictionary and the messages of the program's own code
(errors the page shows in toasts, the status-bar menu) are drawn through
fontconfig, like every text of the window. Without a font that covers them
each character is an empty box, so this fails naming the characters no
installed font covers and a file that uses each.

    cjk_fonts.py <source root>
"""
import pathlib
import subprocess
import sys

# Han ideographs and their radicals, CJK punctuation, full-width forms.
RANGES = [(0x2E80, 0x2FDF), (0x3000, 0x303F), (0x3400, 0x4DBF), (0x4E00, 0x9FFF),
          (0xF900, 0xFAFF), (0xFF00, 0xFFEF)]
SOURCES = [("frontend/src", (".ts", ".tsx")), ("src", (".cpp", ".h"))]


def wanted(c):
    return any(lo <= ord(c) <= hi for lo, hi in RANGES)


def fonts_covering(codepoints):
    pattern = ":charset=" + " ".join("%x" % cp for cp in sorted(codepoints))
    out = subprocess.run(["fc-list", pattern, "family"], capture_output=True, text=True, check=True)
    return [line for line in out.stdout.splitlines() if line.strip()]


def main():
    root = pathlib.Path(sys.argv[1])
    where = {}
    for folder, suffixes in SOURCES:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in suffixes or not path.is_file() or "node_modules" in path.parts:
                continue
            for c in path.read_text(encoding="utf-8"):
                if wanted(c):
                    where.setdefault(ord(c), path.relative_to(root))
    if len(where) < 100:
        print("cjk_fonts: only %d Chinese characters found below %s; wrong source root?" % (len(where), root))
        return 1
    families = fonts_covering(where)
    if families:
        print("cjk_fonts: %d characters, covered by %s" % (len(where), families[0]))
        return 0
    missing = [cp for cp in sorted(where) if not fonts_covering([cp])]
    if not missing:
        # The window falls back font by font for each character.
        print("cjk_fonts: %d characters, each covered by some installed font" % len(where))
        return 0
    for cp in missing:
        print("cjk_fonts: no installed font draws %s (U+%04X, used in %s)" % (chr(cp), cp, where[cp]))
    print("cjk_fonts: %d of %d characters would show as empty boxes; scripts/bootstrap installs fonts-noto-cjk"
          % (len(missing), len(where)))
    return 1


if __name__ == "__main__":
    sys.exit(main())
