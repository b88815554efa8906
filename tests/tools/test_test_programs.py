#!/usr/bin/env python3
"""Every program a test of this tree runs from the tree is built by the
target test_programs: the sanitizer tree's suite starts when that target
is built (make san-tests, then make san-suite beside the rest of the tree's
build), so a program left out is missing, stale or half linked when its
test runs.

    test_test_programs.py BUILD_DIR CTEST NINJA"""
import json
import os
import subprocess
import sys

SKIP = 77


def phony_inputs(ninja, build, target):
    """The explicit, implicit and order-only inputs of target, relative to
    the build directory, as ninja -t query lists them."""
    out = subprocess.run([ninja, "-C", build, "-t", "query", target], capture_output=True, text=True,
                         check=True).stdout
    inputs, reading = [], False
    for line in out.splitlines():
        if line.startswith("  input:"):
            reading = True
        elif line.startswith("  outputs:"):
            reading = False
        elif reading and line.startswith("    "):
            inputs.append(line.strip().lstrip("|").strip())
    return inputs


def built_by_test_programs(ninja, build):
    """What test_programs builds directly, through the phony aliases CMake
    puts in front of a directory's targets."""
    built, todo = set(), ["test_programs"]
    while todo:
        for i in phony_inputs(ninja, build, todo.pop()):
            if i.endswith("/test_programs") and i not in built:
                todo.append(i)
            built.add(i)
    return built


def main():
    build, ctest, ninja = (os.path.realpath(sys.argv[1]), sys.argv[2], sys.argv[3])
    if not os.path.exists(os.path.join(build, "build.ninja")):
        print("not a Ninja tree: nothing to read the targets from")
        return SKIP
    listing = subprocess.run([ctest, "--show-only=json-v1"], cwd=build, capture_output=True, text=True,
                             check=True).stdout
    built = built_by_test_programs(ninja, build)
    missing = {}
    for test in json.loads(listing)["tests"]:
        cmd = test.get("command")
        if not cmd:
            continue
        prog = os.path.realpath(cmd[0])
        if not prog.startswith(build + os.sep):
            continue
        rel = os.path.relpath(prog, build)
        if rel not in built:
            missing.setdefault(rel, test["name"])
    for rel, name in sorted(missing.items()):
        print(f"{rel} (run by {name}) is not built by test_programs: add_dependencies(test_programs ...)")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
