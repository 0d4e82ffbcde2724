#!/usr/bin/env python3
"""Checks connect traces (strace -f -e trace=connect) for traffic beyond the
machine.

    check_connects.py <trace file>...

Allowed: local sockets (AF_UNIX, AF_NETLINK, AF_UNSPEC, which only
disconnects) and 127.0.0.0/8 or ::1 (also as ::ffff:127.x.x.x). Refused:
every other address, and a DNS port (53) even on the loopback, since that
means a name lookup. Prints what each file holds and every refused line;
exits 1 when one was refused or when no file shows a single loopback
connect (then the traced programs did not run as they should).
"""
import collections
import re
import sys

LOCAL_FAMILIES = {"AF_UNIX", "AF_LOCAL", "AF_NETLINK", "AF_UNSPEC"}
FAMILY = re.compile(r"connect\(\d+, \{sa_family=(\w+)")
PORT = re.compile(r"sin6?_port=htons\((\d+)\)")
V4 = re.compile(r'sin_addr=inet_addr\("([^"]+)"\)')
V6 = re.compile(r'inet_pton\(AF_INET6, "([^"]+)"')


def verdict(line):
    """(family, allowed, where) of a connect line; None for other lines."""
    m = FAMILY.search(line)
    if not m:
        return None
    family = m.group(1)
    if family in LOCAL_FAMILIES:
        return family, True, ""
    port_m = PORT.search(line)
    port = int(port_m.group(1)) if port_m else -1
    if family == "AF_INET":
        a = V4.search(line)
        addr = a.group(1) if a else "?"
        ok = addr.startswith("127.")
    elif family == "AF_INET6":
        a = V6.search(line)
        addr = a.group(1) if a else "?"
        ok = addr == "::1" or addr.startswith("::ffff:127.")
    else:
        return family, False, line.strip()
    if port == 53:
        ok = False
    return family, ok, f"{addr} port {port}"


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    refused = []
    loopback = 0
    for path in sys.argv[1:]:
        counts = collections.Counter()
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                v = verdict(line)
                if v is None:
                    continue
                family, ok, where = v
                counts[family if ok else "refused"] += 1
                if ok and family in ("AF_INET", "AF_INET6"):
                    loopback += 1
                if not ok:
                    refused.append(f"{path}: {where}: {line.strip()}")
        summary = ", ".join(f"{k} {n}" for k, n in sorted(counts.items())) or "no connect"
        print(f"{path}: {summary}")
    for r in refused:
        print(f"REFUSED {r}")
    if refused:
        print(f"check_connects: {len(refused)} connect(s) beyond the loopback")
        return 1
    if loopback == 0:
        print("check_connects: no loopback connect at all: the traced programs did not run as expected")
        return 1
    print(f"check_connects: {loopback} TCP/UDP connects, all to the loopback")
    return 0


if __name__ == "__main__":
    sys.exit(main())
