# Raw IPv4 and ARP frames for the peer side of the namespace tests.
import socket, struct, sys, time

def cksum(b):
    if len(b) % 2:
        b += b'\0'
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    s = (s & 0xffff) + (s >> 16)
    s += s >> 16
    return (~s) & 0xffff

def ipv4(src, dst, payload, proto=1, vhl=0x45, total=None, badsum=False):
    hl = (vhl & 0x0f) * 4
    opts = b'\x01' * max(0, hl - 20)
    n = 20 + len(opts) + len(payload) if total is None else total
    h = struct.pack('!BBHHHBBH4s4s', vhl, 0, n, 1, 0, 64, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst)) + opts
    s = cksum(h) ^ (0x1111 if badsum else 0)
    return h[:10] + struct.pack('!H', s) + h[12:] + payload

def echo_req(seq):
    p = struct.pack('!BBHHH', 8, 0, 0, 0x4b34, seq) + b'payload'
    return p[:2] + struct.pack('!H', cksum(p)) + p[4:]

def mac_of(ifname):
    return bytes.fromhex(open('/sys/class/net/%s/address' % ifname).read().strip().replace(':', ''))

def arp_frame(ifname, op, spa, tpa, dst=b'\xff' * 6, hrd=1, pro=0x0800, hln=6, pln=4, tha=b'\0' * 6):
    me = mac_of(ifname)
    a = struct.pack('!HHBBH', hrd, pro, hln, pln, op) + me + socket.inet_aton(spa) + tha + socket.inet_aton(tpa)
    return dst + me + b'\x08\x06' + a
