// The process file system's control side: the debugging commands and
// signals written to "ctl", the notes, and the stop-event ioctls and last
// close of "mem".
#include "fs/procfs/procfs.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/uio.h"


const struct procfs_name_value procfs_ctlnames[] = {
	{"attach", PROCFS_CTL_ATTACH},
	{"detach", PROCFS_CTL_DETACH},
	{"step", PROCFS_CTL_STEP},
	{"run", PROCFS_CTL_RUN},
	{"wait", PROCFS_CTL_WAIT},
	{nullptr, 0},
};

const struct procfs_name_value procfs_signames[] = {
	{"hup", SIGHUP}, {"int", SIGINT}, {"quit", SIGQUIT}, {"ill", SIGILL}, {"trap", SIGTRAP}, {"abrt", SIGABRT},
	{"iot", SIGABRT}, {"emt", SIGEMT}, {"fpe", SIGFPE}, {"kill", SIGKILL}, {"bus", SIGBUS}, {"segv", SIGSEGV},
	{"sys", SIGSYS}, {"pipe", SIGPIPE}, {"alrm", SIGALRM}, {"term", SIGTERM}, {"urg", SIGURG}, {"stop", SIGSTOP},
	{"tstp", SIGTSTP}, {"cont", SIGCONT}, {"chld", SIGCHLD}, {"ttin", SIGTTIN}, {"ttou", SIGTTOU}, {"io", SIGIO},
	{"xcpu", SIGXCPU}, {"xfsz", SIGXFSZ}, {"vtalrm", SIGVTALRM}, {"prof", SIGPROF}, {"winch", SIGWINCH},
	{"info", SIGINFO}, {"usr1", SIGUSR1}, {"usr2", SIGUSR2}, {nullptr, 0},
};

const struct procfs_name_value *procfs_findname(const struct procfs_name_value *tab, const char *text, size_t len)
{
	for (; tab->nm_name != nullptr; tab++)
		if (strlen(tab->nm_name) == len && memcmp(tab->nm_name, text, len) == 0)
			return tab;
	return nullptr;
}

static inline bool procfs_traced_child(struct thread *td, struct proc *p)
{
	return P_SHOULDSTOP(p) && (p->p_flag & P_TRACED) && p->p_pptr == td->td_proc;
}

static void procfs_resume(struct proc *p)
{
	mtx_lock_spin(&sched_lock);
	thread_unsuspend(p);
	mtx_unlock_spin(&sched_lock);
}

static int procfs_stop_sleep(struct proc *p, const char *wmesg)
{
	int error = msleep(p->p_pptr, &p->p_mtx, PWAIT | PCATCH, wmesg, hz / 10 + 1);
	return error == EWOULDBLOCK ? 0 : error;
}

static int procfs_control(struct thread *td, struct proc *p, int op)
{
	int error = 0;
	if (op == PROCFS_CTL_ATTACH) {
		sx_xlock(&proctree_lock);
		PROC_LOCK(p);
		if ((error = p_candebug(td, p)) != 0)
			;
		else if (p->p_flag & P_TRACED)
			error = EBUSY;
		else if (p == td->td_proc)
			error = EINVAL;
		else {
			p->p_flag |= P_TRACED;
			p->p_xstat = 0;
			if (p->p_pptr != td->td_proc) {
				p->p_oppid = p->p_pptr->p_pid;
				proc_reparent(p, td->td_proc);
			}
			psignal(p, SIGSTOP);
		}
		PROC_UNLOCK(p);
		sx_xunlock(&proctree_lock);
		return error;
	}

	PROC_LOCK(p);
	if (op != PROCFS_CTL_DETACH && (error = p_candebug(td, p)) != 0) {
		PROC_UNLOCK(p);
		return error;
	}
	if (op != PROCFS_CTL_DETACH && op != PROCFS_CTL_WAIT && !procfs_traced_child(td, p)) {
		PROC_UNLOCK(p);
		return EBUSY;
	}
	p->p_xstat = 0;
	switch (op) {
	case PROCFS_CTL_DETACH: {
		if (!(p->p_flag & P_TRACED)) {
			PROC_UNLOCK(p);
			return 0;
		}
		p->p_flag &= ~P_TRACED;
		SIGDELSET(p->p_siglist, SIGTRAP);
		PROC_UNLOCK(p);
		sx_xlock(&proctree_lock);
		if (p->p_oppid != 0 && p->p_pptr != nullptr && p->p_oppid != p->p_pptr->p_pid) {
			struct proc *pp = pfind(p->p_oppid);
			if (pp != nullptr) {
				PROC_UNLOCK(pp);
				proc_reparent(p, pp);
			}
		}
		PROC_LOCK(p);
		p->p_oppid = 0;
		p->p_flag &= ~P_WAITED;
		sx_xunlock(&proctree_lock);
		wakeup(td->td_proc);
		break;
	}
	case PROCFS_CTL_STEP:
		// Single-stepping needs the machine layer's stepping, which the
		// emulated processor does not offer to the kernel.
		PROC_UNLOCK(p);
		return EOPNOTSUPP;
	case PROCFS_CTL_RUN:
		p->p_flag &= ~P_STOPPED_SIG;
		break;
	case PROCFS_CTL_WAIT:
		// A stop wakes the process's parent; the parent may change
		// meanwhile, so the sleep looks again now and then.
		if (p->p_flag & P_TRACED) {
			while (error == 0 && (p->p_flag & P_TRACED) && p->p_pptr == td->td_proc && !P_SHOULDSTOP(p))
				error = procfs_stop_sleep(p, "procfsx");
			if (error == 0 && !procfs_traced_child(td, p))
				error = EBUSY;
		} else {
			while (error == 0 && !P_SHOULDSTOP(p))
				error = procfs_stop_sleep(p, "procfs");
		}
		PROC_UNLOCK(p);
		return error;
	default:
		panic("procfs_control");
	}
	procfs_resume(p);
	PROC_UNLOCK(p);
	return 0;
}

int procfs_doprocctl(struct thread *td, struct proc *p, struct pfs_node *, struct sbuf *sb, struct uio *uio)
{
	if (uio == nullptr || uio->uio_rw != UIO_WRITE)
		return EOPNOTSUPP;
	sbuf_trim(sb);
	sbuf_finish(sb);
	const char *text = sbuf_data(sb);
	size_t len = (size_t)sbuf_len(sb);
	const struct procfs_name_value *nv = procfs_findname(procfs_ctlnames, text, len);
	if (nv != nullptr) {
		printf("procfs: got a %s command\n", text);
		return procfs_control(td, p, nv->nm_val);
	}
	nv = procfs_findname(procfs_signames, text, len);
	if (nv == nullptr)
		return EOPNOTSUPP;
	printf("procfs: got a sig%s\n", nv->nm_name);
	PROC_LOCK(p);
	if (procfs_traced_child(td, p)) {
		p->p_xstat = (uint16_t)nv->nm_val;
		p->p_flag &= ~P_STOPPED_SIG;
		procfs_resume(p);
	} else
		psignal(p, nv->nm_val);
	PROC_UNLOCK(p);
	return 0;
}

int procfs_doprocnote(struct thread *, struct proc *, struct pfs_node *, struct sbuf *sb, struct uio *)
{
	sbuf_trim(sb);
	sbuf_finish(sb);
	return EOPNOTSUPP;
}

static void procfs_fill_status(struct proc *p, struct procfs_stop_status *ps)
{
	ps->state = p->p_step == 0;
	ps->flags = 0;
	ps->events = p->p_stops;
	ps->why = p->p_step ? p->p_stype : 0;
	ps->val = p->p_step ? p->p_xstat : 0;
}

int procfs_ioctl(struct thread *td, struct proc *p, struct pfs_node *, u_long cmd, void *data)
{
	int error = 0;
	PROC_LOCK(p);
	switch (cmd) {
	case PROCFS_SETSTOPS:
	case PROCFS_SETSTOPS_VOID:
		p->p_stops |= *(uint32_t *)data;
		break;
	case PROCFS_CLRSTOPS:
	case PROCFS_CLRSTOPS_VOID:
		p->p_stops &= ~*(uint32_t *)data;
		break;
	case PROCFS_SETFLAGS:
	case PROCFS_SETFLAGS_VOID: {
		uint32_t flags = *(uint32_t *)data;
		if ((flags & PROCFS_FLAG_SETID) && (error = suser(td)) != 0)
			break;
		p->p_pfsflags = (uint8_t)flags;
		break;
	}
	case PROCFS_GETFLAGS:
		*(uint32_t *)data = p->p_pfsflags;
		break;
	case PROCFS_WAIT:
		while (p->p_step == 0 && error == 0)
			error = msleep(&p->p_stype, &p->p_mtx, PWAIT | PCATCH, "pioctl", 0);
		procfs_fill_status(p, (struct procfs_stop_status *)data);
		break;
	case PROCFS_STATUS:
		procfs_fill_status(p, (struct procfs_stop_status *)data);
		break;
	case PROCFS_CONT:
	case PROCFS_CONT_VOID:
		if (p->p_step == 0)
			break;
		{
			uint32_t sig = *(uint32_t *)data;
			if (sig > (uint32_t)_SIG_MAXSIG) {
				error = EINVAL;
				break;
			}
			if (sig != 0)
				psignal(p, (int)sig);
		}
		p->p_step = 0;
		wakeup(&p->p_step);
		break;
	default:
		error = ENOTTY;
		break;
	}
	PROC_UNLOCK(p);
	return error;
}

int procfs_close(struct thread *, struct proc *p, struct pfs_node *)
{
	if (p != nullptr && !(p->p_pfsflags & PROCFS_FLAG_LINGER)) {
		p->p_pfsflags = 0;
		p->p_stops = 0;
		p->p_step = 0;
		wakeup(&p->p_step);
	}
	return 0;
}
