// A backup's mirror of the master's LACP reports of a member: with the
// kernel's machines a collecting report puts the member's machines where
// the master's are (selected, current, collecting-distributing, the
// partner taken, the periodic rate by the partner's timeout) and a report
// that stops collecting starts them over; with LACP in user space the
// report is taken as the daemon's; a bundle without LACP takes nothing.
#include "sys/net/if_802_3ad/if_802_3ad.h"
#include "sys/net/media/if_ether.h"
#include "sys/sys/mutex.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

using namespace arptest;

struct ifd_t mirror_bundle;
struct lacp_aggr mirror_aggr;
int linkstate_calls;

struct lacp_aggr *aggr_of(struct ifd_t *d) { return d == &mirror_bundle ? &mirror_aggr : nullptr; }
bool is_backup(void) { return true; }
void linkstate(struct ae_cifd_t *) { linkstate_calls++; }

struct mirror_rig {
	struct i802_3ad_ops saved = i802_3ad_hooks;
	int saved_user = lacp_in_userspace;
	struct ae_cifd_t *port = nullptr;
	mirror_rig(uint16_t mode, int userspace)
	{
		make();
		lacp_in_userspace = userspace;
		lacp_aggr_init(&mirror_aggr, &mirror_bundle);
		mirror_aggr.options.mode = mode;
		mirror_aggr.options.periodic = LACP_PERIODIC_SLOW;
		i802_3ad_hooks = {};
		i802_3ad_hooks.aggr_of = aggr_of;
		i802_3ad_hooks.is_backup = is_backup;
		i802_3ad_hooks.linkstate_ifd_change = linkstate;
		mtx_lock(&Giant);
		port = lacp_member_add(&mirror_aggr, W.dev);
		mtx_unlock(&Giant);
		linkstate_calls = 0;
	}
	~mirror_rig()
	{
		mtx_lock(&Giant);
		lacp_member_remove(port);
		mtx_unlock(&Giant);
		i802_3ad_hooks = saved;
		lacp_in_userspace = saved_user;
	}
	void report(uint8_t actor, uint8_t partner, uint16_t mux = LACP_MUX_COLLECTING_DISTRIBUTING)
	{
		struct lacp_port_options o = {};
		o.mode = LACP_MODE_ACTIVE;
		o.actor_state = actor;
		o.partner_state = partner;
		o.partner_key = 5;
		o.partner_port = 7;
		o.partner_system_priority = 0x8000;
		o.partner_system[5] = 0x99;
		o.mux_state = mux;
		o.rx_state = LACP_RX_CURRENT;
		mtx_lock(&Giant);
		lacp_update_slave_state(&mirror_aggr, port, &o);
		mtx_unlock(&Giant);
	}
};

constexpr uint8_t COLLECTING = 0x3f, STANDBY = 0x07;

} // namespace

KTEST(LacpMirror, KernelMachinesTakeTheMastersCollectingState)
{
	mirror_rig r(LACP_MODE_ACTIVE, 0);
	KT_ASSERT_TRUE(r.port != nullptr);
	KT_ASSERT_NE(r.port->mux_state, (uint32_t)LACP_MUX_COLLECTING_DISTRIBUTING);
	// The partner asks for short timeouts: fast periodic.
	r.report(COLLECTING, LACP_STATE_TIMEOUT | 0x3d);
	KT_EXPECT_EQ(r.port->mux_state, (uint32_t)LACP_MUX_COLLECTING_DISTRIBUTING);
	KT_EXPECT_EQ(r.port->rx_state, (uint32_t)LACP_RX_CURRENT);
	KT_EXPECT_EQ(r.port->selected, LACP_SELECTED);
	KT_EXPECT_EQ(r.port->periodic_state, (uint32_t)LACP_FAST_PERIODIC);
	KT_EXPECT_EQ(r.port->actor_oper_state, COLLECTING);
	KT_EXPECT_EQ(r.port->partner_oper.key, 5);
	KT_EXPECT_EQ(r.port->partner_oper.port, 7);
	KT_EXPECT_EQ(mirror_aggr.partner_key, 5u);
	KT_EXPECT_EQ(mirror_aggr.partner_system[5], 0x99);
	KT_EXPECT_EQ(r.port->armed_as_backup, 1u);
	// The actor's short timeout is the bundle's periodic rate.
	KT_EXPECT_EQ(mirror_aggr.options.periodic, LACP_PERIODIC_FAST);
	KT_EXPECT_TRUE(lacp_port_may_carry(r.port));
	KT_EXPECT_EQ(linkstate_calls, 1);
	KT_EXPECT_EQ(mirror_aggr.selected_count, 1u);

	// The same again moves nothing of the bundle.
	r.report(COLLECTING, 0x3d);
	KT_EXPECT_EQ(linkstate_calls, 1);
	KT_EXPECT_EQ(r.port->periodic_state, (uint32_t)LACP_SLOW_PERIODIC);
	KT_EXPECT_EQ(mirror_aggr.selected_count, 1u);

	// Not collecting: the machines start over, the member no longer carries.
	r.report(STANDBY, 0x3d, LACP_MUX_ATTACHED);
	KT_EXPECT_NE(r.port->mux_state, (uint32_t)LACP_MUX_COLLECTING_DISTRIBUTING);
	KT_EXPECT_EQ(r.port->selected, LACP_UNSELECTED);
	KT_EXPECT_EQ(mirror_aggr.selected_count, 0u);
	KT_EXPECT_FALSE(lacp_port_may_carry(r.port));
	KT_EXPECT_TRUE(linkstate_calls >= 2);   // (the restarted machines may report too)
	KT_EXPECT_TRUE(r.port->current_while_timer != nullptr);   // the machines run again
	// Still not collecting: nothing more.
	const int calls = linkstate_calls;
	r.report(STANDBY, 0x3d, LACP_MUX_ATTACHED);
	KT_EXPECT_EQ(linkstate_calls, calls);
}

KTEST(LacpMirror, UserSpaceLacpTakesTheReportAsTheDaemons)
{
	mirror_rig r(LACP_MODE_ACTIVE, 1);
	KT_ASSERT_TRUE(r.port != nullptr);
	r.report(COLLECTING, 0x3d);
	KT_EXPECT_EQ(r.port->mux_state, (uint32_t)LACP_MUX_COLLECTING_DISTRIBUTING);
	KT_EXPECT_TRUE(lacp_port_may_carry(r.port));
	r.report(STANDBY, 0x3d, LACP_MUX_DETACHED);
	KT_EXPECT_EQ(r.port->mux_state, (uint32_t)LACP_MUX_DETACHED);
	KT_EXPECT_FALSE(lacp_port_may_carry(r.port));
}

KTEST(LacpMirror, ABundleWithoutLacpTakesNothing)
{
	mirror_rig r(LACP_MODE_OFF, 0);
	KT_ASSERT_TRUE(r.port != nullptr);
	const uint32_t mux = r.port->mux_state;
	r.report(COLLECTING, 0x3d);
	KT_EXPECT_EQ(r.port->mux_state, mux);
	KT_EXPECT_EQ(linkstate_calls, 0);
}
