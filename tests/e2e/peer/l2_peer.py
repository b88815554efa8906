# The peer's side of layer-2 control frames: a packet socket on the TAP.
# Each command prints one line of results.
import socket, sys, time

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
    # capture IF ETYPE SECONDS [OFFSET:HEX]: the first frame of that type
    # received (holding the bytes HEX at OFFSET when given), in hex.
    ifname, etype, secs = sys.argv[2], int(sys.argv[3], 16), float(sys.argv[4])
    at, want = 0, b''
    if len(sys.argv) > 5:
        o, h = sys.argv[5].split(':')
        at, want = int(o), bytes.fromhex(h)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(etype))
    s.bind((ifname, 0))
    s.settimeout(0.2)
    # Ready before the kernel is asked to send.
    print('ready', flush=True)
    end = time.time() + secs
    got = 'none'
    while time.time() < end and got == 'none':
        try:
            f, a = s.recvfrom(2048)
        except socket.timeout:
            continue
        if a[2] != socket.PACKET_OUTGOING and f[at:at + len(want)] == want:
            got = f.hex()
    print('frame', got)
