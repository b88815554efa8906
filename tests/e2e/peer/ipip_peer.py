# The IP-IP peer's side, for a Linux without an IP-IP device of its own:
# packets sent and taken through raw sockets of protocol 4 over IPv4 or
# next header 4 over IPv6 (Linux builds and reads the outer header,
# resolves the kernel's MAC and checks the outer IPv4 checksum). Each
# command prints one line of results; "6" as the first argument after the
# command picks the IPv6 carrier.
import socket, struct, sys, time

from inet_raw import *

IPIP = 4
MPLS_IN_IP = 137

def args():
    a = sys.argv[2:]
    v6 = bool(a) and a[0] == '6'
    return (a[1:] if v6 else a), v6

def sock(v6, src=None, proto=IPIP):
    s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_RAW, proto)
    if src is not None:
        s.bind((src, 0))
    return s

def dest(v6, dst):
    return (dst, 0, 0, 0) if v6 else (dst, 0)

def same(v6, a, b):
    return socket.inet_pton(socket.AF_INET6 if v6 else socket.AF_INET, a) == \
        socket.inet_pton(socket.AF_INET6 if v6 else socket.AF_INET, b)

# The outer fields (IPv4 carrier only: IPv6 raw sockets give the payload)
# and the inner packet of what a raw socket received.
def parse(d, v6, proto=IPIP):
    if v6:
        return {'inner': d}
    hl = (d[0] & 0x0f) * 4
    if len(d) < hl or d[9] != proto:
        return None
    return {'ttl': d[8], 'df': (struct.unpack('!H', d[6:8])[0] & 0x4000) != 0, 'tos': d[1],
            'len_ok': struct.unpack('!H', d[2:4])[0] == len(d), 'ipsum_ok': cksum(d[:hl]) == 0, 'inner': d[hl:]}

cmd = sys.argv[1]
a, v6 = args()
if cmd == 'echo':
    # echo [6] SRC DST ISRC IDST COUNT [tos=N] [label=N]: COUNT echo requests from ISRC
    # to IDST inside IP-IP from SRC to DST; then the sequence numbers of the
    # replies that came back inside IP-IP, and the first reply's outer header.
    # With inner IPv6 addresses the requests are ICMPv6 ones inside
    # protocol (next header) 41.
    src, dst, isrc, idst, n = a[:5]
    n = int(n)
    tos = 0
    label = None
    for o in a[5:]:
        if o.startswith('tos='):
            tos = int(o[4:], 0)
        elif o.startswith('label='):
            label = int(o[6:], 0)
    in6 = ':' in isrc
    s = sock(v6, src, 41 if in6 else IPIP)
    s.settimeout(3)
    # label=N: the requests go under that label as protocol 137, the
    # replies come back as plain IP-IP
    out = sock(v6, src, MPLS_IN_IP) if label is not None else s
    burst = []
    for i in range(n):
        if in6:
            inner = ipv6_echo(isrc, idst, i)
        else:
            inner = ipv4(isrc, idst, echo_req(i))
            inner = inner[:1] + bytes([tos]) + inner[2:10] + b'\0\0' + inner[12:]
            inner = inner[:10] + struct.pack('!H', cksum(inner[:20])) + inner[12:]
        if label is not None:
            inner = struct.pack('!I', (label << 12) | 0x100 | 64) + inner
        burst.append(inner)
    send_burst(out, burst, dest(v6, dst))
    got, first = [], None
    end = time.time() + 3
    try:
        while len(got) < n and time.time() < end:
            d, addr = s.recvfrom(4096)
            r = parse(d, v6, 41 if in6 else IPIP)
            if r is None or not same(v6, addr[0], dst):
                continue
            inner = r['inner']
            if in6:
                if len(inner) >= 48 and inner[0] >> 4 == 6 and inner[6] == 58 and inner[40] == 129 and \
                        struct.unpack('!H', inner[44:46])[0] == 0x4b34 and \
                        socket.inet_ntop(socket.AF_INET6, inner[8:24]) == idst:
                    got.append(struct.unpack('!H', inner[46:48])[0])
                    if first is None:
                        first = r
                        first['itos'] = ((inner[0] & 0xf) << 4) | (inner[1] >> 4)
                continue
            if len(inner) < 28 or inner[0] >> 4 != 4 or inner[9] != 1:
                continue
            hl = (inner[0] & 0x0f) * 4
            t, c, _, ident, seq = struct.unpack('!BBHHH', inner[hl:hl + 8])
            if t == 0 and ident == 0x4b34 and socket.inet_ntoa(inner[12:16]) == idst and cksum(inner[hl:]) == 0:
                got.append(seq)
                if first is None:
                    first = r
                    first['itos'] = inner[1]
    except socket.timeout:
        pass
    line = ['replies'] + [str(g) for g in got]
    if first is not None:
        line += ['|', 'itos', str(first['itos'])]
        if not v6:
            line += ['ttl', str(first['ttl']), 'df', str(int(first['df'])), 'tos', str(first['tos']),
                     'len', 'ok' if first['len_ok'] else 'bad', 'ipsum', 'ok' if first['ipsum_ok'] else 'bad']
    print(*line)
elif cmd == 'send':
    # send [6] SRC DST PROTO HEX: one payload (in hex) of protocol PROTO from
    # SRC to DST; prints "sent".
    src, dst, proto, hexdata = a[:4]
    s = sock(v6, src, int(proto))
    s.sendto(bytes.fromhex(hexdata), dest(v6, dst))
    print('sent')
elif cmd == 'listen':
    # listen [6] SRC SECS [mpls]: the first IP-IP packet from SRC within SECS
    # seconds: its outer TTL (IPv4), with "mpls" the labels of a protocol
    # 137 payload, and the inner IPv4 header's source, destination and
    # protocol; "none" when none came.
    src, secs = a[0], float(a[1])
    mpls = len(a) > 2 and a[2] == 'mpls'
    proto = 137 if mpls else IPIP
    s = sock(v6, None, proto)
    s.settimeout(0.2)
    print('ready', flush=True)
    end = time.time() + secs
    out = 'none'
    while time.time() < end and out == 'none':
        try:
            d, addr = s.recvfrom(4096)
        except socket.timeout:
            continue
        r = parse(d, v6, proto)
        if r is None or not same(v6, addr[0], src):
            continue
        inner = r['inner']
        out = 'ipip' + ('' if v6 else ' ttl %d df %d' % (r['ttl'], int(r['df'])))
        while mpls and len(inner) >= 4:
            w = struct.unpack('!I', inner[:4])[0]
            inner = inner[4:]
            out += ' label %d bos %d ttl %d' % (w >> 12, (w >> 8) & 1, w & 0xff)
            if w & 0x100:
                break
        if len(inner) >= 20:
            out += ' inner %s %s %d' % (socket.inet_ntoa(inner[12:16]), socket.inet_ntoa(inner[16:20]), inner[9])
    print(out)
elif cmd == 'ptb':
    # ptb [6] SRC DST QSRC QDST MTU: an ICMP fragmentation-needed report
    # (ICMPv6 packet too big) from SRC to DST with MTU MTU, quoting an
    # IP-IP packet from QSRC to QDST; prints "sent".
    src, dst, qsrc, qdst, mtu = a[0], a[1], a[2], a[3], int(a[4])
    inner = ipv4('198.51.100.2', '198.51.100.1', echo_req(0))
    if v6:
        quoted = struct.pack('!IHBB', 0x60000000, len(inner), IPIP, 64) + socket.inet_pton(socket.AF_INET6, qsrc) + \
            socket.inet_pton(socket.AF_INET6, qdst) + inner
        p = struct.pack('!BBHI', 2, 0, 0, mtu) + quoted
        s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        s.bind((src, 0))
        s.sendto(p, (dst, 0, 0, 0))
    else:
        quoted = ipv4(qsrc, qdst, inner, proto=IPIP, total=1500)[:28]
        p = struct.pack('!BBHHH', 3, 4, 0, 0, mtu) + quoted
        p = p[:2] + struct.pack('!H', cksum(p)) + p[4:]
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        s.bind((src, 0))
        s.sendto(p, (dst, 0))
    print('sent')
