// The route a connect sets up, over the ARP fixture's device (the unit at
// 192.0.2.1 on 192.0.2.0/24, a resolved peer at 192.0.2.2, nothing beyond):
// TCP routes its destination before it takes an address and fails with
// EHOSTUNREACH when there is no way there; a route kept for another
// destination is dropped by every connect, TCP's and UDP's alike.
#include "sys/net/media/if_ether.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_rmx.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

constexpr uint32_t PEER = 0xc0000202, OTHER = 0xc0000203, AWAY = 0xc6336407;

bool world(void)
{
	arptest::make();
	const uint8_t mac[6] = { 0x02, 0, 0, 0, 0, 0x02 };
	arptest::sdl l2(mac);
	if (arptest::arp_req(RT_OP_ADD, PEER, l2.b) != 0)
		return false;
	static const uint8_t local[16] = { 16, AF_INET, 0, 0, 192, 0, 2, 1 };
	static_cast<struct rnh_t *>(arptest::W.ifa->ifa_nh[IFA_NH_LOCAL])->rnh_addr = local;
	return true;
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

struct sockaddr *sa(struct sockaddr_in *s) { return reinterpret_cast<struct sockaddr *>(s); }

// The destination of the block's cached route, 0 with none.
uint32_t routed_to(const struct inpcb *inp)
{
	if (inp->inp_rt == nullptr)
		return 0;
	return inp->inp_rt->rt_plen == 32 ? be32dec(rt_key(inp->inp_rt)) : 0xffffffff;
}

} // namespace

// Which connects reach their destination's route, and what a connect
// without one answers: TCP looks the route up before it takes an address
// (EHOSTUNREACH) unless the block forbids the look-up; UDP only chooses a
// source. A clone is made without a covering route, so an unreachable
// unicast peer fails on its source (EADDRNOTAVAIL) and the clone goes with
// it. A refused connect leaves the block without either end.
KTEST(InPcbConnectRoute, TcpRoutesItsDestinationFirst)
{
	KT_ASSERT_TRUE(world());
	struct {
		const char *what;
		int type;
		uint32_t dst;
		bool no_lookup;
		int want;
		uint32_t want_route;
		bool syn;
	} cases[] = {
		{ "TCP, on the subnet", SOCK_STREAM, PEER, false, 0, PEER, true },
		{ "TCP, beyond every route", SOCK_STREAM, AWAY, false, EADDRNOTAVAIL, 0, false },
		{ "TCP, to 0.0.0.0", SOCK_STREAM, 0, false, EHOSTUNREACH, 0, false },
		{ "TCP, to 0.0.0.0, look-up forbidden", SOCK_STREAM, 0, true, EADDRNOTAVAIL, 0, false },
		{ "TCP, on the subnet, look-up forbidden", SOCK_STREAM, PEER, true, 0, 0, true },
		{ "UDP, on the subnet", SOCK_DGRAM, PEER, false, 0, 0, false },
		{ "UDP, to 0.0.0.0", SOCK_DGRAM, 0, false, EADDRNOTAVAIL, 0, false },
	};
	for (const auto &c : cases) {
		struct socket *so = nullptr;
		KT_ASSERT_EQ(socreate(AF_INET, &so, c.type, 0, thread0.td_ucred, &thread0), 0);
		struct inpcb *inp = sotoinpcb(so);
		if (c.no_lookup)
			inp->inp_flags3 |= INP_NO_RTLOOKUP;
		arptest::W.nframes = 0;
		struct sockaddr_in d = to(c.dst, 80);
		int e = soconnect(so, sa(&d), &thread0);
		if (e != c.want)
			ktest_fail(__FILE__, __LINE__, "%s: connect error %d, want %d", c.what, e, c.want);
		if (routed_to(inp) != c.want_route)
			ktest_fail(__FILE__, __LINE__, "%s: route to %08x, want %08x", c.what, routed_to(inp), c.want_route);
		if (e != 0 && (inp->inp_faddr.s_addr != 0 || inp->inp_laddr.s_addr != 0))
			ktest_fail(__FILE__, __LINE__, "%s: refused but %08x to %08x", c.what,
			    be32toh_k(inp->inp_laddr.s_addr), be32toh_k(inp->inp_faddr.s_addr));
		if (arptest::W.nframes != (c.syn ? 1 : 0))
			ktest_fail(__FILE__, __LINE__, "%s: %d frames sent", c.what, arptest::W.nframes);
		soclose(so);
	}
}

// A block holding a route for another destination (or any route, under
// do-not-route) gives it up when it connects: TCP sends by a route to its
// new peer, UDP keeps none.
KTEST(InPcbConnectRoute, ARouteForAnotherDestinationIsDropped)
{
	KT_ASSERT_TRUE(world());
	struct {
		const char *what;
		int type;
		uint32_t cached;
		bool dontroute;
		uint32_t want_route;
	} cases[] = {
		{ "TCP, route to another host", SOCK_STREAM, OTHER, false, PEER },
		{ "TCP, route to the peer kept", SOCK_STREAM, PEER, false, PEER },
		{ "UDP, route to another host", SOCK_DGRAM, OTHER, false, 0 },
		{ "UDP, route to the peer kept", SOCK_DGRAM, PEER, false, PEER },
		{ "UDP, do-not-route", SOCK_DGRAM, PEER, true, 0 },
	};
	for (const auto &c : cases) {
		struct socket *so = nullptr;
		KT_ASSERT_EQ(socreate(AF_INET, &so, c.type, 0, thread0.td_ucred, &thread0), 0);
		struct inpcb *inp = sotoinpcb(so);
		struct sockaddr_in held = to(c.cached, 0);
		KT_ASSERT_NE(in_rtlookup(inp, sa(&held), arptest::W.rtb, nullptr), nullptr);
		KT_ASSERT_EQ(routed_to(inp), c.cached);
		if (c.dontroute)
			so->so_options |= SO_DONTROUTE;
		struct sockaddr_in d = to(PEER, 80);
		int e = soconnect(so, sa(&d), &thread0);
		if (e != 0)
			ktest_fail(__FILE__, __LINE__, "%s: connect error %d", c.what, e);
		if (routed_to(inp) != c.want_route)
			ktest_fail(__FILE__, __LINE__, "%s: route to %08x, want %08x", c.what, routed_to(inp), c.want_route);
		soclose(so);
	}
}
