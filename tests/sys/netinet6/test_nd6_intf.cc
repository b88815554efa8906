// Interface-learnt neighbours: a solicitor off every route of its unit.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "tests/ktest.h"
#include "tests/sys/netinet6/nd6_fixture.h"
#include "tests/sys/netrtsock/kt_nhmsg.h"
#include "tests/sys/netrtsock/kt_rtmsg.h"

using namespace nd6test;

// A solicitor off every route of the unit that asks one of our addresses
// directly is learnt under that address and goes with it; one asking a
// group is not learnt; an entry that goes by itself leaves the record.
KTEST(Nd6Intf, SolicitorsOffTheUnitsRoutesAreLearntUnderTheAddressAsked)
{
	KT_ASSERT_TRUE(make());
	const uint8_t opt[8] = { 1, 1, peer_mac[0], peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5] };
	struct in6_addr mine = a6("2001:db8::1"), far = a6("2001:db8::9"), far2 = a6("2001:db8::a"), group;
	far.s6_addr[5] = 5;    // 2001:db8:5::9, on no subnet of the unit
	far2.s6_addr[5] = 5;
	in6_solicited_node(&mine, &group);
	W.nframes = 0;
	nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, far, mine, mine, 0, opt, 8), 40, 32);
	struct ndnh *nn = nd6_lookup(W.iff, &far);
	KT_ASSERT_TRUE(nn != nullptr);
	KT_EXPECT_EQ(nd6_intf_count(&mine), 1u);
	KT_ASSERT_TRUE(nn->nn_rnh.rnh_rt != nullptr);
	KT_EXPECT_TRUE(nn->nn_rnh.rnh_rt->rt_flags & ND6_RTF_INTF_LEARNT);
	KT_EXPECT_EQ(memcmp(nn->nn_mac, peer_mac, 6), 0);
	KT_EXPECT_EQ(W.nframes, 1);   // answered
	// to the group: not learnt
	nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, far2, group, mine, 0, opt, 8), 40, 32);
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &far2) == nullptr);
	KT_EXPECT_EQ(nd6_intf_count(&mine), 1u);
	// an entry that goes by itself leaves no record behind
	nd6_drop(nn);
	KT_EXPECT_EQ(nd6_intf_count(&mine), 0u);
	// the address takes its learnt neighbours with it
	nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, far, mine, mine, 0, opt, 8), 40, 32);
	KT_ASSERT_TRUE(nd6_lookup(W.iff, &far) != nullptr);
	KT_EXPECT_EQ(nd6_intf_count(&mine), 1u);
	KT_ASSERT_EQ(delete_address("2001:db8::1"), 0);
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &far) == nullptr);
	KT_EXPECT_EQ(nd6_intf_count(&mine), 0u);
}

namespace {

// "2001:db8:G::N" (the fixture's a6 reads the last group only).
struct in6_addr at(const char *text, uint8_t group)
{
	struct in6_addr a = a6(text);
	a.s6_addr[5] = group;
	return a;
}

// A daemon's request to a replica naming the local address a neighbour
// was learnt under (the interface-address item); by next hop (with the
// rewrite the master's entry has, or none) or by route (with the
// neighbour's MAC as link gateway).
struct replica_request {
	struct socket *so;
	uint8_t gw[28];
	uint8_t local[16];
	uint8_t rewrite[14];
	uint8_t prefix[16];
	uint8_t sdl[18];
	sockaddr_idl_rec gwrec;
	rts_msg_info_rec item;
	idl_ptr<rts_msg_info_rec> items[1];

	void fill(rts_hdr_rec &h, uint32_t type, const struct in6_addr &l)
	{
		memcpy(local, l.s6_addr, 16);
		memset(&item, 0, sizeof(item));
		item.sel = type;
		item.u.rt_tlv_ifaddr.addr.ptr.set(local);
		item.u.rt_tlv_ifaddr.addr.len = 16;
		items[0].set(&item);
		h.info.ptr.set(items);
		h.info.count = 1;
	}
	int nexthop(const struct in6_addr &a, uint32_t index, const struct in6_addr &ifaddr, const uint8_t *mac)
	{
		ktnh::req r;
		ktnh::req_init(&r, RTM_ADD, index, W.unit->ifl_index, nullptr);
		r.m->af = AF_INET6_FAMILY;
		memset(gw, 0, sizeof(gw));
		gw[0] = 28;
		gw[1] = AF_INET6_FAMILY;
		memcpy(gw + 8, a.s6_addr, 16);
		memset(&gwrec, 0, sizeof(gwrec));
		gwrec.sa.set(gw);
		r.m->gw_addrs.ptr.set(&gwrec);
		r.m->gw_addrs.count = 1;
		if (mac != nullptr) {
			memcpy(rewrite, mac, 6);
			memcpy(rewrite + 6, our_mac, 6);
			rewrite[12] = 0x86, rewrite[13] = 0xdd;
			r.m->rewrite.ptr.set(rewrite);
			r.m->rewrite.len = sizeof(rewrite);
		}
		fill(r.m->hdr, 0x0200000e, ifaddr);
		return ktnh::send(so, &r);
	}
	int route(const struct in6_addr &a, uint32_t index, const struct in6_addr &ifaddr, const uint8_t *mac)
	{
		ktrt::req r;
		ktrt::req_init(&r, RTM_ADD, 0, 128, W.unit->ifl_index, nullptr);
		r.m->af = AF_INET6_FAMILY;
		r.m->rt_type = RTT_IFDEST;
		r.m->nh_index.index = index;
		memcpy(prefix, a.s6_addr, 16);
		r.m->dest.addr.ptr.set(prefix);
		r.m->dest.addr.len = 16;
		memset(sdl, 0, sizeof(sdl));
		sdl[0] = sizeof(sdl);
		sdl[1] = 18;
		sdl[8] = 6;
		sdl[10] = 6;
		memcpy(sdl + 12, mac, 6);
		memset(&gwrec, 0, sizeof(gwrec));
		gwrec.sa.set(sdl);
		r.m->gw_addrs.ptr.set(&gwrec);
		r.m->gw_addrs.count = 1;
		r.m->has_info = 1;
		fill(r.m->hdr, 0x05000003, ifaddr);
		return ktrt::send(so, &r);
	}
	// A permanent proxy entry for a with the MAC as link gateway, the
	// message carrying the master's object indexes (count of them).
	iftlv_type_id_idx_idl_rec objs[4];
	int proxy(const struct in6_addr &a, uint32_t index, const iftlv_type_id_idx_idl_rec *o, uint32_t count)
	{
		ktrt::req r;
		ktrt::req_init(&r, RTM_ADD, 0, 128, W.unit->ifl_index, nullptr);
		r.m->af = AF_INET6_FAMILY;
		r.m->rt_type = RTT_IFDEST;
		r.m->nh_index.index = index;
		r.m->nh_flags = ND6_NHF_PERM | ND6_NHF_PROXY;
		memcpy(prefix, a.s6_addr, 16);
		r.m->dest.addr.ptr.set(prefix);
		r.m->dest.addr.len = 16;
		memset(sdl, 0, sizeof(sdl));
		sdl[0] = sizeof(sdl);
		sdl[1] = 18;
		sdl[8] = 6;
		sdl[10] = 6;
		memcpy(sdl + 12, peer_mac, 6);
		memset(&gwrec, 0, sizeof(gwrec));
		gwrec.sa.set(sdl);
		r.m->gw_addrs.ptr.set(&gwrec);
		r.m->gw_addrs.count = 1;
		r.m->has_info = 1;
		memcpy(objs, o, count * sizeof(*o));
		memset(&item, 0, sizeof(item));
		item.sel = 104;
		item.u.iftlv_type_id_idx_seq.entries.ptr.set(objs);
		item.u.iftlv_type_id_idx_seq.entries.count = count;
		items[0].set(&item);
		r.m->hdr.info.ptr.set(items);
		r.m->hdr.info.count = 1;
		return ktrt::send(so, &r);
	}
};

} // namespace

// A replica is given the neighbours its master learnt off the unit's
// routes: a request naming one of the family's addresses makes the entry
// learnt under it, at the index given, with the MAC the rewrite starts
// with (none: it rejects until answered), by next hop or by route; it goes
// with the address. A local address the family lacks is refused, and a
// master refuses the request (its numbered family's neighbours come from
// its subnets).
KTEST(Nd6Intf, AReplicaMakesTheLearntNeighboursADaemonNames)
{
	KT_ASSERT_TRUE(make());
	replica_request q;
	q.so = kt_rts_socket();
	KT_ASSERT_TRUE(q.so != nullptr);
	struct in6_addr mine = a6("2001:db8::1"), other = at("2001:db8::1", 5);
	uint32_t saved = qzv_kernel_caps[QZV_CAP_ISREP0];
	// a master does not make them
	KT_EXPECT_EQ(q.nexthop(at("2001:db8::9", 7), 0, mine, peer_mac), EOPNOTSUPP);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct {
		struct in6_addr nbr;
		uint32_t index;
		bool mac, by_route;
	} cases[] = {
		{ at("2001:db8::9", 7), 60001, true, false },
		{ at("2001:db8::a", 7), 60002, false, false },
		{ at("2001:db8::b", 7), 60003, true, true },
	};
	for (const auto &c : cases) {
		int e = c.by_route ? q.route(c.nbr, c.index, mine, peer_mac)
				   : q.nexthop(c.nbr, c.index, mine, c.mac ? peer_mac : nullptr);
		KT_EXPECT_EQ(e, 0);
		struct ndnh *nn = nd6_lookup(W.iff, &c.nbr);
		KT_ASSERT_TRUE(nn != nullptr);
		KT_EXPECT_EQ(nn->nn_rnh.rnh_index, c.index);
		KT_EXPECT_TRUE(nhid_lookup_idx(c.index) == &nn->nn_rnh);
		KT_EXPECT_TRUE(nn->nn_rnh.rnh_kflags & ND6_KF_INTF_LEARNT);
		KT_ASSERT_TRUE(nn->nn_rnh.rnh_rt != nullptr);
		KT_EXPECT_TRUE(nn->nn_rnh.rnh_rt->rt_flags & ND6_RTF_INTF_LEARNT);
		if (c.mac) {
			KT_EXPECT_EQ(nn->nn_rnh.rnh_type, RNH_UNICAST);
			KT_EXPECT_EQ(memcmp(nn->nn_mac, peer_mac, 6), 0);
			KT_EXPECT_EQ(nn->nn_state, ND6_LLINFO_STALE);
		} else {
			KT_EXPECT_EQ(nn->nn_rnh.rnh_type, IN_NH_REJECT);
			KT_EXPECT_EQ(nn->nn_state, ND6_LLINFO_FAILED);
		}
	}
	KT_EXPECT_EQ(nd6_intf_count(&mine), 3u);
	// a local address that is not the family's
	struct in6_addr c = at("2001:db8::c", 7);
	KT_EXPECT_EQ(q.nexthop(c, 60004, other, peer_mac), ENOENT);
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &c) == nullptr);
	KT_EXPECT_TRUE(nhid_lookup_idx(60004) == nullptr);
	KT_EXPECT_EQ(q.route(c, 60004, other, peer_mac), EADDRNOTAVAIL);
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &c) == nullptr);
	// the address takes them with it
	KT_ASSERT_EQ(delete_address("2001:db8::1"), 0);
	KT_EXPECT_EQ(nd6_intf_count(&mine), 0u);
	for (const auto &x : cases) {
		KT_EXPECT_TRUE(nd6_lookup(W.iff, &x.nbr) == nullptr);
		KT_EXPECT_TRUE(W.rtb->rtb_ops->rn_find(W.rtb, 128, x.nbr.s6_addr, RTT_IFDEST, W.unit->ifl_index, 0, 0) == nullptr);
	}
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved;
	soclose(q.so);
}

// A replica's proxy entry takes the master's index for its group's receive
// next hop from the route message's object indexes: entry 72, or entry 40
// when 72 is not there.
KTEST(Nd6Intf, AReplicasProxyGroupTakesTheMastersIndex)
{
	KT_ASSERT_TRUE(make());
	replica_request q;
	q.so = kt_rts_socket();
	KT_ASSERT_TRUE(q.so != nullptr);
	uint32_t saved = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct {
		struct in6_addr nbr;
		uint32_t index;
		iftlv_type_id_idx_idl_rec objs[2];
		uint32_t count;
		uint32_t group_index;
	} cases[] = {
		{ at("2001:db8::21", 0), 60011, { { 0, 0, 60011 }, { 0, 72, 60012 } }, 2, 60012 },
		{ at("2001:db8::32", 0), 60013, { { 0, 40, 60014 } }, 1, 60014 },
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(q.proxy(c.nbr, c.index, c.objs, c.count), 0);
		struct ndnh *nn = nd6_lookup(W.iff, &c.nbr);
		KT_ASSERT_TRUE(nn != nullptr);
		KT_EXPECT_EQ(nn->nn_rnh.rnh_index, c.index);
		KT_ASSERT_TRUE(nn->nn_proxy != nullptr);
		KT_EXPECT_EQ(nn->nn_proxy->rnh_index, c.group_index);
		KT_EXPECT_TRUE(nhid_lookup_idx(c.group_index) == nn->nn_proxy);
	}
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved;
	soclose(q.so);
}

namespace {

// The object indexes {kind, index} of a route message's item 104 (at most
// max); their count, 0 for none.
struct kind_index {
	uint32_t kind, index;
};
uint32_t rep_info(struct rtentry *rt, int detail, struct kind_index *v, uint32_t max)
{
	uint32_t n = 0;
	struct mbuf *list = nullptr;
	if (rts_rtmput(RTM_ADD, 0, AF_INET6_FAMILY, rt->rt_table_id, rt, nullptr, detail, &list) != 0)
		return 0;
	auto *m = static_cast<rt_msg_rec *>(rts_idl_head(list)->msg.member.get());
	auto *items = m->hdr.info.ptr.get();
	for (uint32_t i = 0; items != nullptr && i < m->hdr.info.count; i++) {
		const rts_msg_info_rec *it = items[i].get();
		if (it == nullptr || it->sel != 104)
			continue;
		const auto &s = it->u.iftlv_type_id_idx_seq.entries;
		for (uint32_t j = 0; j < s.count && n < max; j++)
			v[n++] = { s.ptr.get()[j].id, s.ptr.get()[j].index };
	}
	m_freem(list);
	return n;
}

} // namespace

// The backup's form of a proxy entry's route carries the indexes the
// backup makes its copies with: the entry's own, and its group's receive
// next hop (kind 72); the daemons' form carries none.
KTEST(Nd6Intf, TheBackupsFormOfAProxyRouteCarriesItsGroupsIndex)
{
	KT_ASSERT_TRUE(make());
	replica_request q;
	q.so = kt_rts_socket();
	KT_ASSERT_TRUE(q.so != nullptr);
	struct in6_addr nbr = at("2001:db8::21", 0);
	KT_ASSERT_EQ(q.proxy(nbr, 0, nullptr, 0), 0);
	struct ndnh *nn = nd6_lookup(W.iff, &nbr);
	KT_ASSERT_TRUE(nn != nullptr && nn->nn_proxy != nullptr && nn->nn_rnh.rnh_rt != nullptr);
	struct kind_index v[8];
	KT_ASSERT_EQ(rep_info(nn->nn_rnh.rnh_rt, 1, v, 8), 3u);
	const struct kind_index want[3] = {
		{ 0, nn->nn_rnh.rnh_index }, { 1, nn->nn_rnh.rnh_index }, { 72, nn->nn_proxy->rnh_index } };
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(v[i].kind, want[i].kind);
		KT_EXPECT_EQ(v[i].index, want[i].index);
	}
	KT_EXPECT_EQ(rep_info(nn->nn_rnh.rnh_rt, 0, v, 8), 0u);
	soclose(q.so);
}
