// Exit and wait: a process releases what it holds, becomes a zombie whose
// children go to init, tells its parent and leaves through thread_exit; the
// parent's wait collects it. Exit is the part kernel processes and
// programs need; tracing, accounting, address spaces and terminals
// join with their subsystems.
#include "sys/acct.h"
#include "sys/errno.h"
#include "sys/ktrace.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/filedesc.h"
#include "sys/imgact.h"
#include "sys/imgact_hosted.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sigio.h"
#include "sys/sx.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "sys/vm/vm_map.h"
#include "sys/endian.h"

MALLOC_DEFINE(M_ZOMBIE, "zombie", "zombie proc status");

typedef void (*proc_exit_fn)(void *, struct proc *);
EVENTHANDLER_DECLARE(process_exit, proc_exit_fn);
EVENTHANDLER_DECLARE(init_failure_event, proc_exit_fn);

void proc_reparent(struct proc *child, struct proc *parent)
{
	if (child->p_pptr == parent)
		return;
	LIST_REMOVE(child, p_sibling);
	LIST_INSERT_HEAD(&parent->p_children, child, p_sibling);
	child->p_pptr = parent;
}

void exit1(struct thread *td, int rv)
{
	struct proc *p = td->td_proc;
	(void)giant_drop();
	if (p == initproc) {
		printf("init died (signal %d, exit %d)\n", rv & 0x7f, rv >> 8);
		EVENTHANDLER_INVOKE(init_failure_event, p);
		panic("Going nowhere without my init!");
	}

	// The other threads go first.
	PROC_LOCK(p);
	if (p->p_flag & P_HADTHREADS) {
		while (thread_single(SINGLE_EXIT))
			thread_suspend_check(0);
	}
	p->p_flag |= P_WEXIT;
	while (p->p_lock > 0)
		msleep(&p->p_lock, &p->p_mtx, 0, "exithold", 0);
	PROC_UNLOCK(p);

	// A peer-group leader takes its peers with it.
	mtx_lock(&ppeers_lock);
	if (p->p_leader == p && p->p_peers != nullptr) {
		for (struct proc *q = p->p_peers; q != nullptr; q = q->p_peers) {
			PROC_LOCK(q);
			psignal(q, SIGKILL);
			PROC_UNLOCK(q);
		}
		while (p->p_peers != nullptr)
			msleep(p, &ppeers_lock, PWAIT, "exit1", 0);
	}
	mtx_unlock(&ppeers_lock);

	EVENTHANDLER_INVOKE(process_exit, p);
	struct rusage *ru = (struct rusage *)malloc(sizeof(*ru), M_ZOMBIE, M_WAITOK);

	PROC_LOCK(p);
	p->p_flag &= ~(P_PROFIL | P_TRACED | P_PPWAIT);
	SIGEMPTYSET(p->p_siglist);
	SIGEMPTYSET(td->td_siglist);
	callout_drain(&p->p_itcallout);
	PROC_UNLOCK(p);

	funsetownlst(&p->p_sigiolst);
	fdfree(td);

	// Out of the leader's peer list.
	mtx_lock(&ppeers_lock);
	if (p->p_leader != nullptr && p->p_leader != p) {
		struct proc *q = p->p_leader;
		while (q->p_peers != nullptr && q->p_peers != p)
			q = q->p_peers;
		if (q->p_peers == p)
			q->p_peers = p->p_peers;
		wakeup(p->p_leader);
	}
	mtx_unlock(&ppeers_lock);

	// The process parks on process 0's space until it is reaped.
	vmspace_exit(td);

	// A session leader's exit hangs its terminal up: the foreground
	// group gets SIGHUP, the output drains, and every open of the
	// terminal is revoked. The terminal pointer stays, as a record that
	// the session once had one; the session loses its leader. Giant only
	// for a leader with a terminal: a kernel thread's exit waiting for it
	// would lend its priority to whoever holds it.
	sx_xlock(&proctree_lock);
	bool giant = p->p_pgrp != nullptr && p->p_pgrp->pg_session->s_leader == p &&
	    p->p_pgrp->pg_session->s_ttyvp != nullptr;
	if (giant) {
		sx_xunlock(&proctree_lock);
		mtx_lock(&Giant);
		sx_xlock(&proctree_lock);
	}
	if (p->p_pgrp != nullptr && p->p_pgrp->pg_session->s_leader == p) {
		struct session *sp = p->p_pgrp->pg_session;
		struct tty *tp = sp->s_ttyp;
		if (sp->s_ttyvp != nullptr && tp != nullptr && tp->t_session == sp) {
			tty_pgsignal(tp, SIGHUP, 1);
			sx_xunlock(&proctree_lock);
			(void)ttywait(tp);
			sx_xlock(&proctree_lock);
			if (struct vnode *vp = sp->s_ttyvp) {
				mtx_lock(&sp->s_mtx);
				sp->s_ttyvp = nullptr;
				mtx_unlock(&sp->s_mtx);
				sx_xunlock(&proctree_lock);
				vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
				VOP_REVOKE(vp, REVOKEALL);
				VOP_UNLOCK(vp, 0, td);
				vrele(vp);
				sx_xlock(&proctree_lock);
			}
		}
		if (struct vnode *vp = sp->s_ttyvp) {
			mtx_lock(&sp->s_mtx);
			sp->s_ttyvp = nullptr;
			mtx_unlock(&sp->s_mtx);
			vrele(vp);
		}
		sp->s_leader = nullptr;
	}
	if (struct pgrp *pg = p->p_pgrp)
		fixjobc(p, pg, 0);
	sx_xunlock(&proctree_lock);
	if (giant)
		mtx_unlock(&Giant);

	(void)acct_process(td);
	ktrprocexit(td);

	// The program's record, its file and the limits.
	hosted_exec_release(p);
	PROC_LOCK(p);
	struct vnode *textvp = p->p_textvp;
	p->p_textvp = nullptr;
	PROC_UNLOCK(p);
	exec_textvp_release(textvp);
	PROC_LOCK(p);
	struct plimit *plim = p->p_limit;
	p->p_limit = nullptr;
	PROC_UNLOCK(p);
	if (plim != nullptr)
		lim_free(plim);

	sx_xlock(&allproc_lock);
	LIST_REMOVE(p, p_list);
	LIST_INSERT_HEAD(&zombproc, p, p_list);
	mtx_lock(&pid_hash_lock);
	LIST_REMOVE(p, p_hash);
	mtx_unlock(&pid_hash_lock);
	sx_xunlock(&allproc_lock);

	// The children go to init; a traced one is killed.
	sx_xlock(&proctree_lock);
	struct proc *q = LIST_FIRST(&p->p_children);
	if (q != nullptr && initproc != nullptr)
		wakeup(initproc);
	for (; q != nullptr && initproc != nullptr; q = LIST_FIRST(&p->p_children)) {
		PROC_LOCK(q);
		proc_reparent(q, initproc);
		q->p_sigparent = SIGCHLD;
		if (q->p_flag & P_TRACED) {
			q->p_flag &= ~(P_TRACED | P_STOPPED_TRACE);
			psignal(q, SIGKILL);
		}
		PROC_UNLOCK(q);
	}

	PROC_LOCK(p);
	p->p_xstat = (uint16_t)rv;
	p->p_xthread = td;
	p->p_stats->p_ru.ru_nvcsw++;
	*ru = p->p_stats->p_ru;
	p->p_ru = ru;
	KNOTE_LOCKED(&p->p_klist, NOTE_EXIT);
	knlist_clear(&p->p_klist, 1);
	knlist_clear(&p->p_originklist, 1);

	// Tell the parent; one that does not wait for children leaves this
	// one to init.
	struct proc *pp = p->p_pptr;
	PROC_LOCK(pp);
	mtx_lock(&pp->p_sigacts->ps_mtx);
	bool nowait = (pp->p_sigacts->ps_flag & (PS_NOCLDWAIT | PS_CLDSIGIGN)) != 0;
	mtx_unlock(&pp->p_sigacts->ps_mtx);
	if (initproc != nullptr && pp != initproc && nowait) {
		PROC_UNLOCK(pp);
		proc_reparent(p, initproc);
		p->p_sigparent = SIGCHLD;
		if (LIST_EMPTY(&pp->p_children))
			wakeup(pp);
		pp = initproc;
		PROC_LOCK(pp);
	}
	if (pp == initproc)
		psignal(pp, SIGCHLD);
	else if (p->p_sigparent != 0)
		psignal(pp, p->p_sigparent);
	PROC_UNLOCK(pp);
	if (p->p_flag & P_KTHREAD)
		wakeup(p);
	PROC_UNLOCK(p);

	PROC_LOCK(p);
	PROC_LOCK(p->p_pptr);
	sx_xunlock(&proctree_lock);
	wakeup(p->p_pptr);
	mtx_lock_spin(&sched_lock);
	p->p_state = PRS_ZOMBIE;
	PROC_UNLOCK(p->p_pptr);
	sched_exit(p->p_pptr, td);
	knlist_destroy(&p->p_klist);
	knlist_destroy(&p->p_originklist);
	thread_exit();
}

// Frees what is left of a zombie child; proctree_lock is released.
static void proc_reap(struct thread *td, struct proc *p)
{
	struct proc *q = td->td_proc;
	sx_xlock(&allproc_lock);
	LIST_REMOVE(p, p_list);
	sx_xunlock(&allproc_lock);
	LIST_REMOVE(p, p_sibling);
	leavepgrp(p);
	sx_xunlock(&proctree_lock);

	p->p_xstat = 0;
	PROC_LOCK(q);
	ruadd(&q->p_stats->p_cru, &q->p_crux, p->p_ru, &p->p_rux);
	PROC_UNLOCK(q);
	free(p->p_ru, M_ZOMBIE);
	p->p_ru = nullptr;
	(void)chgproccnt(p->p_ucred->cr_ruidinfo, -1, 0);
	crfree(p->p_ucred);
	p->p_ucred = nullptr;
	pargs_drop(p->p_args);
	p->p_args = nullptr;
	sigacts_free(p->p_sigacts);
	p->p_sigacts = nullptr;
	thread_wait(p);
	vm_waitproc(p);
	proc_free(p);
	sx_xlock(&allproc_lock);
	nprocs--;
	sx_xunlock(&allproc_lock);
}

int kern_wait(struct thread *td, pid_t pid, int *status, int options, struct rusage *rusage)
{
	struct proc *q = td->td_proc;
	if (pid == 0) {
		PROC_LOCK(q);
		pid = -q->p_pgrp->pg_id;
		PROC_UNLOCK(q);
	}
	if (options & ~(WUNTRACED | WNOHANG | WCONTINUED | WLINUXCLONE))
		return EINVAL;
	for (;;) {
		PROC_LOCK(q);
		q->p_flag &= ~P_STATCHILD;
		PROC_UNLOCK(q);
		int nfound = 0;
		sx_xlock(&proctree_lock);
		struct proc *p;
		LIST_FOREACH(p, &q->p_children, p_sibling) {
			PROC_LOCK(p);
			if (pid != -1 && p->p_pid != pid && (p->p_pgrp == nullptr || p->p_pgrp->pg_id != -pid)) {
				PROC_UNLOCK(p);
				continue;
			}
			if (p_canwait(td, p) != 0) {
				PROC_UNLOCK(p);
				continue;
			}
			if ((p->p_sigparent != SIGCHLD) != ((options & WLINUXCLONE) != 0)) {
				PROC_UNLOCK(p);
				continue;
			}
			nfound++;
			if (p->p_state == PRS_ZOMBIE) {
				// The exiting thread has switched away.
				mtx_lock_spin(&sched_lock);
				mtx_unlock_spin(&sched_lock);
				td->td_retval[0] = p->p_pid;
				if (status != nullptr)
					*status = p->p_xstat;
				if (rusage != nullptr) {
					*rusage = *p->p_ru;
					calcru(p, &rusage->ru_utime, &rusage->ru_stime);
				}
				PROC_UNLOCK(p);
				// A child lent to a tracer goes back to its parent,
				// which collects it.
				struct proc *t;
				if (p->p_oppid != 0 && (t = pfind(p->p_oppid)) != nullptr) {
					PROC_LOCK(p);
					p->p_oppid = 0;
					proc_reparent(p, t);
					PROC_UNLOCK(p);
					t->p_dbg_child--;
					psignal(t, SIGCHLD);
					wakeup(t);
					PROC_UNLOCK(t);
					sx_xunlock(&proctree_lock);
					return 0;
				}
				proc_reap(td, p);
				return 0;
			}
			mtx_lock_spin(&sched_lock);
			if ((p->p_flag & P_STOPPED_SIG) && p->p_suspcount == p->p_numthreads &&
			    !(p->p_flag & P_WAITED) && ((p->p_flag & P_TRACED) || (options & WUNTRACED))) {
				mtx_unlock_spin(&sched_lock);
				p->p_flag |= P_WAITED;
				sx_xunlock(&proctree_lock);
				td->td_retval[0] = p->p_pid;
				if (status != nullptr)
					*status = (p->p_xstat << 8) | 0x7f;
				PROC_UNLOCK(p);
				return 0;
			}
			mtx_unlock_spin(&sched_lock);
			if ((options & WCONTINUED) && (p->p_flag & P_CONTINUED)) {
				sx_xunlock(&proctree_lock);
				td->td_retval[0] = p->p_pid;
				p->p_flag &= ~P_CONTINUED;
				PROC_UNLOCK(p);
				if (status != nullptr)
					*status = SIGCONT;
				return 0;
			}
			PROC_UNLOCK(p);
		}
		if (nfound == 0) {
			sx_xunlock(&proctree_lock);
			// Children lent to a tracer will come back.
			if (q->p_dbg_child > 0) {
				td->td_retval[0] = 0;
				return 0;
			}
			return ECHILD;
		}
		if (options & WNOHANG) {
			sx_xunlock(&proctree_lock);
			td->td_retval[0] = 0;
			return 0;
		}
		PROC_LOCK(q);
		sx_xunlock(&proctree_lock);
		int error = 0;
		if (q->p_flag & P_STATCHILD)
			q->p_flag &= ~P_STATCHILD;
		else
			error = msleep(q, &q->p_mtx, PWAIT | PCATCH, "wait", 0);
		PROC_UNLOCK(q);
		if (error != 0)
			return error;
	}
}

int sys_owait(struct thread *td, struct nosys_args *)
{
	int status = 0;
	int error = kern_wait(td, -1, &status, 0, nullptr);
	if (error == 0)
		td->td_retval[1] = status;
	return error;
}

int sys_exit(struct thread *td, struct sys_exit_args *uap)
{
	exit1(td, (uap->rval & 0xff) << 8);
}

int sys_wait4(struct thread *td, struct wait4_args *uap)
{
	int status = 0;
	struct rusage ru;
	bzero(&ru, sizeof(ru));
	int error = kern_wait(td, uap->pid, &status, uap->options, uap->rusage != 0 ? &ru : nullptr);
	if (error != 0)
		return error;
	if (uap->status != 0) {
		unsigned char b[4];
		le32enc(b, (uint32_t)status);

		if ((error = copyout(b, uap->status, sizeof(b))) != 0)
			return error;
	}
	if (uap->rusage != 0) {
		unsigned char b[72];
		rusage_encode(&ru, b);
		error = copyout(b, uap->rusage, sizeof(b));
	}
	return error;
}
