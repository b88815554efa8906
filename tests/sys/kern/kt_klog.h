#ifndef _TESTS_SYS_KERN_KT_KLOG_H_
#define _TESTS_SYS_KERN_KT_KLOG_H_

// Opening the log device for a test: log() text then reaches the kernel
// message buffer. The descriptor belongs to the test's process.
#include "sys/conf.h"
#include "tests/sys/kern/kt_devopen.h"
#include "sys/fcntl.h"
#include "sys/filedesc.h"
#include "sys/proc.h"
#include "sys/systm.h"

// The descriptor, or minus the error.
static inline int kt_klog_open(int flags = FREAD)
{
	int fd;
	int error = kt_devopen(curthread, "klog", flags, &fd);
	return error != 0 ? -error : fd;
}

static inline void kt_klog_close(int fd) { (void)kern_close(curthread, fd); }

#endif
