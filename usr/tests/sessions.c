// Sessions and process groups: a child that is no group leader starts a
// session; a leader can neither start another nor move; a child of its
// that has not executed moves between groups of the session, and once it
// has executed it may not. "sessions: ok" at the end.
#include "checks.h"
#include <stdio.h>
#include <stdlib.h>

int __sys_setsid(void);
int __sys_getsid(int pid);
int __sys_getpgrp(void);
int __sys_getpgid(int pid);
int __sys_setpgid(int pid, int pgid);
int __sys_execve(const char *path, char *const *argv, char *const *envp);


static int fails(int r, int error) { return r == -1 && errno == error; }

// The executed grandchild: tells it runs on one pipe, waits on the other.
static int executed(int tell, int wait)
{
	char c = 'x';
	__sys_write(tell, &c, 1);
	return __sys_read(wait, &c, 1) == 1 ? 0 : 1;
}

static void leader(void)
{
	int me = __sys_getpid();
	check(__sys_setsid() == me && __sys_getsid(0) == me && __sys_getpgrp() == me,
		"setsid: a session and a group of its own");
	check(fails(__sys_setsid(), EPERM), "a group leader cannot start another: EPERM");
	check(fails(__sys_setpgid(0, 0), EPERM), "a session leader cannot move: EPERM");
	check(fails(__sys_setpgid(0, -1), EINVAL), "a negative group: EINVAL");
	check(fails(__sys_getpgid(99999), ESRCH) && fails(__sys_getsid(99999), ESRCH) &&
		fails(__sys_setpgid(99999, 0), ESRCH), "no such process: ESRCH");
	check(fails(__sys_setpgid(1, 0), ESRCH), "init is no descendant: ESRCH");

	int execd[2], release[2];
	pipe_fds(execd);
	pipe_fds(release);
	int go[2];
	pipe_fds(go);
	int child = __sys_fork();
	if (child == 0) {
		char c;
		__sys_read(go[0], &c, 1);
		char a1[12], a2[12];
		snprintf(a1, sizeof(a1), "%d", execd[1]);
		snprintf(a2, sizeof(a2), "%d", release[0]);
		char *argv[] = {"/usr/tests/sessions", a1, a2, NULL}, *envp[] = {NULL};
		__sys_execve(argv[0], argv, envp);
		_exit(127);
	}
	// Not executed yet: it may move into a group of its own and back.
	check(__sys_setpgid(child, child) == 0 && __sys_getpgid(child) == child && __sys_getsid(child) == me,
		"a child that has not executed: a group of its own in the session");
	check(__sys_setpgid(child, me) == 0 && __sys_getpgid(child) == me, "and back into the parent's");
	check(fails(__sys_setpgid(child, 99998), EPERM), "a group that does not exist: EPERM");
	__sys_write(go[1], "g", 1);
	char c = 0;
	__sys_read(execd[0], &c, 1);
	check(c == 'x' && fails(__sys_setpgid(child, 0), EACCES), "once it has executed: EACCES");
	__sys_write(release[1], "r", 1);
	int status = -1;
	check(__sys_wait4(child, &status, 0, NULL) == child && status == 0, "it ends");
}

int main(int argc, char **argv)
{
	if (argc == 3)
		return executed(atoi(argv[1]), atoi(argv[2]));
	checks_in_child(leader);
	return checks_done("sessions");
}
