#ifndef _TESTS_SYS_KERN_KT_SYSCTL_H_
#define _TESTS_SYS_KERN_KT_SYSCTL_H_

// Integer sysctls by name from a test.
#include "sys/proc.h"
#include "sys/sysctl.h"

// 0 or the error of the write.
static inline int kt_sysctl_set_int(const char *name, int v)
{
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

// The value, or -1 when the read fails.
static inline int kt_sysctl_get_int(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0);
	return v;
}

#endif
