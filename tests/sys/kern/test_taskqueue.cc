// Task queues: coalescing, priority order, re-queueing, drain, the standard
// queues and their runners, serving threads and driver queues.
#include "machine/cpufunc.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/taskqueue.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"

namespace {

// A queue nobody serves: the test runs it by hand.
void manual_enqueue(void *context) { (*(int *)context)++; }

// A task bundled with what its latest run observed. The task's context points back at the probe,
// so a probe on a test's stack must stay in scope until its queued run is over.
struct probe {
	struct task task;
	char tag;
	int runs;
	int last_pending;
	struct thread *td;
	int prio;
	bool giant;
	kt_log *log;
};

void probe_fn(void *context, int pending)
{
	struct probe *p = (struct probe *)context;
	p->runs++;
	p->last_pending = pending;
	p->td = curthread;
	p->prio = curthread->td_priority;
	p->giant = mtx_owned(&Giant);
	// The log is optional: tests that only look at counts or priorities pass null, while the
	// ordering test shares one log among several probes so that the tags spell out the run order.
	if (p->log != nullptr)
		p->log->add(p->tag);
}

// Wipes the whole probe, embedded task included, so it must not be called while that task is still
// queued: the pending count would be lost with the rest.
void probe_init(struct probe *p, int prio, char tag, kt_log *log)
{
	*p = {};
	p->tag = tag;
	p->log = log;
	TASK_INIT(&p->task, prio, probe_fn, p);
}

} // namespace

KTEST(Taskqueue, ThreeEnqueuesRunOnceWithCountThree)
{
	int hooks = 0;
	struct taskqueue *tq = taskqueue_create("manual", M_WAITOK, manual_enqueue, &hooks);
	KT_ASSERT_TRUE(tq != nullptr);
	struct probe p;
	probe_init(&p, 0, 'a', nullptr);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(taskqueue_enqueue(tq, &p.task), 0);
	KT_EXPECT_EQ(p.task.ta_pending, 3);
	KT_EXPECT_EQ(hooks, 1);              // only the first enqueue makes it pending
	taskqueue_run(tq);
	KT_EXPECT_EQ(p.runs, 1);
	KT_EXPECT_EQ(p.last_pending, 3);
	KT_EXPECT_EQ(p.task.ta_pending, 0);
	taskqueue_free(tq);

	// The same on the thread queue: its thread (priority 92) waits for us.
	struct probe t;
	probe_init(&t, 0, 't', nullptr);
	for (int i = 0; i < 3; i++)
		taskqueue_enqueue(taskqueue_thread, &t.task);
	// Nothing has run yet because this thread has not given up the processor. The three requests
	// therefore merge into one run, which kt_settle lets happen.
	KT_EXPECT_EQ(t.runs, 0);
	kt_settle();
	KT_EXPECT_EQ(t.runs, 1);
	KT_EXPECT_EQ(t.last_pending, 3);
}

KTEST(Taskqueue, PriorityOrderKeepsArrivalOrderWithinAPriority)
{
	// Probes are tagged from 'a' in arrival order, and a larger number runs first. With {0, 5, 5,
	// 1}, b and c share priority 5 and keep their order, then d with 1, then a with 0: "bcda". In
	// the last row, 65535 taken as a signed 16-bit value would be -1 and put b and d at the end
	// instead of the front.
	struct {
		int prios[6];
		int n;
		const char *order;
	} cases[] = {
		{{0, 5, 5, 1}, 4, "bcda"},
		{{1, 2, 3}, 3, "cba"},
		{{3, 2, 1}, 3, "abc"},
		{{7, 7, 7}, 3, "abc"},
		{{0, 65535, 1, 65535, 0}, 5, "bdcae"},   // unsigned comparison
	};
	for (auto &c : cases) {
		int hooks = 0;
		struct taskqueue *tq = taskqueue_create("order", M_WAITOK, manual_enqueue, &hooks);
		kt_log log = {};
		struct probe p[6];
		for (int i = 0; i < c.n; i++) {
			probe_init(&p[i], c.prios[i], (char)('a' + i), &log);
			taskqueue_enqueue(tq, &p[i].task);
		}
		taskqueue_run(tq);
		KT_EXPECT_STREQ(log.text, c.order);
		taskqueue_free(tq);
	}
}

KTEST(Taskqueue, RequeueDuringRunRunsAgainInSamePass)
{
	// These are static so that the task function can be a lambda without captures, which converts
	// to the plain function pointer a task needs. Statics keep their values between calls, hence
	// the explicit reset of runs below.
	static struct taskqueue *tq;
	static int runs;
	static struct task self;
	int hooks = 0;
	tq = taskqueue_create("again", M_WAITOK, manual_enqueue, &hooks);
	runs = 0;
	TASK_INIT(&self, 0, [](void *, int pending) {
		if (++runs < 3)
			taskqueue_enqueue(tq, &self);
	}, nullptr);
	taskqueue_enqueue(tq, &self);
	taskqueue_run(tq);
	// Runs one and two each queue the task again and run three does not, so the single
	// taskqueue_run call must pick up work added while it is running.
	KT_EXPECT_EQ(runs, 3);
	KT_EXPECT_EQ(self.ta_pending, 0);
	taskqueue_free(tq);
}

KTEST(Taskqueue, PendingCountSaturates)
{
	int hooks = 0;
	struct taskqueue *tq = taskqueue_create("many", M_WAITOK, manual_enqueue, &hooks);
	struct probe p;
	probe_init(&p, 0, 'a', nullptr);
	for (int i = 0; i < 65536 + 10; i++)
		taskqueue_enqueue(tq, &p.task);
	// There are 65546 requests. A 16-bit count that wrapped would show 10 here; it has to stop at
	// 65535.
	KT_EXPECT_EQ(p.task.ta_pending, 65535);
	// A count that passed through zero could make a queued task look new and call the hook a
	// second time.
	KT_EXPECT_EQ(hooks, 1);
	taskqueue_run(tq);
	KT_EXPECT_EQ(p.runs, 1);
	KT_EXPECT_EQ(p.last_pending, 65535);
	KT_EXPECT_TRUE(STAILQ_EMPTY(&tq->tq_queue));
	taskqueue_free(tq);
}

namespace {
int slow_state;   // 1 running, 2 returned

void slow_fn(void *, int)
{
	slow_state = 1;
	pause("slow", 50);
	slow_state = 2;
}
} // namespace

KTEST(Taskqueue, DrainWaitsForRunningTask)
{
	struct task t;
	TASK_INIT(&t, 0, slow_fn, nullptr);
	// Zero means not started. It has to be set before the enqueue, or a value left by an earlier
	// run could satisfy the checks below.
	slow_state = 0;
	taskqueue_enqueue(taskqueue_thread, &t);
	pause("start", 5);                  // the task is now asleep inside its function
	KT_ASSERT_EQ(slow_state, 1);
	// A running task is found through tq_running, which must still name it while its function
	// sleeps.
	KT_EXPECT_EQ(taskqueue_thread->tq_running, &t);
	int before = ticks;
	taskqueue_drain(taskqueue_thread, &t);
	KT_EXPECT_EQ(slow_state, 2);
	// The task sleeps for 50 ticks and about 5 of them passed in the pause above, leaving roughly
	// 45 for the drain to wait. The bound of 40 allows for tick rounding.
	KT_EXPECT_GE(ticks - before, 40);

	// Draining an idle task returns at once.
	before = ticks;
	taskqueue_drain(taskqueue_thread, &t);
	KT_EXPECT_EQ(ticks, before);
}

KTEST(Taskqueue, DrainWaitsForPendingTask)
{
	struct probe p;
	probe_init(&p, 0, 'a', nullptr);
	taskqueue_enqueue(taskqueue_thread, &p.task);
	// There is no kt_settle here: the task has not started, so the drain itself must block and let
	// the queue's thread run it.
	taskqueue_drain(taskqueue_thread, &p.task);
	KT_EXPECT_EQ(p.runs, 1);
	KT_EXPECT_EQ(p.task.ta_pending, 0);
}

KTEST(Taskqueue, ThreadQueueThreadNameAndPriority)
{
	KT_ASSERT_TRUE(taskqueue_thread != nullptr);
	KT_EXPECT_EQ(taskqueue_thread->tq_pcount, 1);
	KT_EXPECT_STREQ(taskqueue_thread->tq_pproc[0]->p_comm, "thread taskq");
	struct probe p;
	probe_init(&p, 0, 'a', nullptr);
	taskqueue_enqueue(taskqueue_thread, &p.task);
	kt_settle();
	KT_ASSERT_EQ(p.runs, 1);
	KT_EXPECT_STREQ(p.td->td_name, "thread taskq");
	KT_EXPECT_EQ(p.prio, 92);
	KT_EXPECT_FALSE(p.giant);
}

KTEST(Taskqueue, StartThreadsNamesAndErrors)
{
	static struct taskqueue *tq;
	// The context is the address of the variable, not the queue, because the queue does not exist
	// yet when the argument is evaluated. The hook reads the pointer through it at enqueue time,
	// so tq must hold the queue before anything is enqueued.
	tq = taskqueue_create("pair", M_WAITOK, taskqueue_thread_enqueue, &tq);
	KT_EXPECT_EQ(taskqueue_start_threads(&tq, 0, PWAIT, "pair"), EINVAL);
	KT_EXPECT_EQ(taskqueue_start_threads(&tq, -1, PWAIT, "pair"), EINVAL);
	// The name is a printf format, and each thread's index is appended to the result: "%s q" with
	// "pair" gives "pair q_0" and "pair q_1". The two refused calls above must not have added to
	// the thread count.
	KT_ASSERT_EQ(taskqueue_start_threads(&tq, 2, PWAIT, "%s q", "pair"), 0);
	KT_EXPECT_EQ(tq->tq_pcount, 2);
	KT_EXPECT_STREQ(tq->tq_pproc[0]->p_comm, "pair q_0");
	KT_EXPECT_STREQ(tq->tq_pproc[1]->p_comm, "pair q_1");

	// Both threads serve the queue; freeing it ends them.
	struct probe a, b;
	probe_init(&a, 0, 'a', nullptr);
	probe_init(&b, 0, 'b', nullptr);
	taskqueue_enqueue(tq, &a.task);
	taskqueue_enqueue(tq, &b.task);
	kt_settle();
	KT_EXPECT_EQ(a.runs, 1);
	KT_EXPECT_EQ(b.runs, 1);
	taskqueue_free(tq);
	KT_EXPECT_TRUE(taskqueue_find("pair") == nullptr);
}

namespace {
// Processes whose name starts with prefix and that have not exited.
int live_procs_named(const char *prefix)
{
	int n = 0;
	struct proc *p;
	sx_slock(&allproc_lock);
	// A process that is exiting can still be on the list, so P_WEXIT is tested as well as the
	// name. The shared lock keeps the list stable during the walk.
	LIST_FOREACH(p, &allproc, p_list)
		if (strncmp(p->p_comm, prefix, strlen(prefix)) == 0 && !(p->p_flag & P_WEXIT))
			n++;
	sx_sunlock(&allproc_lock);
	return n;
}
} // namespace

KTEST(Taskqueue, FreeBeforeThreadsFirstRunEndsThem)
{
	// The serving threads (priority 92) have not run yet when the queue is
	// freed: each must see the queue inactive rather than sleep forever.
	static struct taskqueue *tq;
	tq = taskqueue_create("early", M_WAITOK, taskqueue_thread_enqueue, &tq);
	KT_ASSERT_EQ(taskqueue_start_threads(&tq, 2, PWAIT, "early"), 0);
	struct probe p;
	probe_init(&p, 0, 'a', nullptr);
	taskqueue_enqueue(tq, &p.task);
	KT_EXPECT_EQ(live_procs_named("early_"), 2);
	taskqueue_free(tq);
	KT_EXPECT_EQ(p.runs, 1);            // pending work is run by the free
	// The serving threads need the processor to finish exiting before they are counted again.
	kt_settle();
	KT_EXPECT_EQ(live_procs_named("early_"), 0);
}

KTEST(Taskqueue, FindReturnsQueueLocked)
{
	struct taskqueue *tq = taskqueue_find("thread");
	KT_ASSERT_TRUE(tq == taskqueue_thread);
	KT_EXPECT_TRUE(mtx_owned(&tq->tq_mutex));
	// A successful find hands over the queue's mutex, so the caller must release it. The fast
	// queue below uses a spin mutex and needs the matching spin unlock; a null result leaves
	// nothing to release.
	mtx_unlock(&tq->tq_mutex);

	tq = taskqueue_find("fast");
	KT_ASSERT_TRUE(tq == taskqueue_fast);
	KT_EXPECT_TRUE(mtx_owned(&tq->tq_mutex));
	mtx_unlock_spin(&tq->tq_mutex);

	KT_EXPECT_TRUE(taskqueue_find("no such queue") == nullptr);
}

KTEST(Taskqueue, SoftwareInterruptQueues)
{
	struct {
		struct taskqueue *tq;
		const char *name;
		int prio;
		bool giant;
	} cases[] = {
		{taskqueue_fast, "fast", 68, false},
		{taskqueue_swi, "swi", 72, false},
		{taskqueue_swi_giant, "swi_giant", 72, true},
	};
	for (auto &c : cases) {
		KT_ASSERT_TRUE(c.tq != nullptr);
		KT_EXPECT_STREQ(c.tq->tq_name, c.name);
		struct probe p;
		probe_init(&p, 0, 'a', nullptr);
		// The enqueue call must match the kind of mutex the queue was created with, which tq_spin
		// records.
		if (c.tq->tq_spin)
			taskqueue_enqueue_fast(c.tq, &p.task);
		else
			taskqueue_enqueue(c.tq, &p.task);
		kt_settle();
		KT_EXPECT_EQ(p.runs, 1);
		KT_EXPECT_EQ(p.last_pending, 1);
		KT_EXPECT_EQ(p.prio, c.prio);
		KT_EXPECT_EQ(p.giant, c.giant);
		// The task must run in the queue's own interrupt thread, not inline in the enqueuing
		// thread.
		KT_EXPECT_TRUE(p.td != curthread);
	}
	KT_EXPECT_TRUE(taskqueue_fast->tq_spin);
	KT_EXPECT_FALSE(taskqueue_swi->tq_spin);
}

namespace {
// At file scope because the handler reaches it directly and ignores its argument. It must be
// initialised before the interrupt is delivered.
struct probe fast_probe;
int fast_handler_nesting;

void fast_handler(void *)
{
	fast_handler_nesting = curthread->td_intr_nesting_level;
	// Two requests from one interrupt must merge into a single run with a pending count of 2.
	taskqueue_enqueue_fast(taskqueue_fast, &fast_probe.task);
	taskqueue_enqueue_fast(taskqueue_fast, &fast_probe.task);
}
} // namespace

KTEST(Taskqueue, EnqueueFromFastInterruptHandler)
{
	struct intr_event *ie = nullptr;
	KT_ASSERT_EQ(intr_event_create(&ie, nullptr, 0, 90, nullptr, nullptr, "tqtest%d:", 90), 0);
	KT_ASSERT_EQ(intr_event_add_handler(ie, "tqfast", fast_handler, &fast_probe, 0, INTR_FAST, nullptr), 0);
	probe_init(&fast_probe, 0, 'f', nullptr);

	// Delivered as the interrupt path would: IRQs masked, the fast handler
	// called inline; the task runs later in the fast queue's interrupt thread.
	uint32_t s = disable_interrupts(I32_bit);
	// The nesting level the handler records is checked below to be 1, which shows that it ran in
	// interrupt context and not from a thread of its own.
	intr_event_handle(ie, nullptr);
	restore_interrupts(s);
	KT_EXPECT_EQ(fast_handler_nesting, 1);
	KT_EXPECT_EQ(fast_probe.runs, 0);
	kt_settle();
	KT_EXPECT_EQ(fast_probe.runs, 1);
	KT_EXPECT_EQ(fast_probe.last_pending, 2);
	KT_EXPECT_EQ(fast_probe.prio, 68);
}

KTEST(Taskqueue, DriverQueue)
{
	KT_EXPECT_EQ(taskqueue_define_drv(nullptr, "tdrv"), EINVAL);
	struct taskqueue *tq = nullptr;
	KT_ASSERT_EQ(taskqueue_define_drv(&tq, "tdrv"), 0);
	KT_ASSERT_TRUE(tq != nullptr);
	KT_EXPECT_TRUE(tq->tq_spin);
	KT_EXPECT_STREQ(tq->tq_name, "tdrv");
	KT_EXPECT_TRUE(tq->tq_context != nullptr);

	struct probe p;
	probe_init(&p, 0, 'd', nullptr);
	taskqueue_enqueue_fast(tq, &p.task);
	kt_settle();
	KT_EXPECT_EQ(p.runs, 1);
	KT_EXPECT_EQ(p.prio, PI_NET);
	KT_EXPECT_FALSE(p.giant);

	struct taskqueue *found = taskqueue_find("tdrv");
	KT_EXPECT_TRUE(found == tq);
	// As with the fast queue, the lookup returns with the spin mutex held.
	if (found != nullptr)
		mtx_unlock_spin(&found->tq_mutex);
}
