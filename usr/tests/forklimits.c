// The limits fork keeps: a user at RLIMIT_NPROC is refused with EAGAIN;
// with the process table full everyone is, the last ten slots are the
// superuser's alone (a user refused there again and again does not bring
// the system down), and a refused fork leaves no process behind. The
// table's checks fill it, so they run only where kern.maxproc is small (a
// boot with --env kern.maxproc=100); elsewhere they are left out with a
// line that says so. "forklimits: ok" at the end.
#include "checks.h"

int __sys_setuid(int uid);

// The children that hold the table's slots block on one pipe: each byte
// written lets one go.
static int hold[2];

static int holder(void)
{
	int pid = __sys_fork();
	if (pid == 0) {
		char c;
		__sys_read(hold[0], &c, 1);
		_exit(0);
	}
	return pid;
}

// Lets n holders go and reaps them; how many were reaped.
static int release(int n)
{
	int reaped = 0;
	for (int i = 0; i < n; i++)
		__sys_write(hold[1], "x", 1);
	for (int i = 0; i < n; i++) {
		int status;
		if (__sys_wait4(-1, &status, 0, NULL) > 0)
			reaped++;
	}
	return reaped;
}

// In a child: becomes user 1000 (real, effective and saved) with at most
// nproc processes; 0, or -1 when the change was refused.
static int become_user(int64_t nproc)
{
	if (nproc >= 0) {
		int64_t lim[2] = {nproc, nproc};
		if (__sys_setrlimit(RLIMIT_NPROC, lim) != 0)
			return -1;
	}
	return __sys_setuid(1000) == 0 && __sys_getuid() == 1000 && __sys_geteuid() == 1000 ? 0 : -1;
}

// Exit codes of the user's child: what its forks did.
enum { FORK_REFUSED = 0, FORK_NOT_USER = 1, FIRST_REFUSED = 2, SECOND_TAKEN = 3, WRONG_ERROR = 4 };

// User 1000 with a limit of two: its own process and one child.
static void per_user_limit(void)
{
	int pid = __sys_fork();
	if (pid == 0) {
		if (become_user(2) != 0)
			_exit(FORK_NOT_USER);
		int a = holder();
		if (a <= 0)
			_exit(FIRST_REFUSED);
		int b = __sys_fork();
		if (b == 0)
			_exit(0);
		int code = b > 0 ? SECOND_TAKEN : errno == EAGAIN ? FORK_REFUSED : WRONG_ERROR;
		if (b > 0)
			__sys_wait4(b, NULL, 0, NULL);
		release(1);
		_exit(code);
	}
	int status = -1;
	check(pid > 0 && __sys_wait4(pid, &status, 0, NULL) == pid && status == 0,
		"a user at RLIMIT_NPROC: its next fork EAGAIN");
}

// Forks holders until fork is refused; how many were made.
static int fill(int *error)
{
	int made = 0;
	for (;;) {
		int pid = holder();
		if (pid < 0) {
			*error = errno;
			return made;
		}
		made++;
	}
}

// A child that becomes user 1000 without a limit of its own and forks up
// to times times while refused: its exit tells what the forks did.
static int user_forks(int times)
{
	int pid = __sys_fork();
	if (pid == 0) {
		if (become_user(-1) != 0)
			_exit(FORK_NOT_USER);
		for (int i = 0; i < times; i++) {
			int b = __sys_fork();
			if (b == 0)
				_exit(0);
			if (b > 0) {
				__sys_wait4(b, NULL, 0, NULL);
				_exit(SECOND_TAKEN);
			}
			if (errno != EAGAIN)
				_exit(WRONG_ERROR);
		}
		_exit(FORK_REFUSED);
	}
	int status = -1;
	if (pid <= 0 || __sys_wait4(pid, &status, 0, NULL) != pid)
		return -1;
	return status;
}

static void table_limits(int maxproc)
{
	int error = 0;
	int held = fill(&error);
	say("forklimits: kern.maxproc %d, %d holders", maxproc, held);
	check(held > 0 && error == EAGAIN, "the table full: the superuser's fork EAGAIN");
	// maxproc processes run. With 12 fewer a user's child is the last but
	// ten less one: its own fork takes the last slot a user may.
	check(release(12) == 12, "twelve holders gone");
	check(user_forks(1) == SECOND_TAKEN << 8, "a user's fork below the last ten slots: made");
	check(holder() > 0, "a holder more");
	// Then the user's child is the first of the last ten: refused.
	check(user_forks(1) == FORK_REFUSED << 8, "a user's fork into the last ten slots: EAGAIN");
	// Refused there again and again, the user cannot take the system
	// down: the table's overflow is not its.
	check(user_forks(25) == FORK_REFUSED << 8, "25 such refusals in a row: EAGAIN each, the system goes on");
	// The refused fork left nothing: the superuser fills the ten and the
	// one its child had, then is refused at the table's size.
	int more = fill(&error);
	check(more == 11 && error == EAGAIN, "the superuser takes the last ten slots, then EAGAIN");
	held += 1 + more - 12;
	check(release(held) == held, "every holder gone");
}

int main(void)
{
	if (checked_pipe(hold) != 0)
		return checks_done("forklimits");
	per_user_limit();
	int maxproc = 0;
	size_t len = sizeof(maxproc);
	check(sysctl_name("kern.maxproc", &maxproc, &len, NULL, 0) == 0 && maxproc > 10, "kern.maxproc read");
	if (maxproc <= 200)
		table_limits(maxproc);
	else
		say("forklimits: kern.maxproc %d: the table's limits are left out", maxproc);
	return checks_done("forklimits");
}
