// Runs under the kernel debugger's breakpoints and watchpoints; the
// commands come from the console's input. The first stop plants them, the
// getpid system call then reaches the breakpoint and the secure-console
// write the watchpoint; the last stop deletes them, and both run again.
#include "sys.h"

static int secureconsole_set(int v)
{
	int got = -1;
	size_t len = sizeof(got);
	if (sysctl_name("kern.secureconsole", 0, 0, &v, sizeof(v)) != 0)
		return -1;
	if (sysctl_name("kern.secureconsole", &got, &len, 0, 0) != 0)
		return -1;
	return got;
}

int main(void)
{
	int one = 1;
	say("kdbbreak: entering");
	sysctl_name("debug.kdb.enter", 0, 0, &one, sizeof(one));
	say("kdbbreak: getpid %d", __sys_getpid());
	say("kdbbreak: secureconsole %d", secureconsole_set(1));
	say("kdbbreak: getpid %d", __sys_getpid());
	sysctl_name("debug.kdb.enter", 0, 0, &one, sizeof(one));
	say("kdbbreak: getpid %d", __sys_getpid());
	say("kdbbreak: secureconsole %d", secureconsole_set(1));
	say("kdbbreak: done");
	return 0;
}
