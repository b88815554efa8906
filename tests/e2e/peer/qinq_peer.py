# The peer's side of service-tagged frames: ARP requests with one tag
# toward the kernel, and the tag its answer came with (Linux moves a
# received tag out of the frame into the packet's auxiliary data).
import socket, struct, sys, time

from inet_raw import *

SOL_PACKET, PACKET_AUXDATA = 263, 8
TP_STATUS_VLAN_VALID, TP_STATUS_VLAN_TPID_VALID = 0x10, 0x40

def tagged(frame, tpid, vid):
    return frame[:12] + struct.pack('!HH', tpid, vid) + frame[12:]

# The tag of a received frame: inline, or from the auxiliary data.
def tag_of(data, anc):
    t = struct.unpack('!H', data[12:14])[0]
    if t in (0x8100, 0x88a8):
        return t, struct.unpack('!H', data[14:16])[0] & 0xfff, data[:12] + data[16:]
    for level, kind, val in anc:
        if level == SOL_PACKET and kind == PACKET_AUXDATA and len(val) >= 20:
            status, _, _, _, _, tci, tpid = struct.unpack('IIIHHHH', val[:20])
            if status & TP_STATUS_VLAN_VALID:
                return (tpid if status & TP_STATUS_VLAN_TPID_VALID else 0x8100), tci & 0xfff, data
    return 0, 0, data

cmd = sys.argv[1]
if cmd == 'arp':
    # arp IF TPID VID SENDER TARGET: a tagged request; prints
    # "is-at MAC tag TPID VID" of the answer, or "is-at none".
    ifname, tpid, vid, spa, tpa = sys.argv[2], int(sys.argv[3], 16), int(sys.argv[4]), sys.argv[5], sys.argv[6]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    s.bind((ifname, 0))
    s.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
    s.settimeout(0.2)
    req = arp_frame(ifname, 1, spa, tpa)
    got = 'is-at none'
    for attempt in range(3):
        s.send(tagged(req, tpid, vid) + b'\0' * 14)
        end = time.time() + 1.5
        while time.time() < end and got == 'is-at none':
            try:
                data, anc, _, a = s.recvmsg(2048, 256)
            except socket.timeout:
                continue
            if a[2] == socket.PACKET_OUTGOING:
                continue
            t, v, plain = tag_of(data, anc)
            if plain[12:14] != b'\x08\x06' or struct.unpack('!H', plain[20:22])[0] != 2:
                continue
            if socket.inet_ntoa(plain[28:32]) != tpa:
                continue
            got = 'is-at %s tag %04x %d' % (':'.join('%02x' % b for b in plain[22:28]), t, v)
        if got != 'is-at none':
            break
    print(got)
