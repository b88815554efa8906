// Start-up of the storage graph: its locks, the bio zone and queues, the
// three kernel processes "g_event", "g_up" and "g_down", the shutdown hook
// and the kern.geom settings.
#include "sys/geom/geom.h"
#include "sys/geom/geom_ctl.h"
#include "sys/geom/geom_int.h"

#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/shutdown.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Brings the graph to life: g_init prepares the lock and queues, then starts the processes that
// run events and serve the two queues until the system stops. The remaining functions are their
// bodies and the hook that raises g_shutdown.
struct sx topology_lock;
int g_debugflags;
// A bit mask: 1 counts on providers, 2 on consumers, 3 on both, 0 on neither.
int g_collectstats = 1;
// The down and up variables serve by address, as the channels the queue loops sleep on.
int g_wait_event, g_wait_down, g_wait_up;

SYSCTL_NODE(_kern, OID_AUTO, geom, CTLFLAG_RW, nullptr, "GEOMetry management");
SYSCTL_INT(_kern_geom, OID_AUTO, debugflags, CTLFLAG_RW, &g_debugflags, 0, "Set various trace levels for GEOM debugging");
SYSCTL_INT(_kern_geom, OID_AUTO, collectstats, CTLFLAG_RW, &g_collectstats, 0,
    "Control statistics collection on GEOM providers and consumers");

namespace {

struct proc *g_event_proc, *g_up_proc, *g_down_proc;

void g_event_procbody(void *)
{
	g_own_priority();
	g_run_events();
}

void g_up_procbody(void *)
{
	g_io_schedule_up(curthread);
}

void g_down_procbody(void *)
{
	g_io_schedule_down(curthread);
}

void geom_shutdown(void *, int)
{
	g_shutdown = 1;
}

} // namespace

// Acts on the calling thread, so a process must call it from its own body.
void g_own_priority(void)
{
	mtx_lock_spin(&sched_lock);
	sched_prio(curthread, PRIBIO);
	mtx_unlock_spin(&sched_lock);
}

void g_init(void)
{
	g_trace(G_T_TOPOLOGY, "g_ignition");
	sx_init(&topology_lock, "GEOM topology");
	// Must precede the processes, which lock the queues as soon as they run.
	g_io_init();
	g_event_init();
	mtx_lock(&Giant);
	if (kthread_create(g_event_procbody, nullptr, &g_event_proc, RFHIGHPID, 0, "g_event") != 0 ||
	    kthread_create(g_up_procbody, nullptr, &g_up_proc, RFHIGHPID, 0, "g_up") != 0 ||
	    kthread_create(g_down_procbody, nullptr, &g_down_proc, RFHIGHPID, 0, "g_down") != 0)
		panic("g_init: no GEOM kernel processes");
	g_ctl_init();
	mtx_unlock(&Giant);
	EVENTHANDLER_REGISTER(shutdown_pre_sync, geom_shutdown, nullptr, SHUTDOWN_PRI_FIRST);
	userret_geom_wait = g_waitidle;
}
