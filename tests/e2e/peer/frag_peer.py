# Fragment series for the namespace tests of reassembly and fragmentation.
# Each command prints its results, one line per item.
import os, socket, struct, subprocess, sys, time

from inet_raw import *

KERNEL, LINUX = '192.0.2.1', '192.0.2.2'

def frag(ident, off, mf, payload, src=LINUX, dst=KERNEL, proto=1):
    field = (off // 8) | (0x2000 if mf else 0)
    h = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(payload), ident, field, 64, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst))
    return h[:10] + struct.pack('!H', cksum(h)) + h[12:] + payload

def echo(ident, seq, size):
    body = bytes((i * 7 + seq) & 0xff for i in range(size))
    p = struct.pack('!BBHHH', 8, 0, 0, ident, seq) + body
    return p[:2] + struct.pack('!H', cksum(p)) + p[4:]

def pieces(data, sizes):
    # (offset, bytes, more) for consecutive pieces of the given sizes
    out, off = [], 0
    for n in sizes:
        out.append((off, data[off:off + n], off + n < len(data)))
        off += n
    return out

def series(case, ident, seq):
    d = echo(0x4b34, seq, 56)          # 64 bytes of ICMP
    a, b, c = pieces(d, [24, 24, 16])
    if case == 'inorder':
        return [a, b, c], True
    if case == 'reverse':
        return [c, b, a], True
    if case == 'duplicate':
        return [a, b, b, c], True
    if case == 'overlap':
        # the second piece starts 8 bytes early with wrong bytes there: the
        # bytes that came first are kept
        bad = (16, b'\xee' * 8 + d[24:48], True)
        return [a, bad, c], True
    if case == 'overlap_tail':
        # a piece over the end of the one before and into the next
        return [a, c, (16, d[16:56], True)], True
    if case == 'first_missing':
        return [b, c], False
    if case == 'middle_missing':
        return [a, c], False
    if case == 'last_missing':
        return [a, b], False
    if case == 'odd_length':
        return [(0, d[:12], True), (12, d[12:], False)], False
    raise SystemExit('unknown case ' + case)

def tx(ifname, dmac):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((ifname, 0))
    head = dmac + mac_of(ifname) + b'\x08\x00'
    return lambda ip: s.send(head + ip)

def wait_reply(r, seq, t):
    end = time.time() + t
    while time.time() < end:
        r.settimeout(max(0.05, end - time.time()))
        try:
            d, a = r.recvfrom(4096)
        except socket.timeout:
            break
        hl = (d[0] & 0x0f) * 4
        ty, _, _, ident, sq = struct.unpack('!BBHHH', d[hl:hl + 8])
        if ty == 0 and ident == 0x4b34 and sq == seq and a[0] == KERNEL and cksum(d[hl:]) == 0:
            return True
    return False

def write_pcap(path, frames):
    with open(path, 'wb') as f:
        f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for t, fr in frames:
            f.write(struct.pack('<IIII', int(t), int((t % 1) * 1e6), len(fr), len(fr)) + fr)

cmd = sys.argv[1]
if cmd == 'series':
    # series IF DSTMAC CASE SEQ: one echo request cut as CASE says; whether
    # the kernel answers it.
    ifname, dmac, case, seq = sys.argv[2], bytes.fromhex(sys.argv[3].replace(':', '')), sys.argv[4], int(sys.argv[5])
    r = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    r.bind((LINUX, 0))
    send = tx(ifname, dmac)
    frames, whole = series(case, 0x5100 + seq, seq)
    for off, data, more in frames:
        send(frag(0x5100 + seq, off, more, data))
    print('reply', 'yes' if wait_reply(r, seq, 2 if whole else 1) else 'no')
elif cmd == 'spread':
    # spread IF DSTMAC N: N 8-byte pieces with a gap after each, none last.
    ifname, dmac, n = sys.argv[2], bytes.fromhex(sys.argv[3].replace(':', '')), int(sys.argv[4])
    send = tx(ifname, dmac)
    for i in range(n):
        send(frag(0x6200, i * 16, True, b'\x55' * 8))
    print('sent', n)
elif cmd == 'oversize':
    # oversize IF DSTMAC: pieces in order to 65520 payload bytes, one
    # datagram longer than an IPv4 datagram can be.
    ifname, dmac = sys.argv[2], bytes.fromhex(sys.argv[3].replace(':', '')),
    send = tx(ifname, dmac)
    total, step, off = 65520, 1480, 0
    while off < total:
        n = min(step, total - off)
        send(frag(0x6300, off, off + n < total, b'\x66' * n))
        off += n
    print('sent', total)
elif cmd == 'flood':
    # flood IF DSTMAC N: first pieces of N datagrams that never complete.
    ifname, dmac, n = sys.argv[2], bytes.fromhex(sys.argv[3].replace(':', '')), int(sys.argv[4])
    send = tx(ifname, dmac)
    for i in range(n):
        send(frag((0x7000 + i) & 0xffff, 0, True, b'\x77' * 64, proto=17))
        if i % 100 == 99:
            time.sleep(0.002)
    print('sent', n)
elif cmd == 'pingcap':
    # pingcap IF FILE SIZE: one ping of SIZE payload bytes while every frame
    # on IF is captured to FILE (pcap); the ping's status, then each IPv4
    # frame from the kernel as: id length offset/8 more-fragments.
    ifname, path, size = sys.argv[2], sys.argv[3], int(sys.argv[4])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
    s.bind((ifname, 0))
    s.settimeout(0.1)
    p = subprocess.Popen(['ping', '-c', '1', '-W', '3', '-s', str(size), KERNEL],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    frames, end = [], None
    while end is None or time.time() < end:
        try:
            fr = s.recv(70000)
            frames.append((time.time(), fr))
        except socket.timeout:
            pass
        if end is None and p.poll() is not None:
            end = time.time() + 0.3
    write_pcap(path, frames)
    print('ping', p.returncode)
    for _, fr in frames:
        if len(fr) >= 34 and fr[12:14] == b'\x08\x00' and fr[26:30] == socket.inet_aton(KERNEL):
            ident, field = struct.unpack('!HH', fr[18:22])
            print('ip', ident, struct.unpack('!H', fr[16:18])[0], field & 0x1fff, 1 if field & 0x2000 else 0)
else:
    raise SystemExit('unknown command ' + cmd)
