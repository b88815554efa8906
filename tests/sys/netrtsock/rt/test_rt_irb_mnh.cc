// IRB multicast expansion of multicast routes written on the routing
// socket: the paired list of a route over a multicast composite whose
// member lies on an IRB unit, the kernel-made indirect next hop the route
// forwards through, the switch to a new one only at its acknowledgement,
// sharing between routes, the release of everything with the route, and
// the acknowledgement lists on a replica.
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/composite/rnh_mc_comp.h"
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rt_irb_mnh.h"
#include "sys/netbridge/vpls.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_compnh.h"
#include "tests/sys/netbridge/kt_bd.h"
#include "tests/sys/netrtsock/kt_rtmsg.h"

using namespace ktcomp;

namespace {

constexpr uint8_t GW3[8] = {8, 2, 0, 0, 10, 0, 0, 3};
constexpr uint32_t GROUP1 = 0xe0010101, GROUP2 = 0xe0010102;

// The platform's answer for members: `irb` lies on an IRB unit whose
// bridge domain forwards the group through `bridge`; `refuse` makes the
// platform refuse the expansion.
struct platform_answer {
	uint32_t irb, bridge;
	int refuse;
} answer;

int fake_bridge_comp(uint16_t, struct rtentry *, struct rnh_t *member, uint32_t *out, bool *found)
{
	*found = false;
	if (answer.refuse)
		return EOPNOTSUPP;
	if (member->rnh_index == answer.irb) {
		*out = answer.bridge;
		*found = true;
	}
	return 0;
}

struct irb_fix {
	fixture f;
	uint32_t c;
	uint32_t l3;       // the daemon's indirect next hop over {a, b, c}
	uint32_t bridge;   // the bridge domain's indirect next hop over {a, c}
	uint32_t discard;
};

uint32_t newest_indirect(void)
{
	uint32_t prev = 0, i, found = 0;
	const uint32_t *p = nullptr;
	while (auto *nh = static_cast<struct rnh_t *>(nhid_getnext_idx(p, &i, NHID_RANGE_ANY))) {
		if (nh->rnh_type == RNH_INDR)
			found = i;
		prev = i;
		p = &prev;
	}
	return found;
}

irb_fix irb_setup()
{
	irb_fix x;
	x.f = setup();
	ktnh::req r;
	ktnh::req_init(&r, RTM_ADD, 0, x.f.ifl, GW3);
	if (ktnh::send(x.f.so, &r) != 0)
		panic("third test next hop not made");
	x.c = index_of(GW3);
	uint32_t abc[] = {x.f.a, x.f.b, x.c}, ac[] = {x.f.a, x.c};
	if (indr_add(x.f.so, x.f.ifl, abc, 3) != 0)
		panic("layer-3 indirect next hop not made");
	x.l3 = newest_indirect();
	if (indr_add(x.f.so, x.f.ifl, ac, 2) != 0)
		panic("bridge indirect next hop not made");
	x.bridge = newest_indirect();
	struct rnh_t *d = nullptr;
	rt_table_getnh(rt_table_get(AF_INET, 0), RNH_DISCARD, &d);
	x.discard = d != nullptr ? d->rnh_index : 0;
	answer = {x.f.b, x.bridge, 0};
	rt_irb_bridge_comp_hook = fake_bridge_comp;
	rt_irb_platform_expand = 1;
	return x;
}

void irb_teardown(irb_fix &x)
{
	indr_delete(x.f.so, x.l3);
	indr_delete(x.f.so, x.bridge);
	rt_irb_bridge_comp_hook = get_irb_bridge_comp_nh;
	rt_irb_platform_expand = 0;
	soclose(x.f.so);
}

int route(struct socket *so, uint8_t op, uint32_t group, uint32_t nh)
{
	ktrt::req r;
	ktrt::req_init(&r, op, group, 32, 0, nullptr);
	r.m->nh_type = RNH_INDR;
	r.m->nh_index.index = nh;
	return ktrt::send(so, &r);
}

struct rtentry *route_of(uint32_t group)
{
	struct rtb *t = rt_table_get(AF_INET, 0);
	uint8_t key[4] = {(uint8_t)(group >> 24), (uint8_t)(group >> 16), (uint8_t)(group >> 8), (uint8_t)group};
	struct rtentry *rt = t->rtb_ops->rn_match(t, RN_MATCH_HEAD, 32, key, RN_NO_OWNER);
	return rt != nullptr && rt->rt_plen == 32 ? rt : nullptr;
}

const struct rnh_comp_block *list_of(struct rnh_t *indr) { return rnh_comp_get_nh_list(rnhindr_get_fwdnh(indr)); }

bool gone(uint32_t index, struct rnh_t *was)
{
	rnh_noref_cleanup();
	return nh_at(index) == nullptr || nh_at(index) != was || was->rnh_type != RNH_INDR;
}

// Adds GROUP1 over the IRB composite and acknowledges its first expansion:
// that expansion, or nullptr when the add made none.
struct rnh_t *add_acked(irb_fix &x, struct rtentry **rt)
{
	if (route(x.f.so, RTM_ADD, GROUP1, x.l3) != 0 || (*rt = route_of(GROUP1)) == nullptr || (*rt)->rt_fwdnh == nullptr)
		return nullptr;
	rnh_mc_comp_ifstate_nh_ack(rnhindr_get_fwdnh((*rt)->rt_fwdnh), 1);
	return (*rt)->rt_fwdnh;
}

// A re-expansion with the extra next hop x.l3 on the IRB unit: the members,
// the pair of the IRB member, then the discard next hop.
bool paired_with_extra(const irb_fix &x, struct rnh_t *indr)
{
	const struct rnh_comp_block *l = list_of(indr);
	const uint32_t want[] = {x.f.a, x.f.b, x.c, x.l3, x.bridge, x.discard};
	if (l == nullptr || l->count != 6)
		return false;
	for (uint32_t i = 0; i < 6; i++)
		if (rnh_comp_ids(l)[i] != want[i])
			return false;
	return true;
}

// The route keeps forwarding through f1 while its re-expansion with the
// extra next hop waits, and switches to it at its acknowledgement: the
// re-expansion, or nullptr when any of that fails.
struct rnh_t *switched_to_extra(const irb_fix &x, struct rtentry *rt, struct rnh_t *f1)
{
	struct rnh_t *f2 = rt->rt_nhiflist;
	if (f2 == nullptr || f2 == f1 || rt->rt_fwdnh != f1 || !paired_with_extra(x, f2))
		return nullptr;
	rnh_mc_comp_ifstate_nh_ack(rnhindr_get_fwdnh(f2), 1);
	return rt->rt_fwdnh == f2 && rt->rt_nhiflist == nullptr ? f2 : nullptr;
}

} // namespace

// A route over a multicast composite with a member on an IRB unit forwards
// through a kernel-made indirect next hop whose composite pairs every
// member with its bridge composite (the discard next hop where there is
// none); a second route with the same expansion shares it; the routes'
// deletes release it, its composite and their holds on the members; a
// daemon may not delete it.
KTEST(RtIrbMnh, RouteForwardsThroughThePairedExpansion)
{
	irb_fix x = irb_setup();
	uint32_t a_refs = nh_at(x.f.a)->rnh_refcnt;
	KT_ASSERT_EQ(route(x.f.so, RTM_ADD, GROUP1, x.l3), 0);
	struct rtentry *rt = route_of(GROUP1);
	KT_ASSERT_TRUE(rt != nullptr);
	struct rnh_t *f = rt->rt_fwdnh;
	KT_ASSERT_TRUE(f != nullptr && f->rnh_type == RNH_INDR && f->rnh_index != x.l3);
	KT_EXPECT_TRUE(rt->rt_nhiflist == nullptr);
	KT_EXPECT_TRUE((f->rnh_kflags & RNHKF_KERNEL_ALLOC) != 0);
	KT_EXPECT_EQ(f->rnh_refcnt, 2u);   // its own and the route's
	struct rnh_t *comp = rnhindr_get_fwdnh(f);
	KT_EXPECT_TRUE((comp->rnh_kflags & RNHKF_COMP_PAIRED) != 0);
	const struct rnh_comp_block *l = list_of(f);
	KT_ASSERT_EQ(l->count, 6u);
	const uint32_t want[] = {x.f.a, x.f.b, x.c, x.discard, x.bridge, x.discard};
	for (uint32_t i = 0; i < 6; i++)
		KT_EXPECT_EQ(rnh_comp_ids(l)[i], want[i]);
	KT_EXPECT_TRUE(is_indr_need_ack(f));
	// The peers' acknowledgement only clears the mark: nothing waits.
	rnh_mc_comp_ifstate_nh_ack(comp, 1);
	KT_EXPECT_TRUE(!is_indr_need_ack(f));
	KT_EXPECT_TRUE(rt->rt_fwdnh == f);

	// Not a daemon's to delete.
	KT_EXPECT_EQ(indr_delete(x.f.so, f->rnh_index), EPERM);
	KT_EXPECT_EQ(f->rnh_refcnt, 2u);
	// The same expansion for another group is shared.
	KT_ASSERT_EQ(route(x.f.so, RTM_ADD, GROUP2, x.l3), 0);
	struct rtentry *rt2 = route_of(GROUP2);
	KT_ASSERT_TRUE(rt2 != nullptr);
	KT_EXPECT_TRUE(rt2->rt_fwdnh == f);
	KT_EXPECT_EQ(f->rnh_refcnt, 3u);

	uint32_t fi = f->rnh_index;
	KT_ASSERT_EQ(route(x.f.so, RTM_DELETE, GROUP2, x.l3), 0);
	KT_EXPECT_EQ(f->rnh_refcnt, 2u);
	KT_ASSERT_EQ(route(x.f.so, RTM_DELETE, GROUP1, x.l3), 0);
	KT_EXPECT_TRUE(gone(fi, f));
	KT_EXPECT_EQ(nh_at(x.f.a)->rnh_refcnt, a_refs);
	irb_teardown(x);
}

// No expansion where nothing is paired or the platform refuses: the route
// forwards through its own next hop.
KTEST(RtIrbMnh, NoIrbMemberOrARefusingPlatformLeavesTheRouteAsItIs)
{
	irb_fix x = irb_setup();
	struct {
		uint32_t irb;
		int refuse;
	} cases[] = {{0xFFFF0u, 0}, {x.f.b, 1}};
	for (auto &c : cases) {
		answer.irb = c.irb;
		answer.refuse = c.refuse;
		uint32_t indirects = newest_indirect();
		KT_ASSERT_EQ(route(x.f.so, RTM_ADD, GROUP1, x.l3), 0);
		struct rtentry *rt = route_of(GROUP1);
		KT_ASSERT_TRUE(rt != nullptr);
		KT_EXPECT_TRUE(rt->rt_fwdnh == nullptr);
		KT_EXPECT_TRUE(rt->rt_nhiflist == nullptr);
		KT_EXPECT_EQ(newest_indirect(), indirects);
		KT_ASSERT_EQ(route(x.f.so, RTM_DELETE, GROUP1, x.l3), 0);
	}
	irb_teardown(x);
}

// A route change to another expansion keeps forwarding through the old
// indirect next hop and waits on the new one's acknowledgement list; the
// acknowledgement switches the route and releases the old one.
KTEST(RtIrbMnh, ChangeWaitsForTheNewForwardingNextHopsAcknowledgement)
{
	irb_fix x = irb_setup();
	uint32_t ab[] = {x.f.a, x.f.b};
	KT_ASSERT_EQ(indr_add(x.f.so, x.f.ifl, ab, 2), 0);
	uint32_t l3b = newest_indirect();
	KT_ASSERT_EQ(route(x.f.so, RTM_ADD, GROUP1, x.l3), 0);
	struct rnh_t *f1 = route_of(GROUP1)->rt_fwdnh;
	KT_ASSERT_TRUE(f1 != nullptr);
	uint32_t f1i = f1->rnh_index;

	KT_ASSERT_EQ(route(x.f.so, RTM_CHANGE, GROUP1, l3b), 0);
	struct rtentry *rt = route_of(GROUP1);
	KT_ASSERT_TRUE(rt != nullptr);
	KT_EXPECT_TRUE(rt->rt_fwdnh == f1);
	struct rnh_t *f2 = rt->rt_nhiflist;
	KT_ASSERT_TRUE(f2 != nullptr && f2 != f1);
	KT_EXPECT_EQ(list_of(f2)->count, 4u);
	KT_EXPECT_EQ(rt_irb_mcrt_count(f2), 1u);
	KT_EXPECT_EQ(rt_irb_check_indr_mcrt(rt), 0);
	KT_EXPECT_EQ(f2->rnh_refcnt, 1u);   // only its own: the route waits
	KT_EXPECT_EQ(f1->rnh_refcnt, 2u);

	rnh_mc_comp_ifstate_nh_ack(rnhindr_get_fwdnh(f2), 1);
	KT_EXPECT_TRUE(rt->rt_fwdnh == f2);
	KT_EXPECT_TRUE(rt->rt_nhiflist == nullptr);
	KT_EXPECT_EQ(rt_irb_mcrt_count(f2), 0u);
	KT_EXPECT_EQ(f2->rnh_refcnt, 2u);
	KT_EXPECT_TRUE(gone(f1i, f1));

	uint32_t f2i = f2->rnh_index;
	KT_ASSERT_EQ(route(x.f.so, RTM_DELETE, GROUP1, l3b), 0);
	KT_EXPECT_TRUE(gone(f2i, f2));
	indr_delete(x.f.so, l3b);
	irb_teardown(x);
}

// A route deleted while it waits leaves the acknowledgement list, and the
// unacknowledged indirect next hop goes with its last waiting route; an
// inconsistent list is reported (no panic unless asked for); the
// reverse-path release leaves the waiting slot alone.
KTEST(RtIrbMnh, DeleteWhileWaitingAndTheConsistencyCheck)
{
	irb_fix x = irb_setup();
	uint32_t ab[] = {x.f.a, x.f.b};
	KT_ASSERT_EQ(indr_add(x.f.so, x.f.ifl, ab, 2), 0);
	uint32_t l3b = newest_indirect();
	KT_ASSERT_EQ(route(x.f.so, RTM_ADD, GROUP1, x.l3), 0);
	KT_ASSERT_EQ(route(x.f.so, RTM_CHANGE, GROUP1, l3b), 0);
	struct rtentry *rt = route_of(GROUP1);
	struct rnh_t *f2 = rt->rt_nhiflist;
	KT_ASSERT_TRUE(f2 != nullptr);
	// Taken off the list behind the route's back: the check finds it.
	struct rt_irb_mcrt *saved = rnhindr_of(f2)->rnhi_mcrt;
	rnhindr_of(f2)->rnhi_mcrt = nullptr;
	KT_EXPECT_EQ(rt_irb_check_indr_mcrt(rt), EINVAL);
	rnhindr_of(f2)->rnhi_mcrt = saved;
	KT_EXPECT_EQ(rt_irb_check_indr_mcrt(nullptr), EINVAL);
	// The reverse-path release takes only an interface list: the waiting
	// indirect next hop holds no reference of the route's.
	uint32_t refs = f2->rnh_refcnt;
	rt->rt_table_id = 0;
	rt_rpf_info_update_work(3, rt, AF_INET, 0, nullptr);
	KT_EXPECT_TRUE(rt->rt_nhiflist == f2);
	KT_EXPECT_EQ(f2->rnh_refcnt, refs);
	KT_EXPECT_EQ(rt_irb_check_indr_mcrt(rt), 0);

	uint32_t f2i = f2->rnh_index;
	struct rnh_t *f1 = rt->rt_fwdnh;
	uint32_t f1i = f1->rnh_index;
	KT_ASSERT_EQ(route(x.f.so, RTM_DELETE, GROUP1, l3b), 0);
	KT_EXPECT_TRUE(gone(f2i, f2));
	KT_EXPECT_TRUE(gone(f1i, f1));
	indr_delete(x.f.so, l3b);
	irb_teardown(x);
}

// On a replica an acknowledgement only clears the mark; indirect next hops
// with waiting routes stay in the flight list, which the switchover
// replays once the peers no longer owe the acknowledgement.
KTEST(RtIrbMnh, ReplicaKeepsWaitingIndirectsInFlight)
{
	irb_fix x = irb_setup();
	KT_ASSERT_EQ(route(x.f.so, RTM_ADD, GROUP1, x.l3), 0);
	struct rtentry *rt = route_of(GROUP1);
	struct rnh_t *f = rt->rt_fwdnh;
	KT_ASSERT_TRUE(f != nullptr);
	// A route of the master's, waiting on f as a replica would have it.
	rt->rt_fwdnh = nullptr;
	rnh_ref_drop(f);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 0;
	KT_ASSERT_EQ(rt_irb_indr_set_mcrt(f, rt, 1), 0);
	rt->rt_nhiflist = f;
	KT_EXPECT_EQ(rt_irb_flight_count(), 1u);
	set_indr_exp_ack(f, 1);
	rt_irb_indr_ack(f);
	KT_EXPECT_TRUE(!is_indr_need_ack(f));
	KT_EXPECT_TRUE(rt->rt_nhiflist == f);
	KT_EXPECT_EQ(rt_irb_mcrt_count(f), 1u);
	// Switchover: the replay completes what the peers acknowledged.
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	rt_irb_ack_in_flight();
	KT_EXPECT_EQ(rt_irb_flight_count(), 0u);
	KT_EXPECT_TRUE(rt->rt_fwdnh == f);
	KT_EXPECT_TRUE(rt->rt_nhiflist == nullptr);
	KT_EXPECT_EQ(f->rnh_refcnt, 2u);
	uint32_t fi = f->rnh_index;
	KT_ASSERT_EQ(route(x.f.so, RTM_DELETE, GROUP1, x.l3), 0);
	KT_EXPECT_TRUE(gone(fi, f));
	irb_teardown(x);
}

// A re-expansion (a bridge domain's route came or went) pairs the extra
// next hop with the first member on its unit, starting from the list the
// route forwards through; the new indirect next hop waits for its
// acknowledgement. Malformed extra lists are refused.
KTEST(RtIrbMnh, ReExpansionPairsTheExtraNextHop)
{
	irb_fix x = irb_setup();
	struct rtentry *rt = nullptr;
	struct rnh_t *f1 = add_acked(x, &rt);
	KT_ASSERT_TRUE(f1 != nullptr);
	struct rtb *t = rt_table_get(AF_INET, 0);
	uint32_t unit = x.f.ifl, extra_nh = x.l3;
	struct rt_irb_extra ok = {&unit, 1, &extra_nh, 1}, uneven = {&unit, 1, &extra_nh, 0};
	KT_EXPECT_EQ(rt_expand_comp_change(t, rt, 0, 11, &ok, 0), EINVAL);
	KT_EXPECT_EQ(rt_expand_comp_change(t, rt, 0, RT_EXPAND_EXTRA, &uneven, 0), EINVAL);
	KT_EXPECT_TRUE(rt->rt_nhiflist == nullptr);

	KT_ASSERT_EQ(rt_expand_comp_change(t, rt, 0, RT_EXPAND_EXTRA, &ok, 0), 0);
	struct rnh_t *f2 = rt->rt_nhiflist;
	KT_ASSERT_TRUE(f2 != nullptr && f2 != f1);
	KT_EXPECT_TRUE(rt->rt_fwdnh == f1);
	KT_EXPECT_TRUE(paired_with_extra(x, f2));
	rnh_mc_comp_ifstate_nh_ack(rnhindr_get_fwdnh(f2), 1);
	KT_EXPECT_TRUE(rt->rt_fwdnh == f2);
	uint32_t f1i = f1->rnh_index, f2i = f2->rnh_index;
	KT_EXPECT_TRUE(gone(f1i, f1));
	KT_ASSERT_EQ(route(x.f.so, RTM_DELETE, GROUP1, x.l3), 0);
	KT_EXPECT_TRUE(gone(f2i, f2));
	irb_teardown(x);
}

// A bridge domain's route for a group in its IPv4 multicast table (keyed by
// the domain, 1 and 0 ahead of the group) re-expands the layer-3 route of
// the domain's IRB unit, pairing the bridge route's next hop with the
// unit's first member; its delete pairs the unit with the discard next hop
// again. Keys longer than such a table's are refused.
KTEST(RtIrbMnh, BridgeRoutesReExpandTheirIrbUnitsRoute)
{
	irb_fix x = irb_setup();
	struct rtentry *rt = nullptr;
	struct rnh_t *f1 = add_acked(x, &rt);
	KT_ASSERT_TRUE(f1 != nullptr);
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, 5, "vpls-a", 0), 0);
	struct bridge_domain *bd = kt_bd_at(7, "bd7", 5);
	KT_ASSERT_TRUE(bd != nullptr);
	bd->bd_irb_ifl_index = x.f.ifl;
	struct rt_table_req tr = {};
	tr.af = AF_INET;
	tr.id = RTB_ID_NONE;
	tr.type = 4;
	tr.name = "bd7.inet";
	tr.namelen = sizeof("bd7.inet");
	tr.options = RTB_OPT_BRIDGE;
	tr.options_present = 1;
	struct rtb *bt = nullptr;
	KT_ASSERT_EQ(rt_table_request(IF_OP_ADD, &tr, &bt, nullptr), 0);
	KT_EXPECT_EQ(rtb_max_key_plen(bt), 112u);
	auto bridge_route = [&](uint8_t op, uint16_t plen) {
		ktrt::req r;
		ktrt::req_init(&r, op, 0, plen, 0, nullptr);
		const uint8_t key[] = {0, 7, 0, 1, 0, 0, 0xe0, 1, 1, 1};
		memcpy(r.prefix, key, sizeof(key));
		r.m->dest.addr.len = 16;
		r.m->table_id = bt->rtb_id;
		r.m->nh_type = RNH_INDR;
		r.m->nh_index.index = x.l3;
		return ktrt::send(x.f.so, &r);
	};
	KT_EXPECT_EQ(bridge_route(RTM_ADD, 113), EINVAL);
	KT_EXPECT_TRUE(rt->rt_nhiflist == nullptr);

	KT_ASSERT_EQ(bridge_route(RTM_ADD, 80), 0);
	struct rnh_t *f2 = switched_to_extra(x, rt, f1);
	KT_ASSERT_TRUE(f2 != nullptr);

	KT_ASSERT_EQ(bridge_route(RTM_DELETE, 80), 0);
	struct rnh_t *f3 = rt->rt_nhiflist;
	KT_ASSERT_TRUE(f3 != nullptr && f3 != f2);
	const struct rnh_comp_block *l = list_of(f3);
	const uint32_t want[] = {x.f.a, x.f.b, x.c, x.discard, x.bridge, x.discard};
	KT_ASSERT_TRUE(l != nullptr && l->count == 6);
	KT_EXPECT_EQ(memcmp(rnh_comp_ids(l), want, sizeof(want)), 0);
	rnh_mc_comp_ifstate_nh_ack(rnhindr_get_fwdnh(f3), 1);
	KT_EXPECT_TRUE(rt->rt_fwdnh == f3);
	KT_ASSERT_EQ(route(x.f.so, RTM_DELETE, GROUP1, x.l3), 0);
	irb_teardown(x);
}

// An IPv6 bridge domain's multicast table takes keys of the domain, 1 and
// 0 ahead of a 128-bit group and a 128-bit source: such a route is stored,
// told apart from one differing in the source's last bit, answered whole
// and deleted; a longer key, or one past the family's in a plain table, is
// refused.
KTEST(RtIrbMnh, Ipv6BridgeRoutesKeyDomainGroupAndSource)
{
	irb_fix x = irb_setup();
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, 5, "vpls-a", 0), 0);
	struct bridge_domain *bd = kt_bd_at(9, "bd9", 5);
	KT_ASSERT_TRUE(bd != nullptr);
	bd->bd_irb_ifl_index = x.f.ifl;
	struct rt_table_req tr = {};
	tr.af = AF_INET6;
	tr.id = RTB_ID_NONE;
	tr.type = 12;
	tr.name = "bd9.inet6";
	tr.namelen = sizeof("bd9.inet6");
	tr.options = RTB_OPT_BRIDGE;
	tr.options_present = 1;
	struct rtb *bt = nullptr;
	KT_ASSERT_EQ(rt_table_request(IF_OP_ADD, &tr, &bt, nullptr), 0);
	KT_EXPECT_EQ(rtb_max_key_plen(bt), 304u);
	KT_EXPECT_EQ(rtb_max_key_plen(rt_table_get(AF_INET6, 0)), 128u);
	struct iff_t *f6 = iftest::new_iff(AF_INET6);
	nhfamily::install(f6);
	iff_attach(ifl_get_by_index(x.f.ifl), f6);
	const uint32_t ab[] = {x.f.a, x.f.b};
	KT_ASSERT_EQ(indr_add(x.f.so, x.f.ifl, ab, 2, NHC_FUNC_MCAST, 0, RTM_ADD, 0, AF_INET6), 0);
	const uint32_t nh6 = newest_indirect();

	// Domain 9, 1, 0; group ff0e::1:2; source 2001:db8::77; one spare byte.
	uint8_t key[39] = {0, 9, 0, 1, 0, 0, 0xff, 0x0e};
	key[6 + 13] = 1;
	key[6 + 15] = 2;
	key[22] = 0x20;
	key[23] = 0x01;
	key[24] = 0x0d;
	key[25] = 0xb8;
	key[37] = 0x77;
	key[38] = 0x80;
	auto send = [&](uint8_t op, uint16_t table, uint16_t plen, uint8_t *k, uint32_t klen) {
		ktrt::req r;
		ktrt::req_init(&r, op, 0, plen, 0, nullptr);
		r.m->af = AF_INET6;
		r.m->dest.addr.ptr.set(k);
		r.m->dest.addr.len = klen;
		r.m->table_id = table;
		r.m->nh_type = RNH_INDR;
		r.m->nh_index.index = nh6;
		return ktrt::send(x.f.so, &r);
	};
	auto find = [&](const uint8_t *k) { return bt->rtb_ops->rn_find(bt, 304, k, 0, 0, 0, 0); };
	const struct {
		uint16_t table, plen;
	} too_long[] = {{bt->rtb_id, 305}, {bt->rtb_id, 312}, {0, 129}};
	for (const auto &c : too_long)
		KT_EXPECT_EQ(send(RTM_ADD, c.table, c.plen, key, sizeof(key)), EINVAL);
	KT_EXPECT_TRUE(find(key) == nullptr);

	KT_ASSERT_EQ(send(RTM_ADD, bt->rtb_id, 304, key, sizeof(key)), 0);
	struct rtentry *rt = find(key);
	KT_ASSERT_TRUE(rt != nullptr);
	KT_EXPECT_EQ(rt->rt_plen, 304);
	KT_EXPECT_EQ(memcmp(rt_key(rt), key, 38), 0);
	uint8_t other[38];
	memcpy(other, key, sizeof(other));
	other[37] ^= 1;
	KT_EXPECT_TRUE(find(other) == nullptr);

	uint8_t scratch[4096];
	while (kt_rts_records(x.f.so) > 0)
		(void)kt_rts_recv(x.f.so, scratch, sizeof(scratch));
	KT_ASSERT_EQ(send(RTM_GET, bt->rtb_id, 304, key, sizeof(key)), 0);
	rt_msg_rec *m;
	struct mbuf *chain = ktrt::recv(x.f.so, &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(m->dest.plen, 304);
	KT_ASSERT_TRUE(m->dest.addr.len >= 38u);
	KT_EXPECT_EQ(memcmp(m->dest.addr.ptr.get(), key, 38), 0);
	KT_EXPECT_EQ(m->nh_index.index, nh6);
	m_freem(chain);

	KT_ASSERT_EQ(send(RTM_DELETE, bt->rtb_id, 304, key, sizeof(key)), 0);
	KT_EXPECT_TRUE(find(key) == nullptr);

	// The domain's route for the group alone re-expands the IRB unit's
	// IPv6 route for it, pairing its next hop with the unit's first member.
	KT_ASSERT_EQ(send(RTM_ADD, 0, 128, key + 6, 16), 0);
	struct rtb *vrf = rt_table_get(AF_INET6, 0);
	struct rtentry *l3 = vrf->rtb_ops->rn_find(vrf, 128, key + 6, 0, 0, 0, 0);
	KT_ASSERT_TRUE(l3 != nullptr && l3->rt_fwdnh != nullptr);
	rnh_mc_comp_ifstate_nh_ack(rnhindr_get_fwdnh(l3->rt_fwdnh), 1);
	struct rnh_t *f1 = l3->rt_fwdnh;
	KT_ASSERT_EQ(send(RTM_ADD, bt->rtb_id, 176, key, sizeof(key)), 0);
	KT_ASSERT_TRUE(l3->rt_nhiflist != nullptr && l3->rt_nhiflist != f1);
	const struct rnh_comp_block *l = list_of(l3->rt_nhiflist);
	const uint32_t want[] = {x.f.a, x.f.b, nh6, x.bridge};
	KT_ASSERT_TRUE(l != nullptr && l->count == 4);
	KT_EXPECT_EQ(memcmp(rnh_comp_ids(l), want, sizeof(want)), 0);
	rnh_mc_comp_ifstate_nh_ack(rnhindr_get_fwdnh(l3->rt_nhiflist), 1);
	KT_ASSERT_EQ(send(RTM_DELETE, bt->rtb_id, 176, key, sizeof(key)), 0);
	KT_ASSERT_EQ(send(RTM_DELETE, 0, 128, key + 6, 16), 0);
	indr_delete(x.f.so, nh6);
	irb_teardown(x);
}

namespace {

// A route change as a daemon or the master's mirror writes it: the route's
// next hop, selector 12 with its unit and extra next-hop lists when given,
// and the master's forwarding (third) and waiting (interface-list) next
// hops.
struct change_msg {
	uint8_t op = RTM_CHANGE;
	uint32_t group, nh;
	const nh_idx_rec *units = nullptr, *nhs = nullptr;
	uint32_t nunits = 0, nnhs = 0;
	bool sel12 = false;
	uint32_t fwd = 0, iflist = 0;
};

int send_route(struct socket *so, const change_msg &c)
{
	ktrt::req r;
	ktrt::req_init(&r, c.op, c.group, 32, 0, nullptr);
	r.m->nh_type = RNH_INDR;
	r.m->nh_index.index = c.nh;
	r.m->alt_nh_index.index = c.fwd;
	r.m->iflist_nh_index.index = c.iflist;
	if (c.sel12) {
		r.m->nh_info.sel = RT_EXPAND_EXTRA;
		r.m->nh_info_len = 16;
		auto &x = r.m->nh_info.u.rnh_info_comp_mrt;
		x.nh_indexes.ptr.set(const_cast<nh_idx_rec *>(c.units));
		x.nh_indexes.count = c.nunits;
		x.nh_indexes2.ptr.set(const_cast<nh_idx_rec *>(c.nhs));
		x.nh_indexes2.count = c.nnhs;
	}
	return ktrt::send(so, &r);
}

} // namespace

// A daemon's route change with selector 12 re-expands the route where it
// stands (the same route record), pairing the extra next hop it names with
// the first member on its unit; the new forwarding next hop waits for the
// engines. Uneven lists are refused and leave the route alone; selector 12
// for a route that is not there is ENOENT.
KTEST(RtIrbMnh, SelectorTwelveChangeReExpandsTheRouteWhereItStands)
{
	irb_fix x = irb_setup();
	struct rtentry *rt = nullptr;
	struct rnh_t *f1 = add_acked(x, &rt);
	KT_ASSERT_TRUE(f1 != nullptr);
	static nh_idx_rec units[1], nhs[1];
	units[0].index = x.f.ifl;
	nhs[0].index = x.l3;
	change_msg c;
	c.group = GROUP1;
	c.nh = x.l3;
	c.sel12 = true;
	c.units = units;
	c.nunits = 1;
	KT_EXPECT_EQ(send_route(x.f.so, c), EINVAL);
	KT_EXPECT_TRUE(route_of(GROUP1) == rt && rt->rt_nhiflist == nullptr && rt->rt_fwdnh == f1);

	c.nhs = nhs;
	c.nnhs = 1;
	KT_ASSERT_EQ(send_route(x.f.so, c), 0);
	KT_EXPECT_TRUE(route_of(GROUP1) == rt);
	struct rnh_t *f2 = switched_to_extra(x, rt, f1);
	KT_ASSERT_TRUE(f2 != nullptr);

	c.group = GROUP2;
	KT_EXPECT_EQ(send_route(x.f.so, c), ENOENT);
	KT_EXPECT_TRUE(route_of(GROUP2) == nullptr);
	uint32_t f2i = f2->rnh_index;
	KT_ASSERT_EQ(route(x.f.so, RTM_DELETE, GROUP1, x.l3), 0);
	KT_EXPECT_TRUE(gone(f2i, f2));
	irb_teardown(x);
}

// On a replica the master's route messages name the route's forwarding
// next hop (third next hop) and the one waiting for the engines
// (interface-list next hop): an add takes both, a later change that moves
// the forwarding next hop changes the route where it stands; an index that
// names nothing is refused.
KTEST(RtIrbMnh, ReplicaTakesTheMastersForwardingAndWaitingNextHops)
{
	irb_fix x = irb_setup();
	// Two kernel-made expansions as the master made them: f1 forwarding,
	// f2 waiting.
	struct rtentry *m = nullptr;
	struct rnh_t *f1 = add_acked(x, &m);
	KT_ASSERT_TRUE(f1 != nullptr);
	uint32_t unit = x.f.ifl, extra_nh = x.l3;
	struct rt_irb_extra ok = {&unit, 1, &extra_nh, 1};
	KT_ASSERT_EQ(rt_expand_comp_change(rt_table_get(AF_INET, 0), m, 0, RT_EXPAND_EXTRA, &ok, 0), 0);
	struct rnh_t *f2 = m->rt_nhiflist;
	KT_ASSERT_TRUE(f2 != nullptr);
	rnh_ref_take(f1);
	rnh_ref_take(f2);
	KT_ASSERT_EQ(route(x.f.so, RTM_DELETE, GROUP1, x.l3), 0);
	KT_ASSERT_TRUE(nh_at(f1->rnh_index) == f1 && nh_at(f2->rnh_index) == f2);

	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 0;
	change_msg c;
	c.op = RTM_ADD;
	c.group = GROUP1;
	c.nh = x.l3;
	c.fwd = 0x1FFF0;
	KT_EXPECT_EQ(send_route(x.f.so, c), EINVAL);
	KT_EXPECT_TRUE(route_of(GROUP1) == nullptr);
	c.fwd = f1->rnh_index;
	c.iflist = f2->rnh_index;
	KT_ASSERT_EQ(send_route(x.f.so, c), 0);
	struct rtentry *rt = route_of(GROUP1);
	KT_ASSERT_TRUE(rt != nullptr);
	KT_EXPECT_TRUE(rt->rt_fwdnh == f1 && rt->rt_nhiflist == f2);
	KT_EXPECT_EQ(rt_irb_mcrt_count(f2), 1u);

	// The master's acknowledgement moved the route to f2.
	c.op = RTM_CHANGE;
	c.fwd = f2->rnh_index;
	c.iflist = 0;
	KT_ASSERT_EQ(send_route(x.f.so, c), 0);
	KT_EXPECT_TRUE(route_of(GROUP1) == rt);
	KT_EXPECT_TRUE(rt->rt_fwdnh == f2);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	soclose(x.f.so);
}
