// Condition variables and the semaphores built on them.
#include <initializer_list>

#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/sema.h"
#include "sys/signalvar.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"

static struct mtx cvm;
static struct cv cv;
static struct kt_log seen;
static int cv_prio_after = -1;

static void cv_waiter(void *arg)
{
	mtx_lock(&cvm);
	cv_wait(&cv, &cvm);
	// The mutex is held again on return.
	if (!mtx_owned(&cvm))
		seen.add('!');
	seen.add(*(const char *)arg);
	cv_prio_after = curthread->td_priority;
	mtx_unlock(&cvm);
	kthread_exit(0);
}

KTEST(CondVar, SignalWakesTheBestWaiterBroadcastAll)
{
	mtx_init(&cvm, "cv mutex", nullptr, MTX_DEF);
	cv_init(&cv, "cvtest");
	KT_EXPECT_STREQ(cv_wmesg(&cv), "cvtest");
	// Nobody waits: a signal changes nothing.
	cv_signal(&cv);
	KT_EXPECT_EQ(cv.cv_waiters, 0);
	kt_spawn(cv_waiter, (void *)"a", 110, "a");
	kt_spawn(cv_waiter, (void *)"b", 100, "b");
	kt_spawn(cv_waiter, (void *)"c", 120, "c");
	kt_settle();
	KT_EXPECT_EQ(cv.cv_waiters, 3);
	cv_signal(&cv);
	KT_EXPECT_EQ(cv.cv_waiters, 2);
	kt_settle();
	KT_EXPECT_STREQ(seen.text, "b");
	// Broadcast with a priority raises the worse waiters to it.
	cv_broadcastpri(&cv, 90);
	KT_EXPECT_EQ(cv.cv_waiters, 0);
	kt_settle();
	KT_EXPECT_STREQ(seen.text, "bac");
	KT_EXPECT_EQ(cv_prio_after, 90);
}

KTEST(CondVar, TimedAndInterruptedWaits)
{
	mtx_init(&cvm, "cv mutex", nullptr, MTX_DEF);
	cv_init(&cv, "timed");
	mtx_lock(&cvm);
	int t0 = ticks;
	KT_EXPECT_EQ(cv_timedwait(&cv, &cvm, 12), EWOULDBLOCK);
	KT_EXPECT_EQ(ticks - t0, 12);
	KT_EXPECT_TRUE(mtx_owned(&cvm));

	struct proc *p = curthread->td_proc;
	struct sigacts *ps = p->p_sigacts;
	mtx_lock(&ps->ps_mtx);
	SIGADDSET(ps->ps_sigintr, SIGUSR2);
	mtx_unlock(&ps->ps_mtx);
	PROC_LOCK(p);
	SIGADDSET(p->p_siglist, SIGUSR2);
	PROC_UNLOCK(p);
	KT_EXPECT_EQ(cv_wait_sig(&cv, &cvm), EINTR);
	KT_EXPECT_EQ(cv_timedwait_sig(&cv, &cvm, 30), EINTR);
	PROC_LOCK(p);
	SIGDELSET(p->p_siglist, SIGUSR2);
	PROC_UNLOCK(p);
	KT_EXPECT_TRUE(mtx_owned(&cvm));
	mtx_unlock(&cvm);
}

// A timed wait of 0 or fewer ticks still times out, at the next tick.
KTEST(CondVar, TimedWaitOfNoTicksEndsAtTheNextTick)
{
	mtx_init(&cvm, "cv mutex", nullptr, MTX_DEF);
	cv_init(&cv, "timed0");
	mtx_lock(&cvm);
	for (int timo : {0, -5}) {
		int t0 = ticks;
		KT_EXPECT_EQ(cv_timedwait(&cv, &cvm, timo), EWOULDBLOCK);
		KT_EXPECT_EQ(ticks - t0, 1);
		t0 = ticks;
		KT_EXPECT_EQ(cv_timedwait_sig(&cv, &cvm, timo), EWOULDBLOCK);
		KT_EXPECT_EQ(ticks - t0, 1);
	}
	mtx_unlock(&cvm);
	struct sema s0;
	sema_init(&s0, 0, "timed0");
	int t0 = ticks;
	KT_EXPECT_EQ(sema_timedwait(&s0, 0), EWOULDBLOCK);
	KT_EXPECT_EQ(ticks - t0, 1);
	sema_destroy(&s0);
}

static struct sema sem;

static void sema_poster(void *arg)
{
	pause("post", (int)(intptr_t)arg);
	sema_post(&sem);
	kthread_exit(0);
}

KTEST(Sema, TableOfOperations)
{
	sema_init(&sem, 2, "sem");
	KT_EXPECT_STREQ(sem.sema_mtx.lock_object.lo_type, "sema backing lock");
	KT_EXPECT_EQ(sema_trywait(&sem), 1);
	KT_EXPECT_EQ(sema_trywait(&sem), 1);
	KT_EXPECT_EQ(sema_trywait(&sem), 0);
	KT_EXPECT_EQ(sema_value(&sem), 0);
	sema_post(&sem);
	KT_EXPECT_EQ(sema_value(&sem), 1);
	sema_wait(&sem);                      // does not sleep
	KT_EXPECT_EQ(sema_value(&sem), 0);

	// Nobody posts: the time-out error after the given ticks.
	int t0 = ticks;
	KT_EXPECT_EQ(sema_timedwait(&sem, 8), EWOULDBLOCK);
	KT_EXPECT_EQ(ticks - t0, 8);

	// A post during the wait: 0, and the value is back to 0.
	kt_spawn(sema_poster, (void *)(intptr_t)3, 100, "poster");
	t0 = ticks;
	KT_EXPECT_EQ(sema_timedwait(&sem, 50), 0);
	KT_EXPECT_EQ(ticks - t0, 3);
	KT_EXPECT_EQ(sema_value(&sem), 0);

	// A blocking wait ends with the post.
	kt_spawn(sema_poster, (void *)(intptr_t)4, 100, "poster");
	t0 = ticks;
	sema_wait(&sem);
	KT_EXPECT_EQ(ticks - t0, 4);
	KT_EXPECT_EQ(sem.sema_waiters, 0);
	sema_destroy(&sem);
}
