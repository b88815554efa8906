# A Linux host's raw side of bridging tests: frames sent as they stand
# (their own source MAC kept), and a flood of frames from many sources.
# Each command prints one line of results.
import socket, sys

cmd = sys.argv[1]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
if cmd == 'send':
    # send IF FRAMEHEX COUNT
    ifname, frame, n = sys.argv[2], bytes.fromhex(sys.argv[3]), int(sys.argv[4])
    s.bind((ifname, 0))
    sent = 0
    for _ in range(n):
        try:
            s.send(frame)
            sent += 1
        except OSError:
            pass
    print('sent', sent)
elif cmd == 'flood':
    # flood IF N: N broadcast frames, source MAC 02:5e:00:00:HI:LO for i < N
    ifname, n = sys.argv[2], int(sys.argv[3])
    s.bind((ifname, 0))
    for i in range(n):
        src = bytes([2, 0x5e, 0, 0, (i >> 8) & 0xff, i & 0xff])
        s.send(b'\xff' * 6 + src + b'\x88\xb5' + bytes(46))
    print('sent', n)
