// System V shared memory: segments are VM objects shared by name, mapped
// into the spaces that attach them, inherited as shared by fork children
// and detached when a space is released. A removed segment lives on until
// its last detach. Every call runs under Giant.
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/kernel.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/shm.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"

// Keeps a fixed table of segment slots and serves the shmget, shmat, shmdt and shmctl calls on it,
// also through one multiplexed call. shmget claims a slot and gives it a VM object, shmat maps
// that object and notes it in the space's own table, and shmdt or the release of the space undoes
// this. A slot is freed once its segment is marked removed and its attach count is down to zero,
// whichever comes last. Identifiers join a slot number and a sequence, so one from an earlier use
// of a slot is refused. shminit has to size the tables and install the fork and exit hooks before
// the calls are used.
SYSCTL_DECL(_kern_ipc);
MALLOC_DEFINE(M_SHM, "shm", "SVID compatible shared memory segments");

// The first and last values agree: 17408 pages of 4096 bytes are 71303168 bytes. shminit works the
// byte limit out again once the tunables are read.
struct shminfo shminfo = {71303168, 1, 512, 512, 17408};

// A space's attachments: kern.ipc.shmseg entries.
struct shmmap_state {
	uvaddr_t va;
	int shmid;       // -1: empty
};

// Outside the file's namespace: the MAC entry points take it.
struct shmid_kernel {
	struct shmid_ds u;
	// The segment holds one reference from shmget to shm_deallocate_segment, and shmat takes
	// another for each mapping. Null after the slot is freed.
	struct vm_object *object;
	struct label *label;
};

namespace {

struct shmid_kernel *shmsegs;
int shmalloced;           // the table's size
// Counts removed segments that are still attached too; shmunload refuses while it is above zero.
int shm_nused;
int shm_committed;        // pages
// The slot freed last, which shmget tries before it scans; -1 when there is none.
int shm_last_free = -1;
// The length of every space's attachment table. Tables are allocated, copied and scanned with it,
// so it must not change while one exists.
int shmseg_loaded;
int shm_use_phys;
int shm_allow_removed;
int shmkqmax = 64;
int shm_kqlisteners;
struct knlist shm_klist;

int32_t now() { return (int32_t)time_second; }

// The size goes through uint32_t first so that it is not sign-extended to 64 bits. With 4096-byte
// pages, 5000 bytes round up to 8192, which is 2 pages.
uint64_t seg_pages(const struct shmid_kernel *s) { return round_page((uint64_t)(uint32_t)s->u.shm_segsz) >> PAGE_SHIFT; }

// Takes an identifier or, with by_slot, a bare table index. Null stands for a negative or too
// large number, a slot not allocated, a removed segment while shm_allow_removed is 0, or an old
// sequence.
struct shmid_kernel *shm_find_segment(int shmid, bool by_slot)
{
	int ix = by_slot ? shmid : ipcid_to_ix(shmid);
	if (shmid < 0 || ix >= shmalloced)
		return nullptr;
	struct shmid_kernel *s = &shmsegs[ix];
	uint16_t mode = s->u.shm_perm.mode;
	if (!(mode & SHMSEG_ALLOCATED) || ((mode & SHMSEG_REMOVED) && shm_allow_removed == 0))
		return nullptr;
	if (!by_slot && s->u.shm_perm.seq != ipcid_to_seq(shmid))
		return nullptr;
	return s;
}

// For a segment with no attachment left. shm_segsz must still be the size that was charged,
// because seg_pages subtracts the same pages that shmget added. The callers set shm_last_free
// themselves.
void shm_deallocate_segment(struct shmid_kernel *s)
{
	vm_object_release(s->object);
	s->object = nullptr;
	shm_committed -= (int)seg_pages(s);
	shm_nused--;
	s->u.shm_perm.mode = SHMSEG_FREE;
	mac_cleanup_sysv_shm(s->label);
}

int shm_delete_mapping(struct vmspace *vm, struct shmmap_state *e)
{
	// The slot part is enough here: the attachment's own count keeps the slot from being freed and
	// reused.
	int ix = ipcid_to_ix(e->shmid);
	struct shmid_kernel *s = &shmsegs[ix];
	uint64_t size = round_page((uint64_t)(uint32_t)s->u.shm_segsz);
	// Unmapping comes first, so that a failure leaves the entry and the attach count as they were.
	if (vm_map_delete(vm, e->va, (uvaddr_t)(e->va + size)) != KERN_SUCCESS)
		return EINVAL;
	e->shmid = -1;
	s->u.shm_dtime = now();
	// The last detach frees only a removed segment; any other stays with no attachments and can be
	// attached again.
	if (--s->u.shm_nattch <= 0 && (s->u.shm_perm.mode & SHMSEG_REMOVED)) {
		shm_deallocate_segment(s);
		shm_last_free = ix;
	}
	return 0;
}

// Makes the table at a space's first shmat, so sys_shmdt can take a null table to mean that
// nothing is attached.
struct shmmap_state *shm_table(struct vmspace *vm)
{
	if (vm->vm_shm == nullptr) {
		struct shmmap_state *t = (struct shmmap_state *)malloc(sizeof(*t) * (size_t)shmseg_loaded, M_SHM, M_WAITOK);
		// Each entry needs -1 written, since a zero would read as an identifier for slot 0.
		for (int i = 0; i < shmseg_loaded; i++)
			t[i].shmid = -1;
		vm->vm_shm = t;
	}
	return vm->vm_shm;
}

// A note on the listener list: event bits and the segment's identifier.
void shm_post(uint32_t event, int shmid) { KNOTE_UNLOCKED(&shm_klist, (long)(event | ((uint32_t)shmid & 0x1fffffffu))); }

} // namespace

// Matches only the address where an attachment starts; an address further inside the segment gives
// EINVAL.
int sys_shmdt(struct thread *td, struct shmdt_args *uap)
{
	int error = ipc_jail_check(td);
	if (error != 0)
		return error;
	struct vmspace *vm = td->td_proc->p_vmspace;
	if (vm == nullptr || vm->vm_shm == nullptr)
		return EINVAL;
	for (int i = 0; i < shmseg_loaded; i++) {
		struct shmmap_state *e = &vm->vm_shm[i];
		if (e->shmid != -1 && e->va == uap->shmaddr) {
			struct shmid_kernel *s = &shmsegs[ipcid_to_ix(e->shmid)];
			if ((error = mac_check_sysv_shmdt(td->td_ucred, s, s->label)) != 0)
				return error;
			return shm_delete_mapping(vm, e);
		}
	}
	return EINVAL;
}

int sys_shmat(struct thread *td, struct shmat_args *uap)
{
	int error = ipc_jail_check(td);
	if (error != 0)
		return error;
	struct proc *p = td->td_proc;
	struct vmspace *vm = p->p_vmspace;
	if (vm == nullptr)
		return EINVAL;
	// Comes before the segment lookup because an M_WAITOK allocation may sleep, which lets go of
	// Giant; a segment found earlier could be gone by then.
	struct shmmap_state *table = shm_table(vm);
	struct shmid_kernel *s = shm_find_segment(uap->shmid, false);
	if (s == nullptr)
		return EINVAL;
	const bool rdonly = (uap->shmflg & SHM_RDONLY) != 0;
	if ((error = ipcperm(td, &s->u.shm_perm, rdonly ? IPC_R : IPC_R | IPC_W)) != 0)
		return error;
	if ((error = mac_check_sysv_shmat(td->td_ucred, s, s->label, uap->shmflg)) != 0)
		return error;
	struct shmmap_state *e = nullptr;
	// A free entry is found before anything is mapped, so a full table gives EMFILE with nothing
	// to undo.
	for (int i = 0; i < shmseg_loaded; i++)
		if (table[i].shmid == -1) {
			e = &table[i];
			break;
		}
	if (e == nullptr)
		return EMFILE;
	const uint64_t size = round_page((uint64_t)(uint32_t)s->u.shm_segsz);
	const int prot = rdonly ? VM_PROT_READ | VM_PROT_EXECUTE : VM_PROT_ALL;
	uvaddr_t addr = uap->shmaddr;
	bool find;
	if (addr != 0) {
		// With SHM_RND, 0x20001234 is rounded down to 0x20001000; without it an address off a
		// 4096-byte boundary is refused.
		if (uap->shmflg & SHM_RND)
			addr &= ~(uvaddr_t)(4096 - 1);
		else if (addr & (4096 - 1))
			return EINVAL;
		find = false;
	} else {
		PROC_LOCK(p);
		// With no address given, the search starts beyond the furthest point the data segment may
		// grow to. The 64-bit sum cannot wrap, and the next step caps it at the end of user space.
		uint64_t start = round_page((uint64_t)vm->vm_daddr + (uint64_t)lim_max(p, RLIMIT_DATA));
		PROC_UNLOCK(p);
		addr = start < VM_MAXUSER_ADDRESS ? (uvaddr_t)start : VM_MAXUSER_ADDRESS;
		find = true;
	}
	// A read-only attachment stays one: mprotect must not give write access
	// the attacher was not checked for.
	vm_object_reference(s->object);
	if (vm_map_find_object(vm, s->object, &addr, size, find, prot, prot, VM_INHERIT_SHARE) != KERN_SUCCESS) {
		// On success the reference taken above belongs to the mapping; after a failure it has to
		// be given back, or the object would outlive its segment.
		vm_object_release(s->object);
		return ENOMEM;
	}
	e->va = addr;
	e->shmid = uap->shmid;
	s->u.shm_lpid = p->p_pid;
	s->u.shm_atime = now();
	s->u.shm_nattch++;
	td->td_retval[0] = (register_t)addr;
	return 0;
}

namespace {

// Both commands return the table's size, so a caller knows how many slots SHM_STAT can be asked
// about.
int shmctl_info(struct thread *td, int cmd, uvaddr_t buf)
{
	if (cmd == IPC_INFO) {
		struct shminfo info = shminfo;
		td->td_retval[0] = shmalloced;
		return copyout(&info, buf, sizeof(info));
	}
	int32_t words[6] = {shm_nused, 0, 0, 0, 0, 0};
	td->td_retval[0] = shmalloced;
	return copyout(words, buf, sizeof(words));
}

struct shmid_ds user_record(const struct shmid_kernel *s)
{
	struct shmid_ds u = s->u;
	// The object pointer is replaced by the slot number plus one: slot 0 gives 1, and 0 means no
	// object.
	u.shm_internal = s->object != nullptr ? (uint32_t)(s - shmsegs) + 1u : 0u;
	return u;
}

} // namespace

int sys_shmctl(struct thread *td, struct shmctl_args *uap)
{
	int error = ipc_jail_check(td);
	if (error != 0)
		return error;
	const int cmd = uap->cmd;
	if (cmd == IPC_INFO || cmd == SHM_INFO)
		return shmctl_info(td, cmd, uap->buf);
	// SHM_STAT passes a slot number where the other commands pass an identifier; it gets the
	// identifier back as the return value.
	struct shmid_kernel *s = shm_find_segment(uap->shmid, cmd == SHM_STAT);
	if (s == nullptr)
		return EINVAL;
	if ((error = mac_check_sysv_shmctl(td->td_ucred, s, s->label, cmd)) != 0)
		return error;
	struct shmid_ds ds;
	switch (cmd) {
	case SHM_STAT:
	case IPC_STAT:
		if ((error = ipcperm(td, &s->u.shm_perm, IPC_R)) != 0)
			return error;
		ds = user_record(s);
		if ((error = copyout(&ds, uap->buf, sizeof(ds))) != 0)
			return error;
		if (cmd == SHM_STAT)
			td->td_retval[0] = ixseq_to_ipcid(uap->shmid, s->u.shm_perm);
		return 0;
	case IPC_SET:
		if ((error = copyin(uap->buf, &ds, sizeof(ds))) != 0)
			return error;
		if ((error = ipcperm(td, &s->u.shm_perm, IPC_M)) != 0)
			return error;
		s->u.shm_perm.uid = ds.shm_perm.uid;
		s->u.shm_perm.gid = ds.shm_perm.gid;
		// Only the 0777 bits and 0x4000 come from the caller. The remaining bits, the slot's state
		// among them, are kept as they are.
		s->u.shm_perm.mode = (uint16_t)((s->u.shm_perm.mode & ~(0777 | 0x4000)) | (ds.shm_perm.mode & (0777 | 0x4000)));
		s->u.shm_ctime = now();
		shm_post(NOTE_IPC_SET, uap->shmid);
		return 0;
	case IPC_RMID:
		if ((error = ipcperm(td, &s->u.shm_perm, IPC_M)) != 0)
			return error;
		// Posted while the slot is still allocated, because filt_sysvshmevent drops a note for a
		// slot that is not.
		shm_post(NOTE_IPC_RMID, uap->shmid);
		// The key must go along with the mark: shmget takes a removed slot with a matching key for
		// one being created and would sleep on it. The key is also free for a new segment at once.
		s->u.shm_perm.key = IPC_PRIVATE;
		s->u.shm_perm.mode |= SHMSEG_REMOVED;
		if (s->u.shm_nattch <= 0) {
			shm_deallocate_segment(s);
			shm_last_free = (int)(s - shmsegs);
		}
		return 0;
	default:
		return EINVAL;
	}
}

// A key other than IPC_PRIVATE is first looked up among the existing segments. IPC_PRIVATE skips
// the lookup and so makes a new segment each time.
int sys_shmget(struct thread *td, struct shmget_args *uap)
{
	int error = ipc_jail_check(td);
	if (error != 0)
		return error;
	const int key = uap->key, flags = uap->shmflg, mode = flags & 0777;
	const u_int size = uap->size;
	if (key != IPC_PRIVATE) {
	again:
		for (int i = 0; i < shmalloced; i++) {
			struct shmid_kernel *s = &shmsegs[i];
			if (!(s->u.shm_perm.mode & SHMSEG_ALLOCATED) || s->u.shm_perm.key != key)
				continue;
			if (s->u.shm_perm.mode & SHMSEG_REMOVED) {
				// Being created: wait for it.
				s->u.shm_perm.mode |= SHMSEG_WANTED;
				// The slot may have changed during the sleep, so the scan starts over. A signal
				// ends the wait with an error.
				if ((error = tsleep(s, PLOCK | PCATCH, "shmget", 0)) != 0)
					return error;
				goto again;
			}
			if ((flags & (IPC_CREAT | IPC_EXCL)) == (IPC_CREAT | IPC_EXCL))
				return EEXIST;
			if ((error = ipcperm(td, &s->u.shm_perm, mode)) != 0)
				return error;
			if ((error = mac_check_sysv_shmget(td->td_ucred, s, s->label, flags)) != 0)
				return error;
			// A size of 0 accepts an existing segment of any size.
			if (size != 0 && size > (u_int)s->u.shm_segsz)
				return EINVAL;
			td->td_retval[0] = ixseq_to_ipcid(i, s->u.shm_perm);
			return 0;
		}
		if (!(flags & IPC_CREAT))
			return ENOENT;
	}
	if (size < (u_int)shminfo.shmmin || size > (u_int)shminfo.shmmax)
		return EINVAL;
	if (shm_nused >= shminfo.shmmni || shm_nused >= shmalloced)
		return ENOSPC;
	const uint64_t npages = round_page((uint64_t)size) >> PAGE_SHIFT;
	// shmall limits the pages of all segments together; the sum is made in 64 bits so that it
	// cannot overflow.
	if ((uint64_t)shm_committed + npages > (uint64_t)(uint32_t)shminfo.shmall)
		return ENOMEM;
	int ix = -1;
	// The hint is tested again because a scan may have given the slot away since it was set.
	if (shm_last_free >= 0 && !(shmsegs[shm_last_free].u.shm_perm.mode & SHMSEG_ALLOCATED)) {
		ix = shm_last_free;
		shm_last_free = -1;
	} else {
		for (int i = 0; i < shmalloced; i++)
			if (shmsegs[i].u.shm_perm.mode & SHMSEG_FREE) {
				ix = i;
				break;
			}
	}
	if (ix < 0)
		return ENOSPC;
	struct shmid_kernel *s = &shmsegs[ix];
	// Both bits together mean "being created". They are set before the object is allocated, so
	// that the slot is not claimed twice and a second caller with the same key waits for it.
	s->u.shm_perm.mode = SHMSEG_ALLOCATED | SHMSEG_REMOVED;
	s->u.shm_perm.key = key;
	// Gives the slot's new segment another sequence, which makes identifiers of its former one
	// fail in shm_find_segment.
	ipc_seq_advance(&s->u.shm_perm);
	s->object = vm_object_shared_alloc(npages, shm_use_phys != 0);
	if (s->object == nullptr) {
		s->u.shm_perm.mode = SHMSEG_FREE;
		return ENOMEM;
	}
	// ipc_perm_init gets a whole new mode without the removed bit, so a waiter's mark has to be
	// carried over for the wakeup below.
	const uint16_t wanted = s->u.shm_perm.mode & SHMSEG_WANTED;
	ipc_perm_init(td, &s->u.shm_perm, key, (uint16_t)(wanted | SHMSEG_ALLOCATED | mode));
	s->u.shm_segsz = (int32_t)size;
	s->u.shm_cpid = td->td_proc->p_pid;
	s->u.shm_lpid = s->u.shm_nattch = 0;
	s->u.shm_atime = s->u.shm_dtime = 0;
	mac_create_sysv_shm(td->td_ucred, s, s->label);
	const int shmid = ixseq_to_ipcid(ix, s->u.shm_perm);
	// Comes after the permissions and creator are filled in, since the filter reads the mode,
	// sequence, key and shm_cpid from the slot.
	shm_post(NOTE_IPC_CREATE, shmid);
	s->u.shm_ctime = now();
	shm_committed += (int)npages;
	shm_nused++;
	if (s->u.shm_perm.mode & SHMSEG_WANTED) {
		s->u.shm_perm.mode &= (uint16_t)~SHMSEG_WANTED;
		wakeup(s);
	}
	td->td_retval[0] = shmid;
	return 0;
}

namespace {

// The old control call: IPC_STAT answers with the 44-byte record.
int oshmctl(struct thread *td, int shmid, int cmd, uvaddr_t buf)
{
	// Only IPC_STAT has an old record layout; other commands go on to sys_shmctl unchanged.
	if (cmd != IPC_STAT) {
		struct shmctl_args a = {shmid, cmd, buf};
		return sys_shmctl(td, &a);
	}
	struct shmid_kernel *s = shm_find_segment(shmid, false);
	if (s == nullptr)
		return EINVAL;
	int error = ipcperm(td, &s->u.shm_perm, IPC_R);
	if (error != 0)
		return error;
	struct oshmid_ds {
		struct ipc_perm perm;
		int32_t segsz;
		// Process ids are cut to 16 bits here: 70000 is reported as 4464.
		uint16_t cpid, lpid;
		int16_t nattch;
		uint16_t pad;
		int32_t atime, dtime, ctime;
		uint32_t internal;
	} o = {s->u.shm_perm, s->u.shm_segsz, (uint16_t)s->u.shm_cpid, (uint16_t)s->u.shm_lpid, s->u.shm_nattch, 0,
	    s->u.shm_atime, s->u.shm_dtime, s->u.shm_ctime, user_record(s).shm_internal};
	static_assert(sizeof(o) == 44);
	return copyout(&o, buf, sizeof(o));
}

} // namespace

// The first argument selects the call, and the rest are cast to that call's own argument types.
int sys_shmsys(struct thread *td, struct shmsys_args *uap)
{
	int error = ipc_jail_check(td);
	if (error != 0)
		return error;
	switch (uap->which) {
	case 0: {
		struct shmat_args a = {uap->a2, (uvaddr_t)uap->a3, uap->a4};
		return sys_shmat(td, &a);
	}
	case 1:
		return oshmctl(td, uap->a2, uap->a3, (uvaddr_t)uap->a4);
	case 2: {
		struct shmdt_args a = {(uvaddr_t)uap->a2};
		return sys_shmdt(td, &a);
	}
	case 3: {
		struct shmget_args a = {uap->a2, (u_int)uap->a3, uap->a4};
		return sys_shmget(td, &a);
	}
	case 4: {
		struct shmctl_args a = {uap->a2, uap->a3, (uvaddr_t)uap->a4};
		return sys_shmctl(td, &a);
	}
	default:
		return EINVAL;
	}
}

namespace {

int filt_sysvshmattach(struct knote *kn) { return ipc_listener_attach(kn, &shm_kqlisteners, shmkqmax, &shm_klist); }

void filt_sysvshmdetach(struct knote *kn) { ipc_listener_detach(kn, &shm_kqlisteners, &shm_klist); }

// A zero hint asks only whether the knote is ready. A posted event is passed to ipc_listener_note,
// and the filter itself then returns 0.
int filt_sysvshmevent(struct knote *kn, long hint)
{
	if (hint == 0)
		return ipc_knote_ready(kn);
	const uint32_t note = (uint32_t)hint, event = note & NOTE_IPC_EVENTS;
	if ((event & kn->kn_sfflags) == 0)
		return 0;
	// The note names the segment by slot and sequence (13 bits of it).
	const int ix = (int)(note & 0xffff), seq = (int)((note >> 16) & 0x1fff);
	if (ix >= shmalloced)
		return 0;
	const struct shmid_kernel *s = &shmsegs[ix];
	if (!(s->u.shm_perm.mode & SHMSEG_ALLOCATED) || s->u.shm_perm.seq != seq)
		return 0;
	ipc_listener_note(kn, IPC_EVFILT_SYSVSHM, (uint32_t)ixseq_to_ipcid(ix, s->u.shm_perm), event, s->u.shm_cpid,
	    s->u.shm_perm.key);
	return 0;
}

} // namespace

const struct filterops sysvshm_filtops = {0, filt_sysvshmattach, filt_sysvshmdetach, filt_sysvshmevent};

namespace {

// The child gets a copy of the parent's table, and each copied attachment is counted. Without the
// count, the first of the two to detach could free a removed segment that the other still maps.
void shmfork_myhook(struct proc *p1, struct proc *p2)
{
	struct vmspace *src = p1->p_vmspace, *dst = p2->p_vmspace;
	if (src->vm_shm == nullptr)
		return;
	struct shmmap_state *t = (struct shmmap_state *)malloc(sizeof(*t) * (size_t)shmseg_loaded, M_SHM, M_WAITOK);
	for (int i = 0; i < shmseg_loaded; i++) {
		t[i] = src->vm_shm[i];
		if (t[i].shmid != -1)
			shmsegs[ipcid_to_ix(t[i].shmid)].u.shm_nattch++;
	}
	dst->vm_shm = t;
}

// Expects a space that has a table. Removed segments whose last attachment goes here are freed on
// the way.
void shmexit_myhook(struct vmspace *vm)
{
	struct shmmap_state *t = vm->vm_shm;
	for (int i = 0; i < shmseg_loaded; i++)
		if (t[i].shmid != -1)
			shm_delete_mapping(vm, &t[i]);
	free(t, M_SHM);
	vm->vm_shm = nullptr;
}

// Writes one 52-byte record for every slot, free ones included, so a reader has to look at the
// mode.
int sysctl_shmsegs(SYSCTL_HANDLER_ARGS)
{
	int error = 0;
	for (int i = 0; i < shmalloced && error == 0; i++) {
		struct {
			struct shmid_ds u;
			uint32_t label;
		} rec = {user_record(&shmsegs[i]), 0};
		static_assert(sizeof(rec) == 52);
		error = SYSCTL_OUT(req, &rec, sizeof(rec));
	}
	return error;
}

SYSCTL_INT(_kern_ipc, OID_AUTO, shmmax, CTLFLAG_RW, &shminfo.shmmax, 0, "Maximum shared memory segment size");
SYSCTL_INT(_kern_ipc, OID_AUTO, shmmin, CTLFLAG_RW, &shminfo.shmmin, 0, "Minimum shared memory segment size");
// Read-only, like shmseg below, because tables already have their size from it.
SYSCTL_INT(_kern_ipc, OID_AUTO, shmmni, CTLFLAG_RD, &shminfo.shmmni, 0, "Number of shared memory identifiers");
SYSCTL_INT(_kern_ipc, OID_AUTO, shmseg, CTLFLAG_RD, &shminfo.shmseg, 0, "Number of segments per process");
SYSCTL_INT(_kern_ipc, OID_AUTO, shmall, CTLFLAG_RW, &shminfo.shmall, 0,
    "Maximum number of pages available for shared memory");
SYSCTL_INT(_kern_ipc, OID_AUTO, shm_use_phys, CTLFLAG_RW, &shm_use_phys, 0,
    "Enable/Disable locking of shared memory pages in core");
SYSCTL_INT(_kern_ipc, OID_AUTO, shm_allow_removed, CTLFLAG_RW, &shm_allow_removed, 0,
    "Enable/Disable attachment to attached segments marked for removal");
SYSCTL_INT(_kern_ipc, OID_AUTO, shmkqmax, CTLFLAG_RD, &shmkqmax, 0,
    "Maximum number of EVFILT_SYSVSHM-using processes");
SYSCTL_PROC(_kern_ipc, OID_AUTO, shmsegs, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_shmsegs, "",
    "Current number of shared memory segments allocated");

struct syscall_helper_data shm_syscalls[] = {
	SYSCALL_INIT_HELPER(sys_shmat, 228, 0),
	SYSCALL_INIT_HELPER(sys_shmctl, 229, 0),
	SYSCALL_INIT_HELPER(sys_shmdt, 230, 0),
	SYSCALL_INIT_HELPER(sys_shmget, 231, 0),
	SYSCALL_INIT_HELPER(sys_shmsys, 171, 0),
	SYSCALL_INIT_LAST,
};

void shminit()
{
	TUNABLE_INT_FETCH("kern.ipc.shmkqmax", &shmkqmax);
	knlist_init(&shm_klist, nullptr, nullptr, nullptr, nullptr);
	TUNABLE_INT_FETCH("kern.ipc.shmmaxpgs", &shminfo.shmall);
	if (shminfo.shmall < 0)
		shminfo.shmall = 0;
	// The largest multiple of a page count that fits.
	for (int i = PAGE_SIZE; i > 0; i--) {
		// With 4096-byte pages the default shmall fits at the first try. For 1000000 pages the
		// loop stops at i = 2147 and shmmax becomes 2147000000.
		int64_t max = (int64_t)shminfo.shmall * i;
		if (max <= INT32_MAX) {
			shminfo.shmmax = (int)max;
			break;
		}
	}
	TUNABLE_INT_FETCH("kern.ipc.shmmin", &shminfo.shmmin);
	TUNABLE_INT_FETCH("kern.ipc.shmmni", &shminfo.shmmni);
	TUNABLE_INT_FETCH("kern.ipc.shmseg", &shminfo.shmseg);
	TUNABLE_INT_FETCH("kern.ipc.shm_use_phys", &shm_use_phys);
	if (shminfo.shmmni < 1)
		shminfo.shmmni = 1;
	if (shminfo.shmseg < 1)
		shminfo.shmseg = 1;
	shminfo.shmmni = ipc_table_fit("shmmni", shminfo.shmmni, sizeof(struct shmid_kernel));
	shminfo.shmseg = ipc_table_fit("shmseg", shminfo.shmseg, sizeof(struct shmmap_state));
	shmalloced = shminfo.shmmni;
	shmseg_loaded = shminfo.shmseg;
	shmsegs = (struct shmid_kernel *)malloc(sizeof(struct shmid_kernel) * (size_t)shmalloced, M_SHM,
	    M_WAITOK | M_ZERO);
	if (shmsegs == nullptr)
		panic("cannot allocate initial memory for sysvshm");
	for (int i = 0; i < shmalloced; i++) {
		// shmget's scan looks for the SHMSEG_FREE bit, so a slot left all zero would never be
		// handed out.
		shmsegs[i].u.shm_perm.mode = SHMSEG_FREE;
		mac_init_sysv_shm(&shmsegs[i].label);
	}
	shm_last_free = -1;
	shm_nused = shm_committed = 0;
	// The hooks go in last, once the tables they read are there.
	shmfork_hook = shmfork_myhook;
	shmexit_hook = shmexit_myhook;
}

int shmunload()
{
	if (shm_nused > 0)
		return EBUSY;
	// The calls are withdrawn before the listener list and the table they use are torn down.
	syscall_helper_unregister(shm_syscalls);
	knlist_destroy(&shm_klist);
	for (int i = 0; i < shmalloced; i++)
		mac_destroy_sysv_shm(&shmsegs[i].label);
	free(shmsegs, M_SHM);
	shmalloced = 0;
	shmfork_hook = nullptr;
	shmexit_hook = nullptr;
	return 0;
}

int sysvshm_modload(struct module *, int event, void *) { return ipc_modevent(event, shminit, shmunload, shm_syscalls); }

moduledata_t sysvshm_mod = {"sysvshm", sysvshm_modload, nullptr};

} // namespace

DECLARE_MODULE(sysvshm, sysvshm_mod, SI_SUB_SYSV_SHM, SI_ORDER_FIRST);
