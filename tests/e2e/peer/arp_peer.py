# The peer's side of the ARP namespace tests: raw ARP frames toward the
# kernel. Each command prints one line of results.
import socket, sys, time

from inet_raw import *

def raw(ifname):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0806))
    s.bind((ifname, 0))
    return s

# The sender addresses of the first n requests from others that `match`
# heard on ifname within secs; ready is made once the socket listens.
def senders(ifname, secs, n, ready, match):
    s = raw(ifname)
    s.settimeout(0.2)
    open(ready, 'w').close()
    end = time.time() + secs
    got = []
    while time.time() < end and len(got) < n:
        try:
            f = s.recv(2048)
        except socket.timeout:
            continue
        if len(f) >= 42 and f[20:22] == b'\x00\x01' and match(f) and f[6:12] != mac_of(ifname):
            got.append(socket.inet_ntoa(f[28:32]))
    return got

cmd = sys.argv[1]
if cmd == 'flood':
    # flood IF DSTMAC SPA_PREFIX FIRST COUNT: COUNT requests for the
    # kernel's 192.0.2.1 from senders SPA_PREFIX.FIRST on, back to back.
    ifname, dmac, pre, first, n = sys.argv[2], bytes.fromhex(sys.argv[3].replace(':', '')), sys.argv[4], \
        int(sys.argv[5]), int(sys.argv[6])
    s = raw(ifname)
    for i in range(n):
        s.send(arp_frame(ifname, 1, '%s.%d' % (pre, first + i), '192.0.2.1', dst=dmac) + b'\0' * 18)
    print('sent', n)
elif cmd == 'foreign':
    # foreign IF: requests and replies whose sender is off every subnet of
    # the kernel or whose target is someone else's.
    ifname = sys.argv[2]
    s = raw(ifname)
    frames = [arp_frame(ifname, 1, '203.0.113.9', '192.0.2.1'),
              arp_frame(ifname, 2, '203.0.113.9', '192.0.2.1'),
              arp_frame(ifname, 1, '192.0.2.2', '198.51.100.1'),
              arp_frame(ifname, 2, '192.0.2.9', '192.0.2.77')]
    for f in frames:
        s.send(f + b'\0' * 18)
    print('sent', len(frames))
elif cmd == 'requests':
    # requests IF SECONDS N TPA READYFILE: the sender addresses of the
    # first N requests for TPA (not gratuitous ones) heard within SECONDS;
    # READYFILE is made once the socket listens.
    want = socket.inet_aton(sys.argv[5])
    print('requests', *senders(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[6],
                               lambda f: f[38:42] == want and f[28:32] != want))
elif cmd == 'conflict':
    # conflict IF: a gratuitous request and a gratuitous reply claiming the
    # kernel's own 192.0.2.1 from Linux's MAC.
    ifname = sys.argv[2]
    s = raw(ifname)
    s.send(arp_frame(ifname, 1, '192.0.2.1', '192.0.2.1') + b'\0' * 18)
    s.send(arp_frame(ifname, 2, '192.0.2.1', '192.0.2.1') + b'\0' * 18)
    print('sent', 2)
elif cmd == 'listen':
    # listen IF SECONDS COUNT READYFILE: the senders of the first COUNT
    # gratuitous requests heard within SECONDS, in order; READYFILE is made
    # once the socket listens.
    print('gratuitous', *senders(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[5],
                                 lambda f: f[28:32] == f[38:42]))
