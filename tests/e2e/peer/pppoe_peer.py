# The PPPoE peer: scapy builds the discovery and session frames a client
# sends; tshark reads the discovery frames the kernel sends back. Each
# command prints one line of results.
import subprocess, sys

from scapy.layers.l2 import Dot1AD, Dot1Q, Ether
from scapy.layers.ppp import PPP, PPPoE, PPPoED, PPPoED_Tags, PPPoETag
from scapy.sendrecv import sendp
from scapy.arch import get_if_hwaddr

cmd = sys.argv[1]
if cmd == 'send':
    # send IF KIND COUNT HOSTUNIQ: COUNT copies of a PADI carrying the
    # Host-Uniq tag HOSTUNIQ (hex), untagged, behind 802.1ad and 802.1Q
    # tags, or behind three; or a session frame. Prints the frame sent.
    ifname, kind, n, uniq = sys.argv[2], sys.argv[3], int(sys.argv[4]), bytes.fromhex(sys.argv[5])
    e = Ether(dst='ff:ff:ff:ff:ff:ff', src=get_if_hwaddr(ifname))
    padi = PPPoED(code=0x09, sessionid=0) / PPPoED_Tags(tag_list=[
        PPPoETag(tag_type=0x0101, tag_value=b''), PPPoETag(tag_type=0x0103, tag_value=uniq)])
    frames = {
        'padi': lambda: e / padi,
        'qinq': lambda: e / Dot1AD(vlan=5) / Dot1Q(vlan=6) / padi,
        'three': lambda: e / Dot1AD(vlan=5) / Dot1Q(vlan=6) / Dot1Q(vlan=7) / padi,
        'session': lambda: e / PPPoE(sessionid=0x1234) / PPP(proto=0xc021) / uniq,
    }
    f = frames[kind]()
    sendp(f, iface=ifname, count=n, verbose=False)
    print('sent', n, bytes(f).hex())
elif cmd == 'capture':
    # capture IF SECONDS: tshark's fields of the first discovery frame the
    # kernel sends (destination, code, session id, AC-Name, Host-Uniq),
    # "none" when none comes.
    ifname, secs = sys.argv[2], sys.argv[3]
    me = get_if_hwaddr(ifname)
    p = subprocess.Popen(['tshark', '-i', ifname, '-l', '-n', '-c', '1', '-a', 'duration:' + secs,
                          '-f', 'ether proto 0x8863 and not ether src ' + me, '-T', 'fields', '-E', 'separator=,',
                          '-e', 'eth.dst', '-e', 'pppoe.code', '-e', 'pppoe.session_id', '-e',
                          'pppoed.tags.ac_name', '-e', 'pppoed.tags.host_uniq'],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Ready once tshark listens.
    for line in p.stderr:
        if 'Capture started' in line:
            break
    print('ready', flush=True)
    out = p.stdout.read().strip()
    p.wait()
    print('frame', out if out else 'none')
elif cmd == 'echo':
    # echo IF DSTMAC SESSION SRC DST: an ICMP echo request inside a PPPoE
    # session frame to DST.
    from scapy.layers.inet import IP, ICMP
    ifname, dst, sid, src, to = sys.argv[2], sys.argv[3], int(sys.argv[4], 0), sys.argv[5], sys.argv[6]
    f = Ether(dst=dst, src=get_if_hwaddr(ifname)) / PPPoE(sessionid=sid) / PPP(proto=0x0021) / \
        IP(src=src, dst=to) / ICMP(type=8, id=0x4242, seq=1) / b'pppoe-e2e'
    sendp(f, iface=ifname, verbose=False)
    print('sent', 1, bytes(f).hex())
elif cmd == 'padt':
    # padt IF DSTMAC SESSION: the client ends the session.
    ifname, dst, sid = sys.argv[2], sys.argv[3], int(sys.argv[4], 0)
    f = Ether(dst=dst, src=get_if_hwaddr(ifname)) / PPPoED(code=0xa7, sessionid=sid)
    sendp(f, iface=ifname, verbose=False)
    print('sent', 1, bytes(f).hex())
elif cmd == 'capture_session':
    # capture_session IF SECONDS [v6]: tshark's fields of the first session
    # frame the kernel sends (session id, PPP protocol, IPv4 or IPv6
    # source and destination, ICMP or ICMPv6 type, PPPoE length, and for
    # IPv4 the ICMP data), "none" when none comes.
    ifname, secs = sys.argv[2], sys.argv[3]
    v6 = len(sys.argv) > 4 and sys.argv[4] == 'v6'
    me = get_if_hwaddr(ifname)
    fields = ['pppoe.session_id', 'ppp.protocol'] + (
        ['ipv6.src', 'ipv6.dst', 'icmpv6.type', 'pppoe.payload_length'] if v6 else
        ['ip.src', 'ip.dst', 'icmp.type', 'pppoe.payload_length', 'data.data'])
    p = subprocess.Popen(['tshark', '-i', ifname, '-l', '-n', '-c', '1', '-a', 'duration:' + secs,
                          '-f', 'ether proto 0x8864 and not ether src ' + me, '-T', 'fields', '-E', 'separator=,'] +
                         [x for f in fields for x in ('-e', f)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in p.stderr:
        if 'Capture started' in line:
            break
    print('ready', flush=True)
    out = p.stdout.read().strip()
    p.wait()
    print('frame', out if out else 'none')
elif cmd == 'echo6':
    # echo6 IF DSTMAC SESSION SRC DST: an ICMPv6 echo request inside a
    # PPPoE session frame (PPP protocol 0x0057) to DST.
    from scapy.layers.inet6 import IPv6, ICMPv6EchoRequest
    ifname, dst, sid, src, to = sys.argv[2], sys.argv[3], int(sys.argv[4], 0), sys.argv[5], sys.argv[6]
    f = Ether(dst=dst, src=get_if_hwaddr(ifname)) / PPPoE(sessionid=sid) / PPP(proto=0x0057) / \
        IPv6(src=src, dst=to) / ICMPv6EchoRequest(id=0x4242, seq=1, data=b'pppoe-e2e6')
    sendp(f, iface=ifname, verbose=False)
    print('sent', 1, bytes(f).hex())
