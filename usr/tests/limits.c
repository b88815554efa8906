// Resource limits and nice values as a program sees them: a user may
// lower a hard limit but not raise it (infinity is above any), the old
// calls' 32-bit values, the descriptor limit stopping dup until it is
// raised, and the nice values of a process, a group and a user with the
// superuser's and a user's rights, and the POSIX scheduling policies'
// priority ranges. The user's parts run in a child that became user 1000.
// "limits: ok" at the end.
#include "checks.h"

int __sys_setuid(int uid);
int __sys_dup(int fd);
int __sys_fcntl(int fd, int cmd, long arg);
int __sys_setpriority(int which, int who, int prio);
int __sys_getpriority(int which, int who);
int __sys_osetrlimit(int which, const uint32_t *rl);
int __sys_ogetrlimit(int which, uint32_t *rl);
int __sys_sched_get_priority_max(int policy);
int __sys_sched_get_priority_min(int policy);

#define UNMAPPED ((void *)0x00f00000)
// Infinity: the largest limit.
static const int64_t INF = INT64_MAX;

// errno is looked at only when rc is -1, so a value left over from an earlier call cannot make a
// successful call pass for a failure.
static int fails(int rc, int error) { return rc == -1 && errno == error; }

static int setrl(int which, int64_t cur, int64_t max)
{
	int64_t rl[2] = {cur, max};
	return __sys_setrlimit(which, rl);
}

// Both values must match exactly; a failed read counts as a mismatch.
static int has(int which, int64_t cur, int64_t max)
{
	int64_t rl[2] = {0, 0};
	return __sys_getrlimit(which, rl) == 0 && rl[0] == cur && rl[1] == max;
}

// Runs body in a child that became user 1000; whether its checks held.
static int as_user(void (*body)(void))
{
	// The change of user happens in a child because the caller still needs the superuser's rights
	// afterwards. Limits and nice values set before the fork are inherited, and the bodies build
	// on them. The failure count is copied too, so the child starts from the parent's.
	int pid = __sys_fork();
	if (pid == 0) {
		if (__sys_setuid(1000) != 0)
			_exit(2);
		body();
		_exit(failures == 0 ? 0 : 1);
	}
	int status = -1;
	// A status of 0 means a normal exit with code 0, so a child killed by a signal, or one that
	// could not become user 1000 (code 2), counts as failed.
	return pid > 0 && __sys_wait4(pid, &status, 0, NULL) == pid && status == 0;
}

// Expects to start with both values at 100, as hard_limits leaves them before the fork.
static void user_hard_limit(void)
{
	check(fails(setrl(RLIMIT_NOFILE, 100, 200), EPERM), "a user raising its hard limit: EPERM");
	check(fails(setrl(RLIMIT_NOFILE, 150, 100), EPERM), "a soft value above it: EPERM");
	check(has(RLIMIT_NOFILE, 100, 100), "the limit as it was");
	// The soft value asked, 90, is under the current hard limit of 100 and so is allowed, then cut
	// to the new hard limit: 50 and 50.
	check(setrl(RLIMIT_NOFILE, 90, 50) == 0 && has(RLIMIT_NOFILE, 50, 50),
		"lowered, with the soft value lowered to it");
	// Compared as a signed number, -1 would be below 50 and accepted; EPERM shows that a negative
	// limit is taken as infinity.
	check(fails(setrl(RLIMIT_NOFILE, 10, -1), EPERM), "infinity is above it: EPERM");
}

static void hard_limits(void)
{
	check(setrl(RLIMIT_NOFILE, 100, 100) == 0, "descriptor limit 100");
	check(as_user(user_hard_limit), "the user's checks held");
	check(setrl(RLIMIT_NOFILE, 200, 200) == 0 && has(RLIMIT_NOFILE, 200, 200), "the superuser raises it");
}

static void old_calls(void)
{
	// The old record is two 32-bit values; the third word is a guard that the read below must
	// leave alone.
	uint32_t old[3] = {0xffffffffu, 0xffffffffu, 0};
	check(__sys_osetrlimit(RLIMIT_CORE, old) == 0 && has(RLIMIT_CORE, INF, INF), "old all-ones: infinity");
	old[0] = old[1] = 0;
	old[2] = 0x5a5a5a5a;
	// Infinity does not fit in 32 bits, so both values come back as 0x7fffffff.
	check(__sys_ogetrlimit(RLIMIT_CORE, old) == 0 && old[0] == 0x7fffffff && old[1] == 0x7fffffff &&
		old[2] == 0x5a5a5a5a, "read back old: the largest 32-bit value, nothing after");
	old[0] = 300;
	old[1] = 0x70000000;
	check(__sys_osetrlimit(RLIMIT_CORE, old) == 0 && has(RLIMIT_CORE, 300, 0x70000000), "old 300 of 0x70000000");
	old[0] = 0;
	check(__sys_ogetrlimit(RLIMIT_CORE, old) == 0 && old[0] == 300, "read back old: 300");
	check(fails(__sys_osetrlimit(RLIMIT_CORE, UNMAPPED), EFAULT), "old from an unmapped record: EFAULT");
}

static void descriptor_limit(void)
{
	int fd[2];
	if (checked_pipe(fd) != 0)
		return;
	// With both ends under 8, the limit set next leaves the pipe itself within range.
	check(fd[0] < 8 && fd[1] < 8, "a pipe below descriptor 8");
	check(setrl(RLIMIT_NOFILE, 8, 8) == 0, "descriptor limit 8");
	int dups[8], n = 0, last = -1;
	// With the pipe at 3 and 4 and nothing higher open, dup gives 5, 6 and 7, then fails with n at
	// 3. The bound on n keeps dups from overflowing.
	while (n < 8 && (last = __sys_dup(fd[0])) >= 0)
		dups[n++] = last;
	// errno is tested before fcntl runs, since that call could change it.
	check(last == -1 && errno == EMFILE && n > 0 && dups[n - 1] == 7 && __sys_fcntl(7, F_GETFD, 0) >= 0,
		"dup up to descriptor 7, then EMFILE");
	int more = -1;
	check(setrl(RLIMIT_NOFILE, 9, 9) == 0 && (more = __sys_dup(fd[0])) == 8, "raised: descriptor 8");
	int closed = __sys_close(more) == 0;
	for (int i = 0; i < n; i++)
		closed = closed && __sys_close(dups[i]) == 0;
	check(closed && __sys_close(fd[0]) == 0 && __sys_close(fd[1]) == 0, "each closed");
}

static void user_nice(void)
{
	int me = __sys_getpid();
	// The 5 is inherited from nice_values; asking for 0 would lower it.
	check(fails(__sys_setpriority(PRIO_PROCESS, 0, 0), EACCES) && __sys_getpriority(PRIO_PROCESS, 0) == 5,
		"a user may not lower its nice value: EACCES, still 5");
	check(__sys_setpriority(PRIO_PROCESS, me, 30) == 0 && __sys_getpriority(PRIO_PROCESS, me) == 20,
		"raising it is clamped to 20");
	// 12 is a lowering only because the value was raised to 20 just before.
	check(fails(__sys_setpriority(PRIO_USER, 0, 12), EACCES), "nor by user: EACCES");
	// -1 is a legal nice value, so errno is cleared first to tell a result from a failure.
	errno = 0;
	check(__sys_getpriority(PRIO_USER, 1000) == 20 && errno == 0, "user 1000's: 20");
	check(fails(__sys_getpriority(PRIO_USER, 1001), ESRCH) && fails(__sys_setpriority(PRIO_USER, 1001, 12), ESRCH),
		"a user without processes: ESRCH");
}

static void nice_values(void)
{
	check(__sys_setpriority(PRIO_PROCESS, 0, 5) == 0 && __sys_getpriority(PRIO_PROCESS, 0) == 5, "nice 5");
	check(as_user(user_nice), "the user's checks held");
	errno = 0;
	check(__sys_setpriority(PRIO_PROCESS, 0, -30) == 0 && __sys_getpriority(PRIO_PROCESS, 0) == -20 && errno == 0,
		"the superuser lowers it, clamped to -20");
	errno = 0;
	// -20 is the lowest value there is, so the caller alone settles the group's answer.
	check(__sys_getpriority(PRIO_PGRP, 0) == -20 && errno == 0, "its group's lowest: -20");
	// Bit i is set when case i fails, so one check covers the whole table.
	int bad = 0;
	static const int which[] = {PRIO_PROCESS, PRIO_PGRP};
	for (unsigned i = 0; i < 2; i++)
		if (!fails(__sys_getpriority(which[i], 99998), ESRCH) || !fails(__sys_setpriority(which[i], 99998, 3), ESRCH))
			bad |= 1 << i;
	check(bad == 0, "no such process or group: ESRCH");
	check(fails(__sys_getpriority(3, 0), EINVAL) && fails(__sys_setpriority(3, 0, 0), EINVAL),
		"selector 3: EINVAL");
}

static void priority_ranges(void)
{
	static const struct {
		int policy, max, min;
	} cases[] = {
		{SCHED_FIFO, 31, 0},
		{SCHED_OTHER, 20, -20},
		{SCHED_RR, 31, 0},
	};
	int bad = 0;
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		if (__sys_sched_get_priority_max(cases[i].policy) != cases[i].max ||
		    __sys_sched_get_priority_min(cases[i].policy) != cases[i].min || errno != 0)
			bad |= 1 << i;
	}
	check(bad == 0, "FIFO and round robin 0 to 31, the other policy -20 to 20");
	bad = 0;
	static const int unknown[] = {4, 0};
	for (unsigned i = 0; i < 2; i++)
		if (!fails(__sys_sched_get_priority_max(unknown[i]), EINVAL) ||
		    !fails(__sys_sched_get_priority_min(unknown[i]), EINVAL))
			bad |= 1 << i;
	check(bad == 0, "policies 4 and 0: EINVAL");
}

int main(void)
{
	priority_ranges();
	// These groups change limits or nice values, so each gets a child of its own; the priority
	// ranges are only read.
	checks_in_child(hard_limits);
	checks_in_child(old_calls);
	checks_in_child(descriptor_limit);
	checks_in_child(nice_values);
	return checks_done("limits");
}
