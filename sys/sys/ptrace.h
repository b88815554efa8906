#ifndef _SYS_PTRACE_H_
#define _SYS_PTRACE_H_
// Process tracing (sys_process.cc): the call, the stop of a traced thread
// at each signal, the stop events, and the memory and register accessors
// shared with the process file system.
#include "sys/types.h"

#define PT_CONST(name, value) inline constexpr int name = (value);
#include "sys/sys/abi/ptrace.def"
#undef PT_CONST

struct proc;
struct thread;
struct uio;
struct reg;
struct fpreg;
struct dbreg;

struct ptrace_args {
	register_t req;
	register_t pid;
	uvaddr_t addr;
	register_t data;
};
int sys_ptrace(struct thread *td, struct ptrace_args *uap);
// addr is a kernel record for PT_IO, PT_LWPINFO and the register requests.
int kern_ptrace(struct thread *td, int req, pid_t pid, void *addr, int data);

// Process lock held; the signal the debugger wants delivered (0: none).
int ptracestop(struct thread *td, int sig);
// Process lock held: a stop at a stop event until the step flag clears.
void stopevent(struct proc *p, u_int event, u_int value);

// Moves uio's bytes to or from p's memory at uio_offset; 0 or an errno
// (EFAULT for memory that cannot be faulted in).
int proc_rwmem(struct proc *p, struct uio *uio);
// A platform's own memory mover: true when it handled the request
// (its result in *errorp). Null unless a platform installs one.
extern bool (*platform_proc_rwmem)(struct proc *p, struct uio *uio, int *errorp);

int proc_read_regs(struct thread *td, struct reg *regs);
int proc_write_regs(struct thread *td, const struct reg *regs);
int proc_read_fpregs(struct thread *td, struct fpreg *regs);
int proc_write_fpregs(struct thread *td, const struct fpreg *regs);
int proc_read_dbregs(struct thread *td, struct dbreg *regs);
int proc_write_dbregs(struct thread *td, const struct dbreg *regs);
int proc_sstep(struct thread *td);

#endif
