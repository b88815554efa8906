// Internal addresses of chassis-transport neighbours through the real ARP
// layer: a learned neighbour's internal IPv4 addresses get permanent,
// resolved host routes cloned from the unit's subnets, so IP to it needs no
// ARP exchange; a new MAC re-points them and the neighbour's removal takes
// them away.
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_arp.h"
#include "sys/nettnp/tnp_neighbor.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/netinet/ip_var.h"
#include "tests/sys/netinet/arp_fixture.h"

using namespace arptest;

namespace {

const uint8_t peer_a[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x05 };
const uint8_t peer_b[6] = { 0x02, 0x00, 0x00, 0x00, 0x01, 0x05 };

// The unit also has the two internal subnets of chassis 0.
void internal_subnets()
{
	const uint32_t nets[2] = { arptest::ip(10, 0, 0, 0), arptest::ip(128, 0, 0, 0) };
	for (uint32_t net : nets) {
		struct rnh_t *r = rttest::plain_nh(RNH_RESOLVE);
		r->rnh_iff = W.iff;
		r->rnh_llinfo = W.ifa;
		rttest::add(W.rtb, net, 24, r, RTT_IF, W.unit->ifl_index);
	}
}

struct tnp_neighbor *learn(const uint8_t *mac)
{
	struct tnp_nbr_key key = { 1500, 0, 5 };
	return tnp_neighbor_add(&key, 3, mac, 0, W.unit, 0);
}

// The entry's destination MAC is mac, it is permanent and off the timers.
bool resolved_to(uint32_t a, const uint8_t *mac)
{
	struct rtentry *rt = host_route(a);
	if (rt == nullptr || rt->rt_type != RTT_IFDEST || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_UNICAST)
		return false;
	struct arpnh *an = arpnh_of(rt->rt_nh);
	return (an->an_rnh.rnh_flags & ARPF_PERM) != 0 && an->an_onq == ARPT_Q_PERM && an->an_l2len >= 6 &&
	    memcmp(an->an_l2rewrite, mac, 6) == 0;
}

} // namespace

KTEST(ArpTnpIri, NeighboursInternalAddressesNeedNoArp)
{
	make();
	internal_subnets();
	struct tnp_neighbor *n = learn(peer_a);
	KT_ASSERT_TRUE(n != nullptr);
	// A routing-engine node gets both internal addresses.
	KT_EXPECT_TRUE(resolved_to(arptest::ip(10, 0, 0, 5), peer_a));
	KT_EXPECT_TRUE(resolved_to(arptest::ip(128, 0, 0, 5), peer_a));
	// A packet to it leaves at once for the neighbour's MAC, without a request.
	int before = W.nframes;
	struct rnh_t *nh = host_route(arptest::ip(128, 0, 0, 5))->rt_nh;
	KT_EXPECT_EQ(nh->rnh_output(nh, ip_packet(arptest::ip(128, 0, 0, 5), 60), RNH_OUT_LOCAL), 0);
	KT_ASSERT_EQ(W.nframes, before + 1);
	KT_EXPECT_EQ(memcmp(W.frames[before].b, peer_a, 6), 0);
	KT_EXPECT_EQ(be16dec(W.frames[before].b + 12), ETHERTYPE_IP);
	KT_EXPECT_EQ(requests_for(arptest::ip(128, 0, 0, 5)), 0);

	// The address moves to another station: the same entries follow it.
	struct arpnh *an = entry(arptest::ip(128, 0, 0, 5));
	tnp_arp_rt_update(5, peer_b, W.unit, nullptr);
	KT_EXPECT_TRUE(entry(arptest::ip(128, 0, 0, 5)) == an);
	KT_EXPECT_TRUE(resolved_to(arptest::ip(128, 0, 0, 5), peer_b));

	// The neighbour goes: so do its routes; the subnets stay.
	tnp_neighbor_delete(n);
	KT_EXPECT_TRUE(host_route(arptest::ip(10, 0, 0, 5)) == nullptr);
	KT_EXPECT_TRUE(host_route(arptest::ip(128, 0, 0, 5)) == nullptr);
	struct in_addr a;
	be32enc(&a, arptest::ip(128, 0, 0, 9));
	KT_EXPECT_TRUE(ip_rtmatch(IP_MATCH_IF, a, W.unit->ifl_index, W.rtb) != nullptr);
}

// Nodes that are no routing engine get no routes of their own here, and a
// neighbour on a unit without IPv4 changes nothing.
KTEST(ArpTnpIri, OnlyRoutingEngineNodesAreResolved)
{
	make();
	internal_subnets();
	struct tnp_nbr_key key = { 1500, 0, 0x10 };
	struct tnp_neighbor *n = tnp_neighbor_add(&key, 3, peer_a, 0, W.unit, 0);
	KT_ASSERT_TRUE(n != nullptr);
	KT_EXPECT_TRUE(host_route(arptest::ip(128, 0, 0, 0x10)) == nullptr);
	tnp_neighbor_delete(n);
}
