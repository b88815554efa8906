#!/usr/bin/env python3
"""Makes the root image: a UFS2 file system (makefs -t ffs) of the tree the
mtree file describes, with the cross-built programs: a PROGRAM argument goes
to /usr/tests, a DEST=PROGRAM one to DEST (e.g. sbin/init=...).

The tests directory's file entries name programs with modes or owners of
their own (dropped when the program is not built); "@PROGRAMS@" stands for
the others. A DEST the mtree file does not list is left out of the image.
usage: mkroot.py IMAGE MTREE [PROGRAM | DEST=PROGRAM...]
"""
import os
import shutil
import subprocess
import sys


def main():
    img, spec = sys.argv[1], sys.argv[2]
    placed = [a.split("=", 1) for a in sys.argv[3:] if "=" in a]
    progs = [a for a in sys.argv[3:] if "=" not in a]
    stage = img + ".d"
    shutil.rmtree(stage, ignore_errors=True)
    for d in ("dev", "etc", "libexec", "sbin", "tmp", "usr/tests"):
        os.makedirs(os.path.join(stage, d))
    for dest, p in placed:
        os.makedirs(os.path.dirname(os.path.join(stage, dest)), exist_ok=True)
        shutil.copy(p, os.path.join(stage, dest))
    names = set()
    for p in progs:
        shutil.copy(p, os.path.join(stage, "usr/tests"))
        names.add(os.path.basename(p))
    # The data: a UFS1 image of one text file, kept beside the image for
    # the tests that read it back.
    data = os.path.join(os.path.dirname(img), "usr", "data")
    os.makedirs(os.path.join(data, "src"), exist_ok=True)
    with open(os.path.join(data, "src", "motd"), "w") as f:
        f.write("A file on a UFS1 image in the root image.\n" * 40)
    subprocess.run(["makefs", "-t", "ffs", "-s", "256k", "-o", "version=1", os.path.join(data, "ufs1.img"),
                    os.path.join(data, "src")], check=True, stdout=subprocess.DEVNULL)
    os.makedirs(os.path.join(stage, "usr/tests/data"))
    shutil.copy(os.path.join(data, "ufs1.img"), os.path.join(stage, "usr/tests/data"))
    # The programs are the entries of the tests directory itself.
    placed_names = {os.path.basename(d) for d, _ in placed}
    out, files, depth, named = [], False, 0, set()
    for line in open(spec):
        word = line.split()[0] if line.split() else ""
        if line.startswith("/set"):
            files = "type=file" in line
        elif not files and "type=file" in line:
            # A program placed outside the tests directory.
            if word not in placed_names:
                continue
        elif files and word == "..":
            depth -= 1
        elif files and "type=dir" in line:
            depth += 1
        elif files and depth == 0 and word not in ("", "@PROGRAMS@") and not word.startswith("#"):
            named.add(word)
            if word not in names:
                continue
        out.append(line)
    rest = "".join(n + "\n" for n in sorted(names - named))
    with open(stage + ".spec", "w") as f:
        f.write("".join(rest if l.strip() == "@PROGRAMS@" else l for l in out))
    # Twice the files and a megabyte: room for what a writable root later
    # keeps in /tmp, still a quick copy for every kernel. makefs sizes the
    # inode table by the bytes alone, which leaves no inode free once the
    # programs outnumber it: 128 free ones are asked for besides.
    size = (2 * sum(os.path.getsize(p) for p in progs + [p for _, p in placed]) + (1 << 20) + 0xffff) & ~0xffff
    subprocess.run(["makefs", "-t", "ffs", "-s", str(size), "-f", "128", "-o", "version=2,bsize=8192,fsize=1024",
                    "-x", "-F", stage + ".spec", img + ".tmp", stage], check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(stage)
    os.remove(stage + ".spec")
    os.replace(img + ".tmp", img)


if __name__ == "__main__":
    main()
