// Credentials: reference-counted records that are never changed while
// shared, and the identity system calls that only read them.
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/ucred.h"

MALLOC_DEFINE(M_CRED, "cred", "credentials");

struct ucred *crget(void)
{
	struct ucred *cr = (struct ucred *)malloc(sizeof(*cr), M_CRED, M_WAITOK | M_ZERO);
	cr->cr_ref = 1;
	cr->cr_mtxp = mtx_pool_find(mtxpool_sleep, cr);
	return cr;
}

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
	u_int left = --cr->cr_ref;
	mtx_unlock(cr->cr_mtxp);
	if (left != 0)
		return;
	if (cr->cr_uidinfo != nullptr)
		uifree(cr->cr_uidinfo);
	if (cr->cr_ruidinfo != nullptr)
		uifree(cr->cr_ruidinfo);
	free(cr, M_CRED);
}

// Copies the identity of src into a fresh dest.
void crcopy(struct ucred *dest, struct ucred *src)
{
	dest->cr_uid = src->cr_uid;
	dest->cr_ruid = src->cr_ruid;
	dest->cr_svuid = src->cr_svuid;
	dest->cr_ngroups = src->cr_ngroups;
	for (int i = 0; i < NGROUPS; i++)
		dest->cr_groups[i] = src->cr_groups[i];
	dest->cr_rgid = src->cr_rgid;
	dest->cr_svgid = src->cr_svgid;
	dest->cr_uidinfo = src->cr_uidinfo;
	dest->cr_ruidinfo = src->cr_ruidinfo;
	dest->cr_prison = src->cr_prison;
	if (dest->cr_uidinfo != nullptr)
		uihold(dest->cr_uidinfo);
	if (dest->cr_ruidinfo != nullptr)
		uihold(dest->cr_ruidinfo);
}

// Refreshes the thread's cached credential from its process's.
void cred_update_thread(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct ucred *cred = td->td_ucred;
	PROC_LOCK(p);
	td->td_ucred = crhold(p->p_ucred);
	PROC_UNLOCK(p);
	if (cred != nullptr)
		crfree(cred);
}

// Identity system calls; none needs Giant.
int sys_getpid(struct thread *td, struct nosys_args *)
{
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
	td->td_retval[1] = (register_t)td->td_ucred->cr_groups[0];
	return 0;
}

int sys_getegid(struct thread *td, struct nosys_args *)
{
	td->td_retval[0] = (register_t)td->td_ucred->cr_groups[0];
	return 0;
}
