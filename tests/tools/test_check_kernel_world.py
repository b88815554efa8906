#!/usr/bin/env python3
"""The kernel-world check remembers only what passed: a bad include is
reported on every run, a fixed file passes, a clean tree passes from the
cache, and a file edited back to bad is caught again."""
import os
import subprocess
import sys
import tempfile

CHECKER = sys.argv[1]


def run(root, cache):
    r = subprocess.run([sys.executable, CHECKER, "--root", root, "--cache", cache, "sys"],
                       capture_output=True, text=True)
    return r.returncode, r.stderr


def write(path, text):
    with open(path, "w") as fh:
        fh.write(text)
    # Same-second rewrites must still change the stamp.
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1000))


def main():
    failures = []

    def expect(cond, what):
        if not cond:
            failures.append(what)

    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "sys/kern"))
        cache = os.path.join(root, "check.cache")
        good = os.path.join(root, "sys/kern/good.cc")
        bad = os.path.join(root, "sys/kern/bad.cc")
        write(good, '#include <cstdint>\n#include "sys/kern/good.h"\n')
        write(bad, "#include <stdio.h>\n")
        for attempt in range(2):
            rc, err = run(root, cache)
            expect(rc == 1 and "bad.cc:1: host header <stdio.h>" in err, f"bad file, run {attempt}: {rc} {err!r}")
            expect("good.cc" not in err, f"good file reported: {err!r}")
        write(bad, "#include <cstddef>\n")
        rc, err = run(root, cache)
        expect(rc == 0 and err == "", f"fixed file: {rc} {err!r}")
        rc, err = run(root, cache)
        expect(rc == 0 and err == "", f"clean tree from the cache: {rc} {err!r}")
        write(good, '#include "host/hostif.h"\n')
        rc, err = run(root, cache)
        expect(rc == 1 and "good.cc:1:" in err, f"edited file: {rc} {err!r}")
        # A damaged cache is ignored, not trusted.
        write(cache, "{not json")
        rc, err = run(root, cache)
        expect(rc == 1 and "good.cc:1:" in err, f"damaged cache: {rc} {err!r}")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
