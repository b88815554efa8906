// ARP entries through requests: a route through a neighbour makes an
// unresolved entry that asks for it on the wire; timers retry, demote and
// free; held packets leave in order once a daemon names the MAC; static
// entries, deletes and the request errors.
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/route/rt_oam.h"
#include "tests/sys/net/nh_fixture.h"
#include "tests/sys/netinet/arp_fixture.h"

using namespace arptest;

namespace {

const uint8_t nbr_mac[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
const uint8_t other_mac[6] = { 0x02, 0x66, 0x77, 0x88, 0x99, 0xaa };

} // namespace

// A daemon's route through 192.0.2.7 gets an unresolved entry with its
// host route, on RETRY, and one broadcast request whose bytes are exact;
// a second route through the same neighbour shares the entry.
KTEST(ArpRequest, RouteThroughNeighbourMakesHoldEntry)
{
	make();
	const uint32_t g = ip(192, 0, 2, 7);
	struct rtentry *r1 = nullptr;
	KT_ASSERT_EQ(route_via(ip(198, 51, 100, 0), 24, g, &r1), 0);
	struct arpnh *an = entry(g);
	KT_ASSERT_TRUE(an != nullptr && r1 != nullptr);
	KT_EXPECT_TRUE(r1->rt_nh == &an->an_rnh);
	KT_EXPECT_EQ(an->an_rnh.rnh_type, RNH_HOLD);
	KT_EXPECT_EQ(an->an_onq, ARPT_Q_RETRY);
	KT_EXPECT_EQ(an->an_retries, 4);
	KT_EXPECT_EQ(an->an_l2len, 0);
	KT_EXPECT_TRUE(an->an_rnh.rnh_rt == host_route(g));
	KT_EXPECT_EQ(an->an_rnh.rnh_rt->rt_type, RTT_IFDEST);
	KT_EXPECT_EQ(W.drv_calls[ARP_DRV_ADD], 1);
	KT_ASSERT_EQ(W.nframes, 1);
	const uint8_t want[42] = {
		0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x06,   // link header
		0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01,                                  // Ethernet, IPv4, request
		0x02, 0, 0, 0, 0, 0x01, 192, 0, 2, 1,                                      // sender
		0, 0, 0, 0, 0, 0, 192, 0, 2, 7,                                            // target
	};
	KT_EXPECT_EQ(W.frames[0].len, 42);
	KT_EXPECT_EQ(memcmp(W.frames[0].b, want, sizeof(want)), 0);
	struct rtentry *r2 = nullptr;
	KT_ASSERT_EQ(route_via(ip(203, 0, 113, 0), 24, g, &r2), 0);
	KT_EXPECT_TRUE(r2->rt_nh == &an->an_rnh);
	KT_EXPECT_EQ(an->an_rnh.rnh_refcnt, 3u);   // its host route and two routes
	KT_EXPECT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(W.drv_calls[ARP_DRV_ADD], 1);
}

// Referenced by its host route alone, an unanswered entry is asked for
// maxtries + 1 times (once on entering RETRY, once per retry), then freed
// with its route.
KTEST(ArpTimer, UnansweredEntryFreedAfterRetries)
{
	make();
	const uint32_t g = ip(192, 0, 2, 8);
	uint8_t k[4];
	be32enc(k, g);
	struct rnh_t *nh = nullptr;
	KT_ASSERT_EQ(arp_nhresolve(W.rtb, W.resolve_nh, 32, k, &nh, nullptr), 0);
	KT_ASSERT_TRUE(nh != nullptr && host_route(g) != nullptr);
	KT_EXPECT_TRUE(wait_for([&] { return host_route(g) == nullptr; }, 200));
	KT_EXPECT_EQ(requests_for(g), 5);
	KT_EXPECT_EQ(W.drv_calls[ARP_DRV_DELETE], 1);
	KT_EXPECT_EQ(arp_cache_qsize[ARPT_Q_RETRY], 0);
}

// Used by a route as well, an unanswered entry stays HOLD on REARP once
// its retries run out and keeps being asked for; without the route it
// goes the next time round.
KTEST(ArpTimer, SharedEntryRefreshedOnRearp)
{
	make();
	const uint32_t g = ip(192, 0, 2, 9);
	struct arpnh *an = routed_entry(g);
	KT_ASSERT_TRUE(an != nullptr);
	KT_EXPECT_TRUE(wait_for([&] { return an->an_onq == ARPT_Q_REARP; }, 100));
	KT_EXPECT_EQ(an->an_rnh.rnh_type, RNH_HOLD);
	// one on entering RETRY, four retries, one on giving up
	KT_EXPECT_EQ(requests_for(g), 6);
	// about 15 s later one more request, still on REARP
	KT_EXPECT_TRUE(wait_for([&] { return requests_for(g) == 7; }, 250));
	KT_EXPECT_EQ(an->an_onq, ARPT_Q_REARP);
	KT_EXPECT_TRUE(entry(g) == an);
	KT_EXPECT_EQ(route_delete(ip(198, 51, 100, 0), 24), 0);
	KT_EXPECT_TRUE(wait_for([&] { return host_route(g) == nullptr; }, 400));
}

// Held packets: the oldest goes past holdpkts; a MAC from a daemon makes
// the entry unicast, sends the held packets in order with their link
// header, and the entry ages on TIMO.
KTEST(ArpHold, LimitOrderAndResolution)
{
	make();
	const uint32_t g = ip(192, 0, 2, 10);
	struct arpnh *an = routed_entry(g);
	KT_ASSERT_TRUE(an != nullptr);
	uint32_t drops = arp_stats.c[ARPS_DROP_HELD], sent = arp_stats.c[ARPS_SENT_HELD];
	for (uint16_t id = 1; id <= 6; id++)
		KT_EXPECT_EQ(an->an_rnh.rnh_output(&an->an_rnh, ip_packet(ip(198, 51, 100, 5), 60, id), RNH_OUT_LOCAL), 0);
	KT_EXPECT_EQ(an->an_hold_count, 5);
	KT_EXPECT_EQ(arp_stats.c[ARPS_DROP_HELD] - drops, 1u);
	int before = W.nframes;
	sdl l2(nbr_mac);
	struct rtentry *out = nullptr;
	KT_ASSERT_EQ(arp_req(RT_OP_CHANGE, g, l2.b, 0, RTT_IFDEST, RNH_UNICAST, 32, &out), 0);
	KT_EXPECT_TRUE(out == host_route(g));
	KT_EXPECT_EQ(an->an_rnh.rnh_type, RNH_UNICAST);
	KT_EXPECT_EQ(an->an_onq, ARPT_Q_TIMO);
	KT_EXPECT_EQ(an->an_hold_count, 0);
	KT_EXPECT_EQ(arp_stats.c[ARPS_SENT_HELD] - sent, 5u);
	KT_ASSERT_EQ(W.nframes - before, 5);
	for (int i = 0; i < 5; i++) {
		const frame &f = W.frames[before + i];
		KT_EXPECT_EQ(f.len, 74);
		KT_EXPECT_EQ(memcmp(f.b, nbr_mac, 6), 0);
		KT_EXPECT_EQ(memcmp(f.b + 6, our_mac, 6), 0);
		KT_EXPECT_EQ(be16dec(f.b + 12), ETHERTYPE_IP);
		KT_EXPECT_EQ(be16dec(f.b + 14 + 4), (uint16_t)(i + 2));   // ids 2..6: the first was dropped
	}
	KT_EXPECT_EQ(W.drv_calls[ARP_DRV_CHANGE], 1);
	// With holdpkts 0 nothing is held.
	arp_holdpkts = 0;
	const uint32_t g2 = ip(192, 0, 2, 11);
	KT_ASSERT_EQ(route_via(ip(203, 0, 113, 0), 24, g2), 0);
	struct arpnh *an2 = entry(g2);
	drops = arp_stats.c[ARPS_DROP_HELD];
	an2->an_rnh.rnh_output(&an2->an_rnh, ip_packet(ip(203, 0, 113, 1), 60), RNH_OUT_LOCAL);
	KT_EXPECT_EQ(an2->an_hold_count, 0);
	KT_EXPECT_TRUE(an2->an_hold == nullptr);
	arp_holdpkts = 5;
}

// A driver that refuses the resolved entry leaves it HOLD and retried.
KTEST(ArpHold, DriverRefusalKeepsHold)
{
	make();
	const uint32_t g = ip(192, 0, 2, 12);
	struct arpnh *an = routed_entry(g);
	KT_ASSERT_TRUE(an != nullptr);
	an->an_rnh.rnh_output(&an->an_rnh, ip_packet(ip(198, 51, 100, 5), 60), RNH_OUT_LOCAL);
	W.drv_refuse = ENOBUFS;
	sdl l2(nbr_mac);
	KT_EXPECT_EQ(arp_req(RT_OP_CHANGE, g, l2.b), ENOBUFS);
	KT_EXPECT_EQ(an->an_rnh.rnh_type, RNH_HOLD);
	KT_EXPECT_EQ(an->an_l2len, 0);
	KT_EXPECT_EQ(an->an_onq, ARPT_Q_RETRY);
	KT_EXPECT_EQ(an->an_hold_count, 1);
	W.drv_refuse = 0;
}

// Static neighbours: a permanent add sits on PERM with its rewrite; the
// same add again reports nothing; a new MAC rebuilds the rewrite; deletes
// free an entry only its host route uses and demote a shared one.
KTEST(ArpRequest, StaticEntriesAndDeletes)
{
	make();
	const uint32_t s = ip(192, 0, 2, 20);
	sdl l2(nbr_mac);
	struct rtentry *out = nullptr;
	int perm0 = arp_cache_qsize[ARPT_Q_PERM];
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, s, l2.b, ARPF_PERM, RTT_IFDEST, RNH_UNICAST, 32, &out), 0);
	struct arpnh *an = entry(s);
	KT_ASSERT_TRUE(an != nullptr && out == host_route(s));
	KT_EXPECT_EQ(an->an_rnh.rnh_type, RNH_UNICAST);
	KT_EXPECT_EQ(an->an_onq, ARPT_Q_PERM);
	KT_EXPECT_EQ(arp_cache_qsize[ARPT_Q_PERM] - perm0, 1);
	KT_EXPECT_TRUE(an->an_rnh.rnh_fwd_flags & ARP_FWDF_PERM);
	KT_EXPECT_EQ(an->an_l2len, 14);
	KT_EXPECT_EQ(memcmp(an->an_l2rewrite, nbr_mac, 6), 0);
	const uint8_t *rw = nullptr;
	KT_EXPECT_EQ(arp_getrewrite(&an->an_rnh, 0, &rw, nullptr), 14);
	KT_EXPECT_TRUE(rw == an->an_l2rewrite);
	KT_EXPECT_EQ(arp_getrewrite(&an->an_rnh, 2, &rw, nullptr), 6);
	KT_EXPECT_EQ(W.nframes, 0);
	int changes = W.drv_calls[ARP_DRV_CHANGE];
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, s, l2.b, ARPF_PERM), 0);
	KT_EXPECT_TRUE(entry(s) == an);
	KT_EXPECT_EQ(W.drv_calls[ARP_DRV_CHANGE], changes);
	KT_EXPECT_EQ(arp_cache_qsize[ARPT_Q_PERM] - perm0, 1);
	sdl l2b(other_mac);
	KT_ASSERT_EQ(arp_req(RT_OP_CHANGE, s, l2b.b, ARPF_PERM), 0);
	KT_EXPECT_EQ(memcmp(an->an_l2rewrite, other_mac, 6), 0);
	KT_EXPECT_EQ(W.drv_calls[ARP_DRV_CHANGE], changes + 1);
	KT_ASSERT_EQ(arp_req(RT_OP_DELETE, s, nullptr), 0);
	KT_EXPECT_TRUE(host_route(s) == nullptr);
	KT_EXPECT_EQ(arp_cache_qsize[ARPT_Q_PERM] - perm0, 0);
	// A learned neighbour that a route also uses is only demoted.
	const uint32_t g = ip(192, 0, 2, 21);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, g, l2.b), 0);
	struct arpnh *learned = entry(g);
	KT_ASSERT_TRUE(learned != nullptr);
	KT_EXPECT_EQ(learned->an_onq, ARPT_Q_TIMO);
	KT_ASSERT_EQ(route_via(ip(198, 51, 100, 0), 24, g), 0);
	int reqs = requests_for(g);
	KT_ASSERT_EQ(arp_req(RT_OP_DELETE, g, nullptr), 0);
	KT_EXPECT_TRUE(entry(g) == learned);
	KT_EXPECT_EQ(learned->an_onq, ARPT_Q_RETRY);
	KT_EXPECT_EQ(learned->an_retries, 4);
	KT_EXPECT_EQ(requests_for(g), reqs + 1);
	KT_EXPECT_EQ(arp_req(RT_OP_DELETE, ip(192, 0, 2, 99), nullptr), EADDRNOTAVAIL);
}

// The checks of a route request, each alone on an otherwise good request.
KTEST(ArpRequest, RequestErrors)
{
	make();
	const uint32_t a = ip(192, 0, 2, 30);
	sdl good(nbr_mac), short17(nbr_mac, 17), alen8(nbr_mac, 18, 8), fam2(nbr_mac, 18, 6, 2),
	    type5(nbr_mac, 18, 6, 18, 5), fam13(nbr_mac, 18, 6, 13);
	struct {
		const char *what;
		const uint8_t *l2;
		uint16_t flags;
		uint8_t rt_type, nhtype;
		uint16_t plen;
		int want;
	} cases[] = {
		{ "31-bit prefix", good.b, 0, RTT_IFDEST, RNH_UNICAST, 31, EADDRNOTAVAIL },
		{ "route type 5", good.b, 0, RTT_PERM, RNH_UNICAST, 32, EADDRNOTAVAIL },
		{ "next-hop type hold", good.b, 0, RTT_IFDEST, RNH_HOLD, 32, EADDRNOTAVAIL },
		{ "link address of 17 bytes", short17.b, 0, RTT_IFDEST, RNH_UNICAST, 32, EINVAL },
		{ "address length 8", alen8.b, 0, RTT_IFDEST, RNH_UNICAST, 32, EINVAL },
		{ "link family 2", fam2.b, 0, RTT_IFDEST, RNH_UNICAST, 32, EADDRNOTAVAIL },
		{ "interface type 5", type5.b, 0, RTT_IFDEST, RNH_UNICAST, 32, EADDRNOTAVAIL },
		{ "permanent, no MAC, no entry", nullptr, ARPF_PERM, RTT_IFDEST, RNH_UNICAST, 32, EDESTADDRREQ },
		{ "learned, no MAC, no entry", nullptr, 0, RTT_IFDEST, RNH_UNICAST, 32, EDESTADDRREQ },
		{ "publish alone", good.b, ARPF_PUBLISH, RTT_IFDEST, RNH_UNICAST, 32, EINVAL },
		{ "discard without publish", good.b, ARPF_PERM, RTT_IFDEST, RNH_DISCARD, 32, EINVAL },
	};
	for (auto &c : cases) {
		int e = arp_req(RT_OP_ADD, a, c.l2, c.flags, c.rt_type, c.nhtype, c.plen);
		if (e != c.want)
			printf("case %s: %d\n", c.what, e);
		KT_EXPECT_EQ(e, c.want);
		KT_EXPECT_TRUE(host_route(a) == nullptr);
	}
	// Outside every subnet of the unit, and on a unit without the family.
	uint8_t k[4];
	be32enc(k, ip(198, 51, 100, 1));
	KT_EXPECT_EQ(arp_rtrequest(W.rtb, RT_OP_ADD, 32, k, RTT_IFDEST, W.unit->ifl_index, RNH_UNICAST, 0, good.b,
	                 nullptr), EADDRNOTAVAIL);
	KT_EXPECT_EQ(arp_rtrequest(W.rtb, RT_OP_ADD, 32, k, RTT_IFDEST, 999999, RNH_UNICAST, 0, good.b, nullptr),
	    EINVAL);
	// Family 13 is taken like the link family.
	KT_EXPECT_EQ(arp_req(RT_OP_ADD, a, fam13.b), 0);
	KT_EXPECT_TRUE(entry(a) != nullptr);
}

// Through the route layer: a route of type 9 with a link-level gateway
// reaches the family's route slot and makes a learned entry.
KTEST(ArpRequest, RouteLayerReachesTheRouteSlot)
{
	make();
	sdl l2(nbr_mac);
	struct rtentry *out = nullptr;
	KT_ASSERT_EQ(arp_route_req(RT_OP_ADD, ip(192, 0, 2, 40), l2.b, nullptr, &out), 0);
	struct arpnh *an = entry(ip(192, 0, 2, 40));
	KT_ASSERT_TRUE(an != nullptr && out == host_route(ip(192, 0, 2, 40)));
	KT_EXPECT_EQ(an->an_rnh.rnh_type, RNH_UNICAST);
	KT_EXPECT_EQ(an->an_onq, ARPT_Q_TIMO);
	KT_EXPECT_EQ(arp_route_req(RT_OP_DELETE, ip(192, 0, 2, 40), l2.b), 0);
	KT_EXPECT_TRUE(host_route(ip(192, 0, 2, 40)) == nullptr);
}

// Above the cache threshold a new neighbour evicts the earliest-expiring
// entry that only its host route uses.
KTEST(ArpRequest, CacheThresholdEvictsOne)
{
	make();
	sdl l2(nbr_mac);
	for (int i = 0; i < 4; i++)
		KT_ASSERT_EQ(arp_req(RT_OP_ADD, ip(192, 0, 2, 50 + i), l2.b), 0);
	struct arpnh *first = arp_node_get_next_expiry_node(&arpnh_roots[ARPT_Q_TIMO], nullptr);
	KT_ASSERT_TRUE(first != nullptr);
	uint32_t first_addr = arp_addr(first);
	arp_cache_size_threshold = arp_cache_size - 1;
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, ip(192, 0, 2, 60), l2.b), 0);
	KT_EXPECT_TRUE(host_route(first_addr) == nullptr);
	int left = 0;
	for (int i = 0; i < 4; i++)
		left += host_route(ip(192, 0, 2, 50 + i)) != nullptr;
	KT_EXPECT_EQ(left, 3);
	arp_cache_size_threshold = 0;
}

// On-demand resolution refuses loopback addresses and counts nothing.
KTEST(ArpRequest, ResolveRefusesLoopback)
{
	make();
	uint8_t k[4];
	be32enc(k, ip(127, 0, 0, 1));
	uint32_t n = arp_stats.c[ARPS_RESOLVES];
	struct rtentry *rt = nullptr;
	KT_EXPECT_EQ(arp_resolve(W.rtb, W.resolve_nh, 32, k, &rt), EOPNOTSUPP);
	KT_EXPECT_EQ(arp_stats.c[ARPS_RESOLVES], n);
	be32enc(k, ip(192, 0, 2, 70));
	KT_EXPECT_EQ(arp_resolve(W.rtb, W.resolve_nh, 32, k, &rt), 0);
	KT_EXPECT_EQ(arp_stats.c[ARPS_RESOLVES], n + 1);
	KT_EXPECT_TRUE(rt != nullptr && rt == host_route(ip(192, 0, 2, 70)));
	W.iff->iff_flags |= IFF_F_NO_RESOLVE;
	be32enc(k, ip(192, 0, 2, 71));
	KT_EXPECT_EQ(arp_resolve(W.rtb, W.resolve_nh, 32, k, &rt), EOPNOTSUPP);
	struct rnh_t *nh = nullptr;
	KT_EXPECT_EQ(arp_nhresolve(W.rtb, W.resolve_nh, 32, k, &nh, nullptr), EOPNOTSUPP);
	W.iff->iff_flags &= ~IFF_F_NO_RESOLVE;
}

// A daemon's unicast next hop to a gateway of the subnet, through the
// next-hop layer: the family resolves it into an unresolved entry, asked
// for on the wire; the same gateway again gives the same entry.
KTEST(ArpRequest, NexthopAddThroughTheNextHopLayer)
{
	make();
	struct rnh_kind_ops routes = rnh_kind_hooks;
	nhtest::install();
	rnh_kind_ops_register(&routes);   // the route layer finds the gateway
	uint8_t gw[16] = { 16, 2, 0, 0, 192, 0, 2, 44 };
	struct rnh_t *out = nullptr;
	struct rnh_req_t r = nhtest::req(RNH_OP_ADD, RNH_UNICAST, 0, &out);
	r.rnh_req_ifl_index = W.unit->ifl_index;
	r.rnh_req_gateway = gw;
	r.rnh_req_adder = 1;
	KT_ASSERT_EQ(nhtest::run(r), 0);
	struct arpnh *an = entry(ip(192, 0, 2, 44));
	KT_ASSERT_TRUE(an != nullptr && out == &an->an_rnh);
	KT_EXPECT_EQ(an->an_rnh.rnh_type, RNH_HOLD);
	KT_EXPECT_EQ(an->an_onq, ARPT_Q_RETRY);
	KT_EXPECT_EQ(requests_for(ip(192, 0, 2, 44)), 1);
	struct rnh_t *again = nullptr;
	r = nhtest::req(RNH_OP_ADD, RNH_UNICAST, 0, &again);
	r.rnh_req_ifl_index = W.unit->ifl_index;
	r.rnh_req_gateway = gw;
	r.rnh_req_adder = 2;
	KT_ASSERT_EQ(nhtest::run(r), 0);
	KT_EXPECT_TRUE(again == out);
	KT_EXPECT_EQ(requests_for(ip(192, 0, 2, 44)), 1);
	// A gateway outside the unit's subnets finds no route to resolve from.
	uint8_t far[16] = { 16, 2, 0, 0, 198, 51, 100, 1 };
	r = nhtest::req(RNH_OP_ADD, RNH_UNICAST, 0, &again);
	r.rnh_req_ifl_index = W.unit->ifl_index;
	r.rnh_req_gateway = far;
	r.rnh_req_adder = 1;
	KT_EXPECT_NE(nhtest::run(r), 0);
	KT_EXPECT_EQ(W.nframes, 1);
}

// A holdpkts above what the 8-bit count can say still bounds the queue.
KTEST(ArpHold, LargeSettingStillBounded)
{
	make();
	const uint32_t g = ip(192, 0, 2, 13);
	struct arpnh *an = routed_entry(g);
	KT_ASSERT_TRUE(an != nullptr);
	arp_holdpkts = 300;
	for (int i = 0; i < 300; i++)
		an->an_rnh.rnh_output(&an->an_rnh, ip_packet(ip(198, 51, 100, 5), 28, (uint16_t)i), RNH_OUT_LOCAL);
	int held = 0;
	for (struct mbuf *m = an->an_hold; m != nullptr; m = m->m_nextpkt)
		held++;
	KT_EXPECT_EQ(held, ARP_HOLD_MAX);
	KT_EXPECT_EQ(an->an_hold_count, ARP_HOLD_MAX);
	arp_holdpkts = 5;
}

// Purging a family: an entry only its host route uses goes with it, a
// shared one is re-verified on REARP, a permanent one stays.
KTEST(ArpRequest, PurgeOfTheFamily)
{
	make();
	sdl l2(nbr_mac);
	const uint32_t alone = ip(192, 0, 2, 80), shared = ip(192, 0, 2, 81), perm = ip(192, 0, 2, 82);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, alone, l2.b), 0);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, shared, l2.b), 0);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, perm, l2.b, ARPF_PERM), 0);
	KT_ASSERT_EQ(route_via(ip(198, 51, 100, 0), 24, shared), 0);
	arp_purge(W.iff);
	KT_EXPECT_TRUE(host_route(alone) == nullptr);
	KT_ASSERT_TRUE(entry(shared) != nullptr);
	KT_EXPECT_EQ(entry(shared)->an_onq, ARPT_Q_REARP);
	KT_ASSERT_TRUE(entry(perm) != nullptr);
	KT_EXPECT_EQ(entry(perm)->an_onq, ARPT_Q_PERM);
	// Going down: the shared entry's host route is retyped.
	arp_change_state(1, host_route(shared));
	struct rtentry *rt = host_route(shared);
	KT_ASSERT_TRUE(rt != nullptr);
	KT_EXPECT_EQ(rt->rt_type, RTT_IFDEST_DOWN);
}

// A neighbour named by a user route gets its ARP host route as well; the
// entry belongs to the ARP route, and both go through it.
KTEST(ArpRequest, UserRouteAddsTheHostRouteToo)
{
	make();
	sdl l2(nbr_mac);
	const uint32_t a = ip(192, 0, 2, 90);
	struct rtentry *out = nullptr;
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, a, l2.b, 0, RTT_USER, RNH_UNICAST, 32, &out), 0);
	struct rtentry *arp_rt = host_route(a);
	KT_ASSERT_TRUE(arp_rt != nullptr && out == arp_rt);
	struct arpnh *an = arpnh_of(arp_rt->rt_nh);
	KT_EXPECT_TRUE(an->an_rnh.rnh_rt == arp_rt);
	uint8_t k[4];
	be32enc(k, a);
	struct rtentry *user = W.rtb->rtb_ops->rn_find(W.rtb, 32, k, RTT_USER, W.unit->ifl_index, 0, 0);
	KT_ASSERT_TRUE(user != nullptr);
	KT_EXPECT_TRUE(user->rt_nh == &an->an_rnh);
	KT_EXPECT_EQ(an->an_rnh.rnh_refcnt, 2u);
}

// On a mirroring engine the timers only move entries of public families
// (to REARP, 90 to 150 s on), never ask for them or free them; entries of
// private families age as on the master.
KTEST(ArpTimer, MirroringEngineLeavesPublicEntries)
{
	struct { bool priv; bool asked; uint8_t q; } cases[] = { { false, false, ARPT_Q_REARP },
		{ true, true, ARPT_Q_RETRY } };
	make();
	uint32_t g = ip(192, 0, 2, 100);
	for (auto &c : cases) {
		W.iff->iff_kflags = c.priv ? IFF_KF_PRIVATE : IFF_KF_PUBLIC;
		arpt_timeouts[ARPT_Q_TIMO] = 10;
		sdl l2(nbr_mac);
		g++;
		KT_ASSERT_EQ(arp_req(RT_OP_ADD, g, l2.b), 0);
		struct arpnh *an = entry(g);
		KT_ASSERT_TRUE(an != nullptr && an->an_onq == ARPT_Q_TIMO);
		qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
		qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 0;
		uint32_t start = arp_time();
		KT_EXPECT_TRUE(wait_for([&] { return an->an_onq != ARPT_Q_TIMO; }, 50));
		qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
		qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
		KT_EXPECT_TRUE(entry(g) == an);
		KT_EXPECT_EQ(an->an_onq, c.q);
		KT_EXPECT_EQ(requests_for(g) > 0, c.asked);
		if (!c.priv)
			KT_EXPECT_GE(an->an_expire, start + 900);
		arpt_timeouts[ARPT_Q_TIMO] = 12000;
	}
}

// A learned neighbour made a static discard entry: its host route moves to
// a new permanent discard entry that announces itself, and the old entry
// goes. Clearing the permanent bit of a static entry without a MAC puts it
// back to verification on REARP with a request.
KTEST(ArpRequest, DiscardAndUnpinnedEntries)
{
	make();
	sdl l2(nbr_mac);
	const uint32_t d = ip(192, 0, 2, 110);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, d, l2.b), 0);
	struct arpnh *learned = entry(d);
	KT_ASSERT_TRUE(learned != nullptr);
	int timo = arp_cache_qsize[ARPT_Q_TIMO];
	struct rtentry *out = nullptr;
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, d, l2.b, ARPF_PUBLISH | ARPF_PERM, RTT_IFDEST, RNH_DISCARD, 32, &out), 0);
	struct arpnh *dn = entry(d);
	KT_ASSERT_TRUE(dn != nullptr && out == host_route(d));
	KT_EXPECT_EQ(dn->an_rnh.rnh_type, RNH_DISCARD);
	KT_EXPECT_EQ(dn->an_onq, ARPT_Q_PERM);
	KT_EXPECT_EQ(arp_cache_qsize[ARPT_Q_TIMO], timo - 1);
	KT_EXPECT_TRUE(dn->an_rnh.rnh_rt == out);
	KT_EXPECT_EQ(out->rt_flags & 0x90u, 0x90u);
	KT_EXPECT_EQ(requests_for(d), 1);
	KT_EXPECT_EQ(arp_req(RT_OP_DELETE, d, nullptr), 0);
	KT_EXPECT_TRUE(host_route(d) == nullptr);

	const uint32_t s = ip(192, 0, 2, 111);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, s, l2.b, ARPF_PERM), 0);
	struct arpnh *an = entry(s);
	KT_ASSERT_TRUE(an != nullptr && an->an_onq == ARPT_Q_PERM);
	KT_ASSERT_EQ(arp_req(RT_OP_CHANGE, s, nullptr, 0), 0);
	KT_EXPECT_EQ(an->an_onq, ARPT_Q_REARP);
	KT_EXPECT_FALSE(an->an_rnh.rnh_fwd_flags & ARP_FWDF_PERM);
	KT_EXPECT_EQ(requests_for(s), 1);
	KT_EXPECT_EQ(an->an_rnh.rnh_type, RNH_UNICAST);
}

// Intervals of 0 do not make a timer run spin on one entry: each run asks
// once and leaves the entry for the next.
KTEST(ArpTimer, ZeroIntervalsDoNotSpin)
{
	make();
	const uint32_t g = ip(192, 0, 2, 120);
	struct arpnh *an = routed_entry(g);
	KT_ASSERT_TRUE(an != nullptr);
	arpt_timeouts[ARPT_Q_REARP] = 0;
	arpt_timeouts[ARPT_Q_RETRY] = 0;
	// A run that spun would never give the clock back.
	KT_EXPECT_TRUE(wait_for([&] { return requests_for(g) >= 10; }, 50));
	KT_EXPECT_TRUE(entry(g) == an);
	arpt_timeouts[ARPT_Q_REARP] = 150;
	arpt_timeouts[ARPT_Q_RETRY] = 8;
}

// The family's release of an entry: held packets dropped, off its queue,
// the driver told, the next hop detached; a new address record is taken
// and reported once.
KTEST(ArpRequest, ReleaseAndAddressChange)
{
	make();
	const uint32_t g = ip(192, 0, 2, 130);
	struct arpnh *an = routed_entry(g);
	KT_ASSERT_TRUE(an != nullptr);
	struct ifa_t other = {};
	other.ifa_iff = W.iff;
	int changes = W.drv_calls[ARP_DRV_CHANGE];
	arp_rtchange(&other, host_route(g));
	KT_EXPECT_TRUE(an->an_rnh.rnh_llinfo == &other);
	KT_EXPECT_EQ(W.drv_calls[ARP_DRV_CHANGE], changes + 1);
	arp_rtchange(&other, host_route(g));
	KT_EXPECT_EQ(W.drv_calls[ARP_DRV_CHANGE], changes + 1);
	an->an_rnh.rnh_llinfo = W.ifa;
	an->an_rnh.rnh_output(&an->an_rnh, ip_packet(ip(198, 51, 100, 5), 60), RNH_OUT_LOCAL);
	uint32_t drops = arp_stats.c[ARPS_DROP_HELD];
	int retry = arp_cache_qsize[ARPT_Q_RETRY];
	KT_EXPECT_EQ(arp_slot_nhfree(W.iff, &an->an_rnh, 0), 0);
	KT_EXPECT_EQ(arp_stats.c[ARPS_DROP_HELD] - drops, 1u);
	KT_EXPECT_EQ(arp_cache_qsize[ARPT_Q_RETRY], retry - 1);
	KT_EXPECT_EQ(W.drv_calls[ARP_DRV_DELETE], 1);
	KT_EXPECT_EQ(an->an_rnh.rnh_flags, RNHF_DETACHED);   // routes still hold it
}

// A static neighbour whose request names an OAM session joins it; an
// interface route the master is given without the static-neighbour
// selector does not.
KTEST(ArpRequest, StaticNeighbourJoinsItsOamSession)
{
	make();
	KT_ASSERT_TRUE(wpf != nullptr && wpf->props != nullptr);
	const uint8_t saved = wpf->props->oam_session_ids;
	wpf->props->oam_session_ids = 1;
	oamtable_init();
	struct {
		uint8_t selector;
		uint8_t host;
		uint32_t want;
	} cases[] = { { 8, 40, 5150 }, { 0, 41, 0 } };
	for (const auto &c : cases) {
		sdl l2(nbr_mac);
		uint8_t k[4];
		be32enc(k, ip(192, 0, 2, c.host));
		struct rnh_msg_item item = {};
		item.id = RT_ITEM_OAM_SID;
		item.value = 5150;
		struct rnh_msg objs = {};
		objs.nitems = 1;
		objs.items = &item;
		struct rt_req req = {};
		req.plen = 32;
		req.prefix = k;
		req.type = RTT_IFDEST;
		req.nh_type = RNH_UNICAST;
		req.nh_flags = ARPF_PERM;
		req.nh_ifl_index = W.unit->ifl_index;
		req.selector = c.selector;
		req.gateway = l2.b;
		req.adder = 1;
		req.objects = &objs;
		struct rtentry *out = nullptr;
		KT_ASSERT_EQ(rt_request(W.rtb, RT_OP_ADD, &req, nullptr, &out, nullptr, nullptr, nullptr), 0);
		KT_ASSERT_TRUE(out != nullptr && out->rt_nh != nullptr);
		KT_EXPECT_EQ(get_oam_id(out->rt_nh), c.want);
		// A delete leaves the binding to the next hop's own release.
		KT_EXPECT_EQ(rt_request(W.rtb, RT_OP_DELETE, &req, nullptr, &out, nullptr, nullptr, nullptr), 0);
	}
	wpf->props->oam_session_ids = saved;
}
