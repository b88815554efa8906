#ifndef _USR_TESTS_TOUCH_CHILD_H_
#define _USR_TESTS_TOUCH_CHILD_H_
// The signal a forked child touching p (a store when write) dies of; 0
// when it exits.
#include "sys.h"

static inline int touch_signal(volatile void *p, int write)
{
	int pid = __sys_fork();
	if (pid == 0) {
		if (write)
			*(volatile char *)p = 1;
		else
			(void)*(volatile char *)p;
		_exit(0);
	}
	int status = 0;
	__sys_wait4(pid, &status, 0, NULL);
	return status & 0x7f;
}

#endif
