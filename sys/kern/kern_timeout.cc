// Callouts: the least timer the sleep queues, the load average and the
// scheduler need, behind the callout interface, until the callwheel and the
// clock software interrupt arrive. Pending callouts sit on one list sorted
// by due tick. The clock tick runs the due ones through the callwheel's
// per-tick hook; before the clock interrupt is running, the idle thread
// keeps `ticks` with the machine clock and idles until the earliest
// deadline.
#include "sys/callout.h"
#include "sys/arm/include/cpufunc.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"

static TAILQ_HEAD(callout_list, callout) callout_pending_list = TAILQ_HEAD_INITIALIZER(callout_pending_list);
static struct mtx callout_lock;

static void callout_lock_init(void *)
{
	mtx_init(&callout_lock, "callout", nullptr, MTX_SPIN | MTX_RECURSE);
	callout_tick_fn = callout_process;
}
SYSINIT(callout_lock, SI_SUB_LOCK, SI_ORDER_FIRST, callout_lock_init, nullptr);

// Ticks follow the machine clock until a clock interrupt counts them: once
// anyone else has moved the count, it is theirs.
static bool ticks_are_ours = true;
static int ticks_set;

void callout_tick_update(void)
{
	if (!ticks_are_ours)
		return;
	if (ticks != ticks_set) {
		ticks_are_ours = false;
		return;
	}
	uint64_t tick_ns = 1000000000ull / (uint64_t)hz;
	int now = (int)(cpu_uptime_ns() / tick_ns);
	if (now - ticks > 0)
		ticks = now;
	ticks_set = ticks;
}

void callout_init(struct callout *c, int mpsafe)
{
	bzero(c, sizeof(*c));
	if (mpsafe)
		c->c_flags = CALLOUT_RETURNUNLOCKED;
	else
		c->c_mtx = &Giant;
}

void callout_init_mtx(struct callout *c, struct mtx *mtx, int flags)
{
	bzero(c, sizeof(*c));
	c->c_mtx = mtx;
	c->c_flags = flags & CALLOUT_RETURNUNLOCKED;
}

// Due ticks compare by signed difference, so the order survives a wrap.
static void callout_insert(struct callout *c)
{
	struct callout *n;
	TAILQ_FOREACH(n, &callout_pending_list, c_links)
		if (n->c_time - c->c_time > 0)
			break;
	if (n != nullptr)
		TAILQ_INSERT_BEFORE(n, c, c_links);
	else
		TAILQ_INSERT_TAIL(&callout_pending_list, c, c_links);
}

int callout_reset(struct callout *c, int to_ticks, void (*func)(void *), void *arg)
{
	int cancelled = 0;
	mtx_lock_spin(&callout_lock);
	callout_tick_update();
	if (c->c_flags & CALLOUT_PENDING) {
		TAILQ_REMOVE(&callout_pending_list, c, c_links);
		cancelled = 1;
	}
	if (to_ticks <= 0)
		to_ticks = 1;
	c->c_arg = arg;
	c->c_func = func;
	c->c_flags |= CALLOUT_ACTIVE | CALLOUT_PENDING;
	c->c_time = ticks + to_ticks;
	callout_insert(c);
	mtx_unlock_spin(&callout_lock);
	return cancelled;
}

// Callouts run to completion in the idle thread before any other thread
// runs, so a stop never finds one running and a drain never waits.
int _callout_stop_safe(struct callout *c, int)
{
	mtx_lock_spin(&callout_lock);
	if (!(c->c_flags & CALLOUT_PENDING)) {
		c->c_flags &= ~CALLOUT_ACTIVE;
		mtx_unlock_spin(&callout_lock);
		return 0;
	}
	c->c_flags &= ~(CALLOUT_ACTIVE | CALLOUT_PENDING);
	TAILQ_REMOVE(&callout_pending_list, c, c_links);
	mtx_unlock_spin(&callout_lock);
	return 1;
}

bool callout_next_deadline(int *tick)
{
	mtx_lock_spin(&callout_lock);
	struct callout *c = TAILQ_FIRST(&callout_pending_list);
	if (c != nullptr)
		*tick = c->c_time;
	mtx_unlock_spin(&callout_lock);
	return c != nullptr;
}

void callout_process(void)
{
	mtx_lock_spin(&callout_lock);
	callout_tick_update();
	struct callout *c;
	while ((c = TAILQ_FIRST(&callout_pending_list)) != nullptr && ticks - c->c_time >= 0) {
		TAILQ_REMOVE(&callout_pending_list, c, c_links);
		struct mtx *m = c->c_mtx;
		// The idle thread must never block: a callout whose mutex is
		// busy waits for the next tick.
		if (m != nullptr && !mtx_trylock(m)) {
			c->c_time = ticks + 1;
			callout_insert(c);
			break;
		}
		c->c_flags &= ~CALLOUT_PENDING;
		void (*func)(void *) = c->c_func;
		void *arg = c->c_arg;
		int flags = c->c_flags;
		mtx_unlock_spin(&callout_lock);
		curthread->td_pflags |= TDP_NOSLEEPING;
		func(arg);
		curthread->td_pflags &= ~TDP_NOSLEEPING;
		if (m != nullptr && !(flags & CALLOUT_RETURNUNLOCKED))
			mtx_unlock(m);
		mtx_lock_spin(&callout_lock);
	}
	mtx_unlock_spin(&callout_lock);
}

void callout_idle_wait(void)
{
	int due;
	if (!ticks_are_ours)
		cpu_idle();          // the next clock tick ends the wait
	else if (callout_next_deadline(&due))
		cpu_idle_until((uint64_t)(uint32_t)due * (1000000000ull / (uint64_t)hz));
	else
		cpu_idle();
}
