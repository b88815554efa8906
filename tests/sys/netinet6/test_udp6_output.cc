// UDP over IPv6 on the neighbour-discovery fixture's family (2001:db8::1/64
// on an Ethernet unit), to a neighbour it has learnt: a datagram of traffic
// class 192 or more leaves marked as network control.
#include "sys/net/media/if_ether.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/netinet6/nd6_fixture.h"

namespace {

// Packet flags and IPv6 next header of the frames the device took.
uint32_t taken_flags[nd6test::FRAMES];
uint8_t taken_nxt[nd6test::FRAMES];

int capture(struct ether_dev *, struct mbuf *m)
{
	if (nd6test::W.nframes < nd6test::FRAMES) {
		uint8_t b[14 + 40] = {};
		m_copydata(m, 0, m->m_pkthdr.len < (int)sizeof(b) ? m->m_pkthdr.len : (int)sizeof(b), b);
		taken_flags[nd6test::W.nframes] = m->m_flags;
		taken_nxt[nd6test::W.nframes] = b[14 + 6];
	}
	nd6test::W.keep(m);
	return 0;
}

} // namespace

KTEST(Udp6Output, NetworkControlDatagramsMarked)
{
	KT_ASSERT_TRUE(nd6test::make());
	KT_ASSERT_NE(nd6test::learnt_solicitor("2001:db8::2"), nullptr);
	nd6test::W.ed.ed_output = capture;
	struct socket *so = nullptr;
	KT_ASSERT_EQ(socreate(AF_INET6_FAMILY, &so, SOCK_DGRAM, IPPROTO_UDP, thread0.td_ucred, &thread0), 0);
	struct sockaddr_in6 to = {};
	to.sin6_len = sizeof(to);
	to.sin6_family = AF_INET6_FAMILY;
	to.sin6_port = htobe16_k(7000);
	to.sin6_addr = nd6test::a6("2001:db8::2");
	KT_ASSERT_EQ(soconnect(so, reinterpret_cast<struct sockaddr *>(&to), &thread0), 0);
	struct {
		uint8_t tclass;
		bool control;
	} cases[] = { { 0xe0, true }, { 0xc0, true }, { 0xbf, false }, { 0, false } };
	for (const auto &c : cases) {
		INP_WLOCK(sotoinpcb(so));
		sotoinpcb(so)->inp_flow = htobe32_k((uint32_t)c.tclass << 20);
		INP_WUNLOCK(sotoinpcb(so));
		nd6test::W.nframes = 0;
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		m->m_len = m->m_pkthdr.len = 8;
		memset(mtod(m, uint8_t *), 0, 8);
		KT_ASSERT_EQ(so->so_proto->pr_usrreqs->pru_send(so, 0, m, nullptr, nullptr, &thread0), 0);
		int at = -1;
		for (int i = 0; i < nd6test::W.nframes; i++)
			if (taken_nxt[i] == IPPROTO_UDP)
				at = i;
		KT_ASSERT_TRUE(at >= 0);
		KT_EXPECT_EQ((be32dec(nd6test::W.frames[at].b + 14) >> 20) & 0xff, (uint32_t)c.tclass);
		if (((taken_flags[at] & M_CONTROL) != 0) != c.control)
			ktest_fail(__FILE__, __LINE__, "traffic class 0x%02x: network control %d", c.tclass, !c.control);
	}
	soclose(so);
}
