// Fork: a new process from the calling thread's, with the process-table
// limits and their overflow warnings, the process-id choice, and the first
// code every new thread runs.
#include "machine/sysarch.h"
#include "sys/errno.h"
#include "sys/ktrace.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/filedesc.h"
#include "sys/imgact_hosted.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/policy_eng.h"
#include "sys/proc.h"
#include "sys/provider_info.h"
#include "sys/resourcevar.h"
#include "sys/shm.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "sys/vm/vm_map.h"

typedef void (*process_fork_fn)(void *, struct proc *, struct proc *, int);
EVENTHANDLER_DECLARE(process_fork, process_fork_fn);

int lastpid;
int randompid;
int talvo_proc_overflow_percent = 90;
int talvo_hang_on_proc_overflow;
int talvo_overflow_count;
static int pidchecked;
static int forksleep_chan;

// At most once a second.
static bool once_a_second(time_t *last)
{
	struct timeval tv;
	getmicrouptime(&tv);
	time_t now = tv.tv_sec + 1;
	if (*last == now)
		return false;
	*last = now;
	return true;
}
static time_t nearing_last;

void talvo_proc_overflow(uid_t uid, int kind)
{
	if (kind == 0) {
		if (!once_a_second(&nearing_last))
			return;
		printf("nearing maxproc limit by uid %i, please see tuning(7) and login.conf(5).\n", uid);
	} else
		printf("maxproc limit exceeded by uid %i, please see tuning(7) and login.conf(5).\n", uid);
	struct proc *p, *most = nullptr;
	int most_children = -1;
	LIST_FOREACH(p, &allproc, p_list) {
		int n = 0;
		struct proc *c;
		LIST_FOREACH(c, &p->p_children, p_sibling)
			n++;
		if (n > most_children) {
			most_children = n;
			most = p;
		}
	}
	if (most != nullptr)
		printf("Process with Most Children- %d:%s - Children - %d\n", most->p_pid, most->p_comm, most_children);
	if (kind == 2 && talvo_hang_on_proc_overflow == 0)
		panic("Process Table Overflow - check syslog for problems");
}

// Bounds a written kern.randompid: 0, or between 100 and 99899.
int randompid_bound(int value)
{
	if ((u_int)value > (u_int)(PID_MAX - 100))
		return PID_MAX - 100;
	if (value < 2)
		return 0;
	if (value < 100)
		return 100;
	return value;
}

// The id scan: skips every id in use as a process, group or session id,
// and remembers the lowest one in use above the choice so that the next
// scans can be skipped.
static int fork_findpid(int flags)
{
	int trypid = lastpid + 1;
	if (flags & RFHIGHPID) {
		if (trypid < 10)
			trypid = 10;
	} else if (randompid)
		trypid += (int)(arc4random() % (uint32_t)randompid);
retry:
	if (trypid >= PID_MAX) {
		trypid = trypid % PID_MAX;
		if (trypid < 100)
			trypid += 100;
		pidchecked = 0;
	}
	if (trypid >= pidchecked) {
		int doingzombies = 0;
		pidchecked = PID_MAX;
		struct proc *p = LIST_FIRST(&allproc);
	again:
		for (; p != nullptr; p = LIST_NEXT(p, p_list)) {
			while (p->p_pid == trypid || (p->p_pgrp != nullptr && (p->p_pgrp->pg_id == trypid ||
			    (p->p_pgrp->pg_session != nullptr && p->p_pgrp->pg_session->s_sid == trypid)))) {
				trypid++;
				if (trypid >= pidchecked)
					goto retry;
			}
			if (p->p_pid > trypid && pidchecked > p->p_pid)
				pidchecked = p->p_pid;
			if (p->p_pgrp != nullptr) {
				if (p->p_pgrp->pg_id > trypid && pidchecked > p->p_pgrp->pg_id)
					pidchecked = p->p_pgrp->pg_id;
				struct session *s = p->p_pgrp->pg_session;
				if (s != nullptr && s->s_sid > trypid && pidchecked > s->s_sid)
					pidchecked = s->s_sid;
			}
		}
		if (!doingzombies) {
			doingzombies = 1;
			p = LIST_FIRST(&zombproc);
			goto again;
		}
	}
	if (flags & RFHIGHPID)
		pidchecked = 0;
	else
		lastpid = trypid;
	return trypid;
}

// The user-mode continuation of a forked child: the program it runs.
static void fork_return(void *arg)
{
	struct thread *td = (struct thread *)arg;
	td->td_retval[0] = 0;
	td->td_retval[1] = 1;
}

// Single-threads a threaded caller in the given mode; false when another
// thread already does it (the call is then restarted).
static bool fork_single(struct proc *p, int mode, bool *single)
{
	*single = false;
	if (!(p->p_flag & P_HADTHREADS))
		return true;
	PROC_LOCK(p);
	int refused = thread_single(mode);
	PROC_UNLOCK(p);
	if (refused)
		return false;
	*single = true;
	return true;
}

static void fork_single_end(struct proc *p, bool single)
{
	if (!single)
		return;
	PROC_LOCK(p);
	thread_single_end();
	PROC_UNLOCK(p);
}

// The descriptor table of a caller that makes no new process.
static int fork_norfproc(struct thread *td, int flags)
{
	struct proc *p1 = td->td_proc;
	bool single = false;
	if ((flags & (RFCFDG | RFFDG)) && !fork_single(p1, SINGLE_BOUNDARY, &single))
		return ERESTART;
	// Without RFMEM a process sharing its address space gets its own.
	int error = vm_forkproc(td, nullptr, nullptr, flags);
	if (error != 0) {
		fork_single_end(p1, single);
		return error;
	}
	if (flags & RFCFDG) {
		struct filedesc *fdtmp = fdinit(p1->p_fd);
		fdfree(td);
		PROC_LOCK(p1);
		p1->p_fd = fdtmp;
		PROC_UNLOCK(p1);
	} else if (flags & RFFDG)
		fdunshare(p1, td);
	fork_single_end(p1, single);
	return 0;
}

// The process-table and per-user limits. Called and returns with
// proctree_lock shared and allproc_lock exclusive; false when the table or
// the user is full.
static bool fork_limits(struct thread *td, uid_t uid)
{
	struct proc *p1 = td->td_proc;
	int warnlevel = maxproc * talvo_proc_overflow_percent / 100;
	if (warnlevel < nprocs && nprocs < maxproc)
		talvo_proc_overflow(uid, 0);
	if ((nprocs >= maxproc - 10 && uid != 0) || nprocs >= maxproc) {
		// Only the table's own overflow counts toward the overflow panic:
		// an ordinary user refused at the last ten slots, which are kept
		// from it, must not bring the system down by forking in a loop.
		if (nprocs >= maxproc)
			talvo_overflow_count++;
		talvo_proc_overflow(uid, talvo_overflow_count > 20 ? 2 : 1);
		return false;
	}
	PROC_LOCK(p1);
	int ok = chgproccnt(td->td_ucred->cr_ruidinfo, 1, uid == 0 ? 0 : lim_cur(p1, RLIMIT_NPROC));
	PROC_UNLOCK(p1);
	return ok != 0;
}

// The child gets its id and enters allproc and the id hash. Releases the
// two table locks fork_limits returned with; returns with the child's and
// the parent's process locks held.
static void fork_enter_tables(struct proc *p1, struct proc *p2, int flags)
{
	nprocs++;
	int trypid = fork_findpid(flags);
	sx_sunlock(&proctree_lock);

	p2->p_state = PRS_NEW;
	p2->p_pid = trypid;
	LIST_INSERT_HEAD(&allproc, p2, p_list);
	mtx_lock(&pid_hash_lock);
	LIST_INSERT_HEAD(PIDHASH(p2->p_pid), p2, p_hash);
	mtx_unlock(&pid_hash_lock);
	PROC_LOCK(p2);
	PROC_LOCK(p1);
	sx_xunlock(&allproc_lock);
}

// The inherited block and the per-process state that starts over. Called
// with both process locks held; releases them.
static void fork_copy_proc(struct thread *td, struct proc *p2)
{
	struct proc *p1 = td->td_proc;
	// The inherited block.
	bcopy(p1->p_comm, p2->p_comm, sizeof(p2->p_comm));
	p2->p_args = p1->p_args;
	p2->p_nice = p1->p_nice;
	p2->p_cpulimit = p1->p_cpulimit;
	// The program is shared until one of them executes another.
	p2->p_image = hosted_image_hold(p1->p_image);
	struct vnode *textvp = p2->p_textvp = p1->p_textvp;
	p2->p_textkey = p1->p_textkey;
	// Stop events pass to the child only when the parent's flags ask.
	bool pfsfork = (p1->p_pfsflags & PF_FORK) != 0;
	p2->p_stops = pfsfork ? p1->p_stops : 0;
	p2->p_pfsflags = pfsfork ? p1->p_pfsflags : 0;
	p2->p_stype = 0;
	p2->p_step = 0;
	p2->p_nlminfo = nullptr;
	PROC_UNLOCK(p1);
	// Per-process counters and state start over.
	bzero(&p2->p_rux, sizeof(p2->p_rux));
	bzero(&p2->p_crux, sizeof(p2->p_crux));
	p2->p_rqdelay_tol = p1->p_rqdelay_tol;
	p2->p_slpdelay_tol = p1->p_slpdelay_tol;
	p2->p_swtime = 0;
	// Traced only once ktrace_fork says so, below.
	p2->p_traceflag = 0;
	p2->p_tracevp = nullptr;
	p2->p_tracecred = nullptr;
	STAILQ_INIT(&p2->p_ktr);
	SIGEMPTYSET(p2->p_siglist);
	p2->p_lock = 0;
	p2->p_singlethread = nullptr;
	p2->p_suspcount = 0;
	p2->p_boundary_count = 0;
	p2->p_xthread = nullptr;
	p2->p_xstat = 0;
	p2->p_oppid = 0;
	p2->p_dbg_child = 0;
	p2->p_ru = nullptr;
	p2->p_ucred = crhold(td->td_ucred);
	PROC_UNLOCK(p2);
	ktrace_fork(p1, p2);
	// The parent, which is running fork, keeps its file meanwhile.
	if (textvp != nullptr)
		vref(textvp);
}

// What the child shares with its parent or gets a copy of, by the flags:
// the signal actions and the descriptor table (installed by
// fork_copy_thread).
struct fork_shared {
	struct sigacts *sigacts;
	struct filedesc *fd;
};

static struct fork_shared fork_share_or_copy(struct proc *p1, struct proc *p2, int flags)
{
	struct fork_shared sh;
	if (flags & RFSIGSHARE)
		sh.sigacts = sigacts_hold(p1->p_sigacts);
	else {
		sh.sigacts = sigacts_alloc();
		sigacts_copy(sh.sigacts, p1->p_sigacts);
	}
	if (flags & RFCFDG)
		sh.fd = fdinit(p1->p_fd);
	else if (flags & RFFDG)
		sh.fd = fdcopy(p1->p_fd);
	else
		sh.fd = fdshare(p1->p_fd);

	p2->p_sysent = p1->p_sysent != nullptr ? p1->p_sysent : &native_sysvec;
	return sh;
}

// The child's thread and thread group from the caller's, its scheduler
// state, credentials, limits and statistics.
static void fork_copy_thread(struct thread *td, struct proc *p2, int flags, const struct fork_shared &sh)
{
	struct proc *p1 = td->td_proc;
	struct thread *td2 = FIRST_THREAD_IN_PROC(p2);
	struct ksegrp *kg1 = td->td_ksegrp, *kg2 = FIRST_KSEGRP_IN_PROC(p2);
	arm_user_shared_fork(td2);
	PROC_LOCK(p2);
	PROC_LOCK(p1);
	td2->td_flags = 0;
	td2->td_inhibitors = 0;
	td2->td_pflags = 0;
	td2->td_intrval = 0;
	td2->td_locks = 0;
	td2->td_critnest = 1;
	td2->td_owepreempt = 0;
	td2->td_generation = 0;
	td2->td_sticks = 0;
	SIGEMPTYSET(td2->td_siglist);
	td2->td_sigmask = td->td_sigmask;
	td2->td_priority = td->td_priority;
	td2->td_base_pri = td->td_base_pri;
	kg2->kg_pri_class = kg1->kg_pri_class;
	kg2->kg_user_pri = kg1->kg_user_pri;
	kg2->kg_slptime = 0;
	kg2->kg_rt_floor = 0;
	kg2->kg_last_assigned = nullptr;
	sched_init_concurrency(kg2);
	p2->p_flag = 0;
	p2->p_flag2 = 0;
	p2->p_standin = false;
	mtx_lock_spin(&sched_lock);
	p2->p_sflag = PS_INMEM;
	sched_fork(td, td2);
	mtx_unlock_spin(&sched_lock);
	if (td2->td_ucred != nullptr)
		crfree(td2->td_ucred);
	td2->td_ucred = crhold(p2->p_ucred);
	pargs_hold(p2->p_args);
	p2->p_sigacts = sh.sigacts;
	p2->p_sigparent = (flags & RFLINUXTHPN) ? SIGUSR1 : SIGCHLD;
	p2->p_fd = sh.fd;
	p2->p_limit = lim_hold(p1->p_limit);
	pstats_fork(p1->p_stats, p2->p_stats);
	PROC_UNLOCK(p1);
	PROC_UNLOCK(p2);

}

// Peers share the leader's descriptor table and die with it.
static void fork_peers(struct proc *p1, struct proc *p2, int flags)
{
	mtx_lock(&ppeers_lock);
	if (flags & RFTHREAD) {
		if (p1->p_leader == nullptr)
			p1->p_leader = p1;
		struct proc *leader = p1->p_leader;
		p2->p_leader = leader;
		p2->p_peers = p1->p_peers;
		p1->p_peers = p2;
		PROC_LOCK(leader);
		bool dying = (leader->p_flag & P_WEXIT) != 0;
		PROC_UNLOCK(leader);
		if (dying) {
			PROC_LOCK(p2);
			psignal(p2, SIGKILL);
			PROC_UNLOCK(p2);
		}
	} else {
		p2->p_leader = p2;
		p2->p_peers = nullptr;
	}
	mtx_unlock(&ppeers_lock);

}

// The child joins its parent's process group and its parent's (or init's)
// children.
static void fork_link_tree(struct proc *p1, struct proc *p2, int flags)
{
	sx_xlock(&proctree_lock);
	mtx_lock(&p1->p_pgrp->pg_mtx);
	PROC_LOCK(p2);
	PROC_LOCK(p1);
	p2->p_flag |= p1->p_flag & P_SUGID;
	struct session *sess = p1->p_pgrp->pg_session;
	if (sess->s_ttyvp != nullptr && (p1->p_flag & P_CONTROLT))
		p2->p_flag |= P_CONTROLT;
	if (flags & RFPPWAIT)
		p2->p_flag |= P_PPWAIT;
	if (p1->p_flag2 & PROC_POLICY_ENFORCED)
		policy_eng_enforce_proc(p2);
	p2->p_pgrp = p1->p_pgrp;
	LIST_INSERT_AFTER(p1, p2, p_pglist);
	mtx_unlock(&p1->p_pgrp->pg_mtx);
	LIST_INIT(&p2->p_children);
	callout_init(&p2->p_itcallout, CALLOUT_MPSAFE);
	// The multiplexed call's mark follows the child.
	p2->p_flag2 |= p1->p_flag2 & P2_TALVO_MARK;
	// Tracing and procfs inheritance join with their subsystems.
	p1->p_lock++;
	PROC_UNLOCK(p1);
	struct proc *pptr = (flags & RFNOWAIT) && initproc != nullptr ? initproc : p1;
	p2->p_pptr = pptr;
	LIST_INSERT_HEAD(&pptr->p_children, p2, p_sibling);
	sx_xunlock(&proctree_lock);
	p2->p_acflag = AFORK;
	PROC_UNLOCK(p2);

}

// The child is made runnable (unless RFSTOPPED); a vfork parent waits for
// it to execute or exit.
static void fork_start(struct proc *p1, struct proc *p2, int flags)
{
	struct thread *td2 = FIRST_THREAD_IN_PROC(p2);
	// The child starts as its parent's user side would return.
	fork_set_start(td2, fork_return, td2);
	EVENTHANDLER_INVOKE(process_fork, p1, p2, flags);
	microuptime(&p2->p_stats->p_start);

	mtx_lock_spin(&sched_lock);
	p2->p_state = PRS_NORMAL;
	if (!(flags & RFSTOPPED)) {
		TD_SET_CAN_RUN(td2);
		setrunqueue(td2, SRQ_BORING);
	}
	mtx_unlock_spin(&sched_lock);

	PROC_LOCK(p1);
	if (--p1->p_lock == 0 && (p1->p_flag & P_WEXIT))
		wakeup(&p1->p_lock);
	KNOTE_LOCKED(&p1->p_klist, NOTE_FORK | p2->p_pid);
	PROC_UNLOCK(p1);
	knote_fork(&p1->p_klist, p2->p_pid);
	// A vfork parent waits until the child executes or exits.
	PROC_LOCK(p2);
	while (p2->p_flag & P_PPWAIT)
		msleep(p1, &p2->p_mtx, PWAIT, "ppwait", 0);
	PROC_UNLOCK(p2);
}

int fork1(struct thread *td, int flags, int pages, struct proc **procp)
{
	struct proc *p1 = td->td_proc;
	if ((flags & (RFFDG | RFCFDG)) == (RFFDG | RFCFDG))
		return EINVAL;
	*procp = nullptr;
	if (!(flags & RFPROC))
		return fork_norfproc(td, flags);

	bool single = false;
	if (!fork_single(p1, SINGLE_NO_EXIT, &single))
		return ERESTART;

	struct proc *p2 = proc_alloc();
	// The address space (shared with RFMEM, else copied; init's is
	// fresh) and the machine part, before anyone can see the child: a
	// space that cannot be had fails the fork.
	p2->p_vmspace = nullptr;
	if (vm_forkproc(td, p2, FIRST_THREAD_IN_PROC(p2), flags) != 0) {
		proc_free(p2);
		fork_single_end(p1, single);
		return ENOMEM;
	}
	sx_slock(&proctree_lock);
	sx_xlock(&allproc_lock);
	uid_t uid = td->td_ucred->cr_ruid;
	if (!fork_limits(td, uid)) {
		sx_sunlock(&proctree_lock);
		static time_t fail_last;
		if (once_a_second(&fail_last))
			printf("maxproc limit exceeded by uid %i, please see tuning(7) and login.conf(5).\n", uid);
		sx_xunlock(&allproc_lock);
		vmspace_exitfree(p2);
		proc_free(p2);
		fork_single_end(p1, single);
		tsleep(&forksleep_chan, PUSER, "fork", hz / 2);
		return EAGAIN;
	}
	fork_enter_tables(p1, p2, flags);
	fork_copy_proc(td, p2);
	struct fork_shared sh = fork_share_or_copy(p1, p2, flags);
	// An alternate kernel stack of `pages` pages joins with the VM
	// system; every thread has the hosted machine's large stack.
	(void)pages;
	fork_copy_thread(td, p2, flags, sh);
	fork_peers(p1, p2, flags);
	fork_link_tree(p1, p2, flags);
	fork_start(p1, p2, flags);
	fork_single_end(p1, single);
	talvo_overflow_count = 0;
	*procp = p2;
	return 0;
}

int sys_fork(struct thread *td, struct nosys_args *)
{
	struct proc *p2;
	int error = fork1(td, RFFDG | RFPROC, 0, &p2);
	if (error == 0) {
		td->td_retval[0] = p2->p_pid;
		td->td_retval[1] = 0;
	}
	return error;
}

int sys_vfork(struct thread *td, struct nosys_args *)
{
	struct proc *p2;
	int error = fork1(td, RFFDG | RFPROC | RFPPWAIT | RFMEM, 0, &p2);
	if (error == 0) {
		td->td_retval[0] = p2->p_pid;
		td->td_retval[1] = 0;
	}
	return error;
}

int sys_rfork(struct thread *td, struct rfork_args *uap)
{
	int flags = (int)uap->flags;
	if (flags & RFKERNELONLY)
		return EINVAL;
	struct proc *p2;
	int error = fork1(td, flags, 0, &p2);
	if (error == 0) {
		td->td_retval[0] = p2 != nullptr ? p2->p_pid : 0;
		td->td_retval[1] = 0;
	}
	return error;
}

static void fork_trampoline(void *arg)
{
	struct thread *td = (struct thread *)arg;
	fork_exit(td->td_fork_func, td->td_fork_arg, td->td_frame);
}

void fork_set_start(struct thread *td, void (*func)(void *), void *arg)
{
	td->td_fork_func = func;
	td->td_fork_arg = arg;
	cpu_set_fork_handler(td, fork_trampoline, td);
}

// The first code of every new thread, entered from a switch that holds
// sched_lock.
void fork_exit(void (*callout)(void *), void *arg, struct trapframe *)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	td->td_oncpu = (uint8_t)curcpu;
	sched_lock.mtx_lock = td_lockword(td);
	struct thread *dead = PCPU_GET(deadthread);
	if (dead != nullptr) {
		PCPU_SET(deadthread, nullptr);
		thread_stash(dead);
	}
	mtx_unlock_spin(&sched_lock);
	callout(arg);
	if (p->p_flag & P_KTHREAD) {
		printf("Kernel thread \"%s\" (pid %d) exited prematurely.\n", p->p_comm, p->p_pid);
		kthread_exit(0);
	}
	hosted_user_mode(td);
}

static int sysctl_kern_randompid(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_wire_old_buffer(req, sizeof(int));
	if (error != 0)
		return error;
	sx_xlock(&allproc_lock);
	int pid = randompid;
	error = sysctl_handle_int(oidp, &pid, 0, req);
	if (error == 0 && req->newptr != nullptr)
		randompid = randompid_bound(pid);
	sx_xunlock(&allproc_lock);
	return error;
}

SYSCTL_PROC(_kern, OID_AUTO, randompid, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_kern_randompid, "I",
    "Random PID modulus");
SYSCTL_INT(_kern, OID_AUTO, lastpid, CTLFLAG_RD, &lastpid, 0, "Last used PID");
SYSCTL_INT(_kern, OID_AUTO, talvo_proc_overflow_percent, CTLFLAG_RW, &talvo_proc_overflow_percent, 0,
    "TALVO - Process table warning level");
SYSCTL_INT(_kern, OID_AUTO, talvo_hang_on_proc_overflow, CTLFLAG_RW, &talvo_hang_on_proc_overflow, 0,
    "TALVO - risk hangs on proc overflow");
