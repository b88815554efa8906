# A host on an engine's front-panel port (a TAP fesim serves): raw frames
# sent back to back through a packet socket. Each command prints one line.
import socket, struct, sys, time
from inet_raw import cksum, ipv4

ECHO_ID = 0x4b35

def packet_socket(ifname):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    s.bind((ifname, 0))
    return s, s.getsockname()[4]

def echo(seq):
    p = struct.pack('!BBHHH', 8, 0, 0, ECHO_ID, seq) + b'punted'
    return p[:2] + struct.pack('!H', cksum(p)) + p[4:]

def reply_seq(f, src):
    # The sequence of an echo reply of ours from src, else None.
    if len(f) < 14 + 28 or f[12:14] != b'\x08\x00':
        return None
    p = f[14:]
    hl = (p[0] & 0x0f) * 4
    if p[9] != 1 or p[12:16] != socket.inet_aton(src) or len(p) < hl + 8:
        return None
    t, _, _, ident, seq = struct.unpack('!BBHHH', p[hl:hl + 8])
    return seq if t == 0 and ident == ECHO_ID else None

def discover(mac, xid):
    # A DHCPDISCOVER from 0.0.0.0:68 to the broadcast address.
    bootp = struct.pack('!BBBBIHH4s4s4s4s16s64s128s', 1, 1, 6, 0, xid, 0, 0x8000, bytes(4), bytes(4), bytes(4),
                        bytes(4), mac + bytes(10), bytes(64), bytes(128))
    opts = bytes([99, 130, 83, 99, 53, 1, 1, 255])
    body = bootp + opts
    udp = struct.pack('!HHHH', 68, 67, 8 + len(body), 0) + body
    return ipv4('0.0.0.0', '255.255.255.255', udp, proto=17)

cmd = sys.argv[1]
if cmd == 'echoes':
    # echoes IF DSTMAC SRC DST COUNT WANT SECONDS: COUNT echo requests back
    # to back, then the sequences of the replies from DST until WANT came or
    # SECONDS passed.
    ifname, dmac, src, dst, n, want, secs = sys.argv[2], bytes.fromhex(sys.argv[3].replace(':', '')), sys.argv[4], \
        sys.argv[5], int(sys.argv[6]), int(sys.argv[7]), float(sys.argv[8])
    s, me = packet_socket(ifname)
    frames = [dmac + me + b'\x08\x00' + ipv4(src, dst, echo(i)) for i in range(n)]
    for f in frames:
        s.send(f)
    s.settimeout(0.2)
    got, end = [], time.time() + secs
    while time.time() < end and len(got) < want:
        try:
            f, a = s.recvfrom(4096)
        except socket.timeout:
            continue
        if a[2] == socket.PACKET_OUTGOING:
            continue
        q = reply_seq(f, dst)
        if q is not None and q not in got:
            got.append(q)
    print('replies', ' '.join(str(q) for q in sorted(got)))
elif cmd == 'discover':
    # discover IF COUNT: COUNT DHCP discovers, broadcast, back to back.
    ifname, n = sys.argv[2], int(sys.argv[3])
    s, me = packet_socket(ifname)
    for i in range(n):
        s.send(b'\xff' * 6 + me + b'\x08\x00' + discover(me, 0x1000 + i))
    print('sent', n)
elif cmd == 'arp':
    # arp IF SRC DST: one broadcast ARP request for DST.
    ifname, src, dst = sys.argv[2], sys.argv[3], sys.argv[4]
    s, me = packet_socket(ifname)
    s.send(b'\xff' * 6 + me + b'\x08\x06' + struct.pack('!HHBBH6s4s6s4s', 1, 0x0800, 6, 4, 1, me,
                                                        socket.inet_aton(src), bytes(6), socket.inet_aton(dst)))
    print('sent')
elif cmd == 'connect':
    # connect DST PORT: a TCP connection attempt through Linux's stack.
    c = socket.socket()
    c.settimeout(20)
    try:
        c.connect((sys.argv[2], int(sys.argv[3])))
        print('connected')
    except ConnectionRefusedError:
        print('refused')
    except OSError as e:
        print('error', e)
else:
    sys.exit('unknown command ' + cmd)
