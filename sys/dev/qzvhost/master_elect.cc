// The hosted kernel has no chassis daemon to decide mastership, so this
// stands in for it (hw.re.mastership_elect). By default (2) an engine that
// has no TNP address when it has booted is declared master, as the daemon
// does for a lone engine: it takes daemons' writes. With 1 each routing
// engine decides from what its internal Ethernet tells it, every keepalive
// interval: an engine that hears the master's server address follows it as
// backup; one that has not heard it for the master alive interval, and
// hears no engine of its chassis with a lower node number, becomes master.
// A declared master is undecided for the election: it never took the
// server address. Every decision goes through hw.re.mastership's own path.
#include "sys/callout.h"
#include "sys/dev/qzvhost/master.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_neighbor.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/platform_hooks.h"
#include "sys/sys/taskqueue.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

enum { ELECT_OFF, ELECT_WIRE, ELECT_DECLARE };
static int mastership_elect = ELECT_DECLARE;
static time_t master_heard;           // uptime second the master was last heard
static struct callout elect_callout;
static struct task elect_task;
static bool elect_ready;

// A neighbour learned from another engine's hellos holds the address.
static bool heard(uint32_t addr)
{
	for (int i = 0; i < tnp_neighbor_max; i++) {
		const struct tnp_neighbor *n = &tnp_neighbor_table[i];
		if (n->address == addr && !n->local)
			return true;
	}
	return false;
}

// Another routing engine (node 4 or 5) of this chassis with a lower node.
static bool lower_engine_heard(void)
{
	uint32_t mine = tnp_local_addr & 0x3f;
	for (uint32_t node = 4; node < mine && node <= 5; node++)
		if (heard((tnp_local_addr & ~0x3fu) | node))
			return true;
	return false;
}

// A lone engine's declaration: master while it has no TNP address.
static void declare(void)
{
	if (tnp_local_addr != 0 || tnp_master_re == 1)
		return;
	if (mastership_set(1) == 0 && tnp_master_re == 1)
		mastership_declared = true;
}

// The election's decision replaces a declaration, which did nothing a
// transition has to undo.
static int decide(int state)
{
	if (mastership_declared) {
		mastership_declared = false;
		tnp_set_master_re(2);
	}
	return mastership_set(state);
}

static void elect_decide(void)
{
	if (tnp_local_addr == 0 || (tnp_master_re == 1 && !mastership_declared))
		return;
	if (heard(mastership_master_tnp_addr())) {
		master_heard = time_uptime;
		if (tnp_master_re != 0)
			(void)decide(0);
		return;
	}
	if (time_uptime - master_heard >= refresh_timeout && !lower_engine_heard())
		(void)decide(1);
}

static void elect_tick(void *)
{
	if (mastership_elect == ELECT_WIRE && taskqueue_mastership != nullptr)
		taskqueue_enqueue(taskqueue_mastership, &elect_task);
}

static void elect_run(void *, int)
{
	mtx_lock(&Giant);
	if (mastership_elect == ELECT_WIRE) {
		elect_decide();
		int secs = mastership_keepalive > 0 ? mastership_keepalive : 1;
		callout_reset(&elect_callout, secs * hz, elect_tick, nullptr);
	}
	mtx_unlock(&Giant);
}

static int sysctl_mastership_elect(SYSCTL_HANDLER_ARGS)
{
	int v = mastership_elect;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v != ELECT_OFF && v != ELECT_WIRE && v != ELECT_DECLARE)
		return EINVAL;
	if (!elect_ready)
		return ENXIO;
	if (v == mastership_elect)
		return 0;
	mastership_elect = v;
	if (v != ELECT_WIRE) {
		callout_stop(&elect_callout);
		if (v == ELECT_DECLARE)
			declare();
		return 0;
	}
	master_heard = time_uptime;
	callout_reset(&elect_callout, hz, elect_tick, nullptr);
	return 0;
}
SYSCTL_PROC(_hw_re, OID_AUTO, mastership_elect, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_mastership_elect, "I",
    "Mastership without a chassis daemon: 0 none, 1 decided on the internal Ethernet, 2 a lone engine is master");

static void mastership_elect_init(void *)
{
	callout_init(&elect_callout, 0);
	TASK_INIT(&elect_task, 0, elect_run, nullptr);
	elect_ready = true;
}
SYSINIT(mastership_elect, SI_SUB_CONFIGURE, SI_ORDER_ANY, mastership_elect_init, nullptr);

// After the start-up state (neither) is set.
static void mastership_declare_at_boot(void *)
{
	if (mastership_elect != ELECT_DECLARE)
		return;
	bool held = mtx_owned(&Giant);
	if (!held)
		mtx_lock(&Giant);
	declare();
	if (!held)
		mtx_unlock(&Giant);
}
SYSINIT(mastership_declare, SI_SUB_CONFIGURE_POST, SI_ORDER_ANY, mastership_declare_at_boot, nullptr);
