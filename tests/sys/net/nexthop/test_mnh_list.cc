// Member lists of multicast next hops: entries added, replaced and removed
// through the devices' attach hooks, a membership change that builds a
// standby and reports its owner once the last replacement is done, and a
// replica's flight list replayed when it becomes master.
#include "sys/net/tunnel/if_lsi.h"
#include "sys/net/tunnel/if_vt.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/iflist.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/composite/rnh_mc_comp.h"
#include "sys/net/route/route.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"
#include "tests/sys/net/nh_fixture.h"

using namespace nhtest;

namespace {

struct mnh_head test_head;
int hook_calls;

int test_attach(struct ifl_t *unit, void *scratch, struct rnh_t *new_nh, struct rnh_t *old_nh)
{
	hook_calls++;
	// The area comes zeroed for every call.
	const auto *p = static_cast<const uint8_t *>(scratch);
	for (int i = 0; i < 108; i++)
		if (p[i] != 0)
			return EINVAL;
	return mnh_attach(&test_head, unit, new_nh, old_nh);
}

// The list holds exactly a then b (null: fewer).
bool holds(const struct mnh_head *h, const struct rnh_t *a = nullptr, const struct rnh_t *b = nullptr)
{
	const struct rnh_t *want[2] = { a, b };
	int n = 0;
	for (const struct mnh_entry *e = h->first; e != nullptr; e = e->next, n++)
		if (n >= 2 || e->nh != want[n])
			return false;
	return n == 2 || want[n] == nullptr;
}

// A multicast next hop over one or two units of one device (whose hook feeds
// test_head), with an indirect next hop over it.
struct group {
	struct iflist *list = nullptr;
	struct rnh_indr_t indr;
	struct rnh_t *mnh = nullptr;

	int make(struct ifl_t *u1, struct ifl_t *u2 = nullptr, uint32_t index = 0)
	{
		memset(&indr, 0, sizeof(indr));
		indr.rnhi_nh.rnh_type = RNH_INDR;
		uint32_t idx[2] = { u1->ifl_index, u2 != nullptr ? u2->ifl_index : 0 };
		int e = iflt_find(nullptr, idx, u2 != nullptr ? 2 : 1, nullptr, 0, &list, 0);
		if (e != 0)
			return e;
		struct mnh_info info = { list, 0 };
		e = mnh_mnhrequest(index, 1, &info, &mnh, 0, mnh_output, AF_INET);
		if (e == 0)
			rnhindr_set_fwdnh(&indr.rnhi_nh, mnh);
		return e;
	}
	struct rnh_t *fwd() { return indr.rnhi_fwdnh; }
	// Both acknowledgements of the replacement under way.
	void complete()
	{
		struct rnh_t *s = mnh_of(fwd())->mnh_linked;
		mnh_ifstate_nh_ack(s, 0);
		mnh_ifstate_nh_ack(s, 1);
	}
	void done()
	{
		struct rnh_t *f = rnhindr_set_fwdnh(&indr.rnhi_nh, nullptr);
		if (mnh_get_indr_nh(f) == &indr.rnhi_nh)
			mnh_set_active(f, nullptr);
		rnh_ref_drop(f);
		iflt_free(list, 0);
	}
};

// Members hear of their next hops only while multicast composites are off.
struct comp_off {
	int saved = rnh_comp_type;
	comp_off() { rnh_mc_disable_comp(); }
	~comp_off() { rnh_comp_type = saved; }
};

struct ifl_t *hooked_unit(uint32_t unit, const char *dev)
{
	struct ifl_t *u = make_unit(unit, 2, dev);
	u->ifl_dev->ifd_mnh_attach = test_attach;
	return u;
}

} // namespace

KTEST(MnhList, EntriesAreAddedReplacedAndRemoved)
{
	install(false);
	struct mnh_head h;
	mnh_init(&h);
	KT_EXPECT_EQ(h.first, nullptr);
	KT_EXPECT_EQ(h.lastp, &h.first);
	struct ifl_t *u = make_unit(1, 2, "ml-0/0/0");
	static struct rnh_t a, b, c;
	a.rnh_index = 1;
	b.rnh_index = 2;
	c.rnh_index = 3;
	KT_EXPECT_EQ(mnh_attach(&h, u, &a, nullptr), 0);
	KT_EXPECT_EQ(mnh_attach(&h, u, &a, nullptr), 0);   // already last: once
	KT_EXPECT_EQ(mnh_attach(&h, u, &b, nullptr), 0);
	KT_EXPECT_EQ(h.owner, u);
	KT_EXPECT_TRUE(holds(&h, &a, &b));
	uint32_t asked = mnh_stats[19], missed = mnh_stats[21];
	// A replacement goes to the end.
	KT_EXPECT_EQ(mnh_attach(&h, u, &c, &a), 0);
	KT_EXPECT_TRUE(holds(&h, &b, &c));
	KT_EXPECT_EQ(mnh_attach(&h, u, nullptr, &b), 0);
	KT_EXPECT_TRUE(holds(&h, &c));
	KT_EXPECT_EQ(mnh_attach(&h, u, nullptr, &a), 0);   // not there
	KT_EXPECT_EQ(mnh_stats[19], asked + 3);
	KT_EXPECT_EQ(mnh_stats[21], missed + 1);
	// The last removed leaves a list that appends again.
	KT_EXPECT_EQ(mnh_attach(&h, u, nullptr, &c), 0);
	KT_EXPECT_EQ(h.first, nullptr);
	KT_EXPECT_EQ(h.lastp, &h.first);
	KT_EXPECT_EQ(mnh_attach(&h, u, &a, nullptr), 0);
	KT_EXPECT_EQ(mnh_attach(&h, u, &b, nullptr), 0);
	mnh_ifl_cleanup(&h);
	KT_EXPECT_TRUE(holds(&h));
	KT_EXPECT_EQ(h.owner, nullptr);
	// A zeroed record's head works too.
	struct mnh_head z = {};
	KT_EXPECT_EQ(mnh_attach(&z, u, &a, nullptr), 0);
	KT_EXPECT_TRUE(holds(&z, &a));
	mnh_ifl_cleanup(&z);
	KT_EXPECT_EQ(mnh_attach(nullptr, u, &a, nullptr), EINVAL);
}

KTEST(MnhList, AMembershipChangeReplacesTheNextHopAndReportsTheUnitOnce)
{
	comp_off off;
	install(false);
	mnh_init(&test_head);
	hook_calls = 0;
	struct ifl_t *u1 = hooked_unit(1, "ml-0/0/1");
	struct ifl_t *u2 = hooked_unit(2, "ml-0/0/1");
	group g;
	KT_ASSERT_EQ(g.make(u1, u2), 0);
	// Each member unit's device heard of the new next hop.
	KT_EXPECT_EQ(hook_calls, 2);
	KT_EXPECT_TRUE(holds(&test_head, g.mnh));
	KT_ASSERT_NE(g.mnh->rnh_iff, nullptr);
	struct rnh_t *old = g.mnh;
	uint32_t standbys = mnh_stats[0];
	KT_EXPECT_EQ(mnh_report_membership_change(u1, &test_head, 0, 0), 0);
	KT_EXPECT_EQ(mnh_stats[0], standbys + 1);
	struct rnh_t *s = mnh_of(old)->mnh_linked;
	KT_ASSERT_NE(s, nullptr);
	KT_EXPECT_EQ(mnh_of(s)->mnh_state & MNH_STANDBY, MNH_STANDBY);
	KT_EXPECT_NE(u1->ifl_kflags & IFL_KF_MNH_CHANGE, 0);
	// A standby is nobody's member until it forwards.
	KT_EXPECT_TRUE(holds(&test_head, old));
	mnh_ifstate_nh_ack(s, 0);
	KT_EXPECT_TRUE(holds(&test_head, old));
	KT_EXPECT_NE(u1->ifl_kflags & IFL_KF_MNH_CHANGE, 0);
	mnh_ifstate_nh_ack(s, 1);
	KT_EXPECT_TRUE(holds(&test_head, s));
	KT_EXPECT_EQ(u1->ifl_kflags & IFL_KF_MNH_CHANGE, 0);
	KT_EXPECT_EQ(g.fwd(), s);
	// Its release takes it out of the list.
	g.done();
	KT_EXPECT_TRUE(holds(&test_head));
}

KTEST(MnhList, TheOwnerIsReportedAfterTheLastOfItsReplacements)
{
	comp_off off;
	install(false);
	mnh_init(&test_head);
	struct ifl_t *u1 = hooked_unit(1, "ml-0/0/2");
	struct ifl_t *u2 = hooked_unit(2, "ml-0/0/2");
	group g1, g2;
	KT_ASSERT_EQ(g1.make(u1, u2), 0);
	KT_ASSERT_EQ(g2.make(u1), 0);
	KT_EXPECT_TRUE(holds(&test_head, g1.mnh, g2.mnh));
	mnh_report_membership_change(u1, &test_head, 0, 0);
	KT_ASSERT_NE(mnh_of(g1.mnh)->mnh_linked, nullptr);
	KT_ASSERT_NE(mnh_of(g2.mnh)->mnh_linked, nullptr);
	g1.complete();
	// The second is still being replaced: the owner waits.
	KT_EXPECT_NE(u1->ifl_kflags & IFL_KF_MNH_CHANGE, 0);
	g2.complete();
	KT_EXPECT_EQ(u1->ifl_kflags & IFL_KF_MNH_CHANGE, 0);
	KT_EXPECT_TRUE(holds(&test_head, g1.fwd(), g2.fwd()));
	g1.done();
	g2.done();
	KT_EXPECT_TRUE(holds(&test_head));
}

KTEST(MnhList, AReplicaRemembersChangesAndReplaysThemAsMaster)
{
	comp_off off;
	install(true);
	mnh_init(&test_head);
	struct ifl_t *u1 = hooked_unit(1, "ml-0/0/3");
	group g;
	KT_ASSERT_EQ(g.make(u1, nullptr, 9100), 0);
	KT_EXPECT_TRUE(holds(&test_head, g.mnh));
	const uint32_t base = mnh_flight_count();
	// A replica starts nothing; a change in flight is queued once.
	mnh_report_membership_change(u1, &test_head, 1, 0);
	mnh_report_membership_change(u1, &test_head, 1, 0);
	KT_EXPECT_EQ(mnh_flight_count(), base + 1);
	KT_EXPECT_EQ(mnh_of(g.mnh)->mnh_linked, nullptr);
	// Its end takes the node back; bit 0 of the flags stops a replica early.
	mnh_report_membership_change(u1, &test_head, 0, 1);
	KT_EXPECT_EQ(mnh_flight_count(), base + 1);
	mnh_report_membership_change(u1, &test_head, 0, 0);
	KT_EXPECT_EQ(mnh_flight_count(), base);
	KT_EXPECT_EQ(u1->ifl_kflags & IFL_KF_MNH_CHANGE, 0);
	// The list's clean-up drops its node too.
	mnh_report_membership_change(u1, &test_head, 1, 0);
	KT_EXPECT_EQ(mnh_flight_count(), base + 1);
	mnh_ifl_cleanup(&test_head);
	KT_EXPECT_EQ(mnh_flight_count(), base);
	KT_EXPECT_TRUE(holds(&test_head));
	KT_EXPECT_EQ(mnh_attach(&test_head, u1, g.mnh, nullptr), 0);
	u1->ifl_kflags &= (uint16_t)~IFL_KF_MNH_CHANGE;
	// Queued again, then the switchover: as master the replay starts the
	// replacement the replica held back.
	mnh_report_membership_change(u1, &test_head, 1, 0);
	KT_EXPECT_EQ(mnh_flight_count(), base + 1);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	uint32_t replays = mnh_stats[18], replayed = mnh_stats[15];
	mnh_handle_in_flight();
	KT_EXPECT_EQ(mnh_flight_count(), 0u);
	KT_EXPECT_EQ(mnh_stats[18], replays + 1);
	KT_EXPECT_GE(mnh_stats[15], replayed + 1);
	struct rnh_t *s = mnh_of(g.mnh)->mnh_linked;
	KT_ASSERT_NE(s, nullptr);
	KT_EXPECT_NE(mnh_of(g.mnh)->mnh_state & MNH_CHANGE_UNDER_WAY, 0);
	KT_EXPECT_NE(u1->ifl_kflags & IFL_KF_MNH_CHANGE, 0);
	g.complete();
	KT_EXPECT_EQ(u1->ifl_kflags & IFL_KF_MNH_CHANGE, 0);
	KT_EXPECT_TRUE(holds(&test_head, s));
	g.done();
	install(false);
}

namespace {

// A unit of a kind that keeps a member list of its own, as its device's
// hooks see it.
struct member_kind {
	const char *what;
	struct ifl_t *(*make)(void);
	struct mnh_head *(*list)(struct ifl_t *);
	int (*attach)(struct ifl_t *, void *, struct rnh_t *, struct rnh_t *);
	int (*report)(struct ifl_t *, int);
	int (*remove)(struct ifl_t *);
};

struct ifl_t *lsi_make(void)
{
	lsi_initialize();
	struct ifl_req lr = {};
	lr.unit = 41;
	lr.label = 4100;
	struct ifl_config_arg a = {};
	a.lreq = &lr;
	return lsi_iflconfig(get_lsi_ifd(), nullptr, IFR_ADD, &a) == 0 ? a.result : nullptr;
}

struct ifl_t *vt_make(void)
{
	static struct ifd_t *dev;
	if (dev == nullptr) {
		struct ifd_attrs attrs = {};
		attrs.media.ifm_porttype = 13;   // a tunnel port
		attrs.media.ifm_fpc_slot = 1;
		struct ifd_req req = {};
		req.attrs = &attrs;
		req.index = 3141;
		if (vpn_tun_ifdconf(nullptr, IFR_ADD, 8, "vt-1/2/0", &req, &dev) != 0)
			return nullptr;
	}
	struct ifd_req dreq = {};
	struct ifl_req lr = {};
	lr.unit = 42;
	struct ifl_config_arg a = { &dreq, &lr, nullptr };
	return vpn_tun_iflconfig(dev, nullptr, IFR_ADD, &a) == 0 ? a.result : nullptr;
}

const struct member_kind member_kinds[] = {
	{ "lsi", lsi_make, [](struct ifl_t *u) { return &lsi_of(u)->mnh; }, lsi_mnh_attach, lsi_report_membership_change,
	    [](struct ifl_t *u) { return lsi_iflconfig(get_lsi_ifd(), u, IFR_DELETE, nullptr); } },
	{ "vt", vt_make, [](struct ifl_t *u) { return &vt_unit(u)->vt_mnh; }, vpn_tun_mnh_attach,
	    vpn_tun_report_membership_change,
	    [](struct ifl_t *u) { return vpn_tun_iflconfig(u->ifl_dev, u, IFR_DELETE, nullptr); } },
};

} // namespace

// Label-switched and VPN tunnel units keep the multicast next hops over
// them: the device's attach hook enters them, a membership change replaces
// them, and the list goes with the unit.
KTEST(MnhList, LsiAndVtUnitsKeepTheNextHopsOverThem)
{
	install(false);
	comp_off off;
	for (const member_kind &k : member_kinds) {
		struct ifl_t *u = k.make();
		KT_ASSERT_NE(u, nullptr);
		KT_EXPECT_TRUE(u->ifl_dev->ifd_mnh_attach == k.attach);
		struct mnh_head *l = k.list(u);
		group g;
		KT_ASSERT_EQ(g.make(u), 0);
		KT_EXPECT_TRUE(holds(l, g.mnh));
		KT_EXPECT_EQ(l->owner, u);
		// Its membership change replaces the next hop in the unit's list.
		KT_EXPECT_EQ(k.report(u, 0), 0);
		struct rnh_t *s = mnh_of(g.mnh)->mnh_linked;
		KT_ASSERT_NE(s, nullptr);
		g.complete();
		KT_EXPECT_TRUE(holds(l, s));
		g.done();
		KT_EXPECT_TRUE(holds(l));
		static struct rnh_t left;
		KT_EXPECT_EQ(k.attach(u, nullptr, &left, nullptr), 0);
		KT_EXPECT_TRUE(holds(l, &left));
		KT_EXPECT_EQ(k.remove(u), 0);   // the list goes with it
	}
}
