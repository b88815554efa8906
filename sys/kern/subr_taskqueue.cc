// Task queues: deferred work run by a software interrupt or by kernel
// threads of the queue's own. Every queue is on one global list so that it
// can be found by name.
#include <cstdarg>

#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/taskqueue.h"

// Queues small tasks by priority and runs them later in another context. taskqueue_enqueue links a
// task and calls the queue's tq_enqueue hook, which schedules a software interrupt or wakes a
// thread; that context calls taskqueue_run, which takes tasks off the head and calls them with the
// mutex dropped. Each queue's mutex guards its tasks, their ta_pending counts and tq_running,
// while a separate mutex guards the global list. A queue must be created, and its interrupt or
// threads set up, before work is put on it.
MALLOC_DEFINE(M_TASKQUEUE, "taskqueue", "Task Queues");

static STAILQ_HEAD(taskqueue_list, taskqueue) taskqueue_queues = STAILQ_HEAD_INITIALIZER(taskqueue_queues);
static struct mtx taskqueue_queues_mutex;

struct taskqueue *taskqueue_fast;
struct taskqueue *taskqueue_swi;
struct taskqueue *taskqueue_swi_giant;
struct taskqueue *taskqueue_thread;
void *taskqueue_fast_ih;
void *taskqueue_ih;
void *taskqueue_giant_ih;

static constexpr int TASKQUEUE_THREAD_PRI = PWAIT;
static constexpr int TASKQUEUE_DRV_PRI = PI_NET;
static constexpr int TASKQUEUE_NAMELEN = 20;   // 19 characters and the terminator

// tq_spin, fixed at creation, says which kind of mutex the queue has. Taking a mutex by the wrong
// kind of call would corrupt its state, so the code here goes through these helpers.
static inline void tq_lock(struct taskqueue *tq)
{
	if (tq->tq_spin)
		mtx_lock_spin(&tq->tq_mutex);
	else
		mtx_lock(&tq->tq_mutex);
}

static inline void tq_unlock(struct taskqueue *tq)
{
	if (tq->tq_spin)
		mtx_unlock_spin(&tq->tq_mutex);
	else
		mtx_unlock(&tq->tq_mutex);
}

// The mutex is released while asleep and held again on return, and there is no time limit. The
// state may have changed by then, so callers test their condition again in a loop.
static inline void tq_sleep(struct taskqueue *tq, const void *chan, const char *wmesg)
{
	if (tq->tq_spin)
		(void)msleep_spin(chan, &tq->tq_mutex, wmesg, 0);
	else
		(void)msleep(chan, &tq->tq_mutex, TASKQUEUE_THREAD_PRI, wmesg, 0);
}

static void init_taskqueue_list(void *)
{
	mtx_init(&taskqueue_queues_mutex, "taskqueue list", nullptr, MTX_DEF);
}
// Has to run before the first queue is linked, since linking takes this mutex.
SYSINIT(taskqueue_list, SI_SUB_INTRINSIC, SI_ORDER_ANY, init_taskqueue_list, nullptr);

static void taskqueue_link(struct taskqueue *tq)
{
	mtx_lock(&taskqueue_queues_mutex);
	STAILQ_INSERT_TAIL(&taskqueue_queues, tq, tq_link);
	mtx_unlock(&taskqueue_queues_mutex);
}

static void taskqueue_unlink(struct taskqueue *tq)
{
	mtx_lock(&taskqueue_queues_mutex);
	STAILQ_REMOVE(&taskqueue_queues, tq, taskqueue, tq_link);
	mtx_unlock(&taskqueue_queues_mutex);
}

// Builds a queue without putting it on the global list. The zeroed memory supplies the null
// tq_running and tq_pproc and the zero tq_pcount that later code starts from. The name is kept as
// a pointer, so the string must outlive the queue. Returns null when the allocation fails, as it
// may with M_NOWAIT.
static struct taskqueue *taskqueue_alloc(const char *name, int mflags, taskqueue_enqueue_fn *enqueue,
    void *context, int mtxflags, const char *mtxname)
{
	struct taskqueue *tq = (struct taskqueue *)malloc(sizeof(*tq), M_TASKQUEUE, mflags | M_ZERO);
	if (tq == nullptr)
		return nullptr;
	STAILQ_INIT(&tq->tq_queue);
	tq->tq_name = name;
	tq->tq_enqueue = enqueue;
	tq->tq_context = context;
	tq->tq_spin = (mtxflags & MTX_SPIN) != 0;
	tq->tq_flags |= TQ_FLAGS_ACTIVE;
	mtx_init(&tq->tq_mutex, mtxname, nullptr, mtxflags);
	return tq;
}

struct taskqueue *_taskqueue_create(const char *name, int mflags, taskqueue_enqueue_fn *enqueue,
    void *context, int mtxflags, const char *mtxname)
{
	struct taskqueue *tq = taskqueue_alloc(name, mflags, enqueue, context, mtxflags, mtxname);
	if (tq != nullptr)
		taskqueue_link(tq);
	return tq;
}

struct taskqueue *taskqueue_create(const char *name, int mflags, taskqueue_enqueue_fn *enqueue,
    void *context)
{
	return _taskqueue_create(name, mflags, enqueue, context, MTX_DEF, "taskqueue");
}

struct taskqueue *taskqueue_create_fast(const char *name, int mflags, taskqueue_enqueue_fn *enqueue,
    void *context)
{
	return _taskqueue_create(name, mflags, enqueue, context, MTX_SPIN, "fast_taskqueue");
}

// Called with the queue's mutex held.
static void taskqueue_enqueue_locked(struct taskqueue *tq, struct task *task)
{
	if (task->ta_pending != 0) {
		// The count saturates: a wrap to 0 would queue the task twice.
		if (task->ta_pending != UINT16_MAX)
			task->ta_pending++;
		// The task is already linked and its server already notified, so raising the count is
		// enough.
		return;
	}

	// Highest priority first, equal priorities in arrival order; the tail
	// is the common case.
	struct task *last = nullptr;
	// stqh_last points at the link field inside the last task, so taking off the field's offset
	// gives the task itself. In an empty queue it points into the head instead, hence the test.
	if (!STAILQ_EMPTY(&tq->tq_queue))
		last = (struct task *)((char *)tq->tq_queue.stqh_last - offsetof(struct task, ta_link));
	if (last == nullptr || last->ta_priority >= task->ta_priority) {
		STAILQ_INSERT_TAIL(&tq->tq_queue, task, ta_link);
	} else {
		// With priorities 10, 5, 5 queued, a new 7 goes in after the 10, and a new 12 finds no
		// predecessor and becomes the head. A new 5 never gets here, as the tail test has already
		// placed it.
		struct task *prev = nullptr, *ins;
		for (ins = STAILQ_FIRST(&tq->tq_queue); ins != nullptr; prev = ins, ins = STAILQ_NEXT(ins, ta_link))
			if (ins->ta_priority < task->ta_priority)
				break;
		if (prev != nullptr)
			STAILQ_INSERT_AFTER(&tq->tq_queue, prev, task, ta_link);
		else
			STAILQ_INSERT_HEAD(&tq->tq_queue, task, ta_link);
	}

	task->ta_pending = 1;
	// Runs with the queue's mutex held, and only when a task goes from idle to pending, so the
	// hook must not take that mutex.
	tq->tq_enqueue(tq->tq_context);
}

int taskqueue_enqueue(struct taskqueue *tq, struct task *task)
{
	tq_lock(tq);
	taskqueue_enqueue_locked(tq, task);
	tq_unlock(tq);
	return 0;
}

// The mutex kind is chosen inside tq_lock, so fast queues need no path of their own.
int taskqueue_enqueue_fast(struct taskqueue *tq, struct task *task)
{
	return taskqueue_enqueue(tq, task);
}

// May be entered with the mutex held, as the serving threads and taskqueue_free do, or without it,
// as the interrupt handlers do; it is left in the state it was found in. Even a caller that holds
// it must expect it to be dropped around each task.
void taskqueue_run(struct taskqueue *tq)
{
	bool owned = mtx_owned(&tq->tq_mutex);
	if (!owned)
		tq_lock(tq);
	while (!STAILQ_EMPTY(&tq->tq_queue)) {
		struct task *task = STAILQ_FIRST(&tq->tq_queue);
		STAILQ_REMOVE_HEAD(&tq->tq_queue, ta_link);
		// Count and link are cleared before the call, so a task may enqueue itself again from its
		// own function. Three enqueues before this point give one call with pending 3.
		int pending = task->ta_pending;
		task->ta_pending = 0;
		tq->tq_running = task;
		tq_unlock(tq);

		task->ta_func(task->ta_context, pending);

		tq_lock(tq);
		tq->tq_running = nullptr;
		// Wakes taskqueue_drain. Only the task's address is used after its function returns, so
		// the function may free the task.
		wakeup(task);
	}
	if (!owned)
		tq_unlock(tq);
}

// Waits until the task is neither queued nor marked as running. A task must not drain itself: it
// would wait for its own return. If others keep enqueuing it, the wait goes on.
void taskqueue_drain(struct taskqueue *tq, struct task *task)
{
	tq_lock(tq);
	while (task->ta_pending != 0 || tq->tq_running == task)
		tq_sleep(tq, task, "-");
	tq_unlock(tq);
}

// On success the queue is returned with its mutex held, and the caller must unlock it. If two
// queues share a name, the one linked first is found.
struct taskqueue *taskqueue_find(const char *name)
{
	struct taskqueue *tq;
	mtx_lock(&taskqueue_queues_mutex);
	STAILQ_FOREACH(tq, &taskqueue_queues, tq_link) {
		if (strcmp(tq->tq_name, name) == 0) {
			// Locked before the list is let go. taskqueue_free unlinks the queue and then needs
			// this mutex, so it cannot free the queue while the caller holds it.
			tq_lock(tq);
			mtx_unlock(&taskqueue_queues_mutex);
			return tq;
		}
	}
	mtx_unlock(&taskqueue_queues_mutex);
	return nullptr;
}

void taskqueue_free(struct taskqueue *tq)
{
	// Comes first, so that taskqueue_find can no longer hand the queue out while it is being taken
	// down.
	taskqueue_unlink(tq);

	tq_lock(tq);
	tq->tq_flags &= ~TQ_FLAGS_ACTIVE;
	// Runs what is still queued in the caller's context. The active flag is cleared beforehand, so
	// a serving thread that wakes meanwhile leaves its loop.
	taskqueue_run(tq);
	// Each thread lowers tq_pcount and signals tq_pproc on its way out. The mutex is held between
	// the test and the sleep, so that signal cannot be missed. A queue without threads skips the
	// loop.
	while (tq->tq_pcount > 0) {
		wakeup(tq);
		tq_sleep(tq, tq->tq_pproc, "taskqueue_destroy");
	}
	mtx_destroy(&tq->tq_mutex);
	if (tq->tq_pproc != nullptr)
		free(tq->tq_pproc, M_TASKQUEUE);
	free(tq, M_TASKQUEUE);
}

// Serving threads.

void taskqueue_thread_enqueue(void *context)
{
	// The context is the address of the caller's queue pointer, not the queue, because the queue
	// does not exist yet when the context is handed to taskqueue_create. That pointer must stay
	// valid as long as the queue is in use.
	struct taskqueue *tq = *(struct taskqueue **)context;
	wakeup_one(tq);
}

void taskqueue_thread_loop(void *arg)
{
	struct taskqueue *tq = *(struct taskqueue **)arg;
	tq_lock(tq);
	// Activity is looked at before each sleep, under the mutex: a thread
	// that first runs after taskqueue_free woke the others must not sleep.
	for (;;) {
		taskqueue_run(tq);
		if (!(tq->tq_flags & TQ_FLAGS_ACTIVE))
			break;
		tq_sleep(tq, tq, "-");
	}
	// Done under the mutex, so taskqueue_free sees the new count when it wakes. The queue may be
	// freed once the mutex is released, so it is not touched after that.
	tq->tq_pcount--;
	wakeup_one(tq->tq_pproc);
	tq_unlock(tq);
	kthread_exit(0);
}

// Meant to be called once per queue, as it sets tq_pproc, the array taskqueue_free waits on and
// frees. Names longer than 19 characters are cut, before any thread number is added.
int taskqueue_start_threads(struct taskqueue **tqp, int count, int pri, const char *fmt, ...)
{
	struct taskqueue *tq = *tqp;
	char ktname[TASKQUEUE_NAMELEN];

	if (count <= 0)
		return EINVAL;

	va_list ap;
	va_start(ap, fmt);
	vsnprintf(ktname, sizeof(ktname), fmt, ap);
	va_end(ap);

	tq->tq_pproc = (struct proc **)malloc(sizeof(struct proc *) * (size_t)count, M_TASKQUEUE,
	    M_NOWAIT | M_ZERO);
	if (tq->tq_pproc == nullptr) {
		printf("%s: no memory for %s threads\n", "taskqueue_start_threads", ktname);
		return ENOMEM;
	}

	// The threads are created stopped, so none can run and lower tq_pcount while it is still being
	// counted up here. A failed creation leaves a null slot, which the second loop passes over,
	// and the others go on.
	for (int i = 0; i < count; i++) {
		int error;
		if (count == 1)
			error = kthread_create(taskqueue_thread_loop, tqp, &tq->tq_pproc[i], RFSTOPPED, 0, "%s",
			    ktname);
		else
			error = kthread_create(taskqueue_thread_loop, tqp, &tq->tq_pproc[i], RFSTOPPED, 0,
			    "%s_%d", ktname, i);
		if (error != 0) {
			printf("%s: kthread_create(%s): error %d", "taskqueue_start_threads", ktname, error);
			tq->tq_pproc[i] = nullptr;
		} else {
			tq->tq_pcount++;
		}
	}

	mtx_lock_spin(&sched_lock);
	for (int i = 0; i < count; i++) {
		if (tq->tq_pproc[i] == nullptr)
			continue;
		struct thread *td = FIRST_THREAD_IN_PROC(tq->tq_pproc[i]);
		sched_prio(td, (u_char)pri);
		setrunqueue(td, SRQ_BORING);
	}
	mtx_unlock_spin(&sched_lock);
	return 0;
}

// Driver queues: a spin-locked queue served by a software interrupt of its
// own at the network interrupt priority.

void taskqueue_drv_schedule(void *context) { swi_sched(context, 0); }

void taskqueue_drv_run(void *arg) { taskqueue_run((struct taskqueue *)arg); }

int taskqueue_define_drv(struct taskqueue **queue_out, const char *name)
{
	if (queue_out == nullptr)
		return EINVAL;
	// The hook's context is null at first; intr_event_add_handler fills in tq_context with the
	// handler's cookie, which taskqueue_drv_schedule passes to swi_sched.
	struct taskqueue *tq = taskqueue_alloc(name, M_NOWAIT, taskqueue_drv_schedule, nullptr, MTX_SPIN, name);
	if (tq == nullptr) {
		printf("%s: Unable to allocate Driver task queue!\n", "taskqueue_define_drv");
		return ENOMEM;
	}
	taskqueue_link(tq);

	struct intr_event *ie = nullptr;
	int error = intr_event_create(&ie, nullptr, IE_SOFT, 0, nullptr, nullptr, "%s_drv_taskq%d:", name,
	    TASKQUEUE_DRV_PRI);
	if (error == 0) {
		error = intr_event_add_handler(ie, name, taskqueue_drv_run, tq, (uint8_t)TASKQUEUE_DRV_PRI,
		    INTR_MPSAFE, &tq->tq_context);
		// The event exists but has no handler, so it goes before the queue is undone below. The
		// caller's pointer is written only on success.
		if (error != 0)
			(void)intr_event_destroy(ie);
	}
	if (error != 0) {
		// Nothing can schedule the queue: take it back out.
		taskqueue_unlink(tq);
		mtx_destroy(&tq->tq_mutex);
		free(tq, M_TASKQUEUE);
		return error;
	}
	*queue_out = tq;
	return 0;
}

// The standard queues.

static void taskqueue_fast_enqueue(void *) { swi_sched(taskqueue_fast_ih, 0); }
static void taskqueue_fast_run(void *) { taskqueue_run(taskqueue_fast); }
static void taskqueue_swi_enqueue(void *) { swi_sched(taskqueue_ih, 0); }
static void taskqueue_swi_run(void *) { taskqueue_run(taskqueue_swi); }
static void taskqueue_swi_giant_enqueue(void *) { swi_sched(taskqueue_giant_ih, 0); }
static void taskqueue_swi_giant_run(void *) { taskqueue_run(taskqueue_swi_giant); }

static void taskqueue_define_fast(void *)
{
	taskqueue_fast = taskqueue_create_fast("fast", M_NOWAIT, taskqueue_fast_enqueue, nullptr);
	if (taskqueue_fast == nullptr)
		panic("taskqueue_define_fast: no memory");
	// Stores the cookie that the enqueue hook passes to swi_sched, so the queue can be kicked only
	// from here on. The handler reads the global queue pointer, which is why that is set first.
	swi_add(nullptr, "Fast task queue", taskqueue_fast_run, nullptr, SWI_TQ_FAST, INTR_MPSAFE,
	    &taskqueue_fast_ih);
}
SYSINIT(taskqueue_fast, SI_SUB_CONFIGURE, SI_ORDER_SECOND, taskqueue_define_fast, nullptr);

static void taskqueue_define_swi(void *)
{
	taskqueue_swi = taskqueue_create("swi", M_NOWAIT, taskqueue_swi_enqueue, nullptr);
	if (taskqueue_swi == nullptr)
		panic("taskqueue_define_swi: no memory");
	swi_add(nullptr, "task queue", taskqueue_swi_run, nullptr, SWI_TQ, INTR_MPSAFE, &taskqueue_ih);
}
SYSINIT(taskqueue_swi, SI_SUB_CONFIGURE, SI_ORDER_SECOND, taskqueue_define_swi, nullptr);

static void taskqueue_define_swi_giant(void *)
{
	taskqueue_swi_giant = taskqueue_create("swi_giant", M_NOWAIT, taskqueue_swi_giant_enqueue, nullptr);
	if (taskqueue_swi_giant == nullptr)
		panic("taskqueue_define_swi_giant: no memory");
	// Without INTR_MPSAFE the handler runs with Giant held, for tasks that still depend on it.
	swi_add(nullptr, "Giant taskq", taskqueue_swi_giant_run, nullptr, SWI_TQ_GIANT, 0, &taskqueue_giant_ih);
}
SYSINIT(taskqueue_swi_giant, SI_SUB_CONFIGURE, SI_ORDER_SECOND, taskqueue_define_swi_giant, nullptr);

static void taskqueue_define_thread(void *)
{
	taskqueue_thread = taskqueue_create("thread", M_NOWAIT, taskqueue_thread_enqueue, &taskqueue_thread);
	if (taskqueue_thread == nullptr)
		panic("taskqueue_define_thread: no memory");
	// The thread reads its queue through &taskqueue_thread, so that pointer has to be set before
	// the start.
	taskqueue_start_threads(&taskqueue_thread, 1, TASKQUEUE_THREAD_PRI, "%s taskq", "thread");
}
SYSINIT(taskqueue_thread, SI_SUB_CONFIGURE, SI_ORDER_SECOND, taskqueue_define_thread, nullptr);
