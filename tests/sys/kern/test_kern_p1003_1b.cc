// The POSIX.1b scheduling calls through the system-call entry, on the
// test's own process group, and the p1003_1b option nodes. (The policies'
// priority ranges are usr/tests/limits's.)
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/p1003_1b.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/sched.h"
#include "sys/syscall.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "sys/sys/smp.h"
#include "sys/sys/sysent.h"
#include "tests/sys/kern/kt_user.h"

namespace {

uvaddr_t param_buf;

int set_scheduler(register_t pid, int policy, int prio)
{
	uint8_t b[4];
	le32enc(b, (uint32_t)prio);
	if (copyout(b, param_buf, 4) != 0)
		panic("param");
	return kt_sc(SYS_sched_setscheduler, {pid, (register_t)policy, (register_t)param_buf});
}

int set_param(int prio)
{
	uint8_t b[4];
	le32enc(b, (uint32_t)prio);
	if (copyout(b, param_buf, 4) != 0)
		panic("param");
	return kt_sc(SYS_sched_setparam, {0, (register_t)param_buf});
}

// The policy and POSIX priority the calls report for the caller.
void reported(int *policy, int *prio)
{
	register_t r = -1;
	KT_EXPECT_EQ(kt_sc(SYS_sched_getscheduler, {0}, &r), 0);
	*policy = (int)r;
	KT_EXPECT_EQ(kt_sc(SYS_sched_getparam, {0, (register_t)param_buf}), 0);
	*prio = (int)fuword32(param_buf);
}

int option(const char *name)
{
	int v = 12345;
	size_t len = sizeof(v);
	if (kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0) != 0)
		return 12345;
	return v;
}

} // namespace

KTEST(P1003_1b, PoliciesMapOntoRealTimePriorities)
{
	param_buf = kt_umem(4096);
	struct thread *td = curthread;
	struct ksegrp *kg = td->td_ksegrp;
	uint8_t saved_class = kg->kg_pri_class, saved_user = kg->kg_user_pri, saved_pri = td->td_priority;
	int saved_pflags = td->td_pflags;
	int policy, prio;

	// The best FIFO priority is the best real-time one, and its threads
	// come under livelock prevention.
	KT_ASSERT_EQ(set_scheduler(0, SCHED_FIFO, 31), 0);
	KT_EXPECT_EQ(kg->kg_user_pri, PRI_MIN_REALTIME);
	KT_EXPECT_EQ(td->td_priority, PRI_MIN_REALTIME);
	KT_EXPECT_TRUE((td->td_pflags & TDP_LIVELOCK) != 0);
	reported(&policy, &prio);
	KT_EXPECT_EQ(policy, SCHED_FIFO);
	KT_EXPECT_EQ(prio, 31);
	td->td_pflags = saved_pflags;

	// Round robin by process id; a lower priority is not livelock-subject.
	KT_ASSERT_EQ(set_scheduler(td->td_proc->p_pid, SCHED_RR, 10), 0);
	KT_EXPECT_EQ(kg->kg_user_pri, PRI_MIN_REALTIME + 21);
	KT_EXPECT_TRUE((td->td_pflags & TDP_LIVELOCK) == (saved_pflags & TDP_LIVELOCK));
	reported(&policy, &prio);
	KT_EXPECT_EQ(policy, SCHED_RR);
	KT_EXPECT_EQ(prio, 10);
	// A real-time group takes a new priority and keeps its policy.
	KT_ASSERT_EQ(set_param(20), 0);
	KT_EXPECT_EQ(kg->kg_user_pri, PRI_MIN_REALTIME + 11);
	reported(&policy, &prio);
	KT_EXPECT_EQ(policy, SCHED_RR);
	KT_EXPECT_EQ(prio, 20);

	// Out of range, unknown policies and processes.
	KT_EXPECT_EQ(set_scheduler(0, SCHED_FIFO, 32), EPERM);
	KT_EXPECT_EQ(set_scheduler(0, SCHED_RR, -1), EPERM);
	KT_EXPECT_EQ(set_scheduler(0, 5, 0), EINVAL);
	KT_EXPECT_EQ(set_scheduler(99998, SCHED_RR, 0), ESRCH);
	KT_EXPECT_EQ(kt_sc(SYS_sched_getscheduler, {99998}), ESRCH);
	KT_EXPECT_EQ(kt_sc(SYS_sched_setscheduler, {0, SCHED_RR, 0x00f00000}), EFAULT);
	KT_EXPECT_EQ(kg->kg_user_pri, PRI_MIN_REALTIME + 11);

	// Time-share: reported as the other policy, priority 0; its group takes
	// no new parameter.
	KT_ASSERT_EQ(set_scheduler(0, SCHED_OTHER, 0), 0);
	KT_EXPECT_EQ(kg->kg_pri_class, PRI_TIMESHARE);
	KT_EXPECT_EQ(kg->kg_user_pri, PRI_MIN_TIMESHARE + 31);
	reported(&policy, &prio);
	KT_EXPECT_EQ(policy, SCHED_OTHER);
	KT_EXPECT_EQ(prio, 0);
	KT_EXPECT_EQ(set_param(3), EINVAL);

	// Yield asks for a switch.
	KT_EXPECT_EQ(kt_sc(SYS_sched_yield, {}), 0);

	mtx_lock_spin(&sched_lock);
	sched_class(kg, saved_class);
	kg->kg_user_pri = saved_user;
	sched_prio(td, saved_pri);
	mtx_unlock_spin(&sched_lock);
	td->td_pflags = saved_pflags;
}

KTEST(P1003_1b, RoundRobinIntervalAndOptions)
{
	param_buf = kt_umem(4096);
	KT_ASSERT_EQ(hz, 1000);
	KT_ASSERT_EQ(sched_rr_interval(), 100);
	KT_ASSERT_EQ(kt_sc(SYS_sched_rr_get_interval, {0, (register_t)param_buf}), 0);
	KT_EXPECT_EQ(fuword32(param_buf), 0);
	KT_EXPECT_EQ(fuword32(param_buf + 4), 100000000);
	KT_EXPECT_EQ(kt_sc(SYS_sched_rr_get_interval, {99998, (register_t)param_buf}), ESRCH);

	struct {
		const char *name;
		int value;
	} nodes[] = {
		{"p1003_1b.priority_scheduling", 1},
		{"p1003_1b.mapped_files", 1},
		{"p1003_1b.shared_memory_objects", 1},
		{"p1003_1b.pagesize", 4096},
		{"p1003_1b.aio_listio_max", -1},
		{"p1003_1b.aio_max", -1},
		{"p1003_1b.aio_prio_delta_max", -1},
		{"p1003_1b.timers", 0},
		{"p1003_1b.timer_max", 0},
		{"p1003_1b.asynchronous_io", 0},
	};
	for (auto &n : nodes)
		KT_EXPECT_EQ(option(n.name), n.value);
	KT_EXPECT_EQ(p31b_getcfg(0), 0);
	KT_EXPECT_EQ(p31b_getcfg(26), 0);
	p31b_setcfg(26, 7);
	KT_EXPECT_EQ(p31b_iscfg(26), 0);
}

// One processor: the processor variables name it, a rendezvous runs its
// steps here in order whatever mask it is given, and a call the kernel
// lacks is logged with its caller and refused.
namespace {

char order[8];
int steps;
void step_a(void *arg) { order[steps++] = 'a' + (char)(*(int *)arg - 7); }
void step_b(void *) { order[steps++] = 'b'; }
void step_c(void *) { order[steps++] = 'c'; }

} // namespace

KTEST(Smp, OneProcessorRendezvousAndAbsentCalls)
{
	KT_EXPECT_EQ(mp_ncpus, 1);
	KT_EXPECT_EQ(mp_maxid, 0);
	KT_EXPECT_EQ(all_cpus, 1u);
	mp_setvariables_for_up(nullptr);
	KT_EXPECT_EQ(mp_ncpus, 1);
	KT_EXPECT_EQ(all_cpus, 1u);
	int seven = 7;
	steps = 0;
	smp_rendezvous(step_a, step_b, step_c, &seven);
	KT_EXPECT_EQ(steps, 3);
	KT_EXPECT_EQ(memcmp(order, "abc", 3), 0);
	steps = 0;
	smp_rendezvous_selected(0x6, nullptr, step_b, nullptr, nullptr);
	smp_rendezvous_selected(0, smp_no_rendevous_barrier, step_c, smp_no_rendevous_barrier, nullptr);
	KT_EXPECT_EQ(steps, 2);
	KT_EXPECT_EQ(memcmp(order, "bc", 2), 0);

	int klog = kt_klog_open();
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(syscall_not_present(curthread, "kldload"), ENOSYS);
	kt_klog_close(klog);
	char out[512];
	kt_msgbuf_since(seq, out, sizeof(out));
	char want[128];
	snprintf(want, sizeof(want), "cmd %s pid %d tried to use non-present kldload\n", curthread->td_proc->p_comm,
	    curthread->td_proc->p_pid);
	KT_EXPECT_TRUE(strstr(out, want) != nullptr);
}
