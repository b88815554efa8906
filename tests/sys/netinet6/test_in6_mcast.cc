// IPv6 groups as group next hops under /128 group routes: socket joins and
// leaves, the daemons' group requests, the outputs of group next hops,
// placeholder groups in lookups, the interface multicast count, and the
// table check of a family attach.
#include "sys/net/if/iflist.h"
#include "sys/net/tree/itable.h"
#include "sys/netinet6/in6_mcast.h"
#include "sys/netinet6/ip6_var.h"
#include "tests/sys/netinet6/nd6_fixture.h"

namespace {

using nd6test::a6;
using nd6test::W;

struct in6_addr group(uint8_t scope, uint16_t last)
{
	struct in6_addr g = {};
	g.s6_addr[0] = 0xff;
	g.s6_addr[1] = scope;
	g.s6_addr[14] = (uint8_t)(last >> 8);
	g.s6_addr[15] = (uint8_t)last;
	return g;
}

struct in6_addr solicited_1(void)
{
	struct in6_addr g = group(0x02, 0);
	g.s6_addr[11] = 1;
	g.s6_addr[12] = 0xff;
	g.s6_addr[15] = 1;
	return g;   // ff02::1:ff00:1
}

struct rtentry *group_route(const struct in6_addr &g)
{
	return ip6_rtfind(&g, RTT_CLONE, 0, IN6_RTQ_MGROUP, 0, W.rtb);
}

// A packet to a group, received on unit rcv (0: sent locally through
// unit out).
struct mbuf *to_group(const struct in6_addr &g, uint32_t rcv, uint32_t out = 0)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = (int)sizeof(struct ip6_hdr) + 8;
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, (size_t)m->m_len);
	auto *ip6 = reinterpret_cast<struct ip6_hdr *>(p);
	ip6->ip6_vfc[0] = 0x60;
	be16enc(ip6->ip6_plen, 8);
	ip6->ip6_nxt = IPPROTO_NONE;
	ip6->ip6_hlim = 1;
	ip6->ip6_src = rcv != 0 ? a6("fe80::2") : a6("2001:db8::1");
	ip6->ip6_dst = g;
	m->m_pkthdr.rcvidx = rcv;
	m->m_pkthdr.fwdidx = out;
	return m;
}

} // namespace

// Two joins of one group on one interface share an entry; the group route
// lives until the last leave.
KTEST(In6Mcast, JoinsShareAnEntryAndTheRouteGoesWithTheLast)
{
	KT_ASSERT_TRUE(nd6test::make());
	KT_ASSERT_EQ(nd6test::add_address("fe80::1", 64), 0);
	struct in6_addr g = solicited_1();
	uint32_t idx = W.unit->ifl_index;
	struct in6_multi *e = nullptr, *again = nullptr;
	uint32_t held = ifl_index_refs(idx), made = W.rtb->rtb_mgroups;
	KT_ASSERT_EQ(in6_addgroup(&g, idx, &e), 0);
	KT_ASSERT_EQ(in6_addgroup(&g, idx, &again), 0);
	// the membership record holds the unit's index; the table counts the group
	KT_EXPECT_EQ(ifl_index_refs(idx), held + 1);
	KT_EXPECT_EQ(W.rtb->rtb_mgroups, made + 1);
	KT_EXPECT_TRUE(e == again);
	KT_EXPECT_EQ(e->in6m_refcount, 2);
	struct rtentry *rt = group_route(g);
	KT_ASSERT_TRUE(rt != nullptr);
	KT_EXPECT_EQ(rt->rt_plen, 128);
	KT_ASSERT_TRUE(rt->rt_nh != nullptr);
	KT_EXPECT_EQ(rt->rt_nh->rnh_type, IN6_NH_MGROUP);
	auto *gnh = reinterpret_cast<struct in6_mgroup_nh *>(rt->rt_nh.get());
	KT_EXPECT_EQ(gnh->gnh_nentries, 1u);
	KT_EXPECT_TRUE(in6_mgroup_entry(gnh, idx) == e);
	KT_EXPECT_TRUE(itable32_lookup(in6_mtable, &idx) != nullptr);
	in6_remgroup(e);
	KT_EXPECT_TRUE(group_route(g) != nullptr);
	KT_EXPECT_TRUE(in6_multi_joined(idx, &g));
	in6_remgroup(e);
	KT_EXPECT_TRUE(group_route(g) == nullptr);
	KT_EXPECT_FALSE(in6_multi_joined(idx, &g));
	KT_EXPECT_FALSE(in6_multi_recorded(idx));
	KT_EXPECT_EQ(ifl_index_refs(idx), held);
	// Two groups on the interface: one record, two routes.
	struct in6_addr g2 = group(0x05, 2), g3 = group(0x05, 3);
	struct in6_multi *e2 = nullptr, *e3 = nullptr;
	KT_ASSERT_EQ(in6_addgroup(&g2, idx, &e2), 0);
	KT_ASSERT_EQ(in6_addgroup(&g3, idx, &e3), 0);
	KT_EXPECT_TRUE(e2->in6m_rec == e3->in6m_rec);
	KT_EXPECT_TRUE(group_route(g2) != nullptr && group_route(g3) != nullptr);
	in6_remgroup(e2);
	KT_EXPECT_TRUE(in6_multi_recorded(idx));
	in6_remgroup(e3);
	KT_EXPECT_FALSE(in6_multi_recorded(idx));
}

// The daemons' requests: the errors by operation and length, add and get,
// the walk in group order, and a delete refused while sockets hold the
// group.
KTEST(In6Mcast, DaemonGroupRequests)
{
	KT_ASSERT_TRUE(nd6test::make());
	KT_ASSERT_EQ(nd6test::add_address("fe80::1", 64), 0);
	struct rtentry *rt = nullptr;
	struct in6_addr unicast = a6("2001:db8::1"), g5 = group(0x05, 5), g9 = group(0x0e, 9);
	struct {
		int op;
		uint32_t plen;
		const struct in6_addr *g;
		int want;
	} errors[] = {
		{ RT_OP_ADD, 128, &unicast, EADDRNOTAVAIL }, { RT_OP_GET, 64, &g5, EINVAL },
		{ RT_OP_ADD, 64, &g5, EINVAL }, { RT_OP_DELETE, 127, &g5, EINVAL }, { RT_OP_GETNEXT, 64, &g5, EINVAL },
		{ RT_OP_GET, 128, &g5, ENOENT }, { RT_OP_DELETE, 128, &g5, EADDRNOTAVAIL }, { 7, 128, &g5, EOPNOTSUPP },
		{ 2, 128, &g5, EOPNOTSUPP },
	};
	for (const auto &c : errors) {
		KT_EXPECT_EQ(in6_mgroup(W.rtb, c.op, c.plen, c.g, &rt), c.want);
		KT_EXPECT_TRUE(rt == nullptr);
	}
	// The table's procedure slot is this routine.
	KT_EXPECT_TRUE(W.rtb->rtb_procs->mgroup == &in6_mgroup_proc);
	KT_ASSERT_EQ(in6_mgroup(W.rtb, RT_OP_ADD, 128, &g9, &rt), 0);
	struct rtentry *r9 = rt;
	KT_ASSERT_EQ(in6_mgroup(W.rtb, RT_OP_ADD, 128, &g5, &rt), 0);
	struct rtentry *r5 = rt;
	KT_EXPECT_EQ(r5->rt_type, RTT_CLONE);
	KT_EXPECT_EQ(r5->rt_nh->rnh_type, IN6_NH_MGROUP);
	KT_ASSERT_EQ(in6_mgroup(W.rtb, RT_OP_ADD, 128, &g5, &rt), 0);   // there already
	KT_EXPECT_TRUE(rt == r5);
	KT_ASSERT_EQ(in6_mgroup(W.rtb, RT_OP_GET, 128, &g5, &rt), 0);
	KT_EXPECT_TRUE(rt == r5);
	// The walk: ff05::5 before ff0e::9, then nothing.
	struct in6_addr any = {};
	KT_ASSERT_EQ(in6_mgroup(W.rtb, RT_OP_GETNEXT, 0, &any, &rt), 0);
	KT_EXPECT_TRUE(rt == r5);
	KT_ASSERT_EQ(in6_mgroup(W.rtb, RT_OP_GETNEXT, 128, &g5, &rt), 0);
	KT_EXPECT_TRUE(rt == r9);
	KT_EXPECT_EQ(in6_mgroup(W.rtb, RT_OP_GETNEXT, 128, &g9, &rt), ENOENT);
	// A socket joins the daemon's group: its entry goes on the same next
	// hop, and the daemon cannot delete it.
	struct in6_multi *e = nullptr;
	KT_ASSERT_EQ(in6_addgroup(&g5, W.unit->ifl_index, &e), 0);
	KT_EXPECT_TRUE(e->in6m_gnh == reinterpret_cast<struct in6_mgroup_nh *>(r5->rt_nh.get()));
	KT_EXPECT_EQ(in6_mgroup(W.rtb, RT_OP_DELETE, 128, &g5, &rt), EADDRINUSE);
	KT_EXPECT_TRUE(group_route(g5) == r5);
	in6_remgroup(e);
	KT_EXPECT_TRUE(group_route(g5) == nullptr);   // the last entry took the group
	KT_EXPECT_EQ(in6_mgroup(W.rtb, RT_OP_DELETE, 128, &g9, &rt), 0);
	KT_EXPECT_EQ(in6_mgroup(W.rtb, RT_OP_GET, 128, &g9, &rt), ENOENT);
}

// A received group packet is delivered only for an interface that joined;
// a sent one leaves through the named interface to the group's MAC; a
// group whose target is a resolve next hop is passed over by lookups.
KTEST(In6Mcast, GroupOutputAndPlaceholderGroups)
{
	KT_ASSERT_TRUE(nd6test::make());
	KT_ASSERT_EQ(nd6test::add_address("fe80::1", 64), 0);
	struct in6_addr g = group(0x05, 0x77);
	uint32_t idx = W.unit->ifl_index;
	struct in6_multi *e = nullptr;
	KT_ASSERT_EQ(in6_addgroup(&g, idx, &e), 0);
	struct rnh_t *nh = group_route(g)->rt_nh;
	KT_EXPECT_EQ(in6_mgroup_output(nh, to_group(g, idx), RNH_OUT_LOCAL), 0);
	KT_EXPECT_EQ(in6_mgroup_output(nh, to_group(g, idx + 1000), RNH_OUT_LOCAL), EHOSTUNREACH);
	// a platform hook that does not answer 1 skips the membership check
	struct ifl_t *other = iftest::new_ifl(1);
	ifl_attach(W.dev, other, 0, 0);
	struct iff_t *other6 = nullptr;
	KT_ASSERT_EQ(in6_ether_iffconfig(other, nullptr, IFR_ADD, 0, 0, 0, &other6), 0);
	uint32_t oidx = other->ifl_index;
	KT_EXPECT_EQ(in6_mgroup_output(nh, to_group(g, oidx), RNH_OUT_LOCAL), EHOSTUNREACH);
	static int hook_answer;
	in6_platform_mgroup_hook = [](struct mbuf *) { return hook_answer; };
	hook_answer = 0;
	KT_EXPECT_EQ(in6_mgroup_output(nh, to_group(g, oidx), RNH_OUT_LOCAL), 0);
	hook_answer = 1;
	KT_EXPECT_EQ(in6_mgroup_output(nh, to_group(g, oidx), RNH_OUT_LOCAL), EHOSTUNREACH);
	in6_platform_mgroup_hook = nullptr;
	// received on the interface: the input path takes the group route
	uint64_t noroute = ip6stat.c[IP6S_NOROUTE];
	struct mbuf *m = to_group(g, idx);
	ip6_recv_input(m);
	KT_EXPECT_EQ(ip6stat.c[IP6S_NOROUTE], noroute);
	m = to_group(group(0x05, 0x78), idx);
	ip6_recv_input(m);
	KT_EXPECT_EQ(ip6stat.c[IP6S_NOROUTE], noroute + 1);
	// sent: the frame goes to 33:33 and the group's last four bytes
	W.nframes = 0;
	KT_EXPECT_EQ(in6_mgroup_output(nh, to_group(g, 0, idx), RNH_OUT_LOCAL), 0);
	KT_ASSERT_EQ(W.nframes, 1);
	const uint8_t mac[6] = { 0x33, 0x33, 0, 0, 0, 0x77 };
	KT_EXPECT_EQ(memcmp(W.frames[0].b, mac, 6), 0);
	KT_EXPECT_EQ(in6_mgroup_output(nh, to_group(g, 0, 0), RNH_OUT_LOCAL), EHOSTUNREACH);
	KT_EXPECT_EQ(in6_mdiscard_output(nh, to_group(g, idx), RNH_OUT_LOCAL), EHOSTUNREACH);
	// a resolve next hop as target: a placeholder the lookups skip
	struct in6_addr on_link = a6("2001:db8::9");
	struct rtentry *sub = ip6_rtmatch(IP6_MATCH_ANY, &on_link, 0, W.rtb);
	KT_ASSERT_TRUE(sub != nullptr && sub->rt_nh != nullptr);
	KT_ASSERT_EQ(sub->rt_nh->rnh_type, 7);
	struct rtentry *grt = group_route(g);
	auto *gnh = reinterpret_cast<struct in6_mgroup_nh *>(nh);
	KT_EXPECT_FALSE(in6_dud_mgroup(nh));
	KT_EXPECT_TRUE(ip6_rtmatch(IP6_MATCH_IF_BCAST, &g, 0, W.rtb) == grt);
	KT_EXPECT_EQ(gnh->gnh_qual.rq_change(W.rtb, RT_OP_CHANGE, grt, sub->rt_nh), 1);
	KT_EXPECT_TRUE(gnh->gnh_target == sub->rt_nh);
	KT_EXPECT_TRUE(in6_dud_mgroup(nh));
	KT_EXPECT_TRUE(ip6_rtmatch(IP6_MATCH_IF_BCAST, &g, 0, W.rtb) != grt);
	// a multicast-discard target is no target
	struct rnh_t *md = W.rtb->rtb_mdiscard_nh;
	KT_ASSERT_TRUE(md != nullptr);
	KT_EXPECT_EQ(gnh->gnh_qual.rq_change(W.rtb, RT_OP_CHANGE, grt, md), 1);
	KT_EXPECT_TRUE(gnh->gnh_target == nullptr);
	in6_remgroup(e);
}

// The interface's count of whole-prefix users: while it is non-zero a
// join reports nothing; the count drops back without the filter (the
// Ethernet family has none).
KTEST(In6Mcast, InterfaceMulticastCountAndAttachCheck)
{
	KT_ASSERT_TRUE(nd6test::make());
	KT_ASSERT_EQ(nd6test::add_address("fe80::1", 64), 0);
	KT_EXPECT_TRUE(W.rtb->rtb_procs->ifmulticast == ip6_ifmulticast);
	KT_EXPECT_EQ(ip6_ifmulticast(W.rtb, W.iff, IF_OP_ADD), 0);
	KT_EXPECT_EQ(ip6_ifmulticast(W.rtb, W.iff, IF_OP_ADD), 0);
	KT_EXPECT_EQ(ip6_ifmulticast(W.rtb, W.iff, IF_OP_DELETE), 0);
	KT_EXPECT_EQ(W.unit->ifl_in6_mcast_refs, 1);
	W.nframes = 0;
	struct in6_addr g = group(0x05, 0x55);
	struct in6_multi *e = nullptr;
	KT_ASSERT_EQ(in6_addgroup(&g, W.unit->ifl_index, &e), 0);
	KT_EXPECT_EQ(W.nframes, 0);
	KT_EXPECT_EQ(e->in6m_timer, 0u);
	in6_remgroup(e);
	KT_EXPECT_EQ(W.nframes, 0);   // no done either
	KT_EXPECT_EQ(ip6_ifmulticast(W.rtb, W.iff, IF_OP_DELETE), 0);
	KT_EXPECT_EQ(W.unit->ifl_in6_mcast_refs, 0);
	// An IPv6 family of another table on an interface with memberships.
	KT_ASSERT_EQ(in6_addgroup(&g, W.unit->ifl_index, &e), 0);
	struct iff_t other = {};
	other.iff_af = AF_INET6_FAMILY;
	other.iff_rtbid = 7;
	KT_EXPECT_EQ(in6_mcast_check_iff(&other, W.unit), EEXIST);
	other.iff_rtbid = W.iff->iff_rtbid;
	KT_EXPECT_EQ(in6_mcast_check_iff(&other, W.unit), 0);
	other.iff_af = AF_INET_FAMILY;
	other.iff_rtbid = 7;
	KT_EXPECT_EQ(in6_mcast_check_iff(&other, W.unit), 0);
	in6_remgroup(e);
	KT_EXPECT_EQ(in6_mcast_check_iff(&other, W.unit), 0);
}
