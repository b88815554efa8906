#ifndef _SYS_SIGNALVAR_H_
#define _SYS_SIGNALVAR_H_

// Signal actions of a process, posting and delivery, and the signal system
// calls.
#include "machine/armuser.h"
#include "sys/mutex.h"
#include "sys/signal.h"
#include "sys/types.h"

struct pgrp;
struct proc;
struct sigio;
struct thread;
struct timespec;

// Signal properties (sigprop).
inline constexpr int SA_KILL = 0x01;       // terminates by default
inline constexpr int SA_CORE = 0x02;       // with a core file
inline constexpr int SA_STOP = 0x04;       // stops by default
inline constexpr int SA_TTYSTOP = 0x08;    // a terminal's stop
inline constexpr int SA_IGNORE = 0x10;     // ignored by default
inline constexpr int SA_CONT = 0x20;       // continues a stopped process
inline constexpr int SA_PROC = 0x80;       // any thread may take it
extern const int sigproptbl[NSIG];
// The property word of a signal (0 above 31).
int sigprop(int sig);

struct sigacts {
	uint32_t ps_sigact[_SIG_MAXSIG];       // disposition: SIG_DFL, SIG_IGN or a user handler
	sigset_t ps_catchmask[_SIG_MAXSIG];    // added to the mask while the handler runs
	sigset_t ps_sigonstack;                // run on the alternate stack
	sigset_t ps_sigintr;                   // interrupted calls fail with EINTR
	sigset_t ps_sigreset;                  // reset to default when caught
	sigset_t ps_signodefer;                // not masked during the handler
	sigset_t ps_siginfo;                   // handler wants the information record
	sigset_t ps_sigignore;                 // ignored signals
	sigset_t ps_sigcatch;                  // caught signals
	int ps_flag;
	int ps_refcnt;
	struct mtx ps_mtx;                     // "sigacts"
};

inline constexpr int PS_NOCLDWAIT = 0x0001;   // children are not waited for
inline constexpr int PS_NOCLDSTOP = 0x0002;   // no SIGCHLD when a child stops
inline constexpr int PS_CLDSIGIGN = 0x0004;   // SIGCHLD is ignored

// Action records of kern_sigaction.
struct sigaction_k {
	uint32_t sa_handler;
	int sa_flags;
	sigset_t sa_mask;
};

struct sigacts *sigacts_alloc(void);
void sigacts_free(struct sigacts *ps);
struct sigacts *sigacts_hold(struct sigacts *ps);
void sigacts_copy(struct sigacts *dest, struct sigacts *src);
int sigacts_shared(struct sigacts *ps);
void siginit(struct proc *p);
void execsigs(struct proc *p);

int kern_sigaction(struct thread *td, int sig, const struct sigaction_k *act, struct sigaction_k *oact);
int kern_sigprocmask(struct thread *td, int how, const sigset_t *set, sigset_t *oset, int old);
int kern_sigsuspend(struct thread *td, sigset_t mask);
int kern_sigaltstack(struct thread *td, const struct sigaltstack *ss, struct sigaltstack *oss);
// The signal in *sigp; info (64 bytes) filled when given.
int kern_sigtimedwait(struct thread *td, sigset_t waitset, int *sigp, uint8_t *info, const struct timespec *timeout);
// Whether sp lies on the current thread's alternate stack.
int sigonstack(uvaddr_t sp);

// The next signal the thread must act on, or 0; process lock and the
// signal-action lock held.
int cursig(struct thread *td);
// Acts on sig for the current thread; process and signal-action locks held.
void postsig(int sig);
// Sends a signal to a process; process lock held.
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
// A trap in user mode raised sig.
void trapsignal(struct thread *td, int sig, u_long code);
// Scheduler lock held: tells the parent once every thread of a stopped
// process is suspended.
void thread_stopped(struct proc *p);
// Process lock held: takes the process's pending signals the thread does
// not block and marks it to check them on its way to user mode.
void signotify(struct thread *td);
// Process lock held; the default action of a fatal signal.
[[noreturn]] void sigexit(struct thread *td, int sig);
// The core file of a process a signal ends, called with the process
// locked (unlocked on return): 0 when a core was written.
int coredump(struct thread *td);
inline constexpr int WCOREFLAG = 0x80;   // exit status: a core was written
extern int kern_logsigexit;

// Kernel events: every signal sent is posted on the process's note list
// with this hint; the signal filter counts the ones of its signal.
inline constexpr long NOTE_SIGNAL = 0x08000000;
inline constexpr long NOTE_COREDUMP = 0x10000000;   // a core-signal exit
extern const struct filterops sig_filtops;

// Machine layer (sig_machdep.cc).
void sendsig(uint32_t catcher, int sig, const sigset_t *mask, u_long code);
void cpu_thread_siginfo(int sig, u_long code, uint8_t info[SIGINFO_LEN]);
inline constexpr uint32_t szsigcode = SZSIGCODE;
inline constexpr uvaddr_t SIGCODE_ADDR = PS_STRINGS - szsigcode;
// The trampoline's four instructions.
extern const uint32_t sigcode[4];

// System calls.
struct kill_args {
	register_t pid;
	register_t signum;
};
struct okillpg_args {
	register_t pgid;
	register_t signum;
};
struct osigaction_args {
	register_t signum;
	uvaddr_t nsa;
	uvaddr_t osa;
};
struct osigprocmask_args {
	register_t how;
	register_t mask;
};
struct sigaltstack_args {
	uvaddr_t ss;
	uvaddr_t oss;
};
struct osigvec_args {
	register_t signum;
	uvaddr_t nsv;
	uvaddr_t osv;
};
struct osigblock_args {
	register_t mask;
};
struct osigstack_args {
	uvaddr_t nss;
	uvaddr_t oss;
};
struct sigprocmask_args {
	register_t how;
	uvaddr_t set;
	uvaddr_t oset;
};
struct sigsuspend_args {
	uvaddr_t sigmask;
};
struct sigpending_args {
	uvaddr_t set;
};
struct sigtimedwait_args {
	uvaddr_t set;
	uvaddr_t info;
	uvaddr_t timeout;
};
struct sigwaitinfo_args {
	uvaddr_t set;
	uvaddr_t info;
};
struct sigaction_args {
	register_t sig;
	uvaddr_t act;
	uvaddr_t oact;
};
struct sigwait_args {
	uvaddr_t set;
	uvaddr_t sig;
};
struct sigreturn_args {
	uvaddr_t sigcntxp;
};
struct nosys_args;
int sys_kill(struct thread *td, struct kill_args *uap);
int sys_okillpg(struct thread *td, struct okillpg_args *uap);
int sys_osigaction(struct thread *td, struct osigaction_args *uap);
int sys_osigprocmask(struct thread *td, struct osigprocmask_args *uap);
int sys_osigpending(struct thread *td, struct nosys_args *uap);
int sys_sigaltstack(struct thread *td, struct sigaltstack_args *uap);
int sys_osigvec(struct thread *td, struct osigvec_args *uap);
int sys_osigblock(struct thread *td, struct osigblock_args *uap);
int sys_osigsetmask(struct thread *td, struct osigblock_args *uap);
int sys_osigsuspend(struct thread *td, struct osigblock_args *uap);
int sys_osigstack(struct thread *td, struct osigstack_args *uap);
int sys_sigprocmask(struct thread *td, struct sigprocmask_args *uap);
int sys_sigsuspend(struct thread *td, struct sigsuspend_args *uap);
int sys_sigpending(struct thread *td, struct sigpending_args *uap);
int sys_sigtimedwait(struct thread *td, struct sigtimedwait_args *uap);
int sys_sigwaitinfo(struct thread *td, struct sigwaitinfo_args *uap);
int sys_sigaction(struct thread *td, struct sigaction_args *uap);
int sys_sigwait(struct thread *td, struct sigwait_args *uap);
int sys_sigreturn(struct thread *td, struct sigreturn_args *uap);

#endif
