// Time calls and interval timers: clocks and their resolution, setting the
// time with privileges and secure levels, nanosleep, the real timer's
// SIGALRM, itimer arithmetic, and the rate limiters.
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "sys/timex.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_threads.h"

namespace {

// The superuser, or an ordinary user.
void privileged(bool on) { kt_become(on ? 0 : 1000); }

// Widened before multiplying: in 32 bits the product would overflow from 2148 s on.
int64_t tv_us(const struct timeval &tv) { return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec; }

// Waits (signals caught) until a signal or the time-out; the ticks waited.
int wait_signal(int timo, int *error)
{
	// Nothing wakes this address, so the sleep ends only by a signal (EINTR or ERESTART) or by the
	// time-out (EWOULDBLOCK).
	static int chan;
	int start = ticks;
	*error = msleep(&chan, nullptr, PWAIT | PCATCH, "sigwait", timo);
	return ticks - start;
}

// Reports whether the signal was pending and removes it, so a later call sees only a new one.
// Several deliveries before a call count as one, since a set holds one bit per signal.
bool take_signal(struct proc *p, int sig)
{
	// Pending for the process or taken by one of its threads.
	PROC_LOCK(p);
	bool had = SIGISMEMBER(p->p_siglist, sig);
	SIGDELSET(p->p_siglist, sig);
	struct thread *td;
	TAILQ_FOREACH(td, &p->p_threads, td_plist) {
		// Goes on after a hit, so that no thread keeps a leftover bit for the next check to find.
		had |= SIGISMEMBER(td->td_siglist, sig);
		SIGDELSET(td->td_siglist, sig);
	}
	PROC_UNLOCK(p);
	return had;
}

} // namespace

KTEST(KernTime, ClockGettimeAndResolution)
{
	struct thread *td = curthread;
	struct timespec ts, up;
	KT_EXPECT_EQ(kern_clock_gettime(td, CLOCK_REALTIME, &ts), 0);
	// The second may turn between the two reads, hence one either way.
	KT_EXPECT_EQ(ts.tv_sec >= time_second - 1 && ts.tv_sec <= time_second + 1, true);
	KT_EXPECT_EQ(kern_clock_gettime(td, CLOCK_MONOTONIC, &up), 0);
	KT_EXPECT_EQ(up.tv_sec >= time_uptime - 1 && up.tv_sec <= time_uptime + 1, true);

	struct timespec vt, pt;
	KT_EXPECT_EQ(kern_clock_gettime(td, CLOCK_VIRTUAL, &vt), 0);
	KT_EXPECT_EQ(kern_clock_gettime(td, CLOCK_PROF, &pt), 0);
	KT_EXPECT_GE(vt.tv_sec, 0);
	KT_EXPECT_TRUE(vt.tv_nsec >= 0 && vt.tv_nsec < 1000000000);
	KT_EXPECT_TRUE(pt.tv_nsec >= 0 && pt.tv_nsec < 1000000000);
	// Profiling time is user plus system time and is read second, so it cannot be below the user
	// time alone.
	KT_EXPECT_GE(timespeccmp3(&pt, &vt), 0);

	// The timecounter clocks round their period up by one: at 200000000 Hz that is 5 + 1 = 6 ns.
	// The two CPU time clocks advance by the tick, 1000000 ns. The last three ids name no clock.
	struct {
		int id;
		int error;
		int32_t nsec;
	} res[] = {
		{CLOCK_REALTIME, 0, (int32_t)(1000000000 / tc_getfrequency() + 1)},
		{CLOCK_MONOTONIC, 0, (int32_t)(1000000000 / tc_getfrequency() + 1)},
		{CLOCK_VIRTUAL, 0, 1000000},
		{CLOCK_PROF, 0, 1000000},
		{3, EINVAL, 0},
		{5, EINVAL, 0},
		{-1, EINVAL, 0},
	};
	for (auto &r : res) {
		struct timespec rs = {};
		KT_EXPECT_EQ(kern_clock_getres(td, r.id, &rs), r.error);
		if (r.error == 0) {
			KT_EXPECT_EQ(rs.tv_sec, 0);
			KT_EXPECT_EQ(rs.tv_nsec, r.nsec);
		}
		KT_EXPECT_EQ(kern_clock_gettime(td, r.id, &ts), r.error);
	}
}

KTEST(KernTime, SettingTheClock)
{
	struct thread *td = curthread;
	struct timespec ts = {1500000000, 250000000};
	struct timeval tv = {1500000000, 0};
	struct timezone tzv = {-60, 1};

	// Unprivileged callers are refused before anything is looked at.
	privileged(false);
	KT_EXPECT_EQ(kern_clock_settime(td, CLOCK_REALTIME, &ts), EPERM);
	KT_EXPECT_EQ(kern_settimeofday(td, &tv, &tzv), EPERM);
	// The zone still being zero shows that the refusal came before anything was stored.
	KT_EXPECT_EQ(tz_minuteswest, 0);

	privileged(true);
	// Only CLOCK_REALTIME can be set, and its nanoseconds must lie in 0 to 999999999. Both ends
	// are tried from outside, and the upper one also from inside.
	struct {
		int id;
		int32_t sec, nsec;
		int error;
	} cases[] = {
		{CLOCK_MONOTONIC, 1500000000, 0, EINVAL},
		{CLOCK_VIRTUAL, 1500000000, 0, EINVAL},
		{CLOCK_REALTIME, 1500000000, -1, EINVAL},
		{CLOCK_REALTIME, 1500000000, 1000000000, EINVAL},
		{CLOCK_REALTIME, 1500000000, 999999999, 0},
	};
	for (auto &c : cases) {
		struct timespec cs = {c.sec, c.nsec};
		KT_EXPECT_EQ(kern_clock_settime(td, c.id, &cs), c.error);
	}
	// Sets the clock again, since the last accepted case left it a nanosecond short of the next
	// second.
	KT_EXPECT_EQ(kern_clock_settime(td, CLOCK_REALTIME, &ts), 0);
	struct timespec now;
	nanotime(&now);
	KT_EXPECT_EQ(now.tv_sec, 1500000000);
	KT_EXPECT_GE(now.tv_nsec, 249999990);       // conversions may lose a nanosecond
	// Leaves 10 ms for the time between setting and reading.
	KT_EXPECT_LT(now.tv_nsec, 260000000);

	struct timeval bad = {1500000000, 1000000};
	// The time and the zone come in one call. The time is checked first, and its failure keeps the
	// zone from being stored.
	KT_EXPECT_EQ(kern_settimeofday(td, &bad, &tzv), EINVAL);
	KT_EXPECT_EQ(tz_minuteswest, 0);                   // not stored after a failure
	struct timeval neg = {1500000000, -1};
	// A null zone means that only the time is to be set.
	KT_EXPECT_EQ(kern_settimeofday(td, &neg, nullptr), EINVAL);
	KT_EXPECT_EQ(kern_settimeofday(td, &tv, &tzv), 0);
	KT_EXPECT_EQ(time_second, 1500000000);
	KT_EXPECT_EQ(tz_minuteswest, -60);
	KT_EXPECT_EQ(tz_dsttime, 1);
	privileged(false);
}

KTEST(KernTime, SecureLevelLimitsSteps)
{
	struct thread *td = curthread;
	privileged(true);
	// Set while the level is still low, so the jump is not limited. It becomes the latest time
	// shown, from which the limits below are reckoned.
	struct timeval base = {2000000000, 0};
	KT_ASSERT_EQ(kern_settimeofday(td, &base, nullptr), 0);

	securelevel = 2;
	// Forward by 5 s moves the clock by 1 s only.
	struct timeval ahead = {2000000005, 0};
	KT_EXPECT_EQ(kern_settimeofday(td, &ahead, nullptr), 0);
	KT_EXPECT_EQ(time_second, 2000000001);
	// Again within the same second: refused.
	ahead.tv_sec = 2000000003;
	KT_EXPECT_EQ(kern_settimeofday(td, &ahead, nullptr), EPERM);
	KT_EXPECT_EQ(time_second, 2000000001);
	// A second later a step is allowed again.
	pause("step", hz + 1);
	// The clock has run on to just past 2000000002 by now, so this target is less than a second
	// ahead and is reached in full, unlike the first step.
	ahead.tv_sec = 2000000003;
	KT_EXPECT_EQ(kern_settimeofday(td, &ahead, nullptr), 0);
	KT_EXPECT_EQ(time_second, 2000000003);

	// Backwards: no further than a second before the latest time shown.
	struct timeval back = {1999999000, 0};
	// The latest time shown is 2000000003, so the request is cut to 2000000002. It succeeds with a
	// smaller step and is not refused.
	KT_EXPECT_EQ(kern_settimeofday(td, &back, nullptr), 0);
	KT_EXPECT_EQ(time_second, 2000000002);
	// Lowered by direct assignment, as the sysctl only lets the level rise. Left at 2 it would go
	// on limiting clock steps.
	securelevel = -1;
	privileged(false);
}

KTEST(KernTime, Nanosleep)
{
	struct thread *td = curthread;
	struct timespec rmt;
	// A tick is 1 ms, so 200000000 ns is 200 ticks, and up to two more cover rounding up and the
	// tick already under way. Even 1 ns sleeps for a tick. Zero and negative seconds return at
	// once without error, while nanoseconds out of range are refused.
	struct {
		int32_t sec, nsec;
		int error;
		int min_ticks, max_ticks;
	} cases[] = {
		{0, 0, 0, 0, 0},
		{-1, 0, 0, 0, 0},
		{0, -1, EINVAL, 0, 0},
		{0, 1000000000, EINVAL, 0, 0},
		{0, 200000000, 0, 200, 202},
		{1, 5000000, 0, 1005, 1007},
		{0, 1, 0, 1, 2},
	};
	for (auto &c : cases) {
		struct timespec rq = {c.sec, c.nsec};
		int start = ticks;
		KT_EXPECT_EQ(kern_nanosleep(td, &rq, &rmt), c.error);
		int took = ticks - start;
		KT_EXPECT_GE(took, c.min_ticks);
		KT_EXPECT_LE(took, c.max_ticks);
	}
}

namespace {
// Shared between the sleeping thread, which fills it in, and the test, which reads it once done is
// set.
struct sleeper {
	int error;
	struct timespec rmt;
	bool done;
};

void nanosleeper(void *arg)
{
	struct sleeper *s = (struct sleeper *)arg;
	struct timespec rq = {1, 0};
	s->error = kern_nanosleep(curthread, &rq, &s->rmt);
	// Set last, so that error and rmt are already filled in when the test sees it.
	s->done = true;
	kthread_exit(0);
}
} // namespace

KTEST(KernTime, NanosleepInterruptedReturnsRemainder)
{
	// Static storage starts zeroed, so done is false before the thread first runs, and it stays
	// valid should the test return early.
	static struct sleeper s;
	struct thread *td = kt_spawn(nanosleeper, &s, 100, "nsleep");
	pause("wait", 300);
	KT_ASSERT_TRUE(!s.done);
	// psignal() needs the process lock held.
	PROC_LOCK(td->td_proc);
	psignal(td->td_proc, SIGUSR1);
	PROC_UNLOCK(td->td_proc);
	kt_settle();
	KT_ASSERT_TRUE(s.done);
	KT_EXPECT_EQ(s.error, EINTR);
	// 300 ms of the 1000 have gone, which leaves about 700. The range allows for late scheduling
	// and for rounding to ticks.
	int64_t left_ms = (int64_t)s.rmt.tv_sec * 1000 + s.rmt.tv_nsec / 1000000;
	KT_EXPECT_GE(left_ms, 690);
	KT_EXPECT_LE(left_ms, 701);
}

KTEST(KernTime, RealTimerOneShot)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	// Drops an alarm left from before, so the one found later must be this timer's.
	take_signal(p, SIGALRM);
	// The interval comes first and the value second: a zero interval makes this a single shot
	// after 500 ms.
	struct itimerval it = {{0, 0}, {0, 500000}}, old;
	KT_ASSERT_EQ(kern_setitimer(td, ITIMER_REAL, &it, &old), 0);
	KT_EXPECT_FALSE(timevalisset(&old.it_value));

	struct itimerval cur;
	KT_EXPECT_EQ(kern_getitimer(td, ITIMER_REAL, &cur), 0);
	// Up to two ticks may pass between setting and reading.
	KT_EXPECT_GT(tv_us(cur.it_value), 498000);
	KT_EXPECT_LE(tv_us(cur.it_value), 500000);

	int error;
	// The 2000 ticks are only a limit for the case that no alarm comes.
	int waited = wait_signal(2000, &error);
	// Which of the two it is depends on whether the signal's action restarts system calls.
	KT_EXPECT_TRUE(error == EINTR || error == ERESTART);
	KT_EXPECT_GE(waited, 499);
	KT_EXPECT_LE(waited, 502);
	KT_EXPECT_TRUE(take_signal(p, SIGALRM));

	KT_EXPECT_EQ(kern_getitimer(td, ITIMER_REAL, &cur), 0);
	KT_EXPECT_FALSE(timevalisset(&cur.it_value));
	KT_EXPECT_FALSE(timevalisset(&cur.it_interval));

	// No second alarm.
	waited = wait_signal(700, &error);
	KT_EXPECT_EQ(error, EWOULDBLOCK);
	KT_EXPECT_FALSE(take_signal(p, SIGALRM));
}

KTEST(KernTime, RealTimerPeriodicAndCancel)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	take_signal(p, SIGALRM);
	struct itimerval it = {{0, 100000}, {0, 100000}};
	KT_ASSERT_EQ(kern_setitimer(td, ITIMER_REAL, &it, nullptr), 0);
	int alarms = 0, start = ticks, error;
	// Alarms fall at 100, 200 and so on up to 1000 ticks. Stopping half way to the eleventh keeps
	// the count at 10 even if they drift by a few ticks.
	while (ticks - start < 1050) {
		// Sleeps for what is left of the 1050 ticks, since each alarm cuts a sleep short.
		wait_signal(1050 - (ticks - start), &error);
		// Counts signals and not wake-ups, because the last sleep ends by its time-out.
		if (take_signal(p, SIGALRM))
			alarms++;
	}
	KT_EXPECT_EQ(alarms, 10);

	// Replacing it with zero stops it and hands back the old timer with
	// its remaining time.
	struct itimerval zero = {{0, 0}, {0, 0}}, old;
	KT_ASSERT_EQ(kern_setitimer(td, ITIMER_REAL, &zero, &old), 0);
	KT_EXPECT_EQ(tv_us(old.it_interval), 100000);
	KT_EXPECT_GT(tv_us(old.it_value), 0);
	KT_EXPECT_LE(tv_us(old.it_value), 100000);
	// Three periods long, so a timer still running would be noticed.
	wait_signal(300, &error);
	KT_EXPECT_EQ(error, EWOULDBLOCK);
	KT_EXPECT_FALSE(take_signal(p, SIGALRM));
}

KTEST(KernTime, SetitimerArgumentsAndOtherTimers)
{
	struct thread *td = curthread;
	struct itimerval it = {{0, 0}, {1, 0}}, old;
	KT_EXPECT_EQ(kern_setitimer(td, 3, &it, &old), EINVAL);
	KT_EXPECT_EQ(kern_getitimer(td, 3, &old), EINVAL);
	// The index is unsigned, so -1 becomes the largest value and fails the same upper bound as 3.
	KT_EXPECT_EQ(kern_getitimer(td, (u_int)-1, &old), EINVAL);
	struct itimerval badv = {{0, 0}, {0, 1000000}};
	KT_EXPECT_EQ(kern_setitimer(td, ITIMER_REAL, &badv, &old), EINVAL);
	struct itimerval badi = {{-1, 0}, {1, 0}};
	KT_EXPECT_EQ(kern_setitimer(td, ITIMER_VIRTUAL, &badi, &old), EINVAL);
	// A zero value clears the interval, whatever it was.
	struct itimerval clear = {{-1, 0}, {0, 0}};
	KT_EXPECT_EQ(kern_setitimer(td, ITIMER_VIRTUAL, &clear, &old), 0);
	// Looks at the stored timer itself: the call must have cleared the invalid -1 and not kept it.
	KT_EXPECT_FALSE(timevalisset(&td->td_proc->p_stats->p_timer[ITIMER_VIRTUAL].it_interval));

	// Virtual and profiling timers are swapped as given (short ones raised
	// to a tick), and read back unchanged.
	struct itimerval v = {{0, 10}, {3, 0}};
	KT_EXPECT_EQ(kern_setitimer(td, ITIMER_PROF, &v, &old), 0);
	KT_EXPECT_FALSE(timevalisset(&old.it_value));
	struct itimerval cur;
	KT_EXPECT_EQ(kern_getitimer(td, ITIMER_PROF, &cur), 0);
	KT_EXPECT_EQ(tv_us(cur.it_value), 3000000);
	KT_EXPECT_EQ(tv_us(cur.it_interval), 1000);
	// A sleeping process is not charged for ticks, so the 3 s must still be whole afterwards.
	pause("prof", 100);
	struct itimerval w = {{0, 0}, {0, 0}};
	KT_EXPECT_EQ(kern_setitimer(td, ITIMER_PROF, &w, &old), 0);
	KT_EXPECT_EQ(tv_us(old.it_value), 3000000);   // counted by the clock, not by uptime

	// No new value: a read into the old one.
	KT_EXPECT_EQ(kern_setitimer(td, ITIMER_PROF, nullptr, &cur), 0);
	KT_EXPECT_FALSE(timevalisset(&cur.it_value));
}

// The profiling timer counts the ticks its process is running at, and
// marks the signal owed when it runs out; a process with no timer running
// is left alone by the clock.
KTEST(KernTime, ProfilingTimerCountsRunningTicks)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	struct itimerval off = {{0, 0}, {0, 0}}, old;
	KT_ASSERT_EQ(kern_setitimer(td, ITIMER_PROF, &off, &old), 0);
	// p_sflag belongs to sched_lock. A mark left from before would spoil the checks below.
	mtx_lock_spin(&sched_lock);
	p->p_sflag &= ~PS_PROFPEND;
	mtx_unlock_spin(&sched_lock);
	// DELAY() spins, so this process is the one running when the ticks arrive. A sleep would leave
	// the timer untouched.
	DELAY(3 * tick);
	KT_EXPECT_FALSE(p->p_sflag & PS_PROFPEND);
	KT_EXPECT_FALSE(timevalisset(&p->p_stats->p_timer[ITIMER_PROF].it_value));

	// 100 ticks are far more than the three spent here, so the value must drop without running
	// out.
	struct itimerval v = {{0, 0}, {0, 100 * tick}};
	KT_ASSERT_EQ(kern_setitimer(td, ITIMER_PROF, &v, &old), 0);
	DELAY(3 * tick);
	struct itimerval cur;
	KT_EXPECT_EQ(kern_getitimer(td, ITIMER_PROF, &cur), 0);
	KT_EXPECT_LT(tv_us(cur.it_value), 100 * tick);
	KT_EXPECT_FALSE(p->p_sflag & PS_PROFPEND);

	struct itimerval shot = {{0, 0}, {0, 2 * tick}};
	KT_ASSERT_EQ(kern_setitimer(td, ITIMER_PROF, &shot, &old), 0);
	// Two ticks more than the timer needs, as the spin may begin and end part way through a tick.
	DELAY(4 * tick);
	KT_EXPECT_FALSE(timevalisset(&p->p_stats->p_timer[ITIMER_PROF].it_value));
	mtx_lock_spin(&sched_lock);
	KT_EXPECT_TRUE(p->p_sflag & PS_PROFPEND);
	// Cleared under the lock, so the signal owed is not sent after the test.
	p->p_sflag &= ~PS_PROFPEND;
	mtx_unlock_spin(&sched_lock);
}

KTEST(KernTime, ItimerfixAndDecr)
{
	// A non-zero time below a tick is raised to 1000 us, while zero stays zero because it means
	// off. 100000000 is the highest number of seconds accepted, with any valid microseconds beside
	// it.
	struct {
		int32_t sec, usec;
		int error;
		int32_t out_sec, out_usec;
	} fixes[] = {
		{0, 10, 0, 0, 1000},
		{0, 999, 0, 0, 1000},
		{0, 1000, 0, 0, 1000},
		{0, 0, 0, 0, 0},
		{1, 5, 0, 1, 5},
		{100000000, 999999, 0, 100000000, 999999},
		{100000001, 0, EINVAL, 0, 0},
		{-1, 0, EINVAL, 0, 0},
		{0, -1, EINVAL, 0, 0},
		{0, 1000000, EINVAL, 0, 0},
	};
	for (auto &f : fixes) {
		struct timeval tv = {f.sec, f.usec};
		KT_EXPECT_EQ(itimerfix(&tv), f.error);
		if (f.error == 0) {
			KT_EXPECT_EQ(tv.tv_sec, f.out_sec);
			KT_EXPECT_EQ(tv.tv_usec, f.out_usec);
		}
	}

	// The result is 1 while time is left and 0 on expiry. An overshoot is taken off the reload:
	// 500 us less 1000 is 500 too far, so an interval of 1000 leaves 500. With 300 us left and an
	// interval of 1 s, the overshoot is 700 and 999300 remains.
	struct {
		struct itimerval in;
		int usec;
		int ret;
		int32_t sec, us;
	} decs[] = {
		{{{0, 0}, {0, 1500}}, 1000, 1, 0, 500},
		{{{0, 0}, {1, 200}}, 1000, 1, 0, 999200},        // borrows a second
		{{{0, 0}, {0, 1000}}, 1000, 0, 0, 0},            // expires, no reload
		{{{0, 0}, {0, 300}}, 1000, 0, 0, 0},
		{{{0, 1000}, {0, 500}}, 1000, 0, 0, 500},        // overshoot carried
		{{{1, 0}, {0, 300}}, 1000, 0, 0, 999300},        // reload borrows a second
		{{{0, 5000}, {0, 1000}}, 1000, 0, 0, 5000},      // exact expiry reloads
		{{{0, 0}, {2, 0}}, 1000, 1, 1, 999000},
	};
	for (auto &d : decs) {
		struct itimerval it = d.in;
		KT_EXPECT_EQ(itimerdecr(&it, d.usec), d.ret);
		KT_EXPECT_EQ(it.it_value.tv_sec, d.sec);
		KT_EXPECT_EQ(it.it_value.tv_usec, d.us);
	}
}

KTEST(KernTime, TimevalArithmetic)
{
	// Microseconds stay within 0 to 999999 and only the seconds carry the sign, so 0 minus 1 us is
	// {-1, 999999}.
	struct {
		struct timeval a, b;
		struct timeval sum, diff;
	} cases[] = {
		{{1, 500000}, {0, 600000}, {2, 100000}, {0, 900000}},
		{{0, 0}, {0, 1}, {0, 1}, {-1, 999999}},
		{{5, 999999}, {1, 1}, {7, 0}, {4, 999998}},
		{{-1, 0}, {0, 500000}, {-1, 500000}, {-2, 500000}},
	};
	for (auto &c : cases) {
		struct timeval s = c.a, d = c.a;
		timevaladd(&s, &c.b);
		timevalsub(&d, &c.b);
		KT_EXPECT_EQ(s.tv_sec, c.sum.tv_sec);
		KT_EXPECT_EQ(s.tv_usec, c.sum.tv_usec);
		KT_EXPECT_EQ(d.tv_sec, c.diff.tv_sec);
		KT_EXPECT_EQ(d.tv_usec, c.diff.tv_usec);
	}
	struct timeval f = {3, -1};
	timevalfix(&f);
	KT_EXPECT_EQ(f.tv_sec, 2);
	KT_EXPECT_EQ(f.tv_usec, 999999);

	// One second added and one carried from the microseconds give INT32_MAX + 2, which 32-bit
	// seconds could not hold.
	struct timeval64 big = {(int64_t)INT32_MAX, 999999};
	struct timeval one = {1, 1};
	timevaladd64(&big, &one);
	KT_EXPECT_EQ(big.tv_sec, (int64_t)INT32_MAX + 2);
	KT_EXPECT_EQ(big.tv_usec, 0);
}

KTEST(KernTime, RateChecks)
{
	struct timeval last = {0, 0};
	struct timeval interval = {0, 100000};
	KT_EXPECT_TRUE(ratecheck(&last, &interval));      // the first always passes
	KT_EXPECT_FALSE(ratecheck(&last, &interval));
	pause("rate", 50);
	KT_EXPECT_FALSE(ratecheck(&last, &interval));
	// A refusal does not move last, so the wait counts from the passed check: 50 + 60 = 110 ticks,
	// beyond the 100 ms interval.
	pause("rate", 60);
	KT_EXPECT_TRUE(ratecheck(&last, &interval));
	KT_EXPECT_FALSE(ratecheck(&last, &interval));

	// The event that opens a window passes under any positive limit, and later ones pass while the
	// count is below it. Limit 10 thus lets through the first and events 2 to 9, nine in all. Zero
	// refuses everything and a negative limit refuses nothing.
	struct {
		int limit;
		int allowed;                 // of 20 events within one second
	} pps[] = {{10, 9}, {1, 1}, {0, 0}, {-1, 20}, {25, 20}};
	for (auto &c : pps) {
		// A zero lasttick makes the first event of each case open its own window.
		int lasttick = 0, cur = 0, ok = 0;
		for (int i = 0; i < 20; i++)
			ok += ppsratecheck(&lasttick, &cur, c.limit) ? 1 : 0;
		KT_EXPECT_EQ(ok, c.allowed);
	}
	// A new window begins hz ticks later.
	int lasttick = 0, cur = 0;
	// Refused events do not extend the window, so waiting hz ticks is enough to open the next one.
	for (int i = 0; i < 12; i++)
		ppsratecheck(&lasttick, &cur, 10);
	KT_EXPECT_FALSE(ppsratecheck(&lasttick, &cur, 10));
	pause("pps", hz);
	KT_EXPECT_TRUE(ppsratecheck(&lasttick, &cur, 10));
	// The opening event is itself counted.
	KT_EXPECT_EQ(cur, 1);
}

KTEST(KernTime, SystemCallsWithoutUserSpaceFault)
{
	// Until user address spaces exist every copy faults; the calls must
	// say so rather than act on garbage.
	struct thread *td = curthread;
	struct clock_gettime_args cg = {CLOCK_REALTIME, 0x1000};
	KT_EXPECT_EQ(sys_clock_gettime(td, &cg), EFAULT);
	struct clock_getres_args cr = {CLOCK_REALTIME, 0};
	// A null result address is allowed: the id is checked, nothing is copied, and so nothing can
	// fault.
	KT_EXPECT_EQ(sys_clock_getres(td, &cr), 0);
	struct nanosleep_args ns = {0x1000, 0};
	KT_EXPECT_EQ(sys_nanosleep(td, &ns), EFAULT);
	struct setitimer_args si = {ITIMER_REAL, 0x1000, 0};
	KT_EXPECT_EQ(sys_setitimer(td, &si), EFAULT);
	// The copy in comes before any change, so the real timer stays unset.
	KT_EXPECT_FALSE(timevalisset(&td->td_proc->p_stats->p_timer[ITIMER_REAL].it_value));
	struct ntp_adjtime_args na = {0x1000};
	KT_EXPECT_EQ(sys_ntp_adjtime(td, &na), EFAULT);
}
