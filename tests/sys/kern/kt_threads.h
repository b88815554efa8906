#ifndef _TESTS_SYS_KERN_KT_THREADS_H_
#define _TESTS_SYS_KERN_KT_THREADS_H_

// Helpers of the thread tests: kernel threads started at a chosen
// priority, a log of events in the order they happened, and a switch that
// keeps the caller runnable at its priority.
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "tests/ktest.h"

// Starts func(arg) in a kernel process of its own at priority pri; it runs
// once the test body sleeps or is worse than it.
static inline struct thread *kt_spawn(void (*func)(void *), void *arg, int pri, const char *name)
{
	struct proc *p;
	int error = kthread_create(func, arg, &p, RFSTOPPED, 0, "%s", name);
	if (error != 0)
		panic("kt_spawn: %d", error);
	struct thread *td = FIRST_THREAD_IN_PROC(p);
	mtx_lock_spin(&sched_lock);
	sched_prio(td, (u_char)pri);
	setrunqueue(td, SRQ_BORING);
	mtx_unlock_spin(&sched_lock);
	return td;
}

// Gives up the processor without sleeping: the best runnable thread runs.
static inline void kt_yield(void)
{
	mtx_lock_spin(&sched_lock);
	mi_switch(SW_VOL, nullptr);
	mtx_unlock_spin(&sched_lock);
}

// Lets every runnable thread run until all of them sleep.
static inline void kt_settle(void) { pause("settle", 1); }

struct kt_log {
	char text[128];
	int len;
	void add(char c)
	{
		if (len < (int)sizeof(text) - 1)
			text[len++] = c;
		text[len] = '\0';
	}
};

#endif
