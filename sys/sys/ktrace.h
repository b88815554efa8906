#ifndef _SYS_KTRACE_H_
#define _SYS_KTRACE_H_
// Kernel tracing: ktrace(2) names a file and the processes whose system
// calls, lookups, I/O, signals and switches are appended to it as records
// (the layouts in sys/abi/ktrace.h); utrace(2) adds the program's own.
#include "sys/abi/ktrace.h"
#include "sys/proc.h"
#include "sys/types.h"

struct thread;
struct proc;
struct uio;
struct vnode;
struct ucred;
struct sigset_t;

struct ktrace_args {
	uvaddr_t fname;
	register_t ops;
	register_t facs;
	register_t pid;
};
struct utrace_args {
	uvaddr_t addr;
	u_int len;
};
int sys_ktrace(struct thread *td, struct ktrace_args *uap);
int sys_utrace(struct thread *td, struct utrace_args *uap);

// Whether the calling thread's process traces records of this type (and the
// thread is not already inside the tracing code): a load and a test on
// every system call, sleep and transfer.
static inline bool ktrpoint(struct thread *td, int type)
{
	if (td == nullptr || td->td_proc == nullptr || (td->td_pflags & TDP_INKTR))
		return false;
	return (__atomic_load_n(&td->td_proc->p_traceflag, __ATOMIC_RELAXED) & (1 << type)) != 0;
}

void ktrsyscall(int code, int narg, const register_t args[]);
void ktrsysret(int code, int error, register_t retval);
void ktrnamei(const char *path);
// Takes the uio (a cloneuio copy made before the transfer) and frees it.
void ktrgenio(int fd, int rw, struct uio *uio, int error);
void ktrstruct(const char *name, size_t namelen, const void *data, size_t datalen);
void ktrsysctl(const int *name, u_int namelen);
// Queued: called where sleeping is not allowed.
void ktrpsig(int sig, uint32_t action, const sigset_t *mask, int code);
void ktrcsw(int out, int user);
void ktruserret(struct thread *td);
void ktrprocexit(struct thread *td);
int ktrace_isroot(struct proc *p);

// Fork: the child inherits the parent's tracing when its flags ask.
void ktrace_fork(struct proc *p1, struct proc *p2);
// Exec of a set-id program: tracing ends unless set by the superuser or the
// old credential is the superuser's. The caller holds the process lock; the
// vnode and credential come back for release after it is dropped.
void ktrace_setid_clear(struct proc *p, struct vnode **vpp, struct ucred **credp);
void ktrace_release(struct vnode *vp, struct ucred *cred);

#endif
