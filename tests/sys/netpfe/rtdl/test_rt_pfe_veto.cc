// The route veto as a daemon meets it: writes on a routing socket refused
// with the errno and log lines of the first check that fires, the order of
// the checks, exempt sockets, the relay-group wait, and simulated failures.
#include "lib/libifstate/rtsock_ifstate.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/cfg/rtsock_relayg_veto.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_kern.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_threads.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

int handled;

int stub_handler(struct mbuf *, struct mbuf **, routecb_t *)
{
	handled++;
	return 0;
}

// Route and next-hop writes reach a stub, so a write the veto lets through
// returns 0 and one it refuses never reaches the handler.
struct veto_fixture {
	struct socket *so;
	int klog;
	veto_fixture()
	{
		rts_msgproc_register(2, stub_handler);
		rts_msgproc_register(10, stub_handler);
		so = kt_rts_socket();
		klog = kt_klog_open();
		handled = 0;
		rt_pfe_veto_warn_time = 0;
	}
	~veto_fixture()
	{
		soclose(so);
		kt_klog_close(klog);
	}
	int send(uint8_t type, uint8_t op) { return kt_rts_send(so, kt_rts_msg(type, op)); }
};

// Everything a check reads, saved and put back around a case.
struct veto_env {
	u_int free_min = vm_page_free_min;
	unsigned int kmem_free = vm_kmem_map_free;
	unsigned long mt_max = vm_mem_mt_max;
	unsigned long max_routes = rt_pfe_veto_max_routes;
	unsigned long clusters = rt_veto_cluster_threshold;
	uint32_t orphans = rts_ifs_stats.orphans;
	uint32_t routes = rts_ifs_stats.owned_per_type[IFS_TYPE_ROUTE];
	uint32_t max_unrefs = rt_nh_max_delayed_unrefs;
	struct rts_delay_stats delay = rts_delay_stats;
	uint32_t master = qzv_kernel_caps[QZV_CAP_GLOB_MASTER];
	int dump = rts_ifstate_dump_in_progress;
	~veto_env()
	{
		vm_page_free_min = free_min;
		vm_kmem_map_free = kmem_free;
		vm_mem_mt_max = mt_max;
		rt_pfe_veto_max_routes = max_routes;
		rt_veto_cluster_threshold = clusters;
		rts_ifs_stats.orphans = orphans;
		rts_ifs_stats.owned_per_type[IFS_TYPE_ROUTE] = routes;
		rt_nh_max_delayed_unrefs = max_unrefs;
		rts_delay_stats = delay;
		qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = master;
		rts_ifstate_dump_in_progress = dump;
		relayg_rts_veto = 0;
	}
};

void low_pages() { vm_page_free_min = cnt.v_free_count + 1; }
void dead_ifstates()
{
	vm_mem_mt_max = 0;   // every type over its ceiling
	rts_ifs_stats.orphans = rts_ifs_stats.owned + 1;
}
void dumping() { rts_ifstate_dump_in_progress = 1; }
// The floor of every write; the allocator moves the free count while a
// write runs, so the cases stay well clear of the floors.
unsigned int kmem_floor() { return (unsigned int)(vm_kmem_size / 32 < 0xa00000ul ? vm_kmem_size / 32 : 0xa00000ul); }
void kmem_gone() { vm_kmem_map_free = kmem_floor() / 2; }
void kmem_short_for_adds() { vm_kmem_map_free = kmem_floor() + kmem_floor() / 4; }
void routes_over()
{
	rts_ifs_stats.owned_per_type[IFS_TYPE_ROUTE] = 5;
	rt_pfe_veto_max_routes = 4;
}
void unrefs_over()
{
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	rt_nh_max_delayed_unrefs = 3;
	rts_delay_stats.nh_alloc += 3;
}
void nh_memory_severe()
{
	vm_mem_mt_max = 0;
	rts_ifs_stats.orphans = 0;
}
void clusters_short()
{
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	mbstat.m_mclusts = mbstat.m_mclusts > 0 ? mbstat.m_mclusts : 1;
	rt_veto_cluster_threshold = 1;
}
void none() {}

} // namespace

KTEST(RtPfeVeto, EachCheckRefusesWithItsErrnoAndLog)
{
	veto_fixture f;
	u_long clusters_in_use = mbstat.m_mclusts;
	struct {
		const char *what;
		void (*set)();
		void (*also)();   // a later check set as well: the first decides
		uint8_t type, op;
		int error;
		const char *reason, *detail;
	} cases[] = {
		{"pages", low_pages, kmem_gone, 2, 2, ENOBUFS, "Severe memory pressure, low-free-pages is below threshold.",
		    "rt_pfe_veto: free page threshold = ("},
		{"pages refuse reads", low_pages, none, 2, 4, ENOBUFS, "Severe memory pressure, low-free-pages is below threshold.",
		    "number of pages on buffer cache queue = (0)"},
		{"dead ifstates", dead_ifstates, dumping, 10, 2, ENOBUFS,
		    "Excessive M_IFSTATE memory usage due to too many dead ifstates.",
		    "rt_pfe_veto: Memory usage of M_IFSTATE type = ("},
		{"dead ifstates pass reads", dead_ifstates, none, 10, 4, 0, nullptr, nullptr},
		{"dump passes reads", dumping, none, 2, 5, 0, nullptr, nullptr},
		{"kmem", kmem_gone, routes_over, 2, 1, ENOBUFS, "Memory over consumed.",
		    "rt_pfe_veto: free kmem_map memory = ("},
		{"kmem refuses reads", kmem_gone, none, 2, 4, ENOBUFS, "Memory over consumed.", "free kmem_map"},
		{"kmem short for adds", kmem_short_for_adds, none, 10, 8, ENOMEM, "Memory over consumed.", "free kmem_map"},
		{"kmem enough for changes", kmem_short_for_adds, none, 10, 2, 0, nullptr, nullptr},
		{"routes", routes_over, unrefs_over, 2, 1, ENOMEM, "Routes maxed out.",
		    "rt_pfe_veto: Live ifstate for type IFSTATE_ROUTE = (5) Max route supported on this platform = (4)"},
		{"routes: next hops pass", routes_over, none, 10, 1, 0, nullptr, nullptr},
		{"unrefs", unrefs_over, clusters_short, 10, 9, ENOBUFS, "Too many delayed route/nexthop unrefs.",
		    "Max size possible for  M_RTNEXTHOP type = ("},
		{"unrefs pass deletes", unrefs_over, none, 2, 3, 0, nullptr, nullptr},
		{"next-hop memory", nh_memory_severe, none, 2, 2, ENOMEM,
		    "Route/nexthop memory is severe pressure.User Application to perform recovery actions.",
		    "Current delayed unref = (0)"},
		{"clusters", clusters_short, none, 2, 3, ENOBUFS, "Ran out of clusters in the kernel",
		    "rt_pfe_veto: Rtsock operation throttled: cluster current/threshold percent = ("},
	};
	for (auto &c : cases) {
		char got[4096];
		{
			veto_env env;
			c.set();
			c.also();
			rt_pfe_veto_warn_time = 0;
			u_int seq = msgbufp->write_seq;
			uint32_t dumps = rt_pfe_veto_dump_refusals;
			int before = handled;
			int error = f.send(c.type, c.op);
			mbt::log_since(seq, got, sizeof(got));
			KT_EXPECT_EQ(error, c.error);
			KT_EXPECT_EQ(handled - before, c.error == 0 ? 1 : 0);
			KT_EXPECT_EQ(rt_pfe_veto_dump_refusals, dumps);
			mbstat.m_mclusts = clusters_in_use;
		}
		if (c.reason != nullptr) {
			char line[256];
			snprintf(line, sizeof(line), "rt_pfe_veto: %s Op %d err %d, rtsm_id ", c.reason, c.op, c.error);
			if (strstr(got, line) == nullptr || strstr(got, c.detail) == nullptr)
				printf("case %s: log was [%s]\n", c.what, got);
			KT_EXPECT_TRUE(strstr(got, line) != nullptr);
			KT_EXPECT_TRUE(strstr(got, c.detail) != nullptr);
			KT_EXPECT_EQ(mbt::occurrences(got, "rt_pfe_veto: "), 2);
		} else {
			KT_EXPECT_TRUE(strstr(got, "rt_pfe_veto") == nullptr);
		}
	}
}

KTEST(RtPfeVeto, DumpRefusesWritesSilentlyAndExemptSocketsPass)
{
	veto_fixture f;
	veto_env env;
	dumping();
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(f.send(2, 1), ENOBUFS);
	KT_EXPECT_EQ(rt_pfe_veto_dump_refusals, 1u);
	char got[1024];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "rt_pfe_veto") == nullptr);
	// An exempt socket passes whatever else holds.
	low_pages();
	kmem_gone();
	sotortcb(f.so)->rtcb_opts |= RTCB_OPT_VETO_EXEMPT;
	KT_EXPECT_EQ(f.send(2, 1), 0);
	KT_EXPECT_EQ(handled, 1);
}

KTEST(RtPfeVeto, OneLogPerFiveSecondsEveryRefusalStillFails)
{
	veto_fixture f;
	veto_env env;
	kmem_gone();
	u_int seq = msgbufp->write_seq;
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(f.send(10, 2), ENOBUFS);
	char got[4096];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_EQ(mbt::occurrences(got, "Memory over consumed."), 1);
	rt_pfe_veto_warn_time -= 5;
	KT_EXPECT_EQ(f.send(10, 2), ENOBUFS);
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_EQ(mbt::occurrences(got, "Memory over consumed."), 2);
}

namespace {

struct rts_ifstate_client slow_clients[3];
struct rts_ifstate *slow_pos;

} // namespace

KTEST(RtPfeVeto, SlowestClientsAreNamedInTheLog)
{
	veto_fixture f;
	veto_env env;
	// Three clients with records pending and one that has processed all.
	static struct rts_ifstate_client done_client;
	struct rts_ifstate_client *saved = rts_ifs_client_head;
	bzero(slow_clients, sizeof(slow_clients));
	bzero(&done_client, sizeof(done_client));
	slow_pos = rts_ifstate_head != nullptr ? rts_ifstate_head : (struct rts_ifstate *)&slow_pos;
	const char *names[] = {"alpha", "beta", "gamma"};
	uint32_t counts[] = {7, 9, 4};
	for (int i = 0; i < 3; i++) {
		strlcpy(slow_clients[i].rts_ifcl_name, names[i], sizeof(slow_clients[i].rts_ifcl_name));
		slow_clients[i].rts_ifcl_count = counts[i];
		slow_clients[i].rts_ifcl_ifs = slow_pos;
		slow_clients[i].rts_ifcl_next = i < 2 ? &slow_clients[i + 1] : &done_client;
	}
	strlcpy(done_client.rts_ifcl_name, "idle", sizeof(done_client.rts_ifcl_name));
	rts_ifs_client_head = &slow_clients[0];
	struct rts_ifstate_client *slowest, *second;
	rt_pfe_slow_peer(&slowest, &second);
	KT_EXPECT_EQ(slowest, &slow_clients[2]);
	KT_EXPECT_EQ(second, &slow_clients[0]);   // beta was not slower than alpha
	kmem_gone();
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(f.send(2, 2), ENOBUFS);
	rts_ifs_client_head = saved;
	char got[4096], line[160];
	mbt::log_since(seq, got, sizeof(got));
	snprintf(line, sizeof(line),
	    "rt_pfe_veto: Possible slowest client is gamma. States processed - 4. States to be processed - %d\n",
	    (int)(rtsock_ifstates_count - 4));
	KT_EXPECT_TRUE(strstr(got, line) != nullptr);
	KT_EXPECT_TRUE(strstr(got, "rt_pfe_veto: Possible second slowest client is alpha. States processed - 7.") !=
	    nullptr);
	KT_EXPECT_TRUE(strstr(got, "idle") == nullptr);
}

namespace {

struct {
	bool cleared;
} relay;

void lift_relay_veto(void *)
{
	mtx_lock(&Giant);
	rts_relayg_undo_rts_veto();
	relay.cleared = true;
	mtx_unlock(&Giant);
	kthread_exit(0);
}

} // namespace

KTEST(RtPfeVeto, RelayGroupVetoFailsNoWaitSocketsAndHoldsOthers)
{
	veto_fixture f;
	veto_env env;
	relayg_rts_veto = 1;
	uint32_t refused = rts_global_stats.veto_refused, waited = rts_global_stats.veto_waited;
	// Reads are never held.
	KT_EXPECT_EQ(f.send(2, 4), 0);
	sotortcb(f.so)->rtcb_opts |= RTCB_OPT_VETO_NOWAIT;
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(f.send(2, 1), ENOBUFS);
	KT_EXPECT_EQ(rts_global_stats.veto_refused, refused + 1);
	char got[1024];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "rt_pfe_veto: Running out of unused ifstate client bits. Op 1 err 55") != nullptr);
	// A writer that may wait sleeps until the veto is lifted, then goes on.
	sotortcb(f.so)->rtcb_opts &= ~RTCB_OPT_VETO_NOWAIT;
	relay = {};
	kt_spawn(lift_relay_veto, nullptr, curthread->td_priority, "relayglift");
	KT_EXPECT_EQ(f.send(2, 1), 0);
	KT_EXPECT_TRUE(relay.cleared);
	KT_EXPECT_EQ(relayg_rts_veto, 0);
	KT_EXPECT_EQ(rts_global_stats.veto_waited, waited + 1);
	KT_EXPECT_EQ(handled, 2);
}

KTEST(RtPfeVeto, DelayedUnrefsOnAReplicaAskForRecovery)
{
	veto_env env;
	uint32_t rep = qzv_kernel_caps[QZV_CAP_ISREP0];
	unrefs_over();
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	uint8_t hdr[32];
	bzero(hdr, sizeof(hdr));
	hdr[5] = 2;
	hdr[6] = 8;
	KT_EXPECT_EQ(rt_pfe_veto(hdr, nullptr), ENOMEM);
	hdr[7] = 1;   // replicated from the master: refused as a shortage
	KT_EXPECT_EQ(rt_pfe_veto(hdr, nullptr), ENOBUFS);
	qzv_kernel_caps[QZV_CAP_ISREP0] = rep;
}

namespace {

int flabel_result;
int flabel_state(void) { return flabel_result; }

} // namespace

KTEST(RtPfeVeto, ForwardingLabelSpaceOfUnicastNextHopAdds)
{
	veto_env env;
	KT_EXPECT_TRUE(wpf != nullptr);
	KT_EXPECT_TRUE(wpf->flabel_state == nullptr);   // this board has none
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	wpf->flabel_state = flabel_state;
	uint8_t msg[64];
	bzero(msg, sizeof(msg));
	msg[5] = 10;
	msg[6] = 1;
	le32enc(msg + 8, sizeof(msg));
	msg[53] = RNH_UNICAST;
	int klog = kt_klog_open();
	u_int seq = msgbufp->write_seq;
	rt_pfe_veto_warn_time = 0;
	flabel_result = 2;
	KT_EXPECT_EQ(rt_pfe_veto(msg, nullptr), ENOMEM);
	char got[2048];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "rt_pfe_veto: F-label space exhausted. Op 1 err 12") != nullptr);
	KT_EXPECT_TRUE(strstr(got, "rt_pfe_veto: Possible F-label space exhausted, this state might be transient.") !=
	    nullptr);
	flabel_result = 1;
	rt_pfe_veto_warn_time = 0;
	seq = msgbufp->write_seq;
	KT_EXPECT_EQ(rt_pfe_veto(msg, nullptr), 0);
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "rt_pfe_veto: F-label allocation crossed low threshold mark.") != nullptr);
	// Not a unicast add, or not the global master: the space is not asked.
	flabel_result = 2;
	msg[53] = 5;
	KT_EXPECT_EQ(rt_pfe_veto(msg, nullptr), 0);
	msg[53] = RNH_UNICAST;
	msg[6] = 2;
	KT_EXPECT_EQ(rt_pfe_veto(msg, nullptr), 0);
	msg[6] = 1;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 0;
	KT_EXPECT_EQ(rt_pfe_veto(msg, nullptr), 0);
	wpf->flabel_state = nullptr;
	kt_klog_close(klog);
}

namespace {

// Writes the simulated-failure settings as an operator would.
int sim_write(unsigned on_min, unsigned on_max, unsigned percent, const char *err, unsigned off_min, unsigned off_max)
{
	char text[256];
	snprintf(text, sizeof(text),
	    "fc_sim_fail_min_time_on=%u fc_sim_fail_max_time_on=%u fc_sim_fail_percent=%u fc_sim_fail_errno=%s "
	    "fc_sim_fail_min_time_off=%u fc_sim_fail_max_time_off=%u",
	    on_min, on_max, percent, err, off_min, off_max);
	return simulated_rt_pfe_veto_write(text);
}

} // namespace

KTEST(RtPfeVeto, SimulatedFailuresAtAFixedPercent)
{
	veto_fixture f;
	KT_EXPECT_EQ(sim_write(100, 100, 30, "ENOMEM", 0, 0), 0);
	KT_EXPECT_EQ(simulated_rt_pfe_veto_data.state, 1u);
	char buf[256];
	simulated_rt_pfe_veto_read(buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, "fc_sim_fail_min_time_on=100 fc_sim_fail_max_time_on=100 fc_sim_fail_percent=30 "
	                     "fc_sim_fail_errno=ENOMEM fc_sim_fail_min_time_off=0 fc_sim_fail_max_time_off=0");
	u_int seq = msgbufp->write_seq;
	int failed = 0;
	for (int i = 1; i <= 200; i++) {
		int e = f.send(2, 2);
		KT_EXPECT_EQ(e, ((i - 1) % 100) < 30 ? ENOMEM : 0);
		failed += e != 0;
	}
	KT_EXPECT_EQ(failed, 60);
	// Gets are not simulated.
	KT_EXPECT_EQ(f.send(2, 4), 0);
	char got[1024];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "rt_pfe_veto") == nullptr);
	simulated_rt_pfe_veto_stats_read(buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, "\nsimulated rt_pfe_veto ENOMEM=60 simulated rt_pfe_veto ENOBUFS=0 timeout_failures=0 "
	                     "fc_sim_fail_time_on_timeouts=1 fc_sim_fail_time_off_timeouts=0\n");
	// Random picks one of the two shortages.
	KT_EXPECT_EQ(sim_write(100, 100, 100, "random", 0, 0), 0);
	int e = f.send(10, 1);
	KT_EXPECT_TRUE(e == ENOMEM || e == ENOBUFS);
	simulated_rt_pfe_veto_read(buf, sizeof(buf));
	KT_EXPECT_TRUE(strstr(buf, "fc_sim_fail_errno=random fc_sim_fail_min_time_off=0") != nullptr);
	// Both periods zero: off.
	KT_EXPECT_EQ(sim_write(0, 0, 100, "ENOBUFS", 0, 0), 0);
	KT_EXPECT_EQ(simulated_rt_pfe_veto_data.state, 0u);
	KT_EXPECT_EQ(f.send(10, 1), 0);
}

KTEST(RtPfeVeto, SimulatedFailurePeriodsAlternate)
{
	mtx_lock(&Giant);
	struct simulated_rt_pfe_veto_data &d = simulated_rt_pfe_veto_data;
	KT_EXPECT_EQ(sim_write(1, 1, 100, "ENOBUFS", 1, 1), 0);
	// Entering: the expiry ran at once, ended a failing period, began a quiet one.
	KT_EXPECT_EQ(d.state, 2u);
	KT_EXPECT_EQ(d.timer_armed, 1u);
	mtx_unlock(&Giant);
	pause("simon", hz + hz / 2);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(d.state, 1u);
	KT_EXPECT_EQ(d.off_period_ends, 1u);
	mtx_unlock(&Giant);
	pause("simoff", hz);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(d.state, 2u);
	KT_EXPECT_EQ(d.on_period_ends, 2u);
	// Failing time removed while quiet: the quiet period goes on.
	KT_EXPECT_EQ(sim_write(0, 0, 100, "ENOBUFS", 1, 1), 0);
	KT_EXPECT_EQ(d.state, 2u);
	KT_EXPECT_EQ(sim_write(0, 0, 100, "ENOBUFS", 0, 0), 0);
	KT_EXPECT_EQ(d.state, 0u);
	KT_EXPECT_EQ(d.timer_armed, 0u);
	mtx_unlock(&Giant);
}

KTEST(RtPfeVeto, SimulatedFailureSettingsRefuseBadText)
{
	const char *bad[] = {
		"",
		"fc_sim_fail_min_time_on=1 fc_sim_fail_max_time_on=2 fc_sim_fail_percent=10 fc_sim_fail_errno=EIO "
		"fc_sim_fail_min_time_off=0 fc_sim_fail_max_time_off=0",
		"fc_sim_fail_min_time_on=3 fc_sim_fail_max_time_on=2 fc_sim_fail_percent=10 fc_sim_fail_errno=ENOMEM "
		"fc_sim_fail_min_time_off=0 fc_sim_fail_max_time_off=0",
		"fc_sim_fail_min_time_on=1 fc_sim_fail_max_time_on=2 fc_sim_fail_percent=101 fc_sim_fail_errno=ENOMEM "
		"fc_sim_fail_min_time_off=0 fc_sim_fail_max_time_off=0",
		"fc_sim_fail_min_time_on=1 fc_sim_fail_max_time_on=65536 fc_sim_fail_percent=10 fc_sim_fail_errno=ENOMEM "
		"fc_sim_fail_min_time_off=0 fc_sim_fail_max_time_off=0",
		"fc_sim_fail_min_time_on=1 fc_sim_fail_max_time_on=2 fc_sim_fail_percent=10 fc_sim_fail_errno=ENOMEM "
		"fc_sim_fail_min_time_off=5 fc_sim_fail_max_time_off=4",
		"fc_sim_fail_min_time_on=1 fc_sim_fail_max_time_on=2 fc_sim_fail_percent=10 fc_sim_fail_errno=ENOMEM "
		"fc_sim_fail_min_time_off=0",
		"fc_sim_fail_min_time_on=99999999999 fc_sim_fail_max_time_on=2 fc_sim_fail_percent=10 "
		"fc_sim_fail_errno=ENOMEM fc_sim_fail_min_time_off=0 fc_sim_fail_max_time_off=0",
	};
	for (const char *t : bad)
		KT_EXPECT_EQ(simulated_rt_pfe_veto_write(t), EINVAL);
	// Nothing changed: the defaults stand.
	char buf[256];
	simulated_rt_pfe_veto_read(buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, "fc_sim_fail_min_time_on=0 fc_sim_fail_max_time_on=0 fc_sim_fail_percent=100 "
	                     "fc_sim_fail_errno=ENOERROR fc_sim_fail_min_time_off=0 fc_sim_fail_max_time_off=0");
	KT_EXPECT_EQ(simulated_rt_pfe_veto_data.state, 0u);
}

// Memory a zone only caches is not in use: before a route add is refused
// for memory, the zones give their free slabs back, and the add that then
// finds room is taken.
KTEST(RtPfeVeto, ZoneCachesAreGivenBackBeforeAnAddIsRefusedForMemory)
{
	veto_fixture f;
	unsigned long k = vm_kmem_size;
	unsigned long lo = k / 32 < 0xa00000ul ? k / 32 : 0xa00000ul;
	unsigned long lo_add = k / 16 < 0x1400000ul ? k / 16 : 0x1400000ul;
	uma_zone_t z = uma_zcreate("ktest veto", 4000, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	KT_ASSERT_NE(z, nullptr);
	// Take the map down to between the two floors, then free it all: the
	// zone keeps the pages.
	void *head = nullptr;
	while (vm_kmem_map_free > (lo + lo_add) / 2) {
		void *item = uma_zalloc(z, M_NOWAIT);
		KT_ASSERT_NE(item, nullptr);
		*(void **)item = head;
		head = item;
	}
	while (head != nullptr) {
		void *next = *(void **)head;
		uma_zfree(z, head);
		head = next;
	}
	KT_ASSERT_TRUE(vm_kmem_map_free < lo_add);
	int before = handled;
	KT_EXPECT_EQ(f.send(2, 1), 0);
	KT_EXPECT_EQ(handled - before, 1);
	KT_EXPECT_TRUE(vm_kmem_map_free >= lo_add);
	uma_zdestroy(z);
}
