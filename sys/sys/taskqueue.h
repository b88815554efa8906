#ifndef _SYS_TASKQUEUE_H_
#define _SYS_TASKQUEUE_H_

// Task queues: work deferred from contexts that may not sleep to a thread
// context. A task is embedded in its owner's record; a queue runs its tasks
// from a software interrupt or from kernel threads of its own.
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/types.h"

struct proc;

typedef void task_fn_t(void *context, int pending);
typedef void taskqueue_enqueue_fn(void *context);

struct task {
	STAILQ_ENTRY(task) ta_link;       // next task in the queue
	uint16_t ta_pending;              // times queued since it last ran; 0 when idle
	uint16_t ta_priority;             // higher runs first
	task_fn_t *ta_func;
	void *ta_context;
};

#define TASK_INIT(task, priority, func, context) do { \
	(task)->ta_pending = 0;                           \
	(task)->ta_priority = (uint16_t)(priority);       \
	(task)->ta_func = (func);                         \
	(task)->ta_context = (context);                   \
} while (0)

inline constexpr int TQ_FLAGS_ACTIVE = 0x01;

struct taskqueue {
	STAILQ_ENTRY(taskqueue) tq_link;  // in taskqueue_queues
	STAILQ_HEAD(, task) tq_queue;     // pending tasks, highest priority first
	const char *tq_name;
	taskqueue_enqueue_fn *tq_enqueue; // called under tq_mutex when a task becomes pending
	void *tq_context;
	struct task *tq_running;          // whose function is being called
	struct mtx tq_mutex;
	struct proc **tq_pproc;           // the serving kernel threads
	int tq_pcount;                    // live serving threads
	int tq_spin;                      // tq_mutex is a spin mutex
	int tq_flags;                     // TQ_FLAGS_*
};

MALLOC_DECLARE(M_TASKQUEUE);

struct taskqueue *_taskqueue_create(const char *name, int mflags, taskqueue_enqueue_fn *enqueue,
    void *context, int mtxflags, const char *mtxname);
struct taskqueue *taskqueue_create(const char *name, int mflags, taskqueue_enqueue_fn *enqueue,
    void *context);
struct taskqueue *taskqueue_create_fast(const char *name, int mflags, taskqueue_enqueue_fn *enqueue,
    void *context);
int taskqueue_define_drv(struct taskqueue **queue_out, const char *name);
int taskqueue_start_threads(struct taskqueue **tqp, int count, int pri, const char *fmt, ...);
int taskqueue_enqueue(struct taskqueue *queue, struct task *task);
int taskqueue_enqueue_fast(struct taskqueue *queue, struct task *task);
void taskqueue_run(struct taskqueue *queue);
void taskqueue_drain(struct taskqueue *queue, struct task *task);
struct taskqueue *taskqueue_find(const char *name);
void taskqueue_free(struct taskqueue *queue);

// Enqueue hooks and runners of the standard and driver queues.
void taskqueue_thread_enqueue(void *context);
void taskqueue_thread_loop(void *arg);
void taskqueue_drv_schedule(void *context);
void taskqueue_drv_run(void *arg);

// The standard queues.
extern struct taskqueue *taskqueue_fast;
extern struct taskqueue *taskqueue_swi;
extern struct taskqueue *taskqueue_swi_giant;
extern struct taskqueue *taskqueue_thread;
extern void *taskqueue_fast_ih;
extern void *taskqueue_ih;
extern void *taskqueue_giant_ih;

#endif
