// Pipes, POSIX semaphores and System V IPC objects: their labels and
// checks; and the checks of system-wide operations.
#include "security/mac/mac_internal.h"
#include "sys/errno.h"
#include "sys/mac.h"
#include "sys/pipe.h"
#include "sys/systm.h"
#include "sys/vnode.h"

// Gives pipes, semaphores and System V objects their policy labels and turns each access question
// into a walk over the loaded policies. A label is allocated and passed to the init slot, then
// filled by a create call, consulted by the checks, and destroyed with its pointer cleared. A
// check returns 0 at once when its enforcement switch is off, but label creation, copying and
// destruction run regardless, so labels exist if enforcement is switched on later. Among the
// system checks, mac_check_system_acct accepts a null vnode; swapon, swapoff and kld load read
// v_label from theirs and need a real one.
struct label *mac_pipe_label_alloc(void) { return MAC_LABEL_ALLOC(init_pipe_label); }

// The destroy slots run before the storage returns to the zone. The caller must drop its own
// pointer, as mac_destroy_pipe does.
void mac_pipe_label_free(struct label *label) { MAC_LABEL_FREE(destroy_pipe_label, label); }

// Overwrites the pointer in the pipe pair without freeing an old label, so call it once per pair,
// before mac_create_pipe.
void mac_init_pipe(struct pipepair *pp) { *pipepair_label(pp) = mac_pipe_label_alloc(); }

// The label pointer is reached by address so that it can be cleared after the free; a later use
// then meets null rather than freed storage.
void mac_destroy_pipe(struct pipepair *pp)
{
	struct label **slot = pipepair_label(pp);
	mac_pipe_label_free(*slot);
	*slot = nullptr;
}

void mac_copy_pipe_label(struct label *src, struct label *dest) { MAC_PERFORM(copy_pipe_label, src, dest); }

// Lets the policies fill the label of a new pair from its creator's credential. The label must
// already be set by mac_init_pipe, since it is passed on as it stands.
void mac_create_pipe(struct ucred *cred, struct pipepair *pp)
{
	MAC_PERFORM(create_pipe, cred, pp, *pipepair_label(pp));
}

// Relabels in two passes: first the policies are asked, then they are told. No relabel_pipe slot
// runs until the whole walk of checks has come out as 0, so a refusal stops the change for all of
// them.
int mac_pipe_label_set(struct ucred *cred, struct pipepair *pp, struct label *newlabel)
{
	struct label *pplabel = *pipepair_label(pp);
	// With enforcement off the question is skipped but the relabel below still happens.
	if (mac_enforce_pipe) {
		int error = 0;
		// If one policy answers EPERM and another EACCES, the walk still goes to the end and error
		// is EACCES.
		MAC_CHECK(check_pipe_relabel, cred, pp, pplabel, newlabel);
		if (error != 0)
			return error;
	}
	MAC_PERFORM(relabel_pipe, cred, pp, pplabel, newlabel);
	return 0;
}

// Defines mac_externalize_pipe_label and mac_internalize_pipe_label. Neither looks at
// mac_enforce_pipe, so label text can be read and parsed with enforcement off.
MAC_TEXT_ROUTINES(pipe, externalize_pipe_label, internalize_pipe_label)

#define PIPE mac_enforce_pipe

int mac_check_pipe_ioctl(struct ucred *cred, struct pipepair *pp, unsigned long cmd, void *data)
	MAC_CHECK_BODY(PIPE, check_pipe_ioctl, cred, pp, *pipepair_label(pp), cmd, data)

int mac_check_pipe_poll(struct ucred *cred, struct pipepair *pp)
	MAC_CHECK_BODY(PIPE, check_pipe_poll, cred, pp, *pipepair_label(pp))

int mac_check_pipe_read(struct ucred *cred, struct pipepair *pp)
	MAC_CHECK_BODY(PIPE, check_pipe_read, cred, pp, *pipepair_label(pp))

int mac_check_pipe_stat(struct ucred *cred, struct pipepair *pp)
	MAC_CHECK_BODY(PIPE, check_pipe_stat, cred, pp, *pipepair_label(pp))

int mac_check_pipe_write(struct ucred *cred, struct pipepair *pp)
	MAC_CHECK_BODY(PIPE, check_pipe_write, cred, pp, *pipepair_label(pp))

// ---- POSIX semaphores (no caller in this system).

void mac_init_posix_sem(struct ksem *, struct label **slot) { *slot = MAC_LABEL_ALLOC(init_posix_sem_label); }

// Takes the address of the owner's label pointer and leaves null there after the free.
void mac_destroy_posix_sem(struct label **slot)
{
	MAC_LABEL_FREE(destroy_posix_sem_label, *slot);
	*slot = nullptr;
}

// The caller passes the label, as nothing here looks one up from a ksem; it must be the one
// mac_init_posix_sem stored.
void mac_create_posix_sem(struct ucred *cred, struct ksem *ks, struct label *label)
{
	MAC_PERFORM(create_posix_sem, cred, ks, label);
}

// Read on each call, so a change made through sysctl applies from the next check on.
#define PSEM mac_enforce_posix_sem
int mac_check_posix_sem_destroy(struct ucred *cred, struct ksem *ks, struct label *label)
	MAC_CHECK_BODY(PSEM, check_posix_sem_destroy, cred, ks, label)
int mac_check_posix_sem_getvalue(struct ucred *cred, struct ksem *ks, struct label *label)
	MAC_CHECK_BODY(PSEM, check_posix_sem_getvalue, cred, ks, label)
int mac_check_posix_sem_open(struct ucred *cred, struct ksem *ks, struct label *label)
	MAC_CHECK_BODY(PSEM, check_posix_sem_open, cred, ks, label)
int mac_check_posix_sem_post(struct ucred *cred, struct ksem *ks, struct label *label)
	MAC_CHECK_BODY(PSEM, check_posix_sem_post, cred, ks, label)
int mac_check_posix_sem_unlink(struct ucred *cred, struct ksem *ks, struct label *label)
	MAC_CHECK_BODY(PSEM, check_posix_sem_unlink, cred, ks, label)
int mac_check_posix_sem_wait(struct ucred *cred, struct ksem *ks, struct label *label)
	MAC_CHECK_BODY(PSEM, check_posix_sem_wait, cred, ks, label)

// ---- System V IPC.

#define SYSV_LABEL(kind)                                                       \
	void mac_init_sysv_##kind(struct label **slot) { *slot = MAC_LABEL_ALLOC(init_sysv_##kind##_label); } \
	void mac_destroy_sysv_##kind(struct label **slot)                      \
	{                                                                      \
		MAC_LABEL_FREE(destroy_sysv_##kind##_label, *slot);            \
		*slot = nullptr;                                               \
	}                                                                      \
	void mac_cleanup_sysv_##kind(struct label *label) { MAC_PERFORM(cleanup_sysv_##kind, label); }
SYSV_LABEL(msgmsg)
SYSV_LABEL(msgqueue)
SYSV_LABEL(sem)
SYSV_LABEL(shm)

void mac_create_sysv_msgmsg(struct ucred *cred, struct msqid_kernel *msq, struct label *msqlabel,
    struct msg *msg, struct label *msglabel)
{
	// The policies see the queue's label along with the new message's, so a message label can
	// depend on both the credential and the queue.
	MAC_PERFORM(create_sysv_msgmsg, cred, msq, msqlabel, msg, msglabel);
}

void mac_create_sysv_msgqueue(struct ucred *cred, struct msqid_kernel *msq, struct label *msqlabel)
{
	MAC_PERFORM(create_sysv_msgqueue, cred, msq, msqlabel);
}

void mac_create_sysv_sem(struct ucred *cred, struct semid_kernel *sema, struct label *semalabel)
{
	// As with the other create calls no result comes back, so a policy cannot refuse the object
	// here; refusal belongs in a check such as mac_check_sysv_semget.
	MAC_PERFORM(create_sysv_sem, cred, sema, semalabel);
}

void mac_create_sysv_shm(struct ucred *cred, struct shmid_kernel *shm, struct label *shmlabel)
{
	MAC_PERFORM(create_sysv_shm, cred, shm, shmlabel);
}

// Messages, semaphores and shared memory each have their own switch, so setting
// mac_enforce_sysv_shm to 0 silences the four shm checks and leaves the msg and sem checks active.
#define MSG mac_enforce_sysv_msg
#define SEM mac_enforce_sysv_sem
#define SHM mac_enforce_sysv_shm
int mac_check_sysv_msgmsq(struct ucred *cred, struct msg *msg, struct label *msglabel, struct msqid_kernel *msq,
    struct label *msqlabel) MAC_CHECK_BODY(MSG, check_sysv_msgmsq, cred, msg, msglabel, msq, msqlabel)
int mac_check_sysv_msgrcv(struct ucred *cred, struct msg *msg, struct label *msglabel)
	MAC_CHECK_BODY(MSG, check_sysv_msgrcv, cred, msg, msglabel)
int mac_check_sysv_msgrmid(struct ucred *cred, struct msg *msg, struct label *msglabel)
	MAC_CHECK_BODY(MSG, check_sysv_msgrmid, cred, msg, msglabel)
int mac_check_sysv_msqctl(struct ucred *cred, struct msqid_kernel *msq, struct label *msqlabel, int cmd)
	MAC_CHECK_BODY(MSG, check_sysv_msqctl, cred, msq, msqlabel, cmd)
int mac_check_sysv_msqget(struct ucred *cred, struct msqid_kernel *msq, struct label *msqlabel)
	MAC_CHECK_BODY(MSG, check_sysv_msqget, cred, msq, msqlabel)
int mac_check_sysv_msqrcv(struct ucred *cred, struct msqid_kernel *msq, struct label *msqlabel)
	MAC_CHECK_BODY(MSG, check_sysv_msqrcv, cred, msq, msqlabel)
int mac_check_sysv_msqsnd(struct ucred *cred, struct msqid_kernel *msq, struct label *msqlabel)
	MAC_CHECK_BODY(MSG, check_sysv_msqsnd, cred, msq, msqlabel)
int mac_check_sysv_semctl(struct ucred *cred, struct semid_kernel *sema, struct label *semalabel, int cmd)
	MAC_CHECK_BODY(SEM, check_sysv_semctl, cred, sema, semalabel, cmd)
int mac_check_sysv_semget(struct ucred *cred, struct semid_kernel *sema, struct label *semalabel)
	MAC_CHECK_BODY(SEM, check_sysv_semget, cred, sema, semalabel)
int mac_check_sysv_semop(struct ucred *cred, struct semid_kernel *sema, struct label *semalabel,
    size_t accesstype) MAC_CHECK_BODY(SEM, check_sysv_semop, cred, sema, semalabel, accesstype)
int mac_check_sysv_shmat(struct ucred *cred, struct shmid_kernel *shm, struct label *shmlabel, int shmflg)
	MAC_CHECK_BODY(SHM, check_sysv_shmat, cred, shm, shmlabel, shmflg)
int mac_check_sysv_shmctl(struct ucred *cred, struct shmid_kernel *shm, struct label *shmlabel, int cmd)
	MAC_CHECK_BODY(SHM, check_sysv_shmctl, cred, shm, shmlabel, cmd)
int mac_check_sysv_shmdt(struct ucred *cred, struct shmid_kernel *shm, struct label *shmlabel)
	MAC_CHECK_BODY(SHM, check_sysv_shmdt, cred, shm, shmlabel)
int mac_check_sysv_shmget(struct ucred *cred, struct shmid_kernel *shm, struct label *shmlabel, int shmflg)
	MAC_CHECK_BODY(SHM, check_sysv_shmget, cred, shm, shmlabel, shmflg)

// ---- System operations.

#define SYS mac_enforce_system
int mac_check_system_acct(struct ucred *cred, struct vnode *vp)
	MAC_CHECK_BODY(SYS, check_system_acct, cred, vp, vp != nullptr ? vp->v_label : nullptr)
int mac_check_system_nfsd(struct ucred *cred) MAC_CHECK_BODY(SYS, check_system_nfsd, cred)
int mac_check_system_reboot(struct ucred *cred, int howto) MAC_CHECK_BODY(SYS, check_system_reboot, cred, howto)
int mac_check_system_settime(struct ucred *cred) MAC_CHECK_BODY(SYS, check_system_settime, cred)
int mac_check_system_swapon(struct ucred *cred, struct vnode *vp)
	MAC_CHECK_BODY(SYS, check_system_swapon, cred, vp, vp->v_label)
int mac_check_system_swapoff(struct ucred *cred, struct vnode *vp)
	MAC_CHECK_BODY(SYS, check_system_swapoff, cred, vp, vp->v_label)
int mac_check_system_sysctl(struct ucred *cred, struct sysctl_oid *oidp, void *arg1, int arg2,
    struct sysctl_req *req) MAC_CHECK_BODY(SYS, check_system_sysctl, cred, oidp, arg1, arg2, req)
int mac_check_sysarch_ioperm(struct ucred *cred) MAC_CHECK_BODY(SYS, check_sysarch_ioperm, cred)
int mac_check_kenv_dump(struct ucred *cred) MAC_CHECK_BODY(SYS, check_kenv_dump, cred)
int mac_check_kenv_get(struct ucred *cred, char *name) MAC_CHECK_BODY(SYS, check_kenv_get, cred, name)
int mac_check_kenv_set(struct ucred *cred, char *name, char *value)
	MAC_CHECK_BODY(SYS, check_kenv_set, cred, name, value)
int mac_check_kenv_unset(struct ucred *cred, char *name) MAC_CHECK_BODY(SYS, check_kenv_unset, cred, name)
int mac_check_kld_load(struct ucred *cred, struct vnode *vp)
	MAC_CHECK_BODY(mac_enforce_kld, check_kld_load, cred, vp, vp->v_label)
int mac_check_kld_stat(struct ucred *cred) MAC_CHECK_BODY(mac_enforce_kld, check_kld_stat, cred)
int mac_check_kld_unload(struct ucred *cred) MAC_CHECK_BODY(mac_enforce_kld, check_kld_unload, cred)
