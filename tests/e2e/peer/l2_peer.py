# The peer's side of layer-2 control frames: a packet socket on the TAP.
# Each command prints one line of results.
import socket, struct, sys, time

cmd = sys.argv[1]
if cmd == 'send':
    # send IF FRAMEHEX COUNT: COUNT copies of the frame, source MAC filled.
    ifname, frame, n = sys.argv[2], bytes.fromhex(sys.argv[3]), int(sys.argv[4])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    s.bind((ifname, 0))
    me = s.getsockname()[4]
    for _ in range(n):
        s.send(frame[:6] + me + frame[12:])
    print('sent', n)
elif cmd == 'capture':
    # capture IF ETYPE SECONDS [OFFSET:HEX] [wire]: the first frame of that
    # type received (holding the bytes HEX at OFFSET when given, "-" for
    # none), in hex. With "wire", as on the wire: a VLAN tag Linux took out
    # of the frame is put back, and a tagged frame counts by the type
    # behind its tag.
    ifname, etype, secs = sys.argv[2], int(sys.argv[3], 16), float(sys.argv[4])
    at, want = 0, b''
    if len(sys.argv) > 5 and sys.argv[5] != '-':
        o, h = sys.argv[5].split(':')
        at, want = int(o), bytes.fromhex(h)
    wire = len(sys.argv) > 6 and sys.argv[6] == 'wire'
    SOL_PACKET, PACKET_AUXDATA = 263, 8
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003 if wire else etype))
    s.bind((ifname, 0))
    if wire:
        s.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
    s.settimeout(0.2)
    # Ready before the kernel is asked to send.
    print('ready', flush=True)
    end = time.time() + secs
    got = 'none'
    while time.time() < end and got == 'none':
        try:
            f, anc, _, a = s.recvmsg(4096, 256)
        except socket.timeout:
            continue
        if a[2] == socket.PACKET_OUTGOING:
            continue
        if wire:
            for level, kind, val in anc:
                if level == SOL_PACKET and kind == PACKET_AUXDATA and len(val) >= 20:
                    status, _, _, _, _, tci, tpid = struct.unpack('IIIHHHH', val[:20])
                    if status & 0x10:
                        tpid = tpid if status & 0x40 else 0x8100
                        f = f[:12] + struct.pack('!HH', tpid, tci) + f[12:]
            t = struct.unpack('!H', f[12:14])[0]
            if t in (0x8100, 0x88a8) and len(f) >= 18:
                t = struct.unpack('!H', f[16:18])[0]
            if t != etype:
                continue
        if f[at:at + len(want)] == want:
            got = f.hex()
    print('frame', got)
elif cmd == 'sequence':
    # sequence IF ETYPE COUNT SECONDS: frames of that type received, each
    # numbered by the 32 bits after its header, until COUNT came (or two
    # seconds passed without one); then how many came, how many were not
    # above the one before, how many the socket itself dropped, and the
    # first that was not.
    ifname, etype, count, secs = sys.argv[2], int(sys.argv[3], 16), int(sys.argv[4]), float(sys.argv[5])
    SOL_PACKET, PACKET_STATISTICS = 263, 6
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(etype))
    s.setsockopt(socket.SOL_SOCKET, 33, 32 << 20)   # SO_RCVBUFFORCE
    s.bind((ifname, 0))
    s.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8)   # counts from here on
    s.settimeout(0.2)
    print('ready', flush=True)
    end = time.time() + secs
    frames = behind = last = dropped = 0
    first = ''
    quiet = None
    while time.time() < end and frames + dropped < count and (quiet is None or time.time() < quiet):
        try:
            f, a = s.recvfrom(4096)
        except socket.timeout:
            continue
        finally:
            dropped += struct.unpack('II', s.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))[1]
        if a[2] == socket.PACKET_OUTGOING or len(f) < 18:
            continue
        n = struct.unpack('!I', f[14:18])[0]
        if frames > 0 and n <= last:
            if behind == 0:
                first = 'after %d came %d' % (last, n)
            behind += 1
        else:
            last = n
        frames += 1
        quiet = time.time() + 2
    print('sequence', frames, behind, dropped, first)
