#!/usr/bin/env python3
"""Compressed memory-disk images: 64 KiB chunks, each raw deflate (or
stored at exactly 64 KiB), behind a big-endian header (chunk count,
uncompressed size) and a table of (offset from the image's start, stored
size) per chunk.

  mkcmpimg.py IN OUT [--prefix N] [--store i,j] [--corrupt i] [--level L]

--prefix puts N bytes of 0xa5 before the image (the attach's image
offset); --store keeps the chunks named stored; --corrupt makes chunk i's
stream start with a block of type 3 (bytes 07 11 22 33 44 55)."""
import argparse
import struct
import zlib

CHUNK = 65536


def deflate(data, level):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def build(data, store=(), corrupt=(), level=9):
    chunks = [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)]
    n = len(chunks)
    pos = 8 + 8 * n
    table, body = [], b''
    for i, ch in enumerate(chunks):
        if i in store:
            stored = ch.ljust(CHUNK, b'\0')
        else:
            stored = deflate(ch, level)
            if len(stored) == CHUNK:
                stored += b'\x03\x00'
            if i in corrupt:
                # A final block of type 3, then bytes to show.
                stored = b'\x07\x11\x22\x33\x44\x55' + stored[6:]
        table.append((pos + len(body), len(stored)))
        body += stored
    head = struct.pack('>II', n, len(data))
    return head + b''.join(struct.pack('>II', o, s) for o, s in table) + body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('src')
    ap.add_argument('dst')
    ap.add_argument('--prefix', type=int, default=0)
    ap.add_argument('--store', default='')
    ap.add_argument('--corrupt', default='')
    ap.add_argument('--level', type=int, default=9)
    a = ap.parse_args()
    ints = lambda s: {int(x) for x in s.split(',') if x}
    data = open(a.src, 'rb').read()
    img = build(data, ints(a.store), ints(a.corrupt), a.level)
    with open(a.dst, 'wb') as f:
        f.write(b'\xa5' * a.prefix + img)


if __name__ == '__main__':
    main()
