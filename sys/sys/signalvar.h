#ifndef _SYS_SIGNALVAR_H_
#define _SYS_SIGNALVAR_H_

// Signal actions of a process and the least of signal posting that
// sleeping and process creation need. Handlers, masks, stops and delivery
// to user mode come with the signal system calls.
#include "sys/mutex.h"
#include "sys/signal.h"
#include "sys/types.h"

struct pgrp;
struct proc;
struct sigio;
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
// Target of tdsignal: 0 the process (any thread not blocking it), 1 this thread.
inline constexpr int SIGTARGET_PROC = 0;
inline constexpr int SIGTARGET_TD = 1;
void tdsignal(struct thread *td, int sig, int target);
void pgsignal(struct pgrp *pgrp, int sig, int checkctty);
void gsignal(int pgid, int sig);
// Signals the owner of an object's asynchronous notifications.
void pgsigio(struct sigio **sigiop, int sig, int checkctty);
void killproc(struct proc *p, const char *why);
// Scheduler lock held: tells the parent once every thread of a stopped
// process is suspended.
void thread_stopped(struct proc *p);
void signotify(struct thread *td);
void execsigs(struct proc *p);
int sigacts_shared(struct sigacts *ps);
// Process lock held; the default action of a fatal signal.
[[noreturn]] void sigexit(struct thread *td, int sig);

#endif
