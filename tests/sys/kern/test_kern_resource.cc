// Resource limits, usage and priorities through the real system-call entry
// (records in the process's user space, byte by byte), where the kernel's
// records show what a call did, with the process acting as the superuser
// or, with a credential of another uid, as a user; plus the run-time split
// and the per-user counts, which have no call. (A user's hard limits, the
// old 32-bit calls, the descriptor limit and nice values as a program sees
// them are usr/tests/limits's.)
#include <initializer_list>

#include "platform/ztseries/sys/platform_props.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/libkern.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/socket.h"
#include "sys/syscall.h"
#include "tests/native/syscall_hosted.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "tests/ktest.h"
#include "tests/sys/kern/ktest_proto.h"

namespace {

constexpr uvaddr_t BADADDR = 0x00f00000;    // nothing mapped there
constexpr int64_t INF = RLIM_INFINITY;

uvaddr_t umem;
void setup() { KT_ASSERT_EQ(hosted_user_alloc(4096, &umem), 0); }

register_t rv0;
int sys(int code, std::initializer_list<uint32_t> args)
{
	register_t w[SYS_MAXARGS] = {};
	int n = 0;
	for (uint32_t a : args)
		w[n++] = (register_t)a;
	register_t rv[2] = {0, 0};
	int error = syscall_enter(code, w, n, rv);
	rv0 = rv[0];
	return error;
}

void put_le(unsigned char *b, uint64_t v, int n)
{
	for (int i = 0; i < n; i++)
		b[i] = (unsigned char)(v >> (8 * i));
}
uint64_t get_le(const unsigned char *b, int n)
{
	uint64_t v = 0;
	for (int i = 0; i < n; i++)
		v |= (uint64_t)b[i] << (8 * i);
	return v;
}

int setrl(int which, int64_t cur, int64_t max)
{
	unsigned char b[16];
	put_le(b, (uint64_t)cur, 8);
	put_le(b + 8, (uint64_t)max, 8);
	if (copyout(b, umem, sizeof(b)) != 0)
		panic("setrl");
	return sys(SYS_setrlimit, {(uint32_t)which, umem});
}

struct rlimit getrl(int which)
{
	unsigned char b[16];
	KT_EXPECT_EQ(sys(SYS_getrlimit, {(uint32_t)which, umem}), 0);
	if (copyin(umem, b, sizeof(b)) != 0)
		panic("getrl");
	return {(int64_t)get_le(b, 8), (int64_t)get_le(b + 8, 8)};
}

// Gives the current process a credential of uid (effective, real and
// saved), with that uid's per-user record.
void become(uid_t uid)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	struct ucred *nc = crget();
	PROC_LOCK(p);
	crcopy(nc, p->p_ucred);
	PROC_UNLOCK(p);
	uifree(nc->cr_uidinfo);
	uifree(nc->cr_ruidinfo);
	nc->cr_uid = nc->cr_ruid = nc->cr_svuid = uid;
	nc->cr_uidinfo = uifind(uid);
	nc->cr_ruidinfo = uifind(uid);
	PROC_LOCK(p);
	struct ucred *oldp = p->p_ucred, *oldt = td->td_ucred;
	p->p_ucred = nc;
	td->td_ucred = crhold(nc);
	PROC_UNLOCK(p);
	crfree(oldp);
	crfree(oldt);
}

// Text the kernel printed since seq.
void log_since(u_int seq, char *buf, int size)
{
	int n = 0, r;
	while (n < size - 1 && (r = msgbuf_peekbytes(msgbufp, buf + n, size - 1 - n, &seq)) > 0)
		n += r;
	buf[n] = '\0';
}

} // namespace

KTEST(Resource, SetrlimitAppliesEachLimitsRule)
{
	setup();
	struct proc *p = curthread->td_proc;
	struct {
		int which;
		int64_t cur, max;           // asked
		int64_t want_cur, want_max; // stored
	} cases[] = {
		{RLIMIT_RQDELAY, 100, 5000, 400, 5000},
		{RLIMIT_RQDELAY, 0, 5000, 0, 5000},
		{RLIMIT_RQDELAY, INF, INF, 32767, INF},
		{RLIMIT_SLPDELAY, 1, INF, 400, INF},
		{RLIMIT_SLPDELAY, 40000, 50000, 32767, 50000},
		{RLIMIT_SLPDELAY, 399, 399, 400, 399},   // the tolerance rule comes last
		{RLIMIT_NPROC, 0, 0, 1, 1},
		{RLIMIT_NPROC, INF, INF, maxprocperuid, maxprocperuid},
		{RLIMIT_NOFILE, (int64_t)maxfilesperproc + 10, INF, maxfilesperproc, maxfilesperproc},
		{RLIMIT_DATA, INF, INF, (int64_t)maxdsiz, (int64_t)maxdsiz},
		{RLIMIT_STACK, -1, -1, (int64_t)maxssiz, (int64_t)maxssiz},
		{RLIMIT_CORE, 5000, 100, 100, 100},
		{RLIMIT_FSIZE, -5, -1, INF, INF},
	};
	for (auto &c : cases) {
		KT_EXPECT_EQ(setrl(c.which, c.cur, c.max), 0);
		struct rlimit rl = getrl(c.which);
		if (rl.rlim_cur != c.want_cur || rl.rlim_max != c.want_max)
			printf("limit %d asked %jd/%jd\n", c.which, (intmax_t)c.cur, (intmax_t)c.max);
		KT_EXPECT_EQ(rl.rlim_cur, c.want_cur);
		KT_EXPECT_EQ(rl.rlim_max, c.want_max);
		if (c.which == RLIMIT_RQDELAY)
			KT_EXPECT_EQ((int64_t)p->p_rqdelay_tol, c.want_cur);
		if (c.which == RLIMIT_SLPDELAY)
			KT_EXPECT_EQ((int64_t)p->p_slpdelay_tol, c.want_cur);
	}
	// The delay checks off again.
	KT_EXPECT_EQ(setrl(RLIMIT_RQDELAY, 0, INF), 0);
	KT_EXPECT_EQ(setrl(RLIMIT_SLPDELAY, 0, INF), 0);
	KT_EXPECT_EQ(p->p_rqdelay_tol + p->p_slpdelay_tol, 0);

	// The processor-time limit follows the soft value.
	KT_EXPECT_EQ(setrl(RLIMIT_CPU, 1000, INF), 0);
	KT_EXPECT_EQ(p->p_cpulimit, 1000);
	KT_EXPECT_EQ(setrl(RLIMIT_CPU, INF, INF), 0);
	KT_EXPECT_EQ(p->p_cpulimit, INF);

	// Indexes past the last limit, also as negative numbers.
	for (uint32_t bad : {13u, 0x80000000u}) {
		KT_EXPECT_EQ(sys(SYS_getrlimit, {bad, umem}), EINVAL);
		KT_EXPECT_EQ(sys(SYS_setrlimit, {bad, umem}), EINVAL);
		KT_EXPECT_EQ(sys(SYS_ogetrlimit, {bad, umem}), EINVAL);
		KT_EXPECT_EQ(sys(SYS_osetrlimit, {bad, umem}), EINVAL);
	}
	KT_EXPECT_EQ(sys(SYS_setrlimit, {RLIMIT_CORE, BADADDR}), EFAULT);
	KT_EXPECT_EQ(sys(SYS_getrlimit, {RLIMIT_CORE, BADADDR}), EFAULT);
}

KTEST(Resource, ChangingALimitCopiesASharedRecord)
{
	setup();
	struct proc *p = curthread->td_proc;
	PROC_LOCK(p);
	struct plimit *shared = lim_hold(p->p_limit);
	int64_t before = shared->pl_rlimit[RLIMIT_CORE].rlim_cur;
	PROC_UNLOCK(p);
	KT_EXPECT_EQ(setrl(RLIMIT_CORE, 4096, INF), 0);
	KT_EXPECT_TRUE(p->p_limit != shared);
	KT_EXPECT_EQ(shared->pl_rlimit[RLIMIT_CORE].rlim_cur, before);
	KT_EXPECT_EQ(p->p_limit->pl_rlimit[RLIMIT_CORE].rlim_cur, 4096);
	KT_EXPECT_EQ(p->p_limit->pl_refcnt, 1);
	lim_free(shared);

	// In place: every sharer sees it.
	shared = lim_hold(p->p_limit);
	PROC_LOCK(p);
	lim_cur_set(p, RLIMIT_MEMLOCK, 12345);
	lim_max_set(p, RLIMIT_MEMLOCK, 23456);
	KT_EXPECT_EQ(lim_cur(p, RLIMIT_MEMLOCK), 12345);
	KT_EXPECT_EQ(lim_max(p, RLIMIT_MEMLOCK), 23456);
	PROC_UNLOCK(p);
	KT_EXPECT_EQ(shared->pl_rlimit[RLIMIT_MEMLOCK].rlim_max, 23456);
	lim_free(shared);
}

KTEST(Resource, RealTimePriorities)
{
	setup();
	struct thread *td = curthread;
	struct ksegrp *kg = td->td_ksegrp;
	uint8_t saved_class = kg->kg_pri_class, saved_user = kg->kg_user_pri, saved_pri = td->td_priority;
	auto set = [](uint32_t pid, uint16_t type, uint16_t prio) {
		unsigned char b[4];
		put_le(b, type, 2);
		put_le(b + 2, prio, 2);
		if (copyout(b, umem, 4) != 0)
			panic("rtprio");
		return sys(SYS_rtprio, {RTP_SET, pid, umem});
	};
	auto lookup = [](uint32_t pid, struct rtprio *r) {
		int error = sys(SYS_rtprio, {RTP_LOOKUP, pid, umem});
		uint32_t w = (uint32_t)fuword32(umem);
		r->type = (uint16_t)w;
		r->prio = (uint16_t)(w >> 16);
		return error;
	};
	struct rtprio r;
	KT_EXPECT_EQ(lookup(0, &r), 0);
	KT_EXPECT_EQ(r.type, saved_class);

	KT_EXPECT_EQ(set(0, RTP_PRIO_NORMAL, 5), 0);
	KT_EXPECT_EQ(kg->kg_pri_class, PRI_TIMESHARE);
	KT_EXPECT_EQ(kg->kg_user_pri, 165);
	KT_EXPECT_EQ(td->td_priority, 165);
	KT_EXPECT_EQ(lookup(0, &r), 0);
	KT_EXPECT_EQ(r.type, RTP_PRIO_NORMAL);
	KT_EXPECT_EQ(r.prio, 5);
	// First-in-first-out real time, by process id.
	KT_EXPECT_EQ(set((uint32_t)td->td_proc->p_pid, RTP_PRIO_REALTIME | RTP_PRIO_FIFO_BIT, 3), 0);
	KT_EXPECT_EQ(kg->kg_user_pri, 131);
	KT_EXPECT_EQ(lookup((uint32_t)td->td_proc->p_pid, &r), 0);
	KT_EXPECT_EQ(r.type, RTP_PRIO_REALTIME | RTP_PRIO_FIFO_BIT);
	KT_EXPECT_EQ(r.prio, 3);
	KT_EXPECT_EQ(set(0, RTP_PRIO_IDLE, 31), 0);
	KT_EXPECT_EQ(kg->kg_user_pri, 255);

	KT_EXPECT_EQ(set(0, RTP_PRIO_NORMAL, 32), EINVAL);
	KT_EXPECT_EQ(set(0, 5, 0), EINVAL);
	KT_EXPECT_EQ(set(0, 1, 0), EINVAL);
	KT_EXPECT_EQ(sys(SYS_rtprio, {2, 0, umem}), EINVAL);
	KT_EXPECT_EQ(set(99998, RTP_PRIO_NORMAL, 0), ESRCH);
	KT_EXPECT_EQ(sys(SYS_rtprio, {RTP_SET, 0, BADADDR}), EFAULT);
	KT_EXPECT_EQ(sys(SYS_rtprio, {RTP_LOOKUP, 0, BADADDR}), EFAULT);

	become(1000);
	KT_EXPECT_EQ(set(0, RTP_PRIO_REALTIME, 0), EPERM);
	KT_EXPECT_EQ(set(0, RTP_PRIO_IDLE, 0), EPERM);
	KT_EXPECT_EQ(set(0, RTP_PRIO_NORMAL, 2), 0);
	KT_EXPECT_EQ(kg->kg_user_pri, 162);
	// The permission check comes before the copy-in error.
	KT_EXPECT_EQ(sys(SYS_rtprio, {RTP_SET, 0, BADADDR}), EFAULT);
	become(0);

	mtx_lock_spin(&sched_lock);
	sched_class(kg, saved_class);
	kg->kg_user_pri = saved_user;
	sched_prio(td, saved_pri);
	mtx_unlock_spin(&sched_lock);
}

KTEST(Resource, RunTimeSplit)
{
	struct proc *p = curthread->td_proc;
	struct row {
		int32_t sec;
		uint64_t frac;
		uint64_t ut, st, it;
		int64_t want_user, want_sys;     // microseconds
	} rows[] = {
		{1, 0, 0, 0, 0, 0, 1000000},                  // no ticks: all system time
		{3, 0, 1, 2, 0, 1000000, 2000000},
		{1, 0, 1, 1, 2, 250000, 250000},
		{0, 1ull << 63, 3, 0, 0, 500000, 0},
		{10, 0, 1, 1, 1, 3333333, 3333333},
	};
	for (auto &r : rows) {
		struct cpu_account rux = {};
		rux.rux_runtime = {r.sec, r.frac};
		rux.rux_uticks = r.ut;
		rux.rux_sticks = r.st;
		rux.rux_iticks = r.it;
		struct timeval u, s;
		calcru1(p, &rux, &u, &s);
		KT_EXPECT_EQ((int64_t)u.tv_sec * 1000000 + u.tv_usec, r.want_user);
		KT_EXPECT_EQ((int64_t)s.tv_sec * 1000000 + s.tv_usec, r.want_sys);
		// Everything reported adds up to the run time.
		KT_EXPECT_EQ(rux.rux_uu + rux.rux_su + rux.rux_iu,
		    (uint64_t)r.sec * 1000000 + (((r.frac >> 32) * 1000000) >> 32));
	}
}

KTEST(Resource, ReportedTimesNeverGoBack)
{
	struct proc *p = curthread->td_proc;
	struct cpu_account rux = {};
	rux.rux_runtime = {3, 0};
	rux.rux_uticks = 1;
	rux.rux_sticks = 2;
	struct timeval u, s;
	calcru1(p, &rux, &u, &s);

	// The run time read below what was reported: times stay, with a message.
	char want[160], got[512];
	snprintf(want, sizeof(want), "calcru: runtime went backwards from 3000000 usec to 2000000 usec for pid %d (%s)\n",
	    p->p_pid, p->p_comm);
	u_int seq = msgbufp->write_seq;
	rux.rux_runtime = {2, 0};
	calcru1(p, &rux, &u, &s);
	log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, want) != nullptr);
	KT_EXPECT_EQ(u.tv_sec, 1);
	KT_EXPECT_EQ(s.tv_sec, 2);
	KT_EXPECT_EQ(u.tv_usec + s.tv_usec, 0);
	// Quietly with the switch off.
	print_calcru_msg = 0;
	seq = msgbufp->write_seq;
	calcru1(p, &rux, &u, &s);
	log_since(seq, got, sizeof(got));
	print_calcru_msg = 1;
	KT_EXPECT_TRUE(strstr(got, "calcru") == nullptr);

	// Ticks that would move time from user to system: user keeps its
	// reported second, system takes the rest.
	rux.rux_runtime = {4, 0};
	rux.rux_uticks = 0;
	rux.rux_sticks = 4;
	calcru1(p, &rux, &u, &s);
	KT_EXPECT_EQ(u.tv_sec, 1);
	KT_EXPECT_EQ(s.tv_sec, 3);
	KT_EXPECT_EQ(rux.rux_iu, 0u);

	// A negative run time is reported and the last total kept.
	snprintf(want, sizeof(want), "calcru: negative runtime of ");
	seq = msgbufp->write_seq;
	rux.rux_runtime = {-5, 0};
	calcru1(p, &rux, &u, &s);
	log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, want) != nullptr);
	KT_EXPECT_EQ(rux.rux_uu + rux.rux_su + rux.rux_iu, 4000000u);
}

namespace {
void child_main(void *)
{
	DELAY(30000);
	exit1(curthread, 3 << 8);
}
} // namespace

KTEST(Resource, UsageOfSelfAndReapedChildren)
{
	setup();
	struct thread *td = curthread;
	// 72 bytes: two times, then 14 counters; voluntary switches at 64.
	KT_ASSERT_EQ(sys(SYS_getrusage, {(uint32_t)RUSAGE_SELF, umem}), 0);
	int32_t sw0 = fuword32(umem + 64);
	int32_t st0 = fuword32(umem + 8) * 1000000 + fuword32(umem + 12);
	KT_ASSERT_EQ(suword(umem + 72, 0x11223344), 0);
	DELAY(20000);
	pause("rutest", 2);
	KT_ASSERT_EQ(sys(SYS_getrusage, {(uint32_t)RUSAGE_SELF, umem}), 0);
	KT_EXPECT_GT(fuword32(umem + 64), sw0);
	// Split by ticks; the busy wait passes a little under 20 ms here.
	KT_EXPECT_GE(fuword32(umem + 8) * 1000000 + fuword32(umem + 12) - st0, 15000);
	KT_EXPECT_EQ(fuword32(umem + 72), 0x11223344);
	KT_EXPECT_EQ(sys(SYS_getrusage, {1, umem}), EINVAL);
	KT_EXPECT_EQ(sys(SYS_getrusage, {(uint32_t)RUSAGE_SELF, BADADDR}), EFAULT);

	// A child that runs 30 ms and exits: wait4 reports its times, and the
	// children's usage holds them afterwards.
	KT_ASSERT_EQ(sys(SYS_getrusage, {(uint32_t)RUSAGE_CHILDREN, umem}), 0);
	KT_EXPECT_EQ(fuword32(umem + 64), 0);
	td->td_proc->p_sigacts->ps_flag &= ~PS_NOCLDWAIT;
	struct proc *p2;
	KT_ASSERT_EQ(fork1(td, RFFDG | RFPROC | RFSTOPPED, 0, &p2), 0);
	pid_t pid = p2->p_pid;
	struct thread *td2 = FIRST_THREAD_IN_PROC(p2);
	fork_set_start(td2, child_main, nullptr);
	mtx_lock_spin(&sched_lock);
	TD_SET_CAN_RUN(td2);
	setrunqueue(td2, SRQ_BORING);
	mtx_unlock_spin(&sched_lock);
	KT_ASSERT_EQ(sys(SYS_wait4, {(uint32_t)pid, umem + 128, 0, umem}), 0);
	KT_EXPECT_EQ(rv0, pid);
	KT_EXPECT_EQ(fuword32(umem + 128), 3 << 8);
	int32_t child_us = fuword32(umem) * 1000000 + fuword32(umem + 4) + fuword32(umem + 8) * 1000000 +
	    fuword32(umem + 12);
	KT_EXPECT_GE(child_us, 25000);
	KT_EXPECT_GE(fuword32(umem + 64), 1);
	KT_ASSERT_EQ(sys(SYS_getrusage, {(uint32_t)RUSAGE_CHILDREN, umem}), 0);
	KT_EXPECT_EQ(fuword32(umem) * 1000000 + fuword32(umem + 4) + fuword32(umem + 8) * 1000000 +
	    fuword32(umem + 12), child_us);
	KT_EXPECT_GE(fuword32(umem + 64), 1);
}

KTEST(Resource, PerUserCounts)
{
	struct uidinfo *a = uifind(777), *b = uifind(777);
	KT_ASSERT_TRUE(a == b);
	KT_EXPECT_EQ(a->ui_ref, 2u);
	KT_EXPECT_EQ(a->ui_uid, 777u);
	struct uidinfo *other = uifind(778);
	KT_EXPECT_TRUE(other != a);
	uifree(other);

	struct {
		int diff;
		int64_t max;
		int applied;
		int32_t count;           // afterwards
	} pc[] = {
		{5, 0, 1, 5},            // no maximum
		{1, 5, 0, 5},            // would pass it
		{1, 6, 1, 6},
		{-10, 1, 1, -4},         // decreases always apply
		{100000, 0, 1, 99996},
		{-99996, 0, 1, 0},
	};
	for (auto &c : pc) {
		KT_EXPECT_EQ(chgproccnt(a, c.diff, c.max), c.applied);
		KT_EXPECT_EQ(a->ui_proccnt, c.count);
	}

	uint32_t hiwat = 0;
	struct {
		uint32_t to;
		int64_t max;
		int applied;
		uint32_t hiwat;
		int64_t total;
	} sb[] = {
		{1000, 1500, 1, 1000, 1000},
		{2000, 1500, 0, 1000, 1000},    // growth over the limit
		{1500, 1500, 1, 1500, 1500},
		{1200, 100, 1, 1200, 1200},     // shrinking while over the limit
		{0, 0, 1, 0, 0},
	};
	for (auto &c : sb) {
		KT_EXPECT_EQ(chgsbsize(a, &hiwat, c.to, c.max), c.applied);
		KT_EXPECT_EQ(hiwat, c.hiwat);
		KT_EXPECT_EQ(a->ui_sbsize, c.total);
	}

	// The last release warns about counts left over.
	uifree(b);
	(void)chgproccnt(a, 2, 0);
	char got[256];
	u_int seq = msgbufp->write_seq;
	uifree(a);
	log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "freeing uidinfo: uid = 777, proccnt = 2\n") != nullptr);
	KT_EXPECT_TRUE(strstr(got, "sbsize") == nullptr);
	struct uidinfo *c = uifind(777);
	KT_EXPECT_EQ(c->ui_proccnt, 0);
	KT_EXPECT_EQ(c->ui_ref, 1u);
	uifree(c);
}

namespace {
int hook_calls[2];
struct bintime hook_uptime;
void count_hook(struct cpu_account *, const struct bintime *uptime, int flag)
{
	hook_calls[flag != 0]++;
	hook_uptime = *uptime;
}
} // namespace

KTEST(Resource, UsageCountsTheRunningThreadAndCallsThePlatformHook)
{
	setup();
	struct proc *p = curthread->td_proc;
	wpf->props->cpu_account_hook = count_hook;
	// No switch in between: only the running thread's share can add it.
	struct timeval u0, s0, u1, s1;
	PROC_LOCK(p);
	calcru(p, &u0, &s0);
	PROC_UNLOCK(p);
	KT_EXPECT_EQ(hook_calls[0], 1);
	int switches = hook_calls[1];
	struct timeval t0, t1;
	microuptime(&t0);
	DELAY(20000);
	microuptime(&t1);
	PROC_LOCK(p);
	calcru(p, &u1, &s1);
	PROC_UNLOCK(p);
	KT_EXPECT_EQ(hook_calls[0], 2);
	KT_EXPECT_EQ(hook_calls[1], switches);
	int64_t d = ((int64_t)u1.tv_sec - u0.tv_sec + s1.tv_sec - s0.tv_sec) * 1000000 + u1.tv_usec - u0.tv_usec +
	    s1.tv_usec - s0.tv_usec;
	int64_t elapsed = ((int64_t)t1.tv_sec - t0.tv_sec) * 1000000 + t1.tv_usec - t0.tv_usec;
	KT_EXPECT_GT(elapsed, 10000);
	KT_EXPECT_GE(d, elapsed - 1);
	// Each context switch reports too.
	pause("ruhook", 1);
	KT_EXPECT_GT(hook_calls[1], switches);
	wpf->props->cpu_account_hook = nullptr;
}
