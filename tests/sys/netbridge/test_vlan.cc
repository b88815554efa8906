// The VLAN table and the VLAN-member table inside the kernel: indexes and
// names, the resolve route of a learning VLAN, the delete that waits for
// the MAC routes naming the VLAN, and which VLAN a frame's unit, tag and
// MAC select.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/route/rtresolve.h"
#include "sys/sys/sysctl.h"
#include "tests/sys/netbridge/bridge_fixture.h"

namespace {

using namespace brtest;

const uint8_t mac_a[6] = { 0x02, 0xaa, 0, 0, 0, 1 }, mac_b[6] = { 0x02, 0xbb, 0, 0, 0, 2 },
	      mac_c[6] = { 0x02, 0xcc, 0, 0, 0, 3 };

// The resolve route of a VLAN in table 0, or null.
struct rtentry *resolve_route(uint16_t vidx)
{
	uint8_t key[2];
	be16enc(key, vidx);
	struct rtb *t = bridge_rtb();
	struct rtentry *rt = t->rtb_ops->rn_find(t, BRIDGE_KEY_BITS_VLAN, key, 0, 0, 0, 0);
	for (; rt != nullptr; rt = rt->rt_next)
		if (rt->rt_nh && rt->rt_nh->rnh_type == RNH_RESOLVE)
			return rt;
	return nullptr;
}

KTEST(VlanTable, IndexesNamesAndTheResolveRouteOfALearningVlan)
{
	mtx_lock(&Giant);
	int err = 0;
	uint16_t v10 = vlan("v10", 10, 0, &err);
	KT_ASSERT_EQ(err, 0);
	KT_EXPECT_TRUE(v10 >= 2);   // 0 is no VLAN, 1 the private index
	KT_EXPECT_EQ(vlan("v10", 11, 0, &err), 0);
	KT_EXPECT_EQ(err, EEXIST);

	// A learning VLAN has its resolve route, which learns up to /64.
	struct rtentry *rr = resolve_route(v10);
	KT_ASSERT_TRUE(rr != nullptr);
	KT_EXPECT_EQ(rtr_of(rr->rt_nh)->rtr_params.plen, 64);
	KT_EXPECT_EQ(vlan_lookup(v10)->ve_resolve_nh, rr->rt_nh->rnh_index);
	uint16_t quiet = vlan("quiet", 20, VLAN_F_NO_LEARN);
	KT_ASSERT_TRUE(quiet != 0);
	KT_EXPECT_TRUE(resolve_route(quiet) == nullptr);

	// Learning switched on and off by changes.
	struct vlan_req c = vreq("quiet", 20);
	c.vr_index = quiet;
	KT_ASSERT_EQ(vlan_change_req(&c, nullptr), 0);
	KT_EXPECT_TRUE(resolve_route(quiet) != nullptr);
	c.vr_flags = VLAN_F_NO_LEARN;
	KT_ASSERT_EQ(vlan_change_req(&c, nullptr), 0);
	KT_EXPECT_TRUE(resolve_route(quiet) == nullptr);

	// A partial change touches the filters only.
	struct vlan_req p = vreq("quiet", 99);
	p.vr_index = quiet;
	p.vr_change_mask = 1;
	p.vr_attr1 = 7;
	KT_ASSERT_EQ(vlan_change_req(&p, nullptr), 0);
	KT_EXPECT_EQ(vlan_lookup(quiet)->ve_attr1, 7u);
	KT_EXPECT_EQ(vlan_lookup(quiet)->ve_tag, 20);

	// The one private index, then no more.
	uint16_t priv = vlan("priv", 30, VLAN_F_PRIVATE | VLAN_F_NO_LEARN);
	KT_EXPECT_EQ(priv, 1);
	KT_EXPECT_EQ(vlan("priv2", 31, VLAN_F_PRIVATE | VLAN_F_NO_LEARN, &err), 0);
	KT_EXPECT_NE(err, 0);

	// Gets by name, by index and the next index.
	struct vlan_req g = vreq("v10", 0);
	struct vlan_entry *ve = nullptr;
	KT_ASSERT_EQ(vlan_get_req(&g, &ve), 0);
	KT_EXPECT_EQ(ve->ve_index, v10);
	g = vreq("", 0);
	g.vr_index = v10;
	KT_ASSERT_EQ(vlan_getnext_req(&g, &ve), 0);
	KT_EXPECT_EQ(ve->ve_index, quiet);
	uint16_t tag = 0;
	KT_EXPECT_EQ(vlanidx2tag(v10, &tag), 0);
	KT_EXPECT_EQ(tag, 10);
	KT_EXPECT_EQ(vlanidx2tag(4000, &tag), ENOENT);

	// Deleting a learning VLAN takes its resolve route with it, and the
	// name is free again.
	KT_EXPECT_EQ(vlan_delete(v10), 0);
	KT_EXPECT_TRUE(vlan_lookup(v10) == nullptr);
	KT_EXPECT_TRUE(resolve_route(v10) == nullptr);
	KT_EXPECT_TRUE(vlan("v10", 10) != 0);
	mtx_unlock(&Giant);
}

KTEST(VlanTable, AReplicaTakesTheMastersIndex)
{
	mtx_lock(&Giant);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct vlan_req r = vreq("r", 5, VLAN_F_NO_LEARN);
	r.vr_index = 300;
	struct vlan_entry *ve = nullptr;
	KT_ASSERT_EQ(vlan_add_req(&r, &ve), 0);
	KT_EXPECT_EQ(ve->ve_index, 300);
	struct vlan_req again = vreq("other", 6, VLAN_F_NO_LEARN);
	again.vr_index = 300;
	KT_EXPECT_EQ(vlan_add_req(&again, &ve), EEXIST);
	// a learning private VLAN cannot be made on a replica
	struct vlan_req pl = vreq("pl", 7, VLAN_F_PRIVATE);
	KT_EXPECT_EQ(vlan_add_req(&pl, &ve), EINVAL);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	mtx_unlock(&Giant);
}

// A delete while MAC routes name the VLAN waits for the last of them;
// with the resolve route holding a reference of its own, that one alone
// does not hold the delete up.
KTEST(VlanTable, ADeleteWaitsForTheLastMacRoute)
{
	struct {
		int resolve_ref;
	} cases[] = { { 0 }, { 1 } };
	make_ports();
	mtx_lock(&Giant);
	for (auto &c : cases) {
		vlan_resolve_route_ref = c.resolve_ref;
		uint16_t v = vlan("held", 100);
		KT_ASSERT_TRUE(v != 0);
		struct vlan_entry *ve = vlan_lookup(v);
		KT_EXPECT_EQ(ve->ve_refcnt, c.resolve_ref);
		struct rtentry *a = mac_route(v, mac_a, port_nh(0)), *b = mac_route(v, mac_b, port_nh(1));
		KT_ASSERT_TRUE(a != nullptr && b != nullptr);
		KT_EXPECT_EQ(ve->ve_refcnt, 2 + c.resolve_ref);

		KT_EXPECT_EQ(vlan_delete(v), 0);
		KT_ASSERT_TRUE(vlan_lookup(v) == ve);
		KT_EXPECT_TRUE((ve->ve_flags & VLAN_F_DELETE_PENDING) != 0);
		int err = 0;
		KT_EXPECT_TRUE(mac_route(v, mac_c, port_nh(2), &err) == nullptr);
		KT_EXPECT_EQ(err, 1);
		KT_EXPECT_EQ(ve->ve_refcnt, 2 + c.resolve_ref);
		// a change keeps the pending delete
		struct vlan_req ch = vreq("held", 100);
		ch.vr_index = v;
		KT_EXPECT_EQ(vlan_change_req(&ch, nullptr), 0);
		KT_EXPECT_TRUE((ve->ve_flags & VLAN_F_DELETE_PENDING) != 0);

		rt_delete(bridge_rtb(), a);
		KT_EXPECT_TRUE(vlan_lookup(v) == ve);
		rt_delete(bridge_rtb(), b);
		KT_EXPECT_TRUE(vlan_lookup(v) == nullptr);
		KT_EXPECT_TRUE(resolve_route(v) == nullptr);

		// Without MAC routes the delete is at once.
		v = vlan("free", 101);
		KT_ASSERT_TRUE(v != 0);
		KT_EXPECT_EQ(vlan_delete(v), 0);
		KT_EXPECT_TRUE(vlan_lookup(v) == nullptr);
	}
	vlan_resolve_route_ref = 0;
	mtx_unlock(&Giant);
}

// Which VLAN a unit's frame is classified to.
KTEST(VlanMembers, UntaggedTaggedRangesAndMacMemberships)
{
	make_ports();
	mtx_lock(&Giant);
	struct ifl_t *u0 = W.p[0].unit, *u1 = W.p[1].unit, *u2 = W.p[2].unit;
	KT_ASSERT_TRUE(member(u0, 0, 101) != nullptr);
	KT_ASSERT_TRUE(member(u0, 5, 105) != nullptr);
	KT_ASSERT_TRUE(member(u0, 0, 110, nullptr, 10, 100) != nullptr);
	KT_ASSERT_TRUE(member(u0, 0, 120, nullptr, 20, 30) != nullptr);
	KT_ASSERT_TRUE(member(u0, 7, 177, mac_a) != nullptr);
	KT_ASSERT_TRUE(member(u1, 0, 210, nullptr, 10, 100) != nullptr);
	KT_ASSERT_TRUE(member(u1, 0, 250, nullptr, 10, 50) != nullptr);
	KT_ASSERT_TRUE(member(u2, 9, 309, nullptr, 0, 0, VMBR_F_QINQ_ACCESS) != nullptr);
	struct {
		struct ifl_t *unit;
		uint16_t vlan_id;
		const uint8_t *mac;
		uint16_t want;
	} cases[] = {
		{ u0, 0, mac_b, 101 },      // untagged: the untagged membership
		{ u0, 5, mac_b, 105 },      // an exact tag
		{ u0, 25, mac_b, 120 },     // in [10,100] and [20,30]: the second
		{ u0, 50, mac_b, 110 },     // only in [10,100]
		{ u0, 101, mac_b, 0 },      // in no range
		{ u0, 7, mac_a, 177 },      // a tag and MAC membership
		{ u0, 7, mac_b, 0 },        // the same tag from another MAC: none
		{ u1, 40, mac_b, 250 },     // [10,100] and [10,50]: the second
		{ u1, 60, mac_b, 210 },
		{ u1, 0, mac_b, 0 },        // no untagged membership
		{ u2, 9, mac_b, 309 },
		{ W.p[3].unit, 5, mac_b, 0 },
	};
	for (auto &c : cases) {
		uint16_t vidx = 0xdead;
		vmember_get_rt_info(vmember_lookup_rt(member_rtb(), c.unit->ifl_index, c.vlan_id, c.mac), &vidx, nullptr,
		    nullptr);
		KT_EXPECT_EQ(vidx, c.want);
	}
	KT_EXPECT_EQ(vmember_qinq_access_route(vmember_lookup_rt(member_rtb(), u2->ifl_index, 9, mac_b)), 1);
	KT_EXPECT_EQ(vmember_qinq_access_route(vmember_lookup_rt(member_rtb(), u0->ifl_index, 5, mac_b)), 0);

	// The lookup ring keeps the last ten; the eleventh overwrites the first.
	for (uint16_t i = 1; i <= 11; i++)
		vmember_log_lookup_result(u0->ifl_index, i, (uint16_t)(100 + i));
	KT_EXPECT_EQ(vmember_debug[(vmember_lookup_index - 11) % VMEMBER_RING].vlan_id, 11);
	KT_EXPECT_EQ(vmember_debug[(vmember_lookup_index - 1) % VMEMBER_RING].vidx, 111);

	// A unit that leaves loses its memberships, and only its own.
	KT_EXPECT_EQ(vmbr_iff_delete(W.p[0].iff), 0);
	KT_EXPECT_TRUE(vmember_lookup_rt(member_rtb(), u0->ifl_index, 0, mac_b) == nullptr);
	KT_EXPECT_TRUE(vmember_lookup_rt(member_rtb(), u0->ifl_index, 25, mac_b) == nullptr);
	KT_EXPECT_TRUE(vmember_lookup_rt(member_rtb(), u1->ifl_index, 60, mac_b) != nullptr);
	mtx_unlock(&Giant);
}

} // namespace

namespace {

struct rtentry *mac_rt(uint16_t vidx, const uint8_t *mac)
{
	uint8_t key[8];
	be16enc(key, vidx);
	memcpy(key + 2, mac, 6);
	struct rtb *t = bridge_rtb();
	return t->rtb_ops->rn_find(t, BRIDGE_KEY_BITS_MAC, key, 0, 0, 0, 0);
}

} // namespace

// A MAC route holds one reference on its VLAN through every change: in
// place, with the old route deleted before the new one goes in, with a
// daemon's value that looks like the kernel's marker, and after the
// activity scan found it quiet; its delete gives the one reference back,
// so the VLAN's delete is not held up.
KTEST(VlanTable, AMacRouteHoldsOneReferenceThroughEveryChange)
{
	make_ports();
	mtx_lock(&Giant);
	uint16_t v = vlan("changed", 120);
	KT_ASSERT_TRUE(v != 0);
	struct vlan_entry *ve = vlan_lookup(v);
	struct rnh_t *p0 = port_nh(0), *p1 = port_nh(1);
	KT_ASSERT_TRUE(p0 != nullptr && p1 != nullptr);
	// the test keeps both next hops while routes come and go
	rnh_ref_take(p0);
	rnh_ref_take(p1);

	KT_ASSERT_EQ(mac_request(RT_OP_ADD, v, mac_a, p0), 0);
	KT_EXPECT_EQ(ve->ve_refcnt, 1);
	KT_EXPECT_EQ(mac_request(RT_OP_CHANGE, v, mac_a, p1), 0);
	KT_EXPECT_EQ(ve->ve_refcnt, 1);

	struct rtentry *rt = mac_rt(v, mac_a);
	KT_ASSERT_TRUE(rt != nullptr);
	rt->rt_attr |= RTA_DEL_ADD;   // the old route goes before the new one is added
	KT_EXPECT_EQ(mac_request(RT_OP_CHANGE, v, mac_a, p0), 0);
	KT_EXPECT_EQ(ve->ve_refcnt, 1);
	KT_EXPECT_TRUE(mac_rt(v, mac_a) != nullptr && mac_rt(v, mac_a)->rt_nh == p0);

	KT_EXPECT_EQ(mac_request(RT_OP_CHANGE, v, mac_a, p1, 0xffff), 0);
	KT_EXPECT_EQ(ve->ve_refcnt, 1);
	// a second route of the same VLAN takes its own
	KT_ASSERT_EQ(mac_request(RT_OP_ADD, v, mac_b, p0, BRT_VLAN_REF), 0);
	KT_EXPECT_EQ(ve->ve_refcnt, 2);

	// quiet since the last report: the activity bit goes, the reference stays
	mac_rt(v, mac_a)->rt_aux1 &= (uint16_t)~(BRT_ACTIVE_REPORTED | BRT_HIT);
	KT_EXPECT_EQ(mac_request(RT_OP_DELETE, v, mac_a, nullptr), 0);
	KT_EXPECT_EQ(ve->ve_refcnt, 1);
	KT_EXPECT_EQ(vlan_delete(v), 0);
	KT_EXPECT_TRUE(vlan_lookup(v) == ve);
	KT_EXPECT_EQ(mac_request(RT_OP_DELETE, v, mac_b, nullptr), 0);
	KT_EXPECT_TRUE(vlan_lookup(v) == nullptr);
	rnh_ref_drop(p0);
	rnh_ref_drop(p1);
	mtx_unlock(&Giant);
}

namespace {

// Whether the map's sysctl text is exactly want.
bool token_map_text_is(const char *want)
{
	static char buf[512];
	memset(buf, 0, sizeof(buf));
	size_t len = sizeof(buf) - 1, out = 0;
	if (kernel_sysctlbyname(&thread0, "debug.bridge.vlanhwtoken2vid_map", buf, &len, nullptr, 0, &out, 0) != 0)
		return false;
	return out == strlen(want) && memcmp(buf, want, out) == 0;
}

} // namespace

// On a platform that maps VLAN tokens to indexes the map follows the VLANs:
// an add maps its token, a change of token moves the mapping, a token
// mapped already refuses the add with nothing kept, a delete takes the
// mapping away; the sysctl lists them in token order. Frames a port
// receives into the VLAN carry its token.
KTEST(VlanTable, TheTokenMapFollowsTheVlans)
{
	make_ports();
	mtx_lock(&Giant);
	KT_EXPECT_TRUE(token_map_text_is("\nNo mappings at present\n"));
	vlan_token_map = 1;
	vlan_hwtoken2vid_map_init();
	uint16_t a = vlan("ta", 300, VLAN_F_NO_LEARN), b = vlan("tb", 20, VLAN_F_NO_LEARN);
	KT_ASSERT_TRUE(a != 0 && b != 0);
	uint16_t idx = 0;
	KT_EXPECT_EQ(vlan_hwtoken_to_idx(300, &idx), 0);
	KT_EXPECT_EQ(idx, a);
	char want[128];
	snprintf(want, sizeof(want), "\nvlan hwtoken to vlan_index mapping\n\t20 --> %d\n\t300 --> %d\n", b, a);
	KT_EXPECT_TRUE(token_map_text_is(want));

	struct vlan_req ch = vreq("ta", 301, VLAN_F_NO_LEARN);
	ch.vr_index = a;
	KT_EXPECT_EQ(vlan_change_req(&ch, nullptr), 0);
	KT_EXPECT_EQ(vlan_hwtoken_to_idx(300, &idx), ENOENT);
	KT_EXPECT_EQ(vlan_hwtoken_to_idx(301, &idx), 0);
	KT_EXPECT_EQ(idx, a);

	int err = 0;
	KT_EXPECT_EQ(vlan("tc", 20, VLAN_F_NO_LEARN, &err), 0);
	KT_EXPECT_EQ(err, EEXIST);
	struct vlan_req byname = vreq("tc", 20);
	KT_EXPECT_TRUE(vlan_get_req_by_name(&byname) == nullptr);
	KT_EXPECT_EQ(vlan_hwtoken_to_idx(20, &idx), 0);
	KT_EXPECT_EQ(idx, b);

	// the flood goes to the composite's own output, which floods by token
	KT_EXPECT_TRUE(member(W.p[0].unit, 0, b) != nullptr);
	struct rnh_t *nh[1] = { port_nh(1) };
	struct rnh_t *fl = flood_route(b, nh, 1);
	static struct mbuf *flooded;
	static int flood_flags;
	flooded = nullptr;
	fl->rnh_output = [](struct rnh_t *, void *m, int flags) {
		m_freem(flooded);
		flooded = static_cast<struct mbuf *>(m);
		flood_flags = flags;
		return 0;
	};
	rx(0, frame(mac_b, mac_a, 0, 0));
	KT_EXPECT_EQ(W.p[1].nsent, 0);
	KT_ASSERT_TRUE(flooded != nullptr);
	KT_EXPECT_EQ(flood_flags, 2);
	KT_EXPECT_EQ(bridge_pkthdr_get_vlan_hwtoken(flooded), 20u);
	m_freem(flooded);
	fl->rnh_output = discard_output;
	clear();

	KT_EXPECT_EQ(vlan_delete(a), 0);
	KT_EXPECT_EQ(vlan_delete(b), 0);
	KT_EXPECT_EQ(vlan_hwtoken_to_idx(301, &idx), ENOENT);
	KT_EXPECT_EQ(vlan_hwtoken_to_idx(20, &idx), ENOENT);
	KT_EXPECT_TRUE(token_map_text_is("\nNo mappings at present\n"));
	vlan_token_map = 0;
	mtx_unlock(&Giant);
}
