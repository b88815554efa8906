// The neighbour families' next-hop slot: the family's interface next hop
// (IPv4 and IPv6), the IPv6 refusals and the unnumbered neighbours; routes
// carrying neighbour discovery's proxy record; and the station address of
// a port whose media keeps only a link-level address record.
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/proc.h"
#include "tests/sys/netinet/arp_fixture.h"
#include "tests/sys/netinet6/nd6_fixture.h"

namespace {

// A daemon's route to a prefix over the unit, with no gateway address:
// the unit's family gives the next hop.
int unit_route(struct rtb *rtb, uint8_t af, const uint8_t *prefix, uint16_t plen, uint32_t ifl, uint16_t nh_flags,
    struct rtentry **out, uint32_t flags = 0, int op = RT_OP_ADD)
{
	const uint8_t gw[2] = { 2, af };
	struct rt_req r = {};
	r.plen = plen;
	r.prefix = prefix;
	r.type = RTT_USER;
	r.flags = flags;
	r.nh_type = RNH_UNICAST;
	r.nh_flags = nh_flags;
	r.nh_ifl_index = ifl;
	r.gateway = gw;
	struct rtentry *dummy = nullptr;
	return rt_request(rtb, op, &r, nullptr, out != nullptr ? out : &dummy, nullptr, nullptr, nullptr);
}

struct family_case {
	const char *name;
	uint8_t af;
	uint32_t kflags;        // the family's marks on its interface next hop
	uint64_t fwd_flags;
};

} // namespace

// Flag 0x100 asks the family for its interface next hop: one discarding
// unicast next hop with flag 4 and the family's marks, the same for every
// route that asks, let go with the family.
KTEST(NbrNhRequest, TheInterfaceNextHopOfEachFamily)
{
	const family_case cases[] = {
		{ "inet", 2, 0x8, 1ull << 18 },
		{ "inet6", 28, 0x8 | 0x40000, 0 },
	};
	for (const family_case &c : cases) {
		struct iff_t *iff;
		struct rtb *rtb;
		struct ifl_t *unit;
		uint8_t p1[16] = {}, p2[16] = {};
		if (c.af == 2) {
			arptest::make();
			iff = arptest::W.iff, rtb = arptest::W.rtb, unit = arptest::W.unit;
			p1[0] = 198, p1[1] = 51, p1[2] = 100;
			p2[0] = 203, p2[2] = 113;
		} else {
			KT_ASSERT_TRUE(nd6test::make());
			iff = nd6test::W.iff, rtb = nd6test::W.rtb, unit = nd6test::W.unit;
			struct in6_addr a = nd6test::a6("2001:db8::"), b = a;
			a.s6_addr[5] = 1;
			b.s6_addr[5] = 2;
			memcpy(p1, a.s6_addr, 16);
			memcpy(p2, b.s6_addr, 16);
		}
		uint16_t plen = c.af == 2 ? 24 : 64;
		struct rtentry *r1 = nullptr, *r2 = nullptr;
		KT_ASSERT_EQ(unit_route(rtb, c.af, p1, plen, unit->ifl_index, 0x100, &r1), 0);
		KT_ASSERT_TRUE(r1 != nullptr && r1->rt_nh != nullptr);
		struct rnh_t *nh = r1->rt_nh;
		KT_EXPECT_TRUE(nh == iff->iff_nh);
		KT_EXPECT_EQ(nh->rnh_type, RNH_UNICAST);
		KT_EXPECT_EQ(nh->rnh_flags & 0x4, 0x4);
		KT_EXPECT_EQ(nh->rnh_kflags & c.kflags, c.kflags);
		KT_EXPECT_EQ(nh->rnh_fwd_flags & c.fwd_flags, c.fwd_flags);
		KT_EXPECT_EQ(nh->rnh_uflags, 0x100u);
		KT_EXPECT_TRUE(nh->rnh_iff == iff);
		KT_EXPECT_EQ(nh->rnh_ifl_index, unit->ifl_index);
		KT_EXPECT_TRUE(nh->rnh_output == discard_output);
		uint32_t index = nh->rnh_index;
		KT_EXPECT_TRUE(index != 0 && nhid_lookup_idx(index) == nh);
		// a second route shares it
		KT_ASSERT_EQ(unit_route(rtb, c.af, p2, plen, unit->ifl_index, 0x100, &r2), 0);
		KT_EXPECT_TRUE(r2 != nullptr && r2->rt_nh == nh);
		// what the family sends through it is dropped, not lost elsewhere
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		KT_EXPECT_EQ(nh->rnh_output(nh, m, RNH_OUT_LOCAL), 0);
		// routes go first, then the family: nothing keeps the next hop
		rt_delete(rtb, r1);
		rt_delete(rtb, r2);
		KT_EXPECT_TRUE(iff->iff_nh == nh);
		iff_proc_t nhfree = iff->iff_procs->slot[IFFP_NHFREE];
		KT_ASSERT_TRUE(nhfree != nullptr);
		nhfree(iff, nh, 0);
		KT_EXPECT_TRUE(iff->iff_nh == nullptr);
		KT_EXPECT_TRUE(nhid_lookup_idx(index) != nh);
		// asked again, the family makes a new one; its delete lets it go
		KT_ASSERT_EQ(unit_route(rtb, c.af, p1, plen, unit->ifl_index, 0x100, &r1), 0);
		KT_ASSERT_TRUE(iff->iff_nh != nullptr && r1->rt_nh == iff->iff_nh);
		rt_delete(rtb, r1);
		if (c.af == 28) {
			struct rnh_t *again = iff->iff_nh;
			uint32_t i2 = again->rnh_index;
			KT_EXPECT_EQ(in6_ether_iffconfig(unit, iff, IFR_DELETE, 0, 0, 0, nullptr), 0);
			KT_EXPECT_TRUE(nhid_lookup_idx(i2) != again);
		}
	}
}

// The IPv6 slot's refusals: another kind for the interface next hop, a
// numbered family's neighbour (cloned from its subnets), a request without
// an address or with a short one.
KTEST(NbrNhRequest, Ipv6Refusals)
{
	using namespace nd6test;
	KT_ASSERT_TRUE(make());
	struct sockaddr_in6 sin6 = {};
	sin6.sin6_len = sizeof(sin6);
	sin6.sin6_family = AF_INET6_FAMILY;
	sin6.sin6_addr = a6("2001:db8::7");
	uint8_t short_sa[8] = { 8, AF_INET6_FAMILY };
	struct rnh_t *out = nullptr;
	struct {
		uint8_t type;
		uint16_t reqflags;
		const uint8_t *addr;
		int error;
	} cases[] = {
		{ RNH_DISCARD, 0x100, nullptr, EOPNOTSUPP },
		{ IN_NH_REJECT, 0x100, nullptr, EOPNOTSUPP },
		{ RNH_UNICAST, 0, reinterpret_cast<const uint8_t *>(&sin6), EOPNOTSUPP },
		{ RNH_UNICAST, 0, nullptr, EINVAL },
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(nd6_nhrequest(W.rtb, W.iff, c.type, 0, c.reqflags, c.addr, 0, &out), c.error);
	KT_EXPECT_TRUE(W.iff->iff_nh == nullptr);
	// an unnumbered family refuses short addresses and, on a master, global ones
	W.iff->iff_flags |= IFF_F_UNNUMBERED;
	KT_EXPECT_EQ(nd6_nhrequest(W.rtb, W.iff, RNH_UNICAST, 0, 0, short_sa, 0, &out), EINVAL);
	KT_EXPECT_EQ(nd6_nhrequest(W.rtb, W.iff, RNH_UNICAST, 0, 0, reinterpret_cast<const uint8_t *>(&sin6), 0, &out),
	    EOPNOTSUPP);
	W.iff->iff_flags &= ~IFF_F_UNNUMBERED;
}

namespace {

// An NS for target from a neighbour of the subnet, to the target's group.
struct mbuf *ns_for(const struct in6_addr &target)
{
	using namespace nd6test;
	const uint8_t opt[8] = { 1, 1, peer_mac[0], peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5] };
	struct in6_addr g;
	in6_solicited_node(&target, &g);
	return nd_packet(ND_NEIGHBOR_SOLICIT, a6("2001:db8::2"), g, target, 0, opt, 8);
}

int answers_within(int tenths)
{
	for (int i = 0; i < tenths && nd6test::W.nframes == 0; i++)
		pause("kt_ndpx", hz / 10);
	return nd6test::W.nframes;
}

} // namespace

// A route carrying the proxy record answers solicitations for every
// address under it, a little later, with the unit's own MAC and without
// override; the daemon's change without the flag and its delete take the
// record (and the group's receive route) away.
KTEST(Nd6ProxyRoute, AnsweredLaterWithTheUnitsOwnMacWhileTheRecordLasts)
{
	using namespace nd6test;
	KT_ASSERT_TRUE(make());
	struct in6_addr prefix = a6("2001:db8::");
	prefix.s6_addr[5] = 9;   // 2001:db8:9::/64, reached over the unit
	struct in6_addr target = prefix;
	target.s6_addr[15] = 0x42;
	struct rtentry *rt = nullptr;
	KT_ASSERT_EQ(unit_route(W.rtb, AF_INET6_FAMILY, prefix.s6_addr, 64, W.unit->ifl_index, 0x100, &rt), 0);
	// no daemon route may carry the flag itself
	KT_EXPECT_EQ(unit_route(W.rtb, AF_INET6_FAMILY, prefix.s6_addr, 64, W.unit->ifl_index, 0x100, nullptr,
	    RTF_NDPROXY, RT_OP_CHANGE), EOPNOTSUPP);
	W.nframes = 0;
	nd6_ns_input(ns_for(target), 40, 32);
	KT_EXPECT_EQ(answers_within(15), 0);
	// the record is made on the table's local family
	struct ifl_t *local = ifl_local_find(0);
	KT_ASSERT_TRUE(local != nullptr);
	struct iff_t *liff = iff_find(local, AF_INET6_FAMILY);
	bool made_local = false;
	if (liff == nullptr) {
		KT_ASSERT_EQ(in6_ether_iffconfig(local, nullptr, IFR_ADD, 0, 0, 0, &liff), 0);
		made_local = true;
	}
	KT_ASSERT_EQ(nd6_ndproxy_handler(nullptr, rt, RT_OP_ADD, W.rtb, prefix.s6_addr, 0, RTF_NDPROXY), 0);
	KT_EXPECT_TRUE((rt->rt_flags & RTF_NDPROXY) != 0);
	KT_ASSERT_TRUE(rt->rt_qual != nullptr && rt->rt_qual->rq_key1 == RT_QUAL_NDPROXY);
	struct in6_addr g;
	in6_solicited_node(&prefix, &g);
	struct rtentry *grt = W.rtb->rtb_ops->rn_find(W.rtb, 128, g.s6_addr, RTT_IF, local->ifl_index, 0, 0);
	KT_ASSERT_TRUE(grt != nullptr && grt->rt_nh != nullptr && grt->rt_nh->rnh_type == IN_NH_RECV);
	W.nframes = 0;
	nd6_ns_input(ns_for(target), 40, 32);
	KT_EXPECT_EQ(W.nframes, 0);   // not at once
	KT_ASSERT_EQ(answers_within(30), 1);
	const frame &f = W.frames[0];
	KT_EXPECT_EQ(frame_type(0), ND_NEIGHBOR_ADVERT);
	KT_EXPECT_EQ(memcmp(f.b, peer_mac, 6), 0);
	KT_EXPECT_EQ(f.b[58] & (ND_NA_FLAG_SOLICITED | ND_NA_FLAG_OVERRIDE), ND_NA_FLAG_SOLICITED);
	KT_EXPECT_EQ(memcmp(f.b + 62, &target, 16), 0);
	KT_EXPECT_EQ(f.b[78], ND_OPT_TARGET_LINKADDR);
	KT_EXPECT_EQ(memcmp(f.b + 80, our_mac, 6), 0);
	// the daemon changes the route without the flag: the record goes
	struct rtentry *nrt = nullptr;
	KT_ASSERT_EQ(unit_route(W.rtb, AF_INET6_FAMILY, prefix.s6_addr, 64, W.unit->ifl_index, 0x100, &nrt, 0,
	    RT_OP_CHANGE), 0);
	KT_ASSERT_TRUE(nrt != nullptr);
	KT_EXPECT_EQ(nrt->rt_flags & RTF_NDPROXY, 0u);
	KT_EXPECT_TRUE(nrt->rt_qual == nullptr);
	KT_EXPECT_TRUE(W.rtb->rtb_ops->rn_find(W.rtb, 128, g.s6_addr, RTT_IF, local->ifl_index, 0, 0) == nullptr);
	KT_EXPECT_TRUE(W.rtb->rtb_ops->rn_find(W.rtb, 64, prefix.s6_addr, RTT_USER, 0, RT_QUAL_NDPROXY, 0) == nullptr);
	W.nframes = 0;
	nd6_ns_input(ns_for(target), 40, 32);
	KT_EXPECT_EQ(answers_within(15), 0);
	// made again, the daemon's delete takes the record with the route
	KT_ASSERT_EQ(nd6_ndproxy_handler(nullptr, nrt, RT_OP_ADD, W.rtb, prefix.s6_addr, 0, RTF_NDPROXY), 0);
	KT_ASSERT_EQ(unit_route(W.rtb, AF_INET6_FAMILY, prefix.s6_addr, 64, W.unit->ifl_index, 0x100, nullptr, 0,
	    RT_OP_DELETE), 0);
	KT_EXPECT_TRUE(W.rtb->rtb_ops->rn_find(W.rtb, 64, prefix.s6_addr, 0, 0, 0, 0) == nullptr);
	KT_EXPECT_TRUE(W.rtb->rtb_ops->rn_find(W.rtb, 128, g.s6_addr, RTT_IF, local->ifl_index, 0, 0) == nullptr);
	KT_EXPECT_EQ(nd6_ndproxy_handler(nullptr, nullptr, 4, W.rtb, prefix.s6_addr, 0, 0), EOPNOTSUPP);
	if (made_local)
		KT_EXPECT_EQ(in6_ether_iffconfig(local, liff, IFR_DELETE, 0, 0, 0, nullptr), 0);
}

// A port whose media keeps only its link-level address record (a port a
// daemon made) sends from that record's address, after any name in it.
KTEST(EtherStation, APortWithOnlyALinkLevelRecordSendsFromItsAddress)
{
	using namespace nd6test;
	KT_ASSERT_TRUE(make());
	const uint8_t mac[6] = { 0x02, 0x5a, 0x00, 0x00, 0x00, 0x07 };
	struct {
		uint8_t len, nlen, alen;
		bool found;
	} cases[] = {
		{ 20, 0, 6, true },
		{ 24, 3, 6, true },
		{ 20, 0, 8, false },     // not an Ethernet address
		{ 17, 0, 6, false },     // the record ends inside the address
		{ 20, 3, 6, false },     // the name pushes the address past the end
	};
	for (const auto &c : cases) {
		uint8_t sdl[32] = {};
		sdl[0] = c.len;
		sdl[1] = 18;
		sdl[9] = c.nlen;
		sdl[10] = c.alen;
		memcpy(sdl + 12 + c.nlen, mac, 6);
		W.dev->ifd_lladdr = nullptr;
		W.dev->ifd_addr = sdl;
		const uint8_t *got = in6_ether_mac(W.iff);
		KT_EXPECT_EQ(got != nullptr, c.found);
		if (got != nullptr && c.found)
			KT_EXPECT_EQ(memcmp(got, mac, 6), 0);
		KT_EXPECT_TRUE(ether_station_mac(W.dev) == got);
	}
	// the Ethernet record, when there is one, decides
	W.dev->ifd_lladdr = &W.ed;
	KT_EXPECT_TRUE(in6_ether_mac(W.iff) == W.ed.ed_mac);
	W.dev->ifd_addr = nullptr;
}
