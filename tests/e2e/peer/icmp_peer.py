# The peer's side of the ICMP tests: frames toward the kernel from a raw
# link socket, the ICMP messages the kernel sends back, and a capture of
# them for tshark. Each command prints one line of results.
import os, socket, struct, sys, time

from inet_raw import *

PEER, KERNEL = '192.0.2.2', '192.0.2.1'
BCAST_MAC = b'\xff' * 6


def udp(sport=40000, dport=33434, data=b'probe-data'):
    return struct.pack('!HHHH', sport, dport, 8 + len(data), 0) + data


def icmp_msg(t, c, rest=b'\0\0\0\0', body=b''):
    p = struct.pack('!BBH', t, c, 0) + rest + body
    return p[:2] + struct.pack('!H', cksum(p)) + p[4:]


def ip_packet(src, dst, payload, proto=17, ttl=64, ident=0x5151, off=0, opts=b''):
    hl = 20 + len(opts)
    h = struct.pack('!BBHHHBBH4s4s', 0x40 | (hl // 4), 0, hl + len(payload), ident, off, ttl, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst)) + opts
    return h[:10] + struct.pack('!H', cksum(h)) + h[12:] + payload


# name: (destination MAC kind, packet builder). Each packet carries its own
# IP identifier so that the error quoting it can be told apart.
def case_packet(name, ident):
    quoted = ip_packet(KERNEL, PEER, udp(), ttl=1)
    cases = {
        'ttl0_local': ('unicast', lambda: ip_packet(PEER, KERNEL, udp(), ttl=0, ident=ident)),
        'ttl0_echo': ('unicast', lambda: ip_packet(PEER, KERNEL, echo_req(1), proto=1, ttl=0, ident=ident)),
        'ttl0_first_frag': ('unicast', lambda: ip_packet(PEER, KERNEL, udp(), ttl=0, ident=ident, off=0x2000)),
        'ttl1_transit': ('unicast', lambda: ip_packet(PEER, '198.51.100.7', udp(), ttl=1, ident=ident)),
        'ttl0_transit': ('unicast', lambda: ip_packet(PEER, '198.51.100.7', udp(), ttl=0, ident=ident)),
        'transit': ('unicast', lambda: ip_packet(PEER, '198.51.100.7', udp(), ttl=64, ident=ident)),
        'reject': ('unicast', lambda: ip_packet(PEER, '203.0.113.9', udp(), ttl=64, ident=ident)),
        'reject_ttl1': ('unicast', lambda: ip_packet(PEER, '203.0.113.9', udp(), ttl=1, ident=ident)),
        # never answered
        'ttl0_error': ('unicast', lambda: ip_packet(PEER, KERNEL, icmp_msg(3, 1, body=quoted[:28]), proto=1,
                                                    ttl=0, ident=ident)),
        'ttl0_later_frag': ('unicast', lambda: ip_packet(PEER, KERNEL, udp(), ttl=0, ident=ident, off=0x2001)),
        'ttl0_link_bcast': ('bcast', lambda: ip_packet(PEER, KERNEL, udp(), ttl=0, ident=ident)),
        'ttl0_to_group': ('unicast', lambda: ip_packet(PEER, '224.0.0.9', udp(), ttl=0, ident=ident)),
        'ttl0_to_bcast': ('unicast', lambda: ip_packet(PEER, '255.255.255.255', udp(), ttl=0, ident=ident)),
        'ttl0_to_subnet_bcast': ('unicast', lambda: ip_packet(PEER, '192.0.2.255', udp(), ttl=0, ident=ident)),
        'ttl0_from_bcast': ('unicast', lambda: ip_packet('255.255.255.255', KERNEL, udp(), ttl=0, ident=ident)),
        'ttl0_from_group': ('unicast', lambda: ip_packet('224.0.0.5', KERNEL, udp(), ttl=0, ident=ident)),
    }
    kind, build = cases[name]
    return kind, build()


def pcap_header():
    return struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1)


def pcap_record(frame):
    t = time.time()
    return struct.pack('<IIII', int(t), int((t % 1) * 1e6), len(frame), len(frame)) + frame


def link(ifname):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
    s.bind((ifname, 0))
    s.settimeout(0.2)
    return s


def icmp_from_kernel(f):
    # (type, code, source, TTL, the quoted identifier or None, the ICMP
    # message) of an IPv4 ICMP frame from the kernel to the peer, or None.
    if len(f) < 14 + 28 or f[12:14] != b'\x08\x00':
        return None
    ip = f[14:]
    hl = (ip[0] & 0x0f) * 4
    if ip[9] != 1 or ip[16:20] != socket.inet_aton(PEER):
        return None
    n = struct.unpack('!H', ip[2:4])[0]
    msg = ip[hl:n]
    if len(msg) < 8 or cksum(msg) != 0 or cksum(ip[:hl]) != 0:
        return None
    ident = struct.unpack('!H', msg[12:14])[0] if len(msg) >= 8 + 20 else None
    return msg[0], msg[1], socket.inet_ntoa(ip[12:16]), ip[8], ident, msg


def collect(s, idents, secs):
    # The kernel's errors quoting packets of the identifiers, for secs
    # seconds: {identifier: [error...]} and the frames they came in.
    got, frames = {}, []
    until = time.time() + secs
    while time.time() < until:
        try:
            f = s.recv(4096)
        except socket.timeout:
            continue
        r = icmp_from_kernel(f)
        if r is not None and r[0] in (3, 5, 11, 12) and r[4] in idents:
            got.setdefault(r[4], []).append(r)
            frames.append(f)
    return got, frames


cmd = sys.argv[1]
if cmd == 'probe':
    # probe IF DSTMAC PCAP CASE...: one frame of each CASE, back to back;
    # then a line per case: "CASE icmp TYPE CODE SRC TTL QUOTED COUNT" for
    # the kernel's errors that quote it, or "CASE none". The error frames
    # are written to PCAP.
    ifname, dmac, pcap, cases = sys.argv[2], bytes.fromhex(sys.argv[3].replace(':', '')), sys.argv[4], sys.argv[5:]
    s = link(ifname)
    sent = {}
    for i, case in enumerate(cases):
        ident = 0x6000 + i
        kind, pkt = case_packet(case, ident)
        sent[ident] = (case, pkt)
        s.send((BCAST_MAC if kind == 'bcast' else dmac) + mac_of(ifname) + b'\x08\x00' + pkt)
    got, frames = collect(s, sent, 2)
    with open(pcap, 'wb') as f:
        f.write(pcap_header() + b''.join(pcap_record(x) for x in frames))
    for ident, (case, pkt) in sent.items():
        if ident not in got:
            print(case, 'none')
            continue
        t, c, src, ttl, _, msg = got[ident][0]
        q = msg[8:]
        # the quote: the whole header and 8 bytes, byte for byte
        qhl = (q[0] & 0x0f) * 4
        same = q == pkt[:qhl + 8]
        print(case, 'icmp %d %d %s %d %s %d' % (t, c, src, ttl, 'quoted' if same else 'misquoted', len(got[ident])))
elif cmd == 'flood':
    # flood IF DSTMAC N: N TTL-0 packets back to back; the errors that came
    # back and the seconds the sending took.
    ifname, dmac, n = sys.argv[2], bytes.fromhex(sys.argv[3].replace(':', '')), int(sys.argv[4])
    s = link(ifname)
    hdr = dmac + mac_of(ifname) + b'\x08\x00'
    t0 = time.time()
    for i in range(n):
        s.send(hdr + ip_packet(PEER, KERNEL, udp(), ttl=0, ident=0x7000))
    took = time.time() - t0
    got, _ = collect(s, {0x7000}, 2)
    print('answers %d took %d' % (len(got.get(0x7000, [])), int(took) + 1))
elif cmd == 'icmp':
    # icmp IF DSTMAC TYPE:CODE:WORD...: ICMP messages of TYPE and CODE (the
    # second word WORD, in hex) quoting a packet the kernel sent.
    ifname, dmac = sys.argv[2], bytes.fromhex(sys.argv[3].replace(':', ''))
    quoted = ip_packet(KERNEL, '198.51.100.7', udp(), ttl=63)
    s = link(ifname)
    for spec in sys.argv[4:]:
        t, c, word = spec.split(':')
        s.send(dmac + mac_of(ifname) + b'\x08\x00' +
               ip_packet(PEER, KERNEL, icmp_msg(int(t), int(c), bytes.fromhex(word), quoted[:28]), proto=1))
    print('sent')
elif cmd == 'request':
    # request IF DSTMAC DST TYPE LEN [WAIT]: an ICMP request (timestamp,
    # mask) of LEN bytes; the reply within WAIT seconds (default 2) as
    # "reply TYPE SRC DST TTL HEX" or "none".
    ifname, dmac, dst, t, n = sys.argv[2], bytes.fromhex(sys.argv[3].replace(':', '')), sys.argv[4], \
        int(sys.argv[5]), int(sys.argv[6])
    wait = float(sys.argv[7]) if len(sys.argv) > 7 else 2.0
    body = struct.pack('!HH', 0x4b34, 7) + b'\0' * (n - 8)
    s = link(ifname)
    s.send((BCAST_MAC if dst == '255.255.255.255' else dmac) + mac_of(ifname) + b'\x08\x00' +
           ip_packet(PEER, dst, icmp_msg(t, 0, body[:4], body[4:]), proto=1))
    end = time.time() + wait
    ans = 'none'
    while time.time() < end and ans == 'none':
        try:
            f = s.recv(4096)
        except socket.timeout:
            continue
        if len(f) < 34 or f[12:14] != b'\x08\x00' or f[14 + 9] != 1:
            continue
        ip = f[14:]
        hl = (ip[0] & 0x0f) * 4
        msg = ip[hl:struct.unpack('!H', ip[2:4])[0]]
        if len(msg) >= 8 and msg[0] == t + 1 and msg[4:6] == b'\x4b\x34' and cksum(msg) == 0:
            ans = 'reply %d %s %s %d %s' % (msg[0], socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20]),
                                           ip[8], msg[8:].hex())
    print(ans)
