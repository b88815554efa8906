// The multiplexed call at slot 159 through the real entry: the FIPS level's
// transitions (with verified execution taken as enforcing, which nothing
// else in this system sets), one queue registered for every process, and
// the processor binding that keeps Giant as it found it.
#include <initializer_list>

#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/syscall.h"
#include "tests/native/syscall_hosted.h"
#include "sys/systm.h"
#include "sys/tqvk.h"
#include "sys/msgbuf.h"
#include "sys/signalvar.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"

namespace {

register_t rv0;
int tqvk(int cmd, uint32_t arg)
{
	register_t w[2] = {cmd, (register_t)arg}, rv[2] = {0, 0};
	int error = syscall_enter(SYS_tqvksys, w, 2, rv);
	rv0 = rv[0];
	return error;
}

} // namespace

KTEST(Tqvksys, FipsLevelTransitions)
{
	struct {
		int current, requested, next;
		bool selftest;
	} table[] = {
	    {-3, 0, -2, false}, {-3, 1, -3, true}, {-3, 3, -3, true}, {-3, -1, -3, false},
	    {-2, -1, -1, false}, {-2, 0, -2, false}, {-2, 2, -2, false}, {-2, -3, -2, false},
	    {-1, 0, 0, false}, {-1, 3, 3, false}, {-1, 4, -1, false}, {-1, -2, -1, false},
	    {0, 2, 2, false}, {0, -1, 0, false},
	    {1, 0, 0, false}, {1, 3, 3, false}, {2, 1, 2, false}, {2, 4, 2, false}, {3, -1, 3, false},
	};
	for (const auto &t : table) {
		bool failed;
		KT_EXPECT_EQ(fips_level_transition(t.current, t.requested, &failed), t.next);
		KT_EXPECT_EQ(failed, t.selftest);
	}
	// Through the call: refused while verified execution does not enforce.
	const int saved = fips_level;
	KT_EXPECT_EQ(tqvk(TQVK_FIPS_SET, 2), EPERM);
	KT_EXPECT_EQ(tqvk(TQVK_FIPS_GET, 0), 0);
	KT_EXPECT_EQ(rv0, -2);
	mac_veriexec_state = VERIEXEC_STATE_ENFORCE;
	struct {
		int requested, level;
	} steps[] = {{2, -2}, {-1, -1}, {2, 2}, {1, 2}, {0, 0}};
	for (const auto &s : steps) {
		KT_EXPECT_EQ(tqvk(TQVK_FIPS_SET, (uint32_t)s.requested), 0);
		KT_EXPECT_EQ(rv0, s.level);
		KT_EXPECT_EQ(fips_level, s.level);
	}
	mac_veriexec_state = 0;
	fips_level = saved;
	// Outside the table.
	for (int cmd : {0, 9, 14, -1})
		KT_EXPECT_EQ(tqvk(cmd, 0), EOPNOTSUPP);
	// The origin event's record is read from the caller.
	KT_EXPECT_EQ(tqvk(TQVK_ORIGIN_KEVENT, 0), EFAULT);
}

namespace {

struct kevent seen[256];
int nseen;
int acquired, released;
int fake_acquire(struct file *) { return acquired++, 0; }
int fake_register(struct file *, struct kevent *kev, struct thread *)
{
	if (nseen < 256)
		seen[nseen++] = *kev;
	return 0;
}
void fake_release(struct file *) { released++; }
const struct tqvk_kqueue_ops fake_kq = {fake_acquire, fake_register, fake_release};
// A file that stands for a queue: what fget needs of it, and a close.
struct fileops queue_ops;
int queue_close(struct file *, struct thread *) { return 0; }

} // namespace

KTEST(Tqvksys, OneQueueWatchesEveryProcess)
{
	uvaddr_t mem;
	KT_ASSERT_EQ(hosted_user_alloc(4096, &mem), 0);
	struct file *fp;
	int fd;
	KT_ASSERT_EQ(falloc(curthread, &fp, &fd), 0);
	uint32_t req[3] = {(uint32_t)fd, 0x80000000u, 0xabcd};
	KT_ASSERT_EQ(copyout(req, mem, sizeof(req)), 0);
	// Not a queue (and none can be made yet): EBADF; a bad descriptor too.
	KT_EXPECT_EQ(tqvk(TQVK_KEVENT_ALLPROC, mem), EBADF);
	queue_ops = badfileops;
	queue_ops.fo_close = queue_close;
	fp->ops = &queue_ops;
	fp->type = DTYPE_KQUEUE;
	KT_EXPECT_EQ(tqvk(TQVK_KEVENT_ALLPROC, mem), EBADF);
	tqvk_kqueue = &fake_kq;
	nseen = acquired = released = 0;
	KT_EXPECT_EQ(tqvk(TQVK_KEVENT_ALLPROC, mem), 0);
	int expected = 0;
	sx_slock(&allproc_lock);
	struct proc *p;
	LIST_FOREACH(p, &allproc, p_list)
	{
		if (!(p->p_flag & P_SYSTEM) || p->p_pid == 1)
			expected++;
	}
	sx_sunlock(&allproc_lock);
	KT_EXPECT_GT(expected, 0);
	KT_EXPECT_EQ(nseen, expected);
	KT_EXPECT_EQ(acquired, 1);
	KT_EXPECT_EQ(released, 1);
	for (int i = 0; i < nseen; i++) {
		KT_EXPECT_EQ(seen[i].filter, EVFILT_PROC);
		KT_EXPECT_EQ(seen[i].flags, EV_ADD);
		KT_EXPECT_EQ(seen[i].fflags, 0x80000000u);
		KT_EXPECT_EQ(seen[i].udata, 0xabcdu);
	}
	KT_EXPECT_EQ(tqvk(TQVK_KEVENT_ALLPROC, 0x00f00000), EFAULT);
	tqvk_kqueue = nullptr;
	KT_EXPECT_EQ(kern_close(curthread, fd), 0);
}

KTEST(Tqvksys, ProcessorBindingKeepsGiantAsItWas)
{
	uvaddr_t mem;
	KT_ASSERT_EQ(hosted_user_alloc(4096, &mem), 0);
	struct {
		int32_t cpu;
		int error;
	} cases[] = {{32, EPERM}, {-1, EPERM}, {31, EPERM}, {0, 0}};
	const int base = giant_drop();   // what the test's thread holds
	giant_pickup(base);
	for (const auto &c : cases) {
		KT_ASSERT_EQ(copyout(&c.cpu, mem, 4), 0);
		mtx_lock(&Giant);
		mtx_lock(&Giant);
		struct tqvksys_args a = {TQVK_CPU_BIND, (register_t)mem};
		KT_EXPECT_EQ(tqvksys(curthread, &a), c.error);
		KT_EXPECT_EQ(giant_drop(), base + 2);
		giant_pickup(base);
	}
	struct tqvksys_args u = {TQVK_CPU_UNBIND, 0};
	KT_EXPECT_EQ(tqvksys(curthread, &u), 0);
	KT_EXPECT_EQ(tqvk(TQVK_CPU_BIND, 0x00f00000), EFAULT);
}

// Outside enforcing mode a report marks the level: -1 becomes -3 and 0
// becomes -2. A kernel process is told 1.
KTEST(Tqvksys, FipsErrorReportMarksTheLevel)
{
	uvaddr_t mem;
	KT_ASSERT_EQ(hosted_user_alloc(4096, &mem), 0);
	uint32_t rec[3] = {5, 3, (uint32_t)mem + 64};
	KT_ASSERT_EQ(copyout(rec, mem, sizeof(rec)), 0);
	KT_ASSERT_EQ(copyout("bad", mem + 64, 3), 0);
	const int saved = fips_level;
	struct {
		int before, after;
	} levels[] = {{-1, -3}, {0, -2}, {-2, -2}, {-3, -3}};
	for (const auto &l : levels) {
		fips_level = l.before;
		KT_EXPECT_EQ(tqvk(TQVK_FIPS_ERROR, mem), 1);
		KT_EXPECT_EQ(fips_level, l.after);
	}
	fips_level = saved;
}

// Processor sets are absent: each call is logged and ENOSYS, with no
// SIGSYS for the caller; the counter hooks answer for one processor.
KTEST(Tqvksys, ProcessorSetCallsAreNotPresent)
{
	struct proc *p = curthread->td_proc;
	const struct {
		int num;
		const char *name;
	} calls[] = {{SYS_cpuset, "cpuset"}, {SYS_cpuset_setid, "cpuset_setid"}, {SYS_cpuset_getid, "cpuset_getid"},
	    {SYS_cpuset_getaffinity, "cpuset_getaffinity"}, {SYS_cpuset_setaffinity, "cpuset_setaffinity"}};
	for (const auto &c : calls) {
		int klog = kt_klog_open();
		u_int seq = msgbufp->write_seq;
		register_t w[1] = {0}, rv[2] = {0, 0};
		KT_EXPECT_EQ(syscall_enter(c.num, w, 0, rv), ENOSYS);
		kt_klog_close(klog);
		char out[512], want[128];
		kt_msgbuf_since(seq, out, sizeof(out));
		snprintf(want, sizeof(want), "cmd %s pid %d tried to use non-present %s\n", p->p_comm, p->p_pid, c.name);
		KT_EXPECT_TRUE(strstr(out, want) != nullptr);
		PROC_LOCK(p);
		KT_EXPECT_FALSE(SIGISMEMBER(p->p_siglist, SIGSYS));
		PROC_UNLOCK(p);
	}
	KT_EXPECT_EQ(pmc_cpu_is_active(0), 1);
	KT_EXPECT_EQ(pmc_cpu_is_disabled(0), 0);
	KT_EXPECT_EQ(pmc_cpu_is_present(0) + pmc_cpu_is_primary(0), 2);
	KT_EXPECT_EQ(pmc_cpu_max(), 1);
}
