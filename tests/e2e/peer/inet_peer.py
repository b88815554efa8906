# The peer's side: raw sockets in the namespace. Each command prints one
# line of results.
import socket, struct, sys, time

from inet_raw import *

cmd = sys.argv[1]
if cmd == 'echo':
    # echo SRC DST COUNT: COUNT requests sent back to back, then the
    # sequence numbers of the replies in the order they came.
    src, dst, n = sys.argv[2], sys.argv[3], int(sys.argv[4])
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    s.bind((src, 0))
    s.settimeout(float(sys.argv[5]) if len(sys.argv) > 5 else 3)
    send_burst(s, [echo_req(i) for i in range(n)], (dst, 0))
    got = []
    try:
        while len(got) < n:
            d, a = s.recvfrom(4096)
            hl = (d[0] & 0x0f) * 4
            t, c, _, ident, seq = struct.unpack('!BBHHH', d[hl:hl + 8])
            if t == 0 and ident == 0x4b34 and a[0] == dst and cksum(d[hl:]) == 0:
                got.append(seq)
    except socket.timeout:
        pass
    print('replies', *got)
elif cmd == 'arp':
    # arp IF SPA TPA: one request; the MAC that answers for TPA.
    ifname, spa, tpa = sys.argv[2], sys.argv[3], sys.argv[4]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0806))
    s.bind((ifname, 0))
    s.settimeout(0.5)
    s.send(arp_frame(ifname, 1, spa, tpa))
    end = time.time() + 3
    ans = 'none'
    while time.time() < end and ans == 'none':
        try:
            f = s.recv(2048)
        except socket.timeout:
            continue
        if len(f) >= 42 and f[20:22] == b'\x00\x02' and f[28:32] == socket.inet_aton(tpa) \
                and f[38:42] == socket.inet_aton(spa) and f[0:6] == mac_of(ifname):
            ans = f[22:28].hex(':')
    print('is-at', ans)
elif cmd == 'held':
    # held IF DSTMAC SRC DST COUNT: COUNT echo requests from SRC, an address
    # Linux does not have, so only this script answers the kernel's ARP
    # request for it, and only once all are sent; then the sequence numbers
    # of the replies in the order they came and how many requests it saw.
    ifname, dmac, src, dst, n = sys.argv[2], bytes.fromhex(sys.argv[3].replace(':', '')), sys.argv[4], \
        sys.argv[5], int(sys.argv[6])
    me = mac_of(ifname)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    s.bind((ifname, 0))
    s.settimeout(0.2)
    for i in range(n):
        s.send(dmac + me + b'\x08\x00' + ipv4(src, dst, echo_req(i)))
    asks, got, answered = 0, [], False
    end = time.time() + 5
    while time.time() < end and len(got) < n:
        try:
            f, a = s.recvfrom(2048)
        except socket.timeout:
            continue
        if a[2] == socket.PACKET_OUTGOING:
            continue
        if f[12:14] == b'\x08\x06' and f[20:22] == b'\x00\x01' and f[38:42] == socket.inet_aton(src):
            asks += 1
            if not answered:
                s.send(f[6:12] + me + b'\x08\x06' + struct.pack('!HHBBH', 1, 0x0800, 6, 4, 2) + me +
                       socket.inet_aton(src) + f[22:28] + f[28:32])
                answered = True
        elif f[12:14] == b'\x08\x00' and f[0:6] == me and f[30:34] == socket.inet_aton(src):
            hl = (f[14] & 0x0f) * 4
            t, c, _, ident, seq = struct.unpack('!BBHHH', f[14 + hl:14 + hl + 8])
            if t == 0 and ident == 0x4b34:
                got.append(seq)
    print('replies', *got, 'asks', asks)
elif cmd == 'bad':
    # bad IF DSTMAC CASE: one malformed frame toward the kernel.
    ifname, dmac, case = sys.argv[2], bytes.fromhex(sys.argv[3].replace(':', '')), sys.argv[4]
    src, dst = '192.0.2.2', '192.0.2.1'
    ip = {
        'version6': lambda: ipv4(src, dst, echo_req(0), vhl=0x65),
        'hlen16': lambda: ipv4(src, dst, echo_req(0), vhl=0x44),
        'checksum': lambda: ipv4(src, dst, echo_req(0), badsum=True),
        'truncated': lambda: ipv4(src, dst, echo_req(0), total=200),
        'short_total': lambda: ipv4(src, dst, echo_req(0), total=19),
        'tiny': lambda: ipv4(src, dst, b'')[:12],
    }
    arp = {
        'arp_hrd': lambda: arp_frame(ifname, 1, src, dst, hrd=6),
        'arp_op': lambda: arp_frame(ifname, 9, src, dst),
        'arp_pln': lambda: arp_frame(ifname, 1, src, dst, pln=16),
        'arp_short': lambda: arp_frame(ifname, 1, src, dst)[:14 + 20],
        'arp_group_sender': lambda: arp_frame(ifname, 1, '224.0.0.5', dst),
    }
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((ifname, 0))
    if case in ip:
        f = dmac + mac_of(ifname) + b'\x08\x00' + ip[case]()
    else:
        # room behind the packet, so that only the short case is short
        f = arp[case]() + (b'' if case == 'arp_short' else b'\0' * 40)
    s.send(f)
    print('sent', len(f))
elif cmd == 'connect':
    # connect DST PORT [FAMILY]: a TCP connection as a client makes it
    # (nc -z); "refused" for a reset, "timeout" for no answer.
    dst, port = sys.argv[2], int(sys.argv[3])
    fam = socket.AF_INET6 if len(sys.argv) > 4 and sys.argv[4] == '6' else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        s.connect((dst, port))
        print('connected')
    except ConnectionRefusedError:
        print('refused')
    except socket.timeout:
        print('timeout')
    except OSError as e:
        print('error', e.errno)
elif cmd == 'udp':
    # udp DST PORT [FAMILY]: one datagram; the error the socket then reports
    # (an ICMP unreachable comes back as ECONNREFUSED, or EHOSTUNREACH and
    # the like for other codes), "none" when nothing came.
    dst, port = sys.argv[2], int(sys.argv[3])
    fam = socket.AF_INET6 if len(sys.argv) > 4 and sys.argv[4] == '6' else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.settimeout(3)
    s.connect((dst, port))
    s.send(b'firewall')
    try:
        s.recv(100)
        print('answered')
    except socket.timeout:
        print('none')
    except OSError as e:
        print('error', e.errno)
