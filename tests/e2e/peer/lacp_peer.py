# The LACP partner of a bundle member: scapy's LACPDUs and Marker PDUs on
# the TAP of the kernel's member port. Each command prints one line.
# Runs under the interpreter that has scapy (python3-scapy).
#   marker IF TLVTYPE LEN [PAD]: sends a Marker PDU (PAD octets more or,
#       negative, fewer) and prints "response HEX" (the kernel's frame) or
#       "response none" after two seconds.
#   send IF HEX: sends the frame as given (source filled): "sent".
#   listen IF SECONDS: "ready", then "lacpdus N last STATE PSTATE": the
#       kernel's LACPDUs within the time and the actor and partner states
#       of the last.
#   partner IF SECONDS KEY STATE UNTIL [SYS]: answers the kernel as partner
#       every 0.3 s (our actor STATE, KEY, system SYS), echoing what the
#       kernel's last LACPDU said of itself, until the kernel's actor state
#       holds every bit of UNTIL: "reached STATE PSTATE KEY" or "timeout
#       STATE PSTATE KEY" (the kernel's last actor and partner states and
#       its key; "-" when it sent nothing). UNTIL 0 answers for the whole
#       time and prints "held ...".
import socket, sys, time

from scapy.contrib.lacp import LACP, MarkerProtocol, SlowProtocol
from scapy.layers.l2 import Ether

SLOW = 0x8809
DST = '01:80:c2:00:00:02'


def sock(ifname):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(SLOW))
    s.bind((ifname, 0))
    s.settimeout(0.05)
    return s


def mac_of(s):
    return ':'.join('%02x' % b for b in s.getsockname()[4])


def kernel_frames(s, until):
    """The frames the kernel sent, one at a time, until the time passes."""
    while time.time() < until:
        try:
            f, a = s.recvfrom(4096)
        except socket.timeout:
            yield None
            continue
        if a[2] == socket.PACKET_OUTGOING:
            continue
        yield f


def lacpdu_of(f):
    if f is None or len(f) < 15 or f[14] != 1:
        return None
    p = Ether(f)
    return p[LACP] if LACP in p else None


cmd, ifname = sys.argv[1], sys.argv[2]
s = sock(ifname)
if cmd in ('listen', 'esmc'):
    # the caller sends once the socket takes frames
    print('ready', flush=True)
me = mac_of(s)
if cmd == 'marker':
    tlv, length = int(sys.argv[3]), int(sys.argv[4])
    pad = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    m = Ether(src=me, dst=DST) / SlowProtocol() / MarkerProtocol(
        marker_type=tlv, marker_length=length, requester_port=7, requester_system=me,
        requester_transaction_id=0x01020304)
    b = bytes(m)
    b = b + b'\x00' * pad if pad >= 0 else b[:pad]
    s.send(b)
    got = 'none'
    for f in kernel_frames(s, time.time() + 2):
        if f is not None and len(f) > 14 and f[14] == 2:
            got = f.hex()
            break
    print('response', got)
elif cmd == 'send':
    f = bytes.fromhex(sys.argv[3])
    s.send(f[:6] + bytes.fromhex(me.replace(':', '')) + f[12:])
    print('sent')
elif cmd == 'esmc':
    got = '-'
    for f in kernel_frames(s, time.time() + float(sys.argv[3])):
        if f is not None and len(f) > 14 and f[14] == 10:
            got = f.hex()
            break
    print('esmc', got)
elif cmd == 'listen':
    n, last, plast = 0, '-', '-'
    for f in kernel_frames(s, time.time() + float(sys.argv[3])):
        l = lacpdu_of(f)
        if l is not None:
            n += 1
            last, plast = '0x%02x' % l.actor_state, '0x%02x' % l.partner_state
    print('lacpdus', n, 'last', last, plast)
elif cmd == 'partner':
    secs, key, state, until = float(sys.argv[3]), int(sys.argv[4], 0), int(sys.argv[5], 0), int(sys.argv[6], 0)
    system = sys.argv[7] if len(sys.argv) > 7 else '02:00:00:00:00:aa'
    k = None
    next_send = 0
    result = 'timeout' if until != 0 else 'held'
    for f in kernel_frames(s, time.time() + secs):
        l = lacpdu_of(f)
        if l is not None:
            k = l
            if until != 0 and (k.actor_state & until) == until:
                result = 'reached'
                break
        if time.time() >= next_send:
            next_send = time.time() + 0.3
            p = LACP(actor_system_priority=1, actor_system=system, actor_key=key, actor_port_priority=1,
                     actor_port_number=1, actor_state=state)
            if k is not None:
                p.partner_system_priority = k.actor_system_priority
                p.partner_system = k.actor_system
                p.partner_key = k.actor_key
                p.partner_port_priority = k.actor_port_priority
                p.partner_port_number = k.actor_port_number
                p.partner_state = k.actor_state
            s.send(bytes(Ether(src=me, dst=DST) / SlowProtocol() / p))
    if k is None:
        print(result, '-', '-', '-')
    else:
        print(result, '0x%02x' % k.actor_state, '0x%02x' % k.partner_state, k.actor_key)
else:
    print('unknown command', cmd)
