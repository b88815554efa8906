#ifndef _TESTS_SYS_KERN_KT_CRED_H_
#define _TESTS_SYS_KERN_KT_CRED_H_

// Running test code under another identity: the test's process takes a
// credential of its own, and the thread's cached one follows.
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/ucred.h"

// A credential with real, effective and saved uid `uid` (or the three
// given) and the single group gid.
inline struct ucred *kt_cred(uid_t ruid, uid_t euid, uid_t svuid, gid_t gid)
{
	struct ucred *cr = crget();
	cr->cr_uid = euid;
	cr->cr_ruid = ruid;
	cr->cr_svuid = svuid;
	cr->cr_ngroups = 1;
	cr->cr_groups[0] = gid;
	cr->cr_rgid = gid;
	cr->cr_svgid = gid;
	cr->cr_uidinfo = uifind(euid);
	cr->cr_ruidinfo = uifind(ruid);
	return cr;
}
inline struct ucred *kt_cred(uid_t uid) { return kt_cred(uid, uid, uid, uid); }

// Installs cr (its reference passes to the process) as the current
// process's credential, moving the process count as an identity change
// does; returns the previous credential with its reference.
inline struct ucred *kt_swap_cred(struct ucred *cr)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	struct ucred *old = p->p_ucred;
	p->p_ucred = cr;
	PROC_UNLOCK(p);
	(void)chgproccnt(old->cr_ruidinfo, -1, 0);
	(void)chgproccnt(cr->cr_ruidinfo, 1, 0);
	cred_update_thread(td);
	return old;
}

// Switches the current process to uid (0: a fresh superuser credential).
inline void kt_become(uid_t uid) { crfree(kt_swap_cred(kt_cred(uid))); }

// For the length of a block: the test's process runs with cr; whatever
// credential it has at the end (the block may change it) is replaced by the
// one it had before.
class kt_as_cred {
public:
	explicit kt_as_cred(struct ucred *cr) : saved_(kt_swap_cred(cr)) {}
	explicit kt_as_cred(uid_t uid) : kt_as_cred(kt_cred(uid)) {}
	~kt_as_cred() { crfree(kt_swap_cred(saved_)); }
	kt_as_cred(const kt_as_cred &) = delete;
	kt_as_cred &operator=(const kt_as_cred &) = delete;

private:
	struct ucred *saved_;
};

#endif
