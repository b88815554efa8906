# The peer's side of tagged frames: ARP requests with one tag toward the
# kernel, and the tag its answer came with (Linux moves a received tag out
# of the frame into the packet's auxiliary data); IPv6 over a tag: echo
# requests with the neighbour discovery around them, and a host that
# answers the kernel's solicitations and waits for its datagram.
import socket, struct, sys, time

from inet_raw import *

SOL_PACKET, PACKET_AUXDATA = 263, 8
TP_STATUS_VLAN_VALID, TP_STATUS_VLAN_TPID_VALID = 0x10, 0x40

def tagged(frame, tpid, vid):
    return frame[:12] + struct.pack('!HH', tpid, vid) + frame[12:]

# The tag of a received frame: inline, or from the auxiliary data.
def tag_of(data, anc):
    t = struct.unpack('!H', data[12:14])[0]
    if t in (0x8100, 0x88a8):
        return t, struct.unpack('!H', data[14:16])[0] & 0xfff, data[:12] + data[16:]
    for level, kind, val in anc:
        if level == SOL_PACKET and kind == PACKET_AUXDATA and len(val) >= 20:
            status, _, _, _, _, tci, tpid = struct.unpack('IIIHHHH', val[:20])
            if status & TP_STATUS_VLAN_VALID:
                return (tpid if status & TP_STATUS_VLAN_TPID_VALID else 0x8100), tci & 0xfff, data
    return 0, 0, data

def tagged_socket(ifname):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    s.bind((ifname, 0))
    s.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
    s.settimeout(0.2)
    return s

# The next frame of an ether type that came in before end, with its tag:
# (tpid, vid, untagged frame), or None.
def next_frame(s, end, etype, least):
    while time.time() < end:
        try:
            data, anc, _, a = s.recvmsg(2048, 256)
        except socket.timeout:
            continue
        if a[2] == socket.PACKET_OUTGOING:
            continue
        t, v, plain = tag_of(data, anc)
        if len(plain) >= least and plain[12:14] == struct.pack('!H', etype):
            return t, v, plain
    return None

def next_ipv6(s, end):
    return next_frame(s, end, 0x86dd, 54)

def icmp6_type(f):
    return f[54] if f[20] == 58 and len(f) > 54 else None

# A solicited, overriding advertisement of target for the frame f's sender.
def advert(me, f, target):
    src, dst = target, socket.inet_ntop(socket.AF_INET6, f[22:38])
    msg = icmp6(src, dst, struct.pack('!BBHI', 136, 0, 0, 0x60000000) + a6(target) + b'\x02\x01' + me)
    return f[6:12] + me + b'\x86\xdd' + ipv6(src, dst, msg)

# Answers f when it solicits target; whether it did.
def answer_ns(s, me, f, target, tpid, vid):
    if icmp6_type(f) != 135 or f[62:78] != a6(target):
        return False
    s.send(tagged(advert(me, f, target), tpid, vid))
    return True

def mac_text(b):
    return ':'.join('%02x' % x for x in b)

cmd = sys.argv[1]
if cmd == 'ping6':
    # ping6 IF TPID VID SRC DST: solicits DST with a tagged solicitation,
    # then sends a tagged echo request to the advertised MAC, answering
    # the kernel's solicitations for SRC; prints "reply MAC tag TPID VID
    # na TPID VID" (the tags of the echo reply and the advertisement) or
    # "reply none" / "na none".
    ifname, tpid, vid, src, dst = sys.argv[2], int(sys.argv[3], 16), int(sys.argv[4]), sys.argv[5], sys.argv[6]
    me = mac_of(ifname)
    s = tagged_socket(ifname)
    group = solicited(dst)
    ns = icmp6(src, group, struct.pack('!BBHI', 135, 0, 0, 0) + a6(dst) + b'\x01\x01' + me)
    kmac, na = None, 'na none'
    for attempt in range(3):
        s.send(tagged(group_mac(group) + me + b'\x86\xdd' + ipv6(src, group, ns), tpid, vid))
        end = time.time() + 1.5
        while kmac is None:
            r = next_ipv6(s, end)
            if r is None:
                break
            t, v, f = r
            if icmp6_type(f) == 136 and f[62:78] == a6(dst) and len(f) >= 86 and f[78] == 2:
                kmac, na = f[80:86], 'na %04x %d' % (t, v)
        if kmac is not None:
            break
    if kmac is None:
        print(na)
        sys.exit(0)
    got = 'reply none'
    for seq in range(1, 4):
        echo = icmp6(src, dst, struct.pack('!BBHHH', 128, 0, 0, 0x4b37, seq) + b'vlan-six')
        s.send(tagged(kmac + me + b'\x86\xdd' + ipv6(src, dst, echo, 64), tpid, vid))
        end = time.time() + 1.5
        while got == 'reply none':
            r = next_ipv6(s, end)
            if r is None:
                break
            t, v, f = r
            if answer_ns(s, me, f, src, tpid, vid):
                continue
            if icmp6_type(f) == 129 and f[58:60] == b'\x4b\x37' and f[22:38] == a6(dst):
                got = 'reply %s tag %04x %d' % (mac_text(f[6:12]), t, v)
        if got != 'reply none':
            break
    print(got + ' ' + na)
elif cmd == 'echo4':
    # echo4 IF TPID VID DSTMAC SRC DST SIZE SECONDS: one tagged echo request
    # of SIZE payload bytes with DF set; prints "reply whole LEN" (the reply
    # came as one packet of LEN bytes), "reply fragments" (it came in
    # pieces) or "reply none".
    ifname, tpid, vid, dmac, src, dst, size, secs = sys.argv[2], int(sys.argv[3], 16), int(sys.argv[4]), \
        bytes.fromhex(sys.argv[5].replace(':', '')), sys.argv[6], sys.argv[7], int(sys.argv[8]), float(sys.argv[9])
    me = mac_of(ifname)
    s = tagged_socket(ifname)
    body = struct.pack('!BBHHH', 8, 0, 0, 0x4b36, 1) + bytes(size)
    body = body[:2] + struct.pack('!H', cksum(body)) + body[4:]
    h = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(body), 7, 0x4000, 64, 1, 0, socket.inet_aton(src),
                    socket.inet_aton(dst))
    h = h[:10] + struct.pack('!H', cksum(h)) + h[12:]
    s.send(tagged(dmac + me + b'\x08\x00' + h + body, tpid, vid))
    end, said = time.time() + secs, 'reply none'
    while time.time() < end:
        got = next_frame(s, end, 0x0800, 34)
        if got is None:
            break
        p = got[2][14:]
        if p[9] != 1 or p[12:16] != socket.inet_aton(dst):
            continue
        off = struct.unpack('!H', p[6:8])[0]
        if off & 0x3fff:
            said = 'reply fragments'
            break
        if p[20] == 0:
            said = 'reply whole %d' % struct.unpack('!H', p[2:4])[0]
            break
    print(said)

elif cmd == 'serve6':
    # serve6 IF TPID VID ADDR PORT SECS: prints ready, then answers tagged
    # solicitations for ADDR until a UDP datagram to ADDR and PORT comes;
    # prints "udp MAC tag TPID VID ns TPID VID" (the datagram's sender and
    # tag, the tag of the solicitation answered first) or "udp none".
    ifname, tpid, vid, addr, port, secs = sys.argv[2], int(sys.argv[3], 16), int(sys.argv[4]), sys.argv[5], \
        int(sys.argv[6]), float(sys.argv[7])
    me = mac_of(ifname)
    s = tagged_socket(ifname)
    print('ready', flush=True)
    end, ns, got = time.time() + secs, 'ns none', 'udp none'
    while got == 'udp none':
        r = next_ipv6(s, end)
        if r is None:
            break
        t, v, f = r
        # only what reaches this host through the tag is answered
        if (t, v) == (tpid, vid) and answer_ns(s, me, f, addr, tpid, vid):
            if ns == 'ns none':
                ns = 'ns %04x %d' % (t, v)
            continue
        if f[20] == 17 and f[38:54] == a6(addr) and len(f) >= 62 and struct.unpack('!H', f[56:58])[0] == port:
            got = 'udp %s tag %04x %d' % (mac_text(f[6:12]), t, v)
    print(got + ' ' + ns, flush=True)
elif cmd == 'arp':
    # arp IF TPID VID SENDER TARGET: a tagged request; prints
    # "is-at MAC tag TPID VID" of the answer, or "is-at none".
    ifname, tpid, vid, spa, tpa = sys.argv[2], int(sys.argv[3], 16), int(sys.argv[4]), sys.argv[5], sys.argv[6]
    s = tagged_socket(ifname)
    req = arp_frame(ifname, 1, spa, tpa)
    got = 'is-at none'
    for attempt in range(3):
        s.send(tagged(req, tpid, vid) + b'\0' * 14)
        end = time.time() + 1.5
        while got == 'is-at none':
            r = next_frame(s, end, 0x0806, 42)
            if r is None:
                break
            t, v, plain = r
            if struct.unpack('!H', plain[20:22])[0] != 2 or socket.inet_ntoa(plain[28:32]) != tpa:
                continue
            got = 'is-at %s tag %04x %d' % (mac_text(plain[22:28]), t, v)
        if got != 'is-at none':
            break
    print(got)
