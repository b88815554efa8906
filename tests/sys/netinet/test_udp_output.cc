// UDP over IPv4 sending from a socket of ours at 192.0.2.1 to a resolved
// peer on the ARP fixture's device: what the send checks and in which
// order, the source it chooses, the table a table index names, the size
// every datagram must fit and the priority of network-control datagrams.
#include "sys/net/media/if_ether.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/sys/jail.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

#define IP_CMSG(name, value) constexpr int name = value;
#include "sys/sys/abi/inet.def"

constexpr uint32_t PEER = 0xc0000202, OTHER_LOCAL = 0xc0000209;

// The device's frames with the packet flags the bytes do not show.
uint32_t sent_flags[arptest::FRAMES];

int capture(struct ether_dev *, struct mbuf *m)
{
	if (arptest::W.nframes < arptest::FRAMES)
		sent_flags[arptest::W.nframes] = m->m_flags;
	arptest::W.keep(m);
	return 0;
}

// The fixture with the peer resolved and a second local address, and a UDP
// socket bound to port 5000.
struct socket *udp_world(void)
{
	arptest::make();
	arptest::W.ed.ed_output = capture;
	const uint8_t mac[6] = { 0x02, 0, 0, 0, 0, 0x02 };
	arptest::sdl l2(mac);
	if (arptest::arp_req(RT_OP_ADD, PEER, l2.b) != 0)
		return nullptr;
	rttest::add(arptest::W.rtb, OTHER_LOCAL, 32, rttest::plain_nh(IN_NH_LOCAL), RTT_PERM);
	// the unit's address, for the source a route gives
	static const uint8_t local[16] = { 16, AF_INET, 0, 0, 192, 0, 2, 1 };
	static_cast<struct rnh_t *>(arptest::W.ifa->ifa_nh[IFA_NH_LOCAL])->rnh_addr = local;
	struct socket *so = nullptr;
	if (socreate(AF_INET, &so, SOCK_DGRAM, IPPROTO_UDP, thread0.td_ucred, &thread0) != 0)
		return nullptr;
	struct sockaddr_in me = {};
	me.sin_len = sizeof(me);
	me.sin_family = AF_INET;
	me.sin_port = htobe16_k(5000);
	if (sobind(so, reinterpret_cast<struct sockaddr *>(&me), &thread0) != 0) {
		soclose(so);
		return nullptr;
	}
	return so;
}

struct sockaddr_in to(uint32_t a, uint16_t port)
{
	struct sockaddr_in s = {};
	s.sin_len = sizeof(s);
	s.sin_family = AF_INET;
	s.sin_port = htobe16_k(port);
	s.sin_addr.s_addr = htobe32_k(a);
	return s;
}

// A datagram of len zero bytes.
struct mbuf *payload(int len)
{
	static const uint8_t zeros[1024] = {};
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	for (int done = 0; done < len;) {
		int n = len - done < (int)sizeof(zeros) ? len - done : (int)sizeof(zeros);
		if (!m_append(m, n, zeros)) {
			m_freem(m);
			return nullptr;
		}
		done += n;
	}
	return m;
}

// One level-0 control message with a 32-bit value.
struct mbuf *message(int type, uint32_t v)
{
	struct mbuf *c = m_get(M_WAITOK, MT_CONTROL);
	uint8_t *p = mtod(c, uint8_t *);
	le32enc(p, 16);
	le32enc(p + 4, IPPROTO_IP);
	le32enc(p + 8, (uint32_t)type);
	memcpy(p + 12, &v, 4);
	c->m_len = 16;
	return c;
}

// The user request with the datagram, address and control messages.
int send(struct socket *so, struct mbuf *m, const struct sockaddr_in *dst, struct mbuf *control = nullptr)
{
	return so->so_proto->pr_usrreqs->pru_send(so, 0, m,
	    dst != nullptr ? reinterpret_cast<struct sockaddr *>(const_cast<struct sockaddr_in *>(dst)) : nullptr,
	    control, &thread0);
}

} // namespace

// The destination is checked before the control messages are read: a bad
// message on a send that names no usable destination gives the
// destination's error.
KTEST(UdpOutput, DestinationCheckedBeforeControlMessages)
{
	struct socket *so = udp_world();
	KT_ASSERT_NE(so, nullptr);
	struct socket *conn = nullptr;
	KT_ASSERT_EQ(socreate(AF_INET, &conn, SOCK_DGRAM, IPPROTO_UDP, thread0.td_ucred, &thread0), 0);
	const struct sockaddr_in peer = to(PEER, 6000);
	KT_ASSERT_EQ(soconnect(conn, reinterpret_cast<struct sockaddr *>(const_cast<struct sockaddr_in *>(&peer)), &thread0),
	    0);
	const struct sockaddr_in port0 = to(PEER, 0), addr0 = to(0, 6000);
	struct {
		const char *what;
		struct socket *s;
		const struct sockaddr_in *dst;
		int want;
	} cases[] = {
		{ "connected, with an address", conn, &peer, EISCONN },
		{ "port 0", so, &port0, EADDRNOTAVAIL },
		{ "address 0", so, &addr0, EADDRNOTAVAIL },
		{ "unconnected, no address", so, nullptr, ENOTCONN },
		{ "a destination, then the message", so, &peer, EINVAL },
	};
	const uint32_t out0 = udpstat.c[UDPS_OPACKETS];
	for (const auto &c : cases) {
		// a negative TTL: the message refuses the send once read
		int e = send(c.s, payload(8), c.dst, message(CM_VAL116, 0xffffffffu));
		if (e != c.want)
			ktest_fail(__FILE__, __LINE__, "%s: error %d, want %d", c.what, e, c.want);
	}
	KT_EXPECT_EQ(udpstat.c[UDPS_OPACKETS], out0);
	KT_EXPECT_EQ(arptest::W.nframes, 0);
	soclose(conn);
	soclose(so);
}

// Every datagram with its headers and options fits an IPv4 packet:
// past 65,535 bytes it is refused and nothing leaves; at the limit it is
// sent (in fragments).
KTEST(UdpOutput, DatagramsPastTheIpv4LimitRefused)
{
	struct socket *so = udp_world();
	KT_ASSERT_NE(so, nullptr);
	const struct sockaddr_in peer = to(PEER, 6000);
	struct {
		const char *what;
		int len;
		bool options;   // the socket's 4 bytes of IPv4 options
		int want;
	} cases[] = {
		{ "at the limit", 65535 - 28, false, 0 },
		{ "one byte past", 65535 - 28 + 1, false, EMSGSIZE },
		{ "past it with the options", 65535 - 28 - 3, true, EMSGSIZE },
		{ "at it with the options", 65535 - 28 - 4, true, 0 },
	};
	for (const auto &c : cases) {
		const uint8_t nops[4] = { IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_EOL };
		struct sockopt o = { SOPT_SET, IPPROTO_IP, IP_OPTIONS, const_cast<uint8_t *>(nops),
			c.options ? sizeof(nops) : 0, nullptr };
		KT_ASSERT_EQ(sosetopt(so, &o), 0);
		arptest::W.nframes = 0;
		const uint32_t out0 = udpstat.c[UDPS_OPACKETS];
		struct mbuf *m = payload(c.len);
		KT_ASSERT_NE(m, nullptr);
		int e = send(so, m, &peer);
		if (e != c.want)
			ktest_fail(__FILE__, __LINE__, "%s: error %d, want %d", c.what, e, c.want);
		KT_EXPECT_EQ(udpstat.c[UDPS_OPACKETS] - out0, c.want == 0 ? 1u : 0u);
		if (c.want != 0) {
			KT_EXPECT_EQ(arptest::W.nframes, 0);
			continue;
		}
		// the first fragment's header: the whole length, never cut to 16 bits
		KT_ASSERT_TRUE(arptest::W.nframes > 1);
		const uint8_t *ip = arptest::W.frames[0].b + 14;
		const int hl = (ip[0] & 0x0f) * 4;
		KT_EXPECT_EQ(hl, c.options ? 24 : 20);
		KT_EXPECT_EQ(be16dec(ip + hl + 4), (uint16_t)(c.len + 8));
	}
	soclose(so);
}

// The source, first rule that applies: the bound address, then the
// message's, then the one the route gives.
KTEST(UdpOutput, BoundAddressBeforeTheSourceMessage)
{
	struct socket *so = udp_world();
	KT_ASSERT_NE(so, nullptr);
	const struct sockaddr_in peer = to(PEER, 6000);
	struct {
		const char *what;
		uint32_t bound;
		bool message;
		uint32_t want;
	} cases[] = {
		{ "bound, with a message", 0xc0000201, true, 0xc0000201 },
		{ "unbound, with a message", 0, true, OTHER_LOCAL },
		{ "unbound, no message", 0, false, 0xc0000201 },
	};
	for (const auto &c : cases) {
		INP_WLOCK(sotoinpcb(so));
		sotoinpcb(so)->inp_laddr.s_addr = htobe32_k(c.bound);
		INP_WUNLOCK(sotoinpcb(so));
		arptest::W.nframes = 0;
		int e = send(so, payload(8), &peer, c.message ? message(CM_SRCADDR, htobe32_k(OTHER_LOCAL)) : nullptr);
		KT_ASSERT_EQ(e, 0);
		KT_ASSERT_EQ(arptest::W.nframes, 1);
		uint32_t src = be32dec(arptest::W.frames[0].b + 14 + 12);
		if (src != c.want)
			ktest_fail(__FILE__, __LINE__, "%s: source %08x, want %08x", c.what, src, c.want);
	}
	soclose(so);
}

// A table index names the table the datagram is routed in, even where the
// socket's unit names another.
KTEST(UdpOutput, TableIndexNamesTheTable)
{
	struct socket *so = udp_world();
	KT_ASSERT_NE(so, nullptr);
	INP_WLOCK(sotoinpcb(so));
	sotoinpcb(so)->inp_ifl_idx = arptest::W.unit->ifl_index;
	INP_WUNLOCK(sotoinpcb(so));
	const struct sockaddr_in peer = to(PEER, 6000);
	KT_EXPECT_EQ(send(so, payload(8), &peer), 0);
	KT_EXPECT_EQ(arptest::W.nframes, 1);
	// table 0 by its index: the same route
	KT_EXPECT_EQ(send(so, payload(8), &peer, message(CM_TABLE, 0)), 0);
	KT_EXPECT_EQ(arptest::W.nframes, 2);
	// a table that does not exist has no route to the peer
	KT_ASSERT_EQ(rt_table_get(AF_INET, 77), nullptr);
	KT_EXPECT_EQ(send(so, payload(8), &peer, message(CM_TABLE, 77)), EHOSTUNREACH);
	KT_EXPECT_EQ(arptest::W.nframes, 2);
	soclose(so);
}

// A TOS of 192 or more marks the datagram as network control.
KTEST(UdpOutput, NetworkControlDatagramsMarked)
{
	struct socket *so = udp_world();
	KT_ASSERT_NE(so, nullptr);
	const struct sockaddr_in peer = to(PEER, 6000);
	struct {
		uint8_t tos;
		bool control;
	} cases[] = { { 0xe0, true }, { 0xc0, true }, { 0xbf, false }, { 0, false } };
	for (const auto &c : cases) {
		INP_WLOCK(sotoinpcb(so));
		sotoinpcb(so)->inp_ip_tos = c.tos;
		INP_WUNLOCK(sotoinpcb(so));
		arptest::W.nframes = 0;
		KT_ASSERT_EQ(send(so, payload(8), &peer), 0);
		KT_ASSERT_EQ(arptest::W.nframes, 1);
		KT_EXPECT_EQ(arptest::W.frames[0].b[14 + 1], c.tos);
		if (((sent_flags[0] & M_CONTROL) != 0) != c.control)
			ktest_fail(__FILE__, __LINE__, "TOS 0x%02x: network control %d", c.tos, !c.control);
	}
	soclose(so);
}

// A jailed sender's loopback destination is its jail's address, on connect
// and on a send that names it; other destinations stay as they are.
KTEST(UdpOutput, JailedLoopbackDestinationIsTheJails)
{
	struct socket *so = udp_world();
	KT_ASSERT_NE(so, nullptr);
	struct {
		const char *what;
		uint32_t jail, dst, want;
		bool connect;
	} cases[] = {
		{ "connect to loopback", OTHER_LOCAL, 0x7f000001, OTHER_LOCAL, true },
		{ "connect elsewhere", OTHER_LOCAL, PEER, PEER, true },
		{ "send to loopback", PEER, 0x7f000001, PEER, false },
	};
	struct thread *td = curthread;
	struct ucred *own = td->td_ucred;
	for (const auto &c : cases) {
		struct ucred *jcred = crget();
		KT_ASSERT_EQ(prison_create("/", "jail", c.jail, &jcred->cr_prison), 0);
		struct socket *js = nullptr;
		KT_ASSERT_EQ(socreate(AF_INET, &js, SOCK_DGRAM, IPPROTO_UDP, own, td), 0);
		struct sockaddr_in d = to(c.dst, 6000), any = to(0, 5001);
		arptest::W.nframes = 0;
		if (c.connect) {
			td->td_ucred = jcred;
			KT_EXPECT_EQ(soconnect(js, reinterpret_cast<struct sockaddr *>(&d), td), 0);
			td->td_ucred = own;
			if (be32toh_k(sotoinpcb(js)->inp_faddr.s_addr) != c.want)
				ktest_fail(__FILE__, __LINE__, "%s: connected to %08x", c.what,
				    be32toh_k(sotoinpcb(js)->inp_faddr.s_addr));
		} else {
			// bound outside the jail: the send itself binds nothing
			KT_ASSERT_EQ(sobind(js, reinterpret_cast<struct sockaddr *>(&any), td), 0);
			td->td_ucred = jcred;
			int e = so->so_proto->pr_usrreqs->pru_send(js, 0, payload(8), reinterpret_cast<struct sockaddr *>(&d),
			    nullptr, td);
			td->td_ucred = own;
			KT_EXPECT_EQ(e, 0);
			KT_ASSERT_EQ(arptest::W.nframes, 1);
			if (be32dec(arptest::W.frames[0].b + 14 + 16) != c.want)
				ktest_fail(__FILE__, __LINE__, "%s: sent to %08x", c.what, be32dec(arptest::W.frames[0].b + 14 + 16));
		}
		soclose(js);
		crfree(jcred);
	}
	soclose(so);
}

// Every datagram's checksum covers its pseudo-header, whatever its length
// (odd ones pad a zero byte) or chain (split at odd places), from a bound
// socket and from one the send binds; checked against a plain
// word-by-word sum of the frame.
KTEST(UdpOutput, ChecksumCoversThePseudoHeader)
{
	struct socket *so = udp_world();
	KT_ASSERT_TRUE(so != nullptr);
	struct socket *unbound = nullptr;
	KT_ASSERT_EQ(socreate(AF_INET, &unbound, SOCK_DGRAM, IPPROTO_UDP, thread0.td_ucred, &thread0), 0);
	struct sockaddr_in d = to(PEER, 7000);
	// the datagram's bytes in the first buffer and in a second
	const struct {
		int head, tail;
	} cases[] = { { 0, 0 }, { 1, 0 }, { 7, 0 }, { 8, 0 }, { 63, 0 }, { 64, 0 }, { 65, 0 }, { 3, 4 }, { 7, 70 },
		{ 33, 33 }, { 0, 9 } };
	struct socket *const socks[] = { so, unbound };
	for (struct socket *s : socks)
		for (const auto &c : cases) {
			int len = c.head + c.tail;
			struct mbuf *m = payload(c.head);
			KT_ASSERT_TRUE(m != nullptr);
			if (c.tail > 0) {
				struct mbuf *t = m_get(M_WAITOK, MT_DATA);
				t->m_len = c.tail;
				m->m_next = t;
				m->m_pkthdr.len = len;
			}
			// bytes that are not all zero, so a word out of place shows
			for (int i = 0; i < len; i++) {
				uint8_t v = (uint8_t)(i * 37 + 11);
				m_copyback(m, i, 1, &v);
			}
			arptest::W.nframes = 0;
			KT_ASSERT_EQ(send(s, m, &d), 0);
			KT_ASSERT_EQ(arptest::W.nframes, 1);
			const uint8_t *ip = arptest::W.frames[0].b + 14;
			int ulen = be16dec(ip + 24);
			KT_EXPECT_EQ(ulen, len + 8);
			KT_ASSERT_TRUE(14 + 20 + ulen <= arptest::FRAME_MAX);
			uint32_t sum = be16dec(ip + 12) + be16dec(ip + 14) + be16dec(ip + 16) + be16dec(ip + 18) + IPPROTO_UDP +
			    (uint32_t)ulen;
			for (int i = 0; i < ulen; i += 2)
				sum += (uint32_t)ip[20 + i] << 8 | (i + 1 < ulen ? ip[20 + i + 1] : 0);
			while (sum >> 16)
				sum = (sum & 0xffff) + (sum >> 16);
			if (sum != 0xffff)
				ktest_fail(__FILE__, __LINE__, "%d + %d bytes: the sum over the datagram is %04x", c.head, c.tail, sum);
		}
	KT_EXPECT_TRUE(sotoinpcb(unbound)->inp_lport != 0);
	soclose(unbound);
	soclose(so);
}

// The IPv4 header's checksum, a plain header and one with options: the
// header's words sum to all ones.
KTEST(UdpOutput, HeaderChecksumWithAndWithoutOptions)
{
	struct socket *so = udp_world();
	KT_ASSERT_TRUE(so != nullptr);
	const struct sockaddr_in peer = to(PEER, 6001);
	const uint8_t opts[8] = { IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_EOL };
	const int optlens[] = { 0, 4, 8 }, lens[] = { 0, 1, 40 };
	for (int optlen : optlens) {
		struct sockopt o = { SOPT_SET, IPPROTO_IP, IP_OPTIONS, const_cast<uint8_t *>(opts), (size_t)optlen, nullptr };
		KT_ASSERT_EQ(sosetopt(so, &o), 0);
		for (int len : lens) {
			arptest::W.nframes = 0;
			struct mbuf *m = payload(len);
			KT_ASSERT_TRUE(m != nullptr);
			KT_ASSERT_EQ(send(so, m, &peer), 0);
			KT_ASSERT_EQ(arptest::W.nframes, 1);
			const uint8_t *ip = arptest::W.frames[0].b + 14;
			const int hl = (ip[0] & 0x0f) * 4;
			KT_EXPECT_EQ(hl, 20 + optlen);
			uint32_t sum = 0;
			for (int i = 0; i < hl; i += 2)
				sum += be16dec(ip + i);
			while (sum >> 16)
				sum = (sum & 0xffff) + (sum >> 16);
			if (sum != 0xffff)
				ktest_fail(__FILE__, __LINE__, "%d bytes of options, %d of data: the header sums to %04x", optlen,
				    len, sum);
		}
	}
	soclose(so);
}
