// The access check and jail rule of the System V IPC facilities.
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/ipc.h"
#include "sys/jail.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/shm.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"

// Holds what the System V IPC facilities share: a jail gate, the permission check on an ipc_perm,
// module load and unload, fork and exit hooks for shared memory, event listeners and a limit on
// table sizes. A facility calls ipc_jail_check first and ipcperm once it has found its object; its
// module handler passes its init and fini functions to ipc_modevent. While a hook is null, its
// wrapper does nothing. An event starts in ipc_listener_note, whose EV_FLAG1 knote the attach,
// ready and detach functions recognise.
int jail_sysvipc_allowed = 0;
SYSCTL_INT(_security_jail, OID_AUTO, sysvipc_allowed, CTLFLAG_RW, &jail_sysvipc_allowed, 0,
    "Processes in jail can use System V IPC primitives");

int ipc_jail_check(struct thread *td)
{
	return jail_sysvipc_allowed == 0 && jailed(td->td_ucred) ? ENOSYS : 0;
}

// Ids are kept in 16 bits and compared as stored.
static bool id_is(uint32_t id, uint16_t stored) { return (uint16_t)id == stored; }

int ipcperm(struct thread *td, struct ipc_perm *perm, int request)
{
	struct ucred *cred = td->td_ucred;
	int mode = request;
	if (id_is(cred->cr_uid, perm->cuid) || id_is(cred->cr_uid, perm->uid)) {
		if (request & IPC_M)
			return 0;
	} else {
		if (request & IPC_M) {
			int error = priv_check(td, PRIV_ROOT);
			if (error != 0)
				return error;
		}
		// The request arrives as owner bits and is shifted to the group, then to the others.
		// Against mode 0640 a group member asking for 0400 tests 0040 and passes; a stranger tests
		// 0004 and is left with the privilege check.
		mode >>= 3;
		if (!groupmember(perm->gid, cred) && !groupmember(perm->cgid, cred))
			mode >>= 3;
	}
	mode &= 0777;
	if ((perm->mode & mode) == mode)
		return 0;
	return priv_check(td, PRIV_ROOT) == 0 ? 0 : EACCES;
}

void ipc_perm_init(struct thread *td, struct ipc_perm *perm, int32_t key, uint16_t mode)
{
	struct ucred *cred = td->td_ucred;
	perm->key = key;
	perm->cuid = perm->uid = (uint16_t)cred->cr_uid;
	perm->cgid = perm->gid = (uint16_t)cred->cr_groups[0];
	perm->mode = mode;
}

int ipc_modevent(int event, void (*init)(), int (*fini)(), struct syscall_helper_data *calls)
{
	switch (event) {
	case MOD_LOAD: {
		init();
		int error = syscall_helper_register(calls);
		if (error != 0)
			fini();
		return error;
	}
	case MOD_UNLOAD:
		return fini();
	case MOD_SHUTDOWN:
		return 0;
	default:
		return EINVAL;
	}
}

void (*shmfork_hook)(struct proc *p1, struct proc *p2);
void (*shmexit_hook)(struct vmspace *vm);

void shmfork(struct proc *p1, struct proc *p2)
{
	if (shmfork_hook != nullptr)
		shmfork_hook(p1, p2);
}

void shmexit(struct vmspace *vm)
{
	if (shmexit_hook != nullptr)
		shmexit_hook(vm);
}

int (*ipc_kevent_register)(struct knote *listener, struct kevent *kev);

int ipc_listener_attach(struct knote *kn, int *count, int max, struct knlist *list)
{
	if (kn->kn_flags & EV_FLAG1) {
		// An event knote the filter made.
		kn->kn_data = kn->kn_sdata;
		kn->kn_status &= ~KN_DETACHED;
		return 0;
	}
	// Adds before testing, so two listeners racing for the last place cannot both get in; a
	// refused one takes its count back.
	if (__atomic_add_fetch(count, 1, __ATOMIC_RELAXED) >= max) {
		__atomic_sub_fetch(count, 1, __ATOMIC_RELAXED);
		return ENOMEM;
	}
	kn->kn_flags |= EV_CLEAR;
	knlist_add(list, kn, 0);
	return 0;
}

void ipc_listener_detach(struct knote *kn, int *count, struct knlist *list)
{
	// An event knote was neither counted nor listed on attach, so both undo steps must be skipped
	// for it.
	if (kn->kn_flags & EV_FLAG1) {
		kn->kn_status |= KN_DETACHED;
		return;
	}
	knlist_remove(list, kn, 0);
	__atomic_sub_fetch(count, 1, __ATOMIC_RELAXED);
}

int ipc_knote_ready(struct knote *kn)
{
	if (!(kn->kn_flags & EV_FLAG1))
		return 0;
	kn->kn_fflags = kn->kn_sfflags;
	return 1;
}

void ipc_listener_note(struct knote *kn, int16_t filter, uint32_t ident, uint32_t event, int32_t data, int32_t key)
{
	struct kevent kev = {ident, filter, (uint16_t)(EV_ADD | EV_ENABLE | EV_ONESHOT | EV_FLAG1), event, data,
	    (uint32_t)key};
	if (ipc_kevent_register != nullptr)
		ipc_kevent_register(kn, &kev);
}

int ipc_table_fit(const char *tunable, int count, size_t entry, int per)
{
	// A table may take a sixteenth of vm_kmem_size, up to 65536 entries. With 16 MB and 100-byte
	// entries, 1048576 / 100 allows 10485.
	uint64_t most = vm_kmem_size / 16 / entry / (uint64_t)(per > 1 ? per : 1);
	if (most > 0x10000)
		most = 0x10000;
	if (most < 1)
		most = 1;
	if ((uint64_t)count <= most)
		return count;
	printf("kern.ipc.%s %d is out of range, using %d\n", tunable, count, (int)most);
	return (int)most;
}
