# The peer's side of CLNP on the TAPs, with scapy: datagrams built here
# (ISO 8473 headers, Fletcher checksum) in 802.3 frames with LLC FE FE 03,
# sent to the kernel's MAC, and what the kernel sends back or on caught.
#   clnp_peer.py IF SECS KMAC CMD ARGS...
#     echo DST SRC TTL              an echo request; prints "reply TTL TYPE" of the answer
#     er DST SRC KIND COUNT         COUNT datagrams the kernel must refuse (KIND badsum,
#                                   ttl1 or plain); prints "er N REASON..." of the reports
#     segs DST SRC TOTAL SEGLEN     a raw datagram of TOTAL data bytes in segments of
#                                   SEGLEN, sent last first; prints "sent N"
#     fwd OUTIF DST SRC             a data datagram; prints "fwd TTL CKSUMOK" of the one
#                                   caught leaving on OUTIF
#     catch                         prints "raw DST SRC LEN TYPE" of the first datagram the kernel sends
# With CLNP_VLAN=ID in the environment the frames carry that VLAN tag, and
# only frames tagged with it are read.
import os, sys, time
from scapy.all import AsyncSniffer, Dot1Q, Dot3, Ether, LLC, Raw, conf, get_if_hwaddr, sendp

conf.verb = 0
ifname, secs, kmac = sys.argv[1], float(sys.argv[2]), sys.argv[3]
cmd, args = sys.argv[4], sys.argv[5:]
me = get_if_hwaddr(ifname)
vid = int(os.environ.get('CLNP_VLAN', '0'))


def csum(h):
    # ISO 8473 Fletcher: X at byte 7, Y at byte 8
    h = bytearray(h)
    h[7] = h[8] = 0
    c0 = c1 = 0
    for b in h:
        c0 = (c0 + b) % 255
        c1 = (c1 + c0) % 255
    n = len(h)
    x = ((n - 8) * c0 - c1) % 255
    if x <= 0:
        x += 255
    y = (-(x + c0)) % 255
    if y <= 0:
        y += 255
    h[7], h[8] = x, y
    return bytes(h)


def check(h):
    c0 = c1 = 0
    for b in h:
        c0 = (c0 + b) % 255
        c1 = (c1 + c0) % 255
    return c0 == 0 and c1 == 0


def pdu(typ, dst, src, data=b'', ttl=30, seg=None, er=True, ck=True):
    # seg: (id, offset, total, more) or None for no segmentation part
    flags = (0x80 if seg is not None else 0) | (0x20 if er else 0) | (0x40 if seg and seg[3] else 0)
    d, s = bytes.fromhex(dst), bytes.fromhex(src)
    h = bytes([0x81, 0, 1, ttl, flags | typ, 0, 0, 0, 0, len(d)]) + d + bytes([len(s)]) + s
    if seg is not None:
        h += seg[0].to_bytes(2, 'big') + seg[1].to_bytes(2, 'big') + seg[2].to_bytes(2, 'big')
    h = bytearray(h)
    h[1] = len(h)
    h[5:7] = (len(h) + len(data)).to_bytes(2, 'big')
    h = csum(h) if ck else bytes(h)
    return h + data


def frame(p, dst=kmac):
    if vid:
        return Ether(dst=dst, src=me, type=0x8100) / Dot1Q(vlan=vid, type=len(p) + 3) / \
            LLC(dsap=0xfe, ssap=0xfe, ctrl=3) / Raw(p)
    return Dot3(dst=dst, src=me) / LLC(dsap=0xfe, ssap=0xfe, ctrl=3) / Raw(p)


def body(b):
    # tagged frames only when a VLAN is asked for, and then only its own
    tagged = len(b) >= 18 and b[12:14] == b'\x81\x00'
    if tagged != bool(vid) or (tagged and int.from_bytes(b[14:16], 'big') & 0xfff != vid):
        return None
    if tagged:
        b = b[:12] + b[16:]
    if len(b) < 17 or b[14:17] != b'\xfe\xfe\x03':
        return None
    n = int.from_bytes(b[12:14], 'big')
    return b[17:14 + n] if n <= 1500 else b[17:]


got = []


def sniff_on(iface, keep):
    def prn(p):
        b = bytes(p)
        if b[6:12] == bytes.fromhex(me.replace(':', '')):
            return
        c = body(b)
        if c is not None and c[:1] == b'\x81' and keep(c):
            got.append(c)
    s = AsyncSniffer(iface=iface, prn=prn, store=False)
    s.start()
    time.sleep(0.4)
    return s


def wait(n=1):
    end = time.time() + secs
    while time.time() < end and len(got) < n:
        time.sleep(0.1)


def reason_of(c):
    # the reason-for-discard option of an error report
    h = c[:c[1]]
    i = 9 + 1 + h[9]
    i += 1 + h[i]
    while i + 2 <= len(h):
        if h[i] == 0xc1 and i + 3 < len(h) + 1:
            return h[i + 2]
        i += 2 + h[i + 1]
    return -1


if cmd == 'echo':
    dst, src, ttl = args[0], args[1], int(args[2])
    s = sniff_on(ifname, lambda c: c[4] & 0x1f == 31)
    inner = pdu(30, dst, src, b'ping', ttl=ttl, seg=(7, 0, 0, False))
    req = pdu(30, dst, src, inner, seg=(7, 0, 0, False))
    # the total length of the segmentation part is the whole datagram's
    req = bytearray(req)
    hl = req[1]
    req[hl - 2:hl] = len(req).to_bytes(2, 'big')
    req = csum(bytes(req[:hl])) + bytes(req[hl:])
    for _ in range(int(secs * 2)):
        sendp(frame(req), iface=ifname)
        wait()
        if got:
            break
    s.stop()
    print('reply %d %d %s' % (got[0][3], got[0][4] & 0x1f, 'ok' if check(got[0][:got[0][1]]) else 'bad')
          if got else 'none', flush=True)
elif cmd == 'er':
    dst, src, kind, count = args[0], args[1], args[2], int(args[3])
    s = sniff_on(ifname, lambda c: c[4] & 0x1f == 1)
    for i in range(count):
        if kind == 'badsum':
            p = bytearray(pdu(28, dst, src, b'data', seg=(i, 0, 0, False)))
            hl = p[1]
            p[hl - 2:hl] = len(p).to_bytes(2, 'big')
            p = bytearray(csum(bytes(p[:hl])) + bytes(p[hl:]))
            p[8] ^= 0x55
            p = bytes(p)
        else:
            p = pdu(28, dst, src, b'data', ttl=1 if kind == 'ttl1' else 30, ck=True)
        sendp(frame(p), iface=ifname)
    wait(count)
    time.sleep(1.0)
    s.stop()
    print('er %d %s' % (len(got), ' '.join('%02x' % reason_of(c) for c in got)), flush=True)
elif cmd == 'segs':
    dst, src, total, seglen = args[0], args[1], int(args[2]), int(args[3])
    data = bytes((i * 7) & 0xff for i in range(total))
    hdr = pdu(29, dst, src, b'', seg=(99, 0, 0, False))
    hl = hdr[1]
    frames = []
    for off in range(0, total, seglen):
        part = data[off:off + seglen]
        more = off + seglen < total
        p = pdu(29, dst, src, part, seg=(99, off, hl + total, more))
        frames.append(frame(p))
    for f in reversed(frames):
        sendp(f, iface=ifname)
    print('sent %d' % len(frames), flush=True)
elif cmd == 'fwd':
    outif, dst, src = args[0], args[1], args[2]
    s = sniff_on(outif, lambda c: c[4] & 0x1f == 28)
    p = pdu(28, dst, src, b'forward me', ttl=20)
    for _ in range(int(secs * 2)):
        sendp(frame(p), iface=ifname)
        wait()
        if got:
            break
    s.stop()
    print('fwd %d %s' % (got[0][3], 'ok' if check(got[0][:got[0][1]]) else 'bad') if got else 'none', flush=True)
elif cmd == 'catch':
    s = sniff_on(ifname, lambda c: True)
    wait()
    s.stop()
    if got:
        c = got[0]
        d = c[10:10 + c[9]]
        sl = c[10 + c[9]]
        sa = c[11 + c[9]:11 + c[9] + sl]
        print('raw %s %s %d %d' % (d.hex(), sa.hex(), len(c), c[4] & 0x1f), flush=True)
    else:
        print('none', flush=True)
