// Privilege checks, secure levels, and the checks of one process acting on
// another (see, signal, schedule, debug, wait for), each asking the MAC
// policies too.
#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/kernel.h"
#include "sys/mac.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

// Answers permission questions with an errno, where 0 means allowed. Questions of privilege end in
// priv_check_cred, where the jail can veto and then uid 0, the MAC policies or the policy engine
// can grant. The checks between processes ask the jail and MAC first; those for signalling,
// scheduling and debugging go on to visibility and matching ids, and fall back on a privilege when
// the ids differ. The p_ functions need the target's process lock held by the caller, and the
// integers below tune the rules at run time.
int securelevel = -1;
struct mtx securelevel_mtx;
MTX_SYSINIT(securelevel_lock, &securelevel_mtx, "securelevel mutex lock", MTX_DEF);

// Above 0, p_candebug refuses every request, even a process asking about itself.
int fips_level = -2;

// At 0, uid 0 loses its automatic grant in priv_check_cred, and root then depends on MAC or the
// policy engine like anyone else.
int suser_enabled = 1;
int unprivileged_proc_debug = 1;
int conservative_signals = 1;
int see_other_gids = 1;
int see_other_uids = 1;

// While this is null, policy_eng_check grants nothing.
const struct policy_eng_ops *policy_eng;

SYSCTL_NODE(_security, OID_AUTO, bsd, CTLFLAG_RW, nullptr, "BSD security policy");
SYSCTL_NODE(_security, OID_AUTO, talvo, CTLFLAG_RW, nullptr, "TALVO security policy");
SYSCTL_INT(_security_bsd, OID_AUTO, suser_enabled, CTLFLAG_RW, &suser_enabled, 0,
    "processes with uid 0 have privilege");
SYSCTL_INT(_security_bsd, OID_AUTO, unprivileged_proc_debug, CTLFLAG_RW, &unprivileged_proc_debug, 0,
    "Unprivileged processes may use process debugging facilities");
SYSCTL_INT(_security_bsd, OID_AUTO, conservative_signals, CTLFLAG_RW, &conservative_signals, 0,
    "Unprivileged processes prevented from sending certain signals to processes whose credentials have changed");
SYSCTL_INT(_security_bsd, OID_AUTO, see_other_gids, CTLFLAG_RW, &see_other_gids, 0,
    "Unprivileged processes may see subjects/objects with different real gid");
SYSCTL_INT(_security_bsd, OID_AUTO, see_other_uids, CTLFLAG_RW, &see_other_uids, 0,
    "Unprivileged processes may see subjects/objects with different real uid");

// The engine always judges the current process, whatever credential the
// caller passed.
static int policy_eng_check(int priv)
{
	if (policy_eng == nullptr)
		return EPERM;
	struct proc *p = curthread->td_proc;
	// The caller may already hold this lock: p_candebug, for one, can ask for a privilege while
	// its locked target is the current process. Locking only when needed avoids taking it twice,
	// and the lock is left as it was found.
	bool locked = PROC_LOCKED(p);
	if (!locked)
		PROC_LOCK(p);
	int error = EPERM;
	if ((p->p_flag2 & P2_POLICY_ENFORCE) && policy_eng->priv_grant(p, priv) == 0)
		error = 0;
	if (!locked)
		PROC_UNLOCK(p);
	return error;
}

// The jail's refusal is final, even for uid 0. After it the order only decides who grants first:
// one grant is enough, and the engine's answer is returned when the others gave none.
int priv_check_cred(struct ucred *cred, int priv, int flags)
{
	// PRIV_ALLOWJAIL is accepted and ignored: the jail's list alone decides.
	int error = prison_priv_check(cred, priv);
	if (error != 0)
		return error;
	// PRIV_RUID judges who started the program. A set-uid root program run by uid 1001 has cr_uid
	// 0 and cr_ruid 1001, so it passes the next test without the flag and not with it.
	uid_t uid = (flags & PRIV_RUID) ? cred->cr_ruid : cred->cr_uid;
	if (suser_enabled && uid == 0)
		return 0;
	if (mac_priv_grant(cred, priv) == 0)
		return 0;
	return policy_eng_check(priv);
}

int priv_check(struct thread *td, int priv) { return priv_check_cred(td->td_ucred, priv, 0); }

int suser(struct thread *td) { return priv_check(td, PRIV_ROOT); }

int suser_cred(struct ucred *cred, int flags) { return priv_check_cred(cred, PRIV_ROOT, flags); }

// A given cred wins over p, which only supplies its own credential when cred is null.
int suser_xxx(struct ucred *cred, struct proc *p, int flags)
{
	if (cred == nullptr && p == nullptr) {
		printf("suser_xxx(): THINK!\n");
		return EPERM;
	}
	if (cred == nullptr)
		cred = p->p_ucred;
	return suser_cred(cred, flags);
}

// The larger of the global level and the credential's jail level.
static int effective_securelevel(struct ucred *cred)
{
	int level = securelevel;
	// A jail can tighten the level but not loosen it: global 1 and jail 2 give 2, global 2 and
	// jail 0 give 2. A null credential gets the global level.
	if (cred != nullptr && jailed(cred)) {
		struct prison *pr = cred->cr_prison;
		mtx_lock(&pr->pr_mtx);
		if (pr->pr_securelevel > level)
			level = pr->pr_securelevel;
		mtx_unlock(&pr->pr_mtx);
	}
	return level;
}

// The result is a verdict, not a truth value: at level 1, securelevel_gt(cred, 0) gives EPERM, and
// at -1 it gives 0.
int securelevel_gt(struct ucred *cred, int level) { return effective_securelevel(cred) > level ? EPERM : 0; }

int securelevel_ge(struct ucred *cred, int level) { return effective_securelevel(cred) >= level ? EPERM : 0; }

// kern.securelevel: shows the effective level; levels only rise.
static int sysctl_kern_securelvl(SYSCTL_HANDLER_ARGS)
{
	struct ucred *cred = req->td != nullptr ? req->td->td_ucred : nullptr;
	int level = effective_securelevel(cred);
	// Copies the level out and, on a write, the new value into the local variable, so nothing is
	// stored before the test below.
	int error = sysctl_handle_int(oidp, &level, 0, req);
	if (error || req->newptr == nullptr)
		return error;
	// Writing the current level again is accepted. At an effective level of 1, writing 0 fails and
	// writing 2 passes.
	if (level < effective_securelevel(cred))
		return EPERM;
	// A jailed writer raises only its own prison's level; the global one stays as it is.
	if (cred != nullptr && jailed(cred)) {
		struct prison *pr = cred->cr_prison;
		mtx_lock(&pr->pr_mtx);
		pr->pr_securelevel = level;
		mtx_unlock(&pr->pr_mtx);
	} else {
		mtx_lock(&securelevel_mtx);
		securelevel = level;
		mtx_unlock(&securelevel_mtx);
	}
	return 0;
}
SYSCTL_PROC(_kern, KERN_SECURELVL, securelevel, CTLTYPE_INT | CTLFLAG_RW | CTLFLAG_PRISON, nullptr, 0,
    sysctl_kern_securelvl, "I", "Current secure level");

// Visibility.

int cr_seeotheruids(struct ucred *u1, struct ucred *u2)
{
	if (!see_other_uids && u1->cr_ruid != u2->cr_ruid) {
		// ESRCH rather than EPERM, so the caller can't tell a hidden process from one that doesn't
		// exist.
		if (priv_check_cred(u1, PRIV_SEEOTHERUIDS, 0) != 0)
			return ESRCH;
	}
	return 0;
}

int cr_seeothergids(struct ucred *u1, struct ucred *u2)
{
	if (see_other_gids) {
		return 0;
	}
	// One shared group is enough: any entry of u1's list that u2 belongs to makes u2 visible.
	for (int i = 0; i < u1->cr_ngroups; i++)
		if (groupmember(u1->cr_groups[i], u2))
			return 0;
	return priv_check_cred(u1, PRIV_SEEOTHERGIDS, 0) != 0 ? ESRCH : 0;
}

// Both tests must pass: a shared group does not make up for a uid that is hidden.
static int cr_seeother(struct ucred *u1, struct ucred *u2)
{
	int error = cr_seeotheruids(u1, u2);
	if (error == 0)
		error = cr_seeothergids(u1, u2);
	return error;
}

int cr_cansee(struct ucred *u1, struct ucred *u2)
{
	int error = prison_check(u1, u2);
	if (error == 0)
		error = mac_check_cred_visible(u1, u2);
	if (error != 0)
		return error;
	return cr_seeother(u1, u2);
}

int p_cansee(struct thread *td, struct proc *p)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	return cr_cansee(td->td_ucred, p->p_ucred);
}

int cr_canseesocket(struct ucred *cred, struct socket *so)
{
	// Jail and uid or gid refusals become ENOENT, as if there were no such socket, while a MAC
	// error is passed on unchanged.
	if (prison_check(cred, so->so_cred) != 0)
		return ENOENT;
	SOCKBUF_LOCK(&so->so_rcv);
	int error = mac_check_socket_visible(cred, so);
	SOCKBUF_UNLOCK(&so->so_rcv);
	if (error != 0)
		return error;
	return cr_seeother(cred, so->so_cred) != 0 ? ENOENT : 0;
}

// Signals an unprivileged sender may still send to a set-id process.
static bool sugid_signal_ok(int sig)
{
	// Signals not listed, such as SIGQUIT, need PRIV_SIGNAL_SUGID when conservative_signals is on.
	switch (sig) {
	case 0:
	case SIGHUP:
	case SIGINT:
	case SIGKILL:
	case SIGALRM:
	case SIGTERM:
	case SIGSTOP:
	case SIGTSTP:
	case 21:        // SIGTTIN
	case 22:        // SIGTTOU
	case SIGUSR1:
	case SIGUSR2:
		return true;
	default:
		return false;
	}
}

int cr_cansignal(struct ucred *cred, struct proc *p, int sig)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	struct ucred *t = p->p_ucred;
	int error = prison_check(cred, t);
	if (error == 0)
		error = mac_check_proc_signal(cred, p, sig);
	if (error != 0)
		return error;
	error = cr_seeother(cred, t);
	if (error != 0)
		return error;
	// This comes on top of the id match below: a sender with the same uid still needs the
	// privilege for an unlisted signal.
	if (conservative_signals && (p->p_flag & P_SUGID) && !sugid_signal_ok(sig)) {
		error = priv_check_cred(cred, PRIV_SIGNAL_SUGID, PRIV_ALLOWJAIL);
		if (error != 0)
			return error;
	}
	// The target's effective uid isn't compared. A set-uid root program started by uid 1001 has
	// real uid 1001, so that user can still signal it.
	if (cred->cr_ruid == t->cr_ruid || cred->cr_ruid == t->cr_svuid || cred->cr_uid == t->cr_ruid ||
	    cred->cr_uid == t->cr_svuid)
		return 0;
	return priv_check_cred(cred, PRIV_SIGNAL_DIFFCRED, PRIV_ALLOWJAIL);
}

// The shortcuts below return before cr_cansignal, so the jail, MAC and visibility checks are not
// asked for them.
int p_cansignal(struct thread *td, struct proc *p, int sig)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	if (td->td_proc == p)
		return 0;
	// Job control within a session needs no identity match.
	if (sig == SIGCONT && p->p_pgrp != nullptr && td->td_proc->p_pgrp != nullptr &&
	    p->p_pgrp->pg_session == td->td_proc->p_pgrp->pg_session)
		return 0;
	// The thread library's signals between processes of one leader.
	if (sig >= 32 && sig <= 35 && p->p_leader != nullptr && p->p_leader == td->td_proc->p_leader)
		return 0;
	return cr_cansignal(td->td_ucred, p, sig);
}

int p_cansched(struct thread *td, struct proc *p)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	if (td->td_proc == p)
		return 0;
	struct ucred *cred = td->td_ucred, *t = p->p_ucred;
	int error = prison_check(cred, t);
	if (error == 0)
		error = mac_check_proc_sched(cred, p);
	if (error != 0)
		return error;
	error = cr_seeother(cred, t);
	if (error != 0)
		return error;
	// Narrower than for signals: the target's saved uid doesn't count here.
	if (cred->cr_ruid == t->cr_ruid || cred->cr_uid == t->cr_ruid)
		return 0;
	return priv_check_cred(cred, PRIV_SCHED_DIFFCRED, PRIV_ALLOWJAIL) != 0 ? EPERM : 0;
}

// Every group of the target, its real and saved gid included, is one of
// the caller's.
static bool groups_subset(struct ucred *cred, struct ucred *t)
{
	// The direction matters: a target in groups 20 and 5 fails for a caller in 20 alone, while
	// extra groups of the caller do no harm.
	for (int i = 0; i < t->cr_ngroups; i++)
		if (!groupmember(t->cr_groups[i], cred))
			return false;
	return groupmember(t->cr_rgid, cred) && groupmember(t->cr_svgid, cred);
}

int p_candebug(struct thread *td, struct proc *p)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	if (fips_level > 0)
		return EPERM;
	// A kernel process has no executable.
	if (p->p_image == nullptr)
		return EPERM;
	// Verified execution marks some executables untraceable.
	if (p->p_textvp != nullptr && (p->p_textvp->v_vflag & VNODE_NO_DEBUG))
		return EPERM;
	struct ucred *cred = td->td_ucred, *t = p->p_ucred;
	int error;
	if (!unprivileged_proc_debug) {
		error = priv_check_cred(cred, PRIV_DEBUG_UNPRIV, PRIV_ALLOWJAIL);
		if (error != 0)
			return error;
	}
	// Placed after the tests above, so those bind a process debugging itself too.
	if (td->td_proc == p)
		return 0;
	error = prison_check(cred, t);
	if (error == 0)
		error = mac_check_proc_debug(cred, p);
	if (error != 0)
		return error;
	error = cr_seeother(cred, t);
	if (error != 0)
		return error;
	// The caller's effective uid must equal all three of the target's, so a target that could
	// switch back to another uid doesn't match.
	bool uid_subset = cred->cr_uid == t->cr_uid && cred->cr_uid == t->cr_svuid && cred->cr_uid == t->cr_ruid;
	if (!groups_subset(cred, t) || !uid_subset || (p->p_flag & P_SUGID)) {
		error = priv_check_cred(cred, PRIV_DEBUG_DIFFCRED, PRIV_ALLOWJAIL);
		if (error != 0)
			return error;
	}
	// Debugging init also needs a securelevel of 0 or less, whatever privilege the caller has.
	if (p == initproc) {
		error = securelevel_gt(cred, 0);
		if (error != 0)
			return error;
	}
	// Credentials and memory are changing during an exec, so the caller is told to try again.
	// Being last, this answer reaches only callers that passed the other checks.
	if (p->p_flag & P_INEXEC)
		return EAGAIN;
	return 0;
}

// No visibility or uid test, so a parent can still collect a child that has changed its uid.
int p_canwait(struct thread *td, struct proc *p)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	int error = prison_check(td->td_ucred, p->p_ucred);
	return error != 0 ? error : mac_check_proc_wait(td->td_ucred, p);
}
