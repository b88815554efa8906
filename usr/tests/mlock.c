// Locking memory as a program sees it: mlock wires pages and munlock,
// munmap and munlockall give them back, as the locked-memory limit counts
// them (the most a probe may still lock under a limit of 16 pages); the locked-memory limit, holes,
// wrapped ranges and unprivileged callers are refused; mlockall passes
// over reservations without access; mlockall's future
// flag wires new mappings, grown stack pieces and break growth, and is
// neither a fork child's nor an executed program's; a fork child gets its
// own copy of locked pages. "mlock: ok" at the end.
#include <string.h>

#include "checks.h"

enum { PAGE = 4096 };

enum { PROBE_PAGES = 16 };
static char *probe;

// The pages this process has locked: what a limit of 16 pages leaves the
// probe (a refused mlock changes nothing).
static int32_t wired(void)
{
	uint64_t rl[2], lim[2] = {PROBE_PAGES * PAGE, PROBE_PAGES * PAGE};
	__sys_getrlimit(RLIMIT_MEMLOCK, rl);
	__sys_setrlimit(RLIMIT_MEMLOCK, lim);
	int n = PROBE_PAGES;
	while (n > 0 && __sys_mlock(probe, (size_t)n * PAGE) != 0)
		n--;
	if (n > 0)
		__sys_munlock(probe, (size_t)n * PAGE);
	__sys_setrlimit(RLIMIT_MEMLOCK, rl);
	return PROBE_PAGES - n;
}

static char *anon(int pages)
{
	char *p = __sys_mmap(NULL, (size_t)pages * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
	return p == MAP_FAILED ? NULL : p;
}

static int fails(int rv, int err) { return rv == -1 && errno == err; }

// About kb kilobytes of stack, each frame's first byte written.
__attribute__((noinline)) static int deep(int kb)
{
	volatile char frame[1024 - 64];
	frame[0] = (char)kb;
	if (kb <= 1)
		return frame[0];
	return deep(kb - 1) + frame[0];
}

// The exit status of a child running fn.
static int in_child(int (*fn)(void))
{
	int pid = __sys_fork();
	if (pid == 0)
		_exit(fn());
	int status = -1;
	if (pid < 0 || __sys_wait4(pid, &status, 0, NULL) != pid)
		return -1;
	return status;
}

// Under the future flag: whether a new mapping comes unlocked.
static int new_mapping_unlocked(void)
{
	int32_t w = wired();
	return anon(2) != NULL && wired() == w ? 0 : 1;
}

static int stack_growth_locked(void)
{
	if (__sys_mlockall(MCL_FUTURE) != 0)
		return 2;
	int32_t w = wired();
	// Past the first stack piece of 256 KB.
	deep(384);
	return wired() > w ? 0 : 1;
}

static int break_growth_locked(void)
{
	char *cur = (char *)(((uintptr_t)_end + PAGE - 1) & ~(uintptr_t)(PAGE - 1));
	if (__sys_obreak(cur) != 0 || __sys_mlockall(MCL_FUTURE) != 0)
		return 2;
	int32_t w = wired();
	if (__sys_obreak(cur + 2 * PAGE) != 0)
		return 3;
	return wired() - w == 2 ? 0 : 1;
}

int __sys_execve(const char *path, char *const *argv, char *const *envp);
int __sys_setuid(int uid);

// A locked page made inaccessible: a read is a fault the process dies of.
static int read_locked_without_access(void)
{
	volatile char *p = anon(1);
	if (p == NULL || __sys_mlock((void *)p, PAGE) != 0)
		return 2;
	p[0] = 'l';
	if (__sys_mprotect((void *)p, PAGE, PROT_NONE) != 0)
		return 3;
	return p[0] == 'l' ? 4 : 5;
}

static char self[] = "/usr/tests/mlock";

static int exec_under_future(void)
{
	if (__sys_mlockall(MCL_FUTURE) != 0)
		return 2;
	char *argv[] = {self, "executed", NULL};
	char *envp[] = {NULL};
	__sys_execve(self, argv, envp);
	return 3;
}

int main(int argc, char **argv)
{
	char *a = anon(4);
	probe = anon(PROBE_PAGES);
	// Executed by a process with the future flag: this space has none.
	if (argc == 2 && strcmp(argv[1], "executed") == 0)
		return probe != NULL && new_mapping_unlocked() == 0 ? 0 : 1;
	if (a == NULL || probe == NULL) {
		check(0, "memory mapped");
		return checks_done("mlock");
	}
	int32_t w0 = wired();
	check(w0 == 0, "nothing locked at first");
	check(__sys_mlock(a, 3 * PAGE) == 0 && wired() - w0 == 3, "mlock of 3 untouched pages wires 3");
	check(__sys_mlock(a + PAGE, PAGE) == 0 && wired() - w0 == 3, "locking a locked page again changes nothing");
	a[0] = 'x';
	check(__sys_munlock(a, 3 * PAGE) == 0 && wired() == w0 && a[0] == 'x', "munlock gives them back, data kept");
	check(__sys_munlock(a, 3 * PAGE) == 0 && wired() == w0, "munlock of unlocked pages: nothing to give");

	// A hole inside the range, or no mapping at all.
	char *b = anon(3);
	check(b != NULL && __sys_munmap(b + PAGE, PAGE) == 0, "a mapping with a hole");
	check(fails(__sys_mlock(b, 3 * PAGE), ENOMEM) && wired() == w0, "mlock over the hole: ENOMEM, nothing kept");
	check(fails(__sys_mlock((void *)0x1000, PAGE), ENOMEM), "mlock of nothing mapped: ENOMEM");
	check(fails(__sys_mlock((void *)0xfffff000, 2 * PAGE), EINVAL), "a range past the top: EINVAL");

	// The soft limit of locked memory.
	uint64_t rl[2], two[2] = {2 * PAGE, 2 * PAGE};
	__sys_getrlimit(RLIMIT_MEMLOCK, rl);
	check(__sys_setrlimit(RLIMIT_MEMLOCK, two) == 0, "locked memory limited to 2 pages");
	check(fails(__sys_mlock(a, 3 * PAGE), ENOMEM) && wired() == w0, "3 pages: ENOMEM");
	check(__sys_mlock(a, 2 * PAGE) == 0 && wired() - w0 == 2, "2 pages: locked");
	check(fails(__sys_mlock(a + 2 * PAGE, PAGE), ENOMEM), "one more: ENOMEM");
	check(__sys_munlock(a, 2 * PAGE) == 0 && wired() == w0, "and unlocked");
	__sys_setrlimit(RLIMIT_MEMLOCK, rl);

	// A locked range unmapped gives its pages back.
	check(__sys_mlock(a, 4 * PAGE) == 0 && wired() - w0 == 4, "4 pages locked");
	check(__sys_munmap(a, 4 * PAGE) == 0 && wired() == w0, "unmapped: given back");

	// A child's copy of locked pages is its own.
	char *c = anon(2);
	c[0] = 'p';
	check(__sys_mlock(c, 2 * PAGE) == 0, "2 pages locked before fork");
	int pid = __sys_fork();
	if (pid == 0) {
		int ok = c[0] == 'p';
		c[0] = 'c';
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	check(pid > 0 && __sys_wait4(pid, &status, 0, NULL) == pid && status == 0, "the child saw the locked page");
	check(c[0] == 'p' && wired() - w0 == 2, "its store stayed its own, the parent's pages still locked");
	check(__sys_munlock(c, 2 * PAGE) == 0 && wired() == w0, "unlocked");

	check(fails(__sys_mlockall(0), EINVAL) && fails(__sys_mlockall(4), EINVAL), "mlockall 0 and 4: EINVAL");
	check(__sys_mlockall(MCL_FUTURE) == 0, "mlockall of the future");
	char *d = anon(2);
	check(d != NULL && wired() - w0 == 2, "a new mapping comes locked");
	check(in_child(new_mapping_unlocked) == 0, "a fork child's new mappings are not locked");
	check(__sys_munlockall() == 0 && wired() == w0, "munlockall gives it back");
	char *e = anon(2);
	check(e != NULL && wired() == w0, "and new mappings are no longer locked");
	// Mappings without access hold nothing to lock: mlockall passes over
	// them as over holes (the probe then sees all its 16 pages locked).
	// mlock of one wires what its maximum protection allows, and it can
	// never be made writable afterwards; a reservation allows nothing.
	char *none = __sys_mmap(NULL, 2 * PAGE, PROT_NONE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
	char *resv = __sys_mmap(NULL, 2 * PAGE, PROT_NONE, MAP_ANON | MAP_RESERVE_ONLY, -1, 0, 0);
	check(none != MAP_FAILED && resv != MAP_FAILED, "a no-access mapping and a reservation");
	check(__sys_mlockall(MCL_CURRENT) == 0 && wired() == PROBE_PAGES, "mlockall of the present locks the rest");
	check(fails(__sys_mlock(resv, PAGE), ENOMEM), "mlock of the reservation: ENOMEM");
	check(__sys_mlock(none, PAGE) == 0, "mlock of the no-access mapping wires its page");
	check(fails(__sys_mprotect(none, PAGE, PROT_READ | PROT_WRITE), EACCES) &&
	        __sys_mprotect(none, PAGE, PROT_READ) == 0 && none[0] == 0,
	    "and it never becomes writable: EACCES, readable zeros");
	check(__sys_munlockall() == 0 && wired() == w0, "and munlockall gives it all back");
	check((in_child(read_locked_without_access) & 0x7f) == SIGSEGV, "a locked page without access: SIGSEGV");
	check(in_child(stack_growth_locked) == 0, "under the future flag a grown stack piece comes locked");
	check(in_child(break_growth_locked) == 0, "and so does the break's growth");
	check(in_child(exec_under_future) == 0, "an executed program's new mappings are not locked");

	pid = __sys_fork();
	if (pid == 0) {
		if (__sys_setuid(1000) != 0)
			_exit(2);
		int ok = fails(__sys_mlock(e, PAGE), EPERM) && fails(__sys_munlock(e, PAGE), EPERM) &&
		    fails(__sys_mlockall(MCL_CURRENT), EPERM) && fails(__sys_munlockall(), EPERM);
		_exit(ok ? 0 : 1);
	}
	status = -1;
	check(pid > 0 && __sys_wait4(pid, &status, 0, NULL) == pid && status == 0, "a user may not lock: EPERM");
	return checks_done("mlock");
}
