// The POSIX.1b scheduling calls as a program sees them: the priority
// ranges of each policy, the round-robin interval, a time-share process
// that takes round robin and FIFO and back (the priorities reported as
// set, a new parameter kept under its policy), the errors of bad
// policies, priorities, processes and addresses, and a non-superuser's
// refusal. The changes run in children of init's copy (the superuser).
// "posixsched: ok" at the end.
#include "checks.h"

int __sys_sched_setparam(int pid, const int *param);
int __sys_sched_getparam(int pid, int *param);
int __sys_sched_setscheduler(int pid, int policy, const int *param);
int __sys_sched_getscheduler(int pid);
int __sys_sched_yield(void);
int __sys_sched_get_priority_max(int policy);
int __sys_sched_get_priority_min(int policy);
int __sys_sched_rr_get_interval(int pid, int32_t *ts);
int __sys_setuid(int uid);

#define UNMAPPED ((void *)0x00e00000)

static int fails(int rc, int error) { return rc == -1 && errno == error; }

static void ranges(void)
{
	static const struct {
		int policy, max, min;
	} rows[] = {{SCHED_FIFO, 31, 0}, {SCHED_RR, 31, 0}, {SCHED_OTHER, 20, -20}};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
		check(__sys_sched_get_priority_max(rows[i].policy) == rows[i].max &&
		    __sys_sched_get_priority_min(rows[i].policy) == rows[i].min, "a policy's priority range");
	check(fails(__sys_sched_get_priority_max(4), EINVAL) && fails(__sys_sched_get_priority_min(0), EINVAL),
	    "no range for an unknown policy: EINVAL");
	int32_t ts[2] = {-1, -1};
	check(__sys_sched_rr_get_interval(0, ts) == 0 && ts[0] == 0 && ts[1] > 0 && ts[1] < 1000000000,
	    "the round-robin interval: under a second");
	check(fails(__sys_sched_rr_get_interval(99999, ts), ESRCH), "the interval of no process: ESRCH");
	check(fails(__sys_sched_rr_get_interval(0, UNMAPPED), EFAULT), "the interval to a bad address: EFAULT");
}

static int param_of(int pid)
{
	int p = -99;
	return __sys_sched_getparam(pid, &p) == 0 ? p : -99;
}

static void changes(void)
{
	check(__sys_sched_getscheduler(0) == SCHED_OTHER && param_of(0) == 0, "time-share at first, parameter 0");
	int p = 10;
	check(__sys_sched_setscheduler(0, SCHED_RR, &p) == 0, "round robin at 10");
	check(__sys_sched_getscheduler(__sys_getpid()) == SCHED_RR && param_of(0) == 10, "reported so");
	p = 20;
	check(__sys_sched_setparam(0, &p) == 0 && __sys_sched_getscheduler(0) == SCHED_RR && param_of(0) == 20,
	    "a new parameter keeps the policy");
	p = 31;
	check(__sys_sched_setscheduler(0, SCHED_FIFO, &p) == 0 && __sys_sched_getscheduler(0) == SCHED_FIFO &&
	    param_of(0) == 31, "FIFO at the best priority");
	check(__sys_sched_yield() == 0, "a yield");
	p = 32;
	check(fails(__sys_sched_setscheduler(0, SCHED_FIFO, &p), EPERM), "priority 32: EPERM");
	p = -1;
	check(fails(__sys_sched_setscheduler(0, SCHED_RR, &p), EPERM), "priority -1: EPERM");
	p = 0;
	check(fails(__sys_sched_setscheduler(0, 5, &p), EINVAL), "policy 5: EINVAL");
	check(fails(__sys_sched_setscheduler(99999, SCHED_RR, &p), ESRCH), "no such process: ESRCH");
	check(fails(__sys_sched_setscheduler(0, SCHED_RR, UNMAPPED), EFAULT), "a bad parameter address: EFAULT");
	check(__sys_sched_getscheduler(0) == SCHED_FIFO && param_of(0) == 31, "the failures changed nothing");
	check(__sys_sched_setscheduler(0, SCHED_OTHER, &p) == 0 && __sys_sched_getscheduler(0) == SCHED_OTHER,
	    "back to time-share");
	p = 3;
	check(fails(__sys_sched_setparam(0, &p), EINVAL), "a time-share process takes no parameter: EINVAL");
}

static void ordinary_user(void)
{
	check(__sys_setuid(1001) == 0, "an ordinary user");
	int p = 5;
	check(fails(__sys_sched_setscheduler(0, SCHED_RR, &p), EPERM), "may not choose a policy: EPERM");
	check(__sys_sched_getscheduler(1) == SCHED_OTHER, "sees init's policy");
}

int main(void)
{
	ranges();
	checks_in_child(changes);
	checks_in_child(ordinary_user);
	return checks_done("posixsched");
}
