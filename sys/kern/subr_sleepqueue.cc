// Sleep queues: threads waiting on a wait channel, hashed into chains whose
// spin lock serialises everything about a channel. Every thread owns one
// sleep queue while awake; the first sleeper on a channel lends its own,
// later sleepers put theirs on its spare list, and each woken thread takes
// one back, the last one the channel's own.
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/sysctl.h"

// Puts threads to sleep on an address and wakes them by that address. A sleeper calls sleepq_lock,
// sleepq_add_queue, sleepq_set_timeout if it wants a limit, and then a wait function, which gives
// up the chain lock. Wakers, the time-out handler and sleepq_abort end in sleepq_resume_thread,
// which unlinks the thread and makes it runnable. The td_flags bits, changed under sched_lock,
// tell the woken thread why it woke. The chain lock is taken before sched_lock, so code holding
// only sched_lock must drop it to reach a channel.
static uma_zone_t sleepq_zone;

TAILQ_HEAD(sleepq_threads, thread);

struct sleepqueue {
	// The queue argument of the calls below indexes this array, so it must be less than
	// SLEEPQ_NQUEUES. Threads stand in arrival order, which sleepq_best relies on to settle ties.
	struct sleepq_threads sq_blocked[SLEEPQ_NQUEUES];
	LIST_ENTRY(sleepqueue) sq_hash;       // in a chain, or another's spares
	LIST_HEAD(, sleepqueue) sq_free;      // spares lent by the other sleepers
	const void *sq_wchan;
};

static constexpr int SC_TABLESIZE = 128;
static constexpr int SC_SHIFT = 8;

struct sleepqueue_chain {
	LIST_HEAD(, sleepqueue) sc_queues;
	struct mtx sc_lock;
};

static struct sleepqueue_chain sleepq_chains[SC_TABLESIZE];
int kern_sched_panic_on_delay;

// Addresses within one 256-byte block share a chain, and so do addresses 32768 bytes apart. For
// example 0x12345 >> 8 is 291, and 291 & 127 gives chain 35. The mask works only while the table
// size is a power of two.
static inline struct sleepqueue_chain *SC_LOOKUP(const void *wchan)
{
	return &sleepq_chains[((uintptr_t)wchan >> SC_SHIFT) & (SC_TABLESIZE - 1)];
}

static void sleepq_resume_thread(struct sleepqueue *sq, struct thread *td, int pri);
static void sleepq_timeout(void *arg);

static int sleepq_init(void *mem, int size, int flags);

void init_sleepqueues(void)
{
	sleepq_zone = uma_zcreate("SLEEPQUEUE", sizeof(struct sleepqueue), nullptr, nullptr, sleepq_init,
	    nullptr, 15, 0);
	for (int i = 0; i < SC_TABLESIZE; i++) {
		LIST_INIT(&sleepq_chains[i].sc_queues);
		mtx_init(&sleepq_chains[i].sc_lock, "sleepq chain", nullptr, MTX_SPIN);
	}
	// The zone has to exist first. thread0 needs a queue of its own because sleepq_add_queue lends
	// out whatever td_sleepqueue holds.
	thread0.td_sleepqueue = sleepq_alloc();
}

// The zone's initialiser: an empty queue.
static int sleepq_init(void *mem, int, int)
{
	// The zone runs this when memory enters it, not at each allocation, so a queue must be empty
	// again when it is freed. sleepq_resume_thread hands queues back in that state.
	struct sleepqueue *sq = (struct sleepqueue *)mem;
	for (int i = 0; i < SLEEPQ_NQUEUES; i++)
		TAILQ_INIT(&sq->sq_blocked[i]);
	LIST_INIT(&sq->sq_free);
	sq->sq_wchan = nullptr;
	return 0;
}

struct sleepqueue *sleepq_alloc(void) { return (struct sleepqueue *)uma_zalloc(sleepq_zone, M_WAITOK); }

void sleepq_free(struct sleepqueue *sq) { uma_zfree(sleepq_zone, sq); }

void sleepq_lock(const void *wchan) { mtx_lock_spin(&SC_LOOKUP(wchan)->sc_lock); }

void sleepq_release(const void *wchan) { mtx_unlock_spin(&SC_LOOKUP(wchan)->sc_lock); }

// Call with the chain lock held, and use the result only while it stays held: the last thread
// woken takes the queue away. Null means that nobody sleeps on the channel.
struct sleepqueue *sleepq_lookup(const void *wchan)
{
	struct sleepqueue *sq;
	LIST_FOREACH(sq, &SC_LOOKUP(wchan)->sc_queues, sq_hash)
		if (sq->sq_wchan == wchan)
			return sq;
	return nullptr;
}

// Queues the current thread but does not yet put it to sleep. The chain lock must be held, and
// stays held on return.
void sleepq_add_queue(const void *wchan, struct mtx *, const char *wmesg, int flags, int queue)
{
	struct thread *td = curthread;
	struct sleepqueue *sq = sleepq_lookup(wchan);
	if (sq == nullptr) {
		sq = td->td_sleepqueue;
		LIST_INSERT_HEAD(&SC_LOOKUP(wchan)->sc_queues, sq, sq_hash);
		sq->sq_wchan = wchan;
	} else
		LIST_INSERT_HEAD(&sq->sq_free, td->td_sleepqueue, sq_hash);
	TAILQ_INSERT_TAIL(&sq->sq_blocked[queue], td, td_slpq);
	// Null marks the thread as queued. A waker stores a queue here again, which is how
	// sleepq_switch learns that the wake-up has already happened.
	td->td_sleepqueue = nullptr;
	mtx_lock_spin(&sched_lock);
	td->td_sqqueue = queue;
	td->td_wchan = wchan;
	td->td_wmesg = wmesg;
	if (flags & SLEEPQ_INTERRUPTIBLE) {
		td->td_flags |= TDF_SINTR;
		// An abort left over from an earlier sleep must not end this one.
		td->td_flags &= ~TDF_SLEEPABORT;
	}
	mtx_unlock_spin(&sched_lock);
}

// Call after sleepq_add_queue. A handler that ran while td_wchan was still null would only set
// TDF_TIMOFAIL, and the sleep that followed would have no limit.
void sleepq_set_timeout(const void *, int timo)
{
	struct thread *td = curthread;
	callout_reset(&td->td_slpcallout, timo, sleepq_timeout, td);
}

// Chain lock and sched_lock held; returns with sched_lock only.
static void sleepq_switch(const void *wchan)
{
	struct thread *td = curthread;
	// Woken between queueing itself and sleeping.
	if (td->td_sleepqueue != nullptr) {
		sleepq_release(wchan);
		return;
	}
	// sched_lock stays held from here until mi_switch. A waker can take the chain lock at once,
	// but needs sched_lock to resume the thread, so it cannot do so before the thread is marked
	// sleeping.
	sleepq_release(wchan);
	sched_sleep(td);
	td->td_slptick = ticks;
	TD_SET_SLEEPING(td);
	mi_switch(SW_VOL, nullptr);
}

// sched_lock held.
static int sleepq_check_timeout(void)
{
	struct thread *td = curthread;
	// Set by sleepq_timeout when it was the one that ended the sleep.
	if (td->td_flags & TDF_TIMEOUT) {
		td->td_flags &= ~TDF_TIMEOUT;
		return EWOULDBLOCK;
	}
	// The handler sets TDF_TIMOFAIL when it ran but found the thread already woken. It is past the
	// point of doing harm, so there is nothing to stop.
	if (td->td_flags & TDF_TIMOFAIL)
		td->td_flags &= ~TDF_TIMOFAIL;
	else if (callout_stop(&td->td_slpcallout) == 0) {
		// The time-out is running: wait for it, so that it never wakes a
		// later sleep.
		td->td_flags |= TDF_TIMEOUT;
		// td_wchan is null by now, so sleepq_timeout goes straight to its TDF_TIMEOUT test, clears
		// the flag and makes the thread runnable. The result is still 0, because another wake-up
		// came before the time-out.
		td->td_slptick = ticks;
		TD_SET_SLEEPING(td);
		mi_switch(SW_INVOL, nullptr);
	}
	return 0;
}

// sched_lock held.
static int sleepq_check_signals(void)
{
	struct thread *td = curthread;
	// The sleep is over, so the thread no longer counts as interruptible, whatever woke it.
	td->td_flags &= ~TDF_SINTR;
	if (td->td_flags & TDF_SLEEPABORT) {
		td->td_flags &= ~TDF_SLEEPABORT;
		return td->td_intrval;
	}
	if (td->td_flags & TDF_INTERRUPT)
		return td->td_intrval;
	return 0;
}

// Chain lock held on entry; returns with the chain lock and sched_lock
// held, and with the thread off the queue when there is an error.
static int sleepq_catch_signals(const void *wchan)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	int ret;

	// The process and signal-action locks are ordinary mutexes, which may block and so cannot be
	// taken under a spin lock. While the chain is unlocked the thread is already queued and may be
	// woken, a case sleepq_switch handles.
	sleepq_release(wchan);
	PROC_LOCK(p);
	mtx_lock(&ps->ps_mtx);
	int sig = cursig(td);
	if (sig != 0) {
		ret = SIGISMEMBER(ps->ps_sigintr, sig) ? EINTR : ERESTART;
		mtx_unlock(&ps->ps_mtx);
	} else {
		// The suspension may not hold the actions lock.
		mtx_unlock(&ps->ps_mtx);
		ret = thread_suspend_check(1);
	}
	if (ret == 0) {
		// The process lock is kept until sched_lock is held, so what it guards cannot change
		// between the checks above and that point.
		sleepq_lock(wchan);
		mtx_lock_spin(&sched_lock);
		PROC_UNLOCK(p);
		if (!(td->td_flags & TDF_INTERRUPT))
			return 0;
		ret = td->td_intrval;
	} else {
		PROC_UNLOCK(p);
		sleepq_lock(wchan);
		mtx_lock_spin(&sched_lock);
	}
	// A waker may have taken the thread off while the chain was unlocked; only a thread still
	// queued is removed here. Priority -1 leaves its priority alone.
	if (TD_ON_SLEEPQ(td)) {
		struct sleepqueue *sq = sleepq_lookup(td->td_wchan);
		sleepq_resume_thread(sq, td, -1);
	}
	return ret;
}

void sleepq_wait(const void *wchan)
{
	mtx_lock_spin(&sched_lock);
	sleepq_switch(wchan);
	mtx_unlock_spin(&sched_lock);
}

int sleepq_wait_sig(const void *wchan)
{
	// On an error the thread is off the queue already, so only the chain lock is left to drop.
	// sleepq_check_signals runs in both cases, since it also clears TDF_SINTR, but an error found
	// before sleeping takes precedence.
	int rcatch = sleepq_catch_signals(wchan);
	if (rcatch != 0)
		sleepq_release(wchan);
	else
		sleepq_switch(wchan);
	int rval = sleepq_check_signals();
	mtx_unlock_spin(&sched_lock);
	return rcatch != 0 ? rcatch : rval;
}

int sleepq_timedwait(const void *wchan)
{
	mtx_lock_spin(&sched_lock);
	sleepq_switch(wchan);
	int rval = sleepq_check_timeout();
	mtx_unlock_spin(&sched_lock);
	return rval;
}

int sleepq_timedwait_sig(const void *wchan)
{
	int rcatch = sleepq_catch_signals(wchan);
	if (rcatch != 0)
		sleepq_release(wchan);
	else
		sleepq_switch(wchan);
	// Both checks run even after an early error: the first stops the callout, which would
	// otherwise be left to fire into a later sleep, and the second clears the signal flags. An
	// early error is returned first, then an abort, then the time-out.
	int rvalt = sleepq_check_timeout();
	int rvals = sleepq_check_signals();
	mtx_unlock_spin(&sched_lock);
	if (rcatch != 0)
		return rcatch;
	if (rvals != 0)
		return rvals;
	return rvalt;
}

void talvo_sleep_delay_printf(struct thread *td)
{
	char buf[256];
	snprintf(buf, sizeof(buf),
	    "TALVO-late wakeup thread=%psleep_time=0x%x timeout=0x%x  delay_tolerance=0x%x currtime0x%x",
	    (void *)td, td->td_slptick, td->td_slptimo, td->td_proc->p_slpdelay_tol, ticks);
	printf("%s\n", buf);
	if (kern_sched_panic_on_delay)
		panic("%s", buf);
}

// Chain lock and sched_lock held.
static void sleepq_resume_thread(struct sleepqueue *sq, struct thread *td, int pri)
{
	TAILQ_REMOVE(&sq->sq_blocked[td->td_sqqueue], td, td_slpq);
	// With three sleepers the channel has its own queue and two spares. The first two woken take
	// the spares; the third finds none left and takes the channel's queue, which ends the channel.
	// Both kinds hang on sq_hash, so one LIST_REMOVE serves either.
	if (LIST_EMPTY(&sq->sq_free)) {
		td->td_sleepqueue = sq;
		sq->sq_wchan = nullptr;
	} else
		td->td_sleepqueue = LIST_FIRST(&sq->sq_free);
	LIST_REMOVE(td->td_sleepqueue, sq_hash);

	struct proc *p = td->td_proc;
	// Reports a thread woken later than its time-out plus the process's tolerance: with a time-out
	// of 50 and a tolerance of 100, from 151 ticks on. The unsigned subtraction survives a wrap of
	// ticks: from 0xfffffff0 to 0x10 is 32.
	if (p->p_slpdelay_tol != 0 && td->td_slptimo != 0 &&
	    (int32_t)((uint32_t)ticks - (uint32_t)td->td_slptick) > p->p_slpdelay_tol + td->td_slptimo)
		talvo_sleep_delay_printf(td);

	td->td_wmesg = nullptr;
	td->td_wchan = nullptr;
	td->td_flags &= ~TDF_SINTR;
	TD_CLR_SLEEPING(td);
	// Lower numbers are better, so a wake-up can improve the priority but never worsen it; -1 asks
	// for no change.
	if (pri != -1 && td->td_priority > pri)
		sched_prio(td, (u_char)pri);
	setrunnable(td);
}

// The best sleeper: the lowest priority number, the longest asleep among
// equals.
static struct thread *sleepq_best(struct sleepqueue *sq, int queue)
{
	struct thread *best = nullptr, *td;
	TAILQ_FOREACH(td, &sq->sq_blocked[queue], td_slpq)
		if (best == nullptr || td->td_priority < best->td_priority)
			best = td;
	return best;
}

// Wakes at most one thread. The caller enters with the chain lock held, and it is released on
// every path.
void sleepq_signal_queue(const void *wchan, int, int pri, int queue)
{
	struct sleepqueue *sq = sleepq_lookup(wchan);
	if (sq == nullptr) {
		sleepq_release(wchan);
		return;
	}
	struct thread *td = sleepq_best(sq, queue);
	if (td != nullptr) {
		mtx_lock_spin(&sched_lock);
		sleepq_resume_thread(sq, td, pri);
		mtx_unlock_spin(&sched_lock);
	}
	sleepq_release(wchan);
}

void sleepq_broadcast_queue(const void *wchan, int, int pri, int queue)
{
	struct sleepqueue *sq = sleepq_lookup(wchan);
	if (sq == nullptr) {
		sleepq_release(wchan);
		return;
	}
	// Held over the whole loop, so no resumed thread can run and reuse the queue before the loop's
	// last look at it.
	mtx_lock_spin(&sched_lock);
	struct thread *td;
	// The channel's own queue may go to the last thread resumed.
	while ((td = TAILQ_FIRST(&sq->sq_blocked[queue])) != nullptr)
		sleepq_resume_thread(sq, td, pri);
	mtx_unlock_spin(&sched_lock);
	sleepq_release(wchan);
}

static void sleepq_timeout(void *arg)
{
	struct thread *td = (struct thread *)arg;
	// Read without a lock, merely to find the chain. The thread may be woken meanwhile, so the
	// channel is compared again once both locks are held.
	const void *wchan = td->td_wchan;
	if (wchan != nullptr) {
		sleepq_lock(wchan);
		mtx_lock_spin(&sched_lock);
		if (td->td_wchan == wchan) {
			td->td_flags |= TDF_TIMEOUT;
			sleepq_resume_thread(sleepq_lookup(wchan), td, -1);
			mtx_unlock_spin(&sched_lock);
			sleepq_release(wchan);
			return;
		}
		mtx_unlock_spin(&sched_lock);
		sleepq_release(wchan);
	}
	mtx_lock_spin(&sched_lock);
	if (td->td_flags & TDF_TIMEOUT) {
		// Waiting in the time-out check for this very callout.
		td->td_flags &= ~TDF_TIMEOUT;
		TD_CLR_SLEEPING(td);
		setrunnable(td);
	} else
		td->td_flags |= TDF_TIMOFAIL;
	mtx_unlock_spin(&sched_lock);
}

// Takes the locks itself, so the caller must hold neither. Nothing happens when the thread has
// already left the channel.
void sleepq_remove(struct thread *td, const void *wchan)
{
	sleepq_lock(wchan);
	mtx_lock_spin(&sched_lock);
	if (td->td_wchan == wchan && TD_ON_SLEEPQ(td))
		sleepq_resume_thread(sleepq_lookup(wchan), td, -1);
	mtx_unlock_spin(&sched_lock);
	sleepq_release(wchan);
}

void sleepq_abort(struct thread *td, int intrval)
{
	// Called with sched_lock held. A thread the time-out has already claimed is left to it.
	if (td->td_flags & TDF_TIMEOUT)
		return;
	if (!TD_ON_SLEEPQ(td))
		return;
	td->td_intrval = intrval;
	td->td_flags |= TDF_SLEEPABORT;
	const void *wchan = td->td_wchan;
	// Dropped because sleepq_remove takes the chain lock first. The thread may wake or change in
	// the gap, so the caller must not rely on what it read before the call.
	mtx_unlock_spin(&sched_lock);
	sleepq_remove(td, wchan);
	mtx_lock_spin(&sched_lock);
}

int sleepq_count(const void *wchan, int queue)
{
	int n = 0;
	sleepq_lock(wchan);
	struct sleepqueue *sq = sleepq_lookup(wchan);
	if (sq != nullptr) {
		struct thread *td;
		TAILQ_FOREACH(td, &sq->sq_blocked[queue], td_slpq)
			n++;
	}
	sleepq_release(wchan);
	return n;
}

// Accepts a wait channel, a sleep queue or a spare queue; for a spare it shows the channel the
// spare is lent to. It takes no locks.
void db_show_sleepqueue(const void *addr)
{
	struct sleepqueue *sq = sleepq_lookup(addr);
	for (int i = 0; sq == nullptr && i < SC_TABLESIZE; i++) {
		struct sleepqueue *q, *s;
		LIST_FOREACH(q, &sleepq_chains[i].sc_queues, sq_hash) {
			if (q == addr)
				sq = q;
			LIST_FOREACH(s, &q->sq_free, sq_hash)
				if (s == addr)
					sq = q;
		}
	}
	if (sq == nullptr) {
		printf("Unable to locate a sleep queue via %p\n", addr);
		return;
	}
	printf("Wait channel: %p\n", sq->sq_wchan);
	printf("Blocked threads:\n");
	for (int i = 0; i < SLEEPQ_NQUEUES; i++) {
		printf("\nQueue[%d]:\n", i);
		if (TAILQ_EMPTY(&sq->sq_blocked[i])) {
			printf("\tempty\n");
			continue;
		}
		struct thread *td;
		TAILQ_FOREACH(td, &sq->sq_blocked[i], td_slpq)
			printf("\t%p (tid %d, pid %d, \"%s\")\n", (void *)td, td->td_tid, td->td_proc->p_pid,
			    td->td_proc->p_comm);
	}
}

SYSCTL_INT(_kern, OID_AUTO, sched_panic_on_delay, CTLFLAG_RW, &kern_sched_panic_on_delay, 0,
    "TALVO - panic on sleep/rq delays");
