// The delayed-execution daemon: composites whose token lists or derived
// next hops must be redone wait on two queues, and a kernel process works
// through them in slices, one of each in turn, yielding to other threads
// and holding back while too many delayed releases wait for the ifstate
// clients. A replica only queues; it works once it is master.
//
// Locks: Giant guards the queues; the daemon holds it except while it
// sleeps.
#include "sys/net/composite/rnh_comp_delayed.h"

#include "sys/net/composite/rnh_comp.h"
#include "sys/net/composite/rnh_comp_pending.h"
#include "sys/net/composite/rnh_comp_token.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct rnh_comp_queue token_comp_queue, derived_comp_queue;
int delayed_td_exec_ticks = 50;
int delayed_td_sleep_ticks = 10;
int delayed_exec_wakeup;

namespace {

constexpr int PRI_CONDSLEEP = 104;
constexpr int BACKOFF_TICKS = 100;
constexpr int SLICE_YIELDS = 5;

struct proc *delayed_execd_proc;

struct rnh_t **next_of(const struct rnh_comp_queue *q, struct rnh_t *nh)
{
	struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(nh);
	return q == &token_comp_queue ? &b->tokq_next : &b->derq_next;
}
struct rnh_t **prev_of(const struct rnh_comp_queue *q, struct rnh_t *nh)
{
	struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(nh);
	return q == &token_comp_queue ? &b->tokq_prev : &b->derq_prev;
}

bool is_replica() { return rnh_is_replicated(); }

uint32_t outstanding()
{
	return rnhc_stats.requested - rnhc_stats.completed;
}

} // namespace

bool rnh_comp_queued(const struct rnh_comp_queue *q, struct rnh_t *nh)
{
	return nh != nullptr && (q->first == nh || *prev_of(q, nh) != nullptr);
}

int rnh_comp_queue_append(struct rnh_comp_queue *q, struct rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE)
		return EINVAL;
	if (rnh_comp_queued(q, nh))
		return 0;
	*next_of(q, nh) = nullptr;
	*prev_of(q, nh) = q->last;
	if (q->last != nullptr)
		*next_of(q, q->last) = nh;
	else
		q->first = nh;
	q->last = nh;
	return 0;
}

void rnh_comp_queue_remove(struct rnh_comp_queue *q, struct rnh_t *nh)
{
	if (!rnh_comp_queued(q, nh))
		return;
	struct rnh_t *next = *next_of(q, nh), *prev = *prev_of(q, nh);
	if (prev != nullptr)
		*next_of(q, prev) = next;
	else
		q->first = next;
	if (next != nullptr)
		*prev_of(q, next) = prev;
	else
		q->last = prev;
	*next_of(q, nh) = *prev_of(q, nh) = nullptr;
}

void rnh_comp_queues_leave(struct rnh_t *nh)
{
	rnh_comp_queue_remove(&token_comp_queue, nh);
	rnh_comp_queue_remove(&derived_comp_queue, nh);
}

int rnh_comp_del_update_token_list(struct rnh_t *nh)
{
	struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(nh);
	struct comp_token_list *old = b->rnh_comp_token_list;
	b->rnh_comp_token_list = nullptr;
	struct comp_token_list *lend = old;
	int error = rnh_comp_build_token_list(nh, nullptr, &lend);
	if (error != 0) {
		b->rnh_comp_token_list = old;
		return error;
	}
	if (lend == nullptr || b->rnh_comp_token_list == old)
		return 0;   // the same forwarding next hops: the old list stays
	rnh_selective_change(nh, ifstate_all_clients_mask);
	return rnh_comp_delay_unref_token(nh, old);
}

int delayed_exec_backoff(void)
{
	if (rt_nh_max_delayed_unrefs == 0)
		return 0;
	uint32_t high = (uint32_t)((uint64_t)rt_nh_max_delayed_unrefs * 97 / 100);
	return outstanding() >= high ? 1 : 0;
}

int delayed_exec_work_one(void)
{
	int done = 0;
	if (struct rnh_t *nh = token_comp_queue.first) {
		rnh_comp_queue_remove(&token_comp_queue, nh);
		int error = rnh_comp_del_update_token_list(nh);
		if (error != 0)
			log(LOG_ERR, "%s: token list update of composite %u failed: %d\n", "delayed_execd", nh->rnh_index,
			    error);
		done++;
	}
	if (struct rnh_t *nh = derived_comp_queue.first) {
		rnh_comp_queue_remove(&derived_comp_queue, nh);
		int error = rnh_comp_update_derived_nhs_for_event(nh);
		if (error != 0)
			log(LOG_ERR, "%s: derived update of composite %u failed: %d\n", "delayed_execd", nh->rnh_index, error);
		done++;
	}
	return done;
}

namespace {

// Sleeps for ticks without the lock; whether this engine became a replica.
bool rest(int ticks_to_sleep)
{
	mtx_unlock(&Giant);
	pause("timedsleep", ticks_to_sleep);
	mtx_lock(&Giant);
	return is_replica();
}

void delayed_execd(void)
{
	token_comp_queue = {};
	derived_comp_queue = {};
	mtx_lock(&Giant);
	for (;;) {
		while (is_replica())
			msleep(&delayed_exec_wakeup, &Giant, PRI_CONDSLEEP, "condsleep", 0);
		int start = ticks;
		uint32_t low = (uint32_t)((uint64_t)rt_nh_max_delayed_unrefs * 90 / 100);
		if (token_comp_queue.first == nullptr && derived_comp_queue.first == nullptr) {
			msleep(&delayed_exec_wakeup, &Giant, PRI_CONDSLEEP, "condsleep", 0);
			continue;
		}
		bool again = false;
		while (!again && (token_comp_queue.first != nullptr || derived_comp_queue.first != nullptr)) {
			if (ticks - start >= delayed_td_exec_ticks) {
				for (int i = 0; i < SLICE_YIELDS && !again; i++) {
					if (!sched_runnable() || rest(delayed_td_sleep_ticks))
						again = true;
				}
				again = true;
				break;
			}
			if (delayed_exec_backoff()) {
				bool rep = rest(BACKOFF_TICKS);
				while (!rep && rt_nh_max_delayed_unrefs != 0 && outstanding() >= low)
					rep = rest(BACKOFF_TICKS);
				again = true;
				break;
			}
			delayed_exec_work_one();
		}
	}
}

struct kproc_desc delayed_execd_kp = {"delayedexecd", delayed_execd, &delayed_execd_proc};

// Only platforms that use composite tokens or derived next hops run it.
void start_delayed_execd(void *)
{
	if (rnh_comp_token_hooks.mode == 0 && !rnh_comp_token_hooks.derived && !rnh_comp_token_hooks.tokens &&
	    wpf_derived_nh_alloc == nullptr)
		return;
	kproc_start(&delayed_execd_kp);
}

} // namespace

void delayed_exec_kick(void) { wakeup(&delayed_exec_wakeup); }

namespace {

// Master now: what a backup deferred is redone.
void rnh_comp_handle_pending_work(void *)
{
	if (rnh_comp_pending_list.head != nullptr)
		rnh_comp_handle_pending_list();
	delayed_exec_kick();
}

void delayed_exec_events(void *)
{
	eventhandler_register(nullptr, "transition_to_master", eventhandler_fn(rnh_comp_handle_pending_work), nullptr,
	    EVENTHANDLER_PRI_ANY);
}

} // namespace

SYSINIT(delayed_exec_events, SI_SUB_INTRINSIC, SI_ORDER_ANY, delayed_exec_events, nullptr);

SYSINIT(delayedexecd_sys_init, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, start_delayed_execd, nullptr);
SYSCTL_INT(_net, OID_AUTO, delayed_thread_exec_ticks, CTLFLAG_RW, &delayed_td_exec_ticks, 0,
    "number of ticks delayed thread runs");
SYSCTL_INT(_net, OID_AUTO, delayed_thread_sleep_ticks, CTLFLAG_RW, &delayed_td_sleep_ticks, 0,
    "number of ticks delayed thread sleeps");
