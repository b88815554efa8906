#ifndef _TESTS_SYS_KERN_KT_DEVOPEN_H_
#define _TESTS_SYS_KERN_KT_DEVOPEN_H_

// Opening a device node by its name below /dev for a kernel-world test or
// fuzz target, through open(2)'s back end: the descriptor belongs to the
// caller's process.
#include "sys/fcntl.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vfs_syscalls.h"

// sys/vnode.h's; that header would put its record names (buf) in every
// test's scope.
struct vnode;
extern struct vnode *rootvnode;

// fflags: FREAD, FWRITE, FNONBLOCK. 0 with the descriptor in *fdp, or the
// error.
static inline int kt_devopen(struct thread *td, const char *name, uint32_t fflags, int *fdp)
{
	// The root comes with process 1's start: a caller on the start-up
	// thread (a booted fuzz target) lets it run first.
	while (rootvnode == nullptr)
		pause("devroot", 1);
	char path[80];
	snprintf(path, sizeof(path), "/dev/%s", name);
	int error = kern_open(td, path, UIO_SYSSPACE, OFLAGS(fflags), 0);
	if (error == 0)
		*fdp = (int)td->td_retval[0];
	return error;
}

#endif
