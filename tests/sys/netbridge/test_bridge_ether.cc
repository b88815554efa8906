// The bridge family on an Ethernet unit: its switching options, the
// unicast next hops it makes with their egress rewrite, output through
// them, and the next hops that go with a family that is deleted.
#include "tests/sys/netbridge/bridge_fixture.h"

#include "schema/vpls_iff.h"

namespace {

using namespace brtest;

struct esw2 {
	struct esw_info_hdr h;
	struct esw_option o[2];
};

esw2 options(uint32_t sel0, uint16_t etype, uint32_t sel1, uint32_t w0, uint32_t w1, uint32_t count)
{
	esw2 e = {};
	e.h.count = count;
	e.o[0].selector = sel0;
	memcpy(e.o[0].data, &etype, 2);
	e.o[1].selector = sel1;
	memcpy(e.o[1].data, &w0, 4);
	memcpy(e.o[1].data + 4, &w1, 4);
	return e;
}

esw2 flags_only(uint32_t w0)
{
	esw2 e = {};
	e.h.count = 1;
	e.o[0].selector = ESW_OPT_IFF_FLAGS;
	memcpy(e.o[0].data, &w0, 4);
	return e;
}

KTEST(BridgeEther, SwitchingOptionsOfAFamily)
{
	make_ports();
	mtx_lock(&Giant);
	struct ifl_t *u = W.p[0].unit;
	struct iff_t *gone = nullptr;
	KT_ASSERT_EQ(bridge_ether_iffconfig(u, W.p[0].iff, IF_OP_DELETE, nullptr, &gone), 0);
	KT_EXPECT_TRUE(iff_find(u, AF_BRIDGE) == nullptr);
	struct {
		esw2 esw;
		uint32_t len;
		int want_err;
		uint64_t bitmap;
		uint16_t svlan;
		int learns;
		int info_len;
	} cases[] = {
		{ options(0, 0x88a8, 1, 1, 0, 2), sizeof(esw2), 0, 0x3, 0x88a8, 0, 40 },
		{ options(0, 0x9100, 1, 0, 0, 1), sizeof(esw2), 0, 0x1, 0x9100, 1, 28 },
		{ flags_only(1), sizeof(esw2), 0, 0x2, 0, 0, 28 },
		{ options(0, 0, 0, 0, 0, 0), sizeof(esw2), 0, 0, 0, 1, 16 },
		{ options(2, 0, 0, 0, 0, 1), sizeof(esw2), EINVAL, 0, 0, 0, 0 },   // an unknown selector
		{ options(0, 0x88a8, 1, 1, 0, 9), sizeof(esw2), EINVAL, 0, 0, 0, 0 },   // more than it holds
		{ options(0, 0x88a8, 1, 1, 0, 1), 8, EINVAL, 0, 0, 0, 0 },         // a cut header
	};
	for (auto &c : cases) {
		struct if_info_item it = { IF_INFO_ESWITCHING, &c.esw, c.len };
		struct iff_t *f = nullptr;
		int e = bridge_family_add(u, 0, &f, 1, &it);
		KT_EXPECT_EQ(e, c.want_err);
		if (e != 0) {
			KT_EXPECT_TRUE(iff_find(u, AF_BRIDGE) == nullptr);
			continue;
		}
		struct bridge_iff *b = bridge_get_bridge_iff(f);
		KT_ASSERT_TRUE(b != nullptr);
		KT_EXPECT_EQ(b->biff_esw_bitmap, c.bitmap);
		KT_EXPECT_EQ(bridge_get_svlan_etype(f), c.svlan);
		KT_EXPECT_EQ(bridge_iff_learning_supported(f), c.learns);
		KT_EXPECT_EQ(bridge_fillup_eswitching_info(b, nullptr, 0), c.info_len);
		KT_ASSERT_EQ(bridge_ether_iffconfig(u, f, IF_OP_DELETE, nullptr, &gone), 0);
	}
	mtx_unlock(&Giant);
}

// A daemon's switching options arrive as the routing socket decoded them:
// the record with its option list (the item's byte length says nothing).
KTEST(BridgeEther, SwitchingOptionsFromTheRoutingSocket)
{
	make_ports();
	mtx_lock(&Giant);
	struct ifl_t *u = W.p[0].unit;
	struct iff_t *gone = nullptr;
	KT_ASSERT_EQ(bridge_ether_iffconfig(u, W.p[0].iff, IF_OP_DELETE, nullptr, &gone), 0);
	auto *o = static_cast<eswitching_options_rec *>(
	    malloc(2 * sizeof(eswitching_options_rec), M_TEMP, M_WAITOK | M_ZERO));
	auto *r = static_cast<eswitching_info_rec *>(malloc(sizeof(eswitching_info_rec), M_TEMP, M_WAITOK | M_ZERO));
	const uint16_t etype = 0x88a8;
	o[0].sel = ESW_OPT_SVLAN;
	o[0].u.esw_svlan_info.svlan_etype = etype;
	o[1].sel = ESW_OPT_IFF_FLAGS;
	o[1].u.esw_iff_flags_info.iff_flags = 1;
	KT_ASSERT_TRUE(r->options.ptr.set(o));
	r->options.count = 2;
	struct if_info_item it = { IF_INFO_ESWITCHING, r, 4, sizeof(eswitching_info_rec) };
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(bridge_family_add(u, 0, &f, 1, &it), 0);
	struct bridge_iff *b = bridge_get_bridge_iff(f);
	KT_ASSERT_TRUE(b != nullptr);
	KT_EXPECT_EQ(b->biff_esw_bitmap, 0x3u);
	KT_EXPECT_EQ(bridge_get_svlan_etype(f), 0x88a8);
	KT_EXPECT_EQ(bridge_iff_learning_supported(f), 0);
	KT_ASSERT_EQ(bridge_ether_iffconfig(u, f, IF_OP_DELETE, nullptr, &gone), 0);
	// a list the record names but does not carry, an unknown selector and
	// a record cut short are refused
	struct {
		uint32_t count, sel, rec_len;
		bool null_list;
	} bad[] = { { 2, ESW_OPT_SVLAN, sizeof(eswitching_info_rec), true },
		{ 1, 7, sizeof(eswitching_info_rec), false }, { 1, ESW_OPT_SVLAN, 8, false } };
	for (const auto &c : bad) {
		o[0].sel = c.sel;
		r->options.count = c.count;
		if (c.null_list)
			r->options.ptr.addr = 0;
		else
			KT_ASSERT_TRUE(r->options.ptr.set(o));
		it.rec_len = c.rec_len;
		KT_EXPECT_EQ(bridge_family_add(u, 0, &f, 1, &it), EINVAL);
		KT_EXPECT_TRUE(iff_find(u, AF_BRIDGE) == nullptr);
	}
	free(r, M_TEMP);
	free(o, M_TEMP);
	mtx_unlock(&Giant);
}

// Next hops: tagged egress by the request's flag, the rewrite's egress
// tag, refused kinds and records too short for a tag; output within the
// family's MTU; a deleted family's next hops send nothing.
KTEST(BridgeEther, NextHopsAndOutput)
{
	make_ports();
	mtx_lock(&Giant);
	struct iff_t *f = W.p[0].iff;
	struct rnh_t *nh = nullptr;
	KT_EXPECT_EQ(bridge_ether_nhrequest(f, RNH_DISCARD, 0, nullptr, 0, &nh), EOPNOTSUPP);
	KT_EXPECT_EQ(bridge_ether_nhrequest(f, RNH_UNICAST, 0, nullptr, 1, &nh), EINVAL);
	const uint8_t short_rec[3] = { 3, ETHER_SDL_FAMILY, 0 };
	KT_EXPECT_EQ(bridge_ether_nhrequest(f, RNH_UNICAST, 0, short_rec, 0, &nh), EINVAL);

	struct rnh_t *plain = port_nh(0), *tagged = port_nh(0, true), *rw = port_nh(0, false, 100);
	KT_EXPECT_EQ(plain->rnh_flags, 0x4);
	KT_EXPECT_EQ(plain->rnh_fwd_flags & BRIDGE_NH_TAGGED_EGRESS, 0u);
	KT_EXPECT_EQ(tagged->rnh_flags, 0x44);
	KT_EXPECT_NE(tagged->rnh_fwd_flags & BRIDGE_NH_TAGGED_EGRESS, 0u);
	const uint8_t *data = nullptr;
	KT_EXPECT_EQ(bridge_ether_getrewrite(plain, 0, &data), 0u);
	KT_EXPECT_EQ(bridge_ether_getrewrite(rw, 1, &data), 0u);
	KT_ASSERT_EQ(bridge_ether_getrewrite(rw, 0, &data), 2u);
	KT_EXPECT_EQ(be16dec(data), 100);
	KT_EXPECT_TRUE(bridge_nh_pat_find(rw) != nullptr);

	const uint8_t a[6] = { 2, 0, 0, 0, 0, 0xa }, b[6] = { 2, 0, 0, 0, 0, 0xb };
	KT_EXPECT_EQ(bridge_ether_output(plain, frame(a, b, 0, 0, 0x0800, 1515), RNH_OUT_LOCAL), EINVAL);
	KT_EXPECT_EQ(W.p[0].nsent, 0);
	KT_EXPECT_EQ(bridge_ether_output(plain, frame(a, b, 0, 0, 0x0800, 1514), RNH_OUT_LOCAL), 0);
	KT_EXPECT_EQ(W.p[0].nsent, 1);
	W.p[0].unit->ifl_flags |= 0x2;
	KT_EXPECT_EQ(bridge_ether_output(plain, frame(a, b, 0, 0), RNH_OUT_LOCAL), ENETDOWN);
	W.p[0].unit->ifl_flags &= ~0x2u;
	clear();

	// The family goes: its next hops leave the index and send nothing
	// (held as a route would hold them, or they go with the family).
	rnh_ref_take(plain);
	rnh_ref_take(rw);
	struct iff_t *gone = f;
	KT_ASSERT_EQ(bridge_ether_iffconfig(W.p[0].unit, f, IF_OP_DELETE, nullptr, &gone), 0);
	KT_EXPECT_TRUE(gone == nullptr);
	KT_EXPECT_TRUE(bridge_nh_pat_find(rw) == nullptr);
	KT_EXPECT_EQ(bridge_ether_output(plain, frame(a, b, 0, 0), RNH_OUT_LOCAL), ENETDOWN);
	KT_EXPECT_EQ(W.p[0].nsent, 0);
	rnh_ref_drop(rw);
	rnh_ref_drop(plain);
	mtx_unlock(&Giant);
}

// A next hop the route layer lets go with its last route takes its index
// entry with it.
KTEST(BridgeEther, ANextHopFreedWithItsLastRouteLeavesTheIndex)
{
	make_ports();
	mtx_lock(&Giant);
	uint16_t v = vlan("v", 100, VLAN_F_NO_LEARN);
	KT_ASSERT_TRUE(v != 0);
	uint64_t before = malloc_type_inuse(M_FDBNH);
	struct rnh_t *nh = port_nh(1, false, 300);
	KT_EXPECT_GT(malloc_type_inuse(M_FDBNH), before);
	nh->rnh_flags |= RNHF_RELEASED;
	const uint8_t a[6] = { 2, 0, 0, 0, 0, 0xa };
	struct rtentry *rt = mac_route(v, a, nh);
	KT_ASSERT_TRUE(rt != nullptr);
	rt_delete(bridge_rtb(), rt);
	KT_EXPECT_EQ(malloc_type_inuse(M_FDBNH), before);
	mtx_unlock(&Giant);
}

} // namespace
