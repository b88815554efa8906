# The peer's side of the TCP tests: Linux TCP sockets exchanging a known
# byte stream with the kernel, and hand-made segments from a raw socket.
# Each command prints its results as lines.
import hashlib, os, select, socket, struct, sys, threading, time

from inet_raw import *

BLOCK = 1 << 20


def family(addr):
    return socket.AF_INET6 if ':' in addr else socket.AF_INET


def pattern_block(seed):
    # byte i of the stream is ((i * 131) ^ (i >> 8) ^ seed) & 0xff, period 1 MiB
    return bytes(((i * 131) ^ (i >> 8) ^ seed) & 0xff for i in range(BLOCK))


def send_stream(s, n, seed):
    blk = pattern_block(seed)
    h = hashlib.sha256()
    left = n
    while left > 0:
        chunk = blk[:min(left, BLOCK)]
        s.sendall(chunk)
        h.update(chunk)
        left -= len(chunk)
    s.shutdown(socket.SHUT_WR)
    return h.hexdigest()


def recv_stream(s):
    h = hashlib.sha256()
    n = 0
    err = 'eof'
    while True:
        try:
            d = s.recv(65536)
        except OSError as e:
            err = e.strerror
            break
        if not d:
            break
        h.update(d)
        n += len(d)
    return n, h.hexdigest(), err


def exchange(s, n, seed, in_turn=False):
    if in_turn:
        # everything received before anything is sent
        got, sha, err = recv_stream(s)
        sent = send_stream(s, n, seed)
        print('got', got, sha, err, 'sent', n, sent, flush=True)
        return
    sent = {}
    t = threading.Thread(target=lambda: sent.update(sha=send_stream(s, n, seed)))
    t.start()
    got, sha, err = recv_stream(s)
    t.join()
    print('got', got, sha, err, 'sent', n, sent.get('sha', 'none'), flush=True)


def tcp_sum(src, dst, seg):
    ph = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack('!BBH', 0, 6, len(seg))
    return cksum(ph + seg)


def segment(src, dst, sport, dport, seq, ack, flags, data=b'', opts=b'', off=None, win=8192, badsum=False):
    hl = 20 + len(opts)
    o = (hl // 4) if off is None else off
    h = struct.pack('!HHIIBBHHH', sport, dport, seq & 0xffffffff, ack & 0xffffffff, o << 4, flags, win, 0, 0)
    seg = h + opts + data
    s = tcp_sum(src, dst, seg) ^ (0x5555 if badsum else 0)
    return seg[:16] + struct.pack('!H', s) + seg[18:]


def parse(d):
    hl = (d[0] & 0x0f) * 4
    src, dst = socket.inet_ntoa(d[12:16]), socket.inet_ntoa(d[16:20])
    sport, dport, seq, ack, off, flags, win = struct.unpack('!HHIIBBH', d[hl:hl + 16])
    return src, dst, sport, dport, seq, ack, flags, win, d[hl + (off >> 4) * 4:], d[hl + 20:hl + (off >> 4) * 4]


class Raw:
    def __init__(self, me):
        self.me = me
        self.tx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.rx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
        self.rx.bind((me, 0))

    def send(self, dst, seg):
        self.tx.sendto(ipv4(self.me, dst, seg, proto=6), (dst, 0))

    # The segments from peer to port within secs.
    def collect(self, peer, port, secs):
        out = []
        end = time.time() + secs
        while time.time() < end:
            r, _, _ = select.select([self.rx], [], [], max(0, end - time.time()))
            if not r:
                break
            d = self.rx.recv(65536)
            p = parse(d)
            if p[0] == peer and p[3] == port:
                out.append(p)
        return out


def flagnames(f):
    return ''.join(c for b, c in ((0x02, 'S'), (0x10, 'A'), (0x01, 'F'), (0x04, 'R'), (0x08, 'P')) if f & b) or '-'


def accept_one(addr, port):
    # One connection to ADDR:PORT, "ready" printed once listening.
    ls = socket.socket(family(addr))
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((addr, port))
    ls.listen(1)
    ls.settimeout(30)
    print('ready', flush=True)
    return ls.accept()


cmd = sys.argv[1]
if cmd == 'serve':
    # serve ADDR PORT N SEED [reset|turn]: one connection accepted; N bytes
    # of the stream sent while everything is read (with turn: after), or
    # with reset the peer reset at once.
    addr, port, n, seed = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    s, a = accept_one(addr, port)
    if len(sys.argv) > 6 and sys.argv[6] == 'reset':
        s.recv(100)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        s.close()
        print('reset', flush=True)
    else:
        s.settimeout(60)
        exchange(s, n, seed, len(sys.argv) > 6 and sys.argv[6] == 'turn')
        s.close()
elif cmd == 'sinks':
    # sinks ADDR PORT COUNT: COUNT connections accepted, each read to its
    # end on a thread of its own; prints "got BYTES" once all have ended.
    addr, port, count = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    ls = socket.socket(family(addr))
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((addr, port))
    ls.listen(count)
    ls.settimeout(30)
    print('ready', flush=True)
    got = [0] * count

    def drain(i, s):
        s.settimeout(60)
        try:
            while True:
                d = s.recv(65536)
                if not d:
                    break
                got[i] += len(d)
        except OSError:
            pass
        s.close()

    threads = []
    for i in range(count):
        s, a = ls.accept()
        t = threading.Thread(target=drain, args=(i, s))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    print('got', sum(got), flush=True)
elif cmd == 'hold':
    # hold ADDR PORT: one connection accepted and read until it ends;
    # prints "reset" when the kernel reset it, else "closed".
    addr, port = sys.argv[2], int(sys.argv[3])
    s, a = accept_one(addr, port)
    s.settimeout(60)
    try:
        while s.recv(65536):
            pass
        print('closed', flush=True)
    except ConnectionResetError:
        print('reset', flush=True)
elif cmd == 'connect':
    # connect ADDR PORT N SEED: the same from a connection Linux opens.
    addr, port, n, seed = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    s = socket.create_connection((addr, port), timeout=30)
    s.settimeout(60)
    exchange(s, n, seed)
    s.close()
elif cmd in ('md5serve', 'md5connect'):
    # md5serve ADDR PORT PEER KEY N SEED: serve (in turn) with a TCP MD5
    # key for PEER; md5connect ADDR PORT PEER KEY N SEED: connect to
    # ADDR:PORT with the key (KEY '-': none) and exchange, or print
    # "failed" when no connection comes about.
    addr, port, peer, key = sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
    n, seed = int(sys.argv[6]), int(sys.argv[7])

    def md5key(sock):
        if key == '-':
            return
        k = key.encode()
        if family(peer) == socket.AF_INET6:
            sa = struct.pack('=H', socket.AF_INET6) + struct.pack('!HI', 0, 0) + socket.inet_pton(socket.AF_INET6, peer)
        else:
            sa = struct.pack('=H', socket.AF_INET) + struct.pack('!H', 0) + socket.inet_aton(peer)
        sa += bytes(128 - len(sa))
        sock.setsockopt(socket.IPPROTO_TCP, 14, sa + struct.pack('=BBHi', 0, 0, len(k), 0) + k + bytes(80 - len(k)))

    if cmd == 'md5serve':
        ls = socket.socket(family(addr))
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        md5key(ls)
        ls.bind((addr, port))
        ls.listen(1)
        ls.settimeout(30)
        print('ready', flush=True)
        try:
            s, a = ls.accept()
        except OSError:
            print('failed', flush=True)
            sys.exit(0)
    else:
        s = socket.socket(family(addr))
        md5key(s)
        s.settimeout(4)
        try:
            s.connect((addr, port))
        except OSError:
            print('failed', flush=True)
            sys.exit(0)
    s.settimeout(60)
    exchange(s, n, seed, cmd == 'md5serve')
    s.close()
elif cmd == 'mssconnect':
    # mssconnect ADDR PORT: connect and print the segment size Linux uses.
    s = socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=10)
    print('mss', s.getsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG), flush=True)
    s.close()
elif cmd == 'synflood':
    # synflood PEER PORT COUNT: COUNT SYNs to PEER:PORT from sources in
    # 198.51.100.0/24 that never answer (scapy is not at hand here: the
    # raw socket makes the same segments).
    peer, port, count = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    tx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    mss = bytes([2, 4, 5, 180])
    for i in range(count):
        src = '198.51.100.%d' % (1 + i % 250)
        seg = segment(src, peer, 1024 + (i * 7919) % 60000, port, i * 104729, 0, 0x02, opts=mss)
        tx.sendto(ipv4(src, peer, seg, proto=6), (peer, 0))
        if i % 200 == 199:
            time.sleep(0.01)
    print('sent', count, flush=True)
elif cmd == 'probe':
    # probe ME PEER PORT KIND...: one hand-made segment of each kind to a
    # port, then every answer within a second: "KIND FLAGS SEQ ACK" or
    # "KIND none".
    me, peer, port = sys.argv[2], sys.argv[3], int(sys.argv[4])
    r = Raw(me)
    sport = 40000
    for kind in sys.argv[5:]:
        sport += 1
        seq = 1000000
        if kind == 'syn':
            seg = segment(me, peer, sport, port, seq, 0, 0x02)
        elif kind == 'ack':
            seg = segment(me, peer, sport, port, seq, 777777, 0x10)
        elif kind == 'data':
            seg = segment(me, peer, sport, port, seq, 555555, 0x18, b'closed port data')
        elif kind == 'push':
            seg = segment(me, peer, sport, port, seq, 0, 0x08, b'closed port data')
        elif kind == 'synfin':
            seg = segment(me, peer, sport, port, seq, 0, 0x03)
        elif kind == 'badsum':
            seg = segment(me, peer, sport, port, seq, 0, 0x02, badsum=True)
        elif kind == 'badoff':
            seg = segment(me, peer, sport, port, seq, 0, 0x02, off=4)
        elif kind == 'longoff':
            seg = segment(me, peer, sport, port, seq, 0, 0x02, off=15)
        elif kind == 'badopt':
            # MSS 1000, then an option whose length runs past the header
            seg = segment(me, peer, sport, port, seq, 0, 0x02, opts=b'\x02\x04\x03\xe8\x08\x20\x00\x00')
        elif kind == 'rst':
            seg = segment(me, peer, sport, port, seq, 0, 0x04)
        else:
            print(kind, 'unknown')
            continue
        r.send(peer, seg)
        got = [p for p in r.collect(peer, sport, 1.0)]
        if not got:
            print(kind, 'none', flush=True)
        for p in got:
            mss = ''
            if p[9][:2] == b'\x02\x04':
                mss = ' mss ' + str(struct.unpack('!H', p[9][2:4])[0])
            print(kind, flagnames(p[6]), p[4], p[5], flush=True)
            if p[6] & 0x02:
                # answer a SYN+ACK with a reset so nothing is left open
                r.send(peer, segment(me, peer, sport, port, p[5], 0, 0x04))
elif cmd == 'inject':
    # inject ME PEER PORT: a Linux connection to the kernel's port; once
    # the kernel has sent "hello", hand-made segments on it (data beyond the
    # window, a reset inside the window off its edge, one outside it), then
    # "still" through the socket, then a reset at the edge. Prints what the
    # kernel answered to each.
    me, peer, port = sys.argv[2], sys.argv[3], int(sys.argv[4])
    r = Raw(me)
    s = socket.create_connection((peer, port), timeout=30)
    lport = s.getsockname()[1]
    s.settimeout(10)
    if s.recv(100) != b'hello':
        print('no hello')
        sys.exit(0)
    time.sleep(0.3)
    r.collect(peer, lport, 0.2)
    s.send(b'x')
    acks = r.collect(peer, lport, 1.0)
    if not acks:
        print('no ack')
        sys.exit(0)
    edge = acks[-1][5]      # the kernel's rcv_nxt
    theirs = acks[-1][4]    # the kernel's snd_nxt
    print('edge', flush=True)
    tries = [('afterwin', edge + 5000000, 0x18, b'far away'),
             ('rst_inwin', edge + 1000, 0x04, b''),
             ('rst_outwin', edge + 5000000, 0x04, b'')]
    for name, sq, fl, data in tries:
        r.send(peer, segment(me, peer, lport, port, sq, theirs, fl, data, win=65535))
        ans = r.collect(peer, lport, 0.7)
        print(name, ' '.join(flagnames(p[6]) + ':' + str(p[5] - edge) for p in ans) or 'none', flush=True)
    s.send(b'still')
    time.sleep(0.5)
    r.collect(peer, lport, 0.3)
    edge += 5
    r.send(peer, segment(me, peer, lport, port, edge, theirs, 0x04, win=65535))
    print('reset sent', flush=True)
    time.sleep(0.5)
elif cmd == 'cookieprobe':
    # cookieprobe ME PEER PORT: a handshake by hand whose cache entry is
    # gone before its last ACK (Linux's own stack resets the SYN+ACK, which
    # no socket of it awaits): "synack" once answered, then the ACK sent.
    me, peer, port = sys.argv[2], sys.argv[3], int(sys.argv[4])
    r = Raw(me)
    sport = 45000
    r.send(peer, segment(me, peer, sport, port, 1000, 0, 0x02, opts=bytes([2, 4, 5, 180]), win=65535))
    sa = [p for p in r.collect(peer, sport, 1.0) if p[6] & 0x12 == 0x12]
    if not sa:
        print('no synack', flush=True)
        sys.exit(0)
    print('synack', flush=True)
    time.sleep(0.3)
    r.send(peer, segment(me, peer, sport, port, 1001, sa[0][4] + 1, 0x10, win=65535))
    time.sleep(0.3)
    print('ack sent', flush=True)
elif cmd == 'twprobe':
    # twprobe ME PEER PORT: a Linux connection the kernel closes first, so
    # the kernel holds it in TIME_WAIT; then, by hand on the same ports, a
    # retransmitted FIN, a pure duplicate ACK and a SYN above the kernel's
    # rcv_nxt. Prints "KIND FLAGS:ACK-OFFSET..." or "KIND none" for each.
    me, peer, port = sys.argv[2], sys.argv[3], int(sys.argv[4])
    r = Raw(me)
    s = socket.create_connection((peer, port), timeout=10)
    lport = s.getsockname()[1]
    s.settimeout(10)
    while s.recv(100):
        pass
    fins = [p for p in r.collect(peer, lport, 0.3) if p[6] & 0x01]
    if not fins:
        print('no fin', flush=True)
        sys.exit(0)
    fseq, fack = fins[-1][4], fins[-1][5]
    s.close()
    time.sleep(0.3)
    r.collect(peer, lport, 0.3)
    tries = [('fin', fack, fseq + 1, 0x11), ('dupack', fack + 1, fseq + 1, 0x10), ('syn', fack + 100000, 0, 0x02)]
    for name, sq, ak, fl in tries:
        r.send(peer, segment(me, peer, lport, port, sq, ak, fl, win=65535))
        ans = [p for p in r.collect(peer, lport, 0.7) if not p[6] & 0x04]
        print(name, ' '.join(flagnames(p[6]) + ':' + str((p[5] - fack) & 0xffffffff) for p in ans) or 'none',
              flush=True)
elif cmd == 'unreach':
    # unreach IF ADDR: answers ARP for ADDR, which Linux does not have, and
    # every TCP SYN to it with a port unreachable; prints each SYN's port.
    ifname, addr = sys.argv[2], sys.argv[3]
    me = mac_of(ifname)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    s.bind((ifname, 0))
    tx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    print('ready', flush=True)
    end = time.time() + 20
    s.settimeout(0.2)
    while time.time() < end:
        try:
            f = s.recv(2048)
        except socket.timeout:
            continue
        if f[12:14] == b'\x08\x06' and f[20:22] == b'\x00\x01' and f[38:42] == socket.inet_aton(addr):
            a = b'\x00\x01\x08\x00\x06\x04\x00\x02' + me + socket.inet_aton(addr) + f[22:28] + f[28:32]
            s.send(f[6:12] + me + b'\x08\x06' + a)
        elif f[12:14] == b'\x08\x00' and f[23] == 6 and f[30:34] == socket.inet_aton(addr) and f[14 + 33] & 0x02:
            ip = f[14:]
            hl = (ip[0] & 0x0f) * 4
            icmp = struct.pack('!BBHI', 3, 3, 0, 0) + ip[:hl + 8]
            icmp = icmp[:2] + struct.pack('!H', cksum(icmp)) + icmp[4:]
            src = socket.inet_ntoa(ip[12:16])
            tx.sendto(ipv4(addr, src, icmp, proto=1), (src, 0))
            print('syn', struct.unpack('!H', ip[hl + 2:hl + 4])[0], flush=True)
            break
elif cmd == 'unreach6':
    # unreach6 IF FAR SECS [syn KADDR KMAC PORT]: answers every SYN or
    # SYN+ACK the kernel sends to FAR (routed through us) with an ICMPv6
    # port unreachable from our own address, printing "syn PORT" or
    # "synack PORT" (its destination port) for each within SECS seconds;
    # with syn, first sends a
    # SYN from FAR port 40001 to KADDR:PORT (to the kernel's MAC KMAC).
    ifname, far, secs = sys.argv[2], socket.inet_pton(socket.AF_INET6, sys.argv[3]), float(sys.argv[4])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
    s.bind((ifname, 0))
    s.settimeout(0.2)
    # the ICMPv6 socket puts in our address and the checksum
    tx = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    print('ready', flush=True)
    if len(sys.argv) > 5 and sys.argv[5] == 'syn':
        kaddr = socket.inet_pton(socket.AF_INET6, sys.argv[6])
        kmac = bytes(int(x, 16) for x in sys.argv[7].split(':'))
        seg = struct.pack('!HHIIBBHHH', 40001, int(sys.argv[8]), 0x1000, 0, 5 << 4, 0x02, 65535, 0, 0)
        ph = far + kaddr + struct.pack('!I3xB', len(seg), 6)
        seg = seg[:16] + struct.pack('!H', cksum(ph + seg)) + seg[18:]
        ip6 = struct.pack('!IHBB', 0x60000000, len(seg), 6, 64) + far + kaddr
        s.send(kmac + mac_of(ifname) + b'\x86\xdd' + ip6 + seg)
    for f in frames_for(s, secs):
        ip6 = f[14:]
        if f[12:14] != b'\x86\xdd' or len(ip6) < 60 or ip6[6] != 6 or ip6[24:40] != far or not ip6[53] & 0x02:
            continue
        quoted = ip6[:40 + struct.unpack('!H', ip6[4:6])[0]][:1232]
        tx.sendto(struct.pack('!BBHI', 1, 4, 0, 0) + quoted, (socket.inet_ntop(socket.AF_INET6, ip6[8:24]), 0))
        # the port on the far side of the kernel's segment
        print('synack' if ip6[53] & 0x10 else 'syn', struct.unpack('!H', ip6[42:44])[0], flush=True)
