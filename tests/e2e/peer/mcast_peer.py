# The peer's side of the IPv4 multicast tests: group datagrams to and from
# the kernel, and the IGMP messages the kernel sends, watched on the link
# (with queries sent to it on request). Each command prints its results as
# lines.
import socket, struct, sys, time

from inet_raw import cksum, mac_of


def igmp_of(f):
    # (type, group, destination, TTL, router alert) of an IGMP frame, or None.
    if len(f) < 14 + 20 + 8 or f[12:14] != b'\x08\x00':
        return None
    ip = f[14:]
    hl = (ip[0] & 0x0f) * 4
    if ip[9] != 2 or cksum(ip[:hl]) != 0:
        return None
    msg = ip[hl:hl + 8]
    if len(msg) < 8 or cksum(msg) != 0:
        return None
    ra = ip[20:24] == b'\x94\x04\x00\x00'
    return msg[0], socket.inet_ntoa(msg[4:8]), socket.inet_ntoa(ip[16:20]), ip[8], ra


def query_frame(ifname, code, dst, group):
    m = struct.pack('!BBH4s', 0x11, code, 0, socket.inet_aton(group))
    m = m[:2] + struct.pack('!H', cksum(m)) + m[4:]
    h = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(m), 0x77, 0, 1, 2, 0, socket.inet_aton('192.0.2.2'),
                    socket.inet_aton(dst))
    h = h[:10] + struct.pack('!H', cksum(h)) + h[12:]
    d = socket.inet_aton(dst)
    mac = bytes([1, 0, 0x5e, d[1] & 0x7f, d[2], d[3]])
    return mac + mac_of(ifname) + b'\x08\x00' + h + m


cmd = sys.argv[1]
if cmd == 'watch':
    # watch IF SECS [CODE DST GROUP AFTER]: prints "ready", then, for SECS
    # seconds, a line "TYPE GROUP DST TTL ra|nora AT" per IGMP message the
    # kernel sends (AT the tenths of a second since ready); with a query,
    # sends it AFTER seconds in and prints "query AT".
    ifname, secs = sys.argv[2], float(sys.argv[3])
    q = sys.argv[4:8]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
    s.bind((ifname, 0))
    s.settimeout(0.1)
    print('ready', flush=True)
    t0 = time.time()
    sent = not q
    while time.time() - t0 < secs:
        if not sent and time.time() - t0 >= float(q[3]):
            s.send(query_frame(ifname, int(q[0]), q[1], q[2]))
            print('query %d' % int((time.time() - t0) * 10), flush=True)
            sent = True
        try:
            f, addr = s.recvfrom(4096)
        except socket.timeout:
            continue
        if addr[2] == socket.PACKET_OUTGOING:
            continue
        r = igmp_of(f)
        if r is not None:
            print('0x%02x %s %s %d %s %d' % (r[0], r[1], r[2], r[3], 'ra' if r[4] else 'nora',
                                             int((time.time() - t0) * 10)), flush=True)
    print('done', flush=True)
elif cmd == 'send':
    # send IFADDR GROUP PORT DATA: one datagram to the group from IFADDR.
    ifaddr, group, port, data = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.bind((ifaddr, 0))
    s.sendto(data.encode(), (group, port))
    print('sent')
elif cmd == 'listen':
    # listen IFADDR GROUP PORT SECS: joins the group on IFADDR, prints
    # "ready", then "got SRC DATA" for the first datagram or "none".
    ifaddr, group, port, secs = sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((group, port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton(ifaddr))
    s.settimeout(secs)
    print('ready', flush=True)
    try:
        data, src = s.recvfrom(2048)
        print('got %s %s' % (src[0], data.decode()))
    except socket.timeout:
        print('none')
