// Condition variables. The waiter count is guarded by the sleep-queue chain
// lock of the variable, which is taken before the caller's mutex is let go,
// so a signal between the caller's test and its sleep is never lost.
#include "sys/condvar.h"
#include "sys/mutex.h"
#include "sys/ktrace.h"
#include "sys/proc.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"

void cv_init(struct cv *cvp, const char *desc)
{
	cvp->cv_description = desc;
	cvp->cv_waiters = 0;
}

void cv_destroy(struct cv *) {}

// A timed wait always arms its time-out: 0 or fewer ticks end it at the next
// tick, as the callout fires them.
static int cv_sleep(struct cv *cvp, struct mtx *mp, bool sig, bool timed, int timo)
{
	// Start-up runs on one thread, and a panicking system sleeps no more.
	if (cold || panicstr != nullptr)
		return 0;
	bool ktr = ktrpoint(curthread, KTR_CSW);
	if (ktr)
		ktrcsw(1, 0);
	sleepq_lock(cvp);
	cvp->cv_waiters++;
	int giant = giant_drop();
	bool mp_is_giant = mp == &Giant;
	if (!mp_is_giant)
		mtx_unlock(mp);
	sleepq_add(cvp, mp, cvp->cv_description, SLEEPQ_CONDVAR | (sig ? SLEEPQ_INTERRUPTIBLE : 0));
	if (timed)
		sleepq_set_timeout(cvp, timo);
	int rval = 0;
	if (timed && sig)
		rval = sleepq_timedwait_sig(cvp);
	else if (timed)
		rval = sleepq_timedwait(cvp);
	else if (sig)
		rval = sleepq_wait_sig(cvp);
	else
		sleepq_wait(cvp);
	if (ktr)
		ktrcsw(0, 0);
	giant_pickup(giant);
	if (!mp_is_giant)
		mtx_lock(mp);
	return rval;
}

void cv_wait(struct cv *cvp, struct mtx *mp) { (void)cv_sleep(cvp, mp, false, false, 0); }
int cv_wait_sig(struct cv *cvp, struct mtx *mp) { return cv_sleep(cvp, mp, true, false, 0); }
int cv_timedwait(struct cv *cvp, struct mtx *mp, int timo) { return cv_sleep(cvp, mp, false, true, timo); }
int cv_timedwait_sig(struct cv *cvp, struct mtx *mp, int timo) { return cv_sleep(cvp, mp, true, true, timo); }

void cv_signal(struct cv *cvp)
{
	sleepq_lock(cvp);
	if (cvp->cv_waiters > 0) {
		cvp->cv_waiters--;
		sleepq_signal(cvp, SLEEPQ_CONDVAR, -1);
	} else
		sleepq_release(cvp);
}

void cv_broadcastpri(struct cv *cvp, int pri)
{
	sleepq_lock(cvp);
	if (cvp->cv_waiters > 0) {
		cvp->cv_waiters = 0;
		sleepq_broadcast(cvp, SLEEPQ_CONDVAR, pri);
	} else
		sleepq_release(cvp);
}
