// The processor-time limit at the return to user mode: below the hard
// limit a program that catches SIGXCPU is told and given 5 s more (its
// soft limit reads 6); at the hard limit it is killed (SIGKILL, no
// SIGXCPU). "cpulimit: ok" at the end.
#include "checks.h"

static volatile int told;

static void note(int sig, void *info, void *uc) { told |= 1 << sig; }

static void spin(uint32_t n)
{
	for (volatile uint32_t i = 0; i < n; i++)
		;
}

// A child that catches SIGXCPU under limits soft and hard and spins until
// told (or for good).
static int limited(int64_t soft, int64_t hard)
{
	int pid = __sys_fork();
	if (pid != 0)
		return pid;
	struct sys_sigaction sa = {note, 0, {0, 0, 0, 0}};
	int64_t lim[2] = {soft, hard};
	if (__sys_sigaction(SIGXCPU, &sa, NULL) != 0 || __sys_setrlimit(RLIMIT_CPU, lim) != 0)
		_exit(2);
	while (!told)
		spin(100000);
	if (told != 1 << SIGXCPU)
		_exit(3);
	int64_t now[2] = {0, 0};
	if (__sys_getrlimit(RLIMIT_CPU, now) != 0)
		_exit(4);
	_exit(now[0] == 6 && now[1] == hard ? 0 : 5);
}

int main(void)
{
	int status = -1;
	int pid = limited(1, 10);
	check(pid > 0 && __sys_wait4(pid, &status, 0, NULL) == pid && status == 0,
		"below the hard limit: SIGXCPU caught, 5 s more");
	pid = limited(1, 1);
	check(pid > 0 && __sys_wait4(pid, &status, 0, NULL) == pid && (status & 0x7f) == SIGKILL,
		"at the hard limit: SIGKILL");
	return checks_done("cpulimit");
}
