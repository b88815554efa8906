// Interface start-up: the purge process of pending container next hops,
// the one-second interface timer and the start-up sysctl nodes.
#include "sys/net/if/if_startup.h"
#include "sys/net/sysconf.h"
#include "platform/ztseries/sys/platform_props.h"
#include "sys/net/if/if.h"
#include "sys/net/route/route.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"

namespace {

int sysctl_rw(const char *name, void *old, size_t *oldlen, const void *nv, size_t nlen)
{
	return kernel_sysctlbyname(curthread, name, old, oldlen, const_cast<void *>(nv), nlen, oldlen, 0);
}

int write_uint(const char *name, uint32_t v) { return sysctl_rw(name, nullptr, nullptr, &v, sizeof(v)); }

uint32_t read_uint(const char *name)
{
	uint32_t v = 0;
	size_t len = sizeof(v);
	sysctl_rw(name, &v, &len, nullptr, 0);
	return v;
}

void add_pending(uint32_t first, uint32_t n)
{
	for (uint32_t i = first; i < first + n; i++) {
		void *rec = malloc(16, M_DEVBUF, M_WAITOK | M_ZERO);
		KT_ASSERT_EQ(itable32_insert(rnh_cont_pend_table, rec, &i), 0);
	}
}

uint32_t pending_count()
{
	uint32_t n = 0, idx;
	for (void *e = itable32_getnext(rnh_cont_pend_table, nullptr, &idx, ITABLE_MASK_ALL); e;
	     e = itable32_getnext(rnh_cont_pend_table, &idx, &idx, ITABLE_MASK_ALL))
		n++;
	return n;
}

// Waits (up to about three seconds) for the purge process to finish a purge.
bool wait_purged(uint32_t before)
{
	for (int i = 0; i < 30 && read_uint("net.total_kern_pir_purges_processed") == before; i++)
		pause("kt_purge", hz / 10);
	return read_uint("net.total_kern_pir_purges_processed") != before;
}

} // namespace

// A request with bit 0 empties the pending table, counting the records and
// their children; a request without bit 0 starts nothing.
KTEST(IfStartup, PurgeEmptiesThePendingTable)
{
	KT_ASSERT_TRUE(rnh_cont_pend_table != nullptr);
	rnh_cont_pend_children = [](const void *) -> uint32_t { return 2; };
	add_pending(100, 5);
	const uint32_t purges = read_uint("net.total_kern_pir_purges_processed");
	const uint32_t purged = read_uint("net.total_kern_pir_purged_rnh_cont_pend_table_entries");
	const uint32_t children = tot_purge_pend_child_nhs;
	KT_ASSERT_EQ(write_uint("net.purge_initiation_request", 2), 0);
	pause("kt_purge", hz / 5);
	KT_EXPECT_EQ(pending_count(), 5u);
	KT_EXPECT_EQ(read_uint("net.purge_initiation_request"), 0u);
	KT_ASSERT_EQ(write_uint("net.purge_initiation_request", 1), 0);
	KT_ASSERT_TRUE(wait_purged(purges));
	KT_EXPECT_EQ(pending_count(), 0u);
	KT_EXPECT_EQ(read_uint("net.total_kern_pir_purged_rnh_cont_pend_table_entries"), purged + 5);
	KT_EXPECT_EQ(tot_purge_pend_child_nhs, children + 10);
	KT_EXPECT_EQ(read_uint("net.purge_initiation_request") & 1, 0u);
	rnh_cont_pend_children = nullptr;
}

// A pass whose tick budget is spent stops after the entry in hand and asks
// for a sleep; the rest waits for the next pass.
KTEST(IfStartup, PurgePassKeepsToItsBudget)
{
	// The records are stand-ins: the container code must not read them.
	rnh_cont_pend_children = [](const void *) -> uint32_t { return 1; };
	add_pending(200, 4);
	bool enforce = false;
	KT_EXPECT_EQ(kern_pir_purge_pass(ticks - 1000, &enforce), 1u);
	KT_EXPECT_TRUE(enforce);
	KT_EXPECT_EQ(pending_count(), 3u);
	enforce = false;
	KT_EXPECT_EQ(kern_pir_purge_pass(ticks, &enforce), 3u);
	KT_EXPECT_FALSE(enforce);
	KT_EXPECT_EQ(pending_count(), 0u);
	rnh_cont_pend_children = nullptr;
}

namespace {
int timer_calls;
void timer_cb(struct ifd_t *) { timer_calls++; }
} // namespace

// Timers count down once a second; one whose device is gone calls nothing.
KTEST(IfStartup, InterfaceTimers)
{
	struct ifd_t *d = iftest::new_ifd("ge-0/0/5");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	static struct iftimer live, gone;
	live = { nullptr, timer_cb, d->ifd_index, 2 };
	gone = { nullptr, timer_cb, 4000, 1 };
	timer_calls = 0;
	iftimer_add(&live);
	iftimer_add(&gone);
	if_slowtimo(nullptr);
	KT_EXPECT_EQ(timer_calls, 0);
	KT_EXPECT_EQ(gone.countdown, 0);
	if_slowtimo(nullptr);
	KT_EXPECT_EQ(timer_calls, 1);
	if_slowtimo(nullptr);
	KT_EXPECT_EQ(timer_calls, 1);   // idle until re-armed
	iftimer_remove(&live);
	iftimer_remove(&gone);
	KT_EXPECT_TRUE(live.next == nullptr);
}

namespace {
int sysconf_codes[4], nsysconf;
} // namespace

KTEST(IfStartup, SysctlNodes)
{
	// Index ranges.
	uint32_t ifdev[2];
	size_t len = sizeof(ifdev);
	KT_ASSERT_EQ(sysctl_rw("net.ifdev_table_indexes", ifdev, &len, nullptr, 0), 0);
	KT_EXPECT_EQ(len, sizeof(ifdev));
	KT_EXPECT_EQ(ifdev[1], ift_get_maxindex(ifdevtable));
	static uint32_t ifl[2 * (IF_AF_MAX + 1)];
	len = sizeof(ifl);
	KT_ASSERT_EQ(sysctl_rw("net.ifl_table_indexes", ifl, &len, nullptr, 0), 0);
	KT_EXPECT_EQ(len, sizeof(ifl));
	KT_EXPECT_EQ(ifl[2 * 2 + 1], iftable[2]->maxindex);
	KT_EXPECT_TRUE(ifl[2 * 2] < ifl[2 * 2 + 1] - 128);
	int ext = -1;
	len = sizeof(ext);
	KT_ASSERT_EQ(sysctl_rw("net.ext_resv_priv_range", &ext, &len, nullptr, 0), 0);
	KT_EXPECT_TRUE(ext == 0 || ext == 1);

	// Transit host: any value means 1; a value other than 1 is announced.
	nsysconf = 0;
	void (*real_changed)(uint32_t) = sysconf_changed;
	sysconf_changed = [](uint32_t code) { sysconf_codes[nsysconf++ & 3] = (int)code; };
	struct {
		int set;
		int reads;
		int announced;
	} transit[] = { { 5, 1, 1 }, { 1, 1, 1 }, { 0, 0, 1 }, { -3, 1, 2 } };
	for (auto &c : transit) {
		KT_EXPECT_EQ(sysctl_rw("net.transit_re", nullptr, nullptr, &c.set, sizeof(c.set)), 0);
		KT_EXPECT_EQ(rt_pfe_transit_host, c.reads);
		KT_EXPECT_EQ(nsysconf, c.announced);
	}
	KT_EXPECT_EQ(sysconf_codes[0], (int)SYSCONF_TRANSIT_KNOB);
	sysconf_changed = real_changed;
	rt_pfe_transit_host = 0;

	// Hard-down reset by device name.
	struct ifd_t *d = iftest::new_ifd("ge-0/0/6");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	d->ifd_flags |= 0x0001;
	d->ifd_devflags |= 0x0008;
	const char *name = "ge-0/0/6";
	KT_EXPECT_EQ(sysctl_rw("net.ifd_reset_harddown", nullptr, nullptr, name, strlen(name)), 0);
	KT_EXPECT_EQ(d->ifd_flags & 0x0001, 0u);
	KT_EXPECT_EQ(d->ifd_devflags & 0x0008, 0);
	char long_name[62];
	memset(long_name, 'x', 61);
	long_name[61] = 0;
	KT_EXPECT_EQ(sysctl_rw("net.ifd_reset_harddown", nullptr, nullptr, long_name, 61), EINVAL);
	KT_EXPECT_EQ(sysctl_rw("net.ifd_reset_harddown", nullptr, nullptr, "xe-7/7/7", 8), EINVAL);
	KT_EXPECT_EQ(sysctl_rw("net.ifd_reset_harddown", nullptr, nullptr, "", 0), 0);
}

namespace {
int switchovers[2];
uint32_t last_status;
} // namespace

// A standby unit waits for its partner; without one the active-wait timer
// reports a switchover status to the link's encapsulation.
KTEST(IfStartup, RedundancyState)
{
	struct ifd_t *d = iftest::new_ifd("ge-0/0/8");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	struct ifl_t *u = iftest::new_ifl(1);
	KT_ASSERT_EQ(ifl_attach(d, u, 0, 0), 0);
	// Without state: active, status 0, no timer.
	KT_EXPECT_TRUE(ifl_redundancy_is_active(u));
	KT_EXPECT_EQ(ifl_redundancy_get_working_status(u), 0u);
	ifl_redundancy_start_active_wait_timer(u);
	KT_EXPECT_FALSE(ifl_redundancy_timer_pending(u));

	KT_ASSERT_EQ(ifl_alloc_redundancy_state(u), 0);
	KT_ASSERT_EQ(ifl_alloc_redundancy_state(u), 0);   // already there
	KT_ASSERT_EQ(ifl_redundancy_set_partner(u, "ge-0/0/9", 1, IFL_REDUNDANCY_STANDBY, 7), 0);
	KT_EXPECT_FALSE(ifl_redundancy_is_active(u));
	KT_EXPECT_TRUE(ifl_get_redundant_ifl(u) == nullptr);
	KT_EXPECT_EQ(ifl_redundancy_get_working_status(u), 7u);

	const struct ifl_redundancy_ops saved = ifl_redundancy_hooks;
	ifl_redundancy_hooks.mlppp_switchover_status = [](struct ifl_t *, uint32_t s) { switchovers[0]++; last_status = s; };
	ifl_redundancy_hooks.mlfr_switchover_status = [](struct ifl_t *, uint32_t s) { switchovers[1]++; last_status = s; };
	u->ifl_linktype = 4;
	ifl_redundancy_start_active_wait_timer(u);
	KT_EXPECT_TRUE(ifl_redundancy_timer_pending(u));
	ifl_redundancy_active_timeout(u);
	KT_EXPECT_FALSE(ifl_redundancy_timer_pending(u));
	KT_EXPECT_EQ(switchovers[0], 1);
	KT_EXPECT_EQ(last_status, IFL_SWITCHOVER_ACTIVE_WAIT);
	u->ifl_linktype = 2;
	ifl_redundancy_active_timeout(u);
	KT_EXPECT_EQ(switchovers[1], 1);

	// The partner appears: it answers for the status and no wait starts.
	struct ifd_t *pd = iftest::new_ifd("ge-0/0/9");
	KT_ASSERT_EQ(ifd_attach(pd), 0);
	struct ifl_t *p = iftest::new_ifl(1);
	KT_ASSERT_EQ(ifl_attach(pd, p, 0, 0), 0);
	KT_EXPECT_TRUE(ifl_get_redundant_ifl(u) == p);
	KT_EXPECT_EQ(ifl_redundancy_get_working_status(u), 2u);
	ifl_redundancy_start_active_wait_timer(u);
	KT_EXPECT_FALSE(ifl_redundancy_timer_pending(u));
	KT_EXPECT_EQ(ifl_redundancy_set_partner(u, nullptr, 0, 0, 0), EINVAL);

	// A pending wait is stopped when the state goes.
	ifl_redundancy_set_partner(u, "ge-0/0/10", 1, IFL_REDUNDANCY_STANDBY, 0);
	ifl_redundancy_start_active_wait_timer(u);
	KT_EXPECT_TRUE(ifl_redundancy_timer_pending(u));
	ifl_free_redundancy_state(u);
	KT_EXPECT_TRUE(u->ifl_redundancy == nullptr);
	KT_EXPECT_TRUE(ifl_redundancy_is_active(u));
	ifl_redundancy_hooks = saved;
}

// Extended ranges: the reserved tables past the first three get their
// local units in the reserved block at the top of the unit table.
KTEST(IfStartup, ExtendedRangesMakeTheFurtherReservedUnits)
{
	KT_ASSERT_TRUE(wpf != nullptr && wpf->props != nullptr);
	const uint8_t saved = wpf->props->reserved_table_ids;
	wpf->props->reserved_table_ids = 5;
	KT_EXPECT_TRUE(ifl_local_find(36735) == nullptr);
	const uint32_t umax = if_platform()->ifl_max_index;
	if_platform_set_ext_ranges();
	struct ifl_t *a = ifl_local_find(36735), *b = ifl_local_find(36736);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	KT_EXPECT_EQ(a->ifl_index, umax - 128);
	KT_EXPECT_EQ(b->ifl_index, umax - 127);
	KT_EXPECT_EQ(a->ifl_gen, reserved_ifl_gen_num[3]);
	KT_EXPECT_EQ(a->ifl_channel, reserved_ifl_channel_num[3]);
	KT_EXPECT_TRUE(ifl_get_by_index(umax - 128) == a);
	bool ranged = false;
	for (const auto &rg : iftable[2]->ranges)
		ranged |= rg.base == umax - 128 && rg.nres == 64 && rg.npriv == 64;
	KT_EXPECT_TRUE(ranged);
	wpf->props->reserved_table_ids = saved;
}
