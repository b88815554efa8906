#!/usr/bin/env python3
"""Writes a CTest file with one case per suite of the kernel-test runner:
ktest_suites.py RUNNER OUT. The runner still boots a fresh kernel for every
test of a suite; a case per suite only saves the runner's own start, which
under the sanitizers costs as much as a test."""
import subprocess
import sys


def main():
    runner, out = sys.argv[1], sys.argv[2]
    listing = subprocess.run([runner, "--gtest_list_tests"], capture_output=True, text=True, check=True,
                             timeout=120).stdout
    suites = {}
    suite = None
    for line in listing.splitlines():
        if not line.strip() or line.startswith("Running main"):
            continue
        if not line.startswith(" "):
            suite = line.split()[0].rstrip(".")
            suites[suite] = 0
        elif suite is not None:
            suites[suite] += 1
    with open(out + ".tmp", "w") as fh:
        for name, count in suites.items():
            case = f"{name}.*"
            fh.write(f'add_test([=[{case}]=] "{runner}" [=[--gtest_filter={case}]=])\n')
            # A kernel test is allowed two minutes, as when each is a case.
            fh.write(f"set_tests_properties([=[{case}]=] PROPERTIES TIMEOUT {120 * max(count, 1)})\n")
    import os
    os.replace(out + ".tmp", out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
