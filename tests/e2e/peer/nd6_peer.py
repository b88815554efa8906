# The peer's side of the IPv6 namespace tests: raw neighbour-discovery and
# echo frames. Each command prints one line of results.
import socket, struct, sys, time

from inet_raw import cksum, mac_of, a6, icmp6, ipv6, solicited, group_mac

def options(kind, me):
    slla = b'\x01\x01' + me
    if kind == 'slla':
        return slla
    if kind == 'zero':
        return slla + b'\x14\x00' + b'\0' * 6
    if kind == 'many':
        # the source's address and ten of a kind nobody reads
        return slla + b''.join(b'\x14\x01' + b'\0' * 6 for _ in range(10))
    return b''

cmd = sys.argv[1]
if cmd == 'ns':
    # ns IF SRC TARGET HLIM OPTS: a multicast solicitation for TARGET; the
    # advertisement that answers it (its flags in hex and its target
    # link-layer address) or none.
    ifname, src, target, hlim, kind = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6]
    me = mac_of(ifname)
    dst = solicited(target)
    msg = icmp6(src, dst, struct.pack('!BBHI', 135, 0, 0, 0) + a6(target) + options(kind, me))
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
    s.bind((ifname, 0))
    s.settimeout(0.2)
    s.send(group_mac(dst) + me + b'\x86\xdd' + ipv6(src, dst, msg, hlim))
    end, ans = time.time() + 2, 'none'
    while time.time() < end and ans == 'none':
        try:
            f = s.recv(2048)
        except socket.timeout:
            continue
        if len(f) >= 14 + 40 + 24 and f[12:14] == b'\x86\xdd' and f[20] == 58 and f[54] == 136 \
                and f[62:78] == a6(target) and f[38:54] == a6(src) and f[21] == 255:
            tlla = f[80:86].hex(':') if len(f) >= 86 and f[78] == 2 else 'none'
            ans = 'na %02x %s' % (f[58], tlla)
    print(ans)
elif cmd == 'echo':
    # echo IF DSTMAC SRC DST: one echo request from SRC; prints sent.
    ifname, dmac, src, dst = sys.argv[2], bytes.fromhex(sys.argv[3].replace(':', '')), sys.argv[4], sys.argv[5]
    me = mac_of(ifname)
    msg = icmp6(src, dst, struct.pack('!BBHHH', 128, 0, 0, 0x4b36, 1) + b'payload')
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
    s.bind((ifname, 0))
    s.send(dmac + me + b'\x86\xdd' + ipv6(src, dst, msg, 64))
    print('sent')
elif cmd == 'ra':
    # ra IF SRC CHLIM [HLIM REACHABLE RETRANS LIFETIME OPTS [DST]]: a router
    # advertisement (to all nodes, or the group DST) with the given current hop
    # limit, reachable time and retransmission timer (ms), router lifetime
    # (s) and options: slla (the source's link-layer address), prefix (and
    # a prefix 2001:db8:77::/64, on-link and autonomous), mtu (and an MTU
    # of 1280), zero (and an option of length 0), none; prints sent.
    ifname, src, chlim = sys.argv[2], sys.argv[3], int(sys.argv[4])
    hlim, reachable, retrans, lifetime, kind = 255, 0, 0, 1800, 'slla'
    dst = 'ff02::1'
    if len(sys.argv) > 5:
        hlim, reachable, retrans, lifetime = (int(v) for v in sys.argv[5:9])
        kind = sys.argv[9]
        if len(sys.argv) > 10:
            dst = sys.argv[10]
    me = mac_of(ifname)
    opts = options('slla' if kind in ('prefix', 'mtu') else kind, me)
    if kind == 'prefix':
        opts += struct.pack('!BBBBIII', 3, 4, 64, 0xc0, 86400, 14400, 0) + a6('2001:db8:77::')
    elif kind == 'mtu':
        opts += struct.pack('!BBHI', 5, 1, 0, 1280)
    msg = icmp6(src, dst, struct.pack('!BBHBBHII', 134, 0, 0, chlim, 0, lifetime, reachable, retrans) + opts)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
    s.bind((ifname, 0))
    s.send(group_mac(dst) + me + b'\x86\xdd' + ipv6(src, dst, msg, hlim))
    print('sent')
elif cmd == 'msg':
    # msg IF SRC DST TYPE: a router solicitation (133, with the source's
    # link-layer address) or a redirect (137, target and destination SRC)
    # to the group DST, hop limit 255; prints sent.
    ifname, src, dst, kind = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
    me = mac_of(ifname)
    body = options('slla', me) if kind == 133 else a6(src) + a6(src)
    msg = icmp6(src, dst, struct.pack('!BBHI', kind, 0, 0, 0) + body)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
    s.bind((ifname, 0))
    s.send(group_mac(dst) + me + b'\x86\xdd' + ipv6(src, dst, msg, 255))
    print('sent')
elif cmd == 'transit':
    # transit IF DSTMAC SRC DST: a packet from SRC to DST handed to the
    # kernel's MAC to forward; prints the redirect that comes back (its
    # target, destination, target link-layer address, and the length and
    # first byte of the quoted packet) or none.
    ifname, dmac, src, dst = sys.argv[2], bytes.fromhex(sys.argv[3].replace(':', '')), sys.argv[4], sys.argv[5]
    me = mac_of(ifname)
    payload = b'x' * 60
    pkt = struct.pack('!IHBB', 0x60000000, len(payload), 59, 64) + a6(src) + a6(dst) + payload
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
    s.bind((ifname, 0))
    s.settimeout(0.5)
    s.send(dmac + me + b'\x86\xdd' + pkt)
    out = 'none'
    end = time.time() + 5
    while time.time() < end:
        try:
            f = s.recv(2048)
        except socket.timeout:
            continue
        ip = f[14:]
        if len(ip) < 88 or ip[6] != 58 or ip[40] != 137:
            continue
        nt = lambda b: socket.inet_ntop(socket.AF_INET6, b)
        target, rdst, opts = nt(ip[48:64]), nt(ip[64:80]), ip[80:]
        tlla, quoted = '-', '-'
        while len(opts) >= 8 and opts[1] > 0:
            n = opts[1] * 8
            if opts[0] == 2:
                tlla = ':'.join('%02x' % b for b in opts[2:8])
            elif opts[0] == 4:
                quoted = '%d:%x' % (n - 8, opts[8] >> 4)
            opts = opts[n:]
        out = 'redirect %s %s %s %s hlim %d' % (target, rdst, tlla, quoted, ip[7])
        break
    print(out)
