// Exit statuses and the wait calls' rules: the status word of each exit
// (only the low byte of exit's argument), the usage record of the reaped
// child, owait's second return word, ECHILD and EINVAL, WNOHANG's zeros
// while a child runs, the caller's own group, SIGCHLD ignored, orphans
// going to init and an orphaned group's signals, and rfork's refused flags
// and its call without a new process. "waits: ok" at the end.
#include <string.h>

#include "checks.h"

long long __sys_owait(void);
int __sys_setsid(void);
int __sys_setpgid(int pid, int pgid);

// The voluntary switches: the fifteenth counter after the two times.
enum { RU_NVCSW = 16 };

static int exits_with(int code)
{
	int pid = __sys_fork();
	if (pid == 0)
		_exit(code);
	return pid;
}

// wait4 into words filled with ones first, so that what it writes shows.
static int wait_filled(int which, int options, int *status, int32_t *ru)
{
	*status = -1;
	memset(ru, 0xff, RUSAGE_RECORD_SIZE);
	return __sys_wait4(which, status, options, ru);
}

static int fails_with(int r, int error) { return r == -1 && errno == error; }

static void exit_statuses(void)
{
	static const struct {
		int code, status;
	} cases[] = {
		{3, 0x300},
		{0, 0},
		{0x1ff, 0xff00},
	};
	int bad = 0;
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int status;
		int32_t ru[RUSAGE_RECORD_SIZE / 4];
		int pid = exits_with(cases[i].code);
		if (pid <= 0 || wait_filled(pid, 0, &status, ru) != pid || status != cases[i].status)
			bad |= 1 << i;
		// Its exit counted a voluntary switch.
		else if (ru[RU_NVCSW] < 1)
			bad |= 0x10 << i;
	}
	if (bad != 0)
		say("waits: exit cases 0x%x", bad);
	check(bad == 0, "each exit's status word and usage record");

	// owait: any child, the status in the second return word.
	int pid = exits_with(5);
	long long v = __sys_owait();
	check(pid > 0 && (int)v == pid && (int)(v >> 32) == 0x500, "owait gives the id and the status");
	check(fails_with((int)__sys_owait(), ECHILD), "owait without children: ECHILD");
}

static void wait_rules(void)
{
	int status;
	int32_t ru[RUSAGE_RECORD_SIZE / 4];
	check(fails_with(__sys_wait4(-1, &status, 0, NULL), ECHILD), "no children: ECHILD");
	check(fails_with(__sys_wait4(1, &status, 0, NULL), ECHILD), "init is not the caller's child: ECHILD");
	int bad = 0;
	static const int options[] = {0x8, 0x10, 0x40000000};
	for (unsigned i = 0; i < sizeof(options) / sizeof(options[0]); i++)
		if (!fails_with(__sys_wait4(-1, &status, options[i], NULL), EINVAL))
			bad |= 1 << i;
	check(bad == 0, "unknown options: EINVAL");

	// A child that runs until a byte comes down its pipe, then exits 9.
	int fd[2];
	if (checked_pipe(fd) != 0)
		return;
	int pid = __sys_fork();
	if (pid == 0) {
		char c;
		__sys_close(fd[1]);
		__sys_read(fd[0], &c, 1);
		_exit(9);
	}
	__sys_close(fd[0]);
	int none = wait_filled(pid, WNOHANG, &status, ru) == 0 && status == 0;
	for (int i = 0; i < RUSAGE_RECORD_SIZE / 4; i++)
		none = none && ru[i] == 0;
	check(none, "WNOHANG while it runs: id 0, the status and usage zeroed");
	check(__sys_wait4(-1, &status, WNOHANG, NULL) == 0, "WNOHANG for any child: 0");
	check(__sys_wait4(0, &status, WNOHANG, NULL) == 0, "WNOHANG for the caller's group: 0");
	__sys_write(fd[1], "x", 1);
	__sys_close(fd[1]);
	status = -1;
	check(__sys_wait4(0, &status, 0, NULL) == pid && status == 0x900, "the caller's group: its exit");
	check(fails_with(__sys_wait4(-1, &status, WNOHANG, NULL), ECHILD), "reaped: ECHILD");
}

// SIGCHLD ignored, without flags: a child's exit leaves its parent no
// zombie, and a wait that sleeps through the exit wakes to ECHILD. In a
// child of this program, as process 1 may not refuse its zombies.
static void ignored_sigchld(void)
{
	int pid = __sys_fork();
	if (pid == 0) {
		struct sys_sigaction sa = {(void (*)(int, void *, void *))SIG_IGN, 0, {0, 0, 0, 0}};
		if (__sys_sigaction(SIGCHLD, &sa, NULL) != 0)
			_exit(2);
		if (__sys_fork() == 0) {
			sleep_ms(50);
			_exit(3);
		}
		int st;
		_exit(fails_with(__sys_wait4(-1, &st, 0, NULL), ECHILD) ? 0 : 1);
	}
	int status = -1;
	check(pid > 0 && __sys_wait4(pid, &status, 0, NULL) == pid && status == 0,
		"SIGCHLD ignored: the wait wakes at the child's exit to ECHILD");
	// The exited child went to init: as process 1, this program reaps it.
	if (__sys_getpid() == 1) {
		status = -1;
		check(__sys_wait4(-1, &status, 0, NULL) > 0 && status == 0x300, "init reaps the child it was left");
	}
}

// A child whose parent exits first goes to init; as process 1 this
// program reaps it with its status.
static void orphan_to_init(void)
{
	if (__sys_getpid() != 1)
		return;
	int pid = __sys_fork();
	if (pid == 0) {
		if (__sys_fork() == 0) {
			sleep_ms(20);
			_exit(2);
		}
		_exit(1);
	}
	int status = -1, orphan = -1;
	check(pid > 0 && __sys_wait4(pid, &status, 0, NULL) == pid && status == 0x100 &&
			(orphan = __sys_wait4(-1, &status, 0, NULL)) > 0 && orphan != pid && status == 0x200,
		"an orphan goes to init, which reaps it");
}

// A group whose last link to its session goes with an exit is orphaned;
// a stopped member gets SIGHUP and SIGCONT, a running one nothing. The
// member records each signal as a byte down a pipe. Its parent starts a
// session of its own first: as process 1, this program would otherwise
// keep the group linked to its session from another group of it.
static int signal_pipe;

static void record(int sig, void *info, void *uc)
{
	(void)info;
	(void)uc;
	__sys_write(signal_pipe, sig == SIGHUP ? "H" : "C", 1);
}

static void orphaned_group(int stop)
{
	int fd[2];
	if (checked_pipe(fd) != 0)
		return;
	int a = __sys_fork();
	if (a == 0) {
		__sys_close(fd[0]);
		__sys_setsid();
		int b = __sys_fork();
		if (b == 0) {
			signal_pipe = fd[1];
			struct sys_sigaction sa = {record, 0, {0, 0, 0, 0}};
			__sys_sigaction(SIGHUP, &sa, NULL);
			__sys_sigaction(SIGCONT, &sa, NULL);
			__sys_setpgid(0, 0);
			if (stop)
				__sys_kill(__sys_getpid(), SIGSTOP);
			else
				sleep_ms(100);
			_exit(0);
		}
		__sys_setpgid(b, b);
		int st = 0;
		if (stop && (__sys_wait4(b, &st, WUNTRACED, NULL) != b || st != ((SIGSTOP << 8) | 0x7f)))
			_exit(1);
		_exit(0);
	}
	__sys_close(fd[1]);
	int status = -1;
	int exited = __sys_wait4(a, &status, 0, NULL) == a && status == 0;
	// What the member recorded, up to its exit's end of file.
	char got[4] = {0};
	int n = 0;
	for (;;) {
		struct {
			int fd;
			short events, revents;
		} pfd = {fd[0], POLLIN, 0};
		char c;
		if (__sys_poll(&pfd, 1, 5000) != 1 || __sys_read(fd[0], &c, 1) != 1)
			break;
		if (n < 3)
			got[n++] = c;
	}
	__sys_close(fd[0]);
	if (__sys_getpid() == 1)
		__sys_wait4(-1, &status, 0, NULL);     // the member, left to init
	if (stop)
		check(exited && n == 2 && strchr(got, 'H') != NULL && strchr(got, 'C') != NULL,
			"an orphaned group's stopped member: SIGHUP and SIGCONT");
	else
		check(exited && n == 0, "an orphaned group without a stopped member: no signal");
}

static void rfork_rules(void)
{
	int me = __sys_getpid();
	int status = -1;
	int pid = __sys_rfork(RFPROC | RFFDG);
	if (pid == 0)
		_exit(4);
	check(pid > 0 && __sys_wait4(pid, &status, 0, NULL) == pid && status == 0x400, "rfork of a process");

	static const uint32_t refused[] = {RFPROC | RFSTOPPED, RFPROC | RFHIGHPID, RFPROC | RFPPWAIT,
		RFPROC | RFFDG | RFCFDG};
	int bad = 0;
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		int r = __sys_rfork((int)refused[i]);
		if (r >= 0 && __sys_getpid() != me)
			_exit(99);     // a child that should not be
		if (!fails_with(r, EINVAL))
			bad |= 1 << i;
	}
	check(bad == 0 && fails_with(__sys_wait4(-1, &status, WNOHANG, NULL), ECHILD),
		"kernel-only and contradictory flags: EINVAL, no process");
	// Without RFPROC only the caller's table changes.
	check(__sys_rfork(RFFDG) == 0 && __sys_getpid() == me &&
			fails_with(__sys_wait4(-1, &status, WNOHANG, NULL), ECHILD),
		"rfork without a new process: 0, no child");
}

int main(void)
{
	exit_statuses();
	wait_rules();
	ignored_sigchld();
	orphan_to_init();
	orphaned_group(1);
	orphaned_group(0);
	rfork_rules();
	return checks_done("waits");
}
