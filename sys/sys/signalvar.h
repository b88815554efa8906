#ifndef _SYS_SIGNALVAR_H_
#define _SYS_SIGNALVAR_H_

// Signal actions of a process and the least of signal posting that
// sleeping and process creation need. Handlers, masks, stops and delivery
// to user mode come with the signal system calls.
#include "sys/mutex.h"
#include "sys/signal.h"
#include "sys/types.h"

struct proc;
struct thread;

struct sigacts {
	sigset_t ps_sigignore;         // ignored signals
	sigset_t ps_sigcatch;          // caught signals
	sigset_t ps_sigintr;           // signals that interrupt system calls (EINTR)
	int ps_flag;
	int ps_refcnt;
	struct mtx ps_mtx;             // "sigacts"
};

inline constexpr int PS_NOCLDWAIT = 0x0001;   // children are not waited for
inline constexpr int PS_NOCLDSTOP = 0x0002;
inline constexpr int PS_CLDSIGIGN = 0x0004;   // SIGCHLD is ignored

struct sigacts *sigacts_alloc(void);
void sigacts_free(struct sigacts *ps);
struct sigacts *sigacts_hold(struct sigacts *ps);
void sigacts_copy(struct sigacts *dest, struct sigacts *src);
void siginit(struct proc *p);
// The next deliverable signal of the thread, or 0; process lock and the
// signal-action lock held.
int cursig(struct thread *td);
// Posts a signal; process lock held. An interruptible sleep of a thread
// that would take the signal is aborted.
void psignal(struct proc *p, int sig);

#endif
