#ifndef _TESTS_SYS_NETBRIDGE_KT_STP_H_
#define _TESTS_SYS_NETBRIDGE_KT_STP_H_

// The switch platform of the spanning-tree tests: the product simulation
// that makes the STP table the platform's (1) or not (0).
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

inline void stp_simulation(int on)
{
	size_t out = 0;
	int error = kernel_sysctlbyname(&thread0, "hw.product.yseries_simulation", nullptr, nullptr, &on, sizeof(on),
	    &out, 0);
	if (error != 0)
		panic("yseries_simulation: %d", error);
}

#endif
