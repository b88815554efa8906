// Between the ifstate chain and its readers: the staggered wake-up daemon
// "wkupdaemon", which wakes queued sockets in batches while the load is
// low; the "ifstate notify" thread, which delivers the wake-ups the chain
// only marks; and the dump hold, which keeps peers still while an outside
// dump runs.
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/net/netisr.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/sbuf.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct rts_kern_wakeup_stats wkstats;   // no lock: statistics only
int rts_kern_wakeup_load = 25;
int rts_kern_wakeup_count = 20;
int rts_kern_wakeup_debug;
int rts_wakeup_delay = 10;
int rts_ifs_dump_wait_time = 50;
struct proc *ifs_client_notify_proc;   // Giant
int rts_delayed_wakeup_kill;

namespace {

struct rts_kern_wakeup_entry {
	struct socket *so;
	TAILQ_ENTRY(rts_kern_wakeup_entry) link;
};
TAILQ_HEAD(wkup_head, rts_kern_wakeup_entry);

// wkup_lock guards wkup_list and the clients' queued flags; it is taken
// before a socket's receive-buffer lock.
struct mtx wkup_lock;
struct wkup_head wkup_list = TAILQ_HEAD_INITIALIZER(wkup_list);
bool wkup_ready;
int wkupd_needed;
struct proc *wkupproc;
int client_notify_chan;
constexpr int FORCE_AFTER_SKIPS = 20;

struct rts_ifstate_client *client_of(struct socket *so)
{
	routecb_t *rtcb = sotortcb(so);
	return rtcb != nullptr ? rtcb->rtcb_client : nullptr;
}

void wake_socket(struct socket *so)
{
	SOCKBUF_LOCK(&so->so_rcv);
	if (sb_notify(&so->so_rcv))
		sowakeup(so, &so->so_rcv);
	else
		SOCKBUF_UNLOCK(&so->so_rcv);
}

// With wkup_lock held.
void rts_kern_wakeup_free(struct rts_kern_wakeup_entry *e)
{
	if (rts_kern_wakeup_debug)
		log(LOG_INFO, "%s: Removing socket %p from list count %d\n", "rts_kern_wakeup_free", (void *)e->so,
		    (int)wkstats.queued);
	wkstats.queued--;
	struct rts_ifstate_client *cl = client_of(e->so);
	if (cl != nullptr)
		cl->rts_ifcl_flags &= ~IFCL_FLAG_WKUPD_QUEUED;
	TAILQ_REMOVE(&wkup_list, e, link);
	bzero(e, sizeof(*e));
	free(e, M_TEMP);
}

void wkupd(void)
{
	if (!rts_delayed_wakeup)
		kthread_exit(0);
	rts_kern_wakeup_setup();
	bool force = false;
	int skips = 0;
	for (;;) {
		if (rts_kern_wakeup_debug)
			log(LOG_INFO, "%s: start scan avg %d fscale %ld load %d\n", "wkupd", (int)averunnable.ldavg[0],
			    averunnable.fscale, rts_kern_wakeup_load);
		wkstats.runs++;
		int woken = 0;
		if (force || rts_kern_wakeup_check()) {
			woken = rts_kern_wakeup_scan(1);
			skips = 0;
		} else {
			if (rts_kern_wakeup_debug)
				log(LOG_INFO, "%s: skipping list\n", "wkupd");
			wkstats.skipped++;
		}
		int timo;
		if (rts_kern_wakeup_check())
			timo = woken > rts_kern_wakeup_count ? hz : hz * 10;
		else if (skips++ > FORCE_AFTER_SKIPS) {
			force = true;
			continue;
		} else
			timo = hz;
		if (timo > 0)
			tsleep(&wkupd_needed, PWAIT, "psleep", timo);
		force = false;
	}
}

struct kproc_desc wkupd_kp = {"wkupdaemon", wkupd, &wkupproc};

void rts_ifstate_client_notify(void *)
{
	if (!debug_mpsafenet)
		mtx_lock(&Giant);
	while (!rts_delayed_wakeup_kill) {
		for (struct rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next) {
			if (cl->rts_ifcl_flags & IFCL_FLAG_WAKEUP_PENDING) {
				rts_ifstate_client_wakeup(cl);
				cl->rts_ifcl_flags &= ~IFCL_FLAG_WAKEUP_PENDING;
			}
		}
		if (rts_delayed_wakeup_kill)
			break;
		tsleep(&client_notify_chan, PWAIT, "client notify", rts_wakeup_delay > 0 ? rts_wakeup_delay : 1);
	}
	rts_services.async_wakeup_supported = 0;
	ifs_client_notify_proc = nullptr;
	rts_delayed_wakeup_kill = 0;
	rts_ifs_client_async_wakeup = 0;
	if (!debug_mpsafenet)
		mtx_unlock(&Giant);
	kthread_exit(0);
}

int sysctl_wakeup_stats(SYSCTL_HANDLER_ARGS)
{
	struct sbuf *sb = sbuf_new(nullptr, nullptr, 128, SBUF_AUTOEXTEND);
	if (sb == nullptr)
		return ENOMEM;
	sbuf_printf(sb, "\nWakeup Stats:  \n");
	sbuf_printf(sb, "wkupd run           %d\n", (int)wkstats.runs);
	sbuf_printf(sb, "Wakeups skipped     %d\n", (int)wkstats.skipped);
	sbuf_printf(sb, "Wakeups queued      %d\n", (int)wkstats.queued);
	sbuf_printf(sb, "Wakeups compressed  %d\n", (int)wkstats.compressed);
	sbuf_finish(sb);
	int error = SYSCTL_OUT(req, sbuf_data(sb), (size_t)sbuf_len(sb) + 1);
	sbuf_delete(sb);
	return error;
}

} // namespace

// The daemon exists only when the tunable enables it at boot (it would end
// at once otherwise).
static void wkupd_start(void *)
{
	if (!rts_delayed_wakeup)
		return;
	// The queue is ready before the daemon first runs.
	rts_kern_wakeup_setup();
	kproc_start(&wkupd_kp);
}
SYSINIT(wkupd_kproc, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, wkupd_start, nullptr);

SYSCTL_INT(_net, OID_AUTO, delayed_wakeup_load, CTLFLAG_RW, &rts_kern_wakeup_load, 0,
    "throttle waking up at this load average");
SYSCTL_INT(_net, OID_AUTO, delayed_wakeup_count, CTLFLAG_RW, &rts_kern_wakeup_count, 0,
    "number of consumers to wakeup");
SYSCTL_INT(_net, OID_AUTO, delayed_wakeup_debug, CTLFLAG_RW, &rts_kern_wakeup_debug, 0, "debug delayed wakup");
SYSCTL_PROC(_net, OID_AUTO, delayed_wakeup_stats, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_wakeup_stats,
    "A", "wakeup stats");
SYSCTL_NODE(_debug, OID_AUTO, ifs, CTLFLAG_RW, nullptr, "ifstate");
SYSCTL_INT(_debug_ifs, OID_AUTO, rts_wakeup_delay, CTLFLAG_RW, &rts_wakeup_delay, 0, "delay client wakeup");
SYSCTL_INT(_net, OID_AUTO, rts_delayed_wakeup_kill, CTLFLAG_RW, &rts_delayed_wakeup_kill, 0,
    "kill rtsock ifstate delayed wakeup");
SYSCTL_INT(_net, OID_AUTO, rts_ifs_dump_wait_time, CTLFLAG_RW, &rts_ifs_dump_wait_time, 0,
    "Time to poll for dump to finish");

void rts_kern_wakeup_setup(void)
{
	if (wkup_ready)
		return;
	mtx_init(&wkup_lock, "wkup_list lock", nullptr, MTX_DEF);
	TAILQ_INIT(&wkup_list);
	wkup_ready = true;
}

int rts_kern_wakeup_check(void)
{
	long scale = averunnable.fscale > 0 ? averunnable.fscale : FSCALE;
	unsigned load = (unsigned)(averunnable.ldavg[0] / (unsigned long)scale);
	return load < (unsigned)rts_kern_wakeup_load;
}

void rts_kern_wakeup_enq(struct socket *so)
{
	struct rts_ifstate_client *cl = client_of(so);
	if (cl != nullptr && (cl->rts_ifcl_flags & IFCL_FLAG_WKUPD_QUEUED)) {
		wkstats.compressed++;
		return;
	}
	auto *e = (struct rts_kern_wakeup_entry *)malloc(sizeof(struct rts_kern_wakeup_entry), M_TEMP,
	    M_NOWAIT | M_ZERO);
	if (e == nullptr || !wkup_ready) {
		if (e == nullptr)
			log(LOG_ERR, "%s: Unable to allocate memory..\n", "rts_kern_wakeup_socket_add");
		free(e, M_TEMP);
		wake_socket(so);
		return;
	}
	e->so = so;
	wkstats.queued++;
	if (rts_kern_wakeup_debug)
		log(LOG_INFO, "%s: Adding socket %p to list count %d\n", "rts_kern_wakeup_socket_add", (void *)so,
		    (int)wkstats.queued);
	mtx_lock(&wkup_lock);
	TAILQ_INSERT_TAIL(&wkup_list, e, link);
	if (cl != nullptr)
		cl->rts_ifcl_flags |= IFCL_FLAG_WKUPD_QUEUED;
	mtx_unlock(&wkup_lock);
	if (rts_kern_wakeup_check())
		wakeup(&wkupd_needed);
}

void rts_kern_socket_close(struct socket *so)
{
	if (!wkup_ready)
		return;
	if (rts_kern_wakeup_debug)
		log(LOG_INFO, "%s: socket delete %p\n", "rts_kern_socket_close", (void *)so);
	mtx_lock(&wkup_lock);
	struct rts_kern_wakeup_entry *e;
	TAILQ_FOREACH(e, &wkup_list, link) {
		if (e->so == so) {
			rts_kern_wakeup_free(e);
			break;
		}
	}
	mtx_unlock(&wkup_lock);
}

// One scan of the daemon: wakes queued sockets in arrival order, stopping
// after the wake-up for which more than rts_kern_wakeup_count were woken
// before it. Returns how many it woke.
int rts_kern_wakeup_scan(int)
{
	if (!wkup_ready)
		return 0;
	int woken = 0;
	mtx_lock(&wkup_lock);
	struct rts_kern_wakeup_entry *e;
	while ((e = TAILQ_FIRST(&wkup_list)) != nullptr) {
		struct socket *so = e->so;
		bool last = woken > rts_kern_wakeup_count;
		wake_socket(so);
		rts_kern_wakeup_free(e);
		woken++;
		if (last)
			break;
	}
	mtx_unlock(&wkup_lock);
	return woken;
}

int rts_ifstate_client_notify_create(void)
{
	if (!rts_services.async_wakeup_supported || ifs_client_notify_proc != nullptr)
		return 0;
	int error = kthread_create(rts_ifstate_client_notify, nullptr, &ifs_client_notify_proc, 0, 0, "ifstate notify");
	if (error != 0) {
		log(LOG_ERR, "%s: fork failed\n", "rts_ifstate_client_notify_create");
		return error;
	}
	rts_ifs_client_async_wakeup = 1;
	return 0;
}

void rts_ifstate_dump_listener(int state, int flags, void *, void *)
{
	if ((flags & 1) == 0)
		return;
	if (state == 1) {
		log(LOG_DEBUG, "%s: Ifstate sensitive kernel dump starting..\n", "rts_ifstate_dump_listener");
		rts_ifstate_dump_in_progress = 1;
		bzero(rts_ifsds_stats, sizeof(rts_ifsds_stats));
		return;
	}
	log(LOG_DEBUG, "%s: Ifstate sensitive kernel dump ending..\n", "rts_ifstate_dump_listener");
	log(LOG_DEBUG, "%s:during dump open=0x%x, close=0x%x, getnext=0x%x, enq=0x%x, vetoed=0x%x\n",
	    "rts_ifstate_dump_listener", rts_ifsds_stats[0], rts_ifsds_stats[1], rts_ifsds_stats[2], rts_ifsds_stats[3],
	    rts_ifsds_stats[4]);
	rts_ifstate_dump_in_progress = 0;
	wakeup(&rts_ifstate_dump_in_progress);
}

int rts_ifstate_wait_dump_end(int arg)
{
	if (!rts_ifstate_dump_in_progress)
		return arg;
	int error = 0;
	while (rts_ifstate_dump_in_progress) {
		error = tsleep(&rts_ifstate_dump_in_progress, PWAIT | PCATCH, "ifstate_dump_end", rts_ifs_dump_wait_time);
		if (error != 0 && error != EWOULDBLOCK)
			break;
	}
	return error;
}
