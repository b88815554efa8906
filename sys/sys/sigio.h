#ifndef _SYS_SIGIO_H_
#define _SYS_SIGIO_H_

// The owner of an object's SIGIO and SIGURG: a process or a process group,
// linked into the owner's list so that it can be forgotten when the owner
// goes away. Every object keeps one owner slot (a pointer, null for none);
// slots are read and written under sigio_lock.
#include "sys/queue.h"
#include "sys/types.h"

struct pgrp;
struct proc;
struct ucred;

struct sigio {
	union {
		struct proc *siu_proc;
		struct pgrp *siu_pgrp;
	} sio_u;
	SLIST_ENTRY(sigio) sio_pgsigio;   // in the owner's p_sigiolst or pg_sigiolst
	struct sigio **sio_myref;         // the object's owner slot
	struct ucred *sio_ucred;          // of the thread that set the owner
	pid_t sio_pgid;                   // > 0 a process id, < 0 a negated group id
};
#define sio_proc sio_u.siu_proc
#define sio_pgrp sio_u.siu_pgrp

SLIST_HEAD(sigiolst, sigio);

// Owner id 0 clears the slot; a process must exist and be in the caller's
// session (ESRCH, EPERM), as must a group.
int fsetown(pid_t pgid, struct sigio **sigiop);
void funsetown(struct sigio **sigiop);
// The owner of a process or group that goes away forgets every object.
void funsetownlst(struct sigiolst *sigiolst);
pid_t fgetown(struct sigio **sigiop);

#endif
