#ifndef _SYS_KTHREAD_H_
#define _SYS_KTHREAD_H_

// Kernel processes: daemons forked from process 0 that never enter user
// mode.
#include "sys/kernel.h"
#include "sys/types.h"

struct proc;

int kthread_create(void (*func)(void *), void *arg, struct proc **newpp, int flags, int pages,
    const char *fmt, ...);
[[noreturn]] void kthread_exit(int ecode);
int kthread_suspend(struct proc *p, int timo);
int kthread_resume(struct proc *p);
void kthread_suspend_check(struct proc *p);

struct kproc_desc {
	const char *arg0;                 // the name
	void (*func)(void);
	struct proc **global_procpp;      // receives the process, may be null
};
void kproc_start(void *udata);

// A start-up step that starts a kernel process from its descriptor.
#define KPROC_START(name, sub, order, desc) SYSINIT(name##_kproc, sub, order, kproc_start, desc)

#endif
