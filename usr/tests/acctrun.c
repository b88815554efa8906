// Accounting as process 1 over a file system a test mounts read-write at
// / (its names through "/."): waits for /./a/ready, tries acct(2) as
// another user and on a directory, turns accounting on to /./a/acct, runs
// the cases in fork children one after another, turns it off, runs one
// more and prints "acctrun: done". A line each: "acct NAME: R" with the
// call's result (0 or the errno).
#include "files.h"

int __sys_acct(const char *path);

static int acct_call(const char *path) { return __sys_acct(path) == 0 ? 0 : errno; }

static void wait_child(int pid)
{
	int status = -1;
	__sys_wait4(pid, &status, 0, NULL);
}

int main(void)
{
	__sys_dup2(__sys_open("/dev/console", O_WRONLY), 3);
	say("acctrun: start");
	for (int i = 0; i < 6000; i++) {
		int fd = __sys_open("/./a/ready", 0);
		if (fd >= 0) {
			__sys_close(fd);
			break;
		}
		sleep_ms(20);
	}
	int pid = __sys_fork();
	if (pid == 0) {
		if (__sys_setuid(1001) != 0)
			_exit(99);
		_exit(acct_call("/./a/acct"));
	}
	int status = -1;
	__sys_wait4(pid, &status, 0, NULL);
	say("acct user: %d", (status >> 8) & 0xff);
	say("acct directory: %d", acct_call("/./a"));
	say("acct missing: %d", acct_call("/./a/none"));
	say("acct on: %d", acct_call("/./a/acct"));
	// Again with accounting on: the file switches, no second thread.
	say("acct again: %d", acct_call("/./a/acct"));

	// fork: exits without exec.
	if ((pid = __sys_fork()) == 0)
		_exit(0);
	wait_child(pid);
	// exec: the program's own name, the fork flag cleared.
	if ((pid = __sys_fork()) == 0) {
		char *argv[] = {"showargs", "acct", NULL}, *envp[] = {NULL};
		__sys_execve("/./a/showargs", argv, envp);
		_exit(100 + errno);
	}
	wait_child(pid);
	// signal: killed by its own SIGKILL.
	if ((pid = __sys_fork()) == 0) {
		__sys_kill(__sys_getpid(), SIGKILL);
		for (;;)
			sleep_ms(100);
	}
	wait_child(pid);
	// ids: the real user and group.
	if ((pid = __sys_fork()) == 0) {
		if (__sys_setgid(2002) != 0 || __sys_setuid(1001) != 0)
			_exit(99);
		_exit(0);
	}
	wait_child(pid);
	// fsize0: a file-size limit of 0 does not stop its record.
	if ((pid = __sys_fork()) == 0) {
		int64_t rl[2] = {0, 0};
		__sys_setrlimit(RLIMIT_FSIZE, rl);
		_exit(0);
	}
	wait_child(pid);

	say("acct off: %d", acct_call(NULL));
	if ((pid = __sys_fork()) == 0)
		_exit(0);
	wait_child(pid);
	say("acctrun: done");
	for (;;)
		sleep_ms(1000);
}
