#ifndef _SYS_P1003_1B_H_
#define _SYS_P1003_1B_H_

// POSIX.1b scheduling and options (sys/kern/kern_p1003_1b.cc).
#include "sys/types.h"

struct thread;
struct nosys_args;

// Policies, and the priority range of FIFO and round robin (31 best);
// the other policy's priorities are nice values.
#define SCHED_CONST(name, value) inline constexpr int name = (value);
#include "sys/sys/abi/sched.def"
#undef SCHED_CONST
inline constexpr int P1B_PRIO_MIN = 0;
inline constexpr int P1B_PRIO_MAX = 31;

// The option table's indexes, also the p1003_1b sysctl numbers.
enum : int {
	CTL_P1003_1B_ASYNCHRONOUS_IO = 1,
	CTL_P1003_1B_MAPPED_FILES,
	CTL_P1003_1B_MEMLOCK,
	CTL_P1003_1B_MEMLOCK_RANGE,
	CTL_P1003_1B_MEMORY_PROTECTION,
	CTL_P1003_1B_MESSAGE_PASSING,
	CTL_P1003_1B_PRIORITIZED_IO,
	CTL_P1003_1B_PRIORITY_SCHEDULING,
	CTL_P1003_1B_REALTIME_SIGNALS,
	CTL_P1003_1B_SEMAPHORES,
	CTL_P1003_1B_FSYNC,
	CTL_P1003_1B_SHARED_MEMORY_OBJECTS,
	CTL_P1003_1B_SYNCHRONIZED_IO,
	CTL_P1003_1B_TIMERS,
	CTL_P1003_1B_AIO_LISTIO_MAX,
	CTL_P1003_1B_AIO_MAX,
	CTL_P1003_1B_AIO_PRIO_DELTA_MAX,
	CTL_P1003_1B_DELAYTIMER_MAX,
	CTL_P1003_1B_MQ_OPEN_MAX,
	CTL_P1003_1B_PAGESIZE,
	CTL_P1003_1B_RTSIG_MAX,
	CTL_P1003_1B_SEM_NSEMS_MAX,
	CTL_P1003_1B_SEM_VALUE_MAX,
	CTL_P1003_1B_SIGQUEUE_MAX,
	CTL_P1003_1B_TIMER_MAX,
};
inline constexpr int P31B_OPTIONS = CTL_P1003_1B_TIMER_MAX;

// Out-of-range indexes: no effect, 0.
void p31b_setcfg(int num, int value);
int p31b_getcfg(int num);
int p31b_iscfg(int num);

// The scheduling-policy routines behind the calls, on a thread group:
// priorities are POSIX ones (31 - the real-time priority for FIFO and
// round robin). 0 or an errno.
struct ksched;
struct ksegrp;
struct timespec;
int ksched_attach(struct ksched **p);
int ksched_detach(struct ksched *ks);
int ksched_setparam(struct ksched *ks, struct ksegrp *kg, int prio);
int ksched_getparam(struct ksched *ks, struct ksegrp *kg, int *prio);
int ksched_setscheduler(struct ksched *ks, struct ksegrp *kg, int policy, int prio);
int ksched_getscheduler(struct ksched *ks, struct ksegrp *kg, int *policy);
int ksched_yield(struct ksched *ks);
int ksched_get_priority_max(struct ksched *ks, int policy, int *prio);
int ksched_get_priority_min(struct ksched *ks, int policy, int *prio);
int ksched_rr_get_interval(struct ksched *ks, struct ksegrp *kg, struct timespec *ts);

// System calls; param is the user's 4-byte priority record, interval two
// 32-bit words (seconds, nanoseconds).
struct sched_setparam_args {
	register_t pid;
	uvaddr_t param;
};
struct sched_getparam_args {
	register_t pid;
	uvaddr_t param;
};
struct sched_setscheduler_args {
	register_t pid;
	register_t policy;
	uvaddr_t param;
};
struct sched_getscheduler_args {
	register_t pid;
};
struct sched_get_priority_args {
	register_t policy;
};
struct sched_rr_get_interval_args {
	register_t pid;
	uvaddr_t interval;
};
int sys_sched_setparam(struct thread *td, struct sched_setparam_args *uap);
int sys_sched_getparam(struct thread *td, struct sched_getparam_args *uap);
int sys_sched_setscheduler(struct thread *td, struct sched_setscheduler_args *uap);
int sys_sched_getscheduler(struct thread *td, struct sched_getscheduler_args *uap);
int sys_sched_yield(struct thread *td, struct nosys_args *uap);
int sys_sched_get_priority_max(struct thread *td, struct sched_get_priority_args *uap);
int sys_sched_get_priority_min(struct thread *td, struct sched_get_priority_args *uap);
int sys_sched_rr_get_interval(struct thread *td, struct sched_rr_get_interval_args *uap);

#endif
