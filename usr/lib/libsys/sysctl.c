// sysctl by name: the name's numbers from the kernel's name-to-numbers
// node (0.3), then the call.
#include "sys.h"

int __sys___sysctl(const int *name, unsigned namelen, void *old, size_t *oldlenp, const void *new, size_t newlen);

int sysctl_name(const char *name, void *old, size_t *oldlenp, const void *new, size_t newlen)
{
	int q[2] = {0, 3}, mib[12];
	size_t len = sizeof(mib), n = 0;
	while (name[n] != '\0')
		n++;
	if (__sys___sysctl(q, 2, mib, &len, name, n) != 0)
		return -1;
	return __sys___sysctl(mib, (unsigned)(len / sizeof(int)), old, oldlenp, new, newlen);
}
