# The peer's side of the IPv6 packet-path tests: packets with extension
# headers, fragments and packet-too-big messages as raw frames, and what
# the kernel sends back. Each command prints one line.
import socket, struct, subprocess, sys, time

from inet_raw import cksum, mac_of

ME, KERNEL = '2001:db8::2', '2001:db8::1'

def a6(s):
    return socket.inet_pton(socket.AF_INET6, s)

def icmp6(src, dst, msg):
    ph = a6(src) + a6(dst) + struct.pack('!I3xB', len(msg), 58)
    return msg[:2] + struct.pack('!H', cksum(ph + msg)) + msg[4:]

def echo(src, dst, size=8, seq=1):
    body = bytes((i & 0xff for i in range(size)))
    return icmp6(src, dst, struct.pack('!BBHHH', 128, 0, 0, 0x6b36, seq) + body)

def fixed(nxt, payload, src=ME, dst=KERNEL, plen=None, hlim=64):
    n = len(payload) if plen is None else plen
    return struct.pack('!IHBB', 0x60000000, n, nxt, hlim) + a6(src) + a6(dst) + payload

def opt_hdr(nxt, opts):
    # opts padded to a multiple of 8 with the 2-byte header
    body = opts + b'\0' * ((-(len(opts) + 2)) % 8)
    return bytes([nxt, (len(body) + 2) // 8 - 1]) + body

def case(name):
    """The packet of a named bad-input case."""
    e = echo(ME, KERNEL)
    if name.startswith('opt'):
        # a destination-options header with one option of the given type
        t = int(name[3:5], 16)
        dst = 'ff02::1' if name.endswith('mc') else KERNEL
        return fixed(60, opt_hdr(58, bytes([t, 4, 0, 0, 0, 0])) + echo(ME, dst), dst=dst)
    if name == 'jumbo2':
        jumbo = b'\xc2\x04\x00\x01\x11\x70'
        return fixed(0, opt_hdr(58, jumbo + jumbo) + e, plen=0)
    if name == 'jumboplen':
        return fixed(0, opt_hdr(58, b'\xc2\x04\x00\x01\x11\x70') + e)
    if name == 'ra3':
        return fixed(0, opt_hdr(58, b'\x05\x03\x00\x00\x00') + e)
    if name == 'ralert':
        return fixed(0, opt_hdr(58, b'\x05\x02\x00\x00') + e)
    if name == 'hbhlate':
        return fixed(60, opt_hdr(0, b'\x01\x04\0\0\0\0') + opt_hdr(58, b'\x01\x04\0\0\0\0') + e)
    if name.startswith('rthdr'):
        left = int(name[5:])
        return fixed(43, bytes([58, 2, 0, left, 0, 0, 0, 0]) + a6('2001:db8::99') + e)
    if name == 'unknownnxt':
        return fixed(253, b'\0' * 8)
    if name == 'hlim0':
        return fixed(58, e, hlim=0)
    if name == 'nested':
        # 51 destination-options headers in a row
        chain = b''.join(opt_hdr(60, b'\x01\x04\0\0\0\0') for _ in range(50)) + opt_hdr(58, b'\x01\x04\0\0\0\0')
        return fixed(60, chain + e)
    raise SystemExit('unknown case ' + name)

def frag_header(nxt, off, more, ident):
    return struct.pack('!BBHI', nxt, 0, off | (1 if more else 0), ident)

def fragments(pkt, size, ident=0x1234):
    """The fragments of pkt (a fixed header and what follows), size data bytes each."""
    head, data = pkt[:40], pkt[40:]
    out = []
    for off in range(0, len(data), size):
        part = data[off:off + size]
        more = off + size < len(data)
        h = bytearray(head)
        struct.pack_into('!H', h, 4, 8 + len(part))
        h[6] = 44
        out.append(bytes(h) + frag_header(pkt[6], off, more, ident) + part)
    return out

class link:
    def __init__(self, ifname, kmac):
        self.me = mac_of(ifname)
        self.kmac = bytes.fromhex(kmac.replace(':', ''))
        self.s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
        self.s.bind((ifname, 0))
        self.s.settimeout(0.1)

    def send(self, pkt, dst=None):
        if dst is None:
            dst = b'\x33\x33' + pkt[36:40] if pkt[24] == 0xff else self.kmac
        self.s.send(dst + self.me + b'\x86\xdd' + pkt)

    def frames(self, secs, stop=None):
        """The kernel's IPv6 packets within secs seconds (or until stop says so)."""
        end, got = time.time() + secs, []
        while time.time() < end:
            try:
                f = self.s.recv(65536)
            except socket.timeout:
                continue
            if f[6:12] == self.kmac and f[12:14] == b'\x86\xdd':
                got.append(f[14:])
                if stop is not None and stop(got):
                    break
        return got

def describe(p):
    """One word for a packet from the kernel: an ICMPv6 message, or a fragment."""
    nxt, off = p[6], 40
    if nxt == 44:
        o = struct.unpack('!H', p[42:44])[0]
        return 'f%d%s/%d' % (o & 0xfff8, 'm' if o & 1 else '', struct.unpack('!H', p[4:6])[0])
    if nxt != 58:
        return 'nxt%d' % nxt
    t, c = p[off], p[off + 1]
    if t in (135, 136):
        return None
    if t == 129:
        return 'echo'
    return 'icmp%d/%d/%d' % (t, c, struct.unpack('!I', p[off + 4:off + 8])[0])

cmd = sys.argv[1]
if cmd == 'case':
    # case IF KMAC NAME: the kernel's answers to one packet, or none
    l = link(sys.argv[2], sys.argv[3])
    l.send(case(sys.argv[4]))
    words = [w for w in map(describe, l.frames(1.0, lambda g: any(describe(p) for p in g))) if w]
    print(' '.join(words) if words else 'none')
elif cmd == 'burst':
    # burst IF KMAC NAME N: N packets of a case back to back; the kernel's
    # answers within a second after them and the seconds the burst took
    l = link(sys.argv[2], sys.argv[3])
    pkt, n = case(sys.argv[4]), int(sys.argv[5])
    start = time.time()
    for _ in range(n):
        l.send(pkt)
    took = time.time() - start
    words = [w for w in map(describe, l.frames(1.0)) if w]
    print('%d %.1f' % (len(words), took + 1.0))
elif cmd == 'ping':
    # ping IF KMAC SIZE FRAGSIZE: an echo request of SIZE bytes, sent in
    # fragments of FRAGSIZE data bytes (0: whole); the reply's packets
    l = link(sys.argv[2], sys.argv[3])
    size, fs = int(sys.argv[4]), int(sys.argv[5])
    pkt = fixed(58, echo(ME, KERNEL, size, 7))
    for f in (fragments(pkt, fs) if fs else [pkt]):
        l.send(f)
    def whole(g):
        w = [describe(p) for p in g]
        return 'echo' in w or any(x and x.startswith('f') and 'm' not in x.split('/')[0] for x in w)
    words = [w for w in map(describe, l.frames(3.0, whole)) if w]
    print(' '.join(words) if words else 'none')
elif cmd == 'overlap':
    # overlap IF KMAC: two fragments of one datagram overlapping by 8
    # bytes, then the rest; the kernel's answers within a second
    l = link(sys.argv[2], sys.argv[3])
    pkt = fixed(58, echo(ME, KERNEL, 40, 9))
    data = pkt[40:]
    first = fragments(pkt, 16, 0x77)[0]
    h = bytearray(pkt[:40])
    struct.pack_into('!H', h, 4, 8 + len(data) - 8)
    h[6] = 44
    l.send(first)
    l.send(bytes(h) + frag_header(58, 8, False, 0x77) + data[8:])
    words = [w for w in map(describe, l.frames(1.0)) if w]
    print(' '.join(words) if words else 'none')
elif cmd == 'ptb':
    # ptb IF KMAC MTU: a packet too big about a packet from the kernel to us
    l = link(sys.argv[2], sys.argv[3])
    quoted = fixed(58, echo(KERNEL, ME, 1400), src=KERNEL, dst=ME)[:1232]
    msg = icmp6(ME, KERNEL, struct.pack('!BBHI', 2, 0, 0, int(sys.argv[4])) + quoted)
    l.send(fixed(58, msg))
    print('sent')
elif cmd == 'dad':
    # dad IF SECS TARGET COMMAND...: runs COMMAND (which adds TARGET to the
    # kernel), then the probes for TARGET seen within SECS seconds (seconds
    # since the first) and the advertisement that follows them
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
    s.bind((sys.argv[2], 0))
    s.settimeout(0.1)
    subprocess.run(sys.argv[5:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    target, end, first, words = a6(sys.argv[4]), time.time() + float(sys.argv[3]), None, []
    while time.time() < end:
        try:
            f = s.recv(2048)
        except socket.timeout:
            continue
        except OSError as e:
            # the link went away (the kernel stopped): say so with what came
            words.append('error%d@%.1f' % (e.errno, time.time() - (first or time.time())))
            break
        p = f[14:]
        if f[12:14] != b'\x86\xdd' or len(p) < 64 or p[6] != 58 or p[48:64] != target:
            continue
        if p[40] == 135 and p[8:24] == b'\0' * 16:
            now = time.time()
            first = first or now
            words.append('ns%.1f%s' % (now - first, 'opt' if len(p) > 64 else ''))
        elif p[40] == 136 and p[24:40] == a6('ff02::1') and f[6:12] != mac_of(sys.argv[2]):
            words.append('na%02x' % p[44])
            break
    print(' '.join(words) if words else 'none')
elif cmd == 'mld':
    # mld IF SECS GROUP: "ready" once listening, then the first MLD report
    # for GROUP seen within SECS seconds: "report TYPE hlim H ra|nora SRC"
    # (ra when a hop-by-hop header before it holds the router alert for
    # MLD), or "none"
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
    s.bind((sys.argv[2], 0))
    s.settimeout(0.1)
    print('ready', flush=True)
    group, end, got = a6(sys.argv[4]), time.time() + float(sys.argv[3]), 'none'
    while time.time() < end and got == 'none':
        try:
            f = s.recv(2048)
        except socket.timeout:
            continue
        p = f[14:]
        if f[12:14] != b'\x86\xdd' or len(p) < 48 or f[6:12] == mac_of(sys.argv[2]):
            continue
        nxt, off, ra = p[6], 40, False
        if nxt == 0:
            hlen = (p[41] + 1) * 8
            opts, i = p[42:40 + hlen], 0
            while i < len(opts):
                if opts[i] == 0:
                    i += 1
                    continue
                if i + 1 >= len(opts):
                    break
                if opts[i] == 5 and opts[i + 1] == 2 and opts[i + 2:i + 4] == b'\0\0':
                    ra = True
                i += 2 + opts[i + 1]
            nxt, off = p[40], 40 + hlen
        if nxt != 58 or len(p) < off + 24 or p[off] not in (131, 143):
            continue
        if p[off] == 131 and p[off + 8:off + 24] != group:
            continue
        got = 'report %d hlim %d %s %s' % (p[off], p[7], 'ra' if ra else 'nora',
                                           socket.inet_ntop(socket.AF_INET6, p[8:24]))
    print(got)
elif cmd == 'raw_listen':
    # raw_listen PROTO SECONDS: the first packet of the protocol, as
    # "got SRC DATA".
    s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, int(sys.argv[2]))
    s.settimeout(float(sys.argv[3]))
    print('ready', flush=True)
    try:
        d, a = s.recvfrom(2048)
        print('got', a[0], d.decode(errors='replace'))
    except socket.timeout:
        print('none')
elif cmd == 'raw_send':
    # raw_send DST PROTO DATA: one packet of the protocol from a raw socket.
    s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, int(sys.argv[3]))
    s.sendto(sys.argv[4].encode(), (sys.argv[2], 0))
    print('sent')
elif cmd == 'udpext':
    # udpext IF SPORT DPORT LEFT DATA: a UDP datagram to the kernel behind
    # a hop-by-hop header (PadN), destination options (one unknown option
    # to skip) and a type-0 routing header with LEFT segments left; the
    # kernel's answers (ICMPv6 errors) within a second, or none.
    out = subprocess.run(['ip', '-6', 'neigh', 'show', KERNEL, 'dev', sys.argv[2]],
                         capture_output=True, text=True).stdout.split()
    kmac = out[out.index('lladdr') + 1] if 'lladdr' in out else None
    if kmac is None:
        raise SystemExit('kernel not in the neighbour table')
    l = link(sys.argv[2], kmac)
    sport, dport, left, data = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6].encode()
    n = 8 + len(data)
    ph = a6(ME) + a6(KERNEL) + struct.pack('!I3xB', n, 17)
    udp = struct.pack('!HHHH', sport, dport, n, 0) + data
    udp = udp[:6] + struct.pack('!H', cksum(ph + udp) or 0xffff) + udp[8:]
    hbh = bytes([60, 0, 1, 4, 0, 0, 0, 0])
    dst = bytes([43, 0, 0x1e, 4, 0xaa, 0xbb, 0xcc, 0xdd])
    rh = bytes([17, 2, 0, left, 0, 0, 0, 0]) + a6('2001:db8::99')
    l.send(fixed(0, hbh + dst + rh + udp))
    # the kernel's own reports and solicitations are not answers
    def errors(g):
        return [w for w in map(describe, g) if w and w.startswith('icmp')]
    words = errors(l.frames(1.0, lambda g: errors(g)))
    print(' '.join(words) if words else 'none')
