#!/usr/bin/env python3
"""Prints how many tests ctest skipped and why, from its JUnit file.

    skip_summary.py <ctest-junit.xml>

A skipped test is one ctest did not count as run (status "notrun") because
it asked to be skipped: a GoogleTest GTEST_SKIP, a script's SKIP_RETURN_CODE
or a stand-in for a test that cannot run on this machine. The reason is
the GoogleTest skip message, else the test's "skipped: ..." line, else the
last line it printed. Always exits 0: the summary informs, the test run's
own status decides.
"""
import re
import sys
import xml.etree.ElementTree as ET

# What ctest writes as the <skipped> message of a test that asked to be
# skipped (other "notrun" tests, a missing executable say, are failures).
ASKED = ("SKIP_REGULAR_EXPRESSION_MATCHED", "SKIP_RETURN_CODE")


def reason(output: str) -> str:
    lines = output.splitlines()
    # GoogleTest: "<file>:<line>: Skipped" and the message lines after it.
    for i, line in enumerate(lines):
        if re.search(r":\d+: Skipped$", line):
            message = []
            for more in lines[i + 1:]:
                if more.startswith("[  SKIPPED ]") or more.startswith("[       OK ]"):
                    break
                message.append(more.strip())
            text = " ".join(m for m in message if m)
            if text:
                return text
    for line in lines:
        m = re.match(r"^\s*skipped: (.*)$", line, re.IGNORECASE)
        if m:
            return m.group(1).strip()
    rest = [l.strip() for l in lines if l.strip()]
    return rest[-1] if rest else "(no reason printed)"


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 0
    try:
        root = ET.parse(sys.argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"skip summary: cannot read {sys.argv[1]}: {e}")
        return 0
    skipped = []
    for case in root.iter("testcase"):
        mark = case.find("skipped")
        if case.get("status") != "notrun" or mark is None:
            continue
        if not any(mark.get("message", "").startswith(a) for a in ASKED):
            continue
        out = case.find("system-out")
        skipped.append((case.get("name", "?"), reason(out.text if out is not None and out.text else "")))
    if not skipped:
        print("skip summary: no test was skipped")
        return 0
    print(f"skip summary: {len(skipped)} test{'s' if len(skipped) != 1 else ''} skipped:")
    width = max(len(name) for name, _ in skipped)
    for name, why in sorted(skipped):
        print(f"  {name.ljust(width)}  {why}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
