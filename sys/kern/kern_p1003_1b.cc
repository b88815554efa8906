// POSIX.1b: the scheduling system calls over the real-time priority
// records of the process groups, and the option table behind the
// p1003_1b sysctl nodes.
//
// Locks: the calls run under Giant and hold the target's process lock
// around the permission check; priorities change under sched_lock.
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/p1003_1b.h"
#include "sys/priority.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Implements the POSIX scheduling calls and a table of option values readable through sysctl. A
// call copies in its arguments, lets target_group find the thread group and check permission, then
// goes through a ksched function that translates between POSIX and rtprio terms. Priority changes
// and the reads made by the get calls happen under sched_lock, with user memory copied outside it.
// At boot p31binit creates the shared ksched record and fills in the first options, and
// p31b_set_standard supplies defaults after it.
MALLOC_DEFINE(M_P31B, "p1003.1b", "Posix 1003.1B");

// The policy record: a word and the round-robin interval.
struct ksched {
	int word;
	struct timespec rr_interval;
};

namespace {

// Stays null if the allocation at boot fails.
struct ksched *ksched_rec;

// Indexed by option number from 1, hence the extra element; entry 0 is not used.
int p31b_values[P31B_OPTIONS + 1];
bool p31b_configured[P31B_OPTIONS + 1];

// The group a call acts on, after the permission check on its process:
// pid 0 is the calling thread's, any other the process's first thread's.
int target_group(struct thread *td, register_t pid, int (*check)(struct thread *, struct proc *),
    struct ksegrp **kgp)
{
	struct proc *p;
	if (pid == 0) {
		p = td->td_proc;
		PROC_LOCK(p);
	} else if ((p = pfind((pid_t)pid)) == nullptr) {
		return ESRCH;
	}
	int error = check(td, p);
	*kgp = (pid == 0 ? td : FIRST_THREAD_IN_PROC(p))->td_ksegrp;
	PROC_UNLOCK(p);
	return error;
}

} // namespace

int ksched_setscheduler(struct ksched *, struct ksegrp *kg, int policy, int prio)
{
	struct rtprio rtp;
	bool realtime = policy == SCHED_FIFO || policy == SCHED_RR;
	if (realtime) {
		// The range applies to the real-time policies only. A priority outside it gives EPERM, an
		// unknown policy EINVAL.
		if (prio < P1B_PRIO_MIN || prio > P1B_PRIO_MAX)
			return EPERM;
		rtp.type = policy == SCHED_FIFO ? (uint16_t)(RTP_PRIO_REALTIME | RTP_PRIO_FIFO_BIT) : RTP_PRIO_REALTIME;
	} else if (policy == SCHED_OTHER) {
		rtp.type = RTP_PRIO_NORMAL;
	} else {
		return EINVAL;
	}
	// POSIX counts a higher number as better and rtprio a lower one, so the scale is turned round:
	// P1B_PRIO_MAX becomes 0. ksched_getparam applies the same formula backwards.
	rtp.prio = (uint16_t)(P1B_PRIO_MAX - prio);
	mtx_lock_spin(&sched_lock);
	int error = rtp_to_pri(&rtp, kg);
	if (error == 0) {
		struct thread *td;
		// The group's new priority has to reach its existing threads. A running one is asked to
		// reschedule, and a queued one moves only if its current priority is worse, that is
		// numerically greater.
		TAILQ_FOREACH(td, &kg->kg_threads, td_kglist) {
			if (TD_IS_RUNNING(td))
				td->td_flags |= TDF_NEEDRESCHED;
			else if (TD_ON_RUNQ(td) && td->td_priority > kg->kg_user_pri)
				sched_prio(td, kg->kg_user_pri);
			if (realtime && td->td_priority == PRI_MIN_REALTIME)
				td->td_pflags |= TDP_LIVELOCK;
		}
	}
	mtx_unlock_spin(&sched_lock);
	return error;
}

int ksched_getscheduler(struct ksched *, struct ksegrp *kg, int *policy)
{
	switch (kg->kg_pri_class) {
	case RTP_PRIO_REALTIME:
		*policy = SCHED_RR;
		break;
	case RTP_PRIO_REALTIME | RTP_PRIO_FIFO_BIT:
		*policy = SCHED_FIFO;
		break;
	// Any class other than the two real-time ones is reported as SCHED_OTHER.
	default:
		*policy = SCHED_OTHER;
		break;
	}
	return 0;
}

int ksched_setparam(struct ksched *ks, struct ksegrp *kg, int prio)
{
	// Only a group that is already real time takes a new priority.
	int policy;
	ksched_getscheduler(ks, kg, &policy);
	if (policy == SCHED_OTHER)
		return EINVAL;
	// The current policy is passed back in, so only the priority changes.
	return ksched_setscheduler(ks, kg, policy, prio);
}

// For a group that is not real time it succeeds without writing prio, so the caller must set a
// starting value.
int ksched_getparam(struct ksched *, struct ksegrp *kg, int *prio)
{
	if (RTP_PRIO_BASE(kg->kg_pri_class) == RTP_PRIO_REALTIME) {
		struct rtprio rtp = {0, 0};
		pri_to_rtp(kg, &rtp);
		*prio = P1B_PRIO_MAX - rtp.prio;
	}
	return 0;
}

int ksched_yield(struct ksched *)
{
	mtx_lock_spin(&sched_lock);
	// Only requests the switch; it happens later, when the flag is acted on.
	curthread->td_flags |= TDF_NEEDRESCHED;
	mtx_unlock_spin(&sched_lock);
	return 0;
}

// A policy's best (max) or worst priority.
static int ksched_priority_bound(int policy, bool max, int *prio)
{
	switch (policy) {
	case SCHED_FIFO:
	case SCHED_RR:
		*prio = max ? P1B_PRIO_MAX : P1B_PRIO_MIN;
		return 0;
	case SCHED_OTHER:
		*prio = max ? PRIO_MAX : PRIO_MIN;
		return 0;
	default:
		return EINVAL;
	}
}

int ksched_get_priority_max(struct ksched *, int policy, int *prio) { return ksched_priority_bound(policy, true, prio); }
int ksched_get_priority_min(struct ksched *, int policy, int *prio) { return ksched_priority_bound(policy, false, prio); }

int ksched_rr_get_interval(struct ksched *ks, struct ksegrp *, struct timespec *ts)
{
	*ts = ks->rr_interval;
	return 0;
}

// The record with the round-robin quantum: 0, or ENOMEM.
int ksched_attach(struct ksched **p)
{
	// M_NOWAIT can return null even at boot, so failure is reported and the caller's pointer stays
	// untouched.
	auto *ks = static_cast<struct ksched *>(malloc(sizeof(struct ksched), M_P31B, M_NOWAIT | M_ZERO));
	if (ks == nullptr)
		return ENOMEM;
	// Scheduler ticks times microseconds per tick times 1000 gives nanoseconds, widened to 64
	// bits. Ten ticks of 10000 microseconds are 100000000 ns, stored as 0 seconds and 100000000
	// ns.
	int64_t ns = (int64_t)sched_rr_interval() * tick * 1000;
	ks->rr_interval.tv_sec = (time_t)(ns / 1000000000);
	ks->rr_interval.tv_nsec = (int32_t)(ns % 1000000000);
	*p = ks;
	return 0;
}

int ksched_detach(struct ksched *ks)
{
	free(ks, M_P31B);
	return 0;
}

namespace {

// The user's parameter is one little-endian 32-bit word; prio is written only if the copy
// succeeds.
int copyin_param(uvaddr_t uaddr, int *prio)
{
	uint8_t b[4];
	int error = copyin(uaddr, b, sizeof(b));
	if (error == 0)
		*prio = (int)le32dec(b);
	return error;
}

void p31binit(void *)
{
	// Priority scheduling is advertised only if the record exists.
	if (ksched_attach(&ksched_rec) == 0)
		p31b_setcfg(CTL_P1003_1B_PRIORITY_SCHEDULING, 1);
	p31b_setcfg(CTL_P1003_1B_PAGESIZE, PAGE_SIZE);
}
SYSINIT(p31b, SI_SUB_P1003_1B, SI_ORDER_FIRST, p31binit, nullptr);

void p31b_set_standard(void *)
{
	p31b_setcfg(CTL_P1003_1B_MAPPED_FILES, 1);
	p31b_setcfg(CTL_P1003_1B_SHARED_MEMORY_OBJECTS, 1);
	p31b_setcfg(CTL_P1003_1B_PAGESIZE, PAGE_SIZE);
	static constexpr int aio[] = { CTL_P1003_1B_AIO_LISTIO_MAX, CTL_P1003_1B_AIO_MAX, CTL_P1003_1B_AIO_PRIO_DELTA_MAX };
	// Runs late in the same startup stage, so an AIO limit already configured is kept and only the
	// missing ones become -1.
	for (int i : aio)
		if (!p31b_iscfg(i))
			p31b_setcfg(i, -1);
}
SYSINIT(p31b_set_standard, SI_SUB_P1003_1B, SI_ORDER_ANY, p31b_set_standard, nullptr);

} // namespace

// Numbers outside 1 to P31B_OPTIONS are ignored without an error.
void p31b_setcfg(int num, int value)
{
	if (num >= 1 && num <= P31B_OPTIONS) {
		p31b_values[num] = value;
		p31b_configured[num] = true;
	}
}

// Zero is returned for an invalid number and also for an option never set; p31b_iscfg tells a
// configured zero from an unset option.
int p31b_getcfg(int num) { return num >= 1 && num <= P31B_OPTIONS ? p31b_values[num] : 0; }
int p31b_iscfg(int num) { return num >= 1 && num <= P31B_OPTIONS ? p31b_configured[num] : 0; }

int sys_sched_setparam(struct thread *td, struct sched_setparam_args *uap)
{
	int prio;
	// Copied in before the target is looked up, so a bad address fails before any process lock is
	// taken.
	int error = copyin_param(uap->param, &prio);
	if (error != 0)
		return error;
	struct ksegrp *kg;
	error = target_group(td, uap->pid, p_cansched, &kg);
	if (error != 0)
		return error;
	return ksched_setparam(ksched_rec, kg, prio);
}

int sys_sched_getparam(struct thread *td, struct sched_getparam_args *uap)
{
	struct ksegrp *kg;
	int error = target_group(td, uap->pid, p_cansee, &kg);
	if (error != 0)
		return error;
	// A time-share group's parameter is the record as it starts: zero.
	int prio = 0;
	mtx_lock_spin(&sched_lock);
	error = ksched_getparam(ksched_rec, kg, &prio);
	mtx_unlock_spin(&sched_lock);
	if (error != 0)
		return error;
	uint8_t b[4];
	le32enc(b, (uint32_t)prio);
	// The copy to user space may fault and sleep, so it waits until the spin lock is released.
	return copyout(b, uap->param, sizeof(b));
}

int sys_sched_setscheduler(struct thread *td, struct sched_setscheduler_args *uap)
{
	// Changing the policy requires the superuser, in addition to the p_cansched check on the
	// target.
	int error = suser(td);
	if (error != 0)
		return error;
	int prio;
	if ((error = copyin_param(uap->param, &prio)) != 0)
		return error;
	struct ksegrp *kg;
	error = target_group(td, uap->pid, p_cansched, &kg);
	if (error != 0)
		return error;
	return ksched_setscheduler(ksched_rec, kg, (int)uap->policy, prio);
}

int sys_sched_getscheduler(struct thread *td, struct sched_getscheduler_args *uap)
{
	struct ksegrp *kg;
	int error = target_group(td, uap->pid, p_cansee, &kg);
	if (error != 0)
		return error;
	int policy;
	mtx_lock_spin(&sched_lock);
	error = ksched_getscheduler(ksched_rec, kg, &policy);
	mtx_unlock_spin(&sched_lock);
	if (error == 0)
		td->td_retval[0] = policy;
	return error;
}

int sys_sched_yield(struct thread *, struct nosys_args *) { return ksched_yield(ksched_rec); }

// Shared by the maximum and minimum calls, which differ only in the function passed. The return
// value is set only for a known policy.
static int priority_bound_call(struct thread *td, int (*bound)(struct ksched *, int, int *), register_t policy)
{
	int prio;
	int error = bound(ksched_rec, (int)policy, &prio);
	if (error == 0)
		td->td_retval[0] = prio;
	return error;
}

int sys_sched_get_priority_max(struct thread *td, struct sched_get_priority_args *uap)
{
	return priority_bound_call(td, ksched_get_priority_max, uap->policy);
}

int sys_sched_get_priority_min(struct thread *td, struct sched_get_priority_args *uap)
{
	return priority_bound_call(td, ksched_get_priority_min, uap->policy);
}

int sys_sched_rr_get_interval(struct thread *td, struct sched_rr_get_interval_args *uap)
{
	struct ksegrp *kg;
	int error = target_group(td, uap->pid, p_cansee, &kg);
	if (error != 0)
		return error;
	struct timespec ts = {0, 0};
	// Without a record the interval is reported as zero, since ksched_rr_get_interval would
	// dereference the null pointer.
	if (ksched_rec != nullptr)
		ksched_rr_get_interval(ksched_rec, kg, &ts);
	// Two little-endian 32-bit words, seconds and then nanoseconds.
	uint8_t b[8];
	le32enc(b, (uint32_t)ts.tv_sec);
	le32enc(b + 4, (uint32_t)ts.tv_nsec);
	return copyout(b, uap->interval, sizeof(b));
}

static int sysctl_p31b_option(SYSCTL_HANDLER_ARGS)
{
	// arg2 carries the option number given in P31B_NODE. The value goes through a local copy, so
	// the handler never touches the table itself.
	int v = p31b_getcfg(arg2);
	return sysctl_handle_int(oidp, &v, 0, req);
}

// The option number serves twice, as the node's OID and as arg2 of the handler, so the two cannot
// drift apart.
#define P31B_NODE(name, num, descr)                                                              \
	SYSCTL_PROC(_p1003_1b, num, name, CTLTYPE_INT | CTLFLAG_RD, nullptr, num, sysctl_p31b_option, "I", descr)

// Reads its own variable instead of the option table, so p31b_setcfg does not affect this node.
SYSCTL_INT(_p1003_1b, CTL_P1003_1B_ASYNCHRONOUS_IO, asynchronous_io, CTLFLAG_RD, &async_io_version, 0, "");
P31B_NODE(mapped_files, CTL_P1003_1B_MAPPED_FILES, "");
P31B_NODE(memlock, CTL_P1003_1B_MEMLOCK, "");
P31B_NODE(memlock_range, CTL_P1003_1B_MEMLOCK_RANGE, "");
P31B_NODE(memory_protection, CTL_P1003_1B_MEMORY_PROTECTION, "");
P31B_NODE(message_passing, CTL_P1003_1B_MESSAGE_PASSING, "");
P31B_NODE(prioritized_io, CTL_P1003_1B_PRIORITIZED_IO, "");
P31B_NODE(priority_scheduling, CTL_P1003_1B_PRIORITY_SCHEDULING, "");
P31B_NODE(realtime_signals, CTL_P1003_1B_REALTIME_SIGNALS, "");
P31B_NODE(semaphores, CTL_P1003_1B_SEMAPHORES, "");
P31B_NODE(fsync, CTL_P1003_1B_FSYNC, "");
P31B_NODE(shared_memory_objects, CTL_P1003_1B_SHARED_MEMORY_OBJECTS, "");
P31B_NODE(synchronized_io, CTL_P1003_1B_SYNCHRONIZED_IO, "");
P31B_NODE(timers, CTL_P1003_1B_TIMERS, "");
P31B_NODE(aio_listio_max, CTL_P1003_1B_AIO_LISTIO_MAX, "");
P31B_NODE(aio_max, CTL_P1003_1B_AIO_MAX, "");
P31B_NODE(aio_prio_delta_max, CTL_P1003_1B_AIO_PRIO_DELTA_MAX, "");
P31B_NODE(delaytimer_max, CTL_P1003_1B_DELAYTIMER_MAX, "");
P31B_NODE(mq_open_max, CTL_P1003_1B_MQ_OPEN_MAX, "");
P31B_NODE(pagesize, CTL_P1003_1B_PAGESIZE, "");
P31B_NODE(rtsig_max, CTL_P1003_1B_RTSIG_MAX, "");
P31B_NODE(sem_nsems_max, CTL_P1003_1B_SEM_NSEMS_MAX, "");
P31B_NODE(sem_value_max, CTL_P1003_1B_SEM_VALUE_MAX, "");
P31B_NODE(sigqueue_max, CTL_P1003_1B_SIGQUEUE_MAX, "");
P31B_NODE(timer_max, CTL_P1003_1B_TIMER_MAX, "");
