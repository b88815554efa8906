// Simulated user address spaces: ARMv5 translation tables over pages of the
// memory window, anonymous mappings, and the software walk that stands in
// for the memory-management unit on user accesses.
#include "machine/vmparam.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"

MALLOC_DEFINE(M_VMSPACE, "vmspace", "user address spaces");

static constexpr size_t L1_TABLE_SIZE = L1_ENTRIES * 4;

static uint32_t *user_shared_page;      // one for the system
static uint8_t next_domain;

uint32_t *arm_user_shared_page(void) { return user_shared_page; }

static inline uint32_t *pa_to_kva(uint32_t pa) { return (uint32_t *)phystov_direct(pa); }
static inline uint32_t kva_to_pa(const void *va) { return (uint32_t)vtophys_direct((vm_offset_t)va); }

static inline uint32_t l2_prot(int prot)
{
	return (prot & VM_PROT_WRITE) ? L2_AP_KRWURW : L2_AP_KRWURO;
}

// The second-level table over va, or null.
static uint32_t *l2_table(const struct vmspace *vm, uvaddr_t va)
{
	uint32_t l1 = vm->vm_l1[va >> L1_S_SHIFT];
	if ((l1 & L1_TYPE_MASK) != L1_TYPE_C)
		return nullptr;
	return pa_to_kva(l1 & L1_C_ADDR_MASK);
}

static uint32_t *pte_of(const struct vmspace *vm, uvaddr_t va)
{
	uint32_t *l2 = l2_table(vm, va);
	return l2 != nullptr ? &l2[(va >> PAGE_SHIFT) & (L2_ENTRIES - 1)] : nullptr;
}

// The entry for va, with its second-level table allocated when missing.
static uint32_t *pte_alloc(struct vmspace *vm, uvaddr_t va, int flags)
{
	uint32_t *pte = pte_of(vm, va);
	if (pte != nullptr)
		return pte;
	// A page per table keeps it on the 1 KB boundary a coarse descriptor needs.
	uint32_t *l2 = (uint32_t *)kmem_malloc(kernel_map, PAGE_SIZE, flags | M_ZERO);
	if (l2 == nullptr)
		return nullptr;
	vm->vm_l1[va >> L1_S_SHIFT] = kva_to_pa(l2) | pte_l1_c_proto | L1_C_DOM(vm->vm_domain);
	vm->vm_nl2++;
	return &l2[(va >> PAGE_SHIFT) & (L2_ENTRIES - 1)];
}

// Frees va's second-level table once it maps nothing.
static void l2_release_if_empty(struct vmspace *vm, uvaddr_t va)
{
	uint32_t *l2 = l2_table(vm, va);
	if (l2 == nullptr)
		return;
	for (uint32_t i = 0; i < L2_ENTRIES; i++)
		if (l2[i] != 0)
			return;
	vm->vm_l1[va >> L1_S_SHIFT] = 0;
	vm->vm_nl2--;
	kmem_free(kernel_map, (vm_offset_t)l2, PAGE_SIZE);
}

static inline bool is_shared_page(uint32_t pte)
{
	return user_shared_page != nullptr && (pte & L2_S_FRAME) == kva_to_pa(user_shared_page);
}

static void *page_alloc(int flags)
{
	return (void *)kmem_malloc(kernel_map, PAGE_SIZE, flags | M_ZERO);
}

static void page_free(uint32_t pte)
{
	kmem_free(kernel_map, (vm_offset_t)pa_to_kva(pte & L2_S_FRAME), PAGE_SIZE);
}

struct vmspace *vmspace_alloc(int flags)
{
	flags &= M_NOWAIT | M_WAITOK;
	if (user_shared_page == nullptr) {
		user_shared_page = (uint32_t *)page_alloc(flags);
		if (user_shared_page == nullptr)
			return nullptr;
		// The running thread's words from now on live here.
		user_shared_page[0] = curthread->td_md.md_tp;
		user_shared_page[1] = 0;             // no restartable sequence
		user_shared_page[2] = 0xffffffff;
	}
	struct vmspace *vm = (struct vmspace *)malloc(sizeof(*vm), M_VMSPACE, flags | M_ZERO);
	if (vm == nullptr)
		return nullptr;
	vm->vm_l1 = (uint32_t *)kmem_malloc(kernel_map, L1_TABLE_SIZE, flags | M_ZERO);
	if (vm->vm_l1 == nullptr) {
		free(vm, M_VMSPACE);
		return nullptr;
	}
	vm->vm_l1pa = kva_to_pa(vm->vm_l1);
	vm->vm_domain = (uint8_t)(next_domain % 15 + 1);
	next_domain++;
	vm->vm_refcnt = 1;
	uint32_t *pte = pte_alloc(vm, ARM_TP_ADDRESS, flags);
	if (pte == nullptr) {
		vmspace_free(vm);
		return nullptr;
	}
	*pte = kva_to_pa(user_shared_page) | pte_l2_s_proto | pte_l2_s_cache_mode | L2_AP_KRWURW;
	return vm;
}

// Every user page and table goes back; the shared page stays.
static void vmspace_release_all(struct vmspace *vm)
{
	for (uint32_t i = 0; i < L1_ENTRIES; i++) {
		uint32_t l1 = vm->vm_l1[i];
		if ((l1 & L1_TYPE_MASK) != L1_TYPE_C)
			continue;
		uint32_t *l2 = pa_to_kva(l1 & L1_C_ADDR_MASK);
		for (uint32_t j = 0; j < L2_ENTRIES; j++)
			if ((l2[j] & L2_TYPE_MASK) == L2_TYPE_S && !is_shared_page(l2[j]))
				page_free(l2[j]);
		kmem_free(kernel_map, (vm_offset_t)l2, PAGE_SIZE);
		vm->vm_l1[i] = 0;
	}
	vm->vm_nl2 = 0;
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
	kmem_free(kernel_map, (vm_offset_t)vm->vm_l1, L1_TABLE_SIZE);
	free(vm, M_VMSPACE);
}

struct vmspace *vmspace_fork(struct vmspace *src, int flags)
{
	struct vmspace *vm = vmspace_alloc(flags);
	if (vm == nullptr)
		return nullptr;
	for (uint32_t i = 0; i < L1_ENTRIES; i++) {
		uint32_t *sl2 = l2_table(src, i << L1_S_SHIFT);
		if (sl2 == nullptr)
			continue;
		for (uint32_t j = 0; j < L2_ENTRIES; j++) {
			uint32_t spte = sl2[j];
			if ((spte & L2_TYPE_MASK) != L2_TYPE_S || is_shared_page(spte))
				continue;
			uvaddr_t va = (i << L1_S_SHIFT) | (j << PAGE_SHIFT);
			uint32_t *pte = pte_alloc(vm, va, flags);
			void *page = pte != nullptr ? page_alloc(flags) : nullptr;
			if (page == nullptr) {
				vmspace_free(vm);
				return nullptr;
			}
			bcopy(pa_to_kva(spte & L2_S_FRAME), page, PAGE_SIZE);
			*pte = kva_to_pa(page) | (spte & ~L2_S_FRAME);
			vm->vm_npages++;
		}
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

static bool range_free(const struct vmspace *vm, uint64_t start, uint64_t end)
{
	for (uint64_t va = start; va < end; va += PAGE_SIZE) {
		const uint32_t *pte = pte_of(vm, (uvaddr_t)va);
		if (pte != nullptr && *pte != 0)
			return false;
	}
	return true;
}

static int map_range(struct vmspace *vm, uint64_t start, uint64_t end, int prot)
{
	for (uint64_t va = start; va < end; va += PAGE_SIZE) {
		uint32_t *pte = pte_alloc(vm, (uvaddr_t)va, M_NOWAIT);
		void *page = pte != nullptr ? page_alloc(M_NOWAIT) : nullptr;
		if (page == nullptr) {
			if (va > start)
				vm_map_unmap(vm, (uvaddr_t)start, (size_t)(va - start));
			l2_release_if_empty(vm, (uvaddr_t)va);
			return ENOMEM;
		}
		*pte = kva_to_pa(page) | pte_l2_s_proto | pte_l2_s_cache_mode | l2_prot(prot);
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
		for (uint64_t va = start; va < start + size; va += PAGE_SIZE) {
			const uint32_t *pte = pte_of(vm, (uvaddr_t)va);
			if (pte != nullptr && *pte != 0)
				busy = va + PAGE_SIZE;
		}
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
	for (uint64_t va = start; va < end; va += PAGE_SIZE) {
		uint32_t *pte = pte_of(vm, (uvaddr_t)va);
		if (pte == nullptr || *pte == 0)
			continue;
		page_free(*pte);
		*pte = 0;
		vm->vm_npages--;
	}
	for (uint64_t mb = start >> L1_S_SHIFT; mb <= (end - 1) >> L1_S_SHIFT; mb++)
		l2_release_if_empty(vm, (uvaddr_t)(mb << L1_S_SHIFT));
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
	for (uint64_t va = start; va < end; va += PAGE_SIZE) {
		const uint32_t *pte = pte_of(vm, (uvaddr_t)va);
		if (pte == nullptr || (*pte & L2_TYPE_MASK) != L2_TYPE_S)
			return EFAULT;
	}
	for (uint64_t va = start; va < end; va += PAGE_SIZE) {
		uint32_t *pte = pte_of(vm, (uvaddr_t)va);
		*pte = (*pte & ~pte_l2_s_prot_mask) | l2_prot(prot);
	}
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

// What the memory-management unit does for a user-mode access: the first-
// level entry (section or coarse table), the second-level entry (small or
// large page), and the access-permission field of the addressed 1 KB
// subpage (3: user read/write, 2: user read-only, else no user access).
void *pmap_user_translate(const struct vmspace *vm, uvaddr_t va, int rw)
{
	if (vm == nullptr)
		return nullptr;
	uint32_t l1 = vm->vm_l1[va >> L1_S_SHIFT];
	uint32_t pa, ap;
	switch (l1 & L1_TYPE_MASK) {
	case L1_TYPE_S:
		pa = (l1 & 0xfff00000) | (va & 0x000fffff);
		ap = (l1 >> 10) & 3;
		break;
	case L1_TYPE_C: {
		uint32_t pte = pa_to_kva(l1 & L1_C_ADDR_MASK)[(va >> PAGE_SHIFT) & (L2_ENTRIES - 1)];
		switch (pte & L2_TYPE_MASK) {
		case L2_TYPE_S:
			pa = (pte & L2_S_FRAME) | (va & PAGE_MASK);
			ap = (pte >> (4 + 2 * ((va >> 10) & 3))) & 3;
			break;
		case L2_TYPE_L:
			pa = (pte & L2_L_FRAME) | (va & 0xffff);
			ap = (pte >> (4 + 2 * ((va >> 14) & 3))) & 3;
			break;
		default:
			return nullptr;
		}
		break;
	}
	default:
		return nullptr;
	}
	if (ap < 2 || ((rw & VM_PROT_WRITE) && ap != 3))
		return nullptr;
	// A descriptor naming memory outside the window would be a table bug;
	// treat it as a fault rather than touch host memory.
	if (pa >= (uint64_t)vm_page_array_size * PAGE_SIZE)
		return nullptr;
	return pa_to_kva(pa);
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
