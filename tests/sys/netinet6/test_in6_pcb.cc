// The IPv6 side of the control blocks on the neighbour-discovery fixture's
// family (2001:db8::1/64 on an Ethernet unit): the hop limit a send takes,
// and which connected sockets an error notification reaches.
#include <initializer_list>

#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/netinet6/nd6_fixture.h"

namespace {

struct sockaddr_in6 sin6_of(const char *addr, uint16_t port)
{
	struct sockaddr_in6 s = {};
	s.sin6_len = sizeof(s);
	s.sin6_family = AF_INET6_FAMILY;
	s.sin6_port = in_htons(port);
	s.sin6_addr = nd6test::a6(addr);
	return s;
}

// A UDP socket of the family connected to peer:port (null when refused).
struct socket *connected(const char *peer, uint16_t port)
{
	struct socket *so = nullptr;
	if (socreate(AF_INET6_FAMILY, &so, SOCK_DGRAM, IPPROTO_UDP, thread0.td_ucred, &thread0) != 0)
		return nullptr;
	struct sockaddr_in6 to = sin6_of(peer, port);
	if (soconnect(so, reinterpret_cast<struct sockaddr *>(&to), &thread0) != 0) {
		soclose(so);
		return nullptr;
	}
	return so;
}

} // namespace

KTEST(In6Pcb, HopLimitOfASend)
{
	KT_ASSERT_TRUE(nd6test::make());
	struct socket *so = connected("2001:db8::2", 7000);
	KT_ASSERT_NE(so, nullptr);
	struct inpcb *inp = sotoinpcb(so);
	uint32_t unit = nd6test::W.unit->ifl_index;
	nd6_ifinfo(nd6test::W.iff)->chlim = 33;
	// the block's own, the family's on an Ethernet device, the default
	// without a unit or on a device that learns none
	inp->in6p_hops = 9;
	KT_EXPECT_EQ(in6_selecthlim(inp, unit), 9);
	inp->in6p_hops = -1;
	KT_EXPECT_EQ(in6_selecthlim(inp, unit), 33);
	KT_EXPECT_EQ(in6_selecthlim(inp, 0), ip6_defhlim);
	KT_EXPECT_EQ(in6_selecthlim(nullptr, unit), 33);
	nd6test::W.dev->ifd_flags |= 0x2000;
	KT_EXPECT_EQ(in6_selecthlim(inp, unit), ip6_defhlim);
	nd6test::W.dev->ifd_flags &= ~0x2000u;
	soclose(so);
}

KTEST(In6Pcb, NotificationsReachTheConnectedSockets)
{
	KT_ASSERT_TRUE(nd6test::make());
	struct socket *a = connected("2001:db8::2", 7001), *b = connected("2001:db8::2", 7002),
		      *c = connected("2001:db8::3", 7001);
	KT_ASSERT_NE(a, nullptr);
	KT_ASSERT_NE(b, nullptr);
	KT_ASSERT_NE(c, nullptr);
	KT_EXPECT_EQ(in6_is_unspecified(in6p_laddr6(sotoinpcb(a))), false);
	struct sockaddr_in6 dst = sin6_of("2001:db8::2", 0), src = sin6_of("2001:db8::1", 0);
	auto clear = [&] { a->so_error = b->so_error = c->so_error = 0; };
	// A redirect changes nothing.
	in6_pcbnotify(&udbinfo, reinterpret_cast<struct sockaddr *>(&dst), 0, nullptr, 0, 14, nullptr, udp_notify);
	KT_EXPECT_EQ(a->so_error + b->so_error + c->so_error, 0);
	// A port unreachable about one datagram reaches its socket only.
	in6_pcbnotify(&udbinfo, reinterpret_cast<struct sockaddr *>(&dst), in_htons(7002),
	    reinterpret_cast<struct sockaddr *>(&src), sotoinpcb(b)->inp_lport, PRC_UNREACH_PORT, nullptr, udp_notify);
	KT_EXPECT_EQ(a->so_error, 0);
	KT_EXPECT_EQ(b->so_error, ECONNREFUSED);
	KT_EXPECT_EQ(c->so_error, 0);
	clear();
	// A dead host reaches every socket connected to it, whatever the ports.
	in6_pcbnotify(&udbinfo, reinterpret_cast<struct sockaddr *>(&dst), in_htons(7002),
	    reinterpret_cast<struct sockaddr *>(&src), 1, PRC_HOSTDEAD, nullptr, udp_notify);
	KT_EXPECT_EQ(a->so_error, EHOSTDOWN);
	KT_EXPECT_EQ(b->so_error, EHOSTDOWN);
	KT_EXPECT_EQ(c->so_error, 0);
	soclose(a);
	soclose(b);
	soclose(c);
}

// A socket bound to no address sends from the primaries, not from the
// family's address nearest the destination; one asking for its table's
// address gets it whatever the route.
KTEST(In6Pcb, UnboundSendsTakeThePrimaryAddress)
{
	KT_ASSERT_TRUE(nd6test::make());
	KT_ASSERT_EQ(nd6test::add_address("2001:db8::8000", 64), 0);
	const struct in6_addr one = nd6test::a6("2001:db8::1"), near = nd6test::a6("2001:db8::8000");
	struct rtb *rtb = nd6test::W.rtb;
	int keep = ip_local_address_selection;
	auto source = [](bool table_address) {
		struct socket *so = nullptr;
		struct in6_addr a = {};
		KT_EXPECT_EQ(socreate(AF_INET6_FAMILY, &so, SOCK_DGRAM, IPPROTO_UDP, thread0.td_ucred, &thread0), 0);
		if (so == nullptr)
			return a;
		if (table_address)
			so->so_options |= INP_SO_RTB_SRCADDR;
		struct sockaddr_in6 to = sin6_of("2001:db8::8001", 7100);
		KT_EXPECT_EQ(soconnect(so, reinterpret_cast<struct sockaddr *>(&to), &thread0), 0);
		a = *in6p_laddr6(sotoinpcb(so));
		soclose(so);
		return a;
	};
	for (int selection : { 1, 0 }) {
		ip_local_address_selection = selection;
		struct in6_addr a = source(false);
		KT_EXPECT_TRUE(in6_equal(&a, &one));
		KT_EXPECT_FALSE(in6_equal(&a, &near));
	}
	// the table's address moved: only a forwarding choice and the table
	// option follow it
	struct in6_addr keep_def = *in6_default_local(rtb), moved = nd6test::a6("2001:db8:1::7");
	in6_rtb_ctx_of(rtb)->defaddr.sin6_addr = moved;
	ip_local_address_selection = 0;
	struct in6_addr a = source(false), b = source(true);
	KT_EXPECT_TRUE(in6_equal(&a, &one));
	KT_EXPECT_TRUE(in6_equal(&b, &moved));
	ip_local_address_selection = 1;
	a = source(false);
	KT_EXPECT_TRUE(in6_equal(&a, &moved));
	in6_rtb_ctx_of(rtb)->defaddr.sin6_addr = keep_def;
	ip_local_address_selection = keep;
}
