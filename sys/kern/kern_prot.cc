// Credentials: reference-counted records that are never changed while
// shared, and the identity, process-group and session system calls.
#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sx.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/endian.h"

// Builds, shares and replaces the credentials processes run with, and serves the calls that read
// or change ids, groups, process group, session and login name. A credential counts its holders,
// and the set calls do not edit the installed one: they get a blank one before taking the process
// lock, then copy, change and install it under that lock. Threads hold their own reference in
// td_ucred, refreshed by cred_update_thread, so id queries read it without locking. Moves between
// groups and sessions run under proctree_lock held exclusively, with memory allocated beforehand.
MALLOC_DEFINE(M_CRED, "cred", "credentials");
MALLOC_DECLARE(M_PGRP);
MALLOC_DECLARE(M_SESSION);

// Returns a zeroed credential with one reference, owned by the caller. The allocation may sleep,
// so this must be called before any mutex is taken. The zeroing matters: crfree and the change
// functions read null uidinfo pointers as nothing to release.
struct ucred *crget(void)
{
	struct ucred *cr = (struct ucred *)malloc(sizeof(*cr), M_CRED, M_WAITOK | M_ZERO);
	cr->cr_ref = 1;
	// The mutex comes from a shared pool, chosen by the credential's address, so there is none to
	// destroy when the credential is freed.
	cr->cr_mtxp = mtx_pool_find(mtxpool_sleep, cr);
	mac_init_cred(cr);
	return cr;
}

// Returns its argument so that taking and storing a reference is one expression. The caller must
// already be sure that cr cannot be freed, by owning a reference or by holding the lock of the
// process that does.
struct ucred *crhold(struct ucred *cr)
{
	mtx_lock(cr->cr_mtxp);
	cr->cr_ref++;
	mtx_unlock(cr->cr_mtxp);
	return cr;
}

void crfree(struct ucred *cr)
{
	mtx_lock(cr->cr_mtxp);
	KASSERT(cr->cr_ref > 0, ("crfree: ref %u", cr->cr_ref));
	// The new count is kept in a local because, once the mutex is released, another holder may
	// drop the last reference and free cr.
	u_int left = --cr->cr_ref;
	mtx_unlock(cr->cr_mtxp);
	if (left != 0)
		return;
	// Only the last holder gets here, so no lock is needed. What crcopy and the change functions
	// acquired is given back: both uidinfo records and the prison.
	if (cr->cr_uidinfo != nullptr)
		uifree(cr->cr_uidinfo);
	if (cr->cr_ruidinfo != nullptr)
		uifree(cr->cr_ruidinfo);
	if (jailed(cr))
		prison_free(cr->cr_prison);
	mac_destroy_cred(cr);
	free(cr, M_CRED);
}

// A result of 0 stays true only for a caller that owns the single reference, since nobody else can
// then add one.
int crshared(struct ucred *cr)
{
	mtx_lock(cr->cr_mtxp);
	int shared = cr->cr_ref > 1;
	mtx_unlock(cr->cr_mtxp);
	return shared;
}

// Copies the identity of src into a fresh dest.
void crcopy(struct ucred *dest, struct ucred *src)
{
	// The pointers in dest are overwritten without releasing what they held, so dest must come
	// straight from crget. A used credential would leak its uidinfo and prison references.
	KASSERT(!crshared(dest), ("crcopy of a shared credential"));
	dest->cr_uid = src->cr_uid;
	dest->cr_ruid = src->cr_ruid;
	dest->cr_svuid = src->cr_svuid;
	dest->cr_ngroups = src->cr_ngroups;
	// Copies the full array and not just cr_ngroups entries, so dest matches src beyond the count
	// as well.
	for (int i = 0; i < NGROUPS; i++)
		dest->cr_groups[i] = src->cr_groups[i];
	dest->cr_rgid = src->cr_rgid;
	dest->cr_svgid = src->cr_svgid;
	dest->cr_uidinfo = src->cr_uidinfo;
	dest->cr_ruidinfo = src->cr_ruidinfo;
	dest->cr_prison = src->cr_prison;
	// Both credentials now point at the same records, so dest takes references of its own; crfree
	// will drop them separately for each.
	if (dest->cr_uidinfo != nullptr)
		uihold(dest->cr_uidinfo);
	if (dest->cr_ruidinfo != nullptr)
		uihold(dest->cr_ruidinfo);
	if (jailed(dest))
		prison_hold(dest->cr_prison);
	mac_copy_cred(src, dest);
}

// A private copy with one reference, which the caller may change until it is shared. It may sleep,
// through crget.
struct ucred *crdup(struct ucred *cr)
{
	struct ucred *newcr = crget();
	crcopy(newcr, cr);
	return newcr;
}

// Refreshes the thread's cached credential from its process's.
void cred_update_thread(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct ucred *cred = td->td_ucred;
	PROC_LOCK(p);
	// The process lock keeps p_ucred from being replaced and freed between reading the pointer and
	// adding the reference.
	td->td_ucred = crhold(p->p_ucred);
	PROC_UNLOCK(p);
	// The old reference is dropped after the unlock, because the last one also releases uidinfo,
	// prison and memory.
	if (cred != nullptr)
		crfree(cred);
}


// Fills the external form. Clearing it first keeps padding and unset members from carrying old
// memory along; the effective gid travels as the first group.
void cru2x(struct ucred *cr, struct xucred *xcr)
{
	bzero(xcr, sizeof(*xcr));
	xcr->cr_version = XUCRED_VERSION;
	xcr->cr_uid = cr->cr_uid;
	xcr->cr_ngroups = cr->cr_ngroups;
	for (int i = 0; i < NGROUPS; i++)
		xcr->cr_groups[i] = cr->cr_groups[i];
}

// Writes a fixed little-endian layout whatever the host's: version at 0, uid at 4, the 16-bit
// group count at 8 and the groups from 12. Group 2, for example, lies at 12 + 4 * 2 = 20. Bytes 10
// and 11 are padding and stay zero from the bzero.
void xucred_encode(const struct xucred *xcr, uint8_t out[XUCRED_SIZE])
{
	bzero(out, XUCRED_SIZE);
	le32enc(out, xcr->cr_version);
	le32enc(out + 4, xcr->cr_uid);
	le16enc(out + 8, (uint16_t)xcr->cr_ngroups);

	for (int i = 0; i < NGROUPS; i++)
		le32enc(out + 12 + 4 * i, xcr->cr_groups[i]);
	// The reserved pointer word at 76 stays zero.
}

// Identity changes on a credential that is not yet shared.

void change_euid(struct ucred *newcred, struct uidinfo *euip)
{
	newcred->cr_uid = euip->ui_uid;
	// The new record is held before the old one is released: if both are the same record,
	// releasing first could drop its last reference. The caller keeps its own reference to euip.
	uihold(euip);
	if (newcred->cr_uidinfo != nullptr)
		uifree(newcred->cr_uidinfo);
	newcred->cr_uidinfo = euip;
}

// Moves one process from the old real user's count to the new one's; no
// limit applies to an identity change.
void change_ruid(struct ucred *newcred, struct uidinfo *ruip)
{
	// The count changes at once, not when the credential is installed. This must therefore be
	// called only after the checks have passed, as nothing undoes it if newcred is dropped.
	if (newcred->cr_ruidinfo != nullptr)
		(void)chgproccnt(newcred->cr_ruidinfo, -1, 0);
	(void)chgproccnt(ruip, 1, 0);
	newcred->cr_ruid = ruip->ui_uid;
	uihold(ruip);
	if (newcred->cr_ruidinfo != nullptr)
		uifree(newcred->cr_ruidinfo);
	newcred->cr_ruidinfo = ruip;
}

void change_svuid(struct ucred *newcred, uid_t svuid) { newcred->cr_svuid = svuid; }
// The effective gid is stored as the first group, so this also changes what groupmember and
// sys_getgroups see.
void change_egid(struct ucred *newcred, gid_t egid) { newcred->cr_groups[0] = egid; }
void change_rgid(struct ucred *newcred, gid_t rgid) { newcred->cr_rgid = rgid; }
void change_svgid(struct ucred *newcred, gid_t svgid) { newcred->cr_svgid = svgid; }

// Marks the process as having changed its identity, which sys_issetugid reports. The set-id calls
// invoke it only where a value really differs, so setting an id to its present value does not mark
// the process.
void setsugid(struct proc *p)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	p->p_flag |= P_SUGID;
	// The p_stops settings are dropped at an identity change unless PF_ISUGID asks to keep them.
	if (!(p->p_pfsflags & PF_ISUGID))
		p->p_stops = 0;
}

// Includes the effective gid, as that is the first entry of the list, but not the real or saved
// gid.
int groupmember(gid_t gid, struct ucred *cred)
{
	for (int i = 0; i < cred->cr_ngroups; i++)
		if (cred->cr_groups[i] == gid)
			return 1;
	return 0;
}

// Identity system calls; none needs Giant.
int sys_getpid(struct thread *td, struct nosys_args *)
{
	// The parent's pid goes into the second return register. The lock is for p_pptr, which may
	// change when the parent exits; the process's own pid needs none.
	struct proc *p = td->td_proc;
	td->td_retval[0] = p->p_pid;
	PROC_LOCK(p);
	td->td_retval[1] = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
	PROC_UNLOCK(p);
	return 0;
}

int sys_getppid(struct thread *td, struct nosys_args *)
{
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	td->td_retval[0] = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
	PROC_UNLOCK(p);
	return 0;
}

int sys_getuid(struct thread *td, struct nosys_args *)
{
	// td_ucred is the thread's own reference to a credential that is not changed while shared, so
	// no lock is taken. The effective uid goes into the second register.
	td->td_retval[0] = (register_t)td->td_ucred->cr_ruid;
	td->td_retval[1] = (register_t)td->td_ucred->cr_uid;
	return 0;
}

int sys_geteuid(struct thread *td, struct nosys_args *)
{
	td->td_retval[0] = (register_t)td->td_ucred->cr_uid;
	return 0;
}

int sys_getgid(struct thread *td, struct nosys_args *)
{
	td->td_retval[0] = (register_t)td->td_ucred->cr_rgid;
	// The second register carries the effective gid, taken from the first group.
	td->td_retval[1] = (register_t)td->td_ucred->cr_groups[0];
	return 0;
}

int sys_getegid(struct thread *td, struct nosys_args *)
{
	td->td_retval[0] = (register_t)td->td_ucred->cr_groups[0];
	return 0;
}

// Process groups and sessions.

int sys_getpgrp(struct thread *td, struct nosys_args *)
{
	struct proc *p = td->td_proc;
	// The lock keeps p in its group while the id is read.
	PROC_LOCK(p);
	td->td_retval[0] = p->p_pgrp->pg_id;
	PROC_UNLOCK(p);
	return 0;
}

// The process a pid names for the queries (0: the caller), locked and
// visible to the caller.
static int query_target(struct thread *td, pid_t pid, struct proc **pp)
{
	struct proc *p;
	// The caller's own process skips the visibility check. On success the process is returned
	// locked and the caller unlocks it; on an error nothing stays locked and *pp is not set.
	if (pid == 0) {
		p = td->td_proc;
		PROC_LOCK(p);
	} else {
		p = pfind(pid);
		if (p == nullptr)
			return ESRCH;
		int error = p_cansee(td, p);
		if (error != 0) {
			PROC_UNLOCK(p);
			return error;
		}
	}
	*pp = p;
	return 0;
}

int sys_getpgid(struct thread *td, struct getpgid_args *uap)
{
	struct proc *p;
	int error = query_target(td, uap->pid, &p);
	if (error != 0)
		return error;
	td->td_retval[0] = p->p_pgrp->pg_id;
	PROC_UNLOCK(p);
	return 0;
}

int sys_getsid(struct thread *td, struct getsid_args *uap)
{
	struct proc *p;
	int error = query_target(td, uap->pid, &p);
	if (error != 0)
		return error;
	// The lock from query_target is still held, so the group and its session stay attached while
	// the id is read.
	td->td_retval[0] = p->p_pgrp->pg_session->s_sid;
	PROC_UNLOCK(p);
	return 0;
}

int sys_setsid(struct thread *td, struct nosys_args *)
{
	struct proc *p = td->td_proc;
	// Both are allocated before proctree_lock is taken, as the allocations may sleep, and are
	// released below if they are not used.
	struct pgrp *newpgrp = (struct pgrp *)malloc(sizeof(*newpgrp), M_PGRP, M_WAITOK | M_ZERO);
	struct session *newsess = (struct session *)malloc(sizeof(*newsess), M_SESSION, M_WAITOK | M_ZERO);
	int error = 0;

	sx_xlock(&proctree_lock);
	struct pgrp *pgrp = nullptr;
	// Refused for a group leader, and also when some other group still carries this pid as its id,
	// since the new group would need that same id. pgfind returns the group locked, hence the
	// unlock.
	if (p->p_pgrp->pg_id == p->p_pid || (pgrp = pgfind(p->p_pid)) != nullptr) {
		if (pgrp != nullptr)
			mtx_unlock(&pgrp->pg_mtx);
		error = EPERM;
	} else {
		(void)enterpgrp(p, p->p_pid, newpgrp, newsess);
		td->td_retval[0] = p->p_pid;
		// enterpgrp has taken over both structures. Clearing the pointers turns the frees below
		// into no-ops.
		newpgrp = nullptr;
		newsess = nullptr;
	}
	sx_xunlock(&proctree_lock);
	free(newpgrp, M_PGRP);
	free(newsess, M_SESSION);
	return error;
}

int sys_setpgid(struct thread *td, struct setpgid_args *uap)
{
	struct proc *curp = td->td_proc, *targp;
	pid_t pgid = uap->pgid;
	int error = 0;

	if (pgid < 0)
		return EINVAL;
	// Allocated in case a group has to be created. Each path that does not hand it to enterpgrp
	// frees it at done.
	struct pgrp *newpgrp = (struct pgrp *)malloc(sizeof(*newpgrp), M_PGRP, M_WAITOK | M_ZERO);
	sx_xlock(&proctree_lock);
	if (uap->pid != 0 && uap->pid != curp->p_pid) {
		if ((targp = pfind(uap->pid)) == nullptr) {
			error = ESRCH;
			goto done;
		}
		// Only the caller itself or a descendant may be moved; any other process gets the same
		// ESRCH as one that does not exist.
		if (!inferior(targp)) {
			PROC_UNLOCK(targp);
			error = ESRCH;
			goto done;
		}
		if ((error = p_cansee(td, targp)) != 0) {
			PROC_UNLOCK(targp);
			goto done;
		}
		if (targp->p_pgrp == nullptr || targp->p_pgrp->pg_session != curp->p_pgrp->pg_session) {
			PROC_UNLOCK(targp);
			error = EPERM;
			goto done;
		}
		// A child that has already done an exec can no longer be moved by its parent.
		if (targp->p_flag & P_EXEC) {
			PROC_UNLOCK(targp);
			error = EACCES;
			goto done;
		}
		// The process lock can go because proctree_lock, held exclusively, keeps the group and
		// session links read below from changing.
		PROC_UNLOCK(targp);
	} else
		targp = curp;
	// A session leader must stay in its own group, whoever asks.
	if (targp->p_pgrp->pg_session->s_leader == targp) {
		error = EPERM;
		goto done;
	}
	// A pgid of 0 means the target's own pid: for target 500, group 500 is joined, or created if
	// it does not exist.
	if (pgid == 0)
		pgid = targp->p_pid;
	{
		struct pgrp *pgrp = pgfind(pgid);
		if (pgrp == nullptr) {
			// A new group can only be named after the target itself; any other id without a group
			// is refused.
			if (pgid == targp->p_pid) {
				(void)enterpgrp(targp, pgid, newpgrp, nullptr);
				newpgrp = nullptr;
			} else
				error = EPERM;
		} else {
			// Already a member, so this succeeds without any change.
			if (pgrp == targp->p_pgrp) {
				mtx_unlock(&pgrp->pg_mtx);
				goto done;
			}
			// Joining another group requires it to be in the caller's session.
			if (pgrp->pg_id != targp->p_pid && pgrp->pg_session != curp->p_pgrp->pg_session) {
				mtx_unlock(&pgrp->pg_mtx);
				error = EPERM;
				goto done;
			}
			// Unlocked before the move; proctree_lock still keeps pgrp in place for enterthispgrp.
			mtx_unlock(&pgrp->pg_mtx);
			(void)enterthispgrp(targp, pgrp);
		}
	}
done:
	sx_xunlock(&proctree_lock);
	free(newpgrp, M_PGRP);
	return error;
}

// Login name of the session.

int sys_getlogin(struct thread *td, struct getlogin_args *uap)
{
	char login[MAXLOGNAME];
	struct proc *p = td->td_proc;
	u_int len = uap->namelen;
	// A larger request is cut to the size of the local buffer, so the copy out cannot read past
	// it.
	if (len > (u_int)MAXLOGNAME)
		len = MAXLOGNAME;
	PROC_LOCK(p);
	struct session *s = p->p_pgrp->pg_session;
	mtx_lock(&s->s_mtx);
	// Copied to the stack first because copyout may fault and sleep, which is not allowed with
	// these mutexes held.
	bcopy(s->s_login, login, sizeof(login));
	mtx_unlock(&s->s_mtx);
	PROC_UNLOCK(p);
	return copyout(login, uap->namebuf, len);
}

int sys_setlogin(struct thread *td, struct setlogin_args *uap)
{
	char login[MAXLOGNAME];
	struct proc *p = td->td_proc;
	// The name belongs to the whole session, so the change shows in each of its processes; that is
	// why it takes a privilege.
	int error = priv_check_cred(td->td_ucred, PRIV_PROC_SETLOGIN, PRIV_ALLOWJAIL);
	if (error != 0)
		return error;
	error = copyinstr(uap->namebuf, login, sizeof(login), nullptr);
	// A name that does not fit with its NUL in MAXLOGNAME bytes is reported as an invalid
	// argument.
	if (error == ENAMETOOLONG)
		return EINVAL;
	if (error != 0)
		return error;
	PROC_LOCK(p);
	struct session *s = p->p_pgrp->pg_session;
	mtx_lock(&s->s_mtx);
	bzero(s->s_login, sizeof(s->s_login));
	bcopy(login, s->s_login, sizeof(login));
	mtx_unlock(&s->s_mtx);
	PROC_UNLOCK(p);
	return 0;
}

// Groups.

int sys_getgroups(struct thread *td, struct getgroups_args *uap)
{
	struct ucred *cred = td->td_ucred;
	u_int ngrp = (u_int)cred->cr_ngroups;
	// A size of zero asks only for the count, and the group array is not touched.
	if (uap->gidsetsize == 0) {
		td->td_retval[0] = (register_t)ngrp;
		return 0;
	}
	// Too small a buffer is an error, not a cut list: with 5 groups, a size of 4 gives EINVAL.
	if (uap->gidsetsize < ngrp)
		return EINVAL;
	uint8_t buf[4 * NGROUPS];
	for (u_int i = 0; i < ngrp; i++)
		le32enc(buf + 4 * i, cred->cr_groups[i]);
	int error = copyout(buf, uap->gidset, 4 * ngrp);
	if (error == 0)
		td->td_retval[0] = (register_t)ngrp;
	return error;
}

int sys_setgroups(struct thread *td, struct setgroups_args *uap)
{
	struct proc *p = td->td_proc;
	u_int ngrp = uap->gidsetsize;
	// Checked as an unsigned number before the copy, so a negative size is refused too and buf
	// cannot overflow.
	if (ngrp > (u_int)NGROUPS)
		return EINVAL;
	uint8_t buf[4 * NGROUPS];
	gid_t groups[NGROUPS];
	int error = copyin(uap->gidset, buf, 4 * ngrp);
	if (error != 0)
		return error;
	for (u_int i = 0; i < ngrp; i++)
		groups[i] = le32dec(buf + 4 * i);

	// Made before the process lock since crget may sleep, and thrown away again if permission is
	// refused.
	struct ucred *newcred = crget();
	PROC_LOCK(p);
	struct ucred *oldcred = p->p_ucred;
	error = mac_check_proc_setgroups(p, oldcred, (int)ngrp, groups);
	if (error == 0)
		error = priv_check_cred(oldcred, PRIV_CRED_SETGROUPS, PRIV_ALLOWJAIL);
	if (error != 0) {
		PROC_UNLOCK(p);
		crfree(newcred);
		return error;
	}
	// Copied only now, under the process lock, so that the copy starts from the credential just
	// checked.
	crcopy(newcred, oldcred);
	if (ngrp == 0) {
		// Only the effective gid is left.
		newcred->cr_ngroups = 1;
	} else {
		// The first entry given becomes the effective gid. Entries past the new count keep their
		// old values but are not counted.
		for (u_int i = 0; i < ngrp; i++)
			newcred->cr_groups[i] = groups[i];
		newcred->cr_ngroups = (short)ngrp;
	}
	setsugid(p);
	p->p_ucred = newcred;
	PROC_UNLOCK(p);
	// Drops the reference the process held. Threads still using the old credential have their own
	// and keep it until cred_update_thread runs.
	crfree(oldcred);
	return 0;
}

// The set-id calls share one shape: the new credential and the uidinfo
// records are made before the process lock; under it the rule is checked
// against the current credential, a copy is changed and installed.

static constexpr uint32_t ID_KEEP = (uint32_t)-1;

// Carries one change from idchange_begin to idchange_end. The process is locked in between;
// newcred belongs to the change until it is installed, and oldcred is the process's current
// credential, borrowed under the lock.
struct idchange {
	struct proc *p;
	struct ucred *newcred, *oldcred;
};

// Returns with the process locked, so each caller must finish through idchange_end. Anything that
// may sleep, such as uifind, has to happen before this call.
static void idchange_begin(struct thread *td, struct idchange *c)
{
	c->p = td->td_proc;
	c->newcred = crget();
	PROC_LOCK(c->p);
	c->oldcred = c->p->p_ucred;
}

// Ends a change: on success installs the copy, else drops it.
static int idchange_end(struct idchange *c, int error, struct uidinfo *uip1, struct uidinfo *uip2)
{
	if (error == 0)
		c->p->p_ucred = c->newcred;
	PROC_UNLOCK(c->p);
	// Drops the references uifind gave the caller. A record that went into the credential has its
	// own from change_euid or change_ruid.
	if (uip1 != nullptr)
		uifree(uip1);
	if (uip2 != nullptr)
		uifree(uip2);
	// Exactly one credential is left over: the replaced one after a success, the unused copy after
	// a failure.
	crfree(error == 0 ? c->oldcred : c->newcred);
	return error;
}

// A change the id rules permit needs no privilege. Otherwise the old credential must hold priv,
// and that check's error becomes the result.
static int idchange_allowed(struct idchange *c, bool allowed, int priv)
{
	if (allowed)
		return 0;
	return priv_check_cred(c->oldcred, priv, PRIV_ALLOWJAIL);
}

int sys_setuid(struct thread *td, struct setuid_args *uap)
{
	uid_t uid = (uid_t)uap->uid;
	// Looked up before the process lock; idchange_end drops the reference whether or not the
	// change is made.
	struct uidinfo *uip = uifind(uid);
	struct idchange c;
	idchange_begin(td, &c);
	struct ucred *o = c.oldcred, *n = c.newcred;
	int error = mac_check_proc_setuid(c.p, o, uid);
	if (error == 0)
		error = idchange_allowed(&c, uid == o->cr_ruid || uid == o->cr_uid, PRIV_CRED_SETUID);
	if (error == 0) {
		crcopy(n, o);
		// All three ids end up as uid, for unprivileged callers too. With real 1001 and effective
		// and saved 0, setuid(1001) passes as the real uid and also turns the saved id into 1001,
		// so 0 can no longer be regained through it. The comparisons use the old credential, as n
		// is already changing.
		if (uid != o->cr_ruid) {
			change_ruid(n, uip);
			setsugid(c.p);
		}
		if (uid != o->cr_svuid) {
			change_svuid(n, uid);
			setsugid(c.p);
		}
		if (uid != o->cr_uid) {
			change_euid(n, uip);
			setsugid(c.p);
		}
	}
	return idchange_end(&c, error, uip, nullptr);
}

int sys_seteuid(struct thread *td, struct seteuid_args *uap)
{
	uid_t euid = (uid_t)uap->euid;
	struct uidinfo *euip = uifind(euid);
	struct idchange c;
	idchange_begin(td, &c);
	struct ucred *o = c.oldcred, *n = c.newcred;
	int error = mac_check_proc_seteuid(c.p, o, euid);
	// Changes only the effective uid and accepts the real or saved one without privilege. With
	// real 1001 and saved 0, a process can thus go to 1001 and back to 0.
	if (error == 0)
		error = idchange_allowed(&c, euid == o->cr_ruid || euid == o->cr_svuid, PRIV_CRED_SETEUID);
	if (error == 0) {
		crcopy(n, o);
		if (euid != o->cr_uid) {
			change_euid(n, euip);
			setsugid(c.p);
		}
	}
	return idchange_end(&c, error, euip, nullptr);
}

int sys_setgid(struct thread *td, struct setgid_args *uap)
{
	gid_t gid = (gid_t)uap->gid;
	struct idchange c;
	idchange_begin(td, &c);
	struct ucred *o = c.oldcred, *n = c.newcred;
	int error = mac_check_proc_setgid(c.p, o, gid);
	// Works as sys_setuid does for the three group ids. The supplementary groups after the first
	// stay as they are, and no uidinfo is involved because users alone are counted.
	if (error == 0)
		error = idchange_allowed(&c, gid == o->cr_rgid || gid == o->cr_groups[0], PRIV_CRED_SETGID);
	if (error == 0) {
		crcopy(n, o);
		if (gid != o->cr_rgid) {
			change_rgid(n, gid);
			setsugid(c.p);
		}
		if (gid != o->cr_svgid) {
			change_svgid(n, gid);
			setsugid(c.p);
		}
		if (gid != o->cr_groups[0]) {
			change_egid(n, gid);
			setsugid(c.p);
		}
	}
	return idchange_end(&c, error, nullptr, nullptr);
}

int sys_setegid(struct thread *td, struct setegid_args *uap)
{
	gid_t egid = (gid_t)uap->egid;
	struct idchange c;
	idchange_begin(td, &c);
	struct ucred *o = c.oldcred, *n = c.newcred;
	int error = mac_check_proc_setegid(c.p, o, egid);
	// Accepts the real or saved gid without privilege and replaces just the first group, so the
	// saved gid remains available for switching back.
	if (error == 0)
		error = idchange_allowed(&c, egid == o->cr_rgid || egid == o->cr_svgid, PRIV_CRED_SETEGID);
	if (error == 0) {
		crcopy(n, o);
		if (egid != o->cr_groups[0]) {
			change_egid(n, egid);
			setsugid(c.p);
		}
	}
	return idchange_end(&c, error, nullptr, nullptr);
}

int sys_setreuid(struct thread *td, struct setreuid_args *uap)
{
	uid_t ruid = (uid_t)uap->ruid, euid = (uid_t)uap->euid;
	// ID_KEEP leaves an id alone, so no record is looked up for it; idchange_end accepts the null
	// pointer.
	struct uidinfo *ruip = ruid != ID_KEEP ? uifind(ruid) : nullptr;
	struct uidinfo *euip = euid != ID_KEEP ? uifind(euid) : nullptr;
	struct idchange c;
	idchange_begin(td, &c);
	struct ucred *o = c.oldcred, *n = c.newcred;
	// Judged against the old ids, so both values may be exchanged in one call: real 1001 with
	// effective and saved 1002 may become real 1002 and effective 1001.
	bool ok = (ruid == ID_KEEP || ruid == o->cr_ruid || ruid == o->cr_svuid) &&
	    (euid == ID_KEEP || euid == o->cr_uid || euid == o->cr_ruid || euid == o->cr_svuid);
	int error = mac_check_proc_setreuid(c.p, o, ruid, euid);
	if (error == 0)
		error = idchange_allowed(&c, ok, PRIV_CRED_SETREUID);
	if (error == 0) {
		crcopy(n, o);
		if (euid != ID_KEEP && o->cr_uid != euid) {
			change_euid(n, euip);
			setsugid(c.p);
		}
		if (ruid != ID_KEEP && o->cr_ruid != ruid) {
			change_ruid(n, ruip);
			setsugid(c.p);
		}
		// The saved uid follows the new effective one when a real uid was given or when real and
		// effective now differ. From real 1001, effective 0 and saved 0, setreuid(-1, 1001) keeps
		// saved 0, but setreuid(1001, 1001) sets it to 1001. This reads n, so it must come after
		// the two changes above.
		if ((ruid != ID_KEEP || n->cr_uid != n->cr_ruid) && n->cr_svuid != n->cr_uid) {
			change_svuid(n, n->cr_uid);
			setsugid(c.p);
		}
	}
	return idchange_end(&c, error, ruip, euip);
}

int sys_setregid(struct thread *td, struct setregid_args *uap)
{
	gid_t rgid = (gid_t)uap->rgid, egid = (gid_t)uap->egid;
	struct idchange c;
	idchange_begin(td, &c);
	struct ucred *o = c.oldcred, *n = c.newcred;
	bool ok = (rgid == ID_KEEP || rgid == o->cr_rgid || rgid == o->cr_svgid) &&
	    (egid == ID_KEEP || egid == o->cr_groups[0] || egid == o->cr_rgid || egid == o->cr_svgid);
	int error = mac_check_proc_setregid(c.p, o, rgid, egid);
	if (error == 0)
		error = idchange_allowed(&c, ok, PRIV_CRED_SETREGID);
	if (error == 0) {
		crcopy(n, o);
		if (egid != ID_KEEP && o->cr_groups[0] != egid) {
			change_egid(n, egid);
			setsugid(c.p);
		}
		if (rgid != ID_KEEP && o->cr_rgid != rgid) {
			change_rgid(n, rgid);
			setsugid(c.p);
		}
		// The same rule for the saved gid, with the first group as the effective gid; it too
		// depends on the changes already made to n.
		if ((rgid != ID_KEEP || n->cr_groups[0] != n->cr_rgid) && n->cr_svgid != n->cr_groups[0]) {
			change_svgid(n, n->cr_groups[0]);
			setsugid(c.p);
		}
	}
	return idchange_end(&c, error, nullptr, nullptr);
}

// A value given to setres*id must be one of the three current ones.
static bool one_of(uint32_t v, uint32_t a, uint32_t b, uint32_t c)
{
	return v == ID_KEEP || v == a || v == b || v == c;
}

int sys_setresuid(struct thread *td, struct setresuid_args *uap)
{
	uid_t ruid = (uid_t)uap->ruid, euid = (uid_t)uap->euid, suid = (uid_t)uap->suid;
	struct uidinfo *ruip = ruid != ID_KEEP ? uifind(ruid) : nullptr;
	struct uidinfo *euip = euid != ID_KEEP ? uifind(euid) : nullptr;
	struct idchange c;
	idchange_begin(td, &c);
	struct ucred *o = c.oldcred, *n = c.newcred;
	// Each value may be any of the three old ids, so unprivileged callers can permute them freely.
	// A single value outside the set makes the whole call need the privilege.
	bool ok = one_of(ruid, o->cr_ruid, o->cr_svuid, o->cr_uid) && one_of(euid, o->cr_ruid, o->cr_svuid, o->cr_uid) &&
	    one_of(suid, o->cr_ruid, o->cr_svuid, o->cr_uid);
	int error = mac_check_proc_setresuid(c.p, o, ruid, euid, suid);
	if (error == 0)
		error = idchange_allowed(&c, ok, PRIV_CRED_SETRESUID);
	if (error == 0) {
		crcopy(n, o);
		if (euid != ID_KEEP && o->cr_uid != euid) {
			change_euid(n, euip);
			setsugid(c.p);
		}
		if (ruid != ID_KEEP && o->cr_ruid != ruid) {
			change_ruid(n, ruip);
			setsugid(c.p);
		}
		// The saved uid is set only as asked and does not follow the effective one, unlike in
		// sys_setreuid.
		if (suid != ID_KEEP && o->cr_svuid != suid) {
			change_svuid(n, suid);
			setsugid(c.p);
		}
	}
	return idchange_end(&c, error, ruip, euip);
}

int sys_setresgid(struct thread *td, struct setresgid_args *uap)
{
	gid_t rgid = (gid_t)uap->rgid, egid = (gid_t)uap->egid, sgid = (gid_t)uap->sgid;
	struct idchange c;
	idchange_begin(td, &c);
	struct ucred *o = c.oldcred, *n = c.newcred;
	// The same test for groups, with the first group as the effective gid.
	bool ok = one_of(rgid, o->cr_rgid, o->cr_svgid, o->cr_groups[0]) &&
	    one_of(egid, o->cr_rgid, o->cr_svgid, o->cr_groups[0]) && one_of(sgid, o->cr_rgid, o->cr_svgid, o->cr_groups[0]);
	int error = mac_check_proc_setresgid(c.p, o, rgid, egid, sgid);
	if (error == 0)
		error = idchange_allowed(&c, ok, PRIV_CRED_SETRESGID);
	if (error == 0) {
		crcopy(n, o);
		if (egid != ID_KEEP && o->cr_groups[0] != egid) {
			change_egid(n, egid);
			setsugid(c.p);
		}
		if (rgid != ID_KEEP && o->cr_rgid != rgid) {
			change_rgid(n, rgid);
			setsugid(c.p);
		}
		if (sgid != ID_KEEP && o->cr_svgid != sgid) {
			change_svgid(n, sgid);
			setsugid(c.p);
		}
	}
	return idchange_end(&c, error, nullptr, nullptr);
}

// Copies out those of three ids whose address is given; every copy is
// tried, the first error is the result.
static int copyout_ids(uint32_t a, uvaddr_t ua, uint32_t b, uvaddr_t ub, uint32_t c, uvaddr_t uc)
{
	const uint32_t v[3] = {a, b, c};
	const uvaddr_t u[3] = {ua, ub, uc};
	int error = 0;
	for (int i = 0; i < 3; i++) {
		// A zero address means that the caller does not want this id.
		if (u[i] == 0)
			continue;
		uint8_t buf[4];
		le32enc(buf, v[i]);
		int e = copyout(buf, u[i], sizeof(buf));
		if (error == 0)
			error = e;
	}
	return error;
}

int sys_getresuid(struct thread *td, struct getresuid_args *uap)
{
	// All three ids come from one credential, so they are consistent with each other without a
	// lock.
	struct ucred *cr = td->td_ucred;
	return copyout_ids(cr->cr_ruid, uap->ruid, cr->cr_uid, uap->euid, cr->cr_svuid, uap->suid);
}

int sys_getresgid(struct thread *td, struct getresgid_args *uap)
{
	// The effective gid is the first group; the order of the pairs is real, effective, saved.
	struct ucred *cr = td->td_ucred;
	return copyout_ids(cr->cr_rgid, uap->rgid, cr->cr_groups[0], uap->egid, cr->cr_svgid, uap->sgid);
}

int sys_issetugid(struct thread *td, struct nosys_args *)
{
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	// Reports the mark left by setsugid as 0 or 1. None of the calls above clears it, so going
	// back to the earlier ids does not reset the answer.
	td->td_retval[0] = (p->p_flag & P_SUGID) ? 1 : 0;
	PROC_UNLOCK(p);
	return 0;
}

int sys___setugid(struct thread *, struct nosys_args *) { return ENOSYS; }
