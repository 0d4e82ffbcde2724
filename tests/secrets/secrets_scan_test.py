#!/usr/bin/env python3
"""The secrets scan over a small folder: each form of a canary is found and
named by file and line; clean files, masked forms and the bare prefix are not
hits."""

import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCAN = os.path.join(ROOT, "scripts", "secrets_scan.py")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import secrets_scan  # noqa: E402

PREFIX, CANARIES = secrets_scan.read_canaries(os.path.join(ROOT, "tests", "support", "canary.h"))
VALUES = dict(CANARIES)
ACCESS = VALUES["kAccessToken"]
RELAY = VALUES["kRelayToken"]


def run_scan(folder):
    p = subprocess.run([sys.executable, SCAN, folder], capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


class ScanTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def write(self, rel, text):
        path = os.path.join(self.dir.name, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return rel

    def test_the_list_is_read_from_the_header(self):
        self.assertEqual(PREFIX, "vxcanary-")
        self.assertGreaterEqual(len(CANARIES), 10)
        self.assertTrue(all(v.startswith(PREFIX) and v != PREFIX for v in VALUES.values()))
        self.assertIn("+", RELAY)

    def test_every_form_is_found_and_named_by_file_and_line(self):
        b64 = base64.b64encode(ACCESS.encode()).decode()
        cases = [
            # (file, text with the hit on line 2, form the scan names)
            ("raw.log", f"[tovik] start\nAuthorization: Bearer {ACCESS}\n", "raw"),
            ("url.log", "x\nGET /ws?token=" + urllib.parse.quote(RELAY, safe="") + " 101\n", "URL-escaped"),
            ("url-lower.log", "x\nGET /ws?token=" + re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(),
                                                    urllib.parse.quote(RELAY, safe="")) + "\n", "URL-escaped"),
            ("json.log", "x\n" + json.dumps({"t": RELAY}).replace("&", "\\u0026").replace("/", "\\/") + "\n",
             "JSON-escaped"),
            ("json-twice.log", "x\n" + json.dumps(json.dumps({"t": RELAY}).replace("/", "\\/")) + "\n",
             "JSON-escaped twice"),
            ("b64-0.log", f"x\nbasic {b64}\n", "Base64"),
            ("b64-1.log", "x\n" + base64.b64encode(b"a" + ACCESS.encode()).decode() + "\n", "Base64"),
            ("b64-2.log", "x\n" + base64.b64encode(b"ab" + ACCESS.encode() + b"z").decode() + "\n", "Base64"),
            ("b64-url.log", "x\n" + base64.urlsafe_b64encode(b"\xfb\xff" + RELAY.encode()).decode() + "\n",
             "Base64"),
        ]
        for rel, text, form in cases:
            with self.subTest(rel):
                self.write(rel, text)
        self.write("clean.log", f"masked vxca…{ACCESS[-4:]}\nprefix only {PREFIX}\n{ACCESS[:-1]}\n")
        code, out = run_scan(self.dir.name)
        self.assertEqual(code, 1, out)
        for rel, _text, form in cases:
            with self.subTest(rel):
                self.assertRegex(out, rf"{rel}:2: canary \w+ \({form}\)")
        self.assertNotIn("clean.log", out)
        self.assertIn(f"{len(cases)} hit(s)", out)

    def test_a_clean_folder_passes_and_a_missing_one_is_an_error(self):
        self.write("sub/clean.log", "nothing here\n" + "vxcanary-" + "\n")
        code, out = run_scan(self.dir.name)
        self.assertEqual(code, 0, out)
        self.assertIn("clean", out)
        code, out = run_scan(os.path.join(self.dir.name, "missing"))
        self.assertEqual(code, 2, out)


if __name__ == "__main__":
    unittest.main()
