# The peer's side of the UDP and raw-socket tests: Linux sockets in the
# namespace. Each command prints one line of results.
import socket, struct, sys, time

from inet_raw import *

def udp(src, dst, sport, dport, data, ulen=None, badsum=False):
    n = 8 + len(data) if ulen is None else ulen
    ph = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack('!BBH', 0, 17, 8 + len(data))
    h = struct.pack('!HHHH', sport, dport, n, 0)
    s = cksum(ph + h + data) or 0xffff
    if badsum:
        s ^= 0x1111
    return h[:6] + struct.pack('!H', s) + data

def udp6(src, dst, sport, dport, data, ulen=None, badsum=False, nosum=False):
    n = 8 + len(data) if ulen is None else ulen
    ph = (socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst) +
          struct.pack('!IxxxB', 8 + len(data), 17))
    h = struct.pack('!HHHH', sport, dport, n, 0)
    s = cksum(ph + h + data) or 0xffff
    if badsum:
        s ^= 0x1111
    if nosum:
        s = 0
    return h[:6] + struct.pack('!H', s) + data

def family(addr):
    return socket.AF_INET6 if ':' in addr else socket.AF_INET

def receive_each(s, n, one):
    # "ready", then up to n datagrams (10 s each at most), each as one()
    # gives it from (data, control messages, sender).
    print('ready', flush=True)
    s.settimeout(10)
    got = []
    try:
        while len(got) < n:
            d, anc, _, a = s.recvmsg(4096, 256)
            got.append(one(d, anc, a))
    except socket.timeout:
        pass
    return got

cmd = sys.argv[1]
if cmd == 'echo':
    # echo ADDR PORT COUNT: binds, sends each of COUNT datagrams back to
    # where it came from; prints what came and from where.
    addr, port, n = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    s = socket.socket(family(addr), socket.SOCK_DGRAM)
    s.bind((addr, port))
    print('ready', flush=True)
    s.settimeout(10)
    got = []
    try:
        while len(got) < n:
            d, a = s.recvfrom(4096)
            got.append('%s:%d:%s' % (a[0], a[1], d.decode()))
            s.sendto(b're-' + d, a)
    except socket.timeout:
        pass
    print('got', *got)
elif cmd == 'sizes':
    # sizes ADDR PORT COUNT: binds; prints the sizes of up to COUNT datagrams.
    addr, port, n = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    s = socket.socket(family(addr), socket.SOCK_DGRAM)
    s.bind((addr, port))
    got = receive_each(s, n, lambda d, anc, a: str(len(d)))
    print('got', *got)
elif cmd == 'send':
    # send SRC SPORT DST DPORT DATA: one datagram from a bound socket.
    src, sport, dst, dport, data = sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), sys.argv[6]
    # (addresses may carry a scope: fe80::2%k4tap)
    where = lambda a, p: socket.getaddrinfo(a, p, family(a), socket.SOCK_DGRAM)[0][4]
    s = socket.socket(family(src), socket.SOCK_DGRAM)
    s.bind(where(src, sport))
    if dst.startswith('ff') and '%' in dst:
        # a group leaves by the unit named; only link-local ones keep the scope
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, socket.if_nametoindex(dst.split('%')[1]))
        if not dst.startswith('ff02'):
            dst = dst.split('%')[0]
    s.sendto(data.encode(), where(dst, dport))
    print('sent')
elif cmd == 'stream':
    # stream SRC SPORT DST DPORT COUNT BURST GAP_MS: COUNT datagrams "d0",
    # "d1" ... from a bound socket, BURST back to back, then GAP_MS apart.
    src, sport, dst, dport = sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
    n, burst, gap = int(sys.argv[6]), int(sys.argv[7]), int(sys.argv[8])
    s = socket.socket(family(src), socket.SOCK_DGRAM)
    s.bind((src, sport))
    for i in range(n):
        s.sendto(b'd%d' % i, (dst, dport))
        if (i + 1) % burst == 0:
            time.sleep(gap / 1000)
    print('sent')
elif cmd == 'sendopts':
    # sendopts SRC SPORT DST DPORT HOPS TCLASS DSTOPTS DATA: one IPv6
    # datagram with that hop limit and traffic class, behind a
    # destination-options header of DSTOPTS 8-byte units (a PadN; 0: none).
    src, sport, dst, dport = sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
    hops, tclass, units, data = int(sys.argv[6]), int(sys.argv[7]), int(sys.argv[8]), sys.argv[9]
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.bind((src, sport))
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, hops)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_TCLASS, tclass)
    if units:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_DSTOPTS,
                     bytes([0, units - 1, 1, units * 8 - 4]) + bytes(units * 8 - 4))
    s.sendto(data.encode(), (dst, dport))
    print('sent')
elif cmd == 'ipopts':
    # ipopts ADDR PORT COUNT: like hops, each datagram with the IP options
    # it came with in hex, as DATA:HEX ("-" for none).
    addr, port, n = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_RECVOPTS, 1)
    s.bind((addr, port))

    def one(d, anc, a):
        opts = [c[2].hex() for c in anc if c[0] == socket.IPPROTO_IP]
        return '%s:%s' % (d.decode(), opts[0] if opts else '-')
    print('got', *receive_each(s, n, one))
elif cmd == 'raw':
    # raw SRC DST DPORT KIND...: hand-made datagrams (good, badsum, long:
    # a UDP length past the packet, short: a UDP length below 8, nosum:
    # checksum 0), back to back.
    src, dst, dport = sys.argv[2], sys.argv[3], int(sys.argv[4])
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    for kind in sys.argv[5:]:
        data = kind.encode()
        if kind == 'badsum':
            u = udp(src, dst, 7000, dport, data, badsum=True)
        elif kind == 'long':
            u = udp(src, dst, 7000, dport, data, ulen=8 + len(data) + 20)
        elif kind == 'short':
            u = udp(src, dst, 7000, dport, data, ulen=4)
        elif kind == 'nosum':
            u = udp(src, dst, 7000, dport, data)
            u = u[:6] + b'\0\0' + u[8:]
        else:
            u = udp(src, dst, 7000, dport, data)
        s.sendto(ipv4(src, dst, u, proto=17), (dst, 0))
    print('sent')
elif cmd == 'raw6':
    # raw6 SRC DST DPORT KIND...: the same kinds over IPv6 (truncated: a
    # UDP length past the packet); IPv6 allows no checksum 0.
    src, dst, dport = sys.argv[2], sys.argv[3], int(sys.argv[4])
    s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, 17)
    s.bind((src, 0))
    for kind in sys.argv[5:]:
        data = kind.encode()
        if kind == 'badsum':
            u = udp6(src, dst, 7000, dport, data, badsum=True)
        elif kind == 'truncated':
            u = udp6(src, dst, 7000, dport, data, ulen=8 + len(data) + 20)
        elif kind == 'short':
            u = udp6(src, dst, 7000, dport, data, ulen=4)
        elif kind == 'nosum':
            u = udp6(src, dst, 7000, dport, data, nosum=True)
        elif kind == 'stub':
            u = udp6(src, dst, 7000, dport, b'')[:5]
        else:
            u = udp6(src, dst, 7000, dport, data)
        s.sendto(u, (dst, 0))
    print('sent')
elif cmd == 'ptb6':
    # ptb6 SRC DST MTU SPORT DPORT: a packet too big of MTU to DST quoting
    # a datagram DST sent from SPORT to SRC's DPORT (Linux sums it)
    src, dst, mtu, sport, dport = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    u = udp6(dst, src, sport, dport, b'x' * 1300)
    quoted = (struct.pack('!IHBB', 0x60000000, len(u), 17, 64) + socket.inet_pton(socket.AF_INET6, dst) +
              socket.inet_pton(socket.AF_INET6, src) + u)[:1232]
    s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    s.bind((src, 0))
    s.sendto(struct.pack('!BBHI', 2, 0, 0, mtu) + quoted, (dst, 0))
    print('sent')
elif cmd == 'hops':
    # hops ADDR PORT COUNT: like echo without answers, each datagram with
    # the hop limit and traffic class it came with, as DATA:HLIM:TCLASS.
    # (IPv4: the TTL and TOS, and the sender's port after a second colon)
    addr, port, n = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    v4 = family(addr) == socket.AF_INET
    s = socket.socket(family(addr), socket.SOCK_DGRAM)
    if v4:
        s.setsockopt(socket.IPPROTO_IP, getattr(socket, 'IP_RECVTTL', 12), 1)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
    else:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVHOPLIMIT, 1)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVTCLASS, 1)
    s.bind((addr, port))

    def one(d, anc, a):
        h = t = -1
        for level, kind, val in anc:
            if v4 and kind == socket.IP_TTL:
                h = val[0] if len(val) == 1 else int.from_bytes(val[:4], sys.byteorder)
            elif v4 and kind == socket.IP_TOS:
                t = val[0]
            elif not v4 and kind == socket.IPV6_HOPLIMIT:
                h = int.from_bytes(val[:4], sys.byteorder)
            elif not v4 and kind == socket.IPV6_TCLASS:
                t = int.from_bytes(val[:4], sys.byteorder)
        return '%s:%d:%d' % (d.decode(), h, t) + (':%d' % a[1] if v4 else '')
    print('got', *receive_each(s, n, one))
elif cmd == 'icmp_listen':
    # icmp_listen SECONDS: the echo requests that came, as SRC:ID:SEQ.
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    s.settimeout(0.2)
    print('ready', flush=True)
    end = time.time() + float(sys.argv[2])
    got = []
    while time.time() < end:
        try:
            d, a = s.recvfrom(4096)
        except socket.timeout:
            continue
        hl = (d[0] & 0x0f) * 4
        t, c, _, ident, seq = struct.unpack('!BBHHH', d[hl:hl + 8])
        if t == 8:
            got.append('%s:%d:%d' % (a[0], ident, seq))
    print('requests', *got)
