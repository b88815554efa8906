#ifndef _MACHINE_SYSARCH_H_
#define _MACHINE_SYSARCH_H_

// The machine-specific system call and the user-shared page that holds the
// running thread's thread pointer and restartable sequence.
#include "machine/armuser.h"
#include "sys/types.h"

struct thread;


struct sysarch_args {
	register_t op;
	uvaddr_t parms;
};
int sysarch(struct thread *td, struct sysarch_args *uap);

// The context switch keeps each thread's three words in its machine fields
// while it is switched out (old may be null when it is gone).
void arm_user_shared_switch(struct thread *old, struct thread *newtd);
// A new thread starts with the running thread's thread pointer.
void arm_user_shared_fork(struct thread *child);
// Every system call ends a restartable sequence.
void arm_ras_clear(void);

#endif
