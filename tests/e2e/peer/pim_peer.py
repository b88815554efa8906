# The PIM peer's side: Register messages (IP protocol 103) sent and taken
# through raw sockets; Linux builds and checks the outer IPv4 header, the
# script the Register header. Each command prints one line of results.
import socket, struct, sys, time

from inet_raw import *

PIM = 103

def register_hdr(flags=0, badsum=False, vt=0x21):
    h = struct.pack('!BBHB3x', vt, 0, 0, flags)
    s = cksum(h)
    if badsum:
        s ^= 0x1111
    return h[:2] + struct.pack('!H', s) + h[4:]

cmd = sys.argv[1]
a = sys.argv[2:]
if cmd == 'listen':
    # listen SRC SECS: the first Register from SRC within SECS seconds: the
    # outer TTL and DF, the Register header (type byte, checksum field and
    # whether it is right over the 8 bytes, flags) and the inner IPv4
    # header's source, destination and protocol; "none" when none came.
    src, secs = a[0], float(a[1])
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, PIM)
    s.settimeout(0.2)
    print('ready', flush=True)
    end = time.time() + secs
    out = 'none'
    while time.time() < end and out == 'none':
        try:
            d, addr = s.recvfrom(4096)
        except socket.timeout:
            continue
        hl = (d[0] & 0x0f) * 4
        if addr[0] != src or len(d) < hl + 8 or d[9] != PIM:
            continue
        g = d[hl:hl + 8]
        out = 'pim vt 0x%02x sum 0x%04x %s flags 0x%02x ttl %d df %d len %s ipsum %s' % (
            g[0], struct.unpack('!H', g[2:4])[0], 'ok' if cksum(g) == 0 else 'bad', g[4], d[8],
            int((struct.unpack('!H', d[6:8])[0] & 0x4000) != 0),
            'ok' if struct.unpack('!H', d[2:4])[0] == len(d) else 'bad', 'ok' if cksum(d[:hl]) == 0 else 'bad')
        inner = d[hl + 8:]
        if len(inner) >= 20:
            out += ' inner %s %s %d' % (socket.inet_ntoa(inner[12:16]), socket.inet_ntoa(inner[16:20]), inner[9])
    print(out)
elif cmd == 'register':
    # register SRC DST ISRC IDST [flags=N] [badsum] [short]: a Register
    # from SRC to DST carrying an echo request from ISRC to IDST ("short":
    # the Register header alone); then "reply" when IDST answered the
    # echo outside the tunnel within 3 seconds, else "none".
    src, dst, isrc, idst = a[:4]
    flags, badsum, short = 0, False, False
    for o in a[4:]:
        if o.startswith('flags='):
            flags = int(o[6:], 0)
        elif o == 'badsum':
            badsum = True
        elif o == 'short':
            short = True
    ic = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    ic.settimeout(0.2)
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, PIM)
    s.bind((src, 0))
    seq = 7
    inner = b'' if short else ipv4(isrc, idst, echo_req(seq))
    s.sendto(register_hdr(flags, badsum) + inner, (dst, 0))
    end = time.time() + 3
    out = 'none'
    while time.time() < end and out == 'none':
        try:
            d, addr = ic.recvfrom(4096)
        except socket.timeout:
            continue
        hl = (d[0] & 0x0f) * 4
        if addr[0] != idst or len(d) < hl + 8:
            continue
        t, c, _, ident, sq = struct.unpack('!BBHHH', d[hl:hl + 8])
        if t == 0 and ident == 0x4b34 and sq == seq:
            out = 'reply'
    print(out)
