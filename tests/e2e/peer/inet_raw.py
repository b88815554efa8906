# Raw IPv4 and ARP frames for the peer side of the namespace tests.
import socket, struct, sys, time

def cksum(b):
    if len(b) % 2:
        b += b'\0'
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    s = (s & 0xffff) + (s >> 16)
    s += s >> 16
    return (~s) & 0xffff

def ipv4(src, dst, payload, proto=1, vhl=0x45, total=None, badsum=False):
    hl = (vhl & 0x0f) * 4
    opts = b'\x01' * max(0, hl - 20)
    n = 20 + len(opts) + len(payload) if total is None else total
    h = struct.pack('!BBHHHBBH4s4s', vhl, 0, n, 1, 0, 64, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst)) + opts
    s = cksum(h) ^ (0x1111 if badsum else 0)
    return h[:10] + struct.pack('!H', s) + h[12:] + payload

def echo_req(seq):
    p = struct.pack('!BBHHH', 8, 0, 0, 0x4b34, seq) + b'payload'
    return p[:2] + struct.pack('!H', cksum(p)) + p[4:]

# IPv6 and ICMPv6 of the peer side.
def a6(s):
    return socket.inet_pton(socket.AF_INET6, s)

def icmp6(src, dst, msg):
    ph = a6(src) + a6(dst) + struct.pack('!I3xB', len(msg), 58)
    s = cksum(ph + msg)
    return msg[:2] + struct.pack('!H', s) + msg[4:]

def ipv6(src, dst, payload, hlim=255):
    return struct.pack('!IHBB', 0x60000000, len(payload), 58, hlim) + a6(src) + a6(dst) + payload

# An ICMPv6 echo request from src to dst in an IPv6 packet.
def ipv6_echo(src, dst, seq):
    s6, d6 = socket.inet_pton(socket.AF_INET6, src), socket.inet_pton(socket.AF_INET6, dst)
    body = struct.pack('!BBHHH', 128, 0, 0, 0x4b34, seq) + b'payload'
    pseudo = s6 + d6 + struct.pack('!IxxxB', len(body), 58)
    body = body[:2] + struct.pack('!H', cksum(pseudo + body)) + body[4:]
    return struct.pack('!IHBB', 0x60000000, len(body), 58, 64) + s6 + d6 + body

# The sequence number of an echo reply (ICMP, or ICMPv6 for an IPv6
# packet) of ours from src, with a good checksum; None for anything else.
def echo_reply_seq(p, src):
    if len(p) >= 48 and p[0] >> 4 == 6:
        if p[6] != 58 or p[40] != 129 or socket.inet_ntop(socket.AF_INET6, p[8:24]) != src:
            return None
        body = p[40:40 + struct.unpack('!H', p[4:6])[0]]
        if struct.unpack('!H', body[4:6])[0] != 0x4b34 or cksum(p[8:40] + struct.pack('!IxxxB', len(body), 58) + body):
            return None
        return struct.unpack('!H', body[6:8])[0]
    if len(p) < 20 or p[0] >> 4 != 4:
        return None
    hl = (p[0] & 0x0f) * 4
    if len(p) < hl + 8 or p[9] != 1:
        return None
    t, c, _, ident, seq = struct.unpack('!BBHHH', p[hl:hl + 8])
    if t == 0 and ident == 0x4b34 and socket.inet_ntoa(p[12:16]) == src and cksum(p[hl:]) == 0:
        return seq
    return None

def solicited(target):
    t = a6(target)
    return socket.inet_ntop(socket.AF_INET6, bytes.fromhex('ff02' + '00' * 9 + '01ff') + t[13:])

def group_mac(dst):
    return b'\x33\x33' + a6(dst)[12:]

def mac_of(ifname):
    return bytes.fromhex(open('/sys/class/net/%s/address' % ifname).read().strip().replace(':', ''))

def arp_frame(ifname, op, spa, tpa, dst=b'\xff' * 6, hrd=1, pro=0x0800, hln=6, pln=4, tha=b'\0' * 6):
    me = mac_of(ifname)
    a = struct.pack('!HHBBH', hrd, pro, hln, pln, op) + me + socket.inet_aton(spa) + tha + socket.inet_aton(tpa)
    return dst + me + b'\x08\x06' + a

def send_burst(s, packets, addr):
    # Packets sent back to back through socket s to addr (a sendto address).
    # Linux holds the packets for a neighbour it is still resolving and, once
    # the answer comes, sends them with its lock dropped between each, so one
    # sent meanwhile can pass those still held: the first goes alone, and the
    # rest once a capture socket has seen it leave (at most a second).
    if len(packets) < 2:
        for p in packets:
            s.sendto(p, addr)
        return
    fam = s.family
    dst = socket.inet_pton(fam, addr[0])
    w = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    w.settimeout(0.1)
    s.sendto(packets[0], addr)
    end = time.time() + 1
    try:
        while time.time() < end:
            try:
                f, a = w.recvfrom(2048)
            except socket.timeout:
                continue
            if a[2] != socket.PACKET_OUTGOING or len(f) < 14:
                continue
            et = struct.unpack('!H', f[12:14])[0]
            if (et == 0x0800 and fam == socket.AF_INET and f[30:34] == dst) or \
                    (et == 0x86dd and fam == socket.AF_INET6 and f[38:54] == dst):
                break
    finally:
        w.close()
    for p in packets[1:]:
        s.sendto(p, addr)

def frames_for(s, secs):
    # The frames socket s (with a short time-out) receives within secs seconds.
    end = time.time() + secs
    while time.time() < end:
        try:
            yield s.recv(4096)
        except socket.timeout:
            continue
