#!/usr/bin/env python3
"""Checks the kernel world: only project headers and the freestanding C++
headers may be included, and no object may carry global constructors."""
import argparse
import os
import re
import subprocess
import sys

FREESTANDING = {
    "cstdint", "cstddef", "climits", "cstdarg", "new", "type_traits", "utility",
    "limits", "initializer_list", "bit", "atomic",
}
# Kernel files that may use the host boundary: the machine layer, the
# simulated-device drivers and the test harness.
HOSTIF_ALLOWED = (re.compile(r"^sys/arm/"), re.compile(r"^sys/dev/"),
                  re.compile(r"^tests/ktest_harness\.cc$"))
HOST_ONLY_TESTS = re.compile(r"^tests/(runner|e2e|host)/")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def check_sources(root, dirs):
    errors = []
    for d in dirs:
        base = os.path.join(root, d)
        for dirpath, _, files in os.walk(base):
            for f in files:
                if not f.endswith((".cc", ".h", ".S", ".inc")):
                    continue
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, root)
                if HOST_ONLY_TESTS.match(rel):
                    continue
                with open(path, encoding="utf-8", errors="replace") as fh:
                    for lineno, line in enumerate(fh, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        kind, name = m.groups()
                        if kind == "<":
                            if name not in FREESTANDING:
                                errors.append(f"{rel}:{lineno}: host header <{name}> in the kernel world")
                            continue
                        if name.startswith("host/"):
                            if name != "host/hostif.h" or not any(p.match(rel) for p in HOSTIF_ALLOWED):
                                errors.append(f"{rel}:{lineno}: \"{name}\" outside the machine layer")
                            continue
                        if not os.path.exists(os.path.join(root, name)) and not name.startswith("gen/"):
                            # Generated headers live in the build tree.
                            if not re.match(r"^[\w./-]+$", name):
                                errors.append(f"{rel}:{lineno}: odd include \"{name}\"")
    return errors


def check_objects(objects):
    errors = []
    for obj in objects:
        if not obj or not os.path.exists(obj):
            continue
        out = subprocess.run(["objdump", "-h", obj], capture_output=True, text=True).stdout
        for sect in (".init_array", ".ctors"):
            if re.search(r"\s" + re.escape(sect) + r"(\s|\.)", out):
                errors.append(f"{obj}: has {sect}: a global constructor in the kernel world")
    return errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--objects-file", default="")
    ap.add_argument("dirs", nargs="*")
    a = ap.parse_args()
    objects = []
    if a.objects_file:
        with open(a.objects_file) as fh:
            objects = [l.strip() for l in fh if l.strip()]
    errors = check_sources(a.root, a.dirs) + check_objects(objects)
    for e in errors:
        print(e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
