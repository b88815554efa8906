# The GRE peer's side, for a Linux without a GRE device of its own: GRE
# packets sent and taken through raw IPv4 sockets of protocol 47 (Linux
# builds and reads the outer header, resolves the kernel's MAC and checks
# the outer checksum). Each command prints one line of results.
import socket, struct, sys, time

from inet_raw import *

GRE = 47

def gre_header(proto, flags=0, key=None, seq=None, csum=False, version=0):
    f = flags | (0x80 if csum else 0) | (0x20 if key is not None else 0) | (0x10 if seq is not None else 0)
    h = struct.pack('!BBH', f, version, proto)
    opt = b''
    if csum:
        opt += b'\0\0\0\0'
    if key is not None:
        opt += struct.pack('!I', key)
    if seq is not None:
        opt += struct.pack('!I', seq)
    return h, opt

def gre_packet(proto, payload, key=None, seq=None, csum=False, flags=0, version=0, badsum=False):
    h, opt = gre_header(proto, flags, key, seq, csum, version)
    p = h + opt + payload
    if csum:
        s = cksum(p) ^ (0x1111 if badsum else 0)
        p = p[:4] + struct.pack('!H', s) + p[6:]
    return p

# The fields of a received GRE packet (the outer header included):
# a dict, or None when it is no GRE packet.
def parse(d):
    hl = (d[0] & 0x0f) * 4
    if len(d) < hl + 4 or d[9] != GRE:
        return None
    r = {'ttl': d[8], 'df': (struct.unpack('!H', d[6:8])[0] & 0x4000) != 0, 'id': struct.unpack('!H', d[4:6])[0],
         'tos': d[1], 'src': socket.inet_ntoa(d[12:16]), 'len_ok': struct.unpack('!H', d[2:4])[0] == len(d),
         'ipsum_ok': cksum(d[:hl]) == 0}
    f, v, proto = struct.unpack('!BBH', d[hl:hl + 4])
    r.update(flags=f, ver=v, proto=proto)
    off = hl + 4
    if f & 0x80:
        r['csum_ok'] = cksum(d[hl:]) == 0
        off += 4
    if f & 0x20:
        r['key'] = struct.unpack('!I', d[off:off + 4])[0]
        off += 4
    if f & 0x10:
        r['seq'] = struct.unpack('!I', d[off:off + 4])[0]
        off += 4
    r['inner'] = d[off:]
    return r

def opts(args):
    o = {}
    for a in args:
        if a == 'csum':
            o['csum'] = True
        elif a == 'badsum':
            o['csum'] = True
            o['badsum'] = True
        elif a.startswith('key='):
            o['key'] = int(a[4:])
        elif a.startswith('seq='):
            o['seq'] = int(a[4:])
        elif a.startswith('ver='):
            o['version'] = int(a[4:])
        elif a.startswith('flags='):
            o['flags'] = int(a[6:], 0)
        elif a.startswith('proto='):
            o['proto'] = int(a[6:], 0)
        elif a.startswith('label='):
            o['label'] = int(a[6:], 0)
    return o

# One label stack entry with the bottom-of-stack bit and TTL 64.
def mpls_entry(label):
    return struct.pack('!I', (label << 12) | 0x100 | 64)

def sock(src):
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, GRE)
    s.bind((src, 0))
    return s

cmd = sys.argv[1]
if cmd == 'echo':
    # echo SRC DST ISRC IDST COUNT [OPTS...]: COUNT echo requests from ISRC
    # to IDST inside GRE from SRC to DST; then the sequence numbers of the
    # replies that came back inside GRE, and the first reply's outer header.
    # With inner IPv6 addresses the requests are ICMPv6 ones of protocol
    # type 0x86dd, and so must the replies be. label=N sends them under that
    # label with protocol type 0x8847.
    src, dst, isrc, idst, n = sys.argv[2:7]
    n = int(n)
    o = opts(sys.argv[7:])
    in6 = ':' in isrc
    label = o.pop('label', None)
    proto = o.pop('proto', 0x86dd if in6 else 0x8847 if label is not None else 0x0800)
    s = sock(src)
    s.settimeout(3)
    inners = [ipv6_echo(isrc, idst, i) if in6 else ipv4(isrc, idst, echo_req(i)) for i in range(n)]
    if label is not None:
        # labelled requests (label=N): the replies come back unlabelled
        inners = [mpls_entry(label) + p for p in inners]
    send_burst(s, [gre_packet(proto, p, **o) for p in inners], (dst, 0))
    got, first = [], None
    end = time.time() + 3
    try:
        while len(got) < n and time.time() < end:
            d, a = s.recvfrom(4096)
            r = parse(d)
            if r is None or a[0] != dst or r['proto'] != (0x86dd if in6 else 0x0800):
                continue
            seq = echo_reply_seq(r['inner'], idst)
            if seq is not None:
                got.append(seq)
                if first is None:
                    first = r
    except socket.timeout:
        pass
    line = ['replies'] + [str(g) for g in got]
    if first is not None:
        line += ['|', 'ttl', str(first['ttl']), 'df', str(int(first['df'])), 'flags', '0x%02x' % first['flags'],
                 'ver', str(first['ver']), 'len', 'ok' if first['len_ok'] else 'bad',
                 'ipsum', 'ok' if first['ipsum_ok'] else 'bad']
        if 'csum_ok' in first:
            line += ['csum', 'ok' if first['csum_ok'] else 'bad']
        if 'key' in first:
            line += ['key', str(first['key'])]
        if 'seq' in first:
            line += ['seq', str(first['seq'])]
    print(*line)
elif cmd == 'mecho':
    # mecho SRC GROUP KERNEL ISRC IDST COUNT [OPTS...]: as echo, the GRE
    # packets sent from SRC to the multicast GROUP, the socket a member of
    # it on SRC's link; the replies are GRE from KERNEL to GROUP.
    src, group, kern, isrc, idst, n = sys.argv[2:8]
    n = int(n)
    o = opts(sys.argv[8:])
    in6 = ':' in isrc
    proto = o.pop('proto', 0x86dd if in6 else 0x0800)
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, GRE)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton(src))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    s.settimeout(0.1)
    # an inner source on the link is answered outside the tunnel
    ic = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    ic.settimeout(0.1)
    inners = [ipv6_echo(isrc, idst, i) if in6 else ipv4(isrc, idst, echo_req(i)) for i in range(n)]
    send_burst(s, [gre_packet(proto, p, **o) for p in inners], (group, 0))
    got, first = [], None
    end = time.time() + 3
    while len(got) < n and time.time() < end:
        try:
            d, a = ic.recvfrom(4096)
            if a[0] == idst and socket.inet_ntoa(d[16:20]) == isrc:
                seq = echo_reply_seq(d, idst)
                if seq is not None:
                    got.append(seq)
            continue
        except socket.timeout:
            pass
        try:
            d, a = s.recvfrom(4096)
        except socket.timeout:
            continue
        r = parse(d)
        if r is None or a[0] != kern or socket.inet_ntoa(d[16:20]) != group:
            continue
        seq = echo_reply_seq(r['inner'], idst)
        if seq is not None:
            got.append(seq)
            if first is None:
                first = r
    line = ['replies'] + [str(g) for g in got]
    if first is not None:
        line += ['|', 'ttl', str(first['ttl']), 'df', str(int(first['df'])), 'flags', '0x%02x' % first['flags'],
                 'proto', '0x%04x' % first['proto'], 'len', 'ok' if first['len_ok'] else 'bad',
                 'ipsum', 'ok' if first['ipsum_ok'] else 'bad', 'tos', '0x%02x' % first['tos']]
        if 'csum_ok' in first:
            line += ['csum', 'ok' if first['csum_ok'] else 'bad']
        if 'seq' in first:
            line += ['seq', str(first['seq'])]
    print(*line)
elif cmd == 'clnp_echo':
    # clnp_echo SRC DST KNSAP PNSAP: a CLNP echo request from PNSAP to KNSAP
    # (hex) inside GRE of protocol type 0x00fe from SRC to DST; prints
    # "clnp TYPE ttl TTL" of the first CLNP PDU that comes back inside GRE
    # of that type, "none" when none came.
    src, dst, kn, pn = sys.argv[2:6]
    d, sa = bytes.fromhex(kn), bytes.fromhex(pn)
    h = bytes([0x81, 0, 1, 30, 0x3e, 0, 0, 0, 0, len(d)]) + d + bytes([len(sa)]) + sa
    p = bytearray(h + b'ping')
    p[1] = len(h)
    p[5:7] = len(p).to_bytes(2, 'big')
    s = sock(src)
    s.settimeout(0.5)
    out = 'none'
    end = time.time() + 10
    while time.time() < end and out == 'none':
        s.sendto(gre_packet(0x00fe, bytes(p)), (dst, 0))
        try:
            while out == 'none':
                g, a = s.recvfrom(4096)
                r = parse(g)
                if r is None or a[0] != dst or r['proto'] != 0x00fe or r['inner'][:1] != b'\x81':
                    continue
                if r['inner'][4] & 0x1f == 31:
                    out = 'clnp %d ttl %d' % (r['inner'][4] & 0x1f, r['inner'][3])
        except socket.timeout:
            pass
    print(out)
elif cmd == 'send':
    # send SRC DST HEX: one GRE payload (the GRE header and what follows, in
    # hex) from SRC to DST; prints "sent".
    src, dst, hexdata = sys.argv[2:5]
    s = sock(src)
    s.sendto(bytes.fromhex(hexdata), (dst, 0))
    print('sent')
elif cmd == 'listen':
    # listen SRC SECS: the first GRE packet from SRC within SECS seconds:
    # its outer and GRE fields, the labels of an MPLS payload, and the inner
    # IPv4 header's source, destination and protocol; "none" when none came.
    src, secs = sys.argv[2], float(sys.argv[3])
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, GRE)
    s.settimeout(0.2)
    print('ready', flush=True)
    end = time.time() + secs
    out = 'none'
    while time.time() < end and out == 'none':
        try:
            d, a = s.recvfrom(4096)
        except socket.timeout:
            continue
        r = parse(d)
        if r is None or a[0] != src:
            continue
        inner = r['inner']
        out = 'gre proto 0x%04x flags 0x%02x ttl %d' % (r['proto'], r['flags'], r['ttl'])
        # an MPLS payload: each label, its bottom-of-stack bit and TTL
        while r['proto'] == 0x8847 and len(inner) >= 4:
            w = struct.unpack('!I', inner[:4])[0]
            inner = inner[4:]
            out += ' label %d bos %d ttl %d' % (w >> 12, (w >> 8) & 1, w & 0xff)
            if w & 0x100:
                break
        if len(inner) >= 20:
            out += ' inner %s %s %d' % (socket.inet_ntoa(inner[12:16]), socket.inet_ntoa(inner[16:20]), inner[9])
    print(out)
elif cmd == 'ptb':
    # ptb SRC DST QSRC QDST MTU: an ICMP fragmentation-needed report from
    # SRC to DST with next-hop MTU MTU, quoting a GRE packet from QSRC to
    # QDST; prints "sent".
    src, dst, qsrc, qdst, mtu = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6])
    quoted = ipv4(qsrc, qdst, gre_packet(0x0800, b'\0' * 4), proto=GRE, total=1500)[:28]
    p = struct.pack('!BBHHH', 3, 4, 0, 0, mtu) + quoted
    p = p[:2] + struct.pack('!H', cksum(p)) + p[4:]
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    s.bind((src, 0))
    s.sendto(p, (dst, 0))
    print('sent')
