// Callouts on the callwheel: firing ticks, stop and re-arm results, mutex
// callouts and cancellation by the mutex's owner, drains of a running
// callout, the timeout pool, and the softclock averages.
#include "machine/cpufunc.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"

namespace {

struct firing {
	int count;
	int tick;                  // ticks at the last run
	struct thread *td;         // the thread it ran in
	bool owned;                // its mutex was held during the call
	struct mtx *m;
};

void record(void *arg)
{
	struct firing *f = (struct firing *)arg;
	f->count++;
	f->tick = ticks;
	f->td = curthread;
	f->owned = f->m != nullptr && mtx_owned(f->m);
}

// Sleeps in steps until the callout has run (or the budget is spent).
void wait_fired(const struct firing *f, int count, int budget)
{
	while (f->count < count && budget-- > 0)
		pause("wfire", 1);
}

} // namespace

KTEST_BOOT(Callout, FiresOnItsTickAndSharesBuckets, {nullptr, {"kern.ncallout=1000"}, nullptr, 0, nullptr})
{
	KT_ASSERT_EQ(callwheelsize, 1024);
	KT_EXPECT_EQ(callwheelmask, 1023);
	KT_EXPECT_EQ(callwheelbits, 10);
	struct callout far, near;
	struct firing ff = {}, fn = {};
	callout_init(&far, CALLOUT_MPSAFE);
	callout_init(&near, CALLOUT_MPSAFE);
	int t0 = ticks;
	// Both hang in bucket (t0 + 1) & 1023: the far one is skipped there.
	KT_EXPECT_EQ(callout_reset(&far, 1025, record, &ff), 0);
	KT_EXPECT_EQ(callout_reset(&near, 1, record, &fn), 0);
	wait_fired(&fn, 1, 5);
	KT_EXPECT_EQ(fn.tick, t0 + 1);
	KT_EXPECT_EQ(ff.count, 0);
	KT_EXPECT_TRUE(callout_pending(&far));
	// It runs in the clock's software-interrupt thread.
	KT_EXPECT_TRUE(fn.td == intr_get_ithread(clk_ithd));
	KT_EXPECT_TRUE(fn.td->td_pflags & TDP_ITHREAD);
	wait_fired(&ff, 1, 1100);
	KT_EXPECT_EQ(ff.tick, t0 + 1025);
	KT_EXPECT_FALSE(callout_pending(&far));
	KT_EXPECT_TRUE(callout_active(&far));     // ran and was not re-armed
}

KTEST(Callout, ExactTickAndNonPositiveDelays)
{
	struct {
		int delay, expect;
	} cases[] = {{1024, 1024}, {1, 1}, {0, 1}, {-5, 1}, {3000, 3000}};
	for (auto &k : cases) {
		struct callout c;
		struct firing f = {};
		callout_init(&c, CALLOUT_MPSAFE);
		int t0 = ticks;
		callout_reset(&c, k.delay, record, &f);
		KT_EXPECT_EQ(c.c_time, t0 + k.expect);
		wait_fired(&f, 1, k.expect + 5);
		KT_EXPECT_EQ(f.count, 1);
		KT_EXPECT_EQ(f.tick - t0, k.expect);
	}
}

// The idle processor's look ahead: the distance to the first bucket with a
// callout in it, bounded by the caller; never past one.
KTEST(Callout, IdleTicksStopAtTheFirstBusyBucket)
{
	// Masked, so no tick moves the wheel under the test; at a tick with a
	// few free buckets ahead (the system's own periodic callouts come and go).
	uint32_t s = 0;
	int free_ahead = 0;
	for (int tries = 0; tries < 200; tries++) {
		s = disable_interrupts(I32_bit);
		free_ahead = callout_idle_ticks(200);
		if (free_ahead >= 5)
			break;
		restore_interrupts(s);
		pause("idletk", 1);
	}
	KT_EXPECT_GE(free_ahead, 5);
	KT_EXPECT_LE(free_ahead, 200);
	KT_EXPECT_EQ(callout_idle_ticks(1), 1);
	KT_EXPECT_EQ(callout_idle_ticks(0), 1);
	struct callout c;
	struct firing f = {};
	callout_init(&c, CALLOUT_MPSAFE);
	for (int k = 1; k <= 4; k++) {
		callout_reset(&c, k, record, &f);
		KT_EXPECT_EQ(callout_idle_ticks(200), k);
		KT_EXPECT_EQ(callout_idle_ticks(k), k);
		KT_EXPECT_EQ(callout_idle_ticks(k - 1 > 0 ? k - 1 : 1), k - 1 > 0 ? k - 1 : 1);
		callout_stop(&c);
		KT_EXPECT_EQ(callout_idle_ticks(200), free_ahead);
	}
	// One further out than the look ahead leaves it at its bound.
	callout_reset(&c, 4, record, &f);
	KT_EXPECT_EQ(callout_idle_ticks(2), 2);
	callout_stop(&c);
	restore_interrupts(s);
	KT_EXPECT_EQ(f.count, 0);
}

KTEST(Callout, StopAndResetResults)
{
	struct callout c;
	struct firing f = {};
	callout_init(&c, CALLOUT_MPSAFE);
	// Not pending: nothing to stop.
	KT_EXPECT_EQ(callout_stop(&c), 0);
	KT_EXPECT_EQ(callout_reset(&c, 10, record, &f), 0);
	KT_EXPECT_TRUE(callout_pending(&c));
	KT_EXPECT_TRUE(callout_active(&c));
	// Re-arming a pending callout moves it.
	int t0 = ticks;
	KT_EXPECT_EQ(callout_reset(&c, 20, record, &f), 1);
	KT_EXPECT_EQ(c.c_time, t0 + 20);
	KT_EXPECT_EQ(callout_stop(&c), 1);
	KT_EXPECT_FALSE(callout_pending(&c));
	KT_EXPECT_FALSE(callout_active(&c));
	KT_EXPECT_EQ(callout_stop(&c), 0);
	pause("past", 25);
	KT_EXPECT_EQ(f.count, 0);
	// After it ran: active until stopped, and stop reports nothing pending.
	callout_reset(&c, 2, record, &f);
	wait_fired(&f, 1, 5);
	KT_EXPECT_TRUE(callout_active(&c));
	KT_EXPECT_EQ(callout_stop(&c), 0);
	KT_EXPECT_FALSE(callout_active(&c));
	KT_EXPECT_EQ(callout_drain(&c), 0);
}

namespace {

struct rearm {
	struct callout c;
	int runs;
	int last;
};

void rearm_self(void *arg)
{
	struct rearm *r = (struct rearm *)arg;
	r->runs++;
	r->last = ticks;
	if (r->runs < 3)
		callout_reset(&r->c, 7, rearm_self, r);
}

} // namespace

KTEST(Callout, RearmFromItsOwnFunction)
{
	static struct rearm r;
	callout_init(&r.c, CALLOUT_MPSAFE);
	int t0 = ticks;
	callout_reset(&r.c, 5, rearm_self, &r);
	pause("rearm", 30);
	KT_EXPECT_EQ(r.runs, 3);
	KT_EXPECT_EQ(r.last, t0 + 5 + 7 + 7);
	KT_EXPECT_FALSE(callout_pending(&r.c));
}

namespace {

// Callouts of one tick, each noting its place; their functions stop,
// re-arm or stop themselves or others of the same bucket.
struct bucketmate {
	struct callout c;
	int id;
	int action;               // what its function does, below (0: nothing)
	struct bucketmate *other; // whom it does it to
	int stop_result;
	int due_at;               // its time when armed
};
constexpr int ACT_STOP_OTHER = 1, ACT_REARM_OTHER = 2, ACT_STOP_SELF = 3;
int order[16], norder;
int order_tick[16];

void bucketmate_run(void *arg)
{
	struct bucketmate *b = (struct bucketmate *)arg;
	if (norder < 16) {
		order_tick[norder] = ticks;
		order[norder++] = b->id;
	}
	if (b->action == ACT_STOP_OTHER)
		b->stop_result = callout_stop(&b->other->c);
	else if (b->action == ACT_REARM_OTHER)
		b->stop_result = callout_reset(&b->other->c, 4, bucketmate_run, b->other);
	else if (b->action == ACT_STOP_SELF)
		b->stop_result = callout_stop(&b->c);
}

} // namespace

// Due in one tick, callouts run in the order they were armed; a function may
// stop or move the next one of its bucket (which then does not run in this
// pass), and stopping itself finds nothing pending but clears its active
// flag.
KTEST(Callout, OneTicksCalloutsRunInArmingOrderAndMayStopTheirBucketmates)
{
	static struct bucketmate m[6];
	for (int i = 0; i < 6; i++) {
		m[i] = {};
		m[i].id = i;
		callout_init(&m[i].c, CALLOUT_MPSAFE);
	}
	m[0].action = ACT_STOP_OTHER;    // 0 stops 1, the next in the bucket
	m[0].other = &m[1];
	m[2].action = ACT_REARM_OTHER;   // 2 moves 3 four ticks on
	m[2].other = &m[3];
	m[4].action = ACT_STOP_SELF;
	norder = 0;
	for (int i = 0; i < 6; i++) {
		callout_reset(&m[i].c, 3, bucketmate_run, &m[i]);
		m[i].due_at = m[i].c.c_time;
	}
	pause("mates", 10);
	int want[] = {0, 2, 4, 5, 3};
	KT_ASSERT_EQ(norder, 5);
	for (int i = 0; i < 5; i++) {
		KT_EXPECT_EQ(order[i], want[i]);
		KT_EXPECT_EQ(order_tick[i], i < 4 ? m[want[i]].due_at : m[2].due_at + 4);
	}
	KT_EXPECT_EQ(m[0].stop_result, 1);
	KT_EXPECT_FALSE(callout_active(&m[1].c));
	KT_EXPECT_FALSE(callout_pending(&m[1].c));
	KT_EXPECT_EQ(m[2].stop_result, 1);
	KT_EXPECT_EQ(m[4].stop_result, 0);
	KT_EXPECT_FALSE(callout_active(&m[4].c));
	KT_EXPECT_TRUE(callout_active(&m[5].c));
	for (auto &x : m)
		KT_EXPECT_FALSE(callout_pending(&x.c));
}

// A bucket far longer than the walk's run of skips before it lets
// interrupts in: the entries of later rounds stay, and the due ones run in
// order, on their tick, whether they come just before, at or just after
// the point where the walk paused.
KTEST(Callout, LongBucketOfLaterRoundsKeepsItsDueOnes)
{
	constexpr int DUE = 5, FIRST_RUN = 98;     // runs of 98 to 102 skips
	constexpr int LATER = DUE * FIRST_RUN + DUE * (DUE - 1) / 2;
	static struct callout later[LATER];
	static struct bucketmate due[DUE];
	static struct firing fl;
	fl = {};
	norder = 0;
	int n = 0;
	for (int g = 0; g < DUE; g++) {
		for (int k = 0; k < FIRST_RUN + g; k++, n++) {
			callout_init(&later[n], CALLOUT_MPSAFE);
			// One, two and three rounds on, in the due ones' bucket.
			callout_reset(&later[n], 2 + callwheelsize * (1 + n % 3), record, &fl);
		}
		struct bucketmate *b = &due[g];
		*b = {};
		b->id = g;
		callout_init(&b->c, CALLOUT_MPSAFE);
		callout_reset(&b->c, 2, bucketmate_run, b);
		b->due_at = b->c.c_time;
	}
	KT_ASSERT_EQ(n, LATER);
	pause("long", 6);
	KT_ASSERT_EQ(norder, DUE);
	for (int i = 0; i < DUE; i++) {
		KT_EXPECT_EQ(order[i], i);
		KT_EXPECT_EQ(order_tick[i], due[i].due_at);
	}
	KT_EXPECT_EQ(fl.count, 0);
	int pending = 0;
	for (auto &c : later) {
		pending += callout_pending(&c) ? 1 : 0;
		KT_EXPECT_EQ(callout_stop(&c), 1);
	}
	KT_EXPECT_EQ(pending, LATER);
}

KTEST(Callout, MutexCalloutsRunUnderTheirMutex)
{
	static struct mtx m;
	mtx_init(&m, "co test", nullptr, MTX_DEF);
	struct callout c, g, mp;
	struct firing fm = {}, fg = {}, fmp = {};
	fm.m = &m;
	fg.m = &Giant;
	fmp.m = &Giant;
	callout_init_mtx(&c, &m, 0);
	callout_init(&g, 0);
	callout_init(&mp, CALLOUT_MPSAFE);
	KT_EXPECT_TRUE(c.c_mtx == &m);
	KT_EXPECT_TRUE(g.c_mtx == &Giant);
	KT_EXPECT_EQ(g.c_flags, 0);
	KT_EXPECT_TRUE(mp.c_mtx == nullptr);
	KT_EXPECT_EQ(mp.c_flags, CALLOUT_RETURNUNLOCKED);
	callout_reset(&c, 1, record, &fm);
	callout_reset(&g, 1, record, &fg);
	callout_reset(&mp, 1, record, &fmp);
	wait_fired(&fmp, 1, 5);
	KT_EXPECT_EQ(fm.count, 1);
	KT_EXPECT_TRUE(fm.owned);
	KT_EXPECT_TRUE(fg.owned);
	KT_EXPECT_FALSE(fmp.owned);
	KT_EXPECT_FALSE(mtx_owned(&m));
	mtx_destroy(&m);
}

namespace {

struct mtx unlock_m;
int unlocked_runs;

void unlocks_itself(void *)
{
	unlocked_runs++;
	mtx_unlock(&unlock_m);
}

} // namespace

KTEST(Callout, ReturnUnlockedFunctionReleasesTheMutex)
{
	mtx_init(&unlock_m, "co unlock", nullptr, MTX_DEF);
	struct callout c;
	callout_init_mtx(&c, &unlock_m, CALLOUT_RETURNUNLOCKED | CALLOUT_ACTIVE);
	KT_EXPECT_EQ(c.c_flags, CALLOUT_RETURNUNLOCKED);     // only that flag is kept
	callout_reset(&c, 1, unlocks_itself, nullptr);
	pause("unl", 3);
	KT_EXPECT_EQ(unlocked_runs, 1);
	// Released exactly once: it can be taken again.
	mtx_lock(&unlock_m);
	mtx_unlock(&unlock_m);
	mtx_destroy(&unlock_m);
}

// The test thread holding a mutex never sleeps: it lets a tick pass busy
// and yields, so that softclock takes a due callout and blocks on the
// mutex while the holder is still running.
void pass_tick_and_yield(void)
{
	DELAY(1000000 / hz);
	kt_yield();
}

namespace {

struct mtx held_m;
struct callout held_c;
struct firing held_f;

} // namespace

KTEST(Callout, StopByTheMutexOwnerSkipsTheRun)
{
	kt_without_giant bare;
	mtx_init(&held_m, "co held", nullptr, MTX_DEF);
	held_f = {};
	held_f.m = &held_m;
	callout_init_mtx(&held_c, &held_m, 0);
	mtx_lock(&held_m);
	callout_reset(&held_c, 1, record, &held_f);
	pass_tick_and_yield();
	// softclock took it off the wheel and waits for the mutex.
	KT_EXPECT_FALSE(callout_pending(&held_c));
	KT_EXPECT_EQ(held_f.count, 0);
	KT_EXPECT_EQ(callout_stop(&held_c), 1);
	mtx_unlock(&held_m);
	kt_settle();
	KT_EXPECT_EQ(held_f.count, 0);
	KT_EXPECT_EQ(callout_stop(&held_c), 0);
	// Without holding the mutex, a stop cannot keep the waiting run away.
	mtx_lock(&held_m);
	callout_reset(&held_c, 1, record, &held_f);
	pass_tick_and_yield();
	mtx_unlock(&held_m);
	KT_EXPECT_EQ(callout_stop(&held_c), 0);
	kt_settle();
	KT_EXPECT_EQ(held_f.count, 1);
	// Re-armed while waiting for its mutex: that run is cancelled (result 1)
	// and the callout runs at its new time.
	held_f = {};
	held_f.m = &held_m;
	mtx_lock(&held_m);
	callout_reset(&held_c, 1, record, &held_f);
	pass_tick_and_yield();
	int t = ticks;
	KT_EXPECT_EQ(callout_reset(&held_c, 5, record, &held_f), 1);
	mtx_unlock(&held_m);
	kt_settle();
	KT_EXPECT_EQ(held_f.count, 0);
	pause("later", 6);
	KT_EXPECT_EQ(held_f.count, 1);
	KT_EXPECT_EQ(held_f.tick, t + 5);
	mtx_destroy(&held_m);
}

namespace {

// A callout that blocks inside its function on a mutex the test thread
// holds: it is running until the test thread lets it go on.
struct mtx gate;
struct callout slow_c;
int slow_started, slow_done;
int drain_chan;
int drain_result = -1, drain_returned, done_at_drain_return = -1;

void slow_func(void *)
{
	slow_started = ticks;
	mtx_lock(&gate);
	slow_done = ticks;
	mtx_unlock(&gate);
}

void drainer(void *)
{
	tsleep(&drain_chan, 0, "dwait", 0);
	drain_result = callout_drain(&slow_c);
	done_at_drain_return = slow_done;
	drain_returned = ticks;
	kthread_exit(0);
}

} // namespace

KTEST(Callout, DrainWaitsForTheRunningFunction)
{
	kt_without_giant bare;
	mtx_init(&gate, "co gate", nullptr, MTX_DEF);
	callout_init(&slow_c, CALLOUT_MPSAFE);
	// The drainer, better than softclock, waits for its cue.
	struct thread *dtd = kt_spawn(drainer, nullptr, 50, "drainer");
	kt_yield();
	mtx_lock(&gate);
	callout_reset(&slow_c, 1, slow_func, nullptr);
	pass_tick_and_yield();
	KT_ASSERT_NE(slow_started, 0);
	KT_EXPECT_EQ(slow_done, 0);
	// No mutex of its own to hold: a plain stop cannot stop it.
	KT_EXPECT_EQ(callout_stop(&slow_c), 0);
	wakeup(&drain_chan);
	kt_yield();
	KT_EXPECT_EQ(drain_returned, 0);
	KT_EXPECT_STREQ(dtd->td_wmesg, "callout_wait");
	// A re-arm while the drain waits leaves it stopped.
	KT_EXPECT_EQ(callout_reset(&slow_c, 1, slow_func, nullptr), 0);
	KT_EXPECT_FALSE(callout_pending(&slow_c));
	for (int i = 0; i < 5; i++)
		pass_tick_and_yield();
	KT_EXPECT_EQ(drain_returned, 0);
	int released = ticks;
	mtx_unlock(&gate);
	kt_settle();
	KT_EXPECT_EQ(drain_result, 0);
	KT_EXPECT_EQ(done_at_drain_return, released);
	KT_EXPECT_GE(drain_returned, released);
	pause("quiet", 5);
	KT_EXPECT_FALSE(callout_pending(&slow_c));
	KT_EXPECT_EQ(slow_done, released);
	// Nothing running: a drain of an idle callout returns at once.
	KT_EXPECT_EQ(callout_drain(&slow_c), 0);
	mtx_destroy(&gate);
}

namespace {

int pool_runs;
void *pool_arg;

void pool_func(void *arg)
{
	pool_runs++;
	pool_arg = arg;
}

struct callout_handle rearmed;
int rearm_runs;

void pool_rearm(void *arg)
{
	if (++rearm_runs == 1)
		callout_reset(rearmed.callout, 3, pool_rearm, arg);
}

} // namespace

KTEST(Callout, TimeoutPool)
{
	static int a, b;
	struct callout_handle h;
	callout_handle_init(&h);
	KT_EXPECT_TRUE(h.callout == nullptr);
	untimeout(pool_func, &a, h);            // a null handle: nothing
	h = timeout(pool_func, &a, 5);
	KT_ASSERT_TRUE(h.callout != nullptr);
	KT_EXPECT_TRUE(h.callout->c_flags & CALLOUT_LOCAL_ALLOC);
	KT_EXPECT_TRUE(h.callout->c_mtx == &Giant);
	// The last pool element is handed out first.
	KT_EXPECT_TRUE(h.callout == &callout[ncallout - 1]);
	// Another argument: not this handle's timeout, it stays.
	untimeout(pool_func, &b, h);
	KT_EXPECT_TRUE(callout_pending(h.callout));
	untimeout(pool_func, &a, h);
	KT_EXPECT_FALSE(callout_pending(h.callout));
	KT_EXPECT_TRUE(h.callout->c_func == nullptr);
	// Back on the free list: handed out again next.
	struct callout_handle h2 = timeout(pool_func, &b, 2);
	KT_EXPECT_TRUE(h2.callout == h.callout);
	pause("pool", 4);
	KT_EXPECT_EQ(pool_runs, 1);
	KT_EXPECT_EQ(pool_arg, (void *)&b);
	// Ran without re-arm: free again, with no function.
	KT_EXPECT_TRUE(h2.callout->c_func == nullptr);
	KT_EXPECT_TRUE(timeout(pool_func, &a, 100).callout == h2.callout);
	// One that re-arms itself from its function stays out of the pool.
	rearmed = timeout(pool_rearm, nullptr, 1);
	pause("rearm", 2);
	KT_EXPECT_EQ(rearm_runs, 1);
	KT_EXPECT_TRUE(callout_pending(rearmed.callout));
	KT_EXPECT_TRUE(timeout(pool_func, &a, 100).callout != rearmed.callout);
	pause("rearm", 4);
	KT_EXPECT_EQ(rearm_runs, 2);
	KT_EXPECT_TRUE(rearmed.callout->c_func == nullptr);
}

KTEST_BOOT(Callout, TimeoutTableFull, {nullptr, {"kern.ncallout=3"}, "timeout table full", 0, nullptr})
{
	for (int i = 0; i < 4; i++)
		timeout(pool_func, nullptr, 1000);
}

namespace {

// Which of the test's callouts ran last before the hook.
int last_kind;
int after_giant, after_mpsafe;

void giant_func(void *) { last_kind = 1; }
void mpsafe_func(void *) { last_kind = 2; }

void postto(void)
{
	if (!mtx_owned(&Giant))
		return;
	if (last_kind == 1)
		after_giant++;
	if (last_kind == 2)
		after_mpsafe++;
	last_kind = 0;
}

} // namespace

KTEST(Callout, PostCalloutHookAfterGiantCallouts)
{
	talvo_register_postto_fn(postto);
	struct callout g, mp;
	callout_init(&g, 0);
	callout_init(&mp, CALLOUT_MPSAFE);
	callout_reset(&g, 1, giant_func, nullptr);
	callout_reset(&mp, 2, mpsafe_func, nullptr);
	pause("hook", 4);
	talvo_register_postto_fn(nullptr);
	KT_EXPECT_EQ(after_giant, 1);
	KT_EXPECT_EQ(after_mpsafe, 0);
	KT_EXPECT_EQ(last_kind, 2);        // the MP-safe one ran, no hook after it
}

KTEST(Callout, AverageSysctls)
{
	struct callout c[4];
	struct firing f = {};
	for (auto &x : c) {
		callout_init(&x, CALLOUT_MPSAFE);
		callout_reset(&x, 1, record, &f);
	}
	pause("avg", 3);
	KT_EXPECT_EQ(f.count, 4);
	const char *names[] = {"debug.to_avg_depth", "debug.to_avg_mpcalls", "debug.to_avg_mtxcalls",
	    "debug.to_avg_gcalls"};
	int values[4];
	for (int i = 0; i < 4; i++) {
		size_t len = sizeof(values[i]);
		KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, names[i], &values[i], &len, nullptr, 0, nullptr, 0), 0);
		int v = 1;
		KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, names[i], nullptr, nullptr, &v, sizeof(v), nullptr, 0),
		    EPERM);
	}
	KT_EXPECT_EQ(values[0], avg_depth);
	KT_EXPECT_EQ(values[1], avg_mpcalls);
	// One run with four MP-safe calls moves the average by 4000 / 256.
	KT_EXPECT_GE(avg_mpcalls, 4000 / 256);
	KT_EXPECT_GE(avg_depth, avg_mpcalls);
}

namespace {

// A callout whose function stops or re-arms itself and notes what it saw.
struct selfop {
	struct callout c;
	bool rearm;
	int runs;
	int result;
	bool pending_after, active_after;
	int nosleep;                 // the no-sleep mark during the call
	int flags;                   // active and pending as the call began
};

void selfop_run(void *arg)
{
	struct selfop *s = (struct selfop *)arg;
	if (++s->runs > 1)
		return;
	s->flags = s->c.c_flags & (CALLOUT_ACTIVE | CALLOUT_PENDING);
	s->nosleep = curthread->td_pflags & TDP_NOSLEEPING;
	s->result = s->rearm ? callout_reset(&s->c, 3, selfop_run, s) : callout_stop(&s->c);
	s->pending_after = callout_pending(&s->c);
	s->active_after = callout_active(&s->c);
}

} // namespace

// From inside its own function a callout is no longer pending and can no
// longer be cancelled (softclock took its mutex, or it has none): a stop
// finds nothing (0) and clears the active flag, a re-arm cancels nothing
// (0) and leaves it pending. The function runs under the no-sleep mark,
// which is gone once it returned.
KTEST(Callout, StopAndRearmFromItsOwnFunction)
{
	static struct mtx m;
	mtx_init(&m, "co self", nullptr, MTX_DEF);
	struct {
		const char *what;
		int kind;        // 0 MP-safe, 1 its own mutex, 2 Giant
		bool rearm;
	} cases[] = {
		{ "mpsafe stop", 0, false }, { "mpsafe rearm", 0, true }, { "mutex stop", 1, false },
		{ "mutex rearm", 1, true }, { "giant stop", 2, false }, { "giant rearm", 2, true },
	};
	for (auto &k : cases) {
		static struct selfop s;
		s = {};
		s.rearm = k.rearm;
		if (k.kind == 0)
			callout_init(&s.c, CALLOUT_MPSAFE);
		else if (k.kind == 1)
			callout_init_mtx(&s.c, &m, 0);
		else
			callout_init(&s.c, 0);
		callout_reset(&s.c, 1, selfop_run, &s);
		pause("self", 2);
		KT_EXPECT_EQ(s.runs, 1);
		KT_EXPECT_EQ(s.result, 0);
		KT_EXPECT_EQ(s.pending_after, k.rearm);
		KT_EXPECT_EQ(s.active_after, k.rearm);
		KT_EXPECT_EQ(s.nosleep, TDP_NOSLEEPING);
		KT_EXPECT_EQ(s.flags, CALLOUT_ACTIVE);    // off the wheel, still armed
		if (k.rearm) {
			pause("self2", 4);
			KT_EXPECT_EQ(s.runs, 2);
			KT_EXPECT_FALSE(callout_pending(&s.c));
		}
		KT_EXPECT_FALSE(intr_get_ithread(clk_ithd)->td_pflags & TDP_NOSLEEPING);
		if (ktest_failures != 0)
			return;
	}
	mtx_destroy(&m);
}

// A drain of a callout that is pending but not running stops it as a stop
// does: result 1, neither flag left, and its function never runs.
KTEST(Callout, DrainOfAPendingCalloutStopsIt)
{
	struct callout c;
	struct firing f = {};
	callout_init(&c, CALLOUT_MPSAFE);
	callout_reset(&c, 3, record, &f);
	KT_EXPECT_EQ(callout_drain(&c), 1);
	KT_EXPECT_FALSE(callout_pending(&c));
	KT_EXPECT_FALSE(callout_active(&c));
	pause("drained", 5);
	KT_EXPECT_EQ(f.count, 0);
}

namespace {

struct mtx gate2;
struct callout slow2_c;
int slow2_done;
int drain2_chan;
int drains_returned, drains_saw_done;

void slow2_func(void *)
{
	mtx_lock(&gate2);
	slow2_done = 1;
	mtx_unlock(&gate2);
}

void drainer2(void *)
{
	tsleep(&drain2_chan, 0, "d2wait", 0);
	int r = callout_drain(&slow2_c);
	if (r == 0 && slow2_done)
		drains_saw_done++;
	drains_returned++;
	kthread_exit(0);
}

} // namespace

// Two drains waiting for one running callout, each on its own ticket: both
// sleep until the function has returned, the first one served as well.
KTEST(Callout, EveryDrainWaitsForTheRunningFunction)
{
	kt_without_giant bare;
	mtx_init(&gate2, "co gate2", nullptr, MTX_DEF);
	callout_init(&slow2_c, CALLOUT_MPSAFE);
	struct thread *d1 = kt_spawn(drainer2, nullptr, 50, "drainer1");
	struct thread *d2 = kt_spawn(drainer2, nullptr, 50, "drainer2");
	kt_yield();
	mtx_lock(&gate2);
	callout_reset(&slow2_c, 1, slow2_func, nullptr);
	pass_tick_and_yield();
	KT_ASSERT_EQ(slow2_done, 0);
	wakeup(&drain2_chan);
	kt_yield();
	KT_EXPECT_STREQ(d1->td_wmesg, "callout_wait");
	KT_EXPECT_STREQ(d2->td_wmesg, "callout_wait");
	for (int i = 0; i < 3; i++)
		pass_tick_and_yield();
	KT_EXPECT_EQ(drains_returned, 0);
	mtx_unlock(&gate2);
	kt_settle();
	KT_EXPECT_EQ(drains_returned, 2);
	KT_EXPECT_EQ(drains_saw_done, 2);
	mtx_destroy(&gate2);
}

namespace {

int skipped_runs;
void skipped_func(void *) { skipped_runs++; }

} // namespace

// A pool callout whose run was skipped (stopped by the holder of Giant
// while softclock waited for it) goes back to the pool all the same. The
// system's own Giant callouts may be due on the same tick ahead of it, and
// softclock then waits at one of those: such a try is stopped and tried
// again on a later tick.
KTEST(Callout, PoolCalloutSkippedByGiantsOwnerReturnsToThePool)
{
	static int a;
	kt_without_giant bare;
	struct callout_handle h = {};
	bool waiting = false;
	for (int tries = 0; tries < 50 && !waiting; tries++) {
		mtx_lock(&Giant);
		h = timeout(skipped_func, &a, 1);
		pass_tick_and_yield();
		// softclock took it off the wheel and waits for Giant.
		waiting = !callout_pending(h.callout);
		untimeout(skipped_func, &a, h);
		mtx_unlock(&Giant);
		kt_settle();
	}
	KT_ASSERT_TRUE(waiting);
	KT_EXPECT_EQ(skipped_runs, 0);
	KT_EXPECT_TRUE(h.callout->c_func == nullptr);
	KT_EXPECT_TRUE(timeout(skipped_func, &a, 1000).callout == h.callout);
}

namespace {

struct callout_handle flagged;
int flagged_flags = -1;

void pool_flags(void *) { flagged_flags = flagged.callout->c_flags; }

} // namespace

// A pool callout keeps only its pool flag while its function runs: neither
// active nor pending unless the function arms it again.
KTEST(Callout, PoolCalloutRunsWithItsPoolFlagAlone)
{
	flagged = timeout(pool_flags, nullptr, 1);
	KT_EXPECT_EQ(flagged.callout->c_flags, CALLOUT_LOCAL_ALLOC | CALLOUT_ACTIVE | CALLOUT_PENDING);
	pause("pflags", 3);
	KT_EXPECT_EQ(flagged_flags, CALLOUT_LOCAL_ALLOC);
	KT_EXPECT_TRUE(flagged.callout->c_func == nullptr);
}

// A pool of one: a wheel of one bucket, every callout in it, each run on
// its own tick and the others skipped until theirs.
KTEST_BOOT(Callout, WheelOfOneBucket, {nullptr, {"kern.ncallout=1"}, nullptr, 0, nullptr})
{
	KT_ASSERT_EQ(ncallout, 1);
	KT_EXPECT_EQ(callwheelsize, 1);
	KT_EXPECT_EQ(callwheelbits, 0);
	KT_EXPECT_EQ(callwheelmask, 0);
	struct callout a, b;
	struct firing fa = {}, fb = {};
	callout_init(&a, CALLOUT_MPSAFE);
	callout_init(&b, CALLOUT_MPSAFE);
	int t0 = ticks;
	callout_reset(&b, 3, record, &fb);
	callout_reset(&a, 1, record, &fa);
	pause("one", 5);
	KT_EXPECT_EQ(fa.count, 1);
	KT_EXPECT_EQ(fb.count, 1);
	KT_EXPECT_EQ(fa.tick, t0 + 1);
	KT_EXPECT_EQ(fb.tick, t0 + 3);
}
