// The IPv6 side of the control blocks on the neighbour-discovery fixture's
// family (2001:db8::1/64 on an Ethernet unit): the hop limit a send takes,
// and which connected sockets an error notification reaches.
#include <initializer_list>

#include "platform/ztseries/sys/platform_props.h"
#include "schema/ifa.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_rmx.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/tcp/tcp_var.h"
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
	s.sin6_port = htobe16_k(port);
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
	nd6test::W.dev->ifd_media.ifm_porttype = 107;   // a device type neighbour discovery runs on
	KT_EXPECT_EQ(in6_selecthlim(inp, unit), 33);
	nd6test::W.dev->ifd_media.ifm_porttype = 0;
	nd6test::W.dev->ifd_flags &= ~0x2000u;
	// the default current limit gives way to the configured one
	nd6_ifinfo(nd6test::W.iff)->chlim = 64;
	uint32_t was = 0;
	KT_ASSERT_EQ(nd6test::nd_param("net.inet6.nd6_choplimit", unit, 17, &was), 0);
	KT_EXPECT_EQ(was, 64u);
	KT_EXPECT_EQ(in6_selecthlim(inp, unit), 17);
	nd6_ifinfo(nd6test::W.iff)->chlim = 33;
	KT_EXPECT_EQ(in6_selecthlim(inp, unit), 33);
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
	in6_pcbnotify(&udbinfo, reinterpret_cast<struct sockaddr *>(&dst), htobe16_k(7002),
	    reinterpret_cast<struct sockaddr *>(&src), sotoinpcb(b)->inp_lport, PRC_UNREACH_PORT, nullptr, udp_notify);
	KT_EXPECT_EQ(a->so_error, 0);
	KT_EXPECT_EQ(b->so_error, ECONNREFUSED);
	KT_EXPECT_EQ(c->so_error, 0);
	clear();
	// A dead host reaches every socket connected to it, whatever the ports.
	in6_pcbnotify(&udbinfo, reinterpret_cast<struct sockaddr *>(&dst), htobe16_k(7002),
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

namespace {

// The loopback unit 0 with an IPv6 family holding addr/128; null when it
// cannot be made.
struct iff_t *loopback_family(const char *addr)
{
	struct ifd_t *d = ifd_find("lo0", 3);
	if (d == nullptr || d->ifd_iflconfig == nullptr || d->ifd_iffconfig == nullptr)
		return nullptr;
	struct ifl_t *u = ifl_find(d, 0);
	if (u == nullptr) {
		struct ifl_req lr = {};
		// a loopback unit's request carries an information list, empty here
		struct if_info_item none[1] = {};
		struct ifd_req dr = {};
		dr.items = none;
		struct ifl_config_arg la = { &dr, &lr, nullptr };
		if (d->ifd_iflconfig(d, nullptr, IFR_ADD, &la) != 0)
			return nullptr;
		u = la.result;
	}
	struct iff_t *f = iff_find(u, AF_INET6_FAMILY);
	if (f == nullptr) {
		struct iff_req fr = {};
		fr.af = AF_INET6_FAMILY;
		struct iff_config_arg a = { &fr, u, nullptr, nullptr };
		if (d->ifd_iffconfig(d, nullptr, IFR_ADD, &a) != 0)
			return nullptr;
		f = a.result;
	}
	static struct in6_addr a;
	static struct ifa_msg_rec msg;
	static struct ifa_req req;
	static struct ifa_op_arg arg;
	a = nd6test::a6(addr);
	a.s6_addr[5] = 0xff;   // 2001:db8:ff::N
	msg = {};
	req = {};
	arg = {};
	msg.local.plen = 128;
	msg.local.addr.len = 16;
	msg.local.addr.ptr.set(a.s6_addr);
	req.addr = &msg;
	arg.req = &req;
	if (f->iff_procs == nullptr || f->iff_procs->slot[IFFP_IFAREQUEST] == nullptr ||
	    f->iff_procs->slot[IFFP_IFAREQUEST](f, &arg, IFR_ADD) != 0)
		return nullptr;
	return f;
}

const struct in6_addr *platform_choice;
int platform_calls;
int choose(struct rtentry *, struct rtb *, struct rnh_t *, const struct in6_addr *, const struct in6_addr **src)
{
	platform_calls++;
	*src = platform_choice;
	return 0;
}

} // namespace

// An unbound socket's source for a group: an interface-local group without
// a unit takes the loopback unit's address; another group without a unit
// is sent on the table's own unit, which the socket keeps. A unicast
// source goes past the platform's hook, which may replace it or leave none.
KTEST(In6Pcb, SourcesOfGroupsAndThePlatformsChoice)
{
	KT_ASSERT_TRUE(nd6test::make());
	mtx_lock(&Giant);
	struct iff_t *lo = loopback_family("2001:db8::1");
	mtx_unlock(&Giant);
	KT_ASSERT_TRUE(lo != nullptr);
	struct in6_addr lo_addr = nd6test::a6("2001:db8::1");
	lo_addr.s6_addr[5] = 0xff;
	struct socket *so = nullptr;
	KT_ASSERT_EQ(socreate(AF_INET6_FAMILY, &so, SOCK_DGRAM, IPPROTO_UDP, thread0.td_ucred, &thread0), 0);
	struct inpcb *inp = sotoinpcb(so);
	struct in6_addr src = {};
	int error = 0;
	struct sockaddr_in6 iflocal = sin6_of("2001:db8::1", 9), linkgroup = iflocal, far = sin6_of("2001:db8::8001", 9);
	memset(&iflocal.sin6_addr, 0, 16);
	iflocal.sin6_addr.s6_addr[0] = 0xff, iflocal.sin6_addr.s6_addr[1] = 0x01, iflocal.sin6_addr.s6_addr[15] = 1;
	linkgroup.sin6_addr = iflocal.sin6_addr;
	linkgroup.sin6_addr.s6_addr[1] = 0x02;
	KT_ASSERT_TRUE(in6_selectsrc(&iflocal, inp, nullptr, &error, 0, &src) != nullptr);
	KT_EXPECT_TRUE(in6_equal(&src, &lo_addr));
	KT_EXPECT_EQ(inp->inp_ifl_idx, 0u);
	// a link-scope group goes out on the table's own unit
	struct iff_t *primary = nd6test::W.rtb->rtb_ifprimary;
	KT_ASSERT_TRUE(primary != nullptr && primary->iff_ifl != nullptr);
	KT_ASSERT_TRUE(in6_selectsrc(&linkgroup, inp, nullptr, &error, 0, &src) != nullptr);
	KT_EXPECT_EQ(inp->inp_ifl_idx, primary->iff_ifl->ifl_index);
	KT_EXPECT_TRUE(in6_ifa_of(primary, &src) != nullptr);
	inp->inp_ifl_idx = 0;
	// the platform's hook sees the choice and may change it
	KT_ASSERT_TRUE(wpf != nullptr);
	const struct in6_addr other = nd6test::a6("2001:db8::77");
	platform_choice = &other;
	platform_calls = 0;
	wpf->in6_src_select = choose;
	KT_ASSERT_TRUE(in6_selectsrc(&far, inp, nullptr, &error, 0, &src) != nullptr);
	KT_EXPECT_TRUE(in6_equal(&src, &other));
	KT_EXPECT_EQ(platform_calls, 1);
	platform_choice = nullptr;
	KT_EXPECT_TRUE(in6_selectsrc(&far, inp, nullptr, &error, 0, &src) == nullptr);
	KT_EXPECT_EQ(error, EADDRNOTAVAIL);
	wpf->in6_src_select = nullptr;
	KT_ASSERT_TRUE(in6_selectsrc(&far, inp, nullptr, &error, 0, &src) != nullptr);
	KT_EXPECT_FALSE(in6_equal(&src, &other));
	KT_EXPECT_EQ(platform_calls, 2);
	soclose(so);
}

// A connection that chose its outgoing unit takes its source from that
// unit's table when nothing else names one.
KTEST(In6Pcb, AConnectionsChosenUnitNamesItsTable)
{
	KT_ASSERT_TRUE(nd6test::make());
	struct rtb *t = rttest::new_table("src6", AF_INET6_FAMILY);
	KT_ASSERT_TRUE(t != nullptr);
	struct iff_t *other = nd6test::another_unit("ge-0/0/5", 0x55, t->rtb_id);
	KT_ASSERT_TRUE(other != nullptr);
	KT_ASSERT_EQ(nd6test::add_address("2001:db8::9", 64, nullptr, 0, other), 0);
	struct socket *so = nullptr;
	KT_ASSERT_EQ(socreate(AF_INET6_FAMILY, &so, SOCK_STREAM, IPPROTO_TCP, thread0.td_ucred, &thread0), 0);
	struct inpcb *inp = sotoinpcb(so);
	struct sockaddr_in6 peer = sin6_of("2001:db8::2", 179);
	struct in6_addr src = {}, ours = nd6test::a6("2001:db8::1"), theirs = nd6test::a6("2001:db8::9");
	int error = 0;
	KT_ASSERT_TRUE(in6_selectsrc(&peer, inp, nullptr, &error, 0, &src) != nullptr);
	KT_EXPECT_TRUE(in6_equal(&src, &ours));
	intotcpcb(inp)->t_ifl_index = other->iff_ifl->ifl_index;
	KT_ASSERT_TRUE(in6_selectsrc(&peer, inp, nullptr, &error, 0, &src) != nullptr);
	KT_EXPECT_TRUE(in6_equal(&src, &theirs));
	// a unit the block is bound to still wins
	inp->inp_ifl_idx = nd6test::W.unit->ifl_index;
	KT_ASSERT_TRUE(in6_selectsrc(&peer, inp, nullptr, &error, 0, &src) != nullptr);
	KT_EXPECT_TRUE(in6_equal(&src, &ours));
	inp->inp_ifl_idx = 0;
	intotcpcb(inp)->t_ifl_index = 0;
	soclose(so);
}

// A connect keeps a cached route only when it leads to the new peer; TCP
// routes its peer before choosing a source, so the unspecified peer, which
// no route reaches, is refused with EHOSTUNREACH.
KTEST(In6Pcb, AConnectRoutesItsPeer)
{
	KT_ASSERT_TRUE(nd6test::make());
	auto routed = [](const struct inpcb *inp, const char *addr) {
		struct in6_addr a = nd6test::a6(addr);
		return inp->inp_rt != nullptr && inp->inp_rt->rt_plen == 128 && memcmp(rt_key(inp->inp_rt), a.s6_addr, 16) == 0;
	};
	struct {
		const char *what;
		int type;
		const char *cached;    // null: none
		const char *peer;
		int want;
		const char *want_route; // null: none
	} cases[] = {
		{ "TCP, route to another host", SOCK_STREAM, "2001:db8::3", "2001:db8::2", 0, "2001:db8::2" },
		{ "TCP, route to the peer kept", SOCK_STREAM, "2001:db8::2", "2001:db8::2", 0, "2001:db8::2" },
		{ "TCP, no route yet", SOCK_STREAM, nullptr, "2001:db8::2", 0, "2001:db8::2" },
		{ "TCP, to ::", SOCK_STREAM, nullptr, "::", EHOSTUNREACH, nullptr },
		{ "UDP, route to another host", SOCK_DGRAM, "2001:db8::3", "2001:db8::2", 0, nullptr },
		{ "UDP, route to the peer kept", SOCK_DGRAM, "2001:db8::2", "2001:db8::2", 0, "2001:db8::2" },
	};
	for (const auto &c : cases) {
		struct socket *so = nullptr;
		KT_ASSERT_EQ(socreate(AF_INET6_FAMILY, &so, c.type, 0, thread0.td_ucred, &thread0), 0);
		struct inpcb *inp = sotoinpcb(so);
		if (c.cached != nullptr) {
			struct sockaddr_in6 held = sin6_of(c.cached, 0);
			KT_ASSERT_TRUE(in_rtlookup(inp, reinterpret_cast<struct sockaddr *>(&held), nd6test::W.rtb, nullptr) !=
			    nullptr);
			KT_ASSERT_TRUE(routed(inp, c.cached));
		}
		struct sockaddr_in6 to = sin6_of(c.peer, 179);
		if (strcmp(c.peer, "::") == 0)
			to.sin6_addr = in6_addr{};
		int e = soconnect(so, reinterpret_cast<struct sockaddr *>(&to), &thread0);
		if (e != c.want)
			ktest_fail(__FILE__, __LINE__, "%s: connect error %d, want %d", c.what, e, c.want);
		bool ok = c.want_route != nullptr ? routed(inp, c.want_route) : inp->inp_rt == nullptr;
		if (!ok)
			ktest_fail(__FILE__, __LINE__, "%s: the wrong route cached", c.what);
		soclose(so);
	}
}
