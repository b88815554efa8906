// Time system calls and interval timers: reading and setting the clocks,
// nanosleep, the per-process real, virtual and profiling timers, timeval
// arithmetic and the rate limiters built on the clock.
#include "sys/clock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mac.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/priority.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "sys/timex.h"
#include "sys/endian.h"

// Clock reads and changes, sleeps and interval timers are built here on two time bases: wall time,
// which settime can move, and uptime, which it does not. Sleeps, the real timer and ratecheck use
// uptime, so setting the clock does not disturb them. The system calls at the end convert user
// records to native structures and pass them to the kern_ functions, which do the checking and the
// work. The real timer is guarded by the process lock, which its callout also runs under, and the
// virtual and profiling timers by sched_lock.
int32_t tz_minuteswest;
int32_t tz_dsttime;

void no_lease_updatetime(int) {}
// Called by settime with the seconds the clock was asked to move. The default does nothing, so the
// caller needs no null check.
void (*lease_updatetime)(int deltat) = no_lease_updatetime;

// The secure-level limits of settime.
static struct timeval maxtime, laststep;

// Timeval arithmetic.

void timevalfix(struct timeval *t1)
{
	// Carries at most one second either way, which is enough for the sum or difference of two
	// normalised values. {5, 300000} minus {3, 800000} gives {2, -500000}, which becomes {1,
	// 500000}. A negative result keeps tv_usec positive: -0.4 s is {-1, 600000}.
	if (t1->tv_usec < 0) {
		t1->tv_sec--;
		t1->tv_usec += 1000000;
	}
	if (t1->tv_usec >= 1000000) {
		t1->tv_sec++;
		t1->tv_usec -= 1000000;
	}
}

void timevaladd(struct timeval *t1, const struct timeval *t2)
{
	t1->tv_sec += t2->tv_sec;
	t1->tv_usec += t2->tv_usec;
	timevalfix(t1);
}

void timevalsub(struct timeval *t1, const struct timeval *t2)
{
	t1->tv_sec -= t2->tv_sec;
	t1->tv_usec -= t2->tv_usec;
	timevalfix(t1);
}

// The same single carry as timevalfix, written out because the target is a different type.
void timevaladd64(struct timeval64 *t1, const struct timeval *t2)
{
	t1->tv_sec += t2->tv_sec;
	t1->tv_usec += t2->tv_usec;
	if (t1->tv_usec < 0) {
		t1->tv_sec--;
		t1->tv_usec += 1000000;
	}
	if (t1->tv_usec >= 1000000) {
		t1->tv_sec++;
		t1->tv_usec -= 1000000;
	}
}

// Setting the clock.

static inline bool securelevel_above_1(struct thread *td)
{
	// With no thread there is no credential to test, and the secure-level limits do not apply.
	return td != nullptr && securelevel_gt(td->td_ucred, 1) != 0;
}

int settime(struct thread *td, struct timeval *tv)
{
	struct timeval delta, tv1, tv2;
	struct timespec ts;

	microtime(&tv1);
	delta = *tv;
	timevalsub(&delta, &tv1);

	// Above secure level 1 the clock may go back at most to a second
	// before the latest time it showed, and forward by at most a second
	// once per second.
	if (securelevel_above_1(td)) {
		if (delta.tv_sec < 0 || delta.tv_usec < 0) {
			// maxtime remembers the highest time seen at a backward step, so repeated small steps
			// cannot add up. With maxtime at 1000 s a request for 990 s becomes 999 s, and a
			// second request for 990 s gives 999 s again. Only the seconds are replaced; the
			// microseconds of the request stay.
			if (tv1.tv_sec > maxtime.tv_sec)
				maxtime = tv1;
			tv2 = *tv;
			timevalsub(&tv2, &maxtime);
			if (tv2.tv_sec < -1) {
				tv->tv_sec = maxtime.tv_sec - 1;
				printf("Time adjustment clamped to -1 second\n");
			}
		} else {
			// A forward step leaves the clock in the second stored in laststep, and until it has
			// left that second another one is refused. At 1000 s a request for 1010 s is cut to
			// 1001 s.
			if (tv1.tv_sec == laststep.tv_sec)
				return EPERM;
			if (delta.tv_sec > 1) {
				tv->tv_sec = tv1.tv_sec + 1;
				printf("Time adjustment clamped to +1 second\n");
			}
			laststep = *tv;
		}
	}

	ts.tv_sec = tv->tv_sec;
	ts.tv_nsec = tv->tv_usec * 1000;
	mtx_lock(&Giant);
	// The running clock is set first, since resettodr then writes the current time to the hardware
	// clock. Giant keeps two setters from mixing their steps.
	tc_setclock(&ts);
	lease_updatetime(delta.tv_sec);
	resettodr();
	mtx_unlock(&Giant);
	return 0;
}

int kern_settimeofday(struct thread *td, const struct timeval *tv, const struct timezone *tzp)
{
	// The policy check and the privilege check cover the time zone as well, even when no time is
	// given.
	int error = mac_check_system_settime(td->td_ucred);
	if (error == 0)
		error = suser(td);
	if (error != 0)
		return error;
	if (tv != nullptr) {
		if (tv->tv_usec < 0 || tv->tv_usec >= 1000000)
			return EINVAL;
		// settime may clamp the value in place, so it works on a copy of the caller's constant
		// one.
		struct timeval atv = *tv;
		error = settime(td, &atv);
	}
	// A refused clock change leaves the time zone alone too.
	if (tzp != nullptr && error == 0) {
		tz_minuteswest = tzp->tz_minuteswest;
		tz_dsttime = tzp->tz_dsttime;
	}
	return error;
}

int kern_clock_settime(struct thread *td, int clock_id, const struct timespec *ats)
{
	int error = mac_check_system_settime(td->td_ucred);
	if (error == 0)
		error = suser(td);
	if (error != 0)
		return error;
	if (clock_id != CLOCK_REALTIME)
		return EINVAL;
	if (ats->tv_nsec < 0 || ats->tv_nsec >= 1000000000)
		return EINVAL;
	// The clock is set in whole microseconds and the rest is cut off: 1999 ns becomes 1 us. The
	// range check above keeps the result below 1000000.
	struct timeval atv = {ats->tv_sec, ats->tv_nsec / 1000};
	return settime(td, &atv);
}

int kern_clock_gettime(struct thread *td, int clock_id, struct timespec *ats)
{
	struct timeval ut, st;
	struct proc *p = td->td_proc;
	switch (clock_id) {
	case CLOCK_REALTIME:
		nanotime(ats);
		return 0;
	case CLOCK_MONOTONIC:
		nanouptime(ats);
		return 0;
	case CLOCK_VIRTUAL:
		PROC_LOCK(p);
		// calcru needs the process lock and gives user and system time apart. This clock reports
		// user time alone, while CLOCK_PROF adds the two.
		calcru(p, &ut, &st);
		PROC_UNLOCK(p);
		ats->tv_sec = ut.tv_sec;
		ats->tv_nsec = ut.tv_usec * 1000;
		return 0;
	case CLOCK_PROF:
		PROC_LOCK(p);
		calcru(p, &ut, &st);
		PROC_UNLOCK(p);
		timevaladd(&ut, &st);
		ats->tv_sec = ut.tv_sec;
		ats->tv_nsec = ut.tv_usec * 1000;
		return 0;
	}
	return EINVAL;
}

int kern_clock_getres(struct thread *, int clock_id, struct timespec *ts)
{
	ts->tv_sec = 0;
	switch (clock_id) {
	case CLOCK_REALTIME:
	case CLOCK_MONOTONIC:
		// The added 1 rounds up and keeps a fast counter from reporting 0: at 1 GHz the answer is
		// 2 ns.
		ts->tv_nsec = (int32_t)(1000000000 / tc_getfrequency() + 1);
		return 0;
	case CLOCK_VIRTUAL:
	case CLOCK_PROF:
		// One clock tick, rounded up: hz 1024 gives 976563 ns rather than 976562.
		ts->tv_nsec = (1000000000 + hz - 1) / hz;
		return 0;
	}
	return EINVAL;
}

// Sleeps of nanosleep: nobody wakes this channel.
static int nanowait;

int kern_nanosleep(struct thread *, const struct timespec *rqt, struct timespec *rmt)
{
	struct timespec end, now, left;
	struct timeval tv;

	if (rqt->tv_nsec < 0 || rqt->tv_nsec >= 1000000000)
		return EINVAL;
	// Zero or negative seconds do not sleep and are no error, but a bad tv_nsec is refused first.
	if (rqt->tv_sec < 0 || (rqt->tv_sec == 0 && rqt->tv_nsec == 0))
		return 0;
	// The deadline is fixed once on the uptime clock, so waking early or sleeping in several
	// rounds does not stretch the total.
	getnanouptime(&end);
	timespecadd(&end, rqt);
	tv.tv_sec = rqt->tv_sec;
	tv.tv_usec = rqt->tv_nsec / 1000;
	for (;;) {
		// EWOULDBLOCK is the normal end of the timeout. PCATCH lets a signal end the sleep with
		// EINTR or ERESTART.
		int error = msleep(&nanowait, nullptr, PWAIT | PCATCH, "nanslp", tvtohz(&tv));
		getnanouptime(&now);
		if (error != EWOULDBLOCK && error != 0) {
			// Restarting the call would sleep the full time again, so the caller gets EINTR and
			// can continue with the remainder. rmt is filled in only on this path, and never with
			// a negative time.
			if (error == ERESTART)
				error = EINTR;
			if (rmt != nullptr) {
				left = end;
				timespecsub(&left, &now);
				if (left.tv_sec < 0) {
					left.tv_sec = 0;
					left.tv_nsec = 0;
				}
				*rmt = left;
			}
			return error;
		}
		// The tick timeout may end a little before the deadline; what is left is then slept in
		// another round.
		if (timespeccmp3(&now, &end) >= 0)
			return 0;
		left = end;
		timespecsub(&left, &now);
		tv.tv_sec = left.tv_sec;
		tv.tv_usec = left.tv_nsec / 1000;
	}
}

// Interval timers. The real timer's value is the uptime at which it
// expires; the virtual and profiling ones count down.

int itimerfix(struct timeval *tv)
{
	if (tv->tv_sec < 0 || tv->tv_sec > 100000000 || tv->tv_usec < 0 || tv->tv_usec >= 1000000)
		return EINVAL;
	// A timer cannot fire more often than the clock ticks. With tick at 1000 us a request for 200
	// us becomes 1000 us, while zero stays zero because it means disarmed or not repeating.
	if (tv->tv_sec == 0 && tv->tv_usec != 0 && tv->tv_usec < tick)
		tv->tv_usec = tick;
	return 0;
}

// Takes usec off a counting timer and returns 0 when it expired, 1 while it still runs. usec must
// be less than a second, since at most one second is borrowed.
int itimerdecr(struct itimerval *itp, int usec)
{
	if (itp->it_value.tv_usec < usec) {
		if (itp->it_value.tv_sec == 0) {
			// Expired: carry what is left over into the next period.
			usec -= itp->it_value.tv_usec;
			goto expire;
		}
		itp->it_value.tv_usec += 1000000;
		itp->it_value.tv_sec--;
	}
	itp->it_value.tv_usec -= usec;
	usec = 0;
	if (timevalisset(&itp->it_value))
		return 1;
expire:
	// The overshoot shortens the next period, so the average rate holds. With 300 us left, a step
	// of 1000 us and an interval of 10000 us, 700 us are left over and the next value is 9300 us.
	// Without an interval the value becomes zero, which disarms the timer.
	if (timevalisset(&itp->it_interval)) {
		itp->it_value = itp->it_interval;
		itp->it_value.tv_usec -= usec;
		if (itp->it_value.tv_usec < 0) {
			itp->it_value.tv_usec += 1000000;
			itp->it_value.tv_sec--;
		}
	} else {
		itp->it_value.tv_usec = 0;
	}
	return 0;
}

// The real timer's callout runs with the process lock held.
void realitexpire(void *arg)
{
	struct proc *p = (struct proc *)arg;
	struct itimerval *rt = &p->p_stats->p_timer[ITIMER_REAL];
	struct timeval ctv, ntv;

	PROC_LOCK_ASSERT(p, MA_OWNED);
	psignal(p, SIGALRM);
	// A one-shot timer is cleared so it reads as disarmed. If the process is exiting, a sleeper on
	// the callout's address is told that the last expiry is over.
	if (!timevalisset(&rt->it_interval)) {
		timevalclear(&rt->it_value);
		if (p->p_flag & P_WEXIT)
			wakeup(&p->p_itcallout);
		return;
	}
	// The next expiry is counted from the previous one, not from now, so delays do not build up.
	// Missed periods are skipped with a single signal: an expiry at 10.0 s with interval 0.3 s,
	// handled at 10.7 s, moves to 10.9 s. The interval must be positive or the loop would not end;
	// itimerfix sees to that when the timer is set.
	getmicrouptime(&ctv);
	do
		timevaladd(&rt->it_value, &rt->it_interval);
	while (timevalcmp3(&rt->it_value, &ctv) <= 0);
	ntv = rt->it_value;
	timevalsub(&ntv, &ctv);
	// tvtohz allows an extra tick for the one in progress. This runs from the clock tick itself,
	// so that tick is taken off again.
	callout_reset(&p->p_itcallout, tvtohz(&ntv) - 1, realitexpire, p);
}

// A set real timer's value as the time remaining from now (0 when past).
static void itimer_remaining(struct itimerval *itv, const struct timeval *now)
{
	// Zero means disarmed and must stay zero; taking the uptime from it would give a negative
	// time.
	if (!timevalisset(&itv->it_value))
		return;
	if (timevalcmp3(&itv->it_value, now) < 0)
		timevalclear(&itv->it_value);
	else
		timevalsub(&itv->it_value, now);
}

int kern_getitimer(struct thread *td, u_int which, struct itimerval *aitv)
{
	struct proc *p = td->td_proc;
	if (which > (u_int)ITIMER_PROF)
		return EINVAL;
	if (which == (u_int)ITIMER_REAL) {
		struct timeval ctv;
		PROC_LOCK(p);
		*aitv = p->p_stats->p_timer[ITIMER_REAL];
		PROC_UNLOCK(p);
		// Only the copy needs the process lock; turning the stored expiry into time left works on
		// the caller's record.
		getmicrouptime(&ctv);
		itimer_remaining(aitv, &ctv);
	} else {
		mtx_lock_spin(&sched_lock);
		*aitv = p->p_stats->p_timer[which];
		mtx_unlock_spin(&sched_lock);
	}
	return 0;
}

int kern_setitimer(struct thread *td, u_int which, struct itimerval *aitv, struct itimerval *oitv)
{
	struct proc *p = td->td_proc;
	struct itimerval old;

	if (aitv == nullptr)
		return kern_getitimer(td, which, oitv);
	if (which > (u_int)ITIMER_PROF)
		return EINVAL;
	// Everything is checked before any lock is taken or the old timer is touched, so a refused
	// call changes nothing. The caller's record is changed, though: small values are rounded up,
	// and the real timer's value becomes an expiry time below.
	if (itimerfix(&aitv->it_value) != 0)
		return EINVAL;
	// A zero value disarms the timer, and its interval is then dropped without being checked.
	if (!timevalisset(&aitv->it_value))
		timevalclear(&aitv->it_interval);
	else if (itimerfix(&aitv->it_interval) != 0)
		return EINVAL;

	if (which == (u_int)ITIMER_REAL) {
		struct itimerval *rt = &p->p_stats->p_timer[ITIMER_REAL];
		struct timeval ctv;
		PROC_LOCK(p);
		if (timevalisset(&rt->it_value))
			callout_stop(&p->p_itcallout);
		// The expiry runs under the process lock; a callout that was
		// never armed can be bound to it safely.
		if (p->p_itcallout.c_mtx != &p->p_mtx && !callout_pending(&p->p_itcallout))
			callout_init_mtx(&p->p_itcallout, &p->p_mtx, 0);
		getmicrouptime(&ctv);
		if (timevalisset(&aitv->it_value)) {
			// The callout wants a relative time, so it is armed before the uptime is added. A
			// value of 5 s set at uptime 100.2 s is stored as 105.2 s. The process lock keeps the
			// expiry from running before the new record is in place.
			callout_reset(&p->p_itcallout, tvtohz(&aitv->it_value), realitexpire, p);
			timevaladd(&aitv->it_value, &ctv);
		}
		old = *rt;
		*rt = *aitv;
		PROC_UNLOCK(p);
		// Uses the same uptime reading as the new setting, so the old timer's remainder and the
		// new start refer to one moment.
		itimer_remaining(&old, &ctv);
	} else {
		mtx_lock_spin(&sched_lock);
		old = p->p_stats->p_timer[which];
		p->p_stats->p_timer[which] = *aitv;
		mtx_unlock_spin(&sched_lock);
	}
	if (oitv != nullptr)
		*oitv = old;
	return 0;
}

// Rate limiters.

int ratecheck(struct timeval *lasttime, const struct timeval *mininterval)
{
	// lasttime moves only when a call passes, so refused calls do not push back the next one that
	// may.
	struct timeval tv, delta;
	getmicrouptime(&tv);
	delta = tv;
	timevalsub(&delta, lasttime);
	// The first call always passes.
	if (timevalcmp3(&delta, mininterval) >= 0 || (lasttime->tv_sec == 0 && lasttime->tv_usec == 0)) {
		*lasttime = tv;
		return 1;
	}
	return 0;
}

int ppsratecheck(int *lasttick, int *curpps, int maxpps)
{
	// Counts calls in windows of hz ticks, one second, each starting with the first call after the
	// previous window ran out. A negative maxpps sets no limit and zero refuses every call. curpps
	// also counts the refused ones, so the caller can see the real rate.
	int now = ticks;
	if (*lasttick == 0 || now - *lasttick >= hz) {
		*lasttick = now;
		*curpps = 1;
		return maxpps != 0;
	}
	(*curpps)++;
	return maxpps < 0 || *curpps < maxpps;
}

// System calls. Records cross to user space as little-endian 32-bit words.

// A pair of 32-bit words: timeval, timespec and timezone alike.
static int copyin_pair(uvaddr_t uaddr, int32_t *a, int32_t *b)
{
	// The record is read whole into a buffer first, so a failed copy leaves both results
	// untouched. The casts bring back the sign of negative values.
	uint8_t buf[8];
	int error = copyin(uaddr, buf, sizeof(buf));
	if (error == 0) {
		*a = (int32_t)le32dec(buf);
		*b = (int32_t)le32dec(buf + 4);
	}
	return error;
}

static int copyout_pair(int32_t a, int32_t b, uvaddr_t uaddr)
{
	uint8_t buf[8];
	le32enc(buf, (uint32_t)a);
	le32enc(buf + 4, (uint32_t)b);
	return copyout(buf, uaddr, sizeof(buf));
}

static int copyin_itimerval(uvaddr_t uaddr, struct itimerval *itv)
{
	uint8_t buf[16];
	int error = copyin(uaddr, buf, sizeof(buf));
	if (error == 0) {
		// The interval is the first pair and the value the second, here and in copyout_itimerval;
		// swapping them would exchange period and first expiry.
		itv->it_interval.tv_sec = (int32_t)le32dec(buf);
		itv->it_interval.tv_usec = (int32_t)le32dec(buf + 4);
		itv->it_value.tv_sec = (int32_t)le32dec(buf + 8);
		itv->it_value.tv_usec = (int32_t)le32dec(buf + 12);
	}
	return error;
}

static int copyout_itimerval(const struct itimerval *itv, uvaddr_t uaddr)
{
	uint8_t buf[16];
	le32enc(buf, (uint32_t)itv->it_interval.tv_sec);
	le32enc(buf + 4, (uint32_t)itv->it_interval.tv_usec);
	le32enc(buf + 8, (uint32_t)itv->it_value.tv_sec);
	le32enc(buf + 12, (uint32_t)itv->it_value.tv_usec);
	return copyout(buf, uaddr, sizeof(buf));
}

int sys_gettimeofday(struct thread *, struct gettimeofday_args *uap)
{
	// Either pointer may be null and is then skipped. If copying out the time fails, the time zone
	// is not attempted.
	int error = 0;
	if (uap->tp != 0) {
		struct timeval atv;
		microtime(&atv);
		error = copyout_pair(atv.tv_sec, atv.tv_usec, uap->tp);
	}
	if (error == 0 && uap->tzp != 0)
		error = copyout_pair(tz_minuteswest, tz_dsttime, uap->tzp);
	return error;
}

int sys_settimeofday(struct thread *td, struct settimeofday_args *uap)
{
	struct timeval atv, *tvp = nullptr;
	struct timezone atz, *tzp = nullptr;
	int error;
	// Both records are read before anything is set, so a bad time zone address cannot leave the
	// clock changed by a failed call. A null pointer is passed on to mean that part stays as it
	// is.
	if (uap->tv != 0) {
		if ((error = copyin_pair(uap->tv, &atv.tv_sec, &atv.tv_usec)) != 0)
			return error;
		tvp = &atv;
	}
	if (uap->tzp != 0) {
		if ((error = copyin_pair(uap->tzp, &atz.tz_minuteswest, &atz.tz_dsttime)) != 0)
			return error;
		tzp = &atz;
	}
	return kern_settimeofday(td, tvp, tzp);
}

int sys_clock_gettime(struct thread *td, struct clock_gettime_args *uap)
{
	struct timespec ats;
	int error = kern_clock_gettime(td, uap->clock_id, &ats);
	if (error == 0)
		error = copyout_pair(ats.tv_sec, ats.tv_nsec, uap->tp);
	return error;
}

int sys_clock_settime(struct thread *td, struct clock_settime_args *uap)
{
	struct timespec ats;
	int error = copyin_pair(uap->tp, &ats.tv_sec, &ats.tv_nsec);
	if (error != 0)
		return error;
	return kern_clock_settime(td, uap->clock_id, &ats);
}

int sys_clock_getres(struct thread *td, struct clock_getres_args *uap)
{
	if (uap->tp == 0)
		return 0;
	struct timespec ts;
	int error = kern_clock_getres(td, uap->clock_id, &ts);
	if (error == 0)
		error = copyout_pair(ts.tv_sec, ts.tv_nsec, uap->tp);
	return error;
}

int sys_nanosleep(struct thread *td, struct nanosleep_args *uap)
{
	struct timespec rmt, rqt;
	int error = copyin_pair(uap->rqtp, &rqt.tv_sec, &rqt.tv_nsec);
	if (error != 0)
		return error;
	// The remainder must be writable before the sleep, not after it.
	if (uap->rmtp != 0) {
		// Reading the eight bytes and writing the same ones back tests both directions without
		// changing the user's data.
		uint8_t probe[8];
		if (copyin(uap->rmtp, probe, sizeof(probe)) != 0 || copyout(probe, uap->rmtp, sizeof(probe)) != 0)
			return EFAULT;
	}
	error = kern_nanosleep(td, &rqt, &rmt);
	if (error != 0 && uap->rmtp != 0) {
		int error2 = copyout_pair(rmt.tv_sec, rmt.tv_nsec, uap->rmtp);
		if (error2 != 0)
			error = error2;
	}
	return error;
}

int sys_getitimer(struct thread *td, struct getitimer_args *uap)
{
	struct itimerval aitv;
	int error = kern_getitimer(td, (u_int)uap->which, &aitv);
	if (error != 0)
		return error;
	return copyout_itimerval(&aitv, uap->itv);
}

int sys_setitimer(struct thread *td, struct setitimer_args *uap)
{
	struct itimerval aitv, oitv;
	int error;
	// With no new value this is only a query, answered by the read call with the old-value address
	// as its target.
	if (uap->itv == 0) {
		struct getitimer_args gap = {uap->which, uap->oitv};
		return sys_getitimer(td, &gap);
	}
	if ((error = copyin_itimerval(uap->itv, &aitv)) != 0)
		return error;
	error = kern_setitimer(td, (u_int)uap->which, &aitv, &oitv);
	if (error != 0 || uap->oitv == 0)
		return error;
	// The new timer is already running at this point; a failed copy reports an error but does not
	// put the old one back.
	return copyout_itimerval(&oitv, uap->oitv);
}

int sys_adjtime(struct thread *td, struct adjtime_args *uap)
{
	struct timeval delta, olddelta, *deltap = nullptr;
	int error;
	if (uap->delta != 0) {
		if ((error = copyin_pair(uap->delta, &delta.tv_sec, &delta.tv_usec)) != 0)
			return error;
		// Without a new delta the pointer stays null, and the call can still report the previous
		// one.
		deltap = &delta;
	}
	error = kern_adjtime(td, deltap, &olddelta);
	if (error == 0 && uap->olddelta != 0)
		error = copyout_pair(olddelta.tv_sec, olddelta.tv_usec, uap->olddelta);
	return error;
}

int sys_ntp_adjtime(struct thread *td, struct ntp_adjtime_args *uap)
{
	uint8_t buf[TIMEX_SIZE];
	struct timex ntv;
	int state;
	int error = copyin(uap->tp, buf, sizeof(buf));
	if (error != 0)
		return error;
	// The same buffer serves both ways: the request is decoded from it, kern_ntp_adjtime updates
	// the record, and the result is encoded over it. The clock state becomes the return value only
	// after the copy out has worked.
	timex_decode(buf, &ntv);
	error = kern_ntp_adjtime(td, &ntv, &state);
	if (error != 0)
		return error;
	timex_encode(&ntv, buf);
	error = copyout(buf, uap->tp, sizeof(buf));
	if (error == 0)
		td->td_retval[0] = state;
	return error;
}

int sys_ntp_gettime(struct thread *td, struct ntp_gettime_args *uap)
{
	uint8_t buf[NTPTIMEVAL_SIZE];
	struct ntptimeval ntv;
	// Giant is held only while the record is filled, not across the copy to user space, which may
	// fault and sleep.
	mtx_lock(&Giant);
	kern_ntp_gettime(&ntv);
	mtx_unlock(&Giant);
	ntptimeval_encode(&ntv, buf);
	int error = copyout(buf, uap->ntvp, sizeof(buf));
	if (error == 0)
		td->td_retval[0] = ntv.time_state;
	return error;
}
