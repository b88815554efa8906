# The peer's side of the IPv4 options and forwarding tests: packets with
# options (or in transit) toward the kernel from a raw link socket, and what
# comes back. Each command prints one line per case.
import socket, struct, sys, time

from inet_raw import cksum, mac_of

PEER, KERNEL = '192.0.2.2', '192.0.2.1'


def ip_packet(src, dst, payload, proto=1, ttl=64, ident=0x5151, opts=b''):
    hl = 20 + len(opts)
    h = struct.pack('!BBHHHBBH4s4s', 0x40 | (hl // 4), 0, hl + len(payload), ident, 0, ttl, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst)) + opts
    return h[:10] + struct.pack('!H', cksum(h)) + h[12:] + payload


def echo(ident):
    p = struct.pack('!BBHHH', 8, 0, 0, ident, 1) + b'opt-probe'
    return p[:2] + struct.pack('!H', cksum(p)) + p[4:]


def udp(sport=40000, dport=33434, data=b'transit-data'):
    return struct.pack('!HHHH', sport, dport, 8 + len(data), 0) + data


def pad(o):
    return o + b'\x00' * (-len(o) % 4)


A = socket.inet_aton
# name: (options, payload kind, destination)
CASES = {
    'rr': (pad(bytes([7, 11, 4]) + b'\0' * 8), 'echo', KERNEL),
    'rr_full': (pad(bytes([7, 7, 8]) + A('198.51.100.1')), 'echo', KERNEL),
    'ts': (bytes([68, 12, 5, 0]) + b'\0' * 8, 'echo', KERNEL),
    'ts_addr': (bytes([68, 12, 5, 1]) + b'\0' * 8, 'echo', KERNEL),
    'ts_prespec': (bytes([68, 20, 5, 3]) + A(KERNEL) + b'\0' * 4 + A('198.51.100.1') + b'\0' * 4, 'echo', KERNEL),
    'ts_full': (bytes([68, 8, 9, 0x20]) + b'\0' * 4, 'echo', KERNEL),
    'ts_flag2': (bytes([68, 12, 5, 2]) + b'\0' * 8, 'echo', KERNEL),
    'ts_overflow': (bytes([68, 8, 9, 0xf0]) + b'\0' * 4, 'echo', KERNEL),
    'len0': (bytes([1, 7, 0, 0]), 'echo', KERNEL),
    'len_past': (bytes([7, 9, 4, 0]), 'echo', KERNEL),
    'rr_ptr3': (pad(bytes([7, 7, 3]) + b'\0' * 4), 'echo', KERNEL),
    'two_rr': (bytes([7, 3, 4, 7, 3, 4, 0, 0]), 'echo', KERNEL),
    'lsrr_local': (pad(bytes([1, 131, 7, 4]) + A('198.51.100.1')), 'echo', KERNEL),
    'lsrr_transit': (pad(bytes([1, 131, 7, 4]) + A('198.51.100.1')), 'udp', '198.51.100.7'),
    'ra': (bytes([148, 4, 0, 0]), 'echo', KERNEL),
    'ra_len': (bytes([148, 3, 0, 1]), 'echo', KERNEL),
}


def link(ifname):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    s.bind((ifname, 0))
    s.settimeout(0.2)
    return s


def frames(s, secs, keep):
    out = []
    until = time.time() + secs
    while time.time() < until:
        try:
            f, addr = s.recvfrom(4096)
        except socket.timeout:
            continue
        if addr[2] == socket.PACKET_OUTGOING or len(f) < 34 or f[12:14] != b'\x08\x00':
            continue
        ip = f[14:]
        if cksum(ip[:(ip[0] & 0x0f) * 4]) != 0:
            continue
        r = keep(f, ip)
        if r is not None:
            out.append(r)
    return out


def answer_of(ip, ident):
    # "echo OPTIONS-HEX" for the reply to the echo of ident, "icmp T C PTR"
    # for an error quoting the packet of ident, else None.
    hl = (ip[0] & 0x0f) * 4
    n = struct.unpack('!H', ip[2:4])[0]
    if ip[9] != 1 or ip[16:20] != A(PEER):
        return None
    msg = ip[hl:n]
    if len(msg) < 8 or cksum(msg) != 0:
        return None
    if msg[0] == 0 and struct.unpack('!H', msg[4:6])[0] == ident:
        return 'echo %s' % ip[20:hl].hex()
    if msg[0] in (3, 5, 11, 12) and len(msg) >= 8 + 20 and struct.unpack('!H', msg[12:14])[0] == ident:
        if msg[0] == 5:
            return 'icmp 5 %d %s' % (msg[1], socket.inet_ntoa(msg[4:8]))
        return 'icmp %d %d %d' % (msg[0], msg[1], msg[4])
    return None


def transit_of(ip, ident, dst):
    # "fwd TTL" for the forwarded packet of ident.
    if ip[9] == 17 and ip[16:20] == A(dst) and struct.unpack('!H', ip[4:6])[0] == ident:
        return 'fwd %d' % ip[8]
    return None


cmd = sys.argv[1]
if cmd == 'probe':
    # probe IF DSTMAC CASE...: one packet per case, back to back; then per
    # case "CASE ANSWER..." (the kernel's answers in the order they came) or
    # "CASE none".
    ifname, dmac, cases = sys.argv[2], bytes.fromhex(sys.argv[3].replace(':', '')), sys.argv[4:]
    s = link(ifname)
    sent = {}
    for i, case in enumerate(cases):
        ident = 0x6100 + i
        opts, kind, dst = CASES[case]
        body = echo(ident) if kind == 'echo' else udp()
        pkt = ip_packet(PEER, dst, body, proto=1 if kind == 'echo' else 17, ident=ident, opts=opts)
        sent[ident] = (case, dst)
        s.send(dmac + mac_of(ifname) + b'\x08\x00' + pkt)

    def keep(f, ip):
        for ident, (case, dst) in sent.items():
            r = answer_of(ip, ident) or transit_of(ip, ident, dst)
            if r is not None:
                return ident, r
        return None
    got = frames(s, 2, keep)
    for ident, (case, dst) in sent.items():
        rs = [r for i, r in got if i == ident]
        print(case, ' '.join(rs) if rs else 'none')
elif cmd == 'transit':
    # transit IF DSTMAC DST TTL N: N UDP packets to DST through the kernel;
    # "fwd TTL..." for the forwarded copies and "icmp ..." for its answers,
    # in the order they came, or "none".
    ifname, dmac, dst, ttl, n = sys.argv[2], bytes.fromhex(sys.argv[3].replace(':', '')), sys.argv[4], \
        int(sys.argv[5]), int(sys.argv[6])
    s = link(ifname)
    ident = 0x6200
    for i in range(n):
        s.send(dmac + mac_of(ifname) + b'\x08\x00' + ip_packet(PEER, dst, udp(), proto=17, ttl=ttl, ident=ident))
    got = frames(s, 2, lambda f, ip: answer_of(ip, ident) or transit_of(ip, ident, dst))
    print(' '.join(got) if got else 'none')
elif cmd == 'ra_udp':
    # ra_udp IF DSTMAC DST DPORT DATA: one UDP datagram with a router alert
    # (value 0) to DST through the kernel's link.
    ifname, dmac, dst, dport, data = sys.argv[2], bytes.fromhex(sys.argv[3].replace(':', '')), sys.argv[4], \
        int(sys.argv[5]), sys.argv[6].encode()
    s = link(ifname)
    s.send(dmac + mac_of(ifname) + b'\x08\x00' +
           ip_packet(PEER, dst, udp(dport=dport, data=data), proto=17, ident=0x6300, opts=bytes([148, 4, 0, 0])))
    print('sent')
