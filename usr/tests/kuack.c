// The kernel-user acknowledgement area as a program sees it: "vm.kuackmem"
// reads 0 until a write of 2 maps the area read-only above the stack; a
// second 2, or a 1, is EINVAL; a store into it is SIGSEGV; a fork child
// starts without one and may make its own; a program it executes has
// none; a mapping taken back from over it leaves it mapped. "kuack: ok" at
// the end.
#include <string.h>

#include "sys.h"

int __sys_execve(const char *path, char *const *argv, char *const *envp);

enum { AREA = 0xbff7f000u, AREA_SIZE = 0x80000, RESERVED = 15 };

static int failures;

static void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

// The value read, or 0xffffffff when the read fails.
static uint32_t area(void)
{
	uint32_t v = 0;
	size_t len = sizeof(v);
	return sysctl_name("vm.kuackmem", &v, &len, NULL, 0) == 0 && len == sizeof(v) ? v : 0xffffffffu;
}

// 0, or the errno of the write.
static int ask(uint32_t v)
{
	return sysctl_name("vm.kuackmem", NULL, NULL, &v, sizeof(v)) == 0 ? 0 : errno;
}

// Whether a child storing at p dies of SIGSEGV.
static int store_faults(volatile uint32_t *p)
{
	int pid = __sys_fork();
	if (pid == 0) {
		*p = 1;
		_exit(0);
	}
	int status = 0;
	__sys_wait4(pid, &status, 0, NULL);
	return (status & 0x7f) == SIGSEGV;
}

// The program a child with an area executes: none, and nothing mapped
// where it was.
static int after_exec(void)
{
	if (area() != 0)
		return 1;
	int pid = __sys_fork();
	if (pid == 0) {
		(void)*(volatile uint32_t *)AREA;
		_exit(0);
	}
	int status = 0;
	__sys_wait4(pid, &status, 0, NULL);
	return (status & 0x7f) == SIGSEGV ? 0 : 2;
}

int main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "after-exec") == 0)
		return after_exec();
	check(area() == 0, "no area at first");
	check(ask(1) == EINVAL && area() == 0, "writing 1: EINVAL");
	check(ask(2) == 0 && area() == AREA, "writing 2: the area above the stack");
	volatile uint32_t *a = (volatile uint32_t *)AREA;
	// Entry 0 is the area's reserved one; the last entry is free.
	check((a[0] & 0xf) == RESERVED && (a[AREA_SIZE / 4 - 2] & 0xf) == 0, "its entries read");
	check(ask(2) == EINVAL && area() == AREA, "a second 2: EINVAL, the area stays");
	check(store_faults(a) && store_faults(a + AREA_SIZE / 4 - 1), "a store into it: SIGSEGV");
	// Mapping calls stop at the stack's top, below the area.
	check(__sys_munmap((void *)AREA, 4096) == -1 && errno == EINVAL && area() == AREA,
	    "munmap of it: EINVAL, still there");
	int pid = __sys_fork();
	if (pid == 0) {
		int ok = area() == 0;
		ok &= ask(2) == 0 && area() == AREA && (a[0] & 0xf) == RESERVED;
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	__sys_wait4(pid, &status, 0, NULL);
	check(status == 0, "a fork child has none and makes its own");
	check(area() == AREA && (a[0] & 0xf) == RESERVED, "the parent's stays");
	pid = __sys_fork();
	if (pid == 0) {
		char *nargv[] = {argv[0], "after-exec", NULL}, *envp[] = {NULL};
		if (ask(2) == 0)
			__sys_execve("/usr/tests/kuack", nargv, envp);
		_exit(3);
	}
	status = -1;
	__sys_wait4(pid, &status, 0, NULL);
	check(status == 0, "a program executed after making one has none");
	// A mapping the search places over the area, past the stack's top, is
	// taken back and the area entered again.
	errno = 0;
	check(__sys_mmap((void *)AREA, 2 * 4096, PROT_READ, MAP_ANON | MAP_PRIVATE, -1, 0, 0) == MAP_FAILED &&
	        errno == ENOMEM && (a[0] & 0xf) == RESERVED && (a[1024] & 0xf) == 0,
	    "a mapping found past the stack's top: ENOMEM, the area still mapped");
	if (failures == 0)
		say("kuack: ok");
	return failures;
}
