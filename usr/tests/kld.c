// The kernel's files as a program finds them: the kernel is file 1 by its
// name or its loader path, other names (a suffix, a trailing slash) are
// not found, a name outside the space is EFAULT, and the walk from 0 goes
// to the kernel and stops after it. "kld: ok" at the end.
#include "checks.h"

int __sys_kldfind(const char *name);
int __sys_kldnext(int fileid);

int main(void)
{
	static const struct {
		const char *name;
		int id, error;
	} finds[] = {
		{"kernel", 1, 0},
		{"/boot/kernel", 1, 0},
		{"kernel.ko", -1, ENOENT},
		{"nosuch", -1, ENOENT},
		{"kernel/", -1, ENOENT},
	};
	int bad = 0;
	for (unsigned i = 0; i < sizeof(finds) / sizeof(finds[0]); i++) {
		errno = 0;
		if (__sys_kldfind(finds[i].name) != finds[i].id || errno != finds[i].error)
			bad |= 1 << i;
	}
	check(bad == 0, "the kernel is file 1 by its name or path, nothing else is found");
	check(__sys_kldfind((const char *)0xdead0000) == -1 && errno == EFAULT, "a name outside the space: EFAULT");
	errno = 0;
	check(__sys_kldnext(0) == 1 && __sys_kldnext(1) == 0 && errno == 0, "the walk: the kernel, then the end");
	check(__sys_kldnext(7) == -1 && errno == ENOENT, "an unknown file: ENOENT");
	return checks_done("kld");
}
