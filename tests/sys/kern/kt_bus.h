#ifndef _TESTS_SYS_KERN_KT_BUS_H_
#define _TESTS_SYS_KERN_KT_BUS_H_

// The hw.bus sysctl nodes as a reader sees them.
#include "sys/abi/bus.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/sysctl.h"

// The number path of a node into mib; its length, or -errno.
static inline int kt_name2oid(const char *name, int *mib, size_t max)
{
	int q[2] = {0, 3};
	size_t len = max * sizeof(int), got = 0;
	int error = kernel_sysctl(&thread0, q, 2, mib, &len, name, strlen(name), &got, 0);
	return error != 0 ? -error : (int)(got / sizeof(int));
}

static inline int kt_bus_generation(void)
{
	struct u_businfo ub;
	size_t len = sizeof ub;
	if (kernel_sysctlbyname(&thread0, "hw.bus.info", &ub, &len, nullptr, 0, nullptr, 0) != 0)
		return -1;
	return ub.ub_generation;
}

#endif
