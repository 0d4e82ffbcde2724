#!/usr/bin/env python3
"""Fails when a canary secret shows up in what the tests left behind.

usage: secrets_scan.py [FOLDER] [--canaries HEADER]

FOLDER (default build/test-artifacts) holds the logs of test HOMEs, the
tests' output and the page consoles. HEADER (default
tests/support/canary.h) lists the canary values: every string literal that
starts with the canary prefix. A line holds a canary when it shows the whole
value raw, URL-escaped (any %XX form, "+" for space), JSON-escaped (\\uXXXX,
\\/ and the other escapes, also escaped twice) or Base64-encoded (standard or
URL-safe alphabet, at any of the three byte offsets). Each hit is printed as
"file:line: <name> (<form>)"; the exit status is 1 when there is one, 2 when
the folder or the list is missing, 0 otherwise.
"""

import argparse
import base64
import os
import re
import sys
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PREFIX_RE = re.compile(r'kPrefix\s*=\s*"([^"\\]+)"')
VALUE_RE = re.compile(r'\b(k\w+)\s*=\s*"((?:[^"\\]|\\.)*)"')


def read_canaries(header):
    """(prefix, [(name, value)]) from the canary header."""
    with open(header, encoding="utf-8") as f:
        text = f.read()
    m = PREFIX_RE.search(text)
    if not m:
        raise ValueError(f"{header}: no kPrefix")
    prefix = m.group(1)
    values = []
    for name, literal in VALUE_RE.findall(text):
        value = literal.encode("utf-8").decode("unicode_escape")
        if value.startswith(prefix) and value != prefix:
            values.append((name, value))
    if not values:
        raise ValueError(f"{header}: no canary values")
    return prefix, values


def base64_needles(value):
    """The Base64 characters that depend only on `value`, for the value placed
    at each of the three offsets within a 3-byte group."""
    raw = value.encode("utf-8")
    needles = set()
    for offset in range(3):
        s = base64.b64encode(b"\0" * offset + raw).decode("ascii")
        start = 4 if offset else 0
        end = len(s) - (4 if (offset + len(raw)) % 3 else 0)
        core = s[start:end]
        if len(core) >= 8:
            needles.add(core)
            needles.add(core.translate(str.maketrans("+/", "-_")))
    return needles


_JSON_ESCAPE = re.compile(r'\\(u[0-9a-fA-F]{4}|["\\/bfnrt])')
_SIMPLE = {'"': '"', "\\": "\\", "/": "/", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}


def json_unescape(line):
    def one(m):
        e = m.group(1)
        return chr(int(e[1:], 16)) if e[0] == "u" else _SIMPLE[e]

    return _JSON_ESCAPE.sub(one, line)


def decoded_forms(line):
    """(form, text) pairs: the line and what its escapes stand for."""
    forms = [("raw", line)]
    j1 = json_unescape(line)
    if j1 != line:
        forms.append(("JSON-escaped", j1))
        j2 = json_unescape(j1)
        if j2 != j1:
            forms.append(("JSON-escaped twice", j2))
    for label, text in list(forms):
        if "%" in text:
            u = urllib.parse.unquote(text, errors="replace")
            if u != text:
                forms.append(("URL-escaped" if label == "raw" else label + ", URL-escaped", u))
        if "+" in text or "%" in text:
            up = urllib.parse.unquote_plus(text, errors="replace")
            if up != text:
                forms.append(("URL-escaped (form)" if label == "raw" else label + ", URL-escaped (form)", up))
    return forms


def scan_file(path, canaries, b64):
    """Yields (line number, name, form) for each hit in `path`."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        print(f"{path}: cannot read: {e}", file=sys.stderr)
        return
    for n, raw_line in enumerate(data.split(b"\n"), 1):
        line = raw_line.decode("utf-8", errors="replace")
        seen = set()
        for form, text in decoded_forms(line):
            for name, value in canaries:
                if name not in seen and value in text:
                    seen.add(name)
                    yield n, name, form
        for name, needles in b64:
            if name not in seen and any(needle in line for needle in needles):
                seen.add(name)
                yield n, name, "Base64"


def main(argv):
    ap = argparse.ArgumentParser(description="Fails when a canary secret shows up under FOLDER.")
    ap.add_argument("folder", nargs="?", default=os.path.join(ROOT, "build", "test-artifacts"))
    ap.add_argument("--canaries", default=os.path.join(ROOT, "tests", "support", "canary.h"))
    args = ap.parse_args(argv)
    try:
        prefix, canaries = read_canaries(args.canaries)
    except (OSError, ValueError) as e:
        print(f"secrets scan: {e}", file=sys.stderr)
        return 2
    if not os.path.isdir(args.folder):
        print(f"secrets scan: {args.folder} is not a folder", file=sys.stderr)
        return 2
    b64 = [(name, base64_needles(value)) for name, value in canaries]
    files = hits = 0
    for dirpath, dirnames, filenames in os.walk(args.folder):
        dirnames.sort()
        for fn in sorted(filenames):
            path = os.path.join(dirpath, fn)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            files += 1
            for n, name, form in scan_file(path, canaries, b64):
                hits += 1
                print(f"{os.path.relpath(path)}:{n}: canary {name} ({form})")
    verdict = f"{hits} hit(s)" if hits else "clean"
    print(f"secrets scan: {files} files under {args.folder}, {len(canaries)} canaries "
          f"with prefix {prefix!r}: {verdict}")
    return 1 if hits else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
