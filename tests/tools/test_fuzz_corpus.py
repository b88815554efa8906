#!/usr/bin/env python3
"""tools/fuzz_corpus.sh writes the kept fuzz corpus again without losing
the seeds it did not make: run in a copy of the tree with a stand-in
rtsock (each request's words are its bytes), it keeps a hand-made seed in
each corpus it writes, removes a file its last run listed as its own and no
longer makes, and lists what it wrote; a second run lists the same.

    test_fuzz_corpus.py SOURCE_DIR"""
import os
import shutil
import subprocess
import sys
import tempfile

STAND_IN = """#!/bin/sh
# rtsock --dump FILE WORDS...: the words as the request's bytes
[ "$1" = --dump ] || exit 2
f=$2
shift 2
printf '%s' "$*" >"$f"
"""


def run(tree):
    env = dict(os.environ, KERNEL="/nonexistent", FESIM="/nonexistent")
    r = subprocess.run(["bash", os.path.join(tree, "tools", "fuzz_corpus.sh"), os.path.join(tree, "rtsock")],
                       capture_output=True, text=True, env=env)
    if r.returncode != 0:
        sys.exit("fuzz_corpus.sh failed (%d):\n%s" % (r.returncode, r.stderr))


def main():
    src = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as tree:
        os.makedirs(os.path.join(tree, "tools"))
        shutil.copy(os.path.join(src, "tools", "fuzz_corpus.sh"), os.path.join(tree, "tools"))
        with open(os.path.join(tree, "rtsock"), "w") as f:
            f.write(STAND_IN)
        os.chmod(os.path.join(tree, "rtsock"), 0o755)
        out = os.path.join(tree, "fuzz", "corpus")
        hand = {"rts_output/hand_made": b"\x00\x00\x00\x03abc", "envelope/hand-1": b"xyz",
                "pfe_input/hand_records": b"\x01"}
        for name, data in hand.items():
            os.makedirs(os.path.dirname(os.path.join(out, name)), exist_ok=True)
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)
        # What an earlier version of the tool made and this one does not.
        with open(os.path.join(out, "rts_output", "dropped_run"), "wb") as f:
            f.write(b"\x00\x00")
        with open(os.path.join(out, "fuzz_corpus.made"), "w") as f:
            f.write("rts_output/dropped_run\n../outside\n")
        with open(os.path.join(tree, "outside"), "w") as f:
            f.write("not the corpus's")
        run(tree)
        for name, data in hand.items():
            p = os.path.join(out, name)
            if not os.path.exists(p) or open(p, "rb").read() != data:
                failures.append("the hand-made seed %s was lost or changed" % name)
        if os.path.exists(os.path.join(out, "rts_output", "dropped_run")):
            failures.append("a file the last run made and this one does not stayed")
        if not os.path.exists(os.path.join(tree, "outside")):
            failures.append("a listed name outside the corpora was removed")
        listed = open(os.path.join(out, "fuzz_corpus.made")).read().split()
        made = sorted(os.path.relpath(os.path.join(d, f), out)
                      for sub in ("rts_output", "envelope")
                      for d, _, fs in os.walk(os.path.join(out, sub)) for f in fs)
        made = [m for m in made if m not in hand]
        if listed != made:
            failures.append("the list is not what the run wrote: %s" % sorted(set(listed) ^ set(made))[:5])
        for must in ("rts_output/gets", "rts_output/plain", "rts_output/idr", "envelope/nexthop-1"):
            if must not in listed:
                failures.append("%s not written or not listed" % must)
        run(tree)
        again = open(os.path.join(out, "fuzz_corpus.made")).read().split()
        if again != listed:
            failures.append("a second run lists other files")
        for name in hand:
            if not os.path.exists(os.path.join(out, name)):
                failures.append("the second run lost %s" % name)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
