// The memory-mapping system calls: anonymous memory, regular files through
// their vnode objects, character devices through the device pager (or as
// anonymous memory, /dev/zero), and the locking of memory.
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/mman.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_pager.h"
#include "sys/vm/vnode_pager.h"
#include "sys/vm/vm_kuackmem.h"
#include "sys/vm/vm_page.h"
#include "sys/mount.h"
#include "machine/armuser.h"

int max_proc_mmap;
SYSCTL_DECL(_vm);
SYSCTL_INT(_vm, OID_AUTO, max_proc_mmap, CTLFLAG_RW, &max_proc_mmap, 0, "");

// The upper user address of a process: its ABI's word, which
// "vm.max_user_mmap" reads and writes for every process of that ABI.
static uvaddr_t max_user_mmap(struct proc *p)
{
	return p != nullptr && p->p_sysent != nullptr ? p->p_sysent->sv_maxusermap : (uvaddr_t)USRSTACK;
}

static int sysctl_max_user_mmap(SYSCTL_HANDLER_ARGS)
{
	struct proc *p = req->td != nullptr ? req->td->td_proc : nullptr;
	u_long v = max_user_mmap(p);
	int error = sysctl_handle_long(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (p == nullptr || p->p_sysent == nullptr || v > 0xffffffffUL)
		return EINVAL;
	p->p_sysent->sv_maxusermap = (uvaddr_t)v;
	return 0;
}
SYSCTL_PROC(_vm, OID_AUTO, max_user_mmap, CTLTYPE_ULONG | CTLFLAG_RW, nullptr, 0, sysctl_max_user_mmap, "LU", "");

static void vmmapentry_rsrc_init(void *)
{
	max_proc_mmap = (int)(vm_kmem_size / (100 * sizeof(struct vm_map_entry)));
}
SYSINIT(vmmersrc, SI_SUB_KVM_RSRC, SI_ORDER_FIRST, vmmapentry_rsrc_init, nullptr);

static int map_result_errno(int rv)
{
	switch (rv) {
	case KERN_SUCCESS:
		return 0;
	case KERN_INVALID_ADDRESS:
	case KERN_NO_SPACE:
		return ENOMEM;
	case KERN_PROTECTION_FAILURE:
		return EACCES;
	default:
		return EINVAL;
	}
}

// The range calls' results: a protection failure is EACCES, any other
// failure EINVAL.
static int range_result_errno(int rv)
{
	if (rv == KERN_SUCCESS)
		return 0;
	return rv == KERN_PROTECTION_FAILURE ? EACCES : EINVAL;
}

// Page rounding of a range call: [*startp, *endp), EINVAL when it wraps.
static int round_range(uvaddr_t addr, u_int len, uint64_t *startp, uint64_t *endp)
{
	uint64_t pageoff = addr & PAGE_MASK;
	uint64_t start = addr - pageoff;
	uint64_t end = start + round_page((uint64_t)len + pageoff);
	if (end > 0x100000000ull)
		return EINVAL;
	*startp = start;
	*endp = end;
	return 0;
}

static int vm_mmap_vnode(struct thread *td, uint64_t objsize, int prot, int *maxprotp, int *flagsp,
    struct vnode *vp, uint64_t foff, struct vm_object **objp);

// The mapping itself, the common part of vm_mmap and vm_mmap_pusage: the
// object the handle names (none for anonymous memory) from byte offset
// foff. The object's reference is the map's on success and dropped
// otherwise. pusage leaves out the address-space limit and the upper user
// address.
static int vm_mmap_common(struct vmspace *vm, uvaddr_t *addrp, uint64_t size, int prot, int maxprot, int flags,
    objtype handle_type, void *handle, uint64_t foff, bool pusage)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	if (size == 0)
		return 0;
	if ((flags & MAP_NOCORE) && (flags & MAP_ALWAYSDUMP))
		return EINVAL;
	size = round_page(size);
	if (!pusage) {
		PROC_LOCK(p);
		int64_t vmem = lim_cur(p, RLIMIT_VMEM);
		PROC_UNLOCK(p);
		if ((int64_t)(vm->vm_size + size) > vmem)
			return ENOMEM;
	}
	if (foff & PAGE_MASK)
		return EINVAL;
	bool fixed = (flags & MAP_FIXED) != 0;
	if (fixed && (*addrp & PAGE_MASK))
		return EINVAL;
	struct vm_object *obj = nullptr;
	int error = 0;
	switch (handle_type) {
	case OBJT_DEVICE:
		error = vm_mmap_cdev(td, size, prot, &maxprot, &flags, static_cast<struct cdev *>(handle), foff, &obj);
		break;
	case OBJT_VNODE:
		error = vm_mmap_vnode(td, size, prot, &maxprot, &flags, static_cast<struct vnode *>(handle), foff, &obj);
		break;
	case OBJT_DEFAULT:
		if (handle != nullptr)
			error = EINVAL;
		break;
	default:
		error = EINVAL;
		break;
	}
	if (error != 0)
		return error;
	// A device that maps as anonymous memory gave no object.
	if (obj == nullptr)
		foff = 0;
	uint32_t eflags = 0;
	// A private file mapping copies a page at its first write.
	if (obj != nullptr && !(flags & MAP_SHARED))
		eflags |= MAP_ENTRY_COW | MAP_ENTRY_NEEDS_COPY;
	if (flags & MAP_NOSYNC)
		eflags |= MAP_ENTRY_NOSYNC;
	if (flags & MAP_NOCORE)
		eflags |= MAP_ENTRY_NOCOREDUMP;
	if (flags & MAP_ALWAYSDUMP)
		eflags |= MAP_ENTRY_ALWAYS_DUMP;
	if (flags & MAP_RESERVED_POOL) {
		// Anonymous memory of the contiguous pool, for the privileged.
		error = priv_check(td, PRIV_ROOT);
		if (error == 0 && (uint64_t)vm_phys_contig_count < size / PAGE_SIZE)
			error = ENOMEM;
		if (error == 0 && obj != nullptr)
			error = EINVAL;
		if (error != 0) {
			if (obj != nullptr)
				vm_object_deallocate(obj);
			return error;
		}
		eflags |= MAP_ENTRY_PHYS_CONTIG;
	}
	if (flags & MAP_RESERVE_ONLY) {
		if (prot != PROT_NONE) {
			if (obj != nullptr)
				vm_object_deallocate(obj);
			return EINVAL;
		}
		maxprot = PROT_NONE;
		eflags |= MAP_ENTRY_HIDDEN;
	} else {
		if (prot & PROT_READ)
			prot |= PROT_EXEC;
		if (maxprot & PROT_READ)
			maxprot |= PROT_EXEC;
	}
	// Every refusal comes before a fixed mapping takes the range's place.
	if (fixed)
		vm_map_delete(vm, *addrp, (uvaddr_t)(*addrp + size));
	else
		*addrp = (uvaddr_t)pmap_addr_hint(obj, (pmap_va_t)round_page((uint64_t)*addrp), size);
	int rv;
	if (flags & MAP_STACK) {
		// A grow-down region where it fits from the hint on.
		uint64_t at = *addrp;
		rv = fixed ? KERN_SUCCESS : vm_map_findspace(vm, at, size, &at);
		if (rv == KERN_SUCCESS) {
			*addrp = (uvaddr_t)at;
			rv = vm_map_stack(vm, *addrp, size, prot, maxprot, eflags | MAP_ENTRY_GROWS_DOWN);
		}
	} else if (obj != nullptr) {
		rv = vm_map_insert_object(vm, obj, foff >> PAGE_SHIFT, addrp, size, !fixed, prot, maxprot,
		    VM_INHERIT_COPY, eflags);
		if (rv == KERN_SUCCESS) {
			// What the file has resident comes mapped.
			vm_map_pmap_enter(vm, *addrp, prot, obj, foff >> PAGE_SHIFT, size, MAP_PREFAULT_PARTIAL);
			obj = nullptr;   // the entry's now: removing the range drops it
		}
	} else {
		rv = vm_map_find(vm, addrp, size, !fixed, prot, maxprot, eflags);
	}
	if (obj != nullptr)
		vm_object_deallocate(obj);
	if (!pusage && rv == KERN_SUCCESS && *addrp + size > max_user_mmap(p)) {
		// The removal may have covered the acknowledgement area.
		vm_map_delete(vm, *addrp, (uvaddr_t)(*addrp + size));
		kuackmem_reattach(p);
		rv = KERN_NO_SPACE;
	}
	if (rv == KERN_SUCCESS && (flags & MAP_SHARED)) {
		rv = vm_map_inherit(vm, *addrp, (uvaddr_t)(*addrp + size), VM_INHERIT_SHARE);
		if (rv != KERN_SUCCESS)
			vm_map_delete(vm, *addrp, (uvaddr_t)(*addrp + size));
	}
	// After mlockall's future flag: wired as it is made, whatever that
	// gives (the mapping stands either way).
	if (rv == KERN_SUCCESS && vm->vm_wire_future)
		(void)vm_map_wire(vm, *addrp, (uvaddr_t)(*addrp + size), VM_MAP_WIRE_USER);
	return map_result_errno(rv);
}

int vm_mmap(struct vmspace *vm, uvaddr_t *addrp, uint64_t size, int prot, int maxprot, int flags, objtype handle_type,
    void *handle, uint64_t foff)
{
	return vm_mmap_common(vm, addrp, size, prot, maxprot, flags, handle_type, handle, foff, false);
}

int vm_mmap_pusage(struct vmspace *vm, uvaddr_t *addrp, uint64_t size, int prot, int maxprot, int flags,
    objtype handle_type, void *handle, uint64_t foff)
{
	return vm_mmap_common(vm, addrp, size, prot, maxprot, flags, handle_type, handle, foff, true);
}

// Whether a character device's switch asks to be mapped as anonymous
// memory (/dev/zero); a destroyed device asks nothing.
static bool cdev_maps_anonymous(struct cdev *dev)
{
	if (dev == nullptr)
		return false;
	struct cdevsw *csw = dev_refthread(dev);
	if (csw == nullptr)
		return false;
	bool anon = (csw->d_flags & SW_MMAP_ANON) != 0;
	dev_relthread(dev);
	return anon;
}

int vm_mmap_cdev(struct thread *, uint64_t objsize, int prot, int *maxprotp, int *flagsp, struct cdev *dev,
    uint64_t foff, struct vm_object **objp)
{
	*objp = nullptr;
	if (cdev_maps_anonymous(dev)) {
		*maxprotp = VM_PROT_ALL;
		*flagsp |= MAP_ANON;
		return 0;
	}
	// Through the device pager: one object every mapper shares.
	if ((prot & PROT_WRITE) && !(*maxprotp & PROT_WRITE))
		return EACCES;
	if (!(*flagsp & MAP_SHARED) || dev == nullptr)
		return EINVAL;
	struct vm_object *obj = vm_pager_allocate(OBJT_DEVICE, dev, objsize, prot, foff);
	if (obj == nullptr)
		return EINVAL;
	*objp = obj;
	*flagsp |= MAP_SHARED;
	return 0;
}

// File flags that keep a shared mapping from writing: user immutable and
// append-only, system immutable and append-only, snapshot.
inline constexpr uint32_t MMAP_NOWRITE_FLAGS = 0x2 | 0x4 | 0x20000 | 0x40000 | 0x200000;

// The object of a vnode's mapping, with a reference (and one on the
// vnode) for the map; *maxprotp and *flagsp adjusted. A device that maps
// as anonymous memory gives no object and MAP_ANON.
static int vm_mmap_vnode(struct thread *td, uint64_t objsize, int prot, int *maxprotp, int *flagsp,
    struct vnode *vp, uint64_t foff, struct vm_object **objp)
{
	*objp = nullptr;
	int error = vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	if (error != 0)
		return error;
	struct vattr va;
	if (vp->v_type == VREG) {
		if (vp->v_object == nullptr)
			error = EINVAL;
	} else if (vp->v_type == VCHR && cdev_maps_anonymous(vp->v_rdev)) {
		*maxprotp = VM_PROT_ALL;
		*flagsp |= MAP_ANON;
		VOP_UNLOCK(vp, 0, td);
		return 0;
	} else if (vp->v_type == VCHR) {
		if ((prot & PROT_WRITE) && !(*maxprotp & PROT_WRITE))
			error = EACCES;
		else if (!(*flagsp & MAP_SHARED))
			error = EINVAL;
		else if (vp->v_rdev == nullptr)
			error = EINVAL;
	} else {
		error = EINVAL;
	}
	if (error == 0)
		error = VOP_GETATTR(vp, &va, td->td_ucred, td);
	if (error == 0 && (*flagsp & MAP_SHARED) && (va.va_flags & MMAP_NOWRITE_FLAGS)) {
		if (prot & PROT_WRITE)
			error = EPERM;
		else
			*maxprotp &= ~PROT_WRITE;
	}
	if (error == 0)
		error = mac_check_vnode_mmap(td->td_ucred, vp, prot, *flagsp);
	if (error == 0) {
		if (va.va_nlink == 0)
			*flagsp |= MAP_NOSYNC;
		struct vm_object *obj;
		if (vp->v_type == VCHR) {
			obj = vm_pager_allocate(OBJT_DEVICE, vp->v_rdev, objsize, prot, (uint64_t)foff);
			*flagsp |= MAP_SHARED;
		} else {
			obj = vm_pager_allocate(OBJT_VNODE, vp, (uint64_t)va.va_size, prot, (uint64_t)foff);
		}
		if (obj == nullptr)
			error = vp->v_type == VCHR ? EINVAL : ENOMEM;
		else
			*objp = obj;
	}
	if (error == 0)
		vfs_mark_atime(vp, td);
	VOP_UNLOCK(vp, 0, td);
	return error;
}

// The open-file flag of a shared-memory object's descriptor.
inline constexpr uint32_t FPOSIXSHM = 0x100;

// A descriptor's mapping: its checks, and its vnode as the handle (the
// descriptor held until the mapping is made).
static int mmap_descriptor(struct thread *td, int fd, int prot, int *maxprotp, int *flagsp, struct file **fpp,
    struct vnode **vpp)
{
	struct file *fp;
	int error = fget(td, fd, &fp);
	if (error != 0)
		return error;
	struct vnode *vp = fp->vnode;
	int maxprot = VM_PROT_EXECUTE;
	if (fp->type != DTYPE_VNODE || vp == nullptr) {
		error = EINVAL;
		goto fail;
	}
	// A shared-memory object's descriptor maps without the syncer.
	if (fp->flags & FPOSIXSHM)
		*flagsp |= MAP_NOSYNC;
	if (vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MF_NOEXEC))
		maxprot = VM_PROT_NONE;
	if (fp->flags & FREAD)
		maxprot |= VM_PROT_READ;
	else if (prot & PROT_READ) {
		error = EACCES;
		goto fail;
	}
	if (*flagsp & MAP_SHARED) {
		if (fp->flags & FWRITE)
			maxprot |= VM_PROT_WRITE;
		else if (prot & PROT_WRITE) {
			error = EACCES;
			goto fail;
		}
	} else if (vp->v_type != VCHR || (fp->flags & FWRITE)) {
		maxprot |= VM_PROT_WRITE;
	}
	*maxprotp = maxprot;
	*fpp = fp;
	*vpp = vp;
	return 0;
fail:
	fdrop(fp, td);
	return error;
}

int sys_mmap(struct thread *td, struct mmap_args *uap)
{
	struct proc *p = td->td_proc;
	struct vmspace *vm = p->p_vmspace;
	uvaddr_t addr = uap->addr;
	int64_t len = (int32_t)uap->len;
	int prot = uap->prot & PROT_ALL_BITS;
	int flags = uap->flags;
	int fd = uap->fd;
	uint64_t pos = (uint64_t)uap->pos_lo | ((uint64_t)uap->pos_hi << 32);
	if (vm == nullptr)
		return EINVAL;
	if (len < 0)
		return EINVAL;
	if ((flags & MAP_ANON) && fd != -1)
		return EINVAL;
	if (flags & MAP_STACK) {
		if (fd != -1 || (prot & (PROT_READ | PROT_WRITE)) != (PROT_READ | PROT_WRITE))
			return EINVAL;
		flags |= MAP_ANON;
		pos = 0;
	}
	uint64_t pageoff = pos & PAGE_MASK;
	uint64_t size = round_page((uint64_t)len + pageoff);
	if (flags & MAP_FIXED) {
		addr -= (uvaddr_t)pageoff;
		if ((addr & PAGE_MASK) || addr < VM_MIN_ADDRESS || (uint64_t)addr + size > max_user_mmap(p))
			return EINVAL;
	} else {
		// The heap's room stays free.
		PROC_LOCK(p);
		uint64_t heap = round_page((uint64_t)vm->vm_daddr + (uint64_t)lim_max(p, RLIMIT_DATA));
		PROC_UNLOCK(p);
		if (addr == 0 || (addr >= round_page((uint64_t)vm->vm_taddr) && addr < heap))
			addr = heap > VM_MAXUSER_ADDRESS ? VM_MAXUSER_ADDRESS : (uvaddr_t)heap;
	}
	int maxprot = PROT_ALL_BITS;
	struct file *fp = nullptr;
	struct vnode *vp = nullptr;
	objtype handle_type = OBJT_DEFAULT;
	if (!(flags & MAP_ANON)) {
		int error = mmap_descriptor(td, fd, prot, &maxprot, &flags, &fp, &vp);
		if (error != 0)
			return error;
		handle_type = OBJT_VNODE;
		// The position moves down to its page.
		pos -= pageoff;
	} else {
		pos = 0;
	}
	int error;
	if (max_proc_mmap != 0 && vm->vm_nentries >= (u_int)max_proc_mmap * vm->vm_refcnt)
		error = ENOMEM;
	else
		error = vm_mmap(vm, &addr, size, prot, maxprot, flags, handle_type, vp, pos);
	if (fp != nullptr)
		fdrop(fp, td);
	if (error == 0)
		td->td_retval[0] = (register_t)(addr + pageoff);
	return error;
}

int sys_ommap(struct thread *td, struct ommap_args *uap)
{
	static const uint8_t cvtbsdprot[8] = {0, 4, 2, 6, 1, 5, 3, 7};
	enum { OMAP_ANON = 0x0002, OMAP_COPY = 0x0020, OMAP_SHARED = 0x0010, OMAP_FIXED = 0x0100 };
	struct mmap_args a = {};
	a.addr = uap->addr;
	a.len = uap->len;
	a.prot = cvtbsdprot[uap->prot & 7];
	a.flags = 0;
	if (uap->flags & OMAP_ANON)
		a.flags |= MAP_ANON;
	if (uap->flags & OMAP_COPY)
		a.flags |= MAP_PRIVATE;
	a.flags |= (uap->flags & OMAP_SHARED) ? MAP_SHARED : MAP_PRIVATE;
	if (uap->flags & OMAP_FIXED)
		a.flags |= MAP_FIXED;
	a.fd = uap->fd;
	a.pos_lo = (u_register_t)uap->pos;
	a.pos_hi = uap->pos < 0 ? 0xffffffff : 0;
	return sys_mmap(td, &a);
}

int sys_munmap(struct thread *td, struct munmap_args *uap)
{
	struct vmspace *vm = td->td_proc->p_vmspace;
	uint64_t start, end;
	if (uap->len == 0 || vm == nullptr)
		return EINVAL;
	if (round_range(uap->addr, uap->len, &start, &end) != 0)
		return EINVAL;
	if (start < VM_MIN_ADDRESS || end > max_user_mmap(td->td_proc))
		return EINVAL;
	// A hole anywhere unmaps nothing.
	if (!vm_map_check_protection(vm, (uvaddr_t)start, (uvaddr_t)end, VM_PROT_NONE))
		return EINVAL;
	vm_map_delete(vm, (uvaddr_t)start, (uvaddr_t)end);
	return 0;
}

int sys_mprotect(struct thread *td, struct mprotect_args *uap)
{
	struct vmspace *vm = td->td_proc->p_vmspace;
	uint64_t start, end;
	if (vm == nullptr || round_range(uap->addr, uap->len, &start, &end) != 0)
		return EINVAL;
	int prot = uap->prot & PROT_ALL_BITS;
	if (prot & PROT_READ)
		prot |= PROT_EXEC;
	return range_result_errno(vm_map_protect(vm, (uvaddr_t)start, (uvaddr_t)end, prot, false));
}

int sys_minherit(struct thread *td, struct minherit_args *uap)
{
	struct vmspace *vm = td->td_proc->p_vmspace;
	uint64_t start, end;
	if (vm == nullptr || round_range(uap->addr, uap->len, &start, &end) != 0)
		return EINVAL;
	return range_result_errno(vm_map_inherit(vm, (uvaddr_t)start, (uvaddr_t)end, uap->inherit));
}

int sys_madvise(struct thread *td, struct madvise_args *uap)
{
	struct proc *p = td->td_proc;
	struct vmspace *vm = p->p_vmspace;
	if (uap->behav == MADV_PROTECT) {
		int error = priv_check(td, PRIV_VM_MADV_PROTECT);
		if (error != 0)
			return error;
		PROC_LOCK(p);
		p->p_flag |= P_PROTECTED;
		PROC_UNLOCK(p);
		return 0;
	}
	if ((u_int)uap->behav > MADV_CORE || vm == nullptr)
		return EINVAL;
	uint64_t end = (uint64_t)uap->addr + uap->len;
	if (uap->addr < VM_MIN_ADDRESS || end > max_user_mmap(td->td_proc))
		return EINVAL;
	int rv = vm_map_madvise(vm, (uvaddr_t)trunc_page((uint64_t)uap->addr), (uvaddr_t)round_page(end), uap->behav);
	return rv == KERN_SUCCESS ? 0 : EINVAL;
}

int sys_mincore(struct thread *td, struct mincore_args *uap)
{
	struct vmspace *vm = td->td_proc->p_vmspace;
	uint64_t start = trunc_page((uint64_t)uap->addr);
	uint64_t end = round_page((uint64_t)uap->addr + uap->len);
	if (vm == nullptr || end > max_user_mmap(td->td_proc))
		return EINVAL;
	// One byte a page, stored as the walk goes: the stores may fault pages
	// of the vector in, so each page's entry is looked up afresh.
	for (uint64_t va = start; va < end; va += PAGE_SIZE) {
		const struct vm_map_entry *e = vm_map_lookup_entry(vm, (uvaddr_t)va);
		char mi = e != nullptr ? (char)vm_map_mincore_page(vm, e, (uvaddr_t)va) : 0;
		if (subyte(uap->vec + (uvaddr_t)((va - start) >> PAGE_SHIFT), mi) != 0)
			return EFAULT;
	}
	return 0;
}

int sys_msync(struct thread *td, struct msync_args *uap)
{
	struct vmspace *vm = td->td_proc->p_vmspace;
	uint64_t start, end;
	if (vm == nullptr || round_range(uap->addr, uap->len, &start, &end) != 0)
		return EINVAL;
	if ((uap->flags & (MS_ASYNC | MS_INVALIDATE)) == (MS_ASYNC | MS_INVALIDATE))
		return EINVAL;
	int rv = vm_map_sync(vm, (uvaddr_t)start, (uvaddr_t)end, !(uap->flags & MS_ASYNC),
	    (uap->flags & MS_INVALIDATE) != 0);
	if (rv == KERN_SUCCESS)
		return 0;
	return rv == KERN_INVALID_ARGUMENT ? EBUSY : EINVAL;
}

int sys_sbrk(struct thread *, struct sbrk_args *) { return EOPNOTSUPP; }

int sys_sstk(struct thread *, struct sstk_args *) { return EOPNOTSUPP; }

int sys_ovadvise(struct thread *, struct ovadvise_args *) { return EINVAL; }

int sys_ogetpagesize(struct thread *td, struct nosys_args *)
{
	td->td_retval[0] = PAGE_SIZE;
	return 0;
}

extern int vm_page_max_wired;

int sys_mlock(struct thread *td, struct mlock_args *uap)
{
	int error = priv_check(td, PRIV_VM_MLOCK);
	if (error != 0)
		return error;
	struct vmspace *vm = td->td_proc->p_vmspace;
	if (vm == nullptr)
		return EINVAL;
	uint64_t start, end;
	if (round_range(uap->addr, uap->len, &start, &end) != 0)
		return EINVAL;
	uint64_t npages = (end - start) >> PAGE_SHIFT;
	if (npages > (uint64_t)vm_page_max_wired)
		return ENOMEM;
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	int64_t lim = lim_cur(p, RLIMIT_MEMLOCK);
	PROC_UNLOCK(p);
	uint64_t wired = (uint64_t)vm->vm_pmap.pm_wired_count;
	if (lim != RLIM_INFINITY && (int64_t)((wired + npages) * PAGE_SIZE) > lim)
		return ENOMEM;
	if ((uint64_t)cnt.v_wire_count + npages > (uint64_t)vm_page_max_wired)
		return EAGAIN;
	int rv = vm_map_wire(vm, (uvaddr_t)start, (uvaddr_t)end, VM_MAP_WIRE_USER);
	return rv == KERN_SUCCESS ? 0 : ENOMEM;
}

int sys_munlock(struct thread *td, struct munlock_args *uap)
{
	int error = priv_check(td, PRIV_VM_MUNLOCK);
	if (error != 0)
		return error;
	struct vmspace *vm = td->td_proc->p_vmspace;
	if (vm == nullptr)
		return EINVAL;
	uint64_t start, end;
	if (round_range(uap->addr, uap->len, &start, &end) != 0)
		return EINVAL;
	int rv = vm_map_unwire(vm, (uvaddr_t)start, (uvaddr_t)end, VM_MAP_WIRE_USER);
	return rv == KERN_SUCCESS ? 0 : ENOMEM;
}

int sys_mlockall(struct thread *td, struct mlockall_args *uap)
{
	int how = (int)uap->how;
	if (how == 0 || (how & ~(MCL_CURRENT | MCL_FUTURE)) != 0)
		return EINVAL;
	int error = priv_check(td, PRIV_VM_MLOCK);
	if (error != 0)
		return error;
	struct vmspace *vm = td->td_proc->p_vmspace;
	if (vm == nullptr)
		return EINVAL;
	if (how & MCL_FUTURE)
		vm->vm_wire_future = true;
	if (how & MCL_CURRENT) {
		int rv = vm_map_wire(vm, VM_MIN_ADDRESS, VM_MAXUSER_ADDRESS, VM_MAP_WIRE_USER | VM_MAP_WIRE_HOLES);
		if (rv != KERN_SUCCESS)
			return EAGAIN;
	}
	return 0;
}

int sys_munlockall(struct thread *td, struct munlockall_args *)
{
	int error = priv_check(td, PRIV_VM_MUNLOCK);
	if (error != 0)
		return error;
	struct vmspace *vm = td->td_proc->p_vmspace;
	if (vm == nullptr)
		return EINVAL;
	vm->vm_wire_future = false;
	(void)vm_map_unwire(vm, VM_MIN_ADDRESS, VM_MAXUSER_ADDRESS, VM_MAP_WIRE_USER | VM_MAP_WIRE_HOLES);
	return 0;
}
