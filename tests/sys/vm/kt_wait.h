#ifndef TESTS_SYS_VM_KT_WAIT_H
#define TESTS_SYS_VM_KT_WAIT_H
// Waiting in a kernel test for what a daemon does.
#include "sys/systm.h"

// Waits up to limit seconds of the kernel's clock for cond.
template <class F> bool kt_until(F cond, int limit = 600)
{
	for (int i = 0; i < limit * 10; i++) {
		if (cond())
			return true;
		pause("ktwait", hz / 10 > 0 ? hz / 10 : 1);
	}
	return cond();
}

#endif
