# The IPsec peer: scapy's SecurityAssociation in the namespace, for a Linux
# whose own transforms refuse these ciphers. Packets come in on a raw socket
# of the protocol (50 ESP, 51 AH) and go out whole through a raw socket.
# Runs under the interpreter that has scapy (python3-scapy).
#
#   echo PROTO MODE CALG CKEY AALG AKEY SPI_IN SPI_OUT [6]
#       waits for one protected UDP datagram from 192.0.2.1 (with 6:
#       2001:db8::1, taken and answered as frames on k4tap, so that the
#       kernel's own ND and MLD frames pass by), prints
#       "got OUTER_LEN TTL SRC DST PAYLOAD" (the inner header's addresses), answers "re-PAYLOAD" through
#       SPI_OUT from the inner destination to the inner source, sends the same packet a second time (a replay) and prints
#       "sent 2". MODE tr or tu; CALG/AALG scapy's names, "-" none; keys hex.
#   tcp ROLE PORT CALG CKEY AALG AKEY SPI_IN SPI_OUT
#       TCP with 192.0.2.1 in ESP transport mode, every segment of either
#       side through the SAs: ROLE serve takes the kernel's connection to
#       PORT, connect opens one to the kernel's PORT; either way prints
#       "ready", "up MSS" (the MSS the kernel offered), then takes "ping",
#       prints "got ping", answers "pong" and prints "acked" once the
#       kernel acknowledged it.
#   toobig PROTO:SPI:MTU ...
#       for each, an ICMP "fragmentation needed" (next-hop MTU MTU) to
#       192.0.2.1 quoting a packet of PROTO (esp or ah) with SPI from
#       192.0.2.1 to this end; prints "sent N".
import socket, struct, sys

import warnings
warnings.filterwarnings('ignore')
from scapy.all import IP, IPv6, Ether, UDP, Raw
from scapy.layers.ipsec import AH, ESP, SecurityAssociation

ME, KERNEL = '192.0.2.2', '192.0.2.1'
ME6, KERNEL6 = '2001:db8::2', '2001:db8::1'

def sa_of(proto, mode, calg, ckey, aalg, akey, spi, src, dst, v6=False):
    kw = {'spi': spi}
    if proto == 'esp':
        kw['crypt_algo'] = 'NULL' if calg == '-' else calg
        if calg != '-':
            kw['crypt_key'] = bytes.fromhex(ckey)
    if aalg != '-':
        kw['auth_algo'] = aalg
        kw['auth_key'] = bytes.fromhex(akey)
    if mode == 'tu':
        kw['tunnel_header'] = IPv6(src=src, dst=dst) if v6 else IP(src=src, dst=dst)
    return SecurityAssociation(ESP if proto == 'esp' else AH, **kw)

def echo6(proto, mode, calg, ckey, aalg, akey, spi_in, spi_out):
    num = 50 if proto == 'esp' else 51
    # Linux would refuse the protocol otherwise.
    hush = socket.socket(socket.AF_INET6, socket.SOCK_RAW, num)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
    s.bind(('k4tap', 0))
    s.settimeout(30)
    print('ready', flush=True)
    while True:
        data = s.recv(65535)
        f = Ether(data)
        if IPv6 in f and f[IPv6].src == KERNEL6 and f[IPv6].nh == num:
            break
    outer = IPv6(bytes(f[IPv6]))
    hlim = outer.hlim
    sa_in = sa_of(proto, mode, calg, ckey, aalg, akey, spi_in, KERNEL6, ME6, True)
    # (parsed again: AH's leaves the payload raw)
    inner = IPv6(bytes(sa_in.decrypt(outer)))
    u = inner[UDP]
    payload = bytes(u.payload)
    print('got %d %d %s %s %s' % (len(data) - 14, hlim, inner[IPv6].src, inner[IPv6].dst, payload.decode()),
          flush=True)
    sa_out = sa_of(proto, mode, calg, ckey, aalg, akey, spi_out, ME6, KERNEL6, True)
    reply = sa_out.encrypt(IPv6(src=ME6, dst=KERNEL6, hlim=64) / UDP(sport=u.dport, dport=u.sport) /
                           Raw(b're-' + payload))
    wire = bytes(Ether(src=f.dst, dst=f.src) / reply)
    s.send(wire)
    s.send(wire)
    print('sent 2', flush=True)

def echo(a):
    proto, mode, calg, ckey, aalg, akey = a[:6]
    spi_in, spi_out = int(a[6], 0), int(a[7], 0)
    if len(a) > 8 and a[8] == '6':
        return echo6(proto, mode, calg, ckey, aalg, akey, spi_in, spi_out)
    num = 50 if proto == 'esp' else 51
    rx = socket.socket(socket.AF_INET, socket.SOCK_RAW, num)
    rx.settimeout(30)
    print('ready', flush=True)
    while True:
        data, (src, _) = rx.recvfrom(65535)
        if src == KERNEL:
            break
    outer = IP(data)
    sa_in = sa_of(proto, mode, calg, ckey, aalg, akey, spi_in, KERNEL, ME)
    inner = IP(bytes(sa_in.decrypt(outer)))
    u = inner[UDP]
    payload = bytes(u.payload)
    print('got %d %d %s %s %s' % (len(data), outer.ttl, inner[IP].src, inner[IP].dst, payload.decode()), flush=True)
    sa_out = sa_of(proto, mode, calg, ckey, aalg, akey, spi_out, ME, KERNEL)
    # inside a tunnel the answer goes back between the inner addresses
    reply = sa_out.encrypt(IP(src=inner[IP].dst, dst=inner[IP].src) / UDP(sport=u.dport, dport=u.sport) /
                           Raw(b're-' + payload))
    tx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    wire = bytes(reply)
    tx.sendto(wire, (KERNEL, 0))
    tx.sendto(wire, (KERNEL, 0))
    print('sent 2', flush=True)

def tcp(a):
    from scapy.all import TCP
    role, port = a[0], int(a[1])
    calg, ckey, aalg, akey = a[2:6]
    spi_in, spi_out = int(a[6], 0), int(a[7], 0)
    sa_in = sa_of('esp', 'tr', calg, ckey, aalg, akey, spi_in, KERNEL, ME)
    sa_out = sa_of('esp', 'tr', calg, ckey, aalg, akey, spi_out, ME, KERNEL)
    rx = socket.socket(socket.AF_INET, socket.SOCK_RAW, 50)
    rx.settimeout(30)
    tx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    me_port = 40000 if role == 'connect' else port
    k_port = port if role == 'connect' else None

    def take():
        # The kernel's next segment of this connection, decrypted.
        while True:
            data, (src, _) = rx.recvfrom(65535)
            if src != KERNEL:
                continue
            inner = IP(bytes(sa_in.decrypt(IP(data))))
            if TCP in inner and inner[TCP].dport == me_port:
                return inner[TCP]

    def send(seg):
        tx.sendto(bytes(sa_out.encrypt(IP(src=ME, dst=KERNEL) / seg)), (KERNEL, 0))

    print('ready', flush=True)
    iss = 7000
    if role == 'connect':
        send(TCP(sport=me_port, dport=k_port, flags='S', seq=iss, window=65535, options=[('MSS', 1460)]))
        t = take()
        while 'S' not in t.flags or 'A' not in t.flags:
            t = take()
    else:
        t = take()
        while t.flags != 'S':
            t = take()
        k_port = t.sport
        send(TCP(sport=me_port, dport=k_port, flags='SA', seq=iss, ack=t.seq + 1, window=65535,
                 options=[('MSS', 1460)]))
    mss = dict((o[0], o[1]) for o in t.options).get('MSS', 0)
    rcv = t.seq + 1
    snd = iss + 1
    send(TCP(sport=me_port, dport=k_port, flags='A', seq=snd, ack=rcv, window=65535))
    print('up %d' % mss, flush=True)
    got = b''
    while got != b'ping':
        t = take()
        n = len(bytes(t.payload))
        if n and t.seq == rcv:
            got += bytes(t.payload)
            rcv += n
            send(TCP(sport=me_port, dport=k_port, flags='A', seq=snd, ack=rcv, window=65535))
    print('got ping', flush=True)
    send(TCP(sport=me_port, dport=k_port, flags='PA', seq=snd, ack=rcv, window=65535) / Raw(b'pong'))
    while True:
        t = take()
        if 'A' in t.flags and t.ack == snd + 4:
            break
    print('acked', flush=True)

def toobig(a):
    from scapy.all import ICMP
    tx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    for t in a:
        proto, spi, mtu = t.split(':')
        num = 50 if proto == 'esp' else 51
        spi = int(spi, 0)
        # ESP: SPI, sequence; AH: next header, length, reserved, SPI
        head = struct.pack('!II', spi, 1) if num == 50 else struct.pack('!BBHI', 4, 4, 0, spi)
        quoted = bytes(IP(src=KERNEL, dst=ME, proto=num, flags='DF', len=1500))[:20] + head
        tx.sendto(bytes(IP(src=ME, dst=KERNEL) / ICMP(type=3, code=4, nexthopmtu=int(mtu)) / Raw(quoted)), (KERNEL, 0))
    print('sent %d' % len(a), flush=True)

if __name__ == '__main__':
    {'echo': echo, 'tcp': tcp, 'toobig': toobig}[sys.argv[1]](sys.argv[2:])
