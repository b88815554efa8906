// System V semaphore sets: vectors of operations applied whole or not at
// all, the undo records that put a process's changes back at its exit, and
// the listener list of the EVFILT_SYSVSEM filter. The sets share one array
// of semaphores, each set a contiguous run, kept packed.
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sem.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"

// The system calls find a set by its slot in a fixed table, check the caller's rights, and work on
// the set's run of semaphores under that slot's mutex. An operation that cannot proceed sleeps on
// the set's record, and whoever changes a value or removes the set wakes the sleepers to look
// again. Changes made with SEM_UNDO are also noted per process, and the process_exit handler
// applies those notes. Where both mutexes are held, the slot's is taken first and sem_mtx second.
// The tables are built at module load, and unloading is refused while a semaphore is allocated.
SYSCTL_DECL(_kern_ipc);
MALLOC_DEFINE(M_SEM, "sem", "SVID compatible semaphores");

// The eighth value follows from the seventh: 92 is 12 + 8 * 10, the relation seminfo_sane() keeps
// between semusz and semume.
struct seminfo seminfo = {30, 10, 60, 30, 60, 100, 10, 92, 32767, 16384, 64};

namespace {

struct sem {
	uint16_t semval;
	int32_t sempid;
	uint16_t semncnt;   // waiting for an increase
	uint16_t semzcnt;   // waiting for zero
};

} // namespace

// Outside the file's namespace: the MAC entry points take it.
struct semid_kernel {
	// One slot of the set table. The slot is in use while SEM_ALLOC is set in the mode. base is
	// null once a set is removed, and it moves down when a set lower in the array goes, so read it
	// again after any sleep.
	struct semid_ds u;
	struct sem *base;
	struct label *label;
};

namespace {

// An entry names its set by slot, not by identifier, so it cannot tell one set from the next one
// in that slot. That is why semrmid() has to drop the entries of a slot it frees.
struct undo_ent {
	int16_t un_adjval;
	uint16_t un_num;
	int32_t un_id;      // the set's slot
};

// un_ent points at this record's fixed share of semu_ents, set once in seminit(). Only the first
// un_cnt entries count, in no particular order.
struct sem_undo {
	struct sem_undo *un_next;   // in the active list
	struct proc *un_proc;       // null: free
	int16_t un_cnt;
	struct undo_ent *un_ent;
};

struct sem *sem;
struct semid_kernel *sema;
// One mutex for each slot, at the same index as in sema. It is also the mutex that a waiting semop
// releases while it sleeps.
struct mtx *sema_mtx;
struct sem_undo *semu;
struct undo_ent *semu_ents;
struct sem_undo *semu_list;
struct mtx sem_mtx;          // the undo pool and its active list
// Semaphores in use, and so the index where the next set's run begins, since the runs are packed
// from 0.
int semtot;
// The sizes the tables were built with. Loops and bounds go by these, not by seminfo.
int semmni_loaded, semmns_loaded, semmnu_loaded, semume_loaded;
eventhandler_tag semexit_tag;

struct knlist sem_klist;
struct mtx sem_klist_mtx;
int sem_kqlisteners;


int32_t now() { return (int32_t)time_second; }

// The limits as they apply: a semaphore holds 16 bits and an undo entry
// 15 and a sign, whatever the writable settings were set to.
int semvmx() { return seminfo.semvmx < 0xffff ? seminfo.semvmx : 0xffff; }
int semaem() { return seminfo.semaem < 0x7fff ? seminfo.semaem : 0x7fff; }

// An entry of kern.ipc.sema, and the record IPC_STAT copies: the run's
// handle is its first semaphore's index + 1.
struct semid_ds user_record(const struct semid_kernel *s)
{
	struct semid_ds u = s->u;
	// The 1 added keeps 0 free to mean no run: a set starting at sem[0] shows 1, and a freed slot
	// shows 0.
	u.sem_base = s->base != nullptr ? (uint32_t)(s->base - sem) + 1u : 0u;
	return u;
}

// Returns 0 when the identifier is good, despite the name, and EINVAL otherwise. The sequence
// number tells a set from an earlier one in the same slot, because sys_semget() advances it for
// each new set.
int semvalid(int semid, const struct semid_kernel *s)
{
	return (s->u.sem_perm.mode & SEM_ALLOC) == 0 || s->u.sem_perm.seq != ipcid_to_seq(semid) ? EINVAL : 0;
}

struct sem_undo *semu_find(struct proc *p)
{
	for (struct sem_undo *u = semu_list; u != nullptr; u = u->un_next)
		if (u->un_proc == p)
			return u;
	return nullptr;
}

void semu_unlink(struct sem_undo *suptr)
{
	for (struct sem_undo **pp = &semu_list; *pp != nullptr; pp = &(*pp)->un_next)
		if (*pp == suptr) {
			*pp = suptr->un_next;
			return;
		}
}

// Takes a free record for the process and links it into the active list; under sem_mtx. If none is
// free, it reclaims one whose entries have all been removed and scans again, so the second pass
// finds the record just released. Null means that every record still holds an entry.
struct sem_undo *semu_alloc(struct proc *p)
{
	for (int attempt = 0; attempt < 2; attempt++) {
		for (int i = 0; i < semmnu_loaded; i++) {
			struct sem_undo *u = &semu[i];
			if (u->un_proc == nullptr) {
				u->un_proc = p;
				u->un_cnt = 0;
				u->un_next = semu_list;
				semu_list = u;
				return u;
			}
		}
		// Reclaim the first record that holds nothing.
		struct sem_undo *empty = nullptr;
		for (struct sem_undo *u = semu_list; u != nullptr; u = u->un_next)
			if (u->un_cnt == 0) {
				empty = u;
				break;
			}
		if (empty == nullptr)
			return nullptr;
		semu_unlink(empty);
		empty->un_proc = nullptr;
	}
	return nullptr;
}

// Fills the gap with the last entry, so order is not kept: removing entry 0 of 3 moves entry 2
// into its place. A loop that removes at i must look at i again before moving on.
void undo_remove(struct sem_undo *u, int i)
{
	u->un_cnt--;
	if (i < u->un_cnt)
		u->un_ent[i] = u->un_ent[u->un_cnt];
}

// Adds adjval to the caller's undo entry of (slot, semnum); under sem_mtx.
int semundo_adjust(struct thread *td, struct sem_undo **supptr, int slot, int semnum, int adjval)
{
	struct proc *p = td->td_proc;
	struct sem_undo *u = *supptr;
	// The record found is kept in the caller's pointer, so a vector with several undo operations
	// searches the list once.
	if (u == nullptr)
		*supptr = u = semu_find(p);
	if (u == nullptr) {
		if (adjval == 0)
			return 0;
		*supptr = u = semu_alloc(p);
		if (u == nullptr)
			return ENOSPC;
	}
	for (int i = 0; i < u->un_cnt; i++) {
		struct undo_ent *e = &u->un_ent[i];
		if (e->un_id != slot || e->un_num != semnum)
			continue;
		if (adjval != 0) {
			// The bound is checked before the store, so ERANGE leaves the entry as it was. An
			// entry that returns to zero is dropped: +2 adjusted by -2 frees its place for another
			// semaphore.
			int sum = e->un_adjval + adjval;
			if (sum > semaem() || sum < -semaem())
				return ERANGE;
			e->un_adjval = (int16_t)sum;
			if (sum != 0)
				return 0;
		}
		undo_remove(u, i);
		return 0;
	}
	if (adjval == 0)
		return 0;
	if (adjval > semaem() || adjval < -semaem())
		return ERANGE;
	// The limit is on distinct semaphores for one process. More operations on a semaphore already
	// listed take no further entry.
	if (u->un_cnt >= semume_loaded)
		return EINVAL;
	struct undo_ent *e = &u->un_ent[u->un_cnt++];
	e->un_adjval = (int16_t)adjval;
	e->un_num = (uint16_t)semnum;
	e->un_id = slot;
	return 0;
}

// Drops the undo entries of a slot (semnum -1: of every semaphore); under sem_mtx.
void semundo_clear(int slot, int semnum)
{
	for (struct sem_undo *u = semu_list; u != nullptr; u = u->un_next)
		for (int i = 0; i < u->un_cnt;) {
			struct undo_ent *e = &u->un_ent[i];
			if (e->un_id == slot && (semnum == -1 || e->un_num == semnum))
				undo_remove(u, i);
			else
				i++;
		}
}

// Notes on the listener list: event bits, the slot in bits 28-20, a pid in 19-0.
void sem_post(uint32_t event, int slot, pid_t pid)
{
	// Slot 3 and pid 100 give 0x00300064 plus the event bits. filt_sysvsemevent() takes the word
	// apart with the same shifts and masks.
	uint32_t hint = event | (((uint32_t)slot << 20) & 0x1ff00000u) | ((uint32_t)pid & 0xfffffu);
	KNOTE_UNLOCKED(&sem_klist, (long)hint);
}

} // namespace

int sys_semget(struct thread *td, struct semget_args *uap)
{
	int error = ipc_jail_check(td);
	if (error != 0)
		return error;
	const int key = uap->key, nsems = uap->nsems, flags = uap->semflg;
	int ix = -1;
	if (key != IPC_PRIVATE) {
		for (int i = 0; i < semmni_loaded; i++)
			if ((sema[i].u.sem_perm.mode & SEM_ALLOC) && sema[i].u.sem_perm.key == key) {
				ix = i;
				break;
			}
		// For an existing set nsems is only an upper check: 0 accepts any size, and asking for
		// more than the set holds is EINVAL. Permission is checked before size and before
		// IPC_EXCL, so a caller without rights gets the permission error first.
		if (ix >= 0) {
			struct semid_kernel *s = &sema[ix];
			if ((error = ipcperm(td, &s->u.sem_perm, flags & 0700)) != 0)
				return error;
			if (nsems > 0 && nsems > s->u.sem_nsems)
				return EINVAL;
			if ((flags & (IPC_CREAT | IPC_EXCL)) == (IPC_CREAT | IPC_EXCL))
				return EEXIST;
			if ((error = mac_check_sysv_semget(td->td_ucred, s, s->label)) != 0)
				return error;
			td->td_retval[0] = ixseq_to_ipcid(ix, s->u.sem_perm);
			return 0;
		}
		if (!(flags & IPC_CREAT))
			return ENOENT;
	}
	// semmsl can be changed while running, so the 16 bits of sem_nsems are a bound of their own.
	if (nsems <= 0 || nsems > seminfo.semmsl || nsems > 0xffff)
		return EINVAL;
	// Packing leaves all the free semaphores in one run at the end, so one subtraction decides.
	// With 60 built and 50 in use, a request for 10 fits and one for 11 is ENOSPC.
	if (nsems > semmns_loaded - semtot)
		return ENOSPC;
	for (int i = 0; i < semmni_loaded; i++)
		if (!(sema[i].u.sem_perm.mode & SEM_ALLOC)) {
			ix = i;
			break;
		}
	if (ix < 0)
		return ENOSPC;
	struct semid_kernel *s = &sema[ix];
	mtx_lock(&sema_mtx[ix]);
	ipc_perm_init(td, &s->u.sem_perm, key, (uint16_t)((flags & 0x41ff) | SEM_ALLOC));
	// Identifiers of a set that held this slot before stop matching here, so semvalid() turns them
	// away.
	ipc_seq_advance(&s->u.sem_perm);
	s->u.sem_nsems = (uint16_t)nsems;
	s->u.sem_otime = 0;
	s->u.sem_ctime = now();
	s->base = &sem[semtot];
	semtot += nsems;
	for (int i = 0; i < nsems; i++)
		s->base[i] = {};
	mac_create_sysv_sem(td->td_ucred, s, s->label);
	td->td_retval[0] = ixseq_to_ipcid(ix, s->u.sem_perm);
	mtx_unlock(&sema_mtx[ix]);
	PROC_LOCK(td->td_proc);
	pid_t pid = td->td_proc->p_pid;
	PROC_UNLOCK(td->td_proc);
	sem_post(NOTE_IPC_CREATE, ix, pid);
	return 0;
}

namespace {

// Reverses the first n operations of a vector.
void semop_reverse(struct semid_kernel *s, const struct sembuf *sops, int n)
{
	// Subtracting the operation undoes it: -3 took 5 to 2, and 2 - (-3) is 5 again. Zero
	// operations change nothing either way.
	for (int j = n - 1; j >= 0; j--)
		s->base[sops[j].sem_num].semval = (uint16_t)(s->base[sops[j].sem_num].semval - sops[j].sem_op);
}

constexpr int SMALL_SOPS = 8;

} // namespace

namespace {

// The vector on a locked, valid set: applied whole, or waited for, or an error.
int semop_locked(struct thread *td, int semid, int ix, struct sembuf *sops, int nsops)
{
	struct semid_kernel *s = &sema[ix];
	struct mtx *m = &sema_mtx[ix];
	int error = 0;
	int need = 0;
	bool undo = false;
	// The whole vector is checked before any value changes. Waiting for zero needs read permission
	// and a change needs write permission, so a mixed vector needs both.
	for (int i = 0; i < nsops; i++) {
		if (sops[i].sem_num >= s->u.sem_nsems) {
			error = EFBIG;
			return error;
		}
		if ((sops[i].sem_flg & SEM_UNDO) && sops[i].sem_op != 0)
			undo = true;
		need |= sops[i].sem_op == 0 ? IPC_R : IPC_W;
	}
	if ((error = ipcperm(td, &s->u.sem_perm, need)) != 0)
		return error;
	if ((error = mac_check_sysv_semop(td->td_ucred, s, s->label, (size_t)need)) != 0)
		return error;
	bool do_wakeup;
	// Each pass tries the vector from the start, in order, so later operations see the effect of
	// earlier ones. With values 1 and 0 and a -1 on each, the first succeeds and the second
	// blocks. The first is then put back to 1 before the thread sleeps, so no partly applied
	// vector is left for others to see.
	for (;;) {
		// Cleared for each pass, since the changes that set it in a blocked pass have been
		// reversed.
		do_wakeup = false;
		int i;
		struct sembuf *blocked = nullptr;
		for (i = 0; i < nsops; i++) {
			struct sembuf *op = &sops[i];
			struct sem *sp = &s->base[op->sem_num];
			int v = sp->semval;
			if (op->sem_op < 0) {
				if (v + op->sem_op < 0) {
					blocked = op;
					break;
				}
				sp->semval = (uint16_t)(v + op->sem_op);
				if (sp->semval == 0 && sp->semzcnt > 0)
					do_wakeup = true;
			} else if (op->sem_op == 0) {
				if (v != 0) {
					blocked = op;
					break;
				}
			} else {
				if (v + op->sem_op > semvmx()) {
					error = ERANGE;
					break;
				}
				sp->semval = (uint16_t)(v + op->sem_op);
				if (sp->semncnt > 0)
					do_wakeup = true;
			}
		}
		if (i >= nsops)
			break;
		// i is the operation that failed or blocked and changed nothing itself, so exactly the i
		// before it are reversed.
		semop_reverse(s, sops, i);
		if (error != 0)
			return error;
		if (blocked->sem_flg & IPC_NOWAIT) {
			error = EAGAIN;
			return error;
		}
		// The waiter is counted on the semaphore that blocked it. Later operations raise do_wakeup
		// only if they see such a count, so it must go up before the sleep.
		const uint16_t num = blocked->sem_num;
		const bool zero = blocked->sem_op == 0;
		if (zero)
			s->base[num].semzcnt++;
		else
			s->base[num].semncnt++;
		int serr = msleep(s, m, (PZERO + 1) | PCATCH, "semwait", 0);
		// This comes before the counts are touched: a removed set has a null base, and a new set
		// in the slot has counts of its own that this thread never raised.
		if (semvalid(semid, s) != 0) {
			error = EIDRM;
			return error;
		}
		// Indexed through s->base afresh, because the run may have been moved down during the
		// sleep.
		if (zero)
			s->base[num].semzcnt--;
		else
			s->base[num].semncnt--;
		if (serr != 0) {
			error = EINTR;
			return error;
		}
	}
	// The undo notes are made only after the whole vector has been applied. Each note is the
	// opposite of its operation: taking 1 with SEM_UNDO records +1, which semexit() adds back.
	if (undo) {
		struct sem_undo *suptr = nullptr;
		mtx_lock(&sem_mtx);
		int i;
		for (i = 0; i < nsops; i++) {
			if (!(sops[i].sem_flg & SEM_UNDO) || sops[i].sem_op == 0)
				continue;
			error = semundo_adjust(td, &suptr, ix, sops[i].sem_num, -sops[i].sem_op);
			if (error != 0)
				break;
		}
		if (error != 0) {
			// Operation i failed and noted nothing, so the notes before it are withdrawn, newest
			// first. The values are then restored too, and the call fails with no trace in the set
			// or the undo record.
			for (int j = i - 1; j >= 0; j--) {
				if (!(sops[j].sem_flg & SEM_UNDO) || sops[j].sem_op == 0)
					continue;
				if (semundo_adjust(td, &suptr, ix, sops[j].sem_num, sops[j].sem_op) != 0)
					panic("semop - can't undo undos");
			}
			mtx_unlock(&sem_mtx);
			semop_reverse(s, sops, nsops);
			return error;
		}
		mtx_unlock(&sem_mtx);
	}
	for (int i = 0; i < nsops; i++)
		s->base[sops[i].sem_num].sempid = td->td_proc->p_pid;
	s->u.sem_otime = now();
	// wakeup() rouses every thread sleeping on the set, whichever semaphore it waits for. Each
	// retries its own vector and sleeps again if it still cannot go through.
	if (do_wakeup)
		wakeup(s);
	return 0;
}

} // namespace

int sys_semop(struct thread *td, struct semop_args *uap)
{
	int error = ipc_jail_check(td);
	if (error != 0)
		return error;
	const int semid = uap->semid, ix = ipcid_to_ix(semid);
	if (semid < 0 || ix >= semmni_loaded)
		return EINVAL;
	if (uap->nsops > (u_int)seminfo.semopm)
		return E2BIG;
	const int nsops = (int)uap->nsops;
	struct sembuf small[SMALL_SOPS];
	struct sembuf *sops = small;
	// Vectors of up to 8 operations use the stack and longer ones are allocated. Both the
	// allocation and the copy from user space may sleep, so they are done before the mutex is
	// taken.
	if (nsops > SMALL_SOPS)
		sops = (struct sembuf *)malloc(sizeof(struct sembuf) * (size_t)nsops, M_TEMP, M_WAITOK);
	if (nsops > 0)
		error = copyin(uap->sops, sops, sizeof(struct sembuf) * (size_t)nsops);
	if (error == 0) {
		mtx_lock(&sema_mtx[ix]);
		error = semvalid(semid, &sema[ix]);
		if (error == 0)
			error = semop_locked(td, semid, ix, sops, nsops);
		mtx_unlock(&sema_mtx[ix]);
	}
	if (sops != small)
		free(sops, M_TEMP);
	return error;
}

namespace {

void semrmid(int ix, struct semid_kernel *s, struct thread *td)
{
	const int n = s->u.sem_nsems;
	struct sem *end = &sem[semtot];
	// Closes the gap by copying upward through the array, which is right for a move to lower
	// indexes. With 10 in use, removing a run of 2 at index 3 moves 5 to 9 down to 3 to 7, and
	// semtot becomes 8.
	for (struct sem *p = s->base + n; p < end; p++)
		p[-n] = *p;
	// Sets above the gap follow their semaphores down. The comparison needs the removed set's own
	// base, so that is set to null only afterwards.
	for (int i = 0; i < semmni_loaded; i++)
		if ((sema[i].u.sem_perm.mode & SEM_ALLOC) && sema[i].base > s->base)
			sema[i].base -= n;
	semtot -= n;
	s->u.sem_perm.cuid = s->u.sem_perm.uid = (uint16_t)td->td_ucred->cr_uid;
	s->u.sem_perm.mode = 0;
	s->base = nullptr;
	mac_cleanup_sysv_sem(s->label);
	mtx_lock(&sem_mtx);
	semundo_clear(ix, -1);
	mtx_unlock(&sem_mtx);
	// Sleepers wake to a slot without SEM_ALLOC and return EIDRM from semop_locked().
	wakeup(s);
}

} // namespace

int sys___semctl(struct thread *td, struct __semctl_args *uap)
{
	int error = ipc_jail_check(td);
	if (error != 0)
		return error;
	const int semid = uap->semid, semnum = uap->semnum, cmd = uap->cmd;
	// The argument is a 4-byte union read from user space. SETVAL uses it as the value itself, and
	// the other commands listed here use it as a user address.
	int32_t argword = 0;
	switch (cmd) {
	case IPC_SET:
	case IPC_STAT:
	case GETALL:
	case SETVAL:
	case SETALL:
	case SEM_STAT:
		if ((error = copyin(uap->arg, &argword, sizeof(argword))) != 0)
			return error;
		break;
	default:
		break;
	}
	const uvaddr_t argp = (uvaddr_t)argword;
	// Here semid is a plain slot index, not an identifier, which lets a caller walk the table. The
	// set's real identifier is the return value.
	if (cmd == SEM_STAT) {
		if (semid < 0 || semid >= semmni_loaded)
			return EINVAL;
		struct semid_kernel *s = &sema[semid];
		mtx_lock(&sema_mtx[semid]);
		if (!(s->u.sem_perm.mode & SEM_ALLOC) || (error = ipcperm(td, &s->u.sem_perm, IPC_R)) != 0 ||
		    (error = mac_check_sysv_semctl(td->td_ucred, s, s->label, cmd)) != 0) {
			mtx_unlock(&sema_mtx[semid]);
			// error is still 0 when the slot is free, and that case becomes EINVAL.
			return error != 0 ? error : EINVAL;
		}
		struct semid_ds u = user_record(s);
		int id = ixseq_to_ipcid(semid, s->u.sem_perm);
		mtx_unlock(&sema_mtx[semid]);
		if ((error = copyout(&u, argp, sizeof(u))) != 0)
			return error;
		td->td_retval[0] = id;
		return 0;
	}
	const int ix = ipcid_to_ix(semid);
	if (semid < 0 || ix >= semmni_loaded)
		return EINVAL;
	struct semid_kernel *s = &sema[ix];
	struct mtx *m = &sema_mtx[ix];
	struct semid_ds ds;
	uint16_t *vals = nullptr;
	int nvals = 0;
	int rval = 0;
	if (cmd == IPC_SET && (error = copyin(argp, &ds, sizeof(ds))) != 0)
		return error;
	if (cmd == SETALL) {
		// The values are read before the set is locked, so a copy error stores nothing.
		mtx_lock(m);
		// Only a first reading of the size, to allocate by. The mutex is released for the
		// allocation, so the size is compared again under the lock below. A free slot gives 0, and
		// one element is allocated so that the request is never for zero bytes.
		nvals = (s->u.sem_perm.mode & SEM_ALLOC) ? s->u.sem_nsems : 0;
		mtx_unlock(m);
		vals = (uint16_t *)malloc(sizeof(uint16_t) * (size_t)(nvals > 0 ? nvals : 1), M_TEMP, M_WAITOK);
		if (nvals > 0 && (error = copyin(argp, vals, sizeof(uint16_t) * (size_t)nvals)) != 0) {
			free(vals, M_TEMP);
			return error;
		}
	} else if (cmd == GETALL) {
		mtx_lock(m);
		nvals = (s->u.sem_perm.mode & SEM_ALLOC) ? s->u.sem_nsems : 0;
		mtx_unlock(m);
		vals = (uint16_t *)malloc(sizeof(uint16_t) * (size_t)(nvals > 0 ? nvals : 1), M_TEMP, M_WAITOK);
	}
	mtx_lock(m);
	if ((error = mac_check_sysv_semctl(td->td_ucred, s, s->label, cmd)) != 0)
		goto done;
	if ((error = semvalid(semid, s)) != 0)
		goto done;
	switch (cmd) {
	case IPC_RMID:
		if ((error = ipcperm(td, &s->u.sem_perm, IPC_M)) != 0)
			break;
		// Posted while the set still stands, before semrmid() clears the slot.
		sem_post(NOTE_IPC_RMID, ix, 0);
		semrmid(ix, s, td);
		break;
	case IPC_SET:
		if ((error = ipcperm(td, &s->u.sem_perm, IPC_M)) != 0)
			break;
		s->u.sem_perm.uid = ds.sem_perm.uid;
		s->u.sem_perm.gid = ds.sem_perm.gid;
		// The two masks are complements: the caller supplies the bits in 0x41ff and the others
		// stay. A mode of 0x0380 set with 0x01a4 becomes 0x03a4.
		s->u.sem_perm.mode = (uint16_t)((s->u.sem_perm.mode & 0xbe00) | (ds.sem_perm.mode & 0x41ff));
		s->u.sem_ctime = now();
		sem_post(NOTE_IPC_SET, ix, 0);
		break;
	case IPC_STAT:
		if ((error = ipcperm(td, &s->u.sem_perm, IPC_R)) != 0)
			break;
		ds = user_record(s);
		break;
	case GETNCNT:
	case GETPID:
	case GETVAL:
	case GETZCNT:
		if ((error = ipcperm(td, &s->u.sem_perm, IPC_R)) != 0)
			break;
		if (semnum < 0 || semnum >= s->u.sem_nsems) {
			error = EINVAL;
			break;
		}
		rval = cmd == GETNCNT ? s->base[semnum].semncnt
		     : cmd == GETPID  ? s->base[semnum].sempid
		     : cmd == GETVAL  ? s->base[semnum].semval
		                      : s->base[semnum].semzcnt;
		break;
	case GETALL:
		if ((error = ipcperm(td, &s->u.sem_perm, IPC_R)) != 0)
			break;
		// The set may have been replaced while the buffer was allocated.
		if (s->u.sem_nsems != nvals) {
			error = EINVAL;
			break;
		}
		for (int i = 0; i < nvals; i++)
			vals[i] = s->base[i].semval;
		break;
	case SETVAL:
		if ((error = ipcperm(td, &s->u.sem_perm, IPC_W)) != 0)
			break;
		if (semnum < 0 || semnum >= s->u.sem_nsems) {
			error = EINVAL;
			break;
		}
		if (argword < 0 || argword > semvmx()) {
			error = ERANGE;
			break;
		}
		s->base[semnum].semval = (uint16_t)argword;
		mtx_lock(&sem_mtx);
		// A value set outright replaces the history, so no process's exit should adjust it by
		// changes made before.
		semundo_clear(ix, semnum);
		mtx_unlock(&sem_mtx);
		wakeup(s);
		break;
	case SETALL:
		if ((error = ipcperm(td, &s->u.sem_perm, IPC_W)) != 0)
			break;
		if (s->u.sem_nsems != nvals) {
			error = EINVAL;
			break;
		}
		for (int i = 0; i < nvals; i++) {
			if (vals[i] > semvmx()) {
				error = ERANGE;
				break;
			}
			s->base[i].semval = vals[i];
		}
		mtx_lock(&sem_mtx);
		semundo_clear(ix, -1);
		mtx_unlock(&sem_mtx);
		wakeup(s);
		break;
	default:
		error = EINVAL;
		break;
	}
done:
	mtx_unlock(m);
	// Copying out may fault and sleep, so it waits until the mutex is released and works from the
	// local copies.
	if (error == 0 && cmd == IPC_STAT)
		error = copyout(&ds, argp, sizeof(ds));
	if (error == 0 && cmd == GETALL)
		error = copyout(vals, argp, sizeof(uint16_t) * (size_t)nvals);
	if (vals != nullptr)
		free(vals, M_TEMP);
	if (error == 0)
		td->td_retval[0] = rval;
	return error;
}

// One entry point for three calls, selected by which. The arguments are repacked and passed on to
// the same functions that the separate system calls use.
int sys_semsys(struct thread *td, struct semsys_args *uap)
{
	int error = ipc_jail_check(td);
	if (error != 0)
		return error;
	switch (uap->which) {
	case 0: {
		struct __semctl_args a = {uap->a2, uap->a3, uap->a4, (uvaddr_t)uap->a5};
		return sys___semctl(td, &a);
	}
	case 1: {
		struct semget_args a = {uap->a2, uap->a3, uap->a4};
		return sys_semget(td, &a);
	}
	case 2: {
		struct semop_args a = {uap->a2, (uvaddr_t)uap->a3, (u_int)uap->a4};
		return sys_semop(td, &a);
	}
	default:
		return EINVAL;
	}
}

namespace {

int filt_sysvsemattach(struct knote *kn) { return ipc_listener_attach(kn, &sem_kqlisteners, seminfo.semkqmax, &sem_klist); }

void filt_sysvsemdetach(struct knote *kn) { ipc_listener_detach(kn, &sem_kqlisteners, &sem_klist); }

int filt_sysvsemevent(struct knote *kn, long hint)
{
	// A hint of 0 is kqueue asking whether this knote has something to deliver. Any other hint is
	// a note from sem_post(); it is handed on for the listener and returns 0, so the note does not
	// itself activate this knote.
	if (hint == 0)
		return ipc_knote_ready(kn);
	const uint32_t note = (uint32_t)hint, event = note & NOTE_IPC_EVENTS;
	if ((event & kn->kn_sfflags) == 0)
		return 0;
	const int ix = (int)((note >> 20) & 0x1ff);
	if (ix >= semmni_loaded)
		return 0;
	// __semctl posts with the set's mutex held.
	struct mtx *m = &sema_mtx[ix];
	// The mutex is not a recursive one, so it is taken, and later released, only if this thread
	// does not already hold it.
	const bool owned = mtx_owned(m);
	if (!owned)
		mtx_lock(m);
	const uint32_t ident = (uint32_t)ixseq_to_ipcid(ix, sema[ix].u.sem_perm);
	const int32_t key = sema[ix].u.sem_perm.key;
	if (!owned)
		mtx_unlock(m);
	ipc_listener_note(kn, IPC_EVFILT_SYSVSEM, ident, event, (int32_t)(note & 0xfffff), key);
	return 0;
}

} // namespace

const struct filterops sysvsem_filtops = {0, filt_sysvsemattach, filt_sysvsemdetach, filt_sysvsemevent};

namespace {

// At exit the process's adjustments go back into the sets they name.
void semexit(void *, struct proc *p)
{
	mtx_lock(&sem_mtx);
	struct sem_undo *u = semu_find(p);
	if (u == nullptr) {
		mtx_unlock(&sem_mtx);
		return;
	}
	// un_proc stays set until the end, so semu_alloc() does not hand the record out while its
	// entries are being read. sem_mtx is released here because each set's mutex must be taken
	// before it.
	semu_unlink(u);
	mtx_unlock(&sem_mtx);
	for (int i = 0; i < u->un_cnt; i++) {
		const struct undo_ent e = u->un_ent[i];
		struct semid_kernel *s = &sema[e.un_id];
		mtx_lock(&sema_mtx[e.un_id]);
		mtx_lock(&sem_mtx);
		if (s->u.sem_perm.mode & SEM_ALLOC) {
			if (e.un_num >= s->u.sem_nsems)
				panic("semexit - semnum out of range");
			struct sem *sp = &s->base[e.un_num];
			// A value never goes below zero: an adjustment of -5 on a semaphore at 2 leaves 0.
			if (e.un_adjval < 0 && -e.un_adjval > sp->semval)
				sp->semval = 0;
			else
				sp->semval = (uint16_t)(sp->semval + e.un_adjval);
			wakeup(s);
		}
		mtx_unlock(&sem_mtx);
		mtx_unlock(&sema_mtx[e.un_id]);
	}
	mtx_lock(&sem_mtx);
	u->un_cnt = 0;
	u->un_proc = nullptr;
	mtx_unlock(&sem_mtx);
}

int sysctl_sema(SYSCTL_HANDLER_ARGS)
{
	int error = 0;
	for (int i = 0; i < semmni_loaded && error == 0; i++) {
		// A record goes out for each slot, free ones included, so a reader can tell the slot from
		// the position. Each is built under the slot's mutex and copied out after its release.
		struct {
			struct semid_ds u;
			uint32_t label;
		} rec = {};
		mtx_lock(&sema_mtx[i]);
		rec.u = user_record(&sema[i]);
		mtx_unlock(&sema_mtx[i]);
		static_assert(sizeof(rec) == 60);
		error = SYSCTL_OUT(req, &rec, sizeof(rec));
	}
	return error;
}

// The limits semmsl, semvmx and semaem are read at each use, so they can be written while the
// module runs. The settings that size tables are read-only.
SYSCTL_INT(_kern_ipc, OID_AUTO, semmap, CTLFLAG_RW, &seminfo.semmap, 0, "Number of entries in the semaphore map");
SYSCTL_INT(_kern_ipc, OID_AUTO, semmni, CTLFLAG_RD, &seminfo.semmni, 0, "Number of semaphore identifiers");
SYSCTL_INT(_kern_ipc, OID_AUTO, semmns, CTLFLAG_RD, &seminfo.semmns, 0, "Maximum number of semaphores in the system");
SYSCTL_INT(_kern_ipc, OID_AUTO, semmnu, CTLFLAG_RD, &seminfo.semmnu, 0, "Maximum number of undo structures in the system");
SYSCTL_INT(_kern_ipc, OID_AUTO, semmsl, CTLFLAG_RW, &seminfo.semmsl, 0, "Max semaphores per id");
SYSCTL_INT(_kern_ipc, OID_AUTO, semopm, CTLFLAG_RD, &seminfo.semopm, 0, "Max operations per semop call");
SYSCTL_INT(_kern_ipc, OID_AUTO, semume, CTLFLAG_RD, &seminfo.semume, 0, "Max undo entries per process");
SYSCTL_INT(_kern_ipc, OID_AUTO, semusz, CTLFLAG_RD, &seminfo.semusz, 0, "Size in bytes of undo structure");
SYSCTL_INT(_kern_ipc, OID_AUTO, semvmx, CTLFLAG_RW, &seminfo.semvmx, 0, "Semaphore maximum value");
SYSCTL_INT(_kern_ipc, OID_AUTO, semaem, CTLFLAG_RW, &seminfo.semaem, 0, "Adjust on exit max value");
SYSCTL_INT(_kern_ipc, OID_AUTO, semkqmax, CTLFLAG_RD, &seminfo.semkqmax, 0,
    "Maximum number of EVFILT_SYSVSEM-using processes");
SYSCTL_PROC(_kern_ipc, OID_AUTO, sema, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_sema, "", "");

struct syscall_helper_data sem_syscalls[] = {
	SYSCALL_INIT_HELPER(sys___semctl, 220, 0),
	SYSCALL_INIT_HELPER(sys_semget, 221, 0),
	SYSCALL_INIT_HELPER(sys_semop, 222, 0),
	SYSCALL_INIT_HELPER(sys_semsys, 169, 0),
	SYSCALL_INIT_LAST,
};

// Sizes a table can be built with: at least one slot, and an undo record
// that holds its entries (semusz bounds semume).
void seminfo_sane()
{
	if (seminfo.semmni < 1)
		seminfo.semmni = 1;
	if (seminfo.semmns < 1)
		seminfo.semmns = 1;
	if (seminfo.semmnu < 1)
		seminfo.semmnu = 1;
	if (seminfo.semume < 1)
		seminfo.semume = 1;
	// semusz is raised to fit semume, and semume is never cut to fit semusz: with 20 entries it
	// becomes at least 172.
	if (seminfo.semusz < 12 + 8 * seminfo.semume)
		seminfo.semusz = 12 + 8 * seminfo.semume;
	if (seminfo.semvmx > 0xffff)
		seminfo.semvmx = 0xffff;
	if (seminfo.semaem > 0x7fff)
		seminfo.semaem = 0x7fff;
}

typedef void (*sem_exit_fn)(void *, struct proc *);
EVENTHANDLER_DECLARE(process_exit, sem_exit_fn);

void seminit()
{
	TUNABLE_INT_FETCH("kern.ipc.semkqmax", &seminfo.semkqmax);
	mtx_init(&sem_klist_mtx, "sem klist", nullptr, MTX_DEF);
	knlist_init(&sem_klist, &sem_klist_mtx, nullptr, nullptr, nullptr);
	TUNABLE_INT_FETCH("kern.ipc.semmap", &seminfo.semmap);
	TUNABLE_INT_FETCH("kern.ipc.semmni", &seminfo.semmni);
	TUNABLE_INT_FETCH("kern.ipc.semmns", &seminfo.semmns);
	TUNABLE_INT_FETCH("kern.ipc.semmnu", &seminfo.semmnu);
	TUNABLE_INT_FETCH("kern.ipc.semmsl", &seminfo.semmsl);
	TUNABLE_INT_FETCH("kern.ipc.semopm", &seminfo.semopm);
	TUNABLE_INT_FETCH("kern.ipc.semume", &seminfo.semume);
	TUNABLE_INT_FETCH("kern.ipc.semusz", &seminfo.semusz);
	TUNABLE_INT_FETCH("kern.ipc.semvmx", &seminfo.semvmx);
	TUNABLE_INT_FETCH("kern.ipc.semaem", &seminfo.semaem);
	seminfo_sane();
	seminfo.semmni = ipc_table_fit("semmni", seminfo.semmni, sizeof(struct semid_kernel) + sizeof(struct mtx));
	seminfo.semmns = ipc_table_fit("semmns", seminfo.semmns, sizeof(struct sem));
	seminfo.semmnu = ipc_table_fit("semmnu", seminfo.semmnu, sizeof(struct sem_undo));
	// semmnu is passed as well, because the entry table holds semume entries for each of the
	// semmnu records; it must be fitted first.
	seminfo.semume = ipc_table_fit("semume", seminfo.semume, sizeof(struct undo_ent), seminfo.semmnu);
	// A call's operations are copied into a buffer of this many.
	seminfo.semopm = ipc_table_fit("semopm", seminfo.semopm, sizeof(struct sembuf));
	// Run again because the fitting may have changed the numbers that the minimums and semusz
	// depend on.
	seminfo_sane();
	semmni_loaded = seminfo.semmni;
	semmns_loaded = seminfo.semmns;
	semmnu_loaded = seminfo.semmnu;
	semume_loaded = seminfo.semume;
	sem = (struct sem *)malloc(sizeof(struct sem) * (size_t)semmns_loaded, M_SEM, M_WAITOK | M_ZERO);
	sema = (struct semid_kernel *)malloc(sizeof(struct semid_kernel) * (size_t)semmni_loaded, M_SEM,
	    M_WAITOK | M_ZERO);
	sema_mtx = (struct mtx *)malloc(sizeof(struct mtx) * (size_t)semmni_loaded, M_SEM, M_WAITOK | M_ZERO);
	semu = (struct sem_undo *)malloc(sizeof(struct sem_undo) * (size_t)semmnu_loaded, M_SEM, M_WAITOK | M_ZERO);
	semu_ents = (struct undo_ent *)malloc(sizeof(struct undo_ent) * (size_t)(semmnu_loaded * semume_loaded),
	    M_SEM, M_WAITOK | M_ZERO);
	for (int i = 0; i < semmni_loaded; i++) {
		mtx_init(&sema_mtx[i], "semid", nullptr, MTX_DEF | MTX_DUPOK);
		mac_init_sysv_sem(&sema[i].label);
	}
	// Deals the entry table out in equal shares: with 10 entries a record, record 2 starts at
	// entry 20.
	for (int i = 0; i < semmnu_loaded; i++)
		semu[i].un_ent = &semu_ents[i * semume_loaded];
	semu_list = nullptr;
	semtot = 0;
	mtx_init(&sem_mtx, "sem", nullptr, MTX_DEF);
	// Registered last, since semexit() needs the mutexes and tables made above.
	semexit_tag = EVENTHANDLER_REGISTER(process_exit, semexit, nullptr, EVENTHANDLER_PRI_ANY);
}

int semunload()
{
	// A set in use has at least one semaphore, so a total of 0 means that no set is left.
	if (semtot != 0)
		return EBUSY;
	// The ways in are closed first, the system calls and the exit handler, and only then are the
	// mutexes and tables they use destroyed.
	syscall_helper_unregister(sem_syscalls);
	EVENTHANDLER_DEREGISTER(process_exit, semexit_tag);
	knlist_destroy(&sem_klist);
	mtx_destroy(&sem_klist_mtx);
	for (int i = 0; i < semmni_loaded; i++) {
		mtx_destroy(&sema_mtx[i]);
		mac_destroy_sysv_sem(&sema[i].label);
	}
	mtx_destroy(&sem_mtx);
	free(sem, M_SEM);
	free(sema, M_SEM);
	free(sema_mtx, M_SEM);
	free(semu, M_SEM);
	free(semu_ents, M_SEM);
	semmni_loaded = semmns_loaded = semmnu_loaded = 0;
	return 0;
}

int sysvsem_modload(struct module *, int event, void *) { return ipc_modevent(event, seminit, semunload, sem_syscalls); }

moduledata_t sysvsem_mod = {"sysvsem", sysvsem_modload, nullptr};

} // namespace

DECLARE_MODULE(sysvsem, sysvsem_mod, SI_SUB_SYSV_SEM, SI_ORDER_FIRST);
