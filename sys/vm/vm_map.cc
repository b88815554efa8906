// Simulated user address spaces: anonymous pages of the page queues
// mapped by the physical map, and the software walk that stands in for the
// memory-management unit on user accesses.
#include "machine/pmap.h"
#include "machine/vmparam.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page.h"

#include "sys/vm/uma.h"

// Address spaces come from a zone of the virtual-memory system, whose
// pages are not the kernel memory map's: a kernel whose map is full can
// still fork.
static uma_zone_t vmspace_zone;

static uint32_t *user_shared_page;      // one for the system

uint32_t *arm_user_shared_page(void) { return user_shared_page; }

static inline int pv_prot(int prot) { return prot & (VM_PROT_READ | VM_PROT_WRITE); }

// A zero-filled page for user memory at va, on the active queue; null
// when the normal class finds none. The page's colour follows va.
static struct vm_page *user_page_alloc(uvaddr_t va)
{
	struct vm_page *m = vm_page_alloc(nullptr, va >> PAGE_SHIFT, VM_ALLOC_NORMAL | VM_ALLOC_NOOBJ | VM_ALLOC_ZERO);
	if (m == nullptr)
		return nullptr;
	if (!(m->flags & PG_ZERO))
		pmap_zero_page(m);
	mtx_lock(&vm_page_queue_mtx);
	m->flags &= (uint16_t)~PG_ZERO;
	m->valid = VM_PAGE_BITS_ALL;
	vm_page_activate(m);
	mtx_unlock(&vm_page_queue_mtx);
	return m;
}

static void user_page_free(struct vm_page *m)
{
	mtx_lock(&vm_page_queue_mtx);
	vm_page_free(m);
	mtx_unlock(&vm_page_queue_mtx);
}

// The page mapped at va, or null.
static struct vm_page *mapped_page(struct vmspace *vm, uvaddr_t va)
{
	vm_paddr_t pa = pmap_extract(&vm->vm_pmap, va);
	return pa != 0 ? PHYS_TO_VM_PAGE(pa) : nullptr;
}

// Unmaps one page and frees it.
static void unmap_page(struct vmspace *vm, uvaddr_t va)
{
	struct vm_page *m = mapped_page(vm, va);
	if (m == nullptr)
		return;
	pmap_remove(&vm->vm_pmap, va, va + PAGE_SIZE);
	vm->vm_npages--;
	if (m->md.pv_first == nullptr)
		user_page_free(m);
}

struct vmspace *vmspace_alloc(int flags)
{
	flags &= M_NOWAIT | M_WAITOK;
	if (user_shared_page == nullptr) {
		user_shared_page = (uint32_t *)kmem_malloc(kernel_map, PAGE_SIZE, flags | M_ZERO);
		if (user_shared_page == nullptr)
			return nullptr;
		// The running thread's words from now on live here.
		user_shared_page[0] = curthread->td_md.md_tp;
		user_shared_page[1] = 0;             // no restartable sequence
		user_shared_page[2] = 0xffffffff;
		pmap_kenter_user(ARM_TP_ADDRESS, vtophys_direct((vm_offset_t)user_shared_page));
	}
	if (vmspace_zone == nullptr) {
		vmspace_zone = uma_zcreate("VMSPACE", sizeof(struct vmspace), nullptr, nullptr, nullptr, nullptr,
		    UMA_ALIGN_PTR, UMA_ZONE_VM | UMA_ZONE_NOFREE);
		pmap_zone_pages(vmspace_zone);
	}
	struct vmspace *vm = (struct vmspace *)uma_zalloc(vmspace_zone, flags | M_ZERO);
	if (vm == nullptr)
		return nullptr;
	pmap_pinit(&vm->vm_pmap);
	vm->vm_refcnt = 1;
	return vm;
}

// Every user page and table goes back; the shared page stays.
static void vmspace_release_all(struct vmspace *vm)
{
	struct pmap *pm = &vm->vm_pmap;
	while (pm->pm_pvlist_first != nullptr)
		unmap_page(vm, pm->pm_pvlist_first->pv_va);
	vm->vm_npages = 0;
}

void vmspace_free(struct vmspace *vm)
{
	if (vm == nullptr)
		return;
	KASSERT(vm->vm_refcnt > 0, ("vmspace_free: no references"));
	if (--vm->vm_refcnt > 0)
		return;
	vmspace_release_all(vm);
	pmap_release(&vm->vm_pmap);
	uma_zfree(vmspace_zone, vm);
}

// The protection a mapping of pm at va was entered with.
static int mapping_prot(struct pmap *pm, uvaddr_t va, struct vm_page *m)
{
	for (struct pv_entry *pv = m->md.pv_first; pv != nullptr; pv = pv->pv_next)
		if (pv->pv_pmap == pm && pv->pv_va == va)
			return (pv->pv_flags & PV_WRITE) ? VM_PROT_RW : VM_PROT_READ;
	return VM_PROT_READ;
}

struct vmspace *vmspace_fork(struct vmspace *src, int flags)
{
	struct vmspace *vm = vmspace_alloc(flags);
	if (vm == nullptr)
		return nullptr;
	for (struct pv_entry *pv = src->vm_pmap.pm_pvlist_first; pv != nullptr; pv = pv->pv_plist_next) {
		struct vm_page *sm = mapped_page(src, pv->pv_va);
		struct vm_page *m = sm != nullptr ? user_page_alloc(pv->pv_va) : nullptr;
		if (m == nullptr) {
			vmspace_free(vm);
			return nullptr;
		}
		pmap_copy_page(sm, m);
		pmap_enter(&vm->vm_pmap, pv->pv_va, m, mapping_prot(&src->vm_pmap, pv->pv_va, sm), false);
		vm->vm_npages++;
	}
	return vm;
}

struct vmspace *vmspace_of(struct proc *p) { return p->p_vmspace; }

int vmspace_exec(struct proc *p, int flags)
{
	struct vmspace *vm = vmspace_alloc(flags);
	if (vm == nullptr)
		return ENOMEM;
	struct vmspace *old = p->p_vmspace;
	p->p_vmspace = vm;
	vmspace_free(old);
	return 0;
}

// Page-rounded [*startp, *endp) within user space, or EINVAL.
static int user_range(uvaddr_t addr, size_t len, uint64_t *startp, uint64_t *endp)
{
	if (len == 0)
		return EINVAL;
	uint64_t start = addr & ~(uint64_t)PAGE_MASK;
	uint64_t end = ((uint64_t)addr + len + PAGE_MASK) & ~(uint64_t)PAGE_MASK;
	if (start < VM_MIN_ADDRESS || end > VM_MAXUSER_ADDRESS)
		return EINVAL;
	*startp = start;
	*endp = end;
	return 0;
}

static bool page_mapped(struct vmspace *vm, uint64_t va)
{
	return pmap_extract(&vm->vm_pmap, (uvaddr_t)va) != 0;
}

static bool range_free(struct vmspace *vm, uint64_t start, uint64_t end)
{
	for (uint64_t va = start; va < end; va += PAGE_SIZE)
		if (page_mapped(vm, va))
			return false;
	return true;
}

static int map_range(struct vmspace *vm, uint64_t start, uint64_t end, int prot)
{
	for (uint64_t va = start; va < end; va += PAGE_SIZE) {
		struct vm_page *m = user_page_alloc((uvaddr_t)va);
		if (m == nullptr) {
			if (va > start)
				vm_map_unmap(vm, (uvaddr_t)start, (size_t)(va - start));
			return ENOMEM;
		}
		pmap_enter(&vm->vm_pmap, (uvaddr_t)va, m, pv_prot(prot), false);
		vm->vm_npages++;
	}
	return 0;
}

int vm_map_anon(struct vmspace *vm, uvaddr_t addr, size_t len, int prot)
{
	uint64_t start, end;
	if ((prot & VM_PROT_READ) == 0 || (prot & ~VM_PROT_RW) != 0)
		return EINVAL;
	int error = user_range(addr, len, &start, &end);
	if (error != 0)
		return error;
	if (!range_free(vm, start, end))
		return EEXIST;
	return map_range(vm, start, end, prot);
}

int vm_map_anon_find(struct vmspace *vm, uvaddr_t hint, size_t len, int prot, uvaddr_t *addrp)
{
	if ((prot & VM_PROT_READ) == 0 || (prot & ~VM_PROT_RW) != 0 || len == 0 || len > VM_MAXUSER_ADDRESS)
		return EINVAL;
	uint64_t size = round_page((uint64_t)len);
	uint64_t start = hint < VM_MIN_ADDRESS ? VM_MIN_ADDRESS : trunc_page((uint64_t)hint);
	while (start + size <= VM_MAXUSER_ADDRESS) {
		// Skip past the last busy page of the candidate range.
		uint64_t busy = 0;
		for (uint64_t va = start; va < start + size; va += PAGE_SIZE)
			if (page_mapped(vm, va))
				busy = va + PAGE_SIZE;
		if (busy == 0) {
			int error = map_range(vm, start, start + size, prot);
			if (error == 0)
				*addrp = (uvaddr_t)start;
			return error;
		}
		start = busy;
	}
	return ENOMEM;
}

int vm_map_unmap(struct vmspace *vm, uvaddr_t addr, size_t len)
{
	uint64_t start, end;
	int error = user_range(addr, len, &start, &end);
	if (error != 0)
		return error;
	for (uint64_t va = start; va < end; va += PAGE_SIZE)
		unmap_page(vm, (uvaddr_t)va);
	return 0;
}

int vm_map_protect(struct vmspace *vm, uvaddr_t addr, size_t len, int prot)
{
	uint64_t start, end;
	if ((prot & VM_PROT_READ) == 0 || (prot & ~VM_PROT_RW) != 0)
		return EINVAL;
	int error = user_range(addr, len, &start, &end);
	if (error != 0)
		return error;
	for (uint64_t va = start; va < end; va += PAGE_SIZE)
		if (!page_mapped(vm, va))
			return EFAULT;
	if (!(prot & VM_PROT_WRITE)) {
		pmap_protect(&vm->vm_pmap, (uvaddr_t)start, (uvaddr_t)(end - 1) + 1, prot);
		return 0;
	}
	// Raising the protection enters each page again.
	for (uint64_t va = start; va < end; va += PAGE_SIZE)
		pmap_enter(&vm->vm_pmap, (uvaddr_t)va, mapped_page(vm, va), pv_prot(prot), false);
	return 0;
}

void vm_wwatch_note(struct vm_wwatch *w, uvaddr_t va, size_t len)
{
	uint64_t start = va, end = (uint64_t)va + len;
	uint64_t wend = (uint64_t)w->ww_base + (uint64_t)w->ww_npages * PAGE_SIZE;
	if (start < w->ww_base)
		start = w->ww_base;
	if (end > wend)
		end = wend;
	while (start < end) {
		uint64_t pend = (start & ~(uint64_t)PAGE_MASK) + PAGE_SIZE;
		uint32_t lo = (uint32_t)(start & PAGE_MASK);
		uint32_t hi = (uint32_t)((pend < end ? pend : end) - (start & ~(uint64_t)PAGE_MASK));
		struct vm_wspan &sp = w->ww_span[(start - w->ww_base) >> PAGE_SHIFT];
		if (sp.lo == sp.hi) {
			sp.lo = (uint16_t)lo;
			sp.hi = (uint16_t)hi;
		} else {
			if (lo < sp.lo)
				sp.lo = (uint16_t)lo;
			if (hi > sp.hi)
				sp.hi = (uint16_t)hi;
		}
		start = pend;
	}
}

void *pmap_user_translate(const struct vmspace *vm, uvaddr_t va, int rw)
{
	if (vm == nullptr)
		return nullptr;
	return pmap_user_access(const_cast<struct pmap *>(&vm->vm_pmap), va, rw);
}

// The current process's space: whether user mode may make the access over
// the whole range. User pages are always resident, so wiring only checks.
static bool user_accessible(uvaddr_t addr, size_t len, int rw)
{
	struct thread *td = curthread;
	const struct vmspace *vm = td->td_proc != nullptr ? td->td_proc->p_vmspace : nullptr;
	uint64_t end = (uint64_t)addr + len;
	if (end > 0x100000000ull)
		return false;
	for (uint64_t va = addr; va < end; va = trunc_page(va) + PAGE_SIZE)
		if (pmap_user_translate(vm, (uvaddr_t)va, rw) == nullptr)
			return false;
	return true;
}

int useracc(uvaddr_t addr, size_t len, int rw)
{
	return user_accessible(addr, len, (rw & VM_PROT_WRITE) ? VM_PROT_WRITE : VM_PROT_READ) ? 1 : 0;
}

int vslock(uvaddr_t addr, size_t len)
{
	return user_accessible(addr, len, VM_PROT_READ) ? 0 : EFAULT;
}

void vsunlock(uvaddr_t, size_t) {}
