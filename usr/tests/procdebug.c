// The right to debug a process, through its environment (kern.proc.env,
// which needs it): a program may read its own; an ordinary user may not
// even read its own while security.bsd.unprivileged_proc_debug is 0, and
// may again once it is 1; a kernel process has no program to debug, not
// even for the superuser. "procdebug: ok" at the end.
#include "checks.h"

int __sys___sysctl(const int *name, unsigned namelen, void *old, size_t *oldlenp, const void *new, size_t newlen);
int __sys_setuid(int uid);

// kern.proc.env of pid: 0, or the error.
static int env_of(int pid)
{
	int q[2] = {0, 3}, mib[12];
	size_t len = sizeof(mib) - sizeof(int);
	const char name[] = "kern.proc.env";
	if (__sys___sysctl(q, 2, mib, &len, name, sizeof(name) - 1) != 0)
		return errno;
	unsigned n = (unsigned)(len / sizeof(int));
	mib[n++] = pid;
	char buf[512];
	size_t got = sizeof(buf);
	return __sys___sysctl(mib, n, buf, &got, NULL, 0) == 0 ? 0 : errno;
}

static int set_unpriv(int on)
{
	return sysctl_name("security.bsd.unprivileged_proc_debug", NULL, NULL, &on, sizeof(on));
}

static void as_user(void)
{
	check(__sys_setuid(1000) == 0, "user 1000");
	check(env_of(__sys_getpid()) == 0, "its own, unprivileged debugging on");
}

static void as_user_off(void)
{
	check(__sys_setuid(1000) == 0, "user 1000");
	check(env_of(__sys_getpid()) == EPERM, "its own, unprivileged debugging off: EPERM");
}

int main(void)
{
	check(env_of(__sys_getpid()) == 0, "its own environment");
	check(env_of(0) == EPERM, "a kernel process's: EPERM");
	checks_in_child(as_user);
	check(set_unpriv(0) == 0, "unprivileged debugging off");
	checks_in_child(as_user_off);
	check(env_of(__sys_getpid()) == 0, "the superuser still reads its own");
	set_unpriv(1);
	checks_in_child(as_user);
	return checks_done("procdebug");
}
