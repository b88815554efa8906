#!/usr/bin/env python3
"""Picks the cases of a CTest tree whose suite a list file names and writes
them as a `ctest -I` file: ctest_subset.py LIST BUILD_DIR OUT.

LIST has a pattern a line ('*' matches any run of characters, '#' starts a
comment), matched whole against a case's suite: its name up to the first
'.' (`Socket` for the kernel-test case `Socket.*`, `Boards/RouteLimit` for
`Boards/RouteLimit.Name/Param`), or the whole name when it has none
(`codec/golden`, `fuzz/corpus/*`). A line that matches no case is an error,
so the subset never shrinks unseen when a suite is renamed."""
import fnmatch
import json
import os
import re
import subprocess
import sys


def patterns(path):
    out = []
    with open(path) as fh:
        for number, line in enumerate(fh, 1):
            line = line.split("#", 1)[0].strip()
            if line:
                out.append((number, line, re.compile(fnmatch.translate(line))))
    return out


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    listfile, build, out = sys.argv[1:]
    wanted = patterns(listfile)
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, capture_output=True, text=True,
                             check=True).stdout
    tests = json.loads(listing)["tests"]
    picked, used = [], set()
    # ctest -I numbers the cases from 1 in the listing's order.
    for number, test in enumerate(tests, 1):
        suite = test["name"].split(".", 1)[0]
        hits = [n for n, _, rx in wanted if rx.fullmatch(suite)]
        if hits:
            picked.append(number)
            used.update(hits)
    unused = [f"{listfile}:{n}: {text}" for n, text, _ in wanted if n not in used]
    if unused:
        print("ctest_subset: no case of %s has the suite these lines name:" % build, file=sys.stderr)
        for u in unused:
            print("  " + u, file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out, "w") as fh:
        # Start, end and stride 0: only the numbers that follow.
        fh.write("0,0,0," + ",".join(str(n) for n in picked) + "\n")
    print(f"ctest_subset: {len(picked)} of {len(tests)} cases, by {len(wanted)} lines of {listfile}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
