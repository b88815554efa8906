// Per-process details of kern.proc: the argument, environment and auxiliary
// vectors read from the process's memory, the executable's path and the
// address-space map.
#include "sys/abi/kinfo_vmentry.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vnode.h"

#define FILE_SYSCTL_CONST(name, value) inline constexpr int name##_ = (value);
#include "sys/sys/abi/filesysctl.def"
#undef FILE_SYSCTL_CONST

namespace {

// What a process's memory may give for its strings, and the most pointers
// a vector may claim.
constexpr size_t PROC_STRINGS_MAX = 133120;
constexpr uint32_t PROC_VECTOR_MAX = 65536;
constexpr uint32_t PROC_AUXV_MAX = 256;
constexpr size_t PROC_STRING_CHUNK = 256;

// Keeps a locked process in memory while its lock is let go: reading its
// memory may sleep. The exit that waits for the count is woken by the last
// release.
struct vm_hold {
	struct proc *p;
	struct vmspace *vm;
};

// p locked, unlocked on return; false (ESRCH) when it has no space.
bool proc_hold_space(struct proc *p, vm_hold *h)
{
	h->p = p;
	h->vm = vmspace_acquire_ref(p);
	if (h->vm == nullptr) {
		PROC_UNLOCK(p);
		return false;
	}
	p->p_lock++;
	PROC_UNLOCK(p);
	return true;
}

void proc_release_space(vm_hold *h)
{
	vmspace_free(h->vm);
	PROC_LOCK(h->p);
	if (--h->p->p_lock == 0 && (h->p->p_flag & P_WEXIT))
		wakeup(&h->p->p_lock);
	PROC_UNLOCK(h->p);
}

} // namespace

int proc_read_mem(struct vmspace *vm, uvaddr_t va, void *buf, size_t len)
{
	uint8_t *out = (uint8_t *)buf;
	while (len > 0) {
		if (va >= VM_MAXUSER_ADDRESS)
			return EFAULT;
		const uint8_t *k = (const uint8_t *)pmap_user_translate(vm, va, VM_PROT_READ);
		if (k == nullptr)
			return EFAULT;
		size_t chunk = PAGE_SIZE - (va & PAGE_MASK);
		if (chunk > len)
			chunk = len;
		bcopy(k, out, chunk);
		out += chunk;
		va += (uvaddr_t)chunk;
		len -= chunk;
	}
	return 0;
}

namespace {

// One string at va appended to buf (at *usedp, PROC_STRINGS_MAX at most)
// with its NUL: in chunks, and byte by byte past a chunk that does not
// read whole (the string may end before the unreadable part).
int proc_read_string(struct vmspace *vm, uvaddr_t va, char *buf, size_t *usedp)
{
	char chunk[PROC_STRING_CHUNK];
	for (;;) {
		size_t n = PROC_STRING_CHUNK;
		int error = proc_read_mem(vm, va, chunk, n);
		if (error == EFAULT) {
			for (n = 0; n < PROC_STRING_CHUNK; n++) {
				error = proc_read_mem(vm, va + (uvaddr_t)n, &chunk[n], 1);
				if (error != 0)
					return error;
				if (chunk[n] == '\0') {
					n++;
					break;
				}
			}
		} else if (error != 0) {
			return error;
		}
		void *nul = memchr(chunk, '\0', n);
		size_t take = nul != nullptr ? (size_t)((char *)nul - chunk) + 1 : n;
		if (take > PROC_STRINGS_MAX - *usedp)
			take = PROC_STRINGS_MAX - *usedp;
		bcopy(chunk, buf + *usedp, take);
		*usedp += take;
		if (nul != nullptr || *usedp == PROC_STRINGS_MAX)
			return 0;
		va += (uvaddr_t)n;
	}
}

// The vector of kind (PROC_VEC_ARGV, PROC_VEC_ENVV, PROC_VEC_AUXV) as the
// process's strings record locates it: its address and count (entries of
// two words for the auxiliary vector, its terminating entry included).
int get_proc_vector(struct vmspace *vm, int kind, uvaddr_t *vecp, uint32_t *countp)
{
	uint8_t ps[16];
	int error = proc_read_mem(vm, PS_STRINGS, ps, sizeof(ps));
	if (error != 0)
		return error;
	uint32_t argv = le32dec(ps), argc = le32dec(ps + 4), envv = le32dec(ps + 8), envc = le32dec(ps + 12);
	if (kind == PROC_VEC_ARGV || kind == PROC_VEC_ENVV) {
		uint32_t count = kind == PROC_VEC_ARGV ? argc : envc;
		if (count > PROC_VECTOR_MAX)
			return ENOEXEC;
		*vecp = kind == PROC_VEC_ARGV ? argv : envv;
		*countp = count;
		return 0;
	}
	if (envc > PROC_VECTOR_MAX)
		return ENOEXEC;
	// Past the environment's null word.
	uvaddr_t aux = envv + 4 * envc + 4;
	if (aux & 3)
		return ENOEXEC;
	for (uint32_t i = 0; i < PROC_AUXV_MAX; i++) {
		uint8_t w[4];
		error = proc_read_mem(vm, aux + 8 * i, w, sizeof(w));
		if (error != 0)
			return error;
		if (le32dec(w) == AT_NULL) {
			*vecp = aux;
			*countp = i + 1;
			return 0;
		}
	}
	return ENOEXEC;
}

// The strings of the argument or environment vector into buf
// (PROC_STRINGS_MAX bytes): their length in *lenp.
int get_ps_strings(struct vmspace *vm, int kind, char *buf, size_t *lenp)
{
	uvaddr_t vec;
	uint32_t count;
	int error = get_proc_vector(vm, kind, &vec, &count);
	if (error != 0)
		return error;
	size_t used = 0;
	for (uint32_t i = 0; i < count && used < PROC_STRINGS_MAX; i++) {
		uint8_t w[4];
		error = proc_read_mem(vm, vec + 4 * i, w, sizeof(w));
		if (error == 0)
			error = proc_read_string(vm, le32dec(w), buf, &used);
		if (error != 0)
			return error;
	}
	*lenp = used;
	return 0;
}

} // namespace

int proc_sysctl_strings(struct proc *p, int kind, struct sysctl_req *req)
{
	vm_hold h;
	if (!proc_hold_space(p, &h))
		return ESRCH;
	char *buf = (char *)malloc(PROC_STRINGS_MAX, M_TEMP, M_WAITOK);
	size_t len = 0;
	int error;
	if (kind == PROC_VEC_AUXV) {
		uvaddr_t vec;
		uint32_t count;
		error = get_proc_vector(h.vm, kind, &vec, &count);
		len = (size_t)count * 8;
		if (error == 0)
			error = proc_read_mem(h.vm, vec, buf, len);
	} else {
		error = get_ps_strings(h.vm, kind, buf, &len);
	}
	proc_release_space(&h);
	if (error == 0)
		error = SYSCTL_OUT(req, buf, len);
	free(buf, M_TEMP);
	return error;
}

namespace {

// The strings of kind appended to sb, after check (and ESRCH for an
// exiting process); p unlocked.
int proc_get_strings(struct thread *td, struct proc *p, struct sbuf *sb, int kind,
    int (*check)(struct thread *, struct proc *))
{
	PROC_LOCK(p);
	int error = check(td, p);
	if (error == 0 && (p->p_flag & P_WEXIT))
		error = ESRCH;
	if (error != 0) {
		PROC_UNLOCK(p);
		return error;
	}
	vm_hold h;
	if (!proc_hold_space(p, &h))
		return ESRCH;
	char *buf = (char *)malloc(PROC_STRINGS_MAX, M_TEMP, M_WAITOK);
	size_t len = 0;
	error = get_ps_strings(h.vm, kind, buf, &len);
	proc_release_space(&h);
	if (error == 0)
		sbuf_bcat(sb, buf, len);
	free(buf, M_TEMP);
	return error;
}

} // namespace

int proc_getargv(struct thread *td, struct proc *p, struct sbuf *sb)
{
	return proc_get_strings(td, p, sb, PROC_VEC_ARGV, p_cansee);
}

// The environment, like kern.proc.env, needs the right to debug.
int proc_getenvv(struct thread *td, struct proc *p, struct sbuf *sb)
{
	return proc_get_strings(td, p, sb, PROC_VEC_ENVV, p_candebug);
}

namespace {

// The checks of the nodes that refuse an exiting process (ESRCH) first.
int p_cansee_live(struct thread *td, struct proc *p) { return (p->p_flag & P_WEXIT) ? ESRCH : p_cansee(td, p); }
int p_candebug_live(struct thread *td, struct proc *p)
{
	return (p->p_flag & P_WEXIT) ? ESRCH : p_candebug(td, p);
}

// kern.proc.env and kern.proc.auxv: the environment needs the right to
// debug the process, the auxiliary vector only to see it.
int sysctl_kern_proc_vector(SYSCTL_HANDLER_ARGS, int kind)
{
	struct proc *p;
	int error = proc_sysctl_target(arg1, arg2, req->td, kind == PROC_VEC_ENVV ? p_candebug_live : p_cansee_live, &p);
	if (error != 0)
		return error;
	if (p->p_flag & P_SYSTEM) {
		PROC_UNLOCK(p);
		return 0;
	}
	return proc_sysctl_strings(p, kind, req);
}

int sysctl_kern_proc_env(SYSCTL_HANDLER_ARGS)
{
	return sysctl_kern_proc_vector(oidp, arg1, arg2, req, PROC_VEC_ENVV);
}

int sysctl_kern_proc_auxv(SYSCTL_HANDLER_ARGS)
{
	return sysctl_kern_proc_vector(oidp, arg1, arg2, req, PROC_VEC_AUXV);
}

// kern.proc.pathname: the executable's path with its NUL; -1 is the caller.
int sysctl_kern_proc_pathname(SYSCTL_HANDLER_ARGS)
{
	if ((u_int)arg2 != 1)
		return EINVAL;
	struct proc *p;
	if (((const int *)arg1)[0] == -1) {
		p = req->td->td_proc;
		PROC_LOCK(p);
	} else {
		int error = proc_sysctl_target(arg1, arg2, req->td, p_cansee, &p);
		if (error != 0)
			return error;
	}
	// The vnode interlock ranks below the process lock: the reference is
	// taken just after the unlock. The process's exec or exit drops its own
	// only after it has taken the lock in turn, and nothing runs between
	// the two on the one processor.
	struct vnode *vp = p->p_textvp;
	PROC_UNLOCK(p);
	if (vp == nullptr)
		return 0;
	vref(vp);
	char *path = nullptr, *freebuf = nullptr;
	int error = vn_fullpath(req->td, vp, &path, &freebuf);
	exec_textvp_release(vp);
	if (error == 0)
		error = SYSCTL_OUT(req, path, strlen(path) + 1);
	if (freebuf != nullptr)
		free(freebuf, M_TEMP);
	return error;
}

uint32_t vmentry_type(const struct vm_object *obj)
{
	if (obj == nullptr)
		return KVME_TYPE_NONE;
	switch (obj->type) {
	case OBJT_DEFAULT:
		return KVME_TYPE_DEFAULT;
	case OBJT_VNODE:
		return KVME_TYPE_VNODE;
	case OBJT_SWAP:
		return KVME_TYPE_SWAP;
	case OBJT_DEVICE:
		return KVME_TYPE_DEVICE;
	case OBJT_PHYS:
		return KVME_TYPE_PHYS;
	case OBJT_DEAD:
		return KVME_TYPE_DEAD;
	}
	return KVME_TYPE_UNKNOWN;
}

// The record of one entry; its vnode, referenced, in *vpp (null: none).
void vmentry_fill(struct vmspace *vm, const struct vm_map_entry *e, vmmap_entry_record *kve, struct vnode **vpp)
{
	bzero(kve, KINFO_VMENTRY_FIXED);
	kve->kve_start = e->start;
	kve->kve_end = e->end;
	kve->kve_offset = e->offset * PAGE_SIZE;
	for (uvaddr_t va = e->start; va < e->end; va += PAGE_SIZE)
		if (pmap_user_translate_quick(vm, va, VM_PROT_READ) != nullptr)
			kve->kve_resident++;
	if (e->protection & VM_PROT_READ)
		kve->kve_protection |= KVME_PROT_READ;
	if (e->protection & VM_PROT_WRITE)
		kve->kve_protection |= KVME_PROT_WRITE;
	if (e->protection & VM_PROT_EXECUTE)
		kve->kve_protection |= KVME_PROT_EXEC;
	if (e->eflags & MAP_ENTRY_COW)
		kve->kve_flags |= KVME_FLAG_COW;
	if (e->eflags & MAP_ENTRY_NEEDS_COPY)
		kve->kve_flags |= KVME_FLAG_NEEDS_COPY;
	if (e->eflags & MAP_ENTRY_NOCOREDUMP)
		kve->kve_flags |= KVME_FLAG_NOCOREDUMP;
	const struct vm_object *obj = e->object, *lobj = obj;
	if (obj != nullptr) {
		kve->kve_ref_count = (uint32_t)obj->ref_count;
		kve->kve_shadow_count = (uint32_t)obj->shadow_count;
		if (obj->shadow_count == 1)
			kve->kve_private_resident = (uint32_t)obj->resident_page_count;
		while (lobj->backing_object != nullptr)
			lobj = lobj->backing_object;
	}
	kve->kve_type = vmentry_type(lobj);
	*vpp = nullptr;
	if (lobj != nullptr && lobj->type == OBJT_VNODE && lobj->handle != nullptr) {
		*vpp = (struct vnode *)lobj->handle;
		vref(*vpp);
	}
}

// The vnode's path, file id and file-system id into the record (the
// reference released here); the record's size from its path.
void vmentry_vnode(struct thread *td, struct vnode *vp, vmmap_entry_record *kve)
{
	kve->kve_path[0] = '\0';
	if (vp != nullptr) {
		char *path = nullptr, *freebuf = nullptr;
		if (vn_fullpath(td, vp, &path, &freebuf) == 0)
			strlcpy(kve->kve_path, path, sizeof(kve->kve_path));
		if (freebuf != nullptr)
			free(freebuf, M_TEMP);
		int vfslocked = VFS_LOCK_GIANT(vp->v_mount);
		struct vattr va;
		vn_lock(vp, LK_SHARED | LK_RETRY, td);
		if (VOP_GETATTR(vp, &va, td->td_ucred, td) == 0) {
			kve->kve_fileid = va.va_fileid;
			kve->kve_fsid = va.va_fsid;
		}
		VOP_UNLOCK(vp, 0, td);
		vrele(vp);
		VFS_UNLOCK_GIANT(vfslocked);
	}
	kve->kve_structsize = (uint32_t)((KINFO_VMENTRY_FIXED + strlen(kve->kve_path) + 1 + 7) & ~(size_t)7);
}

// The first entry of the map that ends above va.
const struct vm_map_entry *vmentry_after(struct vmspace *vm, uvaddr_t va)
{
	for (const struct vm_map_entry *e = vm->vm_header.next; e != &vm->vm_header; e = e->next)
		if (e->end > va)
			return e;
	return nullptr;
}

// kern.proc.vmmap: one record an entry. Getting a path or sending a record
// can sleep, so each next entry is found again from the last one's end:
// an entry the map gained or lost meanwhile is simply seen or not.
int sysctl_kern_proc_vmmap(SYSCTL_HANDLER_ARGS)
{
	struct proc *p;
	int error = proc_sysctl_target(arg1, arg2, req->td, p_candebug_live, &p);
	if (error != 0)
		return error;
	vm_hold h;
	if (!proc_hold_space(p, &h))
		return ESRCH;
	auto *kve = (vmmap_entry_record *)malloc(sizeof(vmmap_entry_record), M_TEMP, M_WAITOK);
	uvaddr_t last = 0;
	for (const struct vm_map_entry *e = vmentry_after(h.vm, last); e != nullptr && error == 0;
	     e = vmentry_after(h.vm, last)) {
		last = e->end;
		if (e->eflags & MAP_ENTRY_IS_SUB_MAP)
			continue;
		struct vnode *vp;
		vmentry_fill(h.vm, e, kve, &vp);
		vmentry_vnode(req->td, vp, kve);
		error = SYSCTL_OUT(req, kve, kve->kve_structsize);
	}
	free(kve, M_TEMP);
	proc_release_space(&h);
	return error;
}

} // namespace

SYSCTL_DECL(_kern_proc);
SYSCTL_NODE(_kern_proc, KERN_PROC_PATHNAME_, pathname, CTLFLAG_RD, sysctl_kern_proc_pathname,
    "Process executable path");
SYSCTL_NODE(_kern_proc, KERN_PROC_VMMAP_, vmmap, CTLFLAG_RD, sysctl_kern_proc_vmmap, "Process vm map entries");
SYSCTL_NODE(_kern_proc, KERN_PROC_ENV_, env, CTLFLAG_RD, sysctl_kern_proc_env, "Process environment");
SYSCTL_NODE(_kern_proc, KERN_PROC_AUXV_, auxv, CTLFLAG_RD, sysctl_kern_proc_auxv, "Process ELF auxiliary vector");
