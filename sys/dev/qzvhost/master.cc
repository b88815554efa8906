// Routing-engine mastership. The chassis daemon decides and writes the new
// state into hw.re.mastership; this file moves TNP's mastership state,
// re-points the server TNP address, calls the platform's hooks and posts
// the mastership events. It also keeps the mastership task queue, the alive
// interval and keepalive knobs, and the relinquish on debugger entry.
#include "sys/dev/qzvhost/master.h"

#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_startup.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/composite/rnh_comp_delayed.h"
#include "sys/net/composite/rnh_comp_pending.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netbridge/vpls.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_neighbor.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/mutex.h"
#include "sys/sys/platform_hooks.h"
#include "sys/sys/proc.h"
#include "sys/sys/shutdown.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/taskqueue.h"
#include "sys/sys/time.h"
#include "sys/kdb.h"
#include "sys/systm.h"

// Current alive interval. mastership_set compares against it to decide whether a coded value
// changes the interval, and the master_alive_interval sysctl reads and writes it too.
int refresh_timeout = 21;
int mastership_keepalive = 2;
int mastership_debug;
struct taskqueue *taskqueue_mastership;

static constexpr int ALIVE_DEFAULT = 21;

// Pending work read by the return-to-user path.
int mastership_refresh_pending;
// Set by mastership_relinquish and tested on each return to user mode. It stays set until
// mastership_set gets past its early returns and clears it together with the reason.
int mastership_relinquish_pending;
static uint32_t mastership_relinquish_reason;

// This and the pending flag, the diskfail knob, the reason code and the timestamp are storage
// behind the hw.re sysctls below; the transitions here neither read nor write them.
static int mastership_chg_in_progress;
static int mastership_chg_pending;
static int failover_on_diskfail;
static int mastership_acquired;
static int mastership_relinquished;
static int mtoggle_reason_code;
static char mtoggle_timestamp[26];
static time_t mastership_change_uptime;    // when this engine last became master

// A platform without a hook is not an error: the callers print this line and carry on as if the
// hook had returned 0.
static void missing_hook(const char *name) { printf("XXXXX: ERROR %s not defined:XXXXX\n", name); }

// Gives null until wpf is set, and a table may leave single hooks empty, so every caller tests
// both the table and the hook it wants.
static struct platform_funcs *pfuncs(void) { return wpf != nullptr ? wpf->funcs : nullptr; }

static int platform_sysctl_mastership(int v)
{
	struct platform_funcs *f = pfuncs();
	if (f == nullptr || f->sysctl_mastership_fn == nullptr) {
		missing_hook("platform_sysctl_mastership");
		return 0;
	}
	return f->sysctl_mastership_fn(v);
}

static void platform_master_alive_interval(int interval)
{
	struct platform_funcs *f = pfuncs();
	if (f == nullptr || f->master_alive_interval == nullptr) {
		missing_hook("platform_master_alive_interval");
		return;
	}
	(void)f->master_alive_interval((int)qzv_product_type, interval);
}

// Valid ids are 1 to 30, so 0 and 31 count as not set. The range fits the five-bit field at bit 8
// of the addresses built from it.
static bool sd_id_set(void) { return qzv_sd_qvx_id >= 1 && qzv_sd_qvx_id <= 30; }

// The master is node 1 in either address form. With sd id 5 the result is 0x3e000501; without one,
// chassis id 2 gives 0x02000001.
uint32_t mastership_master_tnp_addr(void)
{
	if (sd_id_set())
		return 0x3e000001u | (uint32_t)(qzv_sd_qvx_id & 0x1f) << 8;
	return (uint32_t)(tnp_chassis_id & 0x3f) << 24 | 1u;
}

// The system-state words a transition compares before and after.
struct mastership_snapshot {
	uint32_t w[QZV_CAP_WORDS];
};

// Must run before the transition changes anything, since the cleanups work out what moved by
// comparing this copy with the live words.
static void snapshot(struct mastership_snapshot *s) { memcpy(s->w, qzv_kernel_caps, sizeof(s->w)); }

void (*qzv_switchover_nhack_cleanup)(void);
void (*mastership_cleanup_peers)(int domain, uint8_t keep);

// The composite next hops held for the former role are handled on the
// mastership queue, then the delayed-execution daemon runs them.
void rnh_comp_handle_pending_work(void *, int)
{
	mtx_lock(&Giant);
	rnh_comp_handle_pending_list();
	mtx_unlock(&Giant);
	delayed_exec_kick();
}

// Next hops released while nothing referenced them go once the role
// changed (the clean-up takes Giant itself, yielding on long tables).
void rnh_noref_work(void *, int) { rnh_noref_cleanup(); }

static struct task mastership_comp_task;
static struct task mastership_noref_task;

// May run more than once for one transition: become_master can reach it both through the
// post-change comparison and directly. Setting the purge bit again changes nothing, and a task
// that is still queued is not queued a second time.
static void do_global_chassis_switchover_cleanup(void)
{
	if (mastership_debug)
		log(LOG_DEBUG, "%s\n", "do_global_chassis_switchover_cleanup");
	// Membership changes a replica remembered start their replacements
	// now, and routes waiting on indirect acknowledgements are replayed.
	mnh_handle_in_flight();
	if (qzv_kernel_caps[QZV_CAP_GLOB_CHAS] != 0) {
		// The bit is set before the wakeup so that a woken sleeper finds the request when it
		// checks.
		purge_initiation_request |= 1;
		wakeup((const void *)&purge_initiation_request);
	}
	// The queue is null until taskqueue_define_mastership has run. Both tasks have equal priority
	// and the queue has one thread, so the pending composite next hops are handled before the
	// unreferenced ones are freed.
	if (taskqueue_mastership != nullptr) {
		(void)taskqueue_enqueue(taskqueue_mastership, &mastership_comp_task);
		(void)taskqueue_enqueue(taskqueue_mastership, &mastership_noref_task);
	}
	if (qzv_switchover_nhack_cleanup != nullptr)
		qzv_switchover_nhack_cleanup();
	(void)sysctl_mastership_vpls(nullptr);
}

// Judges by the words as they were before the transition: an engine that was not primary master
// drops its cached clones, and one that was primary backup gets the switchover callback. Without
// the global chassis word neither happens.
static void do_pre_address_change_transition_cleanups(const struct mastership_snapshot *s)
{
	if (qzv_kernel_caps[QZV_CAP_GLOB_CHAS] == 0)
		return;
	// A routing engine about to become master lets go of the routes its
	// sockets cached in public tables.
	if (s->w[QZV_CAP_PMASTER] == 0)
		rt_cleanup_public_clones();
	if (wsr_switchover_callback != nullptr && s->w[QZV_CAP_PBACKUP] != 0)
		wsr_switchover_callback(1);
}

// Compares the snapshot with the live words and cleans up only for what moved, so an unchanged
// role costs just the final log line.
static void do_post_address_change_transition_cleanups(const struct mastership_snapshot *s)
{
	const uint32_t *w = qzv_kernel_caps;
	if (s->w[QZV_CAP_PMASTER] != w[QZV_CAP_PMASTER] || s->w[QZV_CAP_PBACKUP] != w[QZV_CAP_PBACKUP]) {
		log(LOG_DEBUG, "%s:PM(%d,%d), PB(%d,%d) Doing global_switchover_cleanup\n",
		    "do_post_address_change_transition_cleanups", (int)s->w[QZV_CAP_PMASTER], (int)w[QZV_CAP_PMASTER],
		    (int)s->w[QZV_CAP_PBACKUP], (int)w[QZV_CAP_PBACKUP]);
		do_global_chassis_switchover_cleanup();
	}
	// The forwarding-engine peers of a domain whose master flag moved.
	int k = 0, j = 0;
	// k counts the domains that had a master flag before and j those that have one now. Going from
	// {1,0} to {0,1} cleans up both domains but leaves the rate timer alone, as k and j are both
	// 1; going from {1,0} to {0,0} clears the timer.
	for (int d = 0; d < 2; d++) {
		uint32_t was = s->w[QZV_CAP_FE_MASTER0 + d], now = w[QZV_CAP_FE_MASTER0 + d];
		k += was != 0;
		j += now != 0;
		// Losing the overall master word cleans up the peers of both domains, even where the
		// domain's own flag did not change.
		if (was != now || (s->w[QZV_CAP_MASTER] != 0 && w[QZV_CAP_MASTER] == 0)) {
			log(LOG_DEBUG, "%s:pfe_peer_master_vks[%d](%d,%d) cleanup_peers()\n",
			    "do_post_address_change_transition_cleanups", d, (int)was, (int)now);
			if (mastership_cleanup_peers != nullptr)
				mastership_cleanup_peers(d, (uint8_t)now);
		}
	}
	log(LOG_DEBUG, "%s:npfe_peer_master_vks(%d,%d)\n", "do_post_address_change_transition_cleanups", k, j);
	if (k > 0 && j == 0)
		rts_clear_peer_rate_timer();
	else if (k == 0 && j > 0)
		rts_install_peer_rate_timer();
}

// Entry for callers outside this file. snap must hold QZV_CAP_WORDS words copied from
// qzv_kernel_caps before the transition began; a shorter buffer would be read past its end.
void mastership_pre_address_change_cleanups(const uint32_t *snap)
{
	struct mastership_snapshot s;
	memcpy(s.w, snap, sizeof(s.w));
	do_pre_address_change_transition_cleanups(&s);
}

void mastership_post_address_change_cleanups(const uint32_t *snap)
{
	struct mastership_snapshot s;
	memcpy(s.w, snap, sizeof(s.w));
	do_post_address_change_transition_cleanups(&s);
}

static void post_event(const char *name)
{
	eventhandler_invoke<void (*)(void *)>(name);
}

static bool vc_system(void) { return qzv_is_chassis_mc_vc() != 0; }

// Guards the two helpers below, which follow wpf->props without a check of their own. Call them
// only after this has returned true.
static bool bme_tnp(void) { return wpf != nullptr && wpf->props != nullptr && (wpf->props->flags[2] & 0x80) != 0; }

// The management bridge forgets the server role at every change.
static void bme_tnp_server_clear(void)
{
	// Drops only bit 1 and keeps the other flags: 0xff becomes 0xfd.
	wpf->props->flags[3] &= (uint8_t)~0x02;
}

static void bme_tnp_call(int op, uint32_t node)
{
	if (wpf->props->bme_tnp_hook != nullptr)
		wpf->props->bme_tnp_hook(nullptr, op, node);
}

static void mark_peer_switchover(void)
{
	if (tnp_pfe_hooks.set_switchover != nullptr)
		tnp_pfe_hooks.set_switchover(0);
}

// Takes over mastership in a fixed order: platform hook, TNP state, pre-change cleanups, server
// address, post-change cleanups, event. A nonzero return makes mastership_set give up and hand the
// value to its caller; zero lets it go on to common_tail, even where the transition stopped early.
static int become_master(int old, int alive)
{
	struct mastership_snapshot s;
	refresh_timeout = alive;
	snapshot(&s);
	mastership_change_uptime = time_uptime;
	if (rebooting)
		return 1;
	// The local address already names node 1, the node mastership_master_tnp_addr gives the
	// master, so there is no address to move. Only the state is recorded; hooks, cleanups and
	// events are skipped.
	if ((tnp_local_addr & 0x3f) == 1) {
		tnp_set_master_re(1);
		return 0;
	}
	log(LOG_NOTICE, "mastership: routing engine %d becoming master tnp_local_addr:%d\n", qzv_re_slotid,
	    (int)tnp_local_addr);
	struct platform_funcs *f = pfuncs();
	int r = 0;
	if (f == nullptr || f->become_master == nullptr)
		missing_hook("platform_become_master");
	else
		r = f->become_master((int)qzv_product_type);
	if (r != 0) {
		log(LOG_NOTICE, "mastership: returned %d. Failed to become masters \n", r);
		// A hook result of -1 stops the transition but reaches the caller as 0. Other nonzero
		// results are passed on unchanged. In both cases the TNP state and the counter are still
		// untouched.
		return r == -1 ? 0 : r;
	}
	log(LOG_DEBUG, "mastership: \t\trouting engine became master\n");
	tnp_set_master_re(1);
	mastership_acquired++;
	do_pre_address_change_transition_cleanups(&s);
	if (wsr_switchover_callback != nullptr && (old == 0 || vc_system()))
		wsr_switchover_callback(1);
	if (bme_tnp()) {
		bme_tnp_server_clear();
		bme_tnp_call(3, 6);
		bme_tnp_call(1, 1);
	}
	uint32_t server = mastership_master_tnp_addr();
	if (nmchassis_cluster_is_enabled()) {
		// In a cluster the address always comes from the chassis id, even when an sd id is set.
		server = (uint32_t)(tnp_chassis_id & 0x3f) << 24 | 1u;
		if (set_server_tnp_address(server) == 0)
			return 0;
		// Must follow the call above, which finds the interface and link address by looking up the
		// neighbour of the old local address.
		tnp_local_addr = server;
	} else if (set_server_tnp_address(server) == 0) {
		return 0;
	}
	do_post_address_change_transition_cleanups(&s);
	// Runs the global cleanup whenever a primary role is held now, even if the comparison above
	// saw no change in those words.
	if (qzv_kernel_caps[QZV_CAP_PMASTER] != 0 || qzv_kernel_caps[QZV_CAP_PBACKUP] != 0)
		do_global_chassis_switchover_cleanup();
	mark_peer_switchover();
	post_event("transition_to_master");
	return 0;
}

// Gives the server role to the backup node. Returns 0 on every path, so mastership_set never
// reports a failure from here, and common_tail is not run for this state.
static int become_backup(int old)
{
	struct mastership_snapshot s;
	snapshot(&s);
	// Posted before any state changes, so listeners still see the old role.
	post_event("pre_transition_to_backup");
	tnp_set_master_re(0);
	// An engine whose own address is the server address, as wseries_tnp arranges, has no other
	// node to point at, so only the state changes.
	if (tnp_local_addr == tnp_addr_chassis_server)
		return 0;
	if (bme_tnp()) {
		bme_tnp_server_clear();
		bme_tnp_call(3, 1);
	}
	if (set_server_tnp_address(MASTERSHIP_BACKUP_NODE) == 0)
		return 0;
	if (wsr_switchover_callback != nullptr && vc_system())
		wsr_switchover_callback(0);
	log(LOG_DEBUG, "mastership: \t\trouting engine becoming backup\n");
	// Only an engine that was master has anything to give up; coming from state 2 skips the
	// counter, the cleanups and the peer mark.
	if (old == 1) {
		mastership_relinquished++;
		do_post_address_change_transition_cleanups(&s);
		mark_peer_switchover();
	}
	struct platform_funcs *f = pfuncs();
	if (f == nullptr || f->become_backup == nullptr) {
		missing_hook("platform_become_backup");
	} else {
		int r = f->become_backup((int)qzv_product_type, old);
		if (r != 0)
			log(LOG_NOTICE, "platform_become_backup: ret %d", r);
	}
	post_event("transition_to_backup");
	return 0;
}

// The interval hook is called only for a value that differs from the stored one, while the
// mastership hook is told the state each time.
static void common_tail(int v, int alive)
{
	if (alive != refresh_timeout) {
		refresh_timeout = alive;
		platform_master_alive_interval(alive);
	}
	(void)platform_sysctl_mastership(v);
}

bool mastership_declared;   // Giant

// Decodes value, then dispatches. 0, 1 and 2 name states; 3 and up mean master and also pick an
// alive interval; -2 and below apply only to a current master and are negated first; -1 keeps the
// state. On a master whose interval is 21, -5 becomes 5, then state 1 with interval 9; on a
// backup, -5 leaves everything as it is.
int mastership_set(int value)
{
	int old = tnp_master_re;
	int v = value;
	int r = 0;
	int alive = refresh_timeout;
	if (v <= -2)
		v = old == 1 ? -v : old;
	if (v >= 3) {
		r = v;
		v = 1;
		// An interval already above the default of 21 is kept. Otherwise a code above 20 selects
		// 21 and codes 3 to 20 select 9.
		if (refresh_timeout <= ALIVE_DEFAULT)
			alive = r > 20 ? ALIVE_DEFAULT : 9;
	}
	if (v != 0 && v != 1 && v != 2)
		v = old;      // -1 names no state
	// After a panic the state is frozen here; the hand-over then goes through
	// boot_mastership_relinquish, which does not call this function.
	if (panicstr != nullptr)
		return EPERM;
	// r is nonzero when the value carried an interval code, so writing 5 on a current master
	// passes this test and reaches the interval update below.
	if (v == old && r == 0) {
		(void)platform_sysctl_mastership(v);
		return 0;
	}
	// Without a local TNP address there is no neighbour to build a server entry from, so the state
	// is recorded and no address, cleanup or event work is tried.
	if (tnp_local_addr == 0) {
		(void)platform_sysctl_mastership(v);
		tnp_set_master_re(v);
		return 0;
	}
	// A state or interval change that gets this far cancels any relinquish request still waiting.
	mastership_relinquish_pending = 0;
	mastership_relinquish_reason = 0;
	if (v == old) {
		common_tail(v, alive);
		return 0;
	}
	if (v == 1) {
		int e = become_master(old, alive);
		if (e != 0)
			return e;
		common_tail(v, alive);
		return 0;
	}
	if (v == 0)
		return become_backup(old);
	// State 2 keeps the current server address, calls no platform hook and posts no event. Peer
	// cleanups run only when the engine was master.
	struct mastership_snapshot s;
	snapshot(&s);
	tnp_set_master_re(2);
	if (old == 1)
		do_post_address_change_transition_cleanups(&s);
	if (wsr_switchover_callback != nullptr && vc_system())
		wsr_switchover_callback(0);
	return 0;
}

static int sysctl_mastership(SYSCTL_HANDLER_ARGS)
{
	int v = tnp_master_re;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	// A null newptr means the caller only read the value, which sysctl_handle_int has already
	// copied out.
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Cleared on every write, before the outcome is known, so a refused transition leaves it false
	// as well.
	mastership_declared = false;
	return mastership_set(v);
}
SYSCTL_PROC(_hw_re, OID_AUTO, mastership, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_mastership, "I",
    "Mastership state");

static int sysctl_master_alive_interval(SYSCTL_HANDLER_ARGS)
{
	int v = refresh_timeout;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Writing 0 asks for the default: with 9 in force it stores 21 and tells the platform. If the
	// interval is already 0, it stays 0 and no hook is called.
	if (v == 0 && refresh_timeout != 0)
		v = ALIVE_DEFAULT;
	if (v != refresh_timeout) {
		refresh_timeout = v;
		platform_master_alive_interval(v);
	}
	return 0;
}
SYSCTL_PROC(_hw_re, OID_AUTO, master_alive_interval, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_master_alive_interval, "I", "Master alive interval");

// Stores any integer as given, without a range check or a call to the platform.
static int mastership_keepalive_change(SYSCTL_HANDLER_ARGS)
{
	int v = mastership_keepalive;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	mastership_keepalive = v;
	if (mastership_debug)
		log(LOG_DEBUG, "mastership: keepalive %d secs\n", v);
	return 0;
}
SYSCTL_PROC(_hw_re, OID_AUTO, mastership_keepalive, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    mastership_keepalive_change, "I", "Mastership keepalive interval");

SYSCTL_INT(_hw_re, OID_AUTO, mastership_debug, CTLFLAG_RW, &mastership_debug, 0, "Mastership debug level");
SYSCTL_INT(_hw_re, OID_AUTO, mastership_chg_in_progress, CTLFLAG_RW, &mastership_chg_in_progress, 0,
    "Mastership change in progress");
SYSCTL_INT(_hw_re, OID_AUTO, mastership_chg_pending, CTLFLAG_RW, &mastership_chg_pending, 0,
    "Mastership change pending flag");
SYSCTL_INT(_hw_re, OID_AUTO, failover_on_diskfail, CTLFLAG_RW, &failover_on_diskfail, 0,
    "Enable failover on hard disk failure");
SYSCTL_INT(_hw_re, OID_AUTO, mastership_acquired, CTLFLAG_RW, &mastership_acquired, 0, "Mastership Toggle Counter");
SYSCTL_INT(_hw_re, OID_AUTO, mastership_relinquished, CTLFLAG_RW, &mastership_relinquished, 0,
    "Mastership Toggle Counter");
SYSCTL_INT(_hw_re, OID_AUTO, mtoggle_reason_code, CTLFLAG_RW, &mtoggle_reason_code, 0, "Mastership Toggle Reason");
SYSCTL_STRING(_hw_re, OID_AUTO, mtoggle_timestamp, CTLFLAG_RW, mtoggle_timestamp, sizeof(mtoggle_timestamp),
    "Timestamp of last switch");

// The server TNP address: stored, old neighbours removed, and a local
// neighbour added on the unit of the local address; 1 when done.
int set_server_tnp_address(uint32_t address)
{
	// This entry supplies the interface, MTU and link address for the server's entry, so it is
	// looked up before anything changes. A 0 return from here or from the capability test leaves
	// the old server address in place.
	struct tnp_neighbor *local = tnp_neighbor_lookup(tnp_local_addr, nullptr);
	if (local == nullptr || local->ifl == nullptr)
		return 0;
	if (!platform_re_tnp_server_capable())
		return 0;
	// In this mode only the six-bit node number is kept: 0x02000001 becomes 1. The full stack
	// address is built later by set_vc_server_tnp_address.
	if (qzv_kernel_caps[QZV_CAP_MC_VC] != 0)
		address &= 0x3f;
	uint32_t old = tnp_addr_chassis_server;
	tnp_addr_chassis_server = address;
	// The sockets of the old server's internal address lose their peer.
	if (old != 0)
		rt_cleanup_iri_sockets(RT_TABLE_PRIVATE_IRI, in_addr{ htobe32_k(0x80000000u | old) });
	// Rebuilds the address around the sd id, keeping only the node bits and bits 16 to 23 of the
	// input. With id 5, node 1 gives 0x3e000501. Zero stays zero, meaning no server.
	if (sd_id_set() && address != 0)
		tnp_addr_chassis_server = 0x3e000000u | ((uint32_t)qzv_sd_qvx_id << 8 & 0x1fff) | (address & 0x3f) |
		    (address & 0x00ff0000u);
	address = tnp_addr_chassis_server;
	log(LOG_INFO, "setting server address to 0x%08X\n", address);
	// The old server address is no longer ours either.
	const uint32_t gone[2] = { old, address };
	for (uint32_t a : gone) {
		// The local address is skipped because deleting its entry would remove the one local
		// points to, which is still used below.
		if (a == 0 || a == tnp_local_addr)
			continue;
		// One address can have several entries, since the key also holds MTU and hop count, so the
		// lookup repeats until it finds none.
		for (struct tnp_neighbor *n; (n = tnp_neighbor_lookup(a, nullptr)) != nullptr;)
			tnp_neighbor_delete(n);
	}
	struct ifl_t *ifl = local->ifl;
	struct iff_t *iff = iff_find(ifl, AF_TNP);
	// By now the new address is stored and the old neighbours are gone, so a 0 return from here
	// does not mean that nothing changed.
	if (iff == nullptr) {
		log(LOG_CRIT, "tnp family not configured for ifl %s.%d\n", ifl->ifl_dev->ifd_name, (int)ifl->ifl_subunit);
		return 0;
	}
	if (address != 0) {
		// Starting value only: the sd id case replaces it, and otherwise tnp_chassis_hopcount may
		// adjust it through the pointer.
		uint8_t hop = (iff->iff_flags & 1) ? 0 : 1;
		if (sd_id_set())
			hop = get_hopcount_for_qvx(ifl, iff);
		else
			tnp_chassis_hopcount(ifl, &hop);
		struct tnp_nbr_key key = { local->mtu, hop, address };
		// Offset 6 in an Ethernet header is the source address, so the server entry carries the
		// same link address as the local one.
		tnp_neighbor_add(&key, 0, local->ether_hdr + 6, 0, ifl, 1);
		tnp_hello_send_synchronous(ifl);
	}
	if (qzv_kernel_caps[QZV_CAP_MC_VC] != 0)
		(void)set_vc_server_tnp_address(address);
	return 1;
}

// Address 0 means none and ends the loop before any lookup.
static void delete_neighbors_of(uint32_t address)
{
	for (struct tnp_neighbor *n; address != 0 && (n = tnp_neighbor_lookup(address, nullptr)) != nullptr;)
		tnp_neighbor_delete(n);
}

// The stack's global server address, beside the member's own.
int set_vc_server_tnp_address(uint32_t address)
{
	// Outside this mode, or before the member has its own address, nothing is touched and 0 is
	// returned.
	if (!tnp_vc_tnp_mode() || tnp_vc_local_addr == 0)
		return 0;
	struct tnp_neighbor *local = tnp_neighbor_lookup(tnp_vc_local_addr, nullptr);
	if (local == nullptr || local->ifl == nullptr)
		return 0;
	delete_neighbors_of(tnp_vc_server_addr);
	// Zero withdraws the stack's server address. The old neighbours have just been deleted, so
	// clearing the variable completes it and counts as success.
	if (address == 0) {
		tnp_vc_server_addr = 0;
		return 1;
	}
	uint32_t a;
	// Without an sd id the top bits come from this chassis: address 0x00020103 on chassis 2 gives
	// 0x02020103.
	if (sd_id_set())
		a = 0x3e000000u | ((uint32_t)qzv_sd_qvx_id << 8 & 0x1fff) | (address & 0x3f) | (address & 0x00ff0000u);
	else
		a = (address & 0x00ff0000u) | (address & 0x1f00) | (address & 0x3f) |
		    ((uint32_t)tnp_chassis_id << 24 & 0x3f000000u);
	tnp_vc_server_addr = a;
	log(LOG_INFO, "setting vc global server address to 0x%08x\n", a);
	delete_neighbors_of(a);
	struct tnp_nbr_key key = { local->mtu, 1, a };
	(void)tnp_neighbor_add(&key, 0, local->ether_hdr + 6, 0, local->ifl, 1);
	return 1;
}

// hw.re.wseries_tnp: a lone engine addresses itself as the chassis master
// on lo0's internal unit.
static constexpr uint32_t LO0_IRI_UNIT = 0x8000;
static int wseries_tnp_value;

static int wseries_tnp(SYSCTL_HANDLER_ARGS)
{
	int v = wseries_tnp_value;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// In a cluster or with an sd id the addressing is left alone, yet the value is still stored
	// and the state still becomes master.
	if (!nmchassis_cluster_is_enabled() && !sd_id_set()) {
		struct ifd_t *ifd = ifd_find("lo0", 3);
		struct ifl_t *ifl = ifd != nullptr ? ifl_find(ifd, LO0_IRI_UNIT) : nullptr;
		// Returns before wseries_tnp_value is written, so a failed request does not show up in
		// later reads.
		if (ifl == nullptr)
			return ENOENT;
		if (v != 0) {
			tnp_addr_chassis_server = mastership_master_tnp_addr();
			if (tnp_neighbor_lookup(tnp_addr_chassis_server, ifl) == nullptr) {
				static const uint8_t no_mac[6] = {};
				struct tnp_nbr_key key = { 1500, 1, tnp_addr_chassis_server };
				(void)tnp_neighbor_add(&key, 0, no_mac, 0, ifl, 1);
			}
			// With local and server address equal and ending in node 1, later calls of
			// become_master and become_backup take their short paths and change only the state.
			tnp_local_addr = tnp_addr_chassis_server;
		} else {
			if (struct tnp_neighbor *n = tnp_neighbor_lookup(tnp_addr_chassis_server, ifl))
				tnp_neighbor_delete(n);
			// A zero local address makes mastership_set record states without address work.
			tnp_local_addr = 0;
		}
	}
	wseries_tnp_value = v;
	// Sets the state directly rather than through mastership_set, so no platform hook runs and no
	// event is posted.
	tnp_set_master_re(1);
	return 0;
}
SYSCTL_PROC(_hw_re, OID_AUTO, wseries_tnp, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, wseries_tnp, "I",
    "W-series TNP addressing");

// Pending work for the return-to-user path; the work itself does nothing
// on this product line.
void mastership_relinquish(uint32_t reason)
{
	mastership_relinquish_pending = 1;
	// The first nonzero reason is kept: requests with 3 and then 5 leave 3 until mastership_set
	// clears it.
	if (mastership_relinquish_reason == 0)
		mastership_relinquish_reason = reason;
}

void mastership_relinquish_work(uint32_t, int) {}
void mastership_refresh_work(void) { mastership_refresh_pending = 0; }
// The keepalive refresh timeout: never armed for this product line.
void mastership_refresh(void *) {}

// Runs with Giant held by mastership_relinquish_fn. The platform hook is called whether or not
// this engine is master, so the hook has to cope with both.
void boot_mastership_relinquish(void)
{
	if (mastership_debug)
		log(LOG_DEBUG, "%s", "boot_mastership_relinquish");
	if (qzv_kernel_caps[QZV_CAP_MASTER] != 0)
		mastership_relinquish_work(3, 0);
	struct platform_funcs *f = pfuncs();
	if (f == nullptr || f->boot_mastership_relinquish_fn == nullptr)
		missing_hook("platform_boot_mastership_relinquish");
	else
		f->boot_mastership_relinquish_fn((int)qzv_product_type);
}

static void mastership_relinquish_fn(void *, int, int, struct trapframe *)
{
	// The debugger can also be entered by hand; without a panic the engine keeps its role.
	if (panicstr == nullptr) {
		log(LOG_ERR, "###Not a panic, mastership retained\n");
		return;
	}
	log(LOG_ERR, "###Entering boot mastership relinquish phase\n");
	mtx_lock(&Giant);
	boot_mastership_relinquish();
	mtx_unlock(&Giant);
}

static void mastership_relinquish_conf(void *)
{
	EVENTHANDLER_REGISTER(kern_debug_start, mastership_relinquish_fn, nullptr, EVENTHANDLER_PRI_ANY);
}
SYSINIT(mastership_relinquish_conf, SI_SUB_INTRINSIC, SI_ORDER_ANY, mastership_relinquish_conf, nullptr);

// The mastership work posted for the return to user mode, under Giant.
static void mastership_userret_work(void)
{
	// The flags are tested before Giant is taken, so a return to user mode with nothing pending
	// does not touch the lock.
	if (mastership_refresh_pending) {
		mtx_lock(&Giant);
		mastership_refresh_work();
		mtx_unlock(&Giant);
	}
	if (mastership_relinquish_pending) {
		mtx_lock(&Giant);
		mastership_relinquish_work(0, 1);
		mtx_unlock(&Giant);
	}
}

// The mastership's hooks in the kernel and the chassis transport.
static void mastership_hooks_install(void *)
{
	// The return path and the TNP code reach this file through these two pointers.
	userret_driver_work = mastership_userret_work;
	tnp_server_address_set = set_server_tnp_address;
}
SYSINIT(mastership_hooks, SI_SUB_INTRINSIC, SI_ORDER_ANY, mastership_hooks_install, nullptr);

static void taskqueue_define_mastership(void *)
{
	// The last argument is the address of the queue variable, which taskqueue_thread_enqueue uses
	// to find and wake the queue's threads.
	taskqueue_mastership = taskqueue_create("mastership", 1, taskqueue_thread_enqueue, &taskqueue_mastership);
	TASK_INIT(&mastership_comp_task, 0, rnh_comp_handle_pending_work, nullptr);
	TASK_INIT(&mastership_noref_task, 0, rnh_noref_work, nullptr);
	// Threads start only after both tasks are initialised. A single thread keeps the tasks from
	// running side by side.
	if (taskqueue_mastership != nullptr)
		taskqueue_start_threads(&taskqueue_mastership, 1, 92, "%s taskq", "mastership");
}
SYSINIT(taskqueue_mastership, SI_SUB_CONFIGURE, SI_ORDER_SECOND, taskqueue_define_mastership, nullptr);

static void mastership_init(void *)
{
	struct platform_funcs *f = pfuncs();
	if (f == nullptr || f->mastership_init_fn == nullptr)
		missing_hook("platform_mastership_init");
	else
		f->mastership_init_fn((int)qzv_product_type);
}
// Ordered after the queue's SI_ORDER_SECOND in the same subsystem, so the mastership queue has
// been set up before the platform's init hook runs.
SYSINIT(mastership_init, SI_SUB_CONFIGURE, SI_ORDER_ANY, mastership_init, nullptr);
