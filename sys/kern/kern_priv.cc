// Privilege checks: the superuser rule alone, until the full checks land.
#include "sys/errno.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/ucred.h"

int priv_check_cred(struct ucred *cred, int, int flags)
{
	uid_t uid = (flags & PRIV_RUID) ? cred->cr_ruid : cred->cr_uid;
	return uid == 0 ? 0 : EPERM;
}
int priv_check(struct thread *td, int priv) { return priv_check_cred(td->td_ucred, priv, 0); }
int suser(struct thread *td) { return priv_check(td, PRIV_ROOT); }
int suser_cred(struct ucred *cred, int flags) { return priv_check_cred(cred, PRIV_ROOT, flags); }
int suser_xxx(struct ucred *cred, struct proc *p, int flags)
{
	if (cred == nullptr)
		cred = p != nullptr ? p->p_ucred : nullptr;
	return cred == nullptr ? EPERM : suser_cred(cred, flags);
}
int securelevel_gt(struct ucred *, int) { return 0; }
int securelevel_ge(struct ucred *, int) { return 0; }
int cr_seeotheruids(struct ucred *, struct ucred *) { return 0; }
int cr_seeothergids(struct ucred *, struct ucred *) { return 0; }
int cr_cansee(struct ucred *, struct ucred *) { return 0; }
int cr_canseesocket(struct ucred *, struct socket *) { return 0; }
int cr_cansignal(struct ucred *cred, struct proc *p, int)
{
	struct ucred *t = p->p_ucred;
	if (cred->cr_ruid == t->cr_ruid || cred->cr_ruid == t->cr_svuid || cred->cr_uid == t->cr_ruid ||
	    cred->cr_uid == t->cr_svuid)
		return 0;
	return suser_cred(cred, 0);
}
int p_cansee(struct thread *, struct proc *) { return 0; }
int p_cansignal(struct thread *td, struct proc *p, int sig)
{
	return td->td_proc == p ? 0 : cr_cansignal(td->td_ucred, p, sig);
}
int p_cansched(struct thread *td, struct proc *p)
{
	return td->td_proc == p || td->td_ucred->cr_ruid == p->p_ucred->cr_ruid ? 0 : suser(td);
}
int p_candebug(struct thread *td, struct proc *p) { return td->td_proc == p ? 0 : suser(td); }
int p_canwait(struct thread *, struct proc *) { return 0; }
