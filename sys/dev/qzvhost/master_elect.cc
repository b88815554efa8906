// The hosted kernel has no chassis daemon to decide mastership, so this
// stands in for it (hw.re.mastership_elect). By default (2) an engine that
// has no TNP address when it has booted is declared master, as the daemon
// does for a lone engine: it takes daemons' writes. With 1 the routing
// engines on one internal Ethernet (a chassis's nodes 4 and 5, or the
// members of a stack) decide among themselves, every keepalive interval,
// from the addresses they hear: the master's server address (node 1), the
// backup's (node 6) and each engine's own node. The mode is also a loader
// setting; 0 leaves the engine neither after boot until a write decides.
// - An engine that has not heard the master for the master alive interval
//   becomes master when it is the backup, or when it hears no backup and
//   no engine with a lower node.
// - An engine that hears the master and no backup becomes backup when it
//   hears no engine with a lower node but the master's own; one that hears
//   a backup of a lower node is told neither, and stays so while the
//   master is heard.
// While the election decides, an engine takes the backup's server address
// only as the backup: not from the master's hello, as a lone pair's engine
// does, or every member of a stack would hold it.
// A declared master is undecided for the election: it never took the
// server address. Every decision goes through hw.re.mastership's own path.
#include "sys/callout.h"
#include "sys/dev/qzvhost/master.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_neighbor.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/platform_hooks.h"
#include "sys/sys/taskqueue.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

enum { ELECT_OFF, ELECT_WIRE, ELECT_DECLARE };
static int mastership_elect = ELECT_DECLARE;
// A loader setting too: a stack's members elect from their boot, never
// declaring themselves master first.
TUNABLE_INT("hw.re.mastership_elect", &mastership_elect);
static time_t master_heard;           // uptime second the master was last heard
static struct callout elect_callout;
static struct task elect_task;
static bool elect_ready;

// A neighbour learned from another engine's hellos holds the address.
static const struct tnp_neighbor *heard_nbr(uint32_t addr)
{
	for (int i = 0; i < tnp_neighbor_max; i++) {
		const struct tnp_neighbor *n = &tnp_neighbor_table[i];
		if (n->address == addr && !n->local)
			return n;
	}
	return nullptr;
}

// Another routing engine of this chassis with a lower node: a node from 4
// up but the backup's server address; `but` (a station address, or null)
// names an engine not to count, the master holding node 1 besides its own.
static bool lower_engine_heard(const uint8_t *but)
{
	uint32_t mine = tnp_local_addr & 0x3f;
	for (uint32_t node = 4; node < mine; node++) {
		if (node == MASTERSHIP_BACKUP_NODE)
			continue;
		const struct tnp_neighbor *n = heard_nbr((tnp_local_addr & ~0x3fu) | node);
		if (n != nullptr && (but == nullptr || memcmp(n->ether_hdr, but, 6) != 0))
			return true;
	}
	return false;
}

// The node of the engine holding the backup's server address: its own
// address heard from the same station; 0 when unknown.
static uint32_t backup_node(const struct tnp_neighbor *backup)
{
	for (int i = 0; i < tnp_neighbor_max; i++) {
		const struct tnp_neighbor *n = &tnp_neighbor_table[i];
		uint32_t node = n->address & 0x3f;
		if (n != backup && !n->local && (n->address & ~0x3fu) == (tnp_local_addr & ~0x3fu) && node >= 4 &&
		    node != MASTERSHIP_BACKUP_NODE && memcmp(n->ether_hdr, backup->ether_hdr, 6) == 0)
			return node;
	}
	return 0;
}

// A lone engine's declaration: master while it has no TNP address.
static void declare(void)
{
	if (tnp_local_addr != 0 || tnp_master_re == 1)
		return;
	if (mastership_set(1) == 0 && tnp_master_re == 1)
		mastership_declared = true;
}

// A declaration did nothing a transition has to undo.
static void undeclare(void)
{
	if (mastership_declared) {
		mastership_declared = false;
		tnp_set_master_re(2);
	}
}

// Told neither by the election (not merely undecided).
static bool elect_neither;

static int decide(int state)
{
	undeclare();
	elect_neither = state == 2;
	if (state == tnp_master_re)
		return 0;
	return mastership_set(state);
}

static void elect_decide(void)
{
	if (tnp_local_addr == 0 || (tnp_master_re == 1 && !mastership_declared))
		return;
	const struct tnp_neighbor *master = heard_nbr(mastership_master_tnp_addr());
	const struct tnp_neighbor *backup = heard_nbr((tnp_local_addr & ~0x3fu) | MASTERSHIP_BACKUP_NODE);
	bool backup_heard = backup != nullptr;
	if (master != nullptr) {
		master_heard = time_uptime;
		undeclare();
		if (tnp_master_re == 0 || elect_neither)
			return;
		// A backup of a higher node than this engine's (one outside the
		// election took the address from a hello) leaves it undecided.
		uint32_t bnode = backup_heard ? backup_node(backup) : 0;
		if (backup_heard && (bnode == 0 || bnode < (tnp_local_addr & 0x3f)))
			(void)decide(2);
		else if (!lower_engine_heard(master->ether_hdr))
			(void)decide(0);
		return;
	}
	if (time_uptime - master_heard < refresh_timeout)
		return;
	if (tnp_master_re == 0 || (!backup_heard && !lower_engine_heard(nullptr)))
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

static int (*hello_server_address_set)(uint32_t address);

static int elect_server_address_set(uint32_t address)
{
	if (mastership_elect == ELECT_WIRE)
		return 0;
	return hello_server_address_set(address);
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
	elect_neither = false;
	callout_reset(&elect_callout, hz, elect_tick, nullptr);
	return 0;
}
SYSCTL_PROC(_hw_re, OID_AUTO, mastership_elect, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_mastership_elect, "I",
    "Mastership without a chassis daemon: 0 none, 1 decided on the internal Ethernet, 2 a lone engine is master");

static void mastership_elect_init(void *)
{
	callout_init(&elect_callout, 0);
	TASK_INIT(&elect_task, 0, elect_run, nullptr);
	hello_server_address_set = tnp_server_address_set;
	tnp_server_address_set = elect_server_address_set;
	elect_ready = true;
}
SYSINIT(mastership_elect, SI_SUB_CONFIGURE, SI_ORDER_ANY, mastership_elect_init, nullptr);

// After the start-up state (neither) is set: the declaration, or the
// election's first round.
static void mastership_declare_at_boot(void *)
{
	if (mastership_elect != ELECT_OFF && mastership_elect != ELECT_WIRE && mastership_elect != ELECT_DECLARE) {
		printf("hw.re.mastership_elect: %d is no mode, %d taken\n", mastership_elect, ELECT_DECLARE);
		mastership_elect = ELECT_DECLARE;
	}
	if (mastership_elect == ELECT_OFF)
		return;
	bool held = mtx_owned(&Giant);
	if (!held)
		mtx_lock(&Giant);
	if (mastership_elect == ELECT_DECLARE) {
		declare();
	} else {
		master_heard = time_uptime;
		callout_reset(&elect_callout, hz, elect_tick, nullptr);
	}
	if (!held)
		mtx_unlock(&Giant);
}
SYSINIT(mastership_declare, SI_SUB_CONFIGURE_POST, SI_ORDER_ANY, mastership_declare_at_boot, nullptr);
