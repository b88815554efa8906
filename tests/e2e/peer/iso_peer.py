# The peer's side of ISO frames on the TAP, with scapy: sends an IS-IS PDU in
# an 802.3 frame with LLC FE FE 03 to the all-level-1-IS group until the
# kernel's answer comes (a daemon's PDU marked in its last byte), then
# prints one line: "reply" with the frame's link header and PDU in hex, or
# "none".
#   iso_peer.py IF SECONDS PDUHEX
import sys, time
from scapy.all import AsyncSniffer, Dot3, LLC, Raw, conf, get_if_hwaddr, sendp

conf.verb = 0
ifname, secs, pdu = sys.argv[1], float(sys.argv[2]), bytes.fromhex(sys.argv[3])
me = get_if_hwaddr(ifname)
frame = Dot3(dst='01:80:c2:00:00:14', src=me) / LLC(dsap=0xfe, ssap=0xfe, ctrl=3) / Raw(pdu)
got = []


def keep(p):
    b = bytes(p)
    if len(b) < 17 or b[6:12] == bytes.fromhex(me.replace(':', '')) or b[14:17] != b'\xfe\xfe\x03':
        return
    n = int.from_bytes(b[12:14], 'big')
    body = b[17:14 + n] if n <= 1500 else b[17:]
    if body[:1] == b'\x83' and body[-1:] == b'\xa5':
        got.append(b[:17] + body)


sniff = AsyncSniffer(iface=ifname, prn=keep, store=False)
sniff.start()
time.sleep(0.3)
end = time.time() + secs
while time.time() < end and not got:
    sendp(frame, iface=ifname)
    time.sleep(0.5)
sniff.stop()
print('reply ' + got[0].hex() if got else 'none', flush=True)
