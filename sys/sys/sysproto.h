#ifndef _SYS_SYSPROTO_H_
#define _SYS_SYSPROTO_H_

// Handlers of the system-call table whose subsystems have no header of
// their own for them, with their argument records (see sys/sysent.h).
#include "sys/sysent.h"
#include "sys/types.h"

struct thread;

// Identity calls (kern_prot.cc).
int sys_getpid(struct thread *td, struct nosys_args *uap);
int sys_getppid(struct thread *td, struct nosys_args *uap);
int sys_getuid(struct thread *td, struct nosys_args *uap);
int sys_geteuid(struct thread *td, struct nosys_args *uap);
int sys_getgid(struct thread *td, struct nosys_args *uap);
int sys_getegid(struct thread *td, struct nosys_args *uap);

// Table rows for kernel functions that take plain arguments.
struct sysctl_args {
	uvaddr_t name;
	u_int namelen;
	uvaddr_t old;
	uvaddr_t oldlenp;
	uvaddr_t newp;
	u_int newlen;
};
int sysent___sysctl(struct thread *td, struct sysctl_args *uap);

struct kenv_args {
	register_t what;
	uvaddr_t name;
	uvaddr_t value;
	register_t len;
};
int sysent_kenv(struct thread *td, struct kenv_args *uap);

#endif
