// Signal actions and posting: the part process creation, exit and
// interruptible sleeps need. A signal is pending in the process's set until
// a thread takes it; with no delivery to user mode yet, taking one means
// that an interruptible sleep returns EINTR or ERESTART for it.
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"



// Signals whose default action is to be ignored.
static bool sig_default_ignored(int sig)
{
	return sig == SIGURG || sig == SIGCONT || sig == SIGCHLD || sig == SIGIO || sig == 28 || sig == 29;
}

struct sigacts *sigacts_alloc(void)
{
	struct sigacts *ps = (struct sigacts *)malloc(sizeof(*ps), M_SUBPROC, M_WAITOK | M_ZERO);
	ps->ps_refcnt = 1;
	mtx_init(&ps->ps_mtx, "sigacts", nullptr, MTX_DEF);
	return ps;
}

void sigacts_free(struct sigacts *ps)
{
	mtx_lock(&ps->ps_mtx);
	int left = --ps->ps_refcnt;
	mtx_unlock(&ps->ps_mtx);
	if (left == 0) {
		mtx_destroy(&ps->ps_mtx);
		free(ps, M_SUBPROC);
	}
}

struct sigacts *sigacts_hold(struct sigacts *ps)
{
	mtx_lock(&ps->ps_mtx);
	ps->ps_refcnt++;
	mtx_unlock(&ps->ps_mtx);
	return ps;
}

void sigacts_copy(struct sigacts *dest, struct sigacts *src)
{
	mtx_lock(&src->ps_mtx);
	dest->ps_sigignore = src->ps_sigignore;
	dest->ps_sigcatch = src->ps_sigcatch;
	dest->ps_sigintr = src->ps_sigintr;
	dest->ps_flag = src->ps_flag;
	mtx_unlock(&src->ps_mtx);
}

void siginit(struct proc *p)
{
	struct sigacts *ps = p->p_sigacts;
	mtx_lock(&ps->ps_mtx);
	for (int sig = 1; sig <= _SIG_MAXSIG; sig++)
		if (sig_default_ignored(sig))
			SIGADDSET(ps->ps_sigignore, sig);
	mtx_unlock(&ps->ps_mtx);
}

static bool sig_takes(struct sigacts *ps, struct thread *td, int sig)
{
	if (SIGISMEMBER(td->td_sigmask, sig) && sig != SIGKILL && sig != SIGSTOP)
		return false;
	return !SIGISMEMBER(ps->ps_sigignore, sig) || SIGISMEMBER(ps->ps_sigcatch, sig);
}

int cursig(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	for (int sig = 1; sig <= _SIG_MAXSIG; sig++) {
		if (!SIGISMEMBER(p->p_siglist, sig) && !SIGISMEMBER(td->td_siglist, sig))
			continue;
		if (sig_takes(ps, td, sig))
			return sig;
	}
	return 0;
}

void psignal(struct proc *p, int sig)
{
	struct sigacts *ps = p->p_sigacts;
	if (sig <= 0 || sig > _SIG_MAXSIG || ps == nullptr)
		return;
	mtx_lock(&ps->ps_mtx);
	bool ignored = SIGISMEMBER(ps->ps_sigignore, sig) && !SIGISMEMBER(ps->ps_sigcatch, sig);
	int err = SIGISMEMBER(ps->ps_sigintr, sig) ? EINTR : ERESTART;
	mtx_unlock(&ps->ps_mtx);
	if (ignored && sig != SIGKILL)
		return;
	SIGADDSET(p->p_siglist, sig);
	mtx_lock_spin(&sched_lock);
	struct thread *td;
	TAILQ_FOREACH(td, &p->p_threads, td_plist) {
		if ((td->td_flags & TDF_SINTR) && TD_ON_SLEEPQ(td) &&
		    (!SIGISMEMBER(td->td_sigmask, sig) || sig == SIGKILL)) {
			sleepq_abort(td, err);
			break;
		}
	}
	mtx_unlock_spin(&sched_lock);
}

// Stand-ins until delivery, stops and group signals land.
void tdsignal(struct thread *td, int sig, int) { psignal(td->td_proc, sig); }
void pgsignal(struct pgrp *, int, int) {}
void gsignal(int, int) {}
void pgsigio(struct sigio **, int, int) {}
void killproc(struct proc *p, const char *) { psignal(p, SIGKILL); }
void thread_stopped(struct proc *) {}
void signotify(struct thread *) {}
void execsigs(struct proc *) {}
int sigacts_shared(struct sigacts *ps)
{
	mtx_lock(&ps->ps_mtx);
	int shared = ps->ps_refcnt > 1;
	mtx_unlock(&ps->ps_mtx);
	return shared;
}
void sigexit(struct thread *td, int sig)
{
	PROC_UNLOCK(td->td_proc);
	exit1(td, sig & 0x7f);
}
