#!/usr/bin/env python3
"""Writes a module hints file (linker.hints): the format version (1), then
one module-version record a module: a 32-bit length of what follows it, the
type 3, the name's length byte, the name, padding to a multiple of 4 from
the file's start, the 32-bit version, the file name's length byte and the
file name. Integers in the host's order, as the kernel reads them.
usage: mkhints.py OUT NAME:VERSION:FILE...
"""
import struct
import sys

HINTS_VERSION = 1
MODULE_VERSION_RECORD = 3


def main():
    out = bytearray(struct.pack("=i", HINTS_VERSION))
    for entry in sys.argv[2:]:
        name, version, file = entry.split(":")
        start = len(out) + 4  # the record's body follows its length word
        body = bytearray(struct.pack("=i", MODULE_VERSION_RECORD))
        body += bytes([len(name)]) + name.encode()
        while (start + len(body)) % 4:
            body += b"\0"
        body += struct.pack("=i", int(version)) + bytes([len(file)]) + file.encode()
        out += struct.pack("=i", len(body)) + body
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
