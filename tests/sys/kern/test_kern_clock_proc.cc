// What the clock tick does for a running program: its virtual timer counts
// user time only and its profiling timer all of its time, their signals
// come at the next return from a call; user ticks go to the user or nice
// counters; profiled programs get histogram ticks; yield gives up the
// processor.
#include "machine/cpufunc.h"
#include "sys/errno.h"
#include "sys/imgact_hosted.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/syscall_hosted.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_user.h"

namespace {

struct clock_prog_state {
	int step;
	int sigs;                  // signals taken, one bit each
	int after_kernel, after_user;
	int vt_left_usec;          // the virtual timer after it fired
	long user_ticks, nice_ticks;
	int32_t maxrss;
	int32_t nvcsw_before, nvcsw_after;
	int yield_error;
	uint32_t prof_hits, prof_hits_stopped;
	int nice;
};
clock_prog_state st;

#define CHECK(n, cond)                       \
	do {                                 \
		if (!(cond) && st.step == 0) \
			st.step = (n);       \
	} while (0)

void note(int sig, uvaddr_t, uvaddr_t) { st.sigs |= 1 << sig; }

int act(uvaddr_t rec, int sig, uint32_t handler)
{
	suword(rec, (int32_t)handler);
	for (int i = 4; i < 24; i += 4)
		suword(rec + i, 0);
	return kt_sc(SYS_sigaction, {sig, (register_t)rec, 0});
}

int setitimer_usec(uvaddr_t rec, int which, int32_t value_usec)
{
	int32_t w[4] = {0, 0, value_usec / 1000000, value_usec % 1000000};
	for (int i = 0; i < 4; i++)
		suword(rec + 4 * i, w[i]);
	return kt_sc(SYS_setitimer, {which, (register_t)rec, 0});
}

void cp_now(long *user, long *nice)
{
	int32_t w[CPUSTATES];
	size_t len = sizeof(w);
	if (kernel_sysctlbyname(curthread, "kern.cp_time", w, &len, nullptr, 0, nullptr, 0) != 0)
		panic("kern.cp_time");
	*user = w[CP_USER];
	*nice = w[CP_NICE];
}

int32_t rusage_word(uvaddr_t rec, int index)
{
	if (kt_sc(SYS_getrusage, {RUSAGE_SELF, (register_t)rec}) != 0)
		return -1;
	return fuword(rec + 4 * index);
}

uint32_t histogram_sum(uvaddr_t base, size_t size)
{
	uint32_t sum = 0;
	for (size_t i = 0; i < size; i += 2)
		sum += (uint32_t)fusword(base + i);
	return sum;
}

int clock_main(int, char **)
{
	uvaddr_t m = kt_umem(4096);
	uvaddr_t rec = m, sa = m + 64;
	uvaddr_t h = hosted_sighandler(note);
	CHECK(1, act(sa, SIGVTALRM, h) == 0 && act(sa, SIGPROF, h) == 0);
	CHECK(2, setitimer_usec(rec, ITIMER_VIRTUAL, 20000) == 0);
	CHECK(3, setitimer_usec(rec, ITIMER_PROF, 20000) == 0);
	// 50 ms of the program's time in the kernel: only the profiling timer.
	DELAY(50000);
	CHECK(4, kt_sc(SYS_getpid, {}) == 0);
	st.after_kernel = st.sigs;
	// 50 ms in user mode, counted by the user or nice counter.
	CHECK(5, kt_sc(SYS_setpriority, {PRIO_PROCESS, 0, st.nice}) == 0);
	long u0, n0, u1, n1;
	cp_now(&u0, &n0);
	hosted_user_compute(50000);
	cp_now(&u1, &n1);
	st.user_ticks = u1 - u0;
	st.nice_ticks = n1 - n0;
	CHECK(6, kt_sc(SYS_getpid, {}) == 0);
	st.after_user = st.sigs;
	CHECK(7, kt_sc(SYS_getitimer, {ITIMER_VIRTUAL, (register_t)rec}) == 0);
	st.vt_left_usec = fuword(rec + 8) * 1000000 + fuword(rec + 12);
	st.maxrss = rusage_word(m + 128, 4);

	// The profiling histogram: one tick per user-mode tick while profiled.
	uvaddr_t hist = kt_umem(8192);
	struct proc *p = curthread->td_proc;
	p->p_stats->p_prof = {(uint32_t)hist, 8192, 0, 1};
	startprofclock(p);
	hosted_user_compute(30000);
	st.prof_hits = histogram_sum(hist, 8192);
	PROC_LOCK(p);
	stopprofclock(p);
	PROC_UNLOCK(p);
	hosted_user_compute(30000);
	st.prof_hits_stopped = histogram_sum(hist, 8192);

	st.nvcsw_before = rusage_word(m + 128, 16);
	st.yield_error = kt_sc(SYS_yield, {});
	st.nvcsw_after = rusage_word(m + 128, 16);
	return 0;
}
HOSTED_PROGRAM(clock_prog, "/tests/clock/prog", clock_main);

// A program over its CPU limit: its soft and hard limits, the user time it
// spends, then a call whose return finds the limit passed.
struct cpu_limit_state {
	int64_t soft, hard;
	int sigs;
	int32_t soft_after;
	int step;
} cl;

void note_cpu(int sig, uvaddr_t, uvaddr_t) { cl.sigs |= 1 << sig; }

int cpu_limit_main(int, char **)
{
	uvaddr_t m = kt_umem(4096);
	if (act(m, SIGXCPU, hosted_sighandler(note_cpu)) != 0)
		return cl.step = 1;
	int32_t r[4] = {(int32_t)cl.soft, 0, (int32_t)cl.hard, 0};
	for (int i = 0; i < 4; i++)
		suword(m + 64 + 4 * i, r[i]);
	if (kt_sc(SYS_setrlimit, {RLIMIT_CPU, (register_t)(m + 64)}) != 0)
		return cl.step = 2;
	// Run time is charged at a switch; the yield's return looks at it.
	hosted_user_compute(1050000);
	kt_sc(SYS_yield, {});
	kt_sc(SYS_getpid, {});
	if (kt_sc(SYS_getrlimit, {RLIMIT_CPU, (register_t)(m + 64)}) != 0)
		return cl.step = 3;
	cl.soft_after = fuword(m + 64);
	return 0;
}
HOSTED_PROGRAM(cpu_limit_prog, "/tests/clock/cpulimit", cpu_limit_main);

int run(const char *path)
{
	pid_t pid = kt_spawn(path);
	uvaddr_t status = kt_umem(8);
	register_t rv0;
	if (kt_sc(SYS_wait4, {pid, (register_t)status, 0, 0}, &rv0) != 0 || rv0 != pid)
		return -1;
	return fuword(status);
}

} // namespace

KTEST(ClockProc, IntervalTimersStatisticsProfilingAndYield)
{
	for (int nice : {0, 10}) {
		st = {};
		st.nice = nice;
		KT_ASSERT_EQ(run("/tests/clock/prog"), 0);
		KT_EXPECT_EQ(st.step, 0);
		// Kernel time runs the profiling timer, not the virtual one.
		KT_EXPECT_EQ(st.after_kernel, 1 << SIGPROF);
		KT_EXPECT_EQ(st.after_user, (1 << SIGPROF) | (1 << SIGVTALRM));
		KT_EXPECT_EQ(st.vt_left_usec, 0);
		// About 50 user ticks, all to the counter the nice value picks.
		long charged = nice > 0 ? st.nice_ticks : st.user_ticks;
		long other = nice > 0 ? st.user_ticks : st.nice_ticks;
		KT_EXPECT_GE(charged, 49);
		KT_EXPECT_LE(charged, 51);
		KT_EXPECT_EQ(other, 0);
		KT_EXPECT_GT(st.maxrss, 0);
		KT_EXPECT_GE(st.prof_hits, 29u);
		KT_EXPECT_LE(st.prof_hits, 31u);
		KT_EXPECT_EQ(st.prof_hits_stopped, st.prof_hits);
		KT_EXPECT_EQ(st.yield_error, 0);
		KT_EXPECT_EQ(st.nvcsw_after, st.nvcsw_before + 1);
	}
}

KTEST(ClockProc, CpuYieldOnlyWhenAskedToReschedule)
{
	struct thread *td = curthread;
	u_int g0 = td->td_generation;
	cpu_yield();
	KT_EXPECT_EQ(td->td_generation, g0);
	mtx_lock_spin(&sched_lock);
	td->td_flags |= TDF_NEEDRESCHED;
	mtx_unlock_spin(&sched_lock);
	cpu_yield();
	KT_EXPECT_EQ(td->td_generation, g0 + 1);
}

// A move to user space after the thread kept the processor for hogticks
// lets others run first; a short one does not switch.
KTEST(ClockProc, LongUserMoveYields)
{
	struct thread *td = curthread;
	uvaddr_t u = kt_umem(64);
	char buf[16] = "0123456789abcde";
	for (int held : {0, hogticks + 1}) {
		mtx_lock_spin(&sched_lock);
		mi_switch(SW_VOL, nullptr);
		mtx_unlock_spin(&sched_lock);
		DELAY(held * 1000);
		struct iovec iov = {(void *)(uintptr_t)u, sizeof(buf)};
		struct uio uio = {&iov, 1, 0, sizeof(buf), UIO_USERSPACE, UIO_READ, td};
		u_int g0 = td->td_generation;
		KT_ASSERT_EQ(uiomove(buf, sizeof(buf), &uio), 0);
		KT_EXPECT_EQ(td->td_generation - g0, held == 0 ? 0u : 1u);
		KT_EXPECT_EQ(uio.uio_resid, 0);
		KT_EXPECT_EQ(fubyte(u + 10), 'a');
	}
}

// Below the hard limit the program is told and given 5 s more; at the hard
// limit it is killed on its way back to user mode.
KTEST(ClockProc, CpuLimitAtTheReturnToUserMode)
{
	cl = {};
	cl.soft = 1;
	cl.hard = 10;
	KT_ASSERT_EQ(run("/tests/clock/cpulimit"), 0);
	KT_EXPECT_EQ(cl.step, 0);
	KT_EXPECT_EQ(cl.sigs, 1 << SIGXCPU);
	KT_EXPECT_EQ(cl.soft_after, 6);

	cl = {};
	cl.soft = 1;
	cl.hard = 1;
	int status = run("/tests/clock/cpulimit");
	KT_EXPECT_EQ(status & 0x7f, SIGKILL);
	KT_EXPECT_EQ(cl.sigs, 0);
	KT_EXPECT_EQ(cl.soft_after, 0);
}
