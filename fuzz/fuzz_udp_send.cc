// UDP datagrams sent as a user program sends them, against the booted
// kernel with the ARP fixture's unit (192.0.2.1, peer 192.0.2.2) and the
// neighbour-discovery fixture's (2001:db8::1, peer 2001:db8::2): each
// input is one send on one of a few sockets (IPv4 unbound, bound,
// connected; IPv6 unbound, bound, connected, IPv6-only), with the input's
// destination, control messages and size, handed to the protocol's send
// as the socket layer hands them (the address's length byte set to its
// length, the control messages in one buffer, a cluster past MLEN). Every
// send must come back as 0 or an errno, and a refused one must leave no
// mbuf or cluster behind (a sent one may wait in a neighbour's queue); a
// crash, a panic or a sanitizer report is a finding.
//
// Input: [mode][size high][size low] then records: [address][control]
//   mode bits 0-2: the socket (by 7)
//   mode bit 3:    no destination (the connected peer, or ENOTCONN)
//   mode bit 4:    the address record is XORed over a well-formed address
//                  of the socket's family to the peer (an IPv6 socket's
//                  is the peer's IPv4-mapped address with bit 5), else
//                  taken as it stands
//   mode bit 6:    the unit index of messages 106 and 107 (IPv4) and the
//                  interface of a packet-information message (IPv6, both
//                  numbers) is made the fixture unit's index
//   mode bit 7:    the send is to the loopback address (with bit 4)
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/mbuf.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/ip6_pktopts.h"
#include "sys/netinet6/udp6_var.h"
#include "sys/sys/proc.h"
#include "sys/sys/malloc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketcalls.h"
#include "sys/sys/socketvar.h"
#include "sys/systm.h"
#include "tests/sys/netinet/arp_fixture.h"
#include "tests/sys/netinet6/nd6_fixture.h"

namespace {

bool fz_ready;
constexpr int NSOCK = 7;
struct socket *fz_socks[NSOCK];
constexpr uint32_t ME = 0xc0000201, PEER = 0xc0000202, LOOP = 0x7f000001;
constexpr int CMSG_HDR = 12;
constexpr int CM_RCVIFL = 106, CM_SNDIFL = 107;

struct sockaddr_in fz_sin(uint32_t addr, uint16_t port)
{
	struct sockaddr_in s = {};
	s.sin_len = sizeof(s);
	s.sin_family = AF_INET;
	s.sin_port = htobe16_k(port);
	s.sin_addr.s_addr = htobe32_k(addr);
	return s;
}

struct sockaddr_in6 fz_sin6(const char *addr, uint16_t port)
{
	struct sockaddr_in6 s = {};
	s.sin6_len = sizeof(s);
	s.sin6_family = AF_INET6_FAMILY;
	s.sin6_port = htobe16_k(port);
	if (addr != nullptr)
		s.sin6_addr = nd6test::a6(addr);
	return s;
}

struct socket *fz_open(int family, bool v6only)
{
	struct socket *so = nullptr;
	struct thread *td = curthread;
	if (socreate(family, &so, SOCK_DGRAM, IPPROTO_UDP, td->td_ucred, td) != 0)
		panic("fuzz_udp_send: socket");
	int on = 1;
	if (v6only && so_setsockopt(so, IPPROTO_IPV6_LEVEL, IPV6_V6ONLY, &on, sizeof(on)) != 0)
		panic("fuzz_udp_send: v6only");
	return so;
}

void fz_place(struct socket *so, struct sockaddr *bind, struct sockaddr *peer)
{
	struct thread *td = curthread;
	if (bind != nullptr && sobind(so, bind, td) != 0)
		panic("fuzz_udp_send: bind");
	if (peer != nullptr && soconnect(so, peer, td) != 0)
		panic("fuzz_udp_send: connect");
}

void fz_setup(void)
{
	arptest::make();
	if (!nd6test::make())
		panic("fuzz_udp_send: IPv6 unit");
	for (int i = 0; i < NSOCK; i++)
		fz_socks[i] = fz_open(i < 3 ? AF_INET : AF_INET6_FAMILY, i == 6);
	struct sockaddr_in b4 = fz_sin(ME, 6001), p4 = fz_sin(PEER, 7000);
	fz_place(fz_socks[1], reinterpret_cast<struct sockaddr *>(&b4), nullptr);
	fz_place(fz_socks[2], nullptr, reinterpret_cast<struct sockaddr *>(&p4));
	struct sockaddr_in6 b6 = fz_sin6("2001:db8::1", 6001), p6 = fz_sin6("2001:db8::2", 7000);
	fz_place(fz_socks[4], reinterpret_cast<struct sockaddr *>(&b6), nullptr);
	fz_place(fz_socks[5], nullptr, reinterpret_cast<struct sockaddr *>(&p6));
	fz_ready = true;
}

// What came back to the sockets themselves (a send to their own address).
void fz_drain(void)
{
	for (struct socket *so : fz_socks) {
		SOCKBUF_LOCK(&so->so_rcv);
		sbflush_locked(&so->so_rcv);
		SOCKBUF_UNLOCK(&so->so_rcv);
	}
	arptest::W.nframes = 0;
	nd6test::W.nframes = 0;
}

// The destination as the socket layer would hand it: NULL, or the bytes
// with their length byte set to how many there are, in a record of that
// size (never less than a whole sockaddr, zeroed) so a read past it shows.
struct sockaddr *fz_address(uint8_t mode, bool v6, const uint8_t *rec, size_t len, uint8_t *buf, size_t room)
{
	if (mode & 8)
		return nullptr;
	if (mode & 0x10) {
		size_t n;
		if (!v6) {
			struct sockaddr_in s = fz_sin((mode & 0x80) ? LOOP : PEER, 7000);
			memcpy(buf, &s, n = sizeof(s));
		} else {
			struct sockaddr_in6 s = fz_sin6((mode & 0x20) ? ((mode & 0x80) ? "::ffff:127.0.0.1" : "::ffff:192.0.2.2")
			                                              : ((mode & 0x80) ? "::1" : "2001:db8::2"),
			    7000);
			memcpy(buf, &s, n = sizeof(s));
		}
		for (size_t i = 0; i < len && i < room; i++)
			buf[i] ^= rec[i];
		len = len > n ? (len < room ? len : room) : n;
	} else {
		if (len < 2)
			return nullptr;
		if (len > room)
			len = room;
		memcpy(buf, rec, len);
	}
	buf[0] = (uint8_t)len;
	size_t size = len < sizeof(struct sockaddr) ? sizeof(struct sockaddr) : len;
	auto *sa = static_cast<uint8_t *>(malloc(size, M_SONAME, M_WAITOK | M_ZERO));
	memcpy(sa, buf, len);
	return reinterpret_cast<struct sockaddr *>(sa);
}

// The control messages as one buffer, as the send system call copies them.
struct mbuf *fz_control(uint8_t mode, bool v6, const uint8_t *rec, size_t len)
{
	if (len == 0)
		return nullptr;
	if (len > MCLBYTES)
		len = MCLBYTES;
	struct mbuf *c = m_get(M_WAITOK, MT_CONTROL);
	if (len > (size_t)MLEN) {
		m_clget(c, M_WAITOK);
		if ((c->m_flags & M_EXT) == 0) {
			m_free(c);
			return nullptr;
		}
	}
	uint8_t *p = mtod(c, uint8_t *);
	memcpy(p, rec, len);
	c->m_len = (int32_t)len;
	if (!(mode & 0x40))
		return c;
	// Point the unit messages at the fixture's unit, walking the messages
	// as their lengths lay them out.
	uint32_t idx = v6 ? nd6test::W.unit->ifl_index : arptest::W.unit->ifl_index;
	for (size_t off = 0; off + CMSG_HDR <= len;) {
		uint32_t clen = le32dec(p + off);
		int32_t level = (int32_t)le32dec(p + off + 4), type = (int32_t)le32dec(p + off + 8);
		if (clen < CMSG_HDR || clen > len - off)
			break;
		if (!v6 && level == IPPROTO_IP && (type == CM_RCVIFL || type == CM_SNDIFL) && clen >= CMSG_HDR + 8)
			le32enc(p + off + CMSG_HDR + 4, idx);
		if (v6 && level == IPPROTO_IPV6_LEVEL && (type == IPV6_PKTINFO || type == IPV6_2292PKTINFO) &&
		    clen >= CMSG_HDR + 20)
			le32enc(p + off + CMSG_HDR + 16, idx);
		off += (clen + 3) & ~3u;
	}
	return c;
}

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 3, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready)
		fz_setup();
	uint8_t mode;
	if (!kfuzz_take_mode(&data, &size, &mode) || size < 2)
		return 0;
	int dlen = data[0] << 8 | data[1];
	data += 2;
	size -= 2;
	uint32_t mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
	int which = (mode & 7) % NSOCK;
	struct socket *so = fz_socks[which];
	bool v6 = which >= 3;
	const uint8_t *arec = nullptr, *crec = nullptr;
	size_t alen = 0, clen = 0;
	(void)kfuzz_next_record(&data, &size, &arec, &alen);
	(void)kfuzz_next_record(&data, &size, &crec, &clen);
	alignas(8) uint8_t abuf[SOCK_MAXADDRLEN] = {};
	struct sockaddr *addr = fz_address(mode, v6, arec, alen, abuf, sizeof(abuf));
	struct mbuf *control = fz_control(mode, v6, crec, clen);
	static uint8_t fill[IP_MAXPACKET];
	if (fill[1] == 0)
		for (size_t i = 0; i < sizeof(fill); i++)
			fill[i] = (uint8_t)i;
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	if (dlen > 0 && !m_append(m, dlen, fill)) {
		m_freem(m);
		if (control != nullptr)
			m_freem(control);
		return 0;
	}
	int error = so->so_proto->pr_usrreqs->pru_send(so, 0, m, addr, control, curthread);
	if (addr != nullptr)
		free(addr, M_SONAME);
	if (error < 0 || error > 200)
		panic("fuzz_udp_send: result %d", error);
	fz_drain();
	// A sent datagram may wait for its neighbour; a refused one is freed.
	if (error != 0 && (mbstat.m_mbufs > mbufs || mbstat.m_mclusts > clusters))
		panic("fuzz_udp_send: refused send (%d) left %d mbufs, %d clusters", error, (int)(mbstat.m_mbufs - mbufs),
		    (int)(mbstat.m_mclusts - clusters));
	return 0;
}
