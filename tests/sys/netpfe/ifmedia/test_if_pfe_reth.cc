// Redundant-Ethernet bundles over a two-chassis cluster (FPCs 0 to 7 on
// chassis 1, 8 to 15 on chassis 2): members count by the chassis the
// bundle's state names, and an active member lost while the other chassis
// is present starts the 11-second hold, during which the member's record
// stays. The board's kernel has one chassis, so the second chassis's
// members are made here.
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "sys/net/if_802_3ad/if_802_3ad.h"
#include "sys/net/nexthop/rnh_assoc.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_lp.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_var.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_reth.h"
#include "sys/netpfe/ifmedia/if_pfe_fab.h"
#include "sys/sys/module.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/net/ifreq_fixture.h"
#include "tests/sys/net/kt_info_reply.h"
#include "platform/ztseries/sys/qzv_re.h"

namespace reth_test {

constexpr uint64_t GIG = 1000000000ull;

// reth0 with unit 0 and members on both chassis: ge-0/0/1 (chassis 1) and
// ge-8/0/1 (chassis 2), both up at 1 Gbit/s.
struct reth_rig {
	ifreqtest::ctx_fixture f;
	struct whost_capabilities saved_caps = {};
	struct whost_capabilities *saved_p = whost_cap_p;
	struct ifd_t *reth = nullptr;
	struct ifl_t *unit = nullptr;
	struct ifd_t *m[2] = {};
	struct ifl_t *mu[2] = {};
	bool joined[2] = {};
	int error = 0;
	explicit reth_rig(uint64_t presence)
	{
		whost_default_capabilities_setup();
		saved_caps = *whost_cap_p;
		whost_cap_p->fpc_slots_per_chassis = 8;
		whost_cap_p->max_fpc_slot = 16;
		whost_cap_p->chassis_count = 2;
		whost_cap_p->local_chassis_id = 1;
		whost_cap_p->chassis_presence_mask = presence;
		uint8_t sdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x30 };
		struct ifd_req r = f.dev("reth0");
		struct ifd_attrs a = {};
		a.media.ifm_fpc_slot = 255;
		a.media.ifm_porttype = 29;
		a.lladdr = sdl;
		r.attrs = &a;
		if ((error = ifd_request(IFR_ADD, &r, &reth)) != 0)
			return;
		unit = f.add_unit(reth, 0);
		const char *names[2] = { "ge-0/0/1", "ge-8/0/1" };
		for (int i = 0; i < 2 && error == 0; i++) {
			m[i] = f.add_dev(names[i]);
			mu[i] = m[i] != nullptr ? f.add_unit(m[i], 0) : nullptr;
			if (unit == nullptr || mu[i] == nullptr) {
				error = ENOMEM;
				break;
			}
			m[i]->ifd_media.ifm_speed = GIG;
			m[i]->ifd_flags &= ~0x0bu;
			join(i);
		}
	}
	void join(int i)
	{
		if ((error = if_pfe_agg_link_add(unit, (uint32_t)i, mu[i], false)) != 0)
			return;
		(void)lag_add_cifd_to_pifd(reth, mu[i]);
		joined[i] = true;
		ae_bundlestate_ifd_change(reth);
	}
	// The member leaves its bundle unit and its record is to go.
	void leave(int i)
	{
		uint32_t *list = nullptr;
		if (if_pfe_agg_link_remove(unit, mu[i], &list) == 0 && list != nullptr)
			free(list, M_TEMP);
		ae_lacp_member_leave(reth, m[i]);
		joined[i] = false;
		ae_bundlestate_ifd_change(reth);
	}
	void state(uint8_t s)
	{
		const uint8_t v[4] = { s, 0, 0, 0 };
		struct if_info_item it = {};
		it.type = RETH_ITEM_STATE;
		it.data = v;
		it.rec_len = sizeof(v);
		struct ifd_pfe *rec = reth->ifd_pfe;
		KT_ASSERT_TRUE(rec != nullptr && rec->driver != nullptr);
		KT_EXPECT_EQ(rec->driver->ifdconfig_tlv(RETH_ITEM_STATE, reth, nullptr, &it), 0);
	}
	void link(int i, bool up)
	{
		if (up)
			m[i]->ifd_flags &= ~0x1u;
		else
			m[i]->ifd_flags |= 0x1;
		agg_linkstate_ifd_change(m[i]);
	}
	struct ae_cifd_t *port(int i) { return lacp_member_find(&ae_ifd_of(reth)->lacp, m[i]); }
	bool active(int i) { return ae_cifd_active(port(i)); }
	// Records the bundle keeps, parked ones among them.
	int records()
	{
		int n = 0;
		for (struct ae_cifd_t *p : ae_ifd_of(reth)->lacp.member)
			n += p != nullptr;
		return n;
	}
	bool bundle_down() const { return (reth->ifd_flags & 0x1) != 0; }
	~reth_rig()
	{
		for (int i = 0; i < 2; i++)
			if (joined[i])
				leave(i);
		for (int i = 0; i < 2; i++) {
			if (mu[i] != nullptr) {
				struct ifd_req r = f.dev(nullptr, m[i]->ifd_index);
				struct ifl_req l = {};
				struct ifl_t *u = mu[i];
				ifl_request(IFR_DELETE, &r, &l, &u);
			}
			if (m[i] != nullptr) {
				struct ifd_req r = f.dev(m[i]->ifd_name);
				ifd_request(IFR_DELETE, &r, &m[i]);
			}
		}
		if (unit != nullptr) {
			struct ifd_req r = f.dev(nullptr, reth->ifd_index);
			struct ifl_req l = {};
			struct ifl_t *u = unit;
			ifl_request(IFR_DELETE, &r, &l, &u);
		}
		if (reth != nullptr) {
			struct ifd_req r = f.dev("reth0");
			ifd_request(IFR_DELETE, &r, &reth);
		}
		*whost_cap_p = saved_caps;
		whost_cap_p = saved_p;
	}
};

} // namespace reth_test

using namespace reth_test;

// The state names the chassis whose up members are active and counted.
KTEST(IfPfeReth, MembersOfTheNamedChassisCarry)
{
	reth_rig r(0x3);
	KT_ASSERT_EQ(r.error, 0);
	KT_EXPECT_TRUE(r.bundle_down());   // no state yet: no member active
	struct row {
		uint8_t state;
		bool active0, active1;
	} rows[] = { { 1, true, false }, { 2, false, true }, { 0, false, false }, { 9, false, false }, { 2, false, true } };
	for (const row &c : rows) {
		r.state(c.state);
		KT_EXPECT_EQ(if_pfe_reth_state(r.reth), c.state);
		KT_EXPECT_EQ(r.active(0), c.active0);
		KT_EXPECT_EQ(r.active(1), c.active1);
		const bool any = c.active0 || c.active1;
		KT_EXPECT_EQ(r.bundle_down(), !any);
		KT_EXPECT_EQ(r.reth->ifd_media.ifm_speed, any ? GIG : 0);
		KT_EXPECT_EQ(ae_get_forwarding_link(r.reth), c.active0 ? r.m[0] : c.active1 ? r.m[1] : nullptr);
		KT_EXPECT_FALSE(if_pfe_reth_hold_armed(r.reth));
	}
	// A member of the active chassis that is down is not active.
	r.link(1, false);
	r.state(2);
	KT_EXPECT_FALSE(r.active(1));
	KT_EXPECT_TRUE(r.bundle_down());
	r.link(1, true);
	KT_EXPECT_TRUE(r.active(1));
	KT_EXPECT_FALSE(r.bundle_down());
}

// The active member fails while the other chassis is present: the hold
// starts, member events return -1 and the member's record outlives its
// leave; at expiry the bundle is evaluated again and the record goes.
KTEST(IfPfeReth, LosingTheActiveMemberHoldsTheBundle)
{
	reth_rig r(0x3);
	KT_ASSERT_EQ(r.error, 0);
	r.state(1);
	KT_ASSERT_TRUE(r.active(0));
	r.link(0, false);
	KT_EXPECT_TRUE(if_pfe_reth_hold_armed(r.reth));
	KT_EXPECT_FALSE(r.active(0));
	KT_EXPECT_EQ(if_pfe_reth_handle_event(r.m[1], AE_CIFD_UP), -1);
	KT_EXPECT_EQ(r.records(), 2);
	r.leave(0);
	KT_EXPECT_EQ(r.records(), 2);   // parked, naming no device
	KT_EXPECT_TRUE(r.port(0) == nullptr);
	// The callout is stopped and its expiry run here.
	if_pfe_reth_stop_hold_timer(r.reth);
	if_pfe_reth_hold_timeout(r.reth);
	KT_EXPECT_FALSE(if_pfe_reth_hold_armed(r.reth));
	KT_EXPECT_EQ(r.records(), 1);
	KT_EXPECT_EQ(if_pfe_reth_handle_event(r.m[1], AE_CIFD_UP), 0);
	// A new state during a hold ends it at once.
	r.join(0);
	KT_ASSERT_EQ(r.error, 0);
	r.link(0, true);
	KT_ASSERT_TRUE(r.active(0));
	r.link(0, false);
	KT_EXPECT_TRUE(if_pfe_reth_hold_armed(r.reth));
	r.state(2);
	KT_EXPECT_FALSE(if_pfe_reth_hold_armed(r.reth));
	KT_EXPECT_TRUE(r.active(1));
	KT_EXPECT_FALSE(r.bundle_down());
}

namespace reth_test {

// The daemon's report of a member: its mux state and actor state.
void report(reth_rig &r, int i, uint16_t mux, uint8_t actor, uint16_t flags = 0)
{
	struct lacp_port_options o = {};
	o.flags = flags;
	o.admin_port = (uint16_t)(i + 1);
	o.mux_state = mux;
	o.actor_state = actor;
	o.partner_state = 0x3f;
	o.partner_key = 5;
	o.partner_port = 1;
	o.rx_state = LACP_RX_CURRENT;
	lacp_update_state_userspace(&ae_ifd_of(r.reth)->lacp, r.port(i), &o);
}

void lacp_on(reth_rig &r)
{
	struct lacp_aggr_options o = {};
	o.mode = LACP_MODE_ACTIVE;
	o.periodic = LACP_PERIODIC_FAST;
	lacp_aggr_options_change(&ae_ifd_of(r.reth)->lacp, &o);
}

// The daemon runs LACP for the test's time; the bundle runs it, state 1.
struct lacp_reth_rig : reth_rig {
	int saved = lacp_in_userspace;
	lacp_reth_rig() : reth_rig(0x3)
	{
		lacp_in_userspace = 1;
		if (error == 0) {
			lacp_on(*this);
			state(1);
		}
	}
	~lacp_reth_rig() { lacp_in_userspace = saved; }
};

} // namespace reth_test

// A member into or out of collecting-distributing is timed; when the
// daemon reports the links itself, the bundle's composite next hops (those
// that follow its units' member changes) send themselves again.
KTEST(IfPfeReth, CollectingDistributingResendsTheCompositesForTheCallersLinks)
{
	{
		lacp_reth_rig r;
		KT_ASSERT_EQ(r.error, 0);
		static int heard;
		heard = 0;
		auto **head = reinterpret_cast<struct assoc_event_t **>(&r.unit->ifl_assoc);
		struct assoc_event_t *ev = nullptr;
		int parent = 0;
		KT_ASSERT_EQ(assoc_add_event(head, r.unit, ASSOC_EVENT_MEMBER_CHANGE, &ev, 1, nullptr), 0);
		KT_ASSERT_EQ(assoc_add_parent(ev, &parent, [](void *, void *, uint32_t type, uint32_t) {
			heard += type == ASSOC_EVENT_MEMBER_CHANGE;
			return 0;
		}, nullptr), 0);
		r.port(0)->cd_change_time = 0;
		report(r, 0, LACP_MUX_COLLECTING_DISTRIBUTING, 0x3f);
		KT_EXPECT_NE(r.port(0)->cd_change_time, 0);
		KT_EXPECT_EQ(heard, 0);
		report(r, 0, LACP_MUX_ATTACHED, 0x07, LACP_OPT_CALLER_LINKS);
		KT_EXPECT_EQ(heard, 1);
		report(r, 0, LACP_MUX_COLLECTING_DISTRIBUTING, 0x3f, LACP_OPT_CALLER_LINKS);
		KT_EXPECT_EQ(heard, 2);
		// a report that moves nothing in or out resends nothing
		report(r, 0, LACP_MUX_COLLECTING_DISTRIBUTING, 0x3f, LACP_OPT_CALLER_LINKS);
		KT_EXPECT_EQ(heard, 2);
		assoc_delete_event_all(head);
	}
}

// With LACP, collecting-distributing makes a member of the named chassis
// active; its detach while the other chassis is present starts the hold
// and leaves the bundle as it was (its link change is skipped) until the
// hold ends. A member already down when detached is left alone.
KTEST(IfPfeReth, LacpDetachOfTheActiveMemberHolds)
{
	{
		lacp_reth_rig r;
		KT_ASSERT_EQ(r.error, 0);
		KT_EXPECT_FALSE(r.active(0));   // up, not collecting
		KT_EXPECT_TRUE(r.bundle_down());
		report(r, 0, LACP_MUX_COLLECTING_DISTRIBUTING, 0x3f);
		KT_EXPECT_TRUE(r.active(0));
		KT_EXPECT_FALSE(r.bundle_down());
		report(r, 1, LACP_MUX_COLLECTING_DISTRIBUTING, 0x3f);
		KT_EXPECT_FALSE(r.active(1));   // chassis 2 under state 1
		report(r, 0, LACP_MUX_DETACHED, 0x07);
		KT_EXPECT_TRUE(if_pfe_reth_hold_armed(r.reth));
		KT_EXPECT_FALSE(r.active(0));
		KT_EXPECT_FALSE(r.bundle_down());   // held as it was
		if_pfe_reth_stop_hold_timer(r.reth);
		if_pfe_reth_hold_timeout(r.reth);
		KT_EXPECT_TRUE(r.bundle_down());
		// The other chassis takes over; its member is collecting already.
		r.state(2);
		KT_EXPECT_TRUE(r.active(1));
		KT_EXPECT_FALSE(r.bundle_down());
		r.link(1, false);
		KT_EXPECT_TRUE(if_pfe_reth_hold_armed(r.reth));
		if_pfe_reth_stop_hold_timer(r.reth);
		report(r, 1, LACP_MUX_DETACHED, 0x07);
		KT_EXPECT_FALSE(if_pfe_reth_hold_armed(r.reth));   // down already: no new hold
	}
}

namespace reth_test {

// A unit change carrying items 197 and 198 (value octets; len 0 for a
// short one).
int unit_change(reth_rig &r, uint8_t group, uint8_t state, uint32_t len = 4)
{
	const uint8_t g[4] = { group, 0, 0, 0 }, st[4] = { state, 0, 0, 0 };
	struct if_info_item items[2] = {};
	items[0].type = RETH_ITEM_VSD_NUM, items[0].data = g, items[0].len = len;
	items[1].type = RETH_ITEM_STATE, items[1].data = st, items[1].len = len;
	struct ifd_req d = r.f.dev(nullptr, r.reth->ifd_index);
	d.items = items;
	d.nitems = 2;
	struct ifl_req l = {};
	l.unit = 0;
	l.index = r.unit->ifl_index;
	struct ifl_t *out = nullptr;
	return ifl_request(IFR_CHANGE, &d, &l, &out);
}

// The unit's items 197 and 198 in its information ({-1, -1}: absent).
void unit_info(reth_rig &r, int *group, int *state)
{
	kt_info_reply rep;
	struct iff_info_builder b = rep.builder();
	*group = *state = -1;
	KT_ASSERT_EQ(r.reth->ifd_iflitems(IFR_GET, r.unit, &b), 0);
	if (const rts_msg_info_rec *g = rep.find(RETH_ITEM_VSD_NUM))
		*group = g->u.if_pfe_ae_reth_vsd_num.vsd_num;
	if (const rts_msg_info_rec *s = rep.find(RETH_ITEM_STATE))
		*state = s->u.if_pfe_ae_reth_state.reth_state;
}

} // namespace reth_test

// A bundle unit's group and state: before it has a group of its own its
// information takes the bundle's; a replica takes the master's from the
// unit's items (a short item refused), the master ignores them.
KTEST(IfPfeReth, UnitGroupAndState)
{
	reth_rig r(0x3);
	KT_ASSERT_EQ(r.error, 0);
	uint8_t g = 9, st = 9;
	KT_ASSERT_TRUE(if_pfe_reth_unit_items(r.unit, &g, &st));
	KT_EXPECT_EQ((int)g, 0);
	KT_EXPECT_EQ((int)st, 0);
	const uint8_t five[4] = { 5, 0, 0, 0 };
	struct if_info_item it = {};
	it.type = RETH_ITEM_VSD_NUM;
	it.data = five;
	it.len = sizeof(five);
	KT_EXPECT_EQ(r.reth->ifd_pfe->driver->ifdconfig_tlv(RETH_ITEM_VSD_NUM, r.reth, nullptr, &it), 0);
	r.state(2);
	int group = 0, state = 0;
	unit_info(r, &group, &state);
	KT_EXPECT_EQ(group, 5);
	KT_EXPECT_EQ(state, 2);

	KT_EXPECT_EQ(unit_change(r, 7, 1), 0);   // the master's own unit: not taken
	KT_ASSERT_TRUE(if_pfe_reth_unit_items(r.unit, &g, &st));
	KT_EXPECT_EQ((int)g, 5);
	const uint32_t saved = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_EXPECT_EQ(unit_change(r, 7, 1), 0);
	KT_EXPECT_EQ(unit_change(r, 8, 2, 0), EINVAL);
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved;
	KT_ASSERT_TRUE(if_pfe_reth_unit_items(r.unit, &g, &st));
	KT_EXPECT_EQ((int)g, 7);
	KT_EXPECT_EQ((int)st, 1);
	unit_info(r, &group, &state);
	KT_EXPECT_EQ(group, 7);
	KT_EXPECT_EQ(state, 1);

	// A plain bundle's unit has no such record or items.
	ifreqtest::ctx_fixture &f = r.f;
	uint8_t sdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x31 };
	struct ifd_req d = f.dev("ae0");
	struct ifd_attrs a = {};
	a.media.ifm_fpc_slot = 255;
	a.media.ifm_porttype = 29;
	a.lladdr = sdl;
	d.attrs = &a;
	struct ifd_t *ae = nullptr;
	KT_ASSERT_EQ(ifd_request(IFR_ADD, &d, &ae), 0);
	struct ifl_t *u = f.add_unit(ae, 0);
	KT_EXPECT_TRUE(u != nullptr);
	KT_EXPECT_FALSE(if_pfe_reth_unit_items(u, &g, &st));
	kt_info_reply rep;
	struct iff_info_builder b = rep.builder();
	KT_EXPECT_EQ(ae->ifd_iflitems(IFR_GET, u, &b), 0);
	KT_EXPECT_TRUE(rep.find(RETH_ITEM_VSD_NUM) == nullptr);
	struct ifd_req dr = f.dev(nullptr, ae->ifd_index);
	struct ifl_req l = {};
	ifl_request(IFR_DELETE, &dr, &l, &u);
	struct ifd_req dd = f.dev("ae0");
	ifd_request(IFR_DELETE, &dd, &ae);
}

// Alone in its cluster, the bundle lets a failed member go at once.
KTEST(IfPfeReth, NoHoldWithoutTheOtherChassis)
{
	reth_rig r(0x1);
	KT_ASSERT_EQ(r.error, 0);
	r.state(1);
	r.link(0, false);
	KT_EXPECT_FALSE(if_pfe_reth_hold_armed(r.reth));
	KT_EXPECT_TRUE(r.bundle_down());
	r.leave(0);
	KT_EXPECT_EQ(r.records(), 1);
}

// A bundle that goes while holding stops its hold and frees what it kept.
KTEST(IfPfeReth, DeletingAHoldingBundle)
{
	reth_rig r(0x3);
	KT_ASSERT_EQ(r.error, 0);
	r.state(1);
	r.link(0, false);
	KT_EXPECT_TRUE(if_pfe_reth_hold_armed(r.reth));
	r.leave(0);
	r.leave(1);
	KT_EXPECT_EQ(r.records(), 2);   // while holding, every record stays
	// The rig deletes the bundle with the hold armed and the record parked.
}

// The FPC of a member is the number after its three-character prefix.
KTEST(IfPfeReth, FpcFromTheMemberName)
{
	ifreqtest::ctx_fixture f;
	struct {
		const char *name;
		int fpc;
	} rows[] = { { "ge-12/0/3", 12 }, { "xe-0/1/2", 0 }, { "ge-7", 7 } };
	for (auto &c : rows) {
		struct ifd_t *d = f.add_dev(c.name);
		KT_ASSERT_TRUE(d != nullptr);
		KT_EXPECT_EQ(reth_get_fpc(d), c.fpc);
		struct ifd_req r = f.dev(c.name);
		ifd_request(IFR_DELETE, &r, &d);
	}
	KT_EXPECT_EQ(reth_get_fpc(nullptr), -1);
}

// Neither module goes once loaded.
KTEST(IfPfeReth, ModulesCannotBeUnloaded)
{
	KT_EXPECT_EQ(if_reth_modevent(nullptr, MOD_UNLOAD, nullptr), EINVAL);
	KT_EXPECT_EQ(if_fab_modevent(nullptr, MOD_UNLOAD, nullptr), EINVAL);
	KT_EXPECT_EQ(if_reth_modevent(nullptr, MOD_SHUTDOWN, nullptr), EOPNOTSUPP);
	KT_EXPECT_EQ(if_fab_modevent(nullptr, MOD_SHUTDOWN, nullptr), EOPNOTSUPP);
}

// The members' next-hop weights: 1 each without link protection or fast
// failover, and sent while a member's weights are marked for resending;
// while the bundle holds none are sent, and once the hold ends they are
// again. An ats bundle weighs no member.
KTEST(IfPfeReth, WeightsAreHeldBackWhileTheBundleHolds)
{
	reth_rig r(0x3);
	KT_ASSERT_EQ(r.error, 0);
	r.state(1);
	KT_ASSERT_TRUE(r.active(0));
	const struct lag_ifd_ops *ops = agg_lag_ops_of(r.reth);
	KT_ASSERT_TRUE(ops != nullptr && ops->get_cifd_weight != nullptr && ops->skip_cifd_weight != nullptr);
	KT_EXPECT_EQ(ops->get_cifd_weight(r.m[0]), 1u);
	KT_EXPECT_EQ(ops->skip_cifd_weight(r.m[0], nullptr), 0);   // a new member's weights are to be sent
	r.port(0)->link->lagc_link_flags &= (uint8_t)~LAGC_RESEND_WEIGHTS;
	KT_EXPECT_EQ(ops->skip_cifd_weight(r.m[0], nullptr), 1);
	r.port(0)->link->lagc_link_flags |= LAGC_RESEND_WEIGHTS;
	r.m[1]->ifd_flags |= 0x10000;
	KT_EXPECT_EQ(ops->get_cifd_weight(r.m[1]), 100u);
	r.m[1]->ifd_flags &= ~0x10000u;

	r.link(0, false);
	KT_ASSERT_TRUE(if_pfe_reth_hold_armed(r.reth));
	KT_EXPECT_EQ(ops->skip_cifd_weight(r.m[1], nullptr), 1);
	if_pfe_reth_stop_hold_timer(r.reth);
	if_pfe_reth_hold_timeout(r.reth);
	KT_EXPECT_FALSE(if_pfe_reth_hold_armed(r.reth));
	KT_EXPECT_EQ(ops->skip_cifd_weight(r.m[1], nullptr), 0);
	KT_EXPECT_TRUE(ats_lag_ifd_ops.get_cifd_weight == nullptr);
	KT_EXPECT_TRUE(ae_lag_ifd_ops.get_cifd_weight == ae_get_cifd_weight);
}
