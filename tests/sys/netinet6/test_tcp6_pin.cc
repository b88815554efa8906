// A connection a pinning listener accepted leaves by the unit its SYN came
// in on: the packet names that unit and the hop limit is that unit's, not
// the one of the unit the route to the peer uses; a link-local peer is
// accepted with or without the pin.
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/tcp6_var.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "tests/sys/netinet6/nd6_fixture.h"

namespace {

constexpr uint16_t LPORT = 7300, FPORT = 46000;

// A segment from src to dst received on unit ifl.
struct mbuf *segment6(uint8_t flags, uint32_t seq, uint32_t ack, uint32_t ifl, const char *src = "2001:db8::2",
    const char *dst = "2001:db8::1")
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 60;
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, 60);
	auto *ip6 = reinterpret_cast<struct ip6_hdr *>(p);
	ip6->ip6_vfc[0] = 0x60;
	be16enc(ip6->ip6_plen, 20);
	ip6->ip6_nxt = IPPROTO_TCP;
	ip6->ip6_hlim = 64;
	ip6->ip6_src = nd6test::a6(src);
	ip6->ip6_dst = nd6test::a6(dst);
	be16enc(p + 40, FPORT);
	be16enc(p + 42, LPORT);
	be32enc(p + 44, seq);
	be32enc(p + 48, ack);
	p[52] = 5 << 4;
	p[53] = flags;
	be16enc(p + 54, 65535);
	be16enc(p + 56, in6_cksum(m, IPPROTO_TCP, 40, 20));
	m->m_pkthdr.rcvidx = ifl;
	return m;
}

void input6(struct mbuf *m)
{
	int off = 40;
	(void)tcp6_input(&m, &off, IPPROTO_TCP);
}

struct socket *pinning_listener()
{
	struct socket *ls = nullptr;
	if (socreate(AF_INET6, &ls, SOCK_STREAM, IPPROTO_TCP, thread0.td_ucred, &thread0) != 0)
		return nullptr;
	struct sockaddr_in6 me = {};
	me.sin6_len = sizeof(me);
	me.sin6_family = AF_INET6;
	me.sin6_port = htobe16_k(LPORT);
	int pin = 1;
	if (sobind(ls, reinterpret_cast<struct sockaddr *>(&me), &thread0) != 0 || solisten(ls, 8, &thread0) != 0 ||
	    so_setsockopt(ls, IPPROTO_TCP, TCP_IFL_PIN, &pin, sizeof(pin)) != 0) {
		soclose(ls);
		return nullptr;
	}
	return ls;
}

// The MSS option of a captured SYN-ACK (Ethernet, IPv6, TCP), 0 without one.
uint16_t offered_mss(const uint8_t *frame)
{
	const uint8_t *th = frame + 14 + 40;
	if (th[13] != (TH_SYN | TH_ACK) || (th[12] >> 4) * 4 < 24 || th[20] != TCPOPT_MAXSEG)
		return 0;
	return be16dec(th + 22);
}

} // namespace

// A link-local peer is on the link of the unit the SYN came in on: the
// SYN-ACK offers the MSS of that unit's MTU, not of another link's.
KTEST(Tcp6Output, ALinkLocalPeersSynAckOffersItsUnitsMss)
{
	KT_ASSERT_TRUE(nd6test::make());
	struct iff_t *b = nd6test::another_unit("ge-0/0/4", 0x06);
	KT_ASSERT_NE(b, nullptr);
	KT_ASSERT_EQ(nd6test::add_address("fe80::1", 64), 0);
	KT_ASSERT_EQ(nd6test::add_address("fe80::b", 64, nullptr, 0, b), 0);
	nd6test::W.iff->iff_mtu = 1500;
	b->iff_mtu = 1400;
	struct socket *ls = pinning_listener();
	KT_ASSERT_NE(ls, nullptr);
	struct tcpcb *ltp = sototcpcb(ls);
	const struct {
		uint32_t ifl;
		const char *me;
		uint16_t mss;
	} cases[] = {
		{ b->iff_ifl->ifl_index, "fe80::b", 1400 - 60 },
		{ nd6test::W.unit->ifl_index, "fe80::1", 1500 - 60 },
	};
	uint32_t seq = 5000;
	for (const auto &c : cases) {
		// fe80::2 made known on the case's link, by its solicitation
		const uint8_t opt[8] = { 1, 1, 0x02, 0, 0, 0, 0, 0x02 };
		struct in6_addr peer = nd6test::a6("fe80::2"), mine = nd6test::a6(c.me), group;
		in6_solicited_node(&mine, &group);
		struct mbuf *ns = nd6test::nd_packet(ND_NEIGHBOR_SOLICIT, peer, group, mine, 0, opt, 8);
		ns->m_pkthdr.rcvidx = c.ifl;
		nd6_ns_input(ns, 40, 32);
		nd6test::W.nframes = 0;
		input6(segment6(TH_SYN, seq, 0, c.ifl, "fe80::2", c.me));
		seq += 1000;
		KT_ASSERT_NE(ltp->t_synq, nullptr);
		KT_ASSERT_EQ(nd6test::W.nframes, 1);
		KT_EXPECT_EQ(offered_mss(nd6test::W.frames[0].b), c.mss);
	}
	soclose(ls);
}

KTEST(Tcp6Output, APinnedConnectionLeavesByItsUnit)
{
	KT_ASSERT_TRUE(nd6test::make());
	struct iff_t *b = nd6test::another_unit("ge-0/0/3", 0x05);
	KT_ASSERT_NE(b, nullptr);
	KT_ASSERT_NE(nd6test::learnt_solicitor("2001:db8::2"), nullptr);
	const uint32_t a_idx = nd6test::W.unit->ifl_index, b_idx = b->iff_ifl->ifl_index;
	// the route's unit (a) and the SYN's (b) tell themselves apart by their hop limits
	KT_ASSERT_EQ(nd6test::nd_param("net.inet6.nd6_choplimit", a_idx, 70, nullptr), 0);
	KT_ASSERT_EQ(nd6test::nd_param("net.inet6.nd6_choplimit", b_idx, 90, nullptr), 0);

	struct socket *ls = nullptr;
	KT_ASSERT_EQ(socreate(AF_INET6, &ls, SOCK_STREAM, IPPROTO_TCP, thread0.td_ucred, &thread0), 0);
	struct sockaddr_in6 me = {};
	me.sin6_len = sizeof(me);
	me.sin6_family = AF_INET6;
	me.sin6_port = htobe16_k(LPORT);
	KT_ASSERT_EQ(sobind(ls, reinterpret_cast<struct sockaddr *>(&me), &thread0), 0);
	KT_ASSERT_EQ(solisten(ls, 8, &thread0), 0);
	int pin = 1;
	KT_ASSERT_EQ(so_setsockopt(ls, IPPROTO_TCP, TCP_IFL_PIN, &pin, sizeof(pin)), 0);

	input6(segment6(TH_SYN, 1000, 0, b_idx));
	struct tcpcb *ltp = sototcpcb(ls);
	KT_ASSERT_NE(ltp->t_synq, nullptr);
	input6(segment6(TH_ACK, 1001, ltp->t_synq->sc_iss + 1, b_idx));
	struct in6_addr f = nd6test::a6("2001:db8::2"), l = nd6test::a6("2001:db8::1");
	INP_INFO_RLOCK(&tcbinfo);
	struct inpcb *inp = in6_pcblookup_hash(&tcbinfo, &f, htobe16_k(FPORT), &l, htobe16_k(LPORT), 0, 0);
	INP_INFO_RUNLOCK(&tcbinfo);
	KT_ASSERT_NE(inp, nullptr);
	struct tcpcb *tp = intotcpcb(inp);
	KT_EXPECT_EQ(tp->t_ifl_pin, 1);
	KT_EXPECT_EQ(tp->t_ifl_index, b_idx);

	const struct {
		bool pinned;
		uint8_t hlim;
	} cases[] = { { true, 90 }, { false, 70 } };
	for (const auto &c : cases) {
		tp->t_ifl_pin = c.pinned ? 1 : 0;
		nd6test::W.nframes = 0;
		INP_WLOCK(inp);
		tp->t_flags |= TF_ACKNOW;
		KT_EXPECT_EQ(tcp_output(tp), 0);
		INP_WUNLOCK(inp);
		KT_ASSERT_EQ(nd6test::W.nframes, 1);
		const uint8_t *ip6 = nd6test::W.frames[0].b + 14;
		KT_EXPECT_EQ(ip6[6], IPPROTO_TCP);
		KT_EXPECT_EQ(ip6[7], c.hlim);
		KT_EXPECT_EQ(ip6[40 + 13], TH_ACK);
	}
	soclose(ls);
}

// A link-local peer's handshake completes, whether or not the listener pins
// its connections: the accepted block connects to a peer its unit reaches.
KTEST(Tcp6Output, ALinkLocalPeerIsAccepted)
{
	KT_ASSERT_TRUE(nd6test::make());
	KT_ASSERT_EQ(nd6test::add_address("fe80::1", 64), 0);
	const uint32_t ifl = nd6test::W.unit->ifl_index;
	const uint8_t opt[8] = { 1, 1, 0x02, 0, 0, 0, 0, 0x02 };
	struct in6_addr peer = nd6test::a6("fe80::2"), mine = nd6test::a6("fe80::1"), group;
	in6_solicited_node(&mine, &group);
	struct mbuf *ns = nd6test::nd_packet(ND_NEIGHBOR_SOLICIT, peer, group, mine, 0, opt, 8);
	ns->m_pkthdr.rcvidx = ifl;
	nd6_ns_input(ns, 40, 32);
	for (int pin = 0; pin < 2; pin++) {
		struct socket *ls = nullptr;
		KT_ASSERT_EQ(socreate(AF_INET6, &ls, SOCK_STREAM, IPPROTO_TCP, thread0.td_ucred, &thread0), 0);
		struct sockaddr_in6 me = {};
		me.sin6_len = sizeof(me);
		me.sin6_family = AF_INET6;
		me.sin6_port = htobe16_k(LPORT);
		KT_ASSERT_EQ(sobind(ls, reinterpret_cast<struct sockaddr *>(&me), &thread0), 0);
		KT_ASSERT_EQ(solisten(ls, 8, &thread0), 0);
		KT_ASSERT_EQ(so_setsockopt(ls, IPPROTO_TCP, TCP_IFL_PIN, &pin, sizeof(pin)), 0);
		const uint32_t aborted = tcpstat.c[TCPS_SC_ABORTED];
		input6(segment6(TH_SYN, 1000, 0, ifl, "fe80::2", "fe80::1"));
		struct tcpcb *ltp = sototcpcb(ls);
		KT_ASSERT_NE(ltp->t_synq, nullptr);
		input6(segment6(TH_ACK, 1001, ltp->t_synq->sc_iss + 1, ifl, "fe80::2", "fe80::1"));
		KT_EXPECT_EQ(tcpstat.c[TCPS_SC_ABORTED], aborted);
		INP_INFO_RLOCK(&tcbinfo);
		struct inpcb *inp = in6_pcblookup_hash(&tcbinfo, &peer, htobe16_k(FPORT), &mine, htobe16_k(LPORT), 0, 0);
		INP_INFO_RUNLOCK(&tcbinfo);
		KT_EXPECT_NE(inp, nullptr);
		if (inp != nullptr)
			KT_EXPECT_EQ(intotcpcb(inp)->t_state, TCPS_ESTABLISHED);
		KT_EXPECT_EQ(ls->so_qlen, 1);
		soclose(ls);
	}
}
