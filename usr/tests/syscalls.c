// System calls from a process of its own: getpid and getppid against what
// fork told its parent, kern.ostype through sysctl with the length it
// reports, a buffer outside the space as EFAULT, an absent call with SIGSYS
// ignored as ENOSYS (the program goes on), and its exit status through
// wait4, after which nothing is left to wait for; a status address the
// parent may not write reaps the child and fails with EFAULT; a child's exit
// gives back every page its space took. "syscalls: ok" at the end.
#include "checks.h"

#include <string.h>

// The raw result of slot 11, which no call fills: the error number.
static int absent_slot(void)
{
	register int r0 __asm__("r0");
	__asm__ volatile("swi 11" : "=r"(r0) : : "r1", "r2", "r3", "ip", "lr", "memory", "cc");
	return r0;
}

static uint32_t free_pages(void)
{
	uint32_t n = 0;
	size_t len = sizeof(n);
	sysctl_name("vm.stats.vm.v_free_count", &n, &len, NULL, 0);
	return n;
}

static void child(int out, int parent)
{
	int ids[2] = {__sys_getpid(), __sys_getppid()};
	__sys_write(out, ids, sizeof(ids));
	check(ids[1] == parent, "getppid: the parent");

	char ostype[16];
	memset(ostype, 0x55, sizeof(ostype));
	size_t len = sizeof(ostype);
	check(sysctl_name("kern.ostype", ostype, &len, NULL, 0) == 0 && len == 6 && strcmp(ostype, "TALVO") == 0,
		"kern.ostype: TALVO, 6 bytes");
	len = sizeof(ostype);
	check(sysctl_name("kern.ostype", (void *)0x00e00000, &len, NULL, 0) == -1 && errno == EFAULT,
		"into a buffer outside the space: EFAULT");

	struct sys_sigaction ign = {(void (*)(int, void *, void *))SIG_IGN, 0, {0, 0, 0, 0}};
	check(__sys_sigaction(SIGSYS, &ign, NULL) == 0, "SIGSYS ignored");
	check(absent_slot() == ENOSYS, "an absent call: ENOSYS");
	check(__sys_getpid() == ids[0], "and the program goes on");
	_exit(failures == 0 ? 7 : 1);
}

int main(void)
{
	int fd[2];
	int self = __sys_getpid();
	int pid = fork_piped(fd);
	if (pid == 0)
		child(fd[1], self);
	int ids[2] = {0, 0};
	check(pid > 0 && __sys_read(fd[0], ids, sizeof(ids)) == sizeof(ids) && ids[0] == pid,
		"getpid: what fork returned");
	int status = -1;
	check(__sys_wait4(pid, &status, 0, NULL) == pid && status == (7 << 8), "the exit status through wait4: 7");
	check(__sys_wait4(-1, &status, 0, NULL) == -1 && errno == ECHILD, "nothing left to wait for: ECHILD");
	__sys_close(fd[0]);

	pid = __sys_fork();
	if (pid == 0)
		_exit(7);
	check(pid > 0 && __sys_wait4(pid, (int *)0x00e00000, 0, NULL) == -1 && errno == EFAULT,
		"a status it may not write: EFAULT");
	check(__sys_wait4(-1, &status, 0, NULL) == -1 && errno == ECHILD, "the child was reaped all the same");

	// The first rounds warm the allocators' caches (a fork's objects and
	// map entries fill their zones' buckets over several).
	int kept = 1;
	for (int round = 0; round < 6; round++) {
		uint32_t before = free_pages();
		pid = __sys_fork();
		if (pid == 0) {
			// A page of its own, copied on write.
			fd[0] = 1;
			_exit(0);
		}
		__sys_wait4(pid, &status, 0, NULL);
		if (round >= 3 && free_pages() != before)
			kept = 0;
	}
	check(kept, "a child's exit gives its pages back");
	return checks_done("syscalls");
}
