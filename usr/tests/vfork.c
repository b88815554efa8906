// vfork: the parent waits until its child exits or executes, and sees what
// the child wrote before (the space is shared until then); a child that
// executed goes on while the parent runs. A program shared at fork stays
// its parent's when children execute others or exit. "vfork: ok" at the end.
// Run as "vfork wait FD", it waits for a byte on FD and exits 0.
#include "checks.h"

#include <stdio.h>
#include <string.h>

int __sys_vfork(void);
int __sys_execve(const char *path, char *const *argv, char *const *envp);

static volatile int child_wrote;

static int wait_status(int pid)
{
	int status = -1;
	return __sys_wait4(pid, &status, 0, NULL) == pid ? status : -1;
}

static int parse_fd(const char *s)
{
	int n = 0;
	while (*s >= '0' && *s <= '9')
		n = n * 10 + (*s++ - '0');
	return n;
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "wait") == 0) {
		char c;
		return __sys_read(parse_fd(argv[2]), &c, 1) == 1 ? 0 : 1;
	}
	char *envp[] = {NULL};

	// Exit: the parent resumes after the child's 100 ms and its write.
	child_wrote = 0;
	int pid = __sys_vfork();
	if (pid == 0) {
		sleep_ms(100);
		child_wrote = 1;
		_exit(1);
	}
	check(pid > 0 && child_wrote == 1, "vfork: the parent waited for the exit");
	check(wait_status(pid) == (1 << 8), "the child's status");

	// Exec: released when the new program starts, which then waits.
	int fd[2];
	if (checked_pipe(fd) != 0)
		return checks_done("vfork");
	char fdtext[12];
	snprintf(fdtext, sizeof(fdtext), "%d", fd[0]);
	char *wargv[] = {argv[0], "wait", fdtext, NULL};
	child_wrote = 0;
	pid = __sys_vfork();
	if (pid == 0) {
		sleep_ms(100);
		child_wrote = 1;
		__sys_execve(argv[0], wargv, envp);
		_exit(127);
	}
	int still = -1;
	check(pid > 0 && child_wrote == 1, "the parent waited for the exec");
	check(__sys_wait4(pid, &still, WNOHANG, NULL) == 0, "and runs while the new program does");
	__sys_write(fd[1], "x", 1);
	check(wait_status(pid) == 0, "which then exits 0");
	__sys_close(fd[0]);
	__sys_close(fd[1]);

	// The program's record is shared at fork: children that execute
	// another or exit leave the parent's as it was.
	const char *name = argv[0];
	int kept = 1;
	for (int round = 0; round < 3; round++) {
		pid = __sys_fork();
		if (pid == 0) {
			if (round != 1) {
				char *hargv[] = {"/usr/tests/hello", NULL};
				__sys_execve(hargv[0], hargv, envp);
			}
			_exit(0);
		}
		if (pid <= 0 || wait_status(pid) != 0 || argv[0] != name || strcmp(argv[0], "/usr/tests/vfork") != 0)
			kept = 0;
	}
	check(kept, "children that execute or exit leave the parent's program");
	return checks_done("vfork");
}
