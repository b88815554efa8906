// The network daemon: a kernel process that takes over the queues of busy
// rate-limited protocols from the software interrupt and gives up the
// processor for a tick whenever it has used more than its run budget, so
// that a flood of host-bound packets cannot starve the rest of the system.
#include "machine/cpufunc.h"
#include "platform/ztseries/sys/platform_props.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/net/netisr.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

uint32_t netdaemon_isr;
uint32_t netratelimit;
uint32_t netdaemon_prio = NETISR_MAXPROT;
int netdaemon_enabled = 1;
int netdaemon_maxrun = 100;
int netdaemon_wchan;
struct netdaemon_stats netdaemon_stats;
struct proc *netdaemon_proc;

static constexpr uint32_t NETDAEMON_FIRST_PRIO = NETISR_IP;
static constexpr int NETDAEMON_SLEEP_PRI = 160;
static constexpr int NETDAEMON_LOG_STEP = 500;

int netisr_defer_dispatch(u_int proto, struct mbuf *m, int queue)
{
	int error = 0;
	if (proto >= NETISR_MAXPROT) {
		m_freem(m);
		return ENOBUFS;
	}
	if (!debug_mpsafenet)
		mtx_lock(&Giant);
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	netdaemon_isr |= 1u << proto;
	restore_interrupts(s);
	const struct netisr_proto *npp = &netisr_proto[proto];
	// A legacy protocol's packet sits on its own queue; any other packet
	// must be queued here or it would be lost.
	if (m != nullptr && queue &&
	    ((npp->np_flags & NETISR_FLAG_RATELIMIT) || !(npp->np_flags & NETISR_FLAG_LEGACY)))
		error = netisr_queue(proto, m);
	if (error == 0 && netdaemon_wchan)
		wakeup(&netdaemon_wchan);
	if (!debug_mpsafenet)
		mtx_unlock(&Giant);
	return error;
}

// System and interrupt statistics ticks of the running process.
static int64_t netdaemon_run_ticks(void)
{
	struct proc *p = curthread->td_proc;
	mtx_lock_spin(&sched_lock);
	int64_t t = (int64_t)(p->p_rux.rux_sticks + p->p_rux.rux_iticks);
	mtx_unlock_spin(&sched_lock);
	return t;
}

static inline bool netdaemon_over_budget(int64_t now, int64_t last)
{
	return netdaemon_maxrun > 0 && now - last > netdaemon_maxrun;
}

void netdaemon(void)
{
	if (debug_mpsafenet)
		panic("%s:debug_mpsafenet set %d\n", "netdaemon", debug_mpsafenet);
	mtx_lock(&Giant);
	if (netdaemon_enabled) {
		netdaemon_prio = NETDAEMON_FIRST_PRIO;
		if (wpf != nullptr && wpf->ratelimit_prio != nullptr)
			netdaemon_prio = (uint32_t)wpf->ratelimit_prio();
	}
	int64_t last = 0, now = 0;
	int log_threshold = 0;
	for (;;) {
		bool limit = false;
		while (netdaemon_isr != 0) {
			uint32_t s = disable_interrupts(I32_bit | F32_bit);
			u_int proto = (u_int)ffs((int)netdaemon_isr) - 1;
			netdaemon_isr &= ~(1u << proto);
			netratelimit &= ~(1u << proto);
			restore_interrupts(s);
			netisr_proc_isr(proto);
			netdaemon_stats.calls[proto]++;
			now = netdaemon_run_ticks();
			if (netdaemon_over_budget(now, last)) {
				limit = true;
				break;
			}
		}
		if (!limit && netdaemon_over_budget(now, last))
			limit = true;
		if (limit) {
			netdaemon_stats.ratelimit_sleeps++;
			tsleep(&netdaemon_stats, NETDAEMON_SLEEP_PRI, "ratelimit", 1);
			last = now;
			if (netdaemon_isr != 0)
				continue;
		} else {
			if (netdaemon_stats.ratelimit_sleeps > log_threshold) {
				log(LOG_WARNING, "netdaemon: excessive interrupt rate, slept %d ticks",
				    netdaemon_stats.ratelimit_sleeps);
				log_threshold = netdaemon_stats.ratelimit_sleeps + NETDAEMON_LOG_STEP;
			}
			if (netdaemon_isr != 0)
				continue;
		}
		// Giant, held, keeps the dispatcher from marking work between
		// the look above and the sleep.
		netdaemon_wchan = 1;
		tsleep(&netdaemon_wchan, NETDAEMON_SLEEP_PRI, "sleep", 0);
		netdaemon_wchan = 0;
		last = now;
	}
}

static void start_netdaemon(void *)
{
	if (netisr_direct)
		return;
	int error = kthread_create([](void *) { netdaemon(); }, nullptr, &netdaemon_proc, 0, 0, "netdaemon");
	if (error != 0)
		panic("start_netdaemon: error %d", error);
}
SYSINIT(start_netdaemon, SI_SUB_KTHREAD_IDLE, SI_ORDER_FIRST, start_netdaemon, nullptr);

static int sysctl_netdaemon_enabled(SYSCTL_HANDLER_ARGS)
{
	int value = netdaemon_enabled;
	int error = sysctl_handle_int(oidp, &value, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	netdaemon_enabled = value;
	netdaemon_prio = value != 0 ? NETDAEMON_FIRST_PRIO : NETISR_MAXPROT;
	return 0;
}
SYSCTL_PROC(_net, OID_AUTO, netdaemon_enabled, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_netdaemon_enabled,
    "I", "Rate limit host-bound protocols through the network daemon");
SYSCTL_INT(_net, OID_AUTO, netdaemon_maxrun, CTLFLAG_RW, &netdaemon_maxrun, 0,
    "Statistics ticks the network daemon runs before it sleeps a tick");

static int sysctl_netdaemon_stats(SYSCTL_HANDLER_ARGS)
{
	struct sbuf *sb = sbuf_new(nullptr, nullptr, 1024, SBUF_AUTOEXTEND);
	if (sb == nullptr)
		return ENOMEM;
	sbuf_printf(sb, "\nRate limited\t%d ticks\n", netdaemon_stats.ratelimit_sleeps);
	for (u_int p = 0; p < NETISR_MAXPROT; p++)
		sbuf_printf(sb, "Netisr %s handler\t%d calls\n", netisrname[p], netdaemon_stats.calls[p]);
	sbuf_finish(sb);
	int error = SYSCTL_OUT(req, sbuf_data(sb), (size_t)sbuf_len(sb) + 1);
	sbuf_delete(sb);
	return error;
}
SYSCTL_PROC(_net, OID_AUTO, netdaemon_stats, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_netdaemon_stats,
    "A", "Network daemon statistics");
