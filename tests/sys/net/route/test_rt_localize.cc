// Route-table localization and replay: slot bitmaps, replay generations,
// the routes a replay marks and the marker that ends it.
#include "platform/ztseries/sys/qzv_re.h"
#include "tests/ktest.h"
#include "tests/sys/net/rt_fixture.h"

using namespace rttest;

namespace {

int marked, marked_selection;
struct rt_replay_marker *held;

struct env {
	uint32_t product, word1, word2;
	env(uint32_t master = 1) : product(qzv_product_type), word1(qzv_kernel_caps[QZV_CAP_MC_CHASSIS]),
	    word2(qzv_kernel_caps[QZV_CAP_GLOB_MASTER])
	{
		qzv_product_type = 21;
		qzv_kernel_caps[QZV_CAP_MC_CHASSIS] = 0;
		qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = master;
	}
	~env()
	{
		qzv_product_type = product;
		qzv_kernel_caps[QZV_CAP_MC_CHASSIS] = word1;
		qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = word2;
	}
};

struct rtb *localizable(const char *name)
{
	struct rtb *t = new_table(name);
	if (t)
		t->rtb_options |= 0x4;
	return t;
}

} // namespace

KTEST(RtLocalize, FamilyNames)
{
	struct {
		uint8_t af;
		const char *name;
	} cases[] = { { 2, "inet" }, { 28, "inet6" }, { 37, "mpls" }, { 55, "ethernet-switching" },
		{ 72, "multi-services-load-balancing" }, { 80, "dhcpv6-snooping" }, { 22, "unknown" },
		{ 70, "unknown" }, { 200, "unknown" } };
	for (auto &c : cases)
		KT_EXPECT_EQ(strcmp(rt_af_name(c.af), c.name), 0);
}

// Without localization only "everywhere" and no replay are accepted.
KTEST(RtLocalize, TablesThatCannotLocalize)
{
	install();
	struct rtb *t = new_table("plain");
	KT_ASSERT_TRUE(t != nullptr);
	KT_EXPECT_FALSE(rtb_supports_localization(t));
	KT_EXPECT_EQ(rtb_set_fpc_bitmap(t, 0xffffffff, 0xffffffff), 0);
	KT_EXPECT_EQ(rtb_set_fpc_bitmap(t, 0x3, 0), EOPNOTSUPP);
	KT_EXPECT_EQ(rtb_set_replay(t, 0), 0);
	KT_EXPECT_EQ(rtb_set_replay(t, 5), EOPNOTSUPP);
	struct rt_req r;
	memset(&r, 0, sizeof(r));
	KT_EXPECT_EQ(rt_replay_request(&r, t), EOPNOTSUPP);
	KT_EXPECT_EQ(rt_replay_request(nullptr, t), EINVAL);
	env e;
	KT_EXPECT_FALSE(rtb_supports_localization(rt_table_get(2, 0)));   // reserved ids never
	t->rtb_options |= 0x4;
	KT_EXPECT_TRUE(rtb_supports_localization(t));
	qzv_kernel_caps[QZV_CAP_MC_CHASSIS] = 1;
	KT_EXPECT_FALSE(rtb_supports_localization(t));
}

// Adding slots on the master starts a replay generation; removing them
// does not; 255 wraps to 1.
KTEST(RtLocalize, BitmapAndGenerations)
{
	install();
	env e;
	struct rtb *t = localizable("loc");
	KT_ASSERT_TRUE(t != nullptr);
	KT_EXPECT_EQ(rtb_set_fpc_bitmap(t, 0x1, 0), 0);
	KT_EXPECT_EQ(t->rtb_localization_replay, 0);
	KT_EXPECT_EQ(rtb_set_fpc_bitmap(t, 0x3, 0), 0);
	KT_EXPECT_EQ(t->rtb_localization_replay, 1);
	KT_EXPECT_EQ(t->rtb_localization_fpc_bitmap[0], 0x3u);
	KT_EXPECT_EQ(rtb_set_replay(t, 255), 0);
	KT_EXPECT_EQ(rtb_set_fpc_bitmap(t, 0x3, 0x1), 0);
	KT_EXPECT_EQ(t->rtb_localization_replay, 1);
	KT_EXPECT_EQ(t->rtb_localization_fpc_bitmap[1], 0x1u);
	// Slot bitmaps hold back updates for slots outside them.
	struct rtentry *rt = add(t, ip(10, 0, 0, 0), 8, t->rtb_discard_nh);
	KT_ASSERT_TRUE(rt != nullptr);
	const uint8_t update[4] = { 2 };
	KT_EXPECT_FALSE(suppress_loc_rt_update(rt, update, 0, 1));
	KT_EXPECT_TRUE(suppress_loc_rt_update(rt, update, 0, 5));
	KT_EXPECT_FALSE(suppress_loc_rt_update(rt, nullptr, 0, 5));
	// A replica takes the master's generation without advancing its own.
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 0;
	KT_EXPECT_EQ(rtb_set_replay(t, 0), 0);
	KT_EXPECT_EQ(rtb_set_fpc_bitmap(t, 0xff, 0xff), 0);
	KT_EXPECT_EQ(t->rtb_localization_replay, 0);
}

// A replay marks the routes the forwarding engines hold and the default
// route; its marker ends the generation unless a newer one has started.
KTEST(RtLocalize, ReplayMarksRoutesAndEnds)
{
	install();
	env e;
	struct rtb *t = localizable("replay");
	KT_ASSERT_TRUE(t != nullptr);
	marked = 0;
	held = nullptr;
	const struct rt_rts_ops installed = rt_rts_hooks;
	rt_rts_hooks.rt_ifstate_selective_change = [](struct rtentry *, int sel) {
		marked++;
		marked_selection = sel;
	};
	struct rtentry *fwd = add(t, ip(10, 1, 0, 0), 16, t->rtb_discard_nh);
	struct rtentry *local = add(t, ip(10, 2, 0, 0), 16, t->rtb_discard_nh);
	KT_ASSERT_TRUE(fwd != nullptr && local != nullptr);
	fwd->rt_flags |= RTF_PFE;

	// Refusals before any route is touched.
	struct rt_req r;
	memset(&r, 0, sizeof(r));
	v4 p(ip(10, 1, 0, 0));
	r.plen = 16;
	r.prefix = p.b;
	r.type = RTT_USER;
	KT_EXPECT_EQ(rt_replay_request(&r, t), EINVAL);   // no generation running
	KT_EXPECT_EQ(marked, 0);

	// A kernel replay after slots were added: the routes, then the marker.
	rttable_kernel_replay = 1;
	const int reports = rec.rtbreports;
	KT_EXPECT_EQ(rtb_set_fpc_bitmap(t, 0x1, 0), 0);
	KT_EXPECT_EQ(rtb_set_fpc_bitmap(t, 0x3, 0), 0);
	KT_ASSERT_EQ(t->rtb_localization_replay, 1);
	kernel_route_table_replay(t, 0);
	KT_EXPECT_EQ(marked, 2);                          // fwd and the default route
	KT_EXPECT_EQ(marked_selection, 12);
	KT_EXPECT_EQ(t->rtb_localization_replay, 0);      // no ifstate layer: ended at once
	KT_EXPECT_EQ(rec.rtbreports, reports + 1);
	rttable_kernel_replay = 0;

	// With an ifstate layer the marker ends it later; an older marker
	// leaves a newer generation alone.
	rt_rts_hooks.rt_replay_marker_submit = [](struct rtentry *, struct rt_replay_marker *m) {
		if (held)
			rt_table_replay_op_done(held, 0);
		held = m;
		return 0;
	};
	KT_EXPECT_EQ(rtb_set_replay(t, 7), 0);
	marked = 0;
	rt_replay_daemon_interesting = 1;
	KT_EXPECT_EQ(rt_replay_request(&r, t), 0);
	KT_EXPECT_EQ(marked, 1);
	KT_EXPECT_EQ(marked_selection, 13);
	rt_replay_daemon_interesting = 0;
	struct rt_req d;
	memset(&d, 0, sizeof(d));
	d.type = RTT_PERM;
	KT_EXPECT_EQ(rt_replay_request(&d, t), 0);
	KT_ASSERT_TRUE(held != nullptr && held->generation == 7 && held->kind == RT_REPLAY_MARKER_KIND);
	KT_EXPECT_EQ(t->rtb_localization_replay, 7);
	struct rt_replay_marker *old = held;
	held = nullptr;
	KT_EXPECT_EQ(rtb_set_replay(t, 8), 0);
	rt_table_replay_op_done(old, 0);
	KT_EXPECT_EQ(t->rtb_localization_replay, 8);
	v4 q(ip(10, 3, 0, 0));
	r.prefix = q.b;
	KT_EXPECT_EQ(rt_replay_request(&r, t), ENOENT);
	rt_rts_hooks = installed;
}
