// The physical map: descriptor formats, first-level tables and domains,
// the kernel's tables, kernel mappings, managed mappings with their
// records, referenced and modified emulation, alias coherence, and page
// copy and zero.
//
// Cache and TLB maintenance goes through the processor function table,
// for current spaces only and as far as each mapping reached: the host's
// caches are coherent, but the TLB operations are what make the user-mode
// emulator drop the pages it holds.
#include "host/hostif.h"
#include "machine/cpufunc.h"
#include "machine/machdep.h"
#include "machine/pcb.h"
#include "machine/pmap.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/vm/uma_int.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page.h"

MALLOC_DEFINE(M_VMPMAP, "pmap", "PMAP L1");

uint32_t pte_l1_s_cache_mode, pte_l1_s_cache_mode_pt, pte_l1_s_cache_mask;
uint32_t pte_l2_l_cache_mode, pte_l2_l_cache_mode_pt, pte_l2_l_cache_mask;
uint32_t pte_l2_s_cache_mode, pte_l2_s_cache_mode_pt, pte_l2_s_cache_mask;
uint32_t pte_l2_s_prot_u, pte_l2_s_prot_w, pte_l2_s_prot_mask;
uint32_t pte_l1_s_proto, pte_l1_c_proto, pte_l2_s_proto;
void (*pmap_copy_page_func)(vm_paddr_t, vm_paddr_t);
void (*pmap_zero_page_func)(vm_paddr_t, int, int);

struct pmap kernel_pmap_store;
pmap_va_t vector_page = ARM_VECTORS_HIGH;
int pv_entry_count, pv_entry_max, pv_entry_high_water;
pmap_va_t virtual_end, kernel_vm_end, arm_nocache_startaddr;
pmap_va_t pmap_kvirtual_avail;
pmap_va_t csrcp, cdstp;
pt_entry_t *csrc_pte, *cdst_pte;
static struct mtx cmtx;
pmap_va_t _tmppt;
static pmap_va_t crashdumpmap;
struct l1_table *l1_list;
struct l1_table *l1_lru_first;
static struct l1_table **l1_lru_last = &l1_lru_first;
struct mtx l1_lru_lock;
int (*_arm_memcpy)(void *, void *, int, int);
int (*_arm_bzero)(void *, int, int);
int _min_memcpy_size, _min_bzero_size;
int pmap_write_allocate;

static struct l1_table static_l1;
static struct l2dtable static_l2[16];
static struct pv_addr *kernel_pt_list;
static const struct pmap_devmap *pmap_devmap_table;
static uma_zone_t pvzone, l2zone, l2table_zone;
static pmap_va_t pmap_kernel_l2dtable_kva, pmap_kernel_l2ptp_kva;
static vm_paddr_t pmap_kernel_l2ptp_phys;
static pt_entry_t *pmap_kernel_l2dtable_host, *pmap_kernel_l2ptp_host;
pmap_va_t pmap_curmaxkvaddr;

// ---- small helpers

static inline void *pa_host(vm_paddr_t pa) { return (void *)phystov_direct(pa); }
static inline vm_paddr_t host_pa(const void *p) { return vtophys_direct((vm_offset_t)p); }
static inline bool pv_refd_exec(int f) { return (f & (PV_REF | PV_EXEC)) == (PV_REF | PV_EXEC); }
static inline bool l2pte_valid(pt_entry_t pte) { return (pte & L2_TYPE_MASK) != 0; }
static inline bool l2pte_writable(pt_entry_t pte) { return (pte & L2_AP_KRW) == L2_AP_KRW; }

#define PMAP_LOCK(pm) mtx_lock(&(pm)->pm_mtx)
#define PMAP_UNLOCK(pm) mtx_unlock(&(pm)->pm_mtx)

static inline struct l2_bucket *pmap_get_l2_bucket(struct pmap *pm, pmap_va_t va)
{
	struct l2dtable *l2 = pm->pm_l2[va >> 24];
	if (l2 == nullptr)
		return nullptr;
	struct l2_bucket *l2b = &l2->l2_bucket[(va >> 20) & 0xf];
	return l2b->l2b_kva != nullptr ? l2b : nullptr;
}

bool pmap_is_current(struct pmap *pm)
{
	if (pm == kernel_pmap)
		return true;
	struct thread *td = curthread;
	if (td == nullptr || td->td_proc == nullptr || td->td_proc->p_vmspace == nullptr)
		return false;
	return &td->td_proc->p_vmspace->vm_pmap == pm;
}

// Level-2 pass: physically addressed, so only mapped pieces.
static void l2_pass(pmap_va_t va, uint32_t len, void (*op)(pmap_va_t, uint32_t))
{
	uint32_t piece = PAGE_SIZE - (va & PAGE_MASK);
	if (piece > len)
		piece = len;
	while (len > 0) {
		pd_entry_t *pde;
		pt_entry_t *pte;
		struct thread *td = curthread;
		struct pmap *cur = va >= KERNVIRTADDR_MIN || td == nullptr || td->td_proc == nullptr ||
		        td->td_proc->p_vmspace == nullptr
		    ? kernel_pmap
		    : &td->td_proc->p_vmspace->vm_pmap;
		if (pmap_get_pde_pte(cur, va, &pde, &pte) && (pte == nullptr || *pte != 0))
			op(va, piece);
		va += piece;
		len -= piece;
		piece = len < PAGE_SIZE ? len : PAGE_SIZE;
	}
}

static void pmap_idcache_wbinv_range(pmap_va_t va, uint32_t len)
{
	cpu_idcache_wbinv_range(va, len);
	l2_pass(va, len, cpu_l2cache_wbinv_range);
}
static void pmap_dcache_wbinv_range(pmap_va_t va, uint32_t len)
{
	cpu_dcache_wbinv_range(va, len);
	l2_pass(va, len, cpu_l2cache_wbinv_range);
}
static void pmap_dcache_inv_range(pmap_va_t va, uint32_t len)
{
	cpu_dcache_inv_range(va, len);
	l2_pass(va, len, cpu_l2cache_inv_range);
}
static void pmap_dcache_wb_range(pmap_va_t va, uint32_t len)
{
	cpu_dcache_wb_range(va, len);
	l2_pass(va, len, cpu_l2cache_wb_range);
}

// Write back (and invalidate) a mapping's lines as its flags say.
static void pmap_wb_for(pmap_va_t va, int flags, bool inv)
{
	if (pv_refd_exec(flags) && inv)
		pmap_idcache_wbinv_range(va, PAGE_SIZE);
	else if (flags & PV_REF) {
		if (inv)
			(flags & PV_WRITE) ? pmap_dcache_wbinv_range(va, PAGE_SIZE) : pmap_dcache_inv_range(va, PAGE_SIZE);
		else if (flags & PV_WRITE)
			pmap_dcache_wb_range(va, PAGE_SIZE);
	}
}

static void pmap_tlb_flush_for(struct pmap *pm, pmap_va_t va, int flags)
{
	if (!pmap_is_current(pm))
		return;
	if (pv_refd_exec(flags))
		cpu_tlb_flushID_SE(va);
	else if (flags & PV_REF)
		cpu_tlb_flushD_SE(va);
}

// ---- formats and records

static void page_moves_init(void);

void pmap_pte_init_generic(void)
{
	pte_l1_s_cache_mode = L1_S_B | L1_S_C;
	pte_l1_s_cache_mask = L1_S_B | L1_S_C;
	pte_l2_l_cache_mode = L2_B | L2_C;
	pte_l2_l_cache_mask = L2_B | L2_C;
	pte_l2_s_cache_mode = L2_B | L2_C;
	pte_l2_s_cache_mask = L2_B | L2_C;
	// Where the data cache has a real write-back-range operation, tables
	// are mapped write-through.
	uint32_t l1pt = L1_S_C, l2pt = L2_C;
	void (*nullop)(uint32_t, uint32_t) = cpufunc_nullop;
	if (cpufuncs.cf_dcache_wb_range == nullop) {
		l1pt = L1_S_B | L1_S_C;
		l2pt = L2_B | L2_C;
	}
	pte_l1_s_cache_mode_pt = l1pt;
	pte_l2_l_cache_mode_pt = l2pt;
	pte_l2_s_cache_mode_pt = l2pt;
	pte_l2_s_prot_u = L2_AP_U;
	pte_l2_s_prot_w = L2_AP_KRW;
	pte_l2_s_prot_mask = L2_AP_URW;
	pte_l1_s_proto = L1_TYPE_S | L1_IMP;
	pte_l1_c_proto = L1_TYPE_C | L1_IMP;
	pte_l2_s_proto = L2_TYPE_S;
	pmap_copy_page_func = pmap_copy_page_generic;
	pmap_zero_page_func = pmap_zero_page_generic;
	page_moves_init();
}

void pmap_page_init(struct vm_page *m)
{
	m->md.pvh_attrs = 0;
	m->md.pv_first = nullptr;
	m->md.pv_last = &m->md.pv_first;
	m->md.pv_untouched = 1;
}

static inline pd_entry_t *pmap_l1_kva(struct pmap *pm) { return pm->pm_l1 != nullptr ? pm->pm_l1->l1_kva : nullptr; }

bool pmap_get_pde_pte(struct pmap *pm, pmap_va_t va, pd_entry_t **pdp, pt_entry_t **ptp)
{
	pd_entry_t *l1 = pmap_l1_kva(pm);
	if (l1 == nullptr)
		return false;
	pd_entry_t *pde = &l1[L1_IDX(va)];
	*pdp = pde;
	if ((*pde & L1_TYPE_MASK) == L1_TYPE_S) {
		*ptp = nullptr;
		return true;
	}
	struct l2_bucket *l2b = pmap_get_l2_bucket(pm, va);
	if (l2b == nullptr)
		return false;
	*ptp = &l2b->l2b_kva[l2pte_index(va)];
	return true;
}

static vm_paddr_t extract_locked(struct pmap *pm, pmap_va_t va)
{
	pd_entry_t *l1 = pmap_l1_kva(pm);
	if (l1 == nullptr)
		return 0;
	pd_entry_t l1pd = l1[L1_IDX(va)];
	if ((l1pd & L1_TYPE_MASK) == L1_TYPE_S) {
		if (l1pd & L1_S_SUPERSEC)
			return (l1pd & L1_SUP_FRAME) | (va & L1_SUP_OFFSET);
		return (l1pd & L1_S_FRAME) | (va & L1_S_OFFSET);
	}
	struct l2_bucket *l2b = pmap_get_l2_bucket(pm, va);
	if (l2b == nullptr)
		return 0;
	pt_entry_t pte = l2b->l2b_kva[l2pte_index(va)];
	if (pte == 0)
		return 0;
	if ((pte & L2_TYPE_MASK) == L2_TYPE_L)
		return (pte & L2_L_FRAME) | (va & L2_L_OFFSET);
	return (pte & L2_S_FRAME) | (va & L2_S_OFFSET);
}

vm_paddr_t pmap_extract(struct pmap *pm, pmap_va_t va)
{
	PMAP_LOCK(pm);
	vm_paddr_t pa = extract_locked(pm, va);
	PMAP_UNLOCK(pm);
	return pa;
}

void *pmap_kaddr(pmap_va_t va)
{
	// A device frame has no bytes in the window.
	vm_paddr_t pa = pmap_extract(kernel_pmap, va);
	return pa != 0 && pa < (vm_paddr_t)Maxmem * PAGE_SIZE ? pa_host(pa) : nullptr;
}

// ---- start-up table building

void pmap_kernel_pt_reset(void) { kernel_pt_list = nullptr; }

void pmap_link_l2pt(pd_entry_t *l1, pmap_va_t va, struct pv_addr *node)
{
	l1[L1_IDX(va)] = node->pv_pa | L1_C_DOM(0) | L1_TYPE_C | L1_IMP;
	node->pv_next = kernel_pt_list;
	kernel_pt_list = node;
}

pt_entry_t *kernel_pt_lookup(vm_paddr_t pa)
{
	for (struct pv_addr *pv = kernel_pt_list; pv != nullptr; pv = pv->pv_next)
		if (pv->pv_pa == pa)
			return (pt_entry_t *)pv->pv_va;
	return nullptr;
}

static uint32_t l1_cache_bits(int cache)
{
	return cache == PTE_CACHE ? pte_l1_s_cache_mode : cache == PTE_PAGETABLE ? pte_l1_s_cache_mode_pt : 0;
}
static uint32_t l2_s_cache_bits(int cache)
{
	return cache == PTE_CACHE ? pte_l2_s_cache_mode : cache == PTE_PAGETABLE ? pte_l2_s_cache_mode_pt : 0;
}
static uint32_t l2_l_cache_bits(int cache)
{
	return cache == PTE_CACHE ? pte_l2_l_cache_mode : cache == PTE_PAGETABLE ? pte_l2_l_cache_mode_pt : 0;
}

void pmap_map_section(pd_entry_t *l1, pmap_va_t va, vm_paddr_t pa, int prot, int cache)
{
	l1[L1_IDX(va)] = pa | L1_TYPE_S | L1_IMP | l1_cache_bits(cache) | ((prot & VM_PROT_WRITE) ? L1_S_AP_KRW : 0);
}

void pmap_map_entry(pd_entry_t *l1, pmap_va_t va, vm_paddr_t pa, int prot, int cache)
{
	pd_entry_t pde = l1[L1_IDX(va)];
	if ((pde & L1_TYPE_MASK) != L1_TYPE_C)
		panic("pmap_map_entry: no L2 table for VA 0x%08x", va);
	pt_entry_t *pte = kernel_pt_lookup(pde & L1_C_ADDR_MASK);
	if (pte == nullptr)
		panic("pmap_map_entry: can't find L2 table for VA 0x%08x", va);
	pte[l2pte_index(va)] = pa | L2_TYPE_S | l2_s_cache_bits(cache) | ((prot & VM_PROT_WRITE) ? L2_AP_KRW : 0);
}

uint32_t pmap_map_chunk(pd_entry_t *l1, pmap_va_t va, vm_paddr_t pa, uint32_t size, int prot, int cache)
{
	if (l1 == nullptr)
		panic("pmap_map_chunk: no L1 table provided");
	uint32_t resid = (size + PAGE_MASK) & ~(uint32_t)PAGE_MASK;
	uint32_t total = resid;
	uint32_t w = (prot & VM_PROT_WRITE) ? L2_AP_KRW : 0;
	while (resid > 0) {
		if (((va | pa) & L1_S_OFFSET) == 0 && resid > L1_S_OFFSET) {
			pmap_map_section(l1, va, pa, prot, cache);
			va += L1_S_SIZE;
			pa += L1_S_SIZE;
			resid -= L1_S_SIZE;
			continue;
		}
		pd_entry_t pde = l1[L1_IDX(va)];
		if ((pde & L1_TYPE_MASK) != L1_TYPE_C)
			panic("pmap_map_chunk: no L2 table for VA 0x%08x", va);
		pt_entry_t *pte = kernel_pt_lookup(pde & L1_C_ADDR_MASK);
		if (pte == nullptr)
			panic("pmap_map_chunk: can't find L2 table for VA0x%08x", va);
		if (((va | pa) & L2_L_OFFSET) == 0 && resid > L2_L_OFFSET) {
			for (int i = 0; i < 16; i++)
				pte[l2pte_index(va) + i] = pa | L2_TYPE_L | l2_l_cache_bits(cache) | w;
			va += L2_L_SIZE;
			pa += L2_L_SIZE;
			resid -= L2_L_SIZE;
			continue;
		}
		pte[l2pte_index(va)] = pa | L2_TYPE_S | l2_s_cache_bits(cache) | w;
		va += PAGE_SIZE;
		pa += PAGE_SIZE;
		resid -= PAGE_SIZE;
	}
	return total;
}

void pmap_devmap_register(const struct pmap_devmap *table) { pmap_devmap_table = table; }

void pmap_devmap_bootstrap(pd_entry_t *l1, const struct pmap_devmap *table)
{
	pmap_devmap_table = table;
	for (int i = 0; table[i].pd_size != 0; i++)
		pmap_map_chunk(l1, table[i].pd_va, table[i].pd_pa, table[i].pd_size, table[i].pd_prot, table[i].pd_cache);
}

const struct pmap_devmap *pmap_devmap_find_pa(vm_paddr_t pa, uint32_t size)
{
	if (pmap_devmap_table == nullptr)
		return nullptr;
	for (int i = 0; pmap_devmap_table[i].pd_size != 0; i++) {
		const struct pmap_devmap *d = &pmap_devmap_table[i];
		if (pa >= d->pd_pa && (uint64_t)pa + size <= (uint64_t)d->pd_pa + d->pd_size)
			return d;
	}
	return nullptr;
}

const struct pmap_devmap *pmap_devmap_find_va(pmap_va_t va, uint32_t size)
{
	if (pmap_devmap_table == nullptr)
		return nullptr;
	for (int i = 0; pmap_devmap_table[i].pd_size != 0; i++) {
		const struct pmap_devmap *d = &pmap_devmap_table[i];
		if (va >= d->pd_va && (uint64_t)va + size <= (uint64_t)d->pd_va + d->pd_size)
			return d;
	}
	return nullptr;
}

// ---- bootstrap

int pmap_set_pt_cache_mode(pd_entry_t *l1, pmap_va_t va)
{
	pd_entry_t *pdep = &l1[L1_IDX(va)];
	pd_entry_t pde = *pdep;
	if ((pde & L1_TYPE_MASK) == L1_TYPE_S) {
		if ((pde & pte_l1_s_cache_mask) != pte_l1_s_cache_mode_pt) {
			*pdep = (pde & ~pte_l1_s_cache_mask) | pte_l1_s_cache_mode_pt;
			cpu_dcache_wbinv_range(0, 4);
			return 1;
		}
		return 0;
	}
	pt_entry_t *ptep = kernel_pt_lookup(pde & L1_C_ADDR_MASK);
	if (ptep == nullptr)
		panic("pmap_bootstrap: No L2 for L2 @ va %p\n", (void *)(uintptr_t)va);
	ptep = &ptep[l2pte_index(va)];
	pt_entry_t pte = *ptep;
	if ((pte & pte_l2_s_cache_mask) != pte_l2_s_cache_mode_pt) {
		*ptep = (pte & ~pte_l2_s_cache_mask) | pte_l2_s_cache_mode_pt;
		cpu_dcache_wbinv_range(0, 4);
		return 1;
	}
	return 0;
}

static void pmap_mutex_init(struct pmap *pm) { mtx_init(&pm->pm_mtx, "pmap", nullptr, MTX_DEF | MTX_DUPOK); }

void pmap_alloc_specials(pmap_va_t *availp, int pages, pmap_va_t *vap, pt_entry_t **ptep)
{
	pmap_va_t va = *availp;
	*vap = va;
	*availp = va + (pmap_va_t)pages * PAGE_SIZE;
	if (ptep == nullptr)
		return;
	struct l2_bucket *l2b = pmap_get_l2_bucket(kernel_pmap, va);
	if (l2b == nullptr)
		panic("pmap_alloc_specials: no l2b for 0x%x", va);
	*ptep = &l2b->l2b_kva[l2pte_index(va)];
}

static void l1_lru_append(struct l1_table *l1)
{
	l1->l1_lru_next = nullptr;
	l1->l1_lru_prev = l1_lru_last;
	*l1_lru_last = l1;
	l1_lru_last = &l1->l1_lru_next;
}

static void l1_lru_insert_head(struct l1_table *l1)
{
	l1->l1_lru_next = l1_lru_first;
	if (l1_lru_first != nullptr)
		l1_lru_first->l1_lru_prev = &l1->l1_lru_next;
	else
		l1_lru_last = &l1->l1_lru_next;
	l1_lru_first = l1;
	l1->l1_lru_prev = &l1_lru_first;
}

static void l1_lru_remove(struct l1_table *l1)
{
	if (l1->l1_lru_next != nullptr)
		l1->l1_lru_next->l1_lru_prev = l1->l1_lru_prev;
	else
		l1_lru_last = l1->l1_lru_prev;
	*l1->l1_lru_prev = l1->l1_lru_next;
	l1->l1_lru_next = nullptr;
	l1->l1_lru_prev = nullptr;
}

void pmap_bootstrap(pmap_va_t firstaddr, pmap_va_t lastaddr, struct pv_addr *l1pt)
{
	if (pmap_copy_page_func == nullptr)
		pmap_pte_init_generic();
	pmap_kvirtual_avail = firstaddr;
	struct pmap *kpm = kernel_pmap;
	kpm->pm_l1 = &static_l1;
	pd_entry_t *kernel_l1pt = (pd_entry_t *)l1pt->pv_va;
	static_l1.l1_kva = kernel_l1pt;
	int l2next = 0;
	for (uint32_t l1idx = 0; l1idx < L1_ENTRIES; l1idx++) {
		if ((kernel_l1pt[l1idx] & L1_TYPE_MASK) != L1_TYPE_C)
			continue;
		vm_paddr_t pa = kernel_l1pt[l1idx] & L1_C_ADDR_MASK;
		pt_entry_t *ptep = kernel_pt_lookup(pa);
		if (ptep == nullptr)
			panic("pmap_bootstrap: No L2 for va 0x%x, pa 0x%lx", l1idx << L1_S_SHIFT, (unsigned long)pa);
		struct l2dtable *l2 = kpm->pm_l2[l1idx >> 4];
		if (l2 == nullptr) {
			if (l2next == 16)
				panic("pmap_bootstrap: out of static L2s");
			l2 = &static_l2[l2next++];
			bzero(l2, sizeof(*l2));
			kpm->pm_l2[l1idx >> 4] = l2;
		}
		l2->l2_occupancy++;
		struct l2_bucket *l2b = &l2->l2_bucket[l1idx & 0xf];
		l2b->l2b_kva = ptep;
		l2b->l2b_phys = pa;
		l2b->l2b_l1idx = (uint16_t)l1idx;
		l2b->l2b_occupancy = 0;
		for (uint32_t i = 0; i < L2_ENTRIES; i++)
			if ((ptep[i] & L2_TYPE_MASK) != 0)
				l2b->l2b_occupancy++;
		// The table's own page lies in the window, which the machine's
		// kernel table does not map (the hosted kernel reaches memory at
		// window addresses): it has no descriptor whose cache mode could
		// be wrong. The same holds for the first-level table's pages and
		// the descriptors of the copy windows below.
	}
	cpu_dcache_wbinv_all();
	cpu_l2cache_wbinv_all();
	cpu_tlb_flushID();
	cpu_cp_wait();

	pmap_mutex_init(kpm);
	kpm->pm_domain = 0;
	kpm->pm_pvlist_first = nullptr;
	kpm->pm_pvlist_last = &kpm->pm_pvlist_first;

	pmap_alloc_specials(&pmap_kvirtual_avail, 1, &csrcp, &csrc_pte);
	pmap_alloc_specials(&pmap_kvirtual_avail, 1, &cdstp, &cdst_pte);
	uint32_t n = lastaddr > pmap_curmaxkvaddr ? (lastaddr - pmap_curmaxkvaddr + L1_S_OFFSET) / L1_S_SIZE : 0;
	pmap_alloc_specials(&pmap_kvirtual_avail, (int)howmany(n * L2_TABLE_SIZE_REAL, PAGE_SIZE), &pmap_kernel_l2ptp_kva,
	    nullptr);
	pmap_alloc_specials(&pmap_kvirtual_avail, (int)howmany(howmany(n, 16) * sizeof(struct l2dtable), PAGE_SIZE),
	    &pmap_kernel_l2dtable_kva, nullptr);
	pmap_alloc_specials(&pmap_kvirtual_avail, 1, &_tmppt, nullptr);
	pmap_alloc_specials(&pmap_kvirtual_avail, 16, &crashdumpmap, nullptr);

	l1_list = nullptr;
	l1_lru_first = nullptr;
	l1_lru_last = &l1_lru_first;
	if (!mtx_initialized(&l1_lru_lock))
		mtx_init(&l1_lru_lock, "l1 list lock", nullptr, MTX_DEF);
	pmap_init_l1(&static_l1, kernel_l1pt);
	cpu_dcache_wbinv_all();
	cpu_l2cache_wbinv_all();

	pmap_kvirtual_avail = (pmap_kvirtual_avail + PAGE_MASK) & ~(pmap_va_t)PAGE_MASK;
	virtual_end = lastaddr;
	kernel_vm_end = pmap_curmaxkvaddr;
	arm_nocache_startaddr = lastaddr;
	if (!mtx_initialized(&cmtx))
		mtx_init(&cmtx, "TMP mappings mtx", nullptr, MTX_DEF);
	pmap_set_pcb_pagedir(kpm, thread0.td_pcb);
}

int pmap_shpgperproc(void)
{
	int shpgperproc = 200;
	TUNABLE_INT_FETCH("vm.pmap.shpgperproc", &shpgperproc);
	return shpgperproc;
}

static int pmap_l2ptp_ctor(void *mem, int, void *, int)
{
	bzero(mem, L2_TABLE_SIZE_REAL);
	return 0;
}

// The physical map's zones take their pages from the page queues, not
// from the kernel memory map: a kernel whose map the zones have filled can
// still map user memory (the pool of mapping records is bounded by
// pv_entry_max instead).
static void *pmap_zone_page_alloc(uma_zone_t, int bytes, uint8_t *pflag, int wait)
{
	static uint32_t next_color;
	int req = ((wait & M_USERESERVE) ? VM_ALLOC_INTERRUPT : VM_ALLOC_SYSTEM) | VM_ALLOC_WIRED;
	u_int npages = (u_int)howmany(bytes, PAGE_SIZE);
	struct vm_page *m = npages == 1 ? vm_page_alloc(nullptr, next_color++, req | VM_ALLOC_NOOBJ)
	                                : vm_page_alloc_run(npages, 1, req);
	if (m == nullptr)
		return nullptr;
	*pflag = UMAS_PRIV;
	return pa_host(m->phys_addr);
}

static void pmap_zone_page_free(void *mem, int bytes, uint8_t)
{
	mtx_lock(&vm_page_queue_mtx);
	for (u_int i = 0; i < (u_int)howmany(bytes, PAGE_SIZE); i++) {
		vm_page_free_kernel(PHYS_TO_VM_PAGE(host_pa(mem) + i * PAGE_SIZE));
	}
	mtx_unlock(&vm_page_queue_mtx);
}

void pmap_zone_pages(uma_zone_t z)
{
	uma_zone_set_allocf(z, pmap_zone_page_alloc);
	uma_zone_set_freef(z, pmap_zone_page_free);
}

void pmap_init(void)
{
	pvzone = uma_zcreate("PV ENTRY", sizeof(struct pv_entry), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
	    UMAZ_VM | UMAZ_NOFREE);
	pv_entry_max = pmap_shpgperproc() * maxproc + (int)cnt.v_page_count;
	pv_entry_high_water = 9 * (pv_entry_max / 10);
	l2zone = uma_zcreate("L2 Table", L2_TABLE_SIZE_REAL, pmap_l2ptp_ctor, nullptr, nullptr, nullptr,
	    L2_TABLE_SIZE_REAL - 1, UMAZ_VM | UMAZ_NOFREE);
	l2table_zone = uma_zcreate("L2 Table", sizeof(struct l2dtable), nullptr, nullptr, nullptr, nullptr,
	    UMA_ALIGN_PTR, UMAZ_VM | UMAZ_NOFREE);
	uma_zone_set_max(pvzone, pv_entry_max);
	pmap_zone_pages(pvzone);
	pmap_zone_pages(l2zone);
	pmap_zone_pages(l2table_zone);
}

void pmap_init2(void) {}

int pmap_vmspace_zctor(void *, int, void *, int) { return 0; }

// The kernel's bucket for va, made when missing; null when no page can be had.
static struct l2_bucket *pmap_kernel_l2_bucket(pmap_va_t va)
{
	struct pmap *pm = kernel_pmap;
	struct l2dtable *l2 = pm->pm_l2[va >> 24];
	if (l2 == nullptr) {
		pmap_va_t a = pmap_kernel_l2dtable_kva;
		// The records are packed in pages; a record that would cross a
		// page boundary starts the next page (two window pages are not
		// adjacent in host memory).
		if ((a & PAGE_MASK) == 0 || (a & PAGE_MASK) + sizeof(struct l2dtable) > PAGE_SIZE) {
			a = (a + PAGE_MASK) & ~(pmap_va_t)PAGE_MASK;
			struct vm_page *m = vm_page_alloc(nullptr, 0, VM_ALLOC_NOOBJ | VM_ALLOC_WIRED);
			if (m == nullptr)
				return nullptr;
			struct l2_bucket *b = pmap_get_l2_bucket(pm, a);
			if (b != nullptr) {
				b->l2b_kva[l2pte_index(a)] = m->phys_addr | L2_AP_KRW | L2_TYPE_S | pte_l2_s_cache_mode;
				b->l2b_occupancy++;
			}
			pmap_kernel_l2dtable_host = (pt_entry_t *)pa_host(m->phys_addr);
		}
		l2 = (struct l2dtable *)((char *)pmap_kernel_l2dtable_host + (a & PAGE_MASK));
		pmap_kernel_l2dtable_kva = a + sizeof(struct l2dtable);
		bzero(l2, sizeof(*l2));
		pm->pm_l2[va >> 24] = l2;
	}
	struct l2_bucket *l2b = &l2->l2_bucket[(va >> 20) & 0xf];
	if (l2b->l2b_kva == nullptr) {
		pmap_va_t t = pmap_kernel_l2ptp_kva;
		if ((t & PAGE_MASK) == 0) {
			struct vm_page *m = vm_page_alloc(nullptr, 0, VM_ALLOC_NOOBJ | VM_ALLOC_WIRED);
			if (m == nullptr)
				return nullptr;
			pmap_kernel_l2ptp_phys = m->phys_addr;
			pmap_kernel_l2ptp_host = (pt_entry_t *)pa_host(m->phys_addr);
			struct l2_bucket *b = pmap_get_l2_bucket(pm, t);
			if (b != nullptr) {
				b->l2b_kva[l2pte_index(t)] = m->phys_addr | L2_AP_KRW | L2_TYPE_S | pte_l2_s_cache_mode_pt;
				b->l2b_occupancy++;
			}
		}
		pt_entry_t *ptep = (pt_entry_t *)((char *)pmap_kernel_l2ptp_host + (t & PAGE_MASK));
		bzero(ptep, L2_TABLE_SIZE_REAL);
		l2->l2_occupancy++;
		l2b->l2b_kva = ptep;
		l2b->l2b_l1idx = (uint16_t)L1_IDX(va);
		l2b->l2b_phys = pmap_kernel_l2ptp_phys + (t & PAGE_MASK);
		pmap_kernel_l2ptp_kva = t + L2_TABLE_SIZE_REAL;
		for (struct l1_table *l1 = l1_list; l1 != nullptr; l1 = l1->l1_link)
			l1->l1_kva[L1_IDX(va)] = l2b->l2b_phys | L1_C_DOM(0) | L1_TYPE_C | L1_IMP;
	}
	return l2b;
}

void pmap_growkernel(pmap_va_t addr)
{
	if (addr <= pmap_curmaxkvaddr)
		return;
	while (pmap_curmaxkvaddr < addr && pmap_curmaxkvaddr != 0) {
		struct l2_bucket *l2b = pmap_kernel_l2_bucket(pmap_curmaxkvaddr);
		if (l2b != nullptr)
			for (struct l1_table *l1 = l1_list; l1 != nullptr; l1 = l1->l1_link)
				l1->l1_kva[L1_IDX(pmap_curmaxkvaddr)] = l2b->l2b_phys | L1_C_DOM(0) | L1_TYPE_C | L1_IMP;
		pmap_curmaxkvaddr += L1_S_SIZE;
	}
	cpu_dcache_wbinv_all();
	cpu_l2cache_wbinv_all();
	cpu_tlb_flushD();
	cpu_cp_wait();
	kernel_vm_end = pmap_curmaxkvaddr;
}

// ---- first-level tables and domains

void pmap_init_l1(struct l1_table *l1, pd_entry_t *l1pt)
{
	l1->l1_kva = l1pt;
	l1->l1_domain_use_count = 0;
	l1->l1_domain_first = 0;
	for (int i = 0; i < 15; i++)
		l1->l1_domain_free[i] = (uint8_t)(i + 1);
	if (l1pt != static_l1.l1_kva)
		memcpy(l1pt, static_l1.l1_kva, L1_TABLE_SIZE);
	// The window holds every table: its physical address is the window's.
	vm_paddr_t pa = host_pa(l1pt);
	if ((vm_offset_t)l1pt < KERNBASE || pa == 0)
		panic("pmap_init_l1: can't get PA of L1 at %p", (void *)l1pt);
	l1->l1_physaddr = pa;
	l1->l1_link = l1_list;
	l1_list = l1;
	l1_lru_append(l1);
}

void pmap_postinit(void)
{
	int needed = (maxproc / 15) + ((maxproc % 15) ? 1 : 0);
	for (int i = 1; i < needed; i++) {
		struct l1_table *l1 = (struct l1_table *)malloc(sizeof(*l1), M_VMPMAP, M_WAITOK | M_ZERO);
		struct vm_page *m = vm_page_alloc_run(L1_TABLE_SIZE / PAGE_SIZE, L1_TABLE_SIZE / PAGE_SIZE, VM_ALLOC_SYSTEM | VM_ALLOC_WIRED);
		if (m == nullptr)
			panic("Cannot allocate L1 KVM");
		pmap_init_l1(l1, (pd_entry_t *)pa_host(m->phys_addr));
	}
}

int pmap_pinit(struct pmap *pm)
{
	pmap_mutex_init(pm);
	mtx_lock(&l1_lru_lock);
	struct l1_table *l1 = l1_lru_first;
	// Every domain taken: the caller's space cannot be made.
	if (l1 == nullptr) {
		mtx_unlock(&l1_lru_lock);
		mtx_destroy(&pm->pm_mtx);
		return 0;
	}
	uint8_t idx = l1->l1_domain_first;
	l1->l1_domain_first = l1->l1_domain_free[idx];
	l1->l1_domain_use_count++;
	// The table serves new spaces until its domains are gone, so spaces
	// created in a row share it; a full table leaves the list.
	if (l1->l1_domain_use_count == 15)
		l1_lru_remove(l1);
	mtx_unlock(&l1_lru_lock);
	pm->pm_l1 = l1;
	pm->pm_domain = (uint8_t)(idx + 1);
	for (int i = 0; i < 256; i++)
		pm->pm_l2[i] = nullptr;
	pm->pm_pvlist_first = nullptr;
	pm->pm_pvlist_last = &pm->pm_pvlist_first;
	pm->pm_wired_count = 0;
	pm->pm_resident_count = 1;
	// A vector page in user space is every space's, read-only.
	if (vector_page < KERNVIRTADDR_MIN)
		pmap_enter(pm, vector_page, nullptr, VM_PROT_READ, true);
	return 1;
}

void pmap_pinit0(struct pmap *pm)
{
	memcpy(pm, kernel_pmap, sizeof(*pm));
	bzero(&pm->pm_mtx, sizeof(pm->pm_mtx));
	pmap_mutex_init(pm);
	pm->pm_pvlist_first = nullptr;
	pm->pm_pvlist_last = &pm->pm_pvlist_first;
}

void pmap_release(struct pmap *pm)
{
	if (pm == kernel_pmap || pmap_is_current(pm)) {
		cpu_idcache_wbinv_all();
		cpu_l2cache_wbinv_all();
		cpu_tlb_flushID();
	} else
		cpu_l2cache_wbinv_all();
	cpu_cp_wait();
	if (vector_page < KERNVIRTADDR_MIN) {
		// The vector page goes with the space: the processor runs on
		// process 0's table meanwhile, and so does the running thread.
		struct pcb *pcb0 = thread0.td_pcb, *pcb = curthread->td_pcb;
		if (pm == kernel_pmap || pmap_is_current(pm)) {
			critical_enter();
			if (pcb0->pcb_pl1vec != nullptr)
				*pcb0->pcb_pl1vec = pcb0->pcb_l1vec;
			cpu_domains(pcb0->pcb_dacr);
			cpu_setttb(pcb0->pcb_pagedir);
			critical_exit();
		}
		pmap_remove(pm, vector_page, vector_page + PAGE_SIZE);
		pcb->pcb_pagedir = pcb0->pcb_pagedir;
		pcb->pcb_pl1vec = pcb0->pcb_pl1vec;
		pcb->pcb_l1vec = pcb0->pcb_l1vec;
		pcb->pcb_dacr = pcb0->pcb_dacr;
	}
	struct l1_table *l1 = pm->pm_l1;
	mtx_lock(&l1_lru_lock);
	if (l1->l1_domain_use_count <= 14)
		l1_lru_remove(l1);
	uint8_t idx = (uint8_t)(pm->pm_domain - 1);
	l1->l1_domain_free[idx] = l1->l1_domain_first;
	l1->l1_domain_first = idx;
	l1->l1_domain_use_count--;
	if (l1->l1_domain_use_count == 0)
		l1_lru_insert_head(l1);
	else
		l1_lru_append(l1);
	mtx_unlock(&l1_lru_lock);
	mtx_destroy(&pm->pm_mtx);
}

void pmap_set_pcb_pagedir(struct pmap *pm, struct pcb *pcb)
{
	if (pcb == nullptr || pm->pm_l1 == nullptr)
		return;
	pcb->pcb_pagedir = pm->pm_l1->l1_physaddr;
	pcb->pcb_dacr = (1u << (2 * pm->pm_domain)) | 1u;
	if (vector_page >= KERNVIRTADDR_MIN)
		pcb->pcb_pl1vec = nullptr;
	else {
		pcb->pcb_pl1vec = &pm->pm_l1->l1_kva[L1_IDX(vector_page)];
		struct l2_bucket *l2b = pmap_get_l2_bucket(pm, vector_page);
		pcb->pcb_l1vec = (l2b != nullptr ? l2b->l2b_phys : 0) | L1_C_DOM(pm->pm_domain) | L1_TYPE_C | L1_IMP;
	}
}

// The space a thread runs in: its process's, else the kernel's.
static struct pmap *thread_pmap(struct thread *td)
{
	struct proc *p = td->td_proc;
	if (p == nullptr || p->p_vmspace == nullptr || p->p_vmspace->vm_pmap.pm_l1 == nullptr)
		return kernel_pmap;
	return &p->p_vmspace->vm_pmap;
}

// Loads the processor with a control block's switch values unless it holds
// them already: the vector entry first, then the domains, then the table.
// The caches are virtually indexed and the TLB keeps entries of every
// domain, so both go first: a space that is not current then has nothing
// of its own in either (setttb drops the TLB).
static void pmap_load_pcb(struct pcb *pcb)
{
	if ((cpufunc_ttb() & ~0x3fffu) == pcb->pcb_pagedir && cpufunc_domains_value() == pcb->pcb_dacr)
		return;
	if (pcb->pcb_pl1vec != nullptr)
		*pcb->pcb_pl1vec = pcb->pcb_l1vec;
	cpu_idcache_wbinv_all();
	cpu_l2cache_wbinv_all();
	cpu_domains(pcb->pcb_dacr);
	cpu_setttb(pcb->pcb_pagedir);
}

void pmap_activate(struct thread *td)
{
	struct pmap *pm = thread_pmap(td);
	critical_enter();
	pmap_set_pcb_pagedir(pm, td->td_pcb);
	if (td == curthread && td->td_pcb != nullptr)
		pmap_load_pcb(td->td_pcb);
	critical_exit();
}

void pmap_switch(struct thread *td)
{
	if (td->td_pcb == nullptr || kernel_pmap->pm_l1 == nullptr)
		return;
	pmap_set_pcb_pagedir(thread_pmap(td), td->td_pcb);
	pmap_load_pcb(td->td_pcb);
}

void vector_page_setprot(int prot)
{
	struct l2_bucket *l2b = pmap_get_l2_bucket(kernel_pmap, vector_page);
	if (l2b == nullptr)
		return;
	pt_entry_t *ptep = &l2b->l2b_kva[l2pte_index(vector_page)];
	*ptep = (*ptep & ~L2_AP_URW) | ((prot & VM_PROT_WRITE) ? L2_AP_KRW : 0);
	cpu_tlb_flushD_SE(vector_page);
	cpu_cp_wait();
}

// ---- kernel mappings

static struct l2_bucket *kernel_bucket_or_panic(pmap_va_t va)
{
	struct l2_bucket *l2b = pmap_kernel_l2_bucket(va);
	if (l2b == nullptr)
		panic("pmap_kenter: no L2 table for va 0x%08x", va);
	return l2b;
}

static void kenter_pte(pmap_va_t va, pt_entry_t npte)
{
	struct l2_bucket *l2b = kernel_bucket_or_panic(va);
	pt_entry_t *ptep = &l2b->l2b_kva[l2pte_index(va)];
	if (*ptep != 0) {
		pmap_dcache_wbinv_range(va, PAGE_SIZE);
		cpu_tlb_flushD_SE(va);
		cpu_cp_wait();
	} else
		l2b->l2b_occupancy++;
	*ptep = npte;
}

void pmap_kenter(pmap_va_t va, vm_paddr_t pa) { kenter_pte(va, (pa & L2_S_FRAME) | L2_AP_KRW | L2_TYPE_S | pte_l2_s_cache_mode); }
void pmap_kenter_nocache(pmap_va_t va, vm_paddr_t pa) { kenter_pte(va, (pa & L2_S_FRAME) | L2_AP_KRW | L2_TYPE_S); }

void pmap_kenter_user(pmap_va_t va, vm_paddr_t pa)
{
	kenter_pte(va, (pa & L2_S_FRAME) | L2_AP_URW | L2_TYPE_S | pte_l2_s_cache_mode);
	pmap_fault_fixup(kernel_pmap, va, VM_PROT_READ | VM_PROT_WRITE, 1);
}

void pmap_kremove(pmap_va_t va)
{
	struct l2_bucket *l2b = pmap_get_l2_bucket(kernel_pmap, va);
	if (l2b == nullptr)
		return;
	pt_entry_t *ptep = &l2b->l2b_kva[l2pte_index(va)];
	if (*ptep == 0)
		return;
	pmap_va_t page = va & ~(pmap_va_t)PAGE_MASK;
	pmap_dcache_wbinv_range(page, PAGE_SIZE);
	cpu_tlb_flushD_SE(page);
	cpu_cp_wait();
	*ptep = 0;
}

void pmap_kenter_section(pmap_va_t va, vm_paddr_t pa, int flags)
{
	uint32_t cache = (flags & 1) ? pte_l1_s_cache_mode : (flags & 2) ? pte_l1_s_cache_mode_pt : 0;
	for (struct l1_table *l1 = l1_list; l1 != nullptr; l1 = l1->l1_link)
		l1->l1_kva[L1_IDX(va)] = (pa & L1_S_FRAME) | L1_S_AP_KRW | L1_TYPE_S | L1_IMP | cache;
}

// Device registers: kernel space after the physical map's own reservations,
// handed out upward and never given back. Callers serialise as for
// pmap_kenter (device attach).
void pmap_unmapdev(pmap_va_t, vm_size_t) { panic("pmap_unmapdev"); }

pmap_va_t pmap_mapdev(vm_paddr_t pa, vm_size_t size)
{
	// The image's linear mapping is the window here, not the machine's
	// kernel space, whose first pages hold the copy windows.
	if (pa >= phys_kernbase && pa < phys_kernend)
		return (pmap_va_t)phystov_direct(pa);
	vm_paddr_t offset = pa & PAGE_MASK;
	uint64_t length = ((uint64_t)offset + size + PAGE_MASK) & ~(uint64_t)PAGE_MASK;
	pmap_va_t va = pmap_kvirtual_avail;
	if ((pa - offset) + length > (uint64_t)1 << 32)
		panic("pmap_mapdev: Couldn't alloc kernel virtual memory");
	// Once the kernel map exists it owns kernel space.
	if (kernel_map == nullptr) {
		if (length > (uint64_t)(virtual_end - va))
			panic("pmap_mapdev: Couldn't alloc kernel virtual memory");
		pmap_kvirtual_avail += (pmap_va_t)length;
	} else if (length != 0 && (va = (pmap_va_t)kmem_alloc_nofault(kernel_map, (vm_size_t)length)) == 0)
		panic("pmap_mapdev: Couldn't alloc kernel virtual memory");
	for (uint64_t i = 0; i < length; i += PAGE_SIZE)
		kenter_pte(va + (pmap_va_t)i, (pt_entry_t)((pa - offset + i) & L2_S_FRAME) | L2_AP_KRW | L2_TYPE_S);
	return va + (pmap_va_t)offset;
}

pmap_va_t pmap_kenter_temp(vm_paddr_t pa, int i)
{
	pmap_kenter(crashdumpmap + (pmap_va_t)i * PAGE_SIZE, pa);
	return crashdumpmap;
}

// The window maps all memory: a start-up range is used where it lies, and
// the virtual cursor only advances past it.
vm_offset_t pmap_map(vm_offset_t *virt, vm_paddr_t start, vm_paddr_t end, int)
{
	*virt += (vm_offset_t)(end - start);
	return phystov_direct(start);
}

void pmap_qenter(pmap_va_t va, struct vm_page **m, int count)
{
	for (int i = 0; i < count; i++, va += PAGE_SIZE) {
		for (struct pv_entry *pv = m[i]->md.pv_first; pv != nullptr; pv = pv->pv_next)
			if ((pv->pv_flags & PV_WRITE) && pmap_is_current(pv->pv_pmap))
				pmap_dcache_wb_range(pv->pv_va, PAGE_SIZE);
		kenter_pte(va, (m[i]->phys_addr & L2_S_FRAME) | L2_AP_KRW | L2_TYPE_S | pte_l2_s_cache_mode);
	}
}

void pmap_qremove(pmap_va_t va, int count)
{
	for (int i = 0; i < count; i++, va += PAGE_SIZE) {
		vm_paddr_t pa = pmap_extract(kernel_pmap, va);
		if (pa == 0)
			continue;
		struct vm_page *m = PHYS_TO_VM_PAGE(pa);
		if (m != nullptr)
			for (struct pv_entry *pv = m->md.pv_first; pv != nullptr; pv = pv->pv_next)
				if (pmap_is_current(pv->pv_pmap))
					pmap_dcache_inv_range(pv->pv_va, PAGE_SIZE);
		pmap_kremove(va);
	}
}

// ---- mapping records

static inline bool pmap_is_ordinary(vm_paddr_t pa)
{
	return pa < (vm_paddr_t)physmem * PAGE_SIZE && !(pa >= iomem_physaddr && pa - iomem_physaddr < iomem_size);
}

struct pv_entry *pmap_get_pv_entry(void)
{
	pv_entry_count++;
	if (pv_entry_count > pv_entry_high_water) {
		pmap_pagedaemon_waken = 1;
		pagedaemon_wakeup();
	}
	struct pv_entry *pv = (struct pv_entry *)uma_zalloc(pvzone, M_NOWAIT);
	if (pv == nullptr)
		pv_entry_count--;
	return pv;
}

void pmap_free_pv_entry(struct pv_entry *pve)
{
	pv_entry_count--;
	uma_zfree(pvzone, pve);
}

static void pv_link(struct vm_page *m, struct pmap *pm, struct pv_entry *pve)
{
	pve->pv_next = m->md.pv_first;
	if (m->md.pv_first != nullptr)
		m->md.pv_first->pv_prev = &pve->pv_next;
	else
		m->md.pv_last = &pve->pv_next;
	m->md.pv_first = pve;
	pve->pv_prev = &m->md.pv_first;
	pve->pv_plist_next = pm->pm_pvlist_first;
	if (pm->pm_pvlist_first != nullptr)
		pm->pm_pvlist_first->pv_plist_prev = &pve->pv_plist_next;
	else
		pm->pm_pvlist_last = &pve->pv_plist_next;
	pm->pm_pvlist_first = pve;
	pve->pv_plist_prev = &pm->pm_pvlist_first;
}

static void pv_unlink(struct vm_page *m, struct pmap *pm, struct pv_entry *pve)
{
	if (pve->pv_next != nullptr)
		pve->pv_next->pv_prev = pve->pv_prev;
	else
		m->md.pv_last = pve->pv_prev;
	*pve->pv_prev = pve->pv_next;
	if (pve->pv_plist_next != nullptr)
		pve->pv_plist_next->pv_plist_prev = pve->pv_plist_prev;
	else
		pm->pm_pvlist_last = pve->pv_plist_prev;
	*pve->pv_plist_prev = pve->pv_plist_next;
}

static struct pv_entry *pmap_find_pv(struct vm_page *m, struct pmap *pm, pmap_va_t va)
{
	for (struct pv_entry *pv = m->md.pv_first; pv != nullptr; pv = pv->pv_next)
		if (pv->pv_pmap == pm && pv->pv_va == va)
			return pv;
	return nullptr;
}

static pt_entry_t *pv_pte(struct pv_entry *pv)
{
	struct l2_bucket *l2b = pmap_get_l2_bucket(pv->pv_pmap, pv->pv_va);
	return l2b != nullptr ? &l2b->l2b_kva[l2pte_index(pv->pv_va)] : nullptr;
}

static void pmap_set_cache_entry(struct pv_entry *pv, struct pmap *pm, pmap_va_t va, bool cacheable)
{
	pt_entry_t *ptep = pv_pte(pv);
	if (ptep == nullptr)
		return;
	pt_entry_t pte = cacheable ? ((*ptep & ~pte_l2_s_cache_mask) | pte_l2_s_cache_mode) : (*ptep & ~pte_l2_s_cache_mask);
	if (!cacheable && (va != pv->pv_va || pm != pv->pv_pmap) && pte != 0 && pmap_is_current(pv->pv_pmap)) {
		pmap_wb_for(pv->pv_va, pv->pv_flags, true);
		pmap_tlb_flush_for(pv->pv_pmap, pv->pv_va, pv->pv_flags);
	} else if (cacheable && pte != 0)
		pmap_tlb_flush_for(pv->pv_pmap, pv->pv_va, pv->pv_flags);
	*ptep = pte;
}

static void pmap_fix_cache(struct vm_page *m, struct pmap *pm, pmap_va_t va)
{
	int writable = 0, kwritable = 0, uwritable = 0, kentries = 0, entries = 0, uentries = 0;
	for (struct pv_entry *pv = m->md.pv_first; pv != nullptr; pv = pv->pv_next) {
		if (pv->pv_flags & PV_WRITE)
			writable++;
		if (pv->pv_pmap == kernel_pmap) {
			kentries++;
			if (pv->pv_flags & PV_WRITE)
				kwritable++;
		} else
			entries++;
		if (pm != kernel_pmap && pv->pv_pmap == pm) {
			uentries++;
			if (pv->pv_flags & PV_WRITE)
				uwritable++;
		}
	}
	bool ushare = (uwritable >= 1 && uentries > 1) || uwritable > 1;
	bool pmwc = pm != kernel_pmap && ushare;
	for (struct pv_entry *pv = m->md.pv_first; pv != nullptr; pv = pv->pv_next) {
		if (pm != kernel_pmap && (pv->pv_pmap == pm || pv->pv_pmap == kernel_pmap)) {
			if (ushare) {
				if (pv->pv_pmap != kernel_pmap)
					pv->pv_flags |= PV_MWC;
				if (!(pv->pv_flags & PV_NC)) {
					pv->pv_flags |= PV_NC;
					pmap_set_cache_entry(pv, pm, va, false);
				}
				continue;
			}
			pv->pv_flags &= ~PV_MWC;
		}
		if ((kwritable >= 1 && entries >= 1) ||
		    (kwritable != writable && kentries >= 1 &&
		        (pv->pv_pmap == kernel_pmap || (pv->pv_flags & (PV_WRITE | PV_MWC))))) {
			if (!(pv->pv_flags & PV_NC)) {
				pv->pv_flags |= PV_NC;
				pmap_set_cache_entry(pv, pm, va, false);
			}
		} else if (pm == kernel_pmap && (pv->pv_flags & (PV_NC | PV_MWC)) == PV_NC) {
			pv->pv_flags &= ~PV_NC;
			pmap_set_cache_entry(pv, pm, va, true);
		} else if (pm != kernel_pmap && pv->pv_pmap == pm && !pmwc && (pv->pv_flags & PV_NC)) {
			pv->pv_flags &= ~(PV_NC | PV_MWC);
			pmap_set_cache_entry(pv, pm, va, true);
		}
	}
	if (writable == 0) {
		m->md.pvh_attrs &= ~PV_MOD;
		vm_page_flag_clear(m, PG_WRITEABLE);
	}
}

static void pmap_nuke_pv(struct vm_page *m, struct pmap *pm, struct pv_entry *pve)
{
	pv_unlink(m, pm, pve);
	if (pve->pv_flags & PV_WIRED)
		pm->pm_wired_count--;
	if (m->md.pvh_attrs & PV_MOD)
		vm_page_dirty(m);
	if (m->md.pv_first != nullptr)
		vm_page_flag_set(m, PG_REFERENCED);
	else
		m->md.pvh_attrs &= ~PV_REF;
	if ((pve->pv_flags & PV_NC) &&
	    (pm == kernel_pmap || (pve->pv_flags & (PV_WRITE | PV_MWC)) != PV_MWC))
		pmap_fix_cache(m, pm, 0);
	else if (pve->pv_flags & PV_WRITE) {
		bool any = false;
		for (struct pv_entry *pv = m->md.pv_first; pv != nullptr; pv = pv->pv_next)
			if (pv->pv_flags & PV_WRITE)
				any = true;
		if (!any) {
			m->md.pvh_attrs &= ~PV_MOD;
			vm_page_flag_clear(m, PG_WRITEABLE);
		}
	}
}

struct pv_entry *pmap_remove_pv(struct vm_page *m, struct pmap *pm, pmap_va_t va)
{
	struct pv_entry *pve = pmap_find_pv(m, pm, va);
	if (pve != nullptr)
		pmap_nuke_pv(m, pm, pve);
	return pve;
}

int pmap_modify_pv(struct vm_page *m, struct pmap *pm, pmap_va_t va, int clear_mask, int set_mask)
{
	struct pv_entry *npv = pmap_find_pv(m, pm, va);
	if (npv == nullptr)
		return 0;
	if (clear_mask & (PV_REF | PV_MOD))
		m->md.pvh_attrs |= set_mask & (PV_REF | PV_MOD);
	int oflags = npv->pv_flags;
	npv->pv_flags = (oflags & ~clear_mask) | set_mask;
	if ((npv->pv_flags & PV_WIRED) && !(oflags & PV_WIRED))
		pm->pm_wired_count++;
	else if (!(npv->pv_flags & PV_WIRED) && (oflags & PV_WIRED))
		pm->pm_wired_count--;
	if ((npv->pv_flags ^ oflags) & PV_WRITE)
		pmap_fix_cache(m, pm, 0);
	return oflags;
}

int pmap_clearbit(struct vm_page *m, int maskbits)
{
	int count = 0;
	if (maskbits & PV_WRITE)
		maskbits |= PV_MOD;
	m->md.pvh_attrs &= ~(maskbits & (PV_MOD | PV_REF));
	for (struct pv_entry *pv = m->md.pv_first; pv != nullptr; pv = pv->pv_next) {
		struct pmap *pm = pv->pv_pmap;
		int oflags = pv->pv_flags;
		if (!(oflags & maskbits)) {
			if ((maskbits & PV_WRITE) && (pv->pv_flags & PV_NC)) {
				PMAP_LOCK(pm);
				pt_entry_t *ptep = pv_pte(pv);
				if (ptep != nullptr)
					*ptep = (*ptep & ~pte_l2_s_cache_mask) | pte_l2_s_cache_mode;
				pv->pv_flags &= ~(PV_NC | PV_MWC);
				PMAP_UNLOCK(pm);
			}
			continue;
		}
		pv->pv_flags &= ~maskbits;
		PMAP_LOCK(pm);
		pt_entry_t *ptep = pv_pte(pv);
		if (ptep == nullptr) {
			PMAP_UNLOCK(pm);
			continue;
		}
		pt_entry_t opte = *ptep, npte = opte;
		if (maskbits & (PV_WRITE | PV_MOD)) {
			if (pv->pv_flags & PV_NC) {
				if (maskbits & PV_WRITE) {
					npte |= pte_l2_s_cache_mode;
					pv->pv_flags &= ~(PV_NC | PV_MWC);
				}
			} else if (opte & L2_AP_KRW) {
				vm_page_dirty(m);
				if (pmap_is_current(pm))
					pmap_wb_for(pv->pv_va, oflags | PV_WRITE, (maskbits & PV_REF) != 0);
			}
			npte &= ~L2_AP_KRW;
		}
		if (maskbits & PV_REF) {
			if (!(pv->pv_flags & PV_NC) && !(maskbits & (PV_WRITE | PV_MOD)) && pmap_is_current(pm)) {
				if (npte & L2_AP_KRW)
					pmap_wb_for(pv->pv_va, oflags | PV_WRITE, true);
				else if (l2pte_valid(npte))
					pmap_wb_for(pv->pv_va, oflags & ~PV_WRITE, true);
			}
			npte &= ~L2_TYPE_MASK;
		}
		if (npte != opte) {
			count++;
			*ptep = npte;
			pmap_tlb_flush_for(pm, pv->pv_va, oflags);
		}
		PMAP_UNLOCK(pm);
	}
	if (maskbits & PV_WRITE)
		vm_page_flag_clear(m, PG_WRITEABLE);
	return count;
}

bool pmap_is_modified(struct vm_page *m) { return (m->md.pvh_attrs & PV_MOD) != 0; }

void pmap_clear_modify(struct vm_page *m)
{
	if (m->md.pvh_attrs & PV_MOD)
		pmap_clearbit(m, PV_MOD);
}

void pmap_clear_reference(struct vm_page *m)
{
	if (m->md.pvh_attrs & PV_REF)
		pmap_clearbit(m, PV_REF);
}

int pmap_ts_referenced(struct vm_page *m)
{
	if (m->flags & PG_FICTITIOUS)
		return 0;
	return pmap_clearbit(m, PV_REF);
}

uint32_t pmap_user_gen;

void pmap_remove_write(struct vm_page *m)
{
	cpu_tlb_flushID();
	if (m->flags & PG_WRITEABLE)
		pmap_clearbit(m, PV_WRITE);
}

void pmap_page_protect(struct vm_page *m, int prot)
{
	switch (prot & 0xff) {
	case VM_PROT_READ | VM_PROT_WRITE:
	case VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE:
		return;
	case VM_PROT_READ:
	case VM_PROT_READ | VM_PROT_EXECUTE:
		pmap_clearbit(m, PV_WRITE);
		return;
	default:
		pmap_remove_all(m);
	}
}

static void pmap_free_l2_bucket(struct pmap *pm, struct l2_bucket *l2b, u_int count)
{
	l2b->l2b_occupancy = (uint16_t)(l2b->l2b_occupancy - count);
	if (l2b->l2b_occupancy != 0 || pm == kernel_pmap)
		return;
	pt_entry_t *ptep = l2b->l2b_kva;
	l2b->l2b_kva = nullptr;
	pd_entry_t *pl1pd = &pm->pm_l1->l1_kva[l2b->l2b_l1idx];
	if ((*pl1pd & (L1_C_DOM_MASK | L1_TYPE_MASK)) == (L1_C_DOM(pm->pm_domain) | L1_TYPE_C)) {
		*pl1pd = 0;
		cpu_tlb_flushID();
	}
	uma_zfree(l2zone, ptep);
	uint32_t l1idx = l2b->l2b_l1idx;
	struct l2dtable *l2 = pm->pm_l2[l1idx >> 4];
	if (--l2->l2_occupancy == 0) {
		pm->pm_l2[l1idx >> 4] = nullptr;
		uma_zfree(l2table_zone, l2);
	}
}

void pmap_remove_all(struct vm_page *m)
{
	cpu_tlb_flushID();
	if (m->md.pv_first == nullptr)
		return;
	pmap_remove_write(m);
	struct pmap *curpm = nullptr;
	struct thread *td = curthread;
	if (td != nullptr && td->td_proc != nullptr && td->td_proc->p_vmspace != nullptr)
		curpm = &td->td_proc->p_vmspace->vm_pmap;
	bool flush = false;
	int flags = 0;
	struct pv_entry *pv;
	while ((pv = m->md.pv_first) != nullptr) {
		struct pmap *pm = pv->pv_pmap;
		if (pm == curpm || pm == kernel_pmap)
			flush = true;
		PMAP_LOCK(pm);
		struct l2_bucket *l2b = pmap_get_l2_bucket(pm, pv->pv_va);
		if (pm == kernel_pmap || pmap_is_current(pm)) {
			cpu_dcache_inv_range(pv->pv_va, PAGE_SIZE);
			cpu_l2cache_inv_range(pv->pv_va, PAGE_SIZE);
		}
		if (l2b != nullptr) {
			l2b->l2b_kva[l2pte_index(pv->pv_va)] = 0;
			pmap_free_l2_bucket(pm, l2b, 1);
		}
		pm->pm_resident_count--;
		flags |= pv->pv_flags;
		pmap_nuke_pv(m, pm, pv);
		PMAP_UNLOCK(pm);
		pmap_free_pv_entry(pv);
	}
	if (flush) {
		if (pv_refd_exec(flags))
			cpu_tlb_flushID();
		else
			cpu_tlb_flushD();
	}
	vm_page_flag_clear(m, PG_WRITEABLE);
}

bool pmap_page_exists_quick(struct pmap *pm, struct vm_page *m)
{
	if (m->flags & PG_FICTITIOUS)
		return false;
	int loops = 0;
	for (struct pv_entry *pv = m->md.pv_first; pv != nullptr && loops < 16; pv = pv->pv_next, loops++)
		if (pv->pv_pmap == pm)
			return true;
	return false;
}

int pmap_page_wired_mappings(struct vm_page *m)
{
	if (m->flags & PG_FICTITIOUS)
		return 0;
	int count = 0;
	for (struct pv_entry *pv = m->md.pv_first; pv != nullptr; pv = pv->pv_next)
		if (pv->pv_flags & PV_WIRED)
			count++;
	return count;
}

int pmap_fault_fixup(struct pmap *pm, pmap_va_t va, int ftype, int user)
{
	int rv = 0;
	mtx_lock(&vm_page_queue_mtx);
	PMAP_LOCK(pm);
	struct l2_bucket *l2b = pmap_get_l2_bucket(pm, va);
	pt_entry_t *ptep = l2b != nullptr ? &l2b->l2b_kva[l2pte_index(va)] : nullptr;
	pt_entry_t pte = ptep != nullptr ? *ptep : 0;
	if (pte == 0 || (user && (pte & L2_AP_U) != L2_AP_U) || va == vector_page)
		goto out;
	if ((ftype & VM_PROT_WRITE) && !l2pte_writable(pte)) {
		struct vm_page *m = PHYS_TO_VM_PAGE(pte & L2_S_FRAME);
		struct pv_entry *pv = m != nullptr ? pmap_find_pv(m, pm, va) : nullptr;
		if (pv == nullptr || !(pv->pv_flags & PV_WRITE))
			goto out;
		m->md.pvh_attrs |= PV_REF | PV_MOD;
		vm_page_dirty(m);
		pv->pv_flags |= PV_REF | PV_MOD;
		*ptep = (pte & ~L2_TYPE_MASK) | L2_TYPE_S | L2_AP_KRW;
	} else if ((pte & L2_TYPE_MASK) == L2_TYPE_INV) {
		struct vm_page *m = PHYS_TO_VM_PAGE(pte & L2_S_FRAME);
		struct pv_entry *pv = m != nullptr ? pmap_find_pv(m, pm, va) : nullptr;
		if (pv == nullptr)
			goto out;
		m->md.pvh_attrs |= PV_REF;
		pv->pv_flags |= PV_REF;
		*ptep = (pte & ~L2_TYPE_MASK) | L2_TYPE_S;
	}
	// A shared first-level table may still hold another space's entry.
	pm->pm_l1->l1_kva[L1_IDX(va)] = l2b->l2b_phys | L1_C_DOM(pm->pm_domain) | L1_TYPE_C | L1_IMP;
	cpu_tlb_flushID_SE(va);
	cpu_cp_wait();
	rv = 1;
out:
	mtx_unlock(&vm_page_queue_mtx);
	PMAP_UNLOCK(pm);
	return rv;
}

// ---- entering, removing, protecting

// The bucket of a user map for va, allocated when missing; null on failure.
static struct l2_bucket *pmap_alloc_l2_bucket(struct pmap *pm, pmap_va_t va)
{
	uint32_t l1idx = L1_IDX(va);
	struct l2dtable *l2 = pm->pm_l2[l1idx >> 4];
	if (l2 == nullptr) {
		PMAP_UNLOCK(pm);
		mtx_unlock(&vm_page_queue_mtx);
		l2 = (struct l2dtable *)uma_zalloc(l2table_zone, M_NOWAIT | M_USERESERVE);
		mtx_lock(&vm_page_queue_mtx);
		PMAP_LOCK(pm);
		if (pm->pm_l2[l1idx >> 4] != nullptr) {
			if (l2 != nullptr) {
				PMAP_UNLOCK(pm);
				mtx_unlock(&vm_page_queue_mtx);
				uma_zfree(l2table_zone, l2);
				mtx_lock(&vm_page_queue_mtx);
				PMAP_LOCK(pm);
			}
			l2 = pm->pm_l2[l1idx >> 4];
		} else if (l2 == nullptr)
			return nullptr;
		else {
			bzero(l2, sizeof(*l2));
			pm->pm_l2[l1idx >> 4] = l2;
		}
	}
	struct l2_bucket *l2b = &l2->l2_bucket[l1idx & 0xf];
	if (l2b->l2b_kva == nullptr) {
		PMAP_UNLOCK(pm);
		mtx_unlock(&vm_page_queue_mtx);
		pt_entry_t *ptep = (pt_entry_t *)uma_zalloc(l2zone, M_NOWAIT | M_USERESERVE);
		mtx_lock(&vm_page_queue_mtx);
		PMAP_LOCK(pm);
		if (l2b->l2b_kva != nullptr) {
			if (ptep != nullptr) {
				PMAP_UNLOCK(pm);
				mtx_unlock(&vm_page_queue_mtx);
				uma_zfree(l2zone, ptep);
				mtx_lock(&vm_page_queue_mtx);
				PMAP_LOCK(pm);
			}
			return l2b;
		}
		if (ptep == nullptr) {
			if (l2->l2_occupancy == 0) {
				pm->pm_l2[l1idx >> 4] = nullptr;
				uma_zfree(l2table_zone, l2);
			}
			return nullptr;
		}
		KASSERT((host_pa(ptep) & (L2_TABLE_SIZE_REAL - 1)) == 0, ("pmap: L2 table not 1 KB aligned"));
		l2->l2_occupancy++;
		l2b->l2b_kva = ptep;
		l2b->l2b_phys = host_pa(ptep);
		l2b->l2b_l1idx = (uint16_t)l1idx;
		l2b->l2b_occupancy = 0;
	}
	return l2b;
}

static void pmap_enter_locked(struct pmap *pm, pmap_va_t va, struct vm_page *m, int prot, bool wired, int flags)
{
	vm_paddr_t pa;
	if (va == vector_page) {
		pa = systempage.pv_pa;
		m = nullptr;
	} else
		pa = m->phys_addr;
	int nflags = 0;
	if (prot & VM_PROT_WRITE)
		nflags |= PV_WRITE;
	if (prot & VM_PROT_EXECUTE)
		nflags |= PV_EXEC;
	if (wired)
		nflags |= PV_WIRED;
	struct l2_bucket *l2b;
	for (;;) {
		l2b = pm == kernel_pmap ? pmap_kernel_l2_bucket(va) : pmap_alloc_l2_bucket(pm, va);
		if (l2b != nullptr)
			break;
		if (!(flags & M_WAITOK))
			return;
		PMAP_UNLOCK(pm);
		mtx_unlock(&vm_page_queue_mtx);
		vm_wait();
		mtx_lock(&vm_page_queue_mtx);
		PMAP_LOCK(pm);
	}
	pt_entry_t *ptep = &l2b->l2b_kva[l2pte_index(va)];
	pt_entry_t opte = *ptep, npte = pa;
	int oflags = 0;
	struct vm_page *opg;
	if (opte == 0)
		opg = nullptr;
	else if (m != nullptr && (opte & L2_S_FRAME) == (pa & L2_S_FRAME))
		opg = m;
	else
		opg = PHYS_TO_VM_PAGE(opte & L2_S_FRAME);
	if (prot != 0 || m == nullptr || (m->md.pvh_attrs & PV_REF)) {
		npte |= L2_TYPE_S;
		nflags |= PV_REF;
		if (m != nullptr) {
			if (prot & VM_PROT_WRITE) {
				if (!(m->md.pvh_attrs & PV_MOD))
					vm_page_dirty(m);
				nflags |= PV_MOD;
			} else if (m->md.pvh_attrs & PV_MOD)
				nflags |= PV_MOD;
			if (opte != 0)
				vm_page_flag_set(m, PG_REFERENCED);
		}
	}
	if (prot & VM_PROT_WRITE) {
		npte |= L2_AP_KRW;
		if (m != nullptr)
			vm_page_flag_set(m, PG_WRITEABLE);
	}
	// A device's page is mapped uncached, which also tells the walk to
	// check that the host still holds it.
	if (pmap_is_ordinary(pa) && (m == nullptr || !(m->flags & PG_FICTITIOUS)))
		npte |= pte_l2_s_cache_mode;
	if (m != nullptr && m == opg) {
		oflags = pmap_modify_pv(m, pm, va, PV_WRITE | PV_EXEC | PV_WIRED | PV_MOD | PV_REF, nflags);
		if (pmap_is_current(pm) && !(oflags & PV_NC) && l2pte_writable(opte) && !(prot & VM_PROT_WRITE))
			pmap_dcache_wb_range(va, PAGE_SIZE);
	} else {
		struct pv_entry *pve = nullptr;
		if (opg != nullptr) {
			cpu_tlb_flushID();
			pve = pmap_remove_pv(opg, pm, va);
			if (pve != nullptr) {
				oflags = pve->pv_flags;
				if (opte != 0 && !(oflags & PV_NC) && pmap_is_current(pm))
					pmap_wb_for(va, oflags, true);
			}
			if (pve != nullptr && (m == nullptr || (m->flags & (PG_FICTITIOUS | PG_UNMANAGED)))) {
				pmap_free_pv_entry(pve);
				pve = nullptr;
			}
		}
		if (m != nullptr && !(m->flags & (PG_FICTITIOUS | PG_UNMANAGED))) {
			if (pve == nullptr && (pve = pmap_get_pv_entry()) == nullptr)
				panic("pmap_enter: no pv entries");
			pve->pv_pmap = pm;
			pve->pv_va = va;
			pve->pv_flags = nflags;
			pv_link(m, pm, pve);
			m->md.pvh_attrs |= nflags & (PV_MOD | PV_REF);
			if (nflags & PV_WIRED)
				pm->pm_wired_count++;
			vm_page_flag_set(m, PG_REFERENCED);
		} else if (pve != nullptr)
			pmap_free_pv_entry(pve);
	}
	if (pm != kernel_pmap && va != vector_page)
		npte |= L2_AP_U;
	if (opte == 0) {
		l2b->l2b_occupancy++;
		pm->pm_resident_count++;
	}
	if (npte == opte)
		return;
	*ptep = npte;
	if (pmap_is_current(pm) && L1_IDX(va) != L1_IDX(vector_page) && npte != 0)
		pm->pm_l1->l1_kva[L1_IDX(va)] = l2b->l2b_phys | L1_C_DOM(pm->pm_domain) | L1_TYPE_C | L1_IMP;
	pmap_tlb_flush_for(pm, va, oflags);
	if (m != nullptr && !(m->flags & (PG_FICTITIOUS | PG_UNMANAGED)))
		pmap_fix_cache(m, pm, va);
}

void pmap_enter(struct pmap *pm, pmap_va_t va, struct vm_page *m, int prot, bool wired)
{
	mtx_lock(&vm_page_queue_mtx);
	PMAP_LOCK(pm);
	pmap_enter_locked(pm, va, m, prot, wired, M_WAITOK);
	mtx_unlock(&vm_page_queue_mtx);
	PMAP_UNLOCK(pm);
}

void pmap_enter_quick(struct pmap *pm, pmap_va_t va, struct vm_page *m, int prot)
{
	PMAP_LOCK(pm);
	pmap_enter_locked(pm, va, m, prot & (VM_PROT_READ | VM_PROT_EXECUTE), false, M_NOWAIT);
	PMAP_UNLOCK(pm);
}

void pmap_remove(struct pmap *pm, pmap_va_t sva, pmap_va_t eva)
{
	cpu_tlb_flushID();
	u_int total = 0;
	bool flushall = false;
	mtx_lock(&vm_page_queue_mtx);
	PMAP_LOCK(pm);
	uint64_t va = sva;
	while (va < eva) {
		uint64_t next = (va & ~(uint64_t)L1_S_OFFSET) + L1_S_SIZE;
		if (next > eva)
			next = eva;
		struct l2_bucket *l2b = pmap_get_l2_bucket(pm, (pmap_va_t)va);
		if (l2b == nullptr) {
			va = next;
			continue;
		}
		u_int mappings = 0;
		for (; va < next; va += PAGE_SIZE) {
			pt_entry_t *ptep = &l2b->l2b_kva[l2pte_index((pmap_va_t)va)];
			pt_entry_t pte = *ptep;
			if (pte == 0)
				continue;
			pm->pm_resident_count--;
			bool is_exec = false, is_refd = true;
			vm_paddr_t pa = pte & L2_S_FRAME;
			struct vm_page *m = pmap_is_ordinary(pa) ? PHYS_TO_VM_PAGE(pa) : nullptr;
			if (m != nullptr) {
				struct pv_entry *pve = pmap_remove_pv(m, pm, (pmap_va_t)va);
				if (pve != nullptr) {
					is_exec = pv_refd_exec(pve->pv_flags);
					is_refd = (pve->pv_flags & PV_REF) != 0;
					pmap_free_pv_entry(pve);
				}
			}
			if (!flushall && pmap_is_current(pm)) {
				if (total <= 2) {
					total++;
					if (is_exec) {
						cpu_idcache_wbinv_range((pmap_va_t)va, PAGE_SIZE);
						cpu_l2cache_wbinv_range((pmap_va_t)va, PAGE_SIZE);
						cpu_tlb_flushID_SE((pmap_va_t)va);
					} else if (is_refd) {
						cpu_dcache_wbinv_range((pmap_va_t)va, PAGE_SIZE);
						cpu_l2cache_wbinv_range((pmap_va_t)va, PAGE_SIZE);
						cpu_tlb_flushD_SE((pmap_va_t)va);
					}
				} else {
					cpu_idcache_wbinv_all();
					cpu_l2cache_wbinv_all();
					flushall = true;
				}
			}
			*ptep = 0;
			mappings++;
		}
		pmap_free_l2_bucket(pm, l2b, mappings);
	}
	mtx_unlock(&vm_page_queue_mtx);
	if (flushall)
		cpu_tlb_flushID();
	PMAP_UNLOCK(pm);
}

void pmap_remove_pages(struct pmap *pm)
{
	mtx_lock(&vm_page_queue_mtx);
	PMAP_LOCK(pm);
	cpu_idcache_wbinv_all();
	cpu_l2cache_wbinv_all();
	struct pv_entry *pv, *npv;
	for (pv = pm->pm_pvlist_first; pv != nullptr; pv = npv) {
		npv = pv->pv_plist_next;
		if (pv->pv_flags & PV_WIRED)
			continue;
		pm->pm_resident_count--;
		struct l2_bucket *l2b = pmap_get_l2_bucket(pm, pv->pv_va);
		pt_entry_t *ptep = &l2b->l2b_kva[l2pte_index(pv->pv_va)];
		struct vm_page *m = PHYS_TO_VM_PAGE(*ptep & L2_S_FRAME);
		*ptep = 0;
		pmap_nuke_pv(m, pm, pv);
		if (m->md.pv_first == nullptr)
			vm_page_flag_clear(m, PG_WRITEABLE);
		pmap_free_pv_entry(pv);
		pmap_free_l2_bucket(pm, l2b, 1);
	}
	mtx_unlock(&vm_page_queue_mtx);
	cpu_tlb_flushID();
	cpu_cp_wait();
	PMAP_UNLOCK(pm);
}

void pmap_protect(struct pmap *pm, pmap_va_t sva, pmap_va_t eva, int prot)
{
	if (!(prot & VM_PROT_READ)) {
		pmap_remove(pm, sva, eva);
		return;
	}
	if (prot & VM_PROT_WRITE)
		return;
	cpu_tlb_flushID();
	mtx_lock(&vm_page_queue_mtx);
	PMAP_LOCK(pm);
	if (pmap_is_current(pm))
		pmap_dcache_wb_range(sva, eva - sva);
	bool batch = eva - sva >= 4 * PAGE_SIZE;
	int flush = 0, flags = 0;
	for (uint64_t va = sva; va < eva; va += PAGE_SIZE) {
		struct l2_bucket *l2b = pmap_get_l2_bucket(pm, (pmap_va_t)va);
		if (l2b == nullptr) {
			va = ((va & ~(uint64_t)L1_S_OFFSET) + L1_S_SIZE) - PAGE_SIZE;
			continue;
		}
		pt_entry_t *ptep = &l2b->l2b_kva[l2pte_index((pmap_va_t)va)];
		pt_entry_t pte = *ptep;
		if (pte == 0 || !l2pte_writable(pte))
			continue;
		*ptep = pte & ~L2_AP_KRW;
		vm_paddr_t pa = pte & L2_S_FRAME;
		int f;
		struct vm_page *m = pmap_is_ordinary(pa) ? PHYS_TO_VM_PAGE(pa) : nullptr;
		if (m != nullptr) {
			f = pmap_modify_pv(m, pm, (pmap_va_t)va, PV_WRITE, 0);
			vm_page_dirty(m);
		} else
			f = PV_REF | PV_EXEC;
		if (batch) {
			flush++;
			flags |= f;
		} else
			pmap_tlb_flush_for(pm, (pmap_va_t)va, f);
	}
	if (batch && flush && pmap_is_current(pm)) {
		if (pv_refd_exec(flags))
			cpu_tlb_flushID();
		else if (flags & PV_REF)
			cpu_tlb_flushD();
	}
	mtx_unlock(&vm_page_queue_mtx);
	PMAP_UNLOCK(pm);
}

void pmap_change_wiring(struct pmap *pm, pmap_va_t va, bool wired)
{
	mtx_lock(&vm_page_queue_mtx);
	PMAP_LOCK(pm);
	struct l2_bucket *l2b = pmap_get_l2_bucket(pm, va);
	if (l2b != nullptr) {
		struct vm_page *m = PHYS_TO_VM_PAGE(l2b->l2b_kva[l2pte_index(va)] & L2_S_FRAME);
		if (m != nullptr)
			pmap_modify_pv(m, pm, va, PV_WIRED, wired ? PV_WIRED : 0);
	}
	mtx_unlock(&vm_page_queue_mtx);
	PMAP_UNLOCK(pm);
}

bool pmap_wired_at(struct pmap *pm, pmap_va_t va, struct vm_page *m)
{
	mtx_lock(&vm_page_queue_mtx);
	PMAP_LOCK(pm);
	struct pv_entry *pv = pmap_find_pv(m, pm, va);
	bool wired = pv != nullptr && (pv->pv_flags & PV_WIRED);
	PMAP_UNLOCK(pm);
	mtx_unlock(&vm_page_queue_mtx);
	return wired;
}

struct vm_page *pmap_extract_and_hold(struct pmap *pm, pmap_va_t va, int prot)
{
	struct vm_page *m = nullptr;
	mtx_lock(&vm_page_queue_mtx);
	PMAP_LOCK(pm);
	pd_entry_t l1pd = pm->pm_l1->l1_kva[L1_IDX(va)];
	if ((l1pd & L1_TYPE_MASK) == L1_TYPE_S) {
		if ((l1pd & L1_S_AP_KRW) || !(prot & VM_PROT_WRITE))
			m = PHYS_TO_VM_PAGE((l1pd & L1_S_FRAME) | (va & L1_S_OFFSET));
	} else {
		struct l2_bucket *l2b = pmap_get_l2_bucket(pm, va);
		pt_entry_t pte = l2b != nullptr ? l2b->l2b_kva[l2pte_index(va)] : 0;
		if (pte != 0 && (l2pte_writable(pte) || !(prot & VM_PROT_WRITE))) {
			vm_paddr_t pa = (pte & L2_TYPE_MASK) == L2_TYPE_L ? (pte & L2_L_FRAME) | (va & L2_L_OFFSET)
			                                                 : (pte & L2_S_FRAME) | (va & L2_S_OFFSET);
			m = PHYS_TO_VM_PAGE(pa);
		}
	}
	if (m != nullptr)
		vm_page_hold(m);
	mtx_unlock(&vm_page_queue_mtx);
	PMAP_UNLOCK(pm);
	return m;
}

pmap_va_t pmap_addr_hint(struct vm_object *, pmap_va_t addr, uint64_t) { return addr; }

bool pmap_is_prefaultable(struct pmap *pm, pmap_va_t va)
{
	pd_entry_t *pde;
	pt_entry_t *pte;
	if (!pmap_get_pde_pte(pm, va, &pde, &pte) || pte == nullptr)
		return false;
	return *pte == 0;
}

void pmap_copy(struct pmap *, struct pmap *, pmap_va_t, uint32_t, pmap_va_t) {}

void pmap_object_init_pt(struct pmap *, pmap_va_t, struct vm_object *, uint64_t, uint64_t) {}

int pmap_mincore(struct pmap *, pmap_va_t)
{
	printf("pmap_mincore()\n");
	return 0;
}

// ---- user access

// What the memory-management unit makes of a user-mode access through the
// first-level entry l1pd: the window address, or null for a fault.
static void *mmu_user_walk(struct pmap *pm, pd_entry_t l1pd, pmap_va_t va, int access)
{
	if ((l1pd & L1_TYPE_MASK) != L1_TYPE_C)
		return nullptr;
	// The domain register as loaded for the running space; for another
	// space (a debugger's or /proc's look), the value it runs with.
	uint32_t dacr = pmap_is_current(pm) ? cpufunc_domains_value() : (1u << (2 * pm->pm_domain)) | 1u;
	uint32_t dom = (l1pd & L1_C_DOM_MASK) >> 5;
	uint32_t dom_access = (dacr >> (2 * dom)) & 3;
	if (dom_access == DOMAIN_NOACCESS || dom_access == DOMAIN_RESERVED)
		return nullptr;    // a domain fault: another space's entry, or none allowed
	struct l2_bucket *l2b = pmap_get_l2_bucket(dom == 0 ? kernel_pmap : pm, va);
	if (l2b == nullptr || l2b->l2b_phys != (l1pd & L1_C_ADDR_MASK))
		return nullptr;
	pt_entry_t pte = l2b->l2b_kva[l2pte_index(va)];
	vm_paddr_t pa;
	uint32_t ap;
	switch (pte & L2_TYPE_MASK) {
	case L2_TYPE_S:
		pa = (pte & L2_S_FRAME) | (va & L2_S_OFFSET);
		ap = (pte >> (4 + 2 * ((va >> 10) & 3))) & 3;
		break;
	case L2_TYPE_L:
		pa = (pte & L2_L_FRAME) | (va & L2_L_OFFSET);
		ap = (pte >> (4 + 2 * ((va >> 14) & 3))) & 3;
		break;
	default:
		return nullptr;
	}
	// A manager of the domain is not checked against the permissions.
	if (dom_access == DOMAIN_CLIENT && (ap < 2 || ((access & VM_PROT_WRITE) && ap != 3)))
		return nullptr;
	// The ASIC's register window is the chip model's memory.
	if (pa - HOSTIF_ASIC_BASE < HOSTIF_ASIC_SIZE) {
		char *page = static_cast<char *>(hostif_asic_page((uint32_t)(pa - HOSTIF_ASIC_BASE)));
		return page != nullptr ? page + (pa & PAGE_MASK) : nullptr;
	}
	// A descriptor naming memory outside the window would be a table bug:
	// a fault, not a host access.
	if (pa >= (uint64_t)physmem * PAGE_SIZE)
		return nullptr;
	// An uncached page (a device's mapping of any page) may have become
	// a guard page of the host since it was entered.
	if (!(pte & L2_C) && hostif_window_guarded((uintptr_t)pa_host(pa & ~(vm_paddr_t)PAGE_MASK), PAGE_SIZE))
		return nullptr;
	return pa_host(pa);
}

bool pmap_phys_mappable(vm_paddr_t pa)
{
	if (pa - HOSTIF_ASIC_BASE < HOSTIF_ASIC_SIZE)
		return hostif_asic_page((uint32_t)(pa - HOSTIF_ASIC_BASE)) != nullptr;
	if ((uint64_t)pa >= (uint64_t)physmem * PAGE_SIZE)
		return false;
	return !hostif_window_guarded((uintptr_t)pa_host(pa & ~(vm_paddr_t)PAGE_MASK), PAGE_SIZE);
}

void *pmap_user_access(struct pmap *pm, pmap_va_t va, int access)
{
	pd_entry_t *pdep = &pm->pm_l1->l1_kva[L1_IDX(va)];
	void *p = mmu_user_walk(pm, *pdep, va, access);
	if (p != nullptr)
		return p;
	// The abort handler's fix-up. The first-level part (the shared table
	// holding another space's entry, or none yet) needs no lock; the
	// referenced and modified emulation takes the page-queue lock, which
	// a thread inside a spin lock may not wait for: for it the access
	// faults.
	struct pmap *owner = va >= KERNVIRTADDR_MIN ? kernel_pmap : pm;
	struct l2_bucket *l2b = pmap_get_l2_bucket(owner, va);
	if (l2b == nullptr)
		return nullptr;
	pd_entry_t want = l2b->l2b_phys | L1_C_DOM(owner->pm_domain) | L1_TYPE_C | L1_IMP;
	if (*pdep != want) {
		*pdep = want;
		if ((p = mmu_user_walk(pm, want, va, access)) != nullptr)
			return p;
	}
	if (curthread != nullptr && curthread->td_md.md_spinlock_count != 0)
		return nullptr;
	if (!pmap_fault_fixup(owner, va, access, 1))
		return nullptr;
	return mmu_user_walk(pm, *pdep, va, access);
}

// ---- page copy and zero

// 128 bytes an iteration; the host's widest plain moves stand for the
// processor's doubleword loads and stores: 32-byte ones where the host has
// them (half the moves of the 16-byte form, which alone stays a third
// slower than the host's own memcpy), else 16-byte ones.
typedef uint64_t page_chunk __attribute__((vector_size(16), may_alias));
static bool page_moves_wide;

#if defined(__x86_64__)
typedef uint64_t page_chunk_wide __attribute__((vector_size(32), may_alias));

__attribute__((target("avx2"))) static void bcopy_page_wide(const void *src, void *dst)
{
	const page_chunk_wide *s = (const page_chunk_wide *)src;
	page_chunk_wide *d = (page_chunk_wide *)dst;
	for (uint32_t i = 0; i < PAGE_SIZE / 128; i++, s += 4, d += 4) {
		__builtin_prefetch((const char *)s + 24);
		page_chunk_wide a0 = s[0], a1 = s[1], a2 = s[2], a3 = s[3];
		d[0] = a0, d[1] = a1, d[2] = a2, d[3] = a3;
	}
}

__attribute__((target("avx2"))) static void bzero_page_wide(void *addr)
{
	page_chunk_wide z = {0, 0, 0, 0};
	page_chunk_wide *d = (page_chunk_wide *)addr;
	for (uint32_t i = 0; i < PAGE_SIZE / 128; i++, d += 4)
		d[0] = z, d[1] = z, d[2] = z, d[3] = z;
}
#endif

static void page_moves_init(void)
{
#if defined(__x86_64__)
	page_moves_wide = __builtin_cpu_supports("avx2");
#endif
}

void bcopy_page(const void *src, void *dst)
{
#if defined(__x86_64__)
	if (page_moves_wide) {
		bcopy_page_wide(src, dst);
		return;
	}
#endif
	const page_chunk *s = (const page_chunk *)src;
	page_chunk *d = (page_chunk *)dst;
	for (uint32_t i = 0; i < PAGE_SIZE / 128; i++, s += 8, d += 8) {
		__builtin_prefetch((const char *)s + 24);
		page_chunk a0 = s[0], a1 = s[1], a2 = s[2], a3 = s[3], a4 = s[4], a5 = s[5], a6 = s[6], a7 = s[7];
		d[0] = a0, d[1] = a1, d[2] = a2, d[3] = a3, d[4] = a4, d[5] = a5, d[6] = a6, d[7] = a7;
	}
}

void bzero_page(void *addr)
{
#if defined(__x86_64__)
	if (page_moves_wide) {
		bzero_page_wide(addr);
		return;
	}
#endif
	page_chunk z = {0, 0};
	page_chunk *d = (page_chunk *)addr;
	for (uint32_t i = 0; i < PAGE_SIZE / 128; i++, d += 8)
		d[0] = z, d[1] = z, d[2] = z, d[3] = z, d[4] = z, d[5] = z, d[6] = z, d[7] = z;
}

void pmap_copy_page_generic(vm_paddr_t src, vm_paddr_t dst)
{
	mtx_lock(&cmtx);
	*csrc_pte = src | L2_TYPE_S | pte_l2_s_cache_mode;
	*cdst_pte = dst | L2_AP_KRW | L2_TYPE_S | pte_l2_s_cache_mode;
	cpu_tlb_flushD_SE(csrcp);
	cpu_tlb_flushD_SE(cdstp);
	cpu_cp_wait();
	bcopy_page(pa_host(*csrc_pte & L2_S_FRAME), pa_host(*cdst_pte & L2_S_FRAME));
	mtx_unlock(&cmtx);
	cpu_dcache_inv_range(csrcp, PAGE_SIZE);
	cpu_dcache_wbinv_range(cdstp, PAGE_SIZE);
	cpu_l2cache_inv_range(csrcp, PAGE_SIZE);
	cpu_l2cache_wbinv_range(cdstp, PAGE_SIZE);
}

void pmap_zero_page_generic(vm_paddr_t pa, int off, int size)
{
	if (_arm_bzero != nullptr && size >= _min_bzero_size && _arm_bzero((void *)(uintptr_t)(pa + (vm_paddr_t)off), size, 4) == 0)
		return;
	mtx_lock(&cmtx);
	*cdst_pte = pa | L2_AP_KRW | L2_TYPE_S;
	cpu_tlb_flushD_SE(cdstp);
	cpu_cp_wait();
	void *win = pa_host(*cdst_pte & L2_S_FRAME);
	if (off || size != PAGE_SIZE) {
		bzero((char *)win + off, (size_t)size);
		if (!pmap_write_allocate)
			cpu_dcache_wbinv_range(cdstp + (pmap_va_t)off, (uint32_t)size);
	} else
		bzero_page(win);
	mtx_unlock(&cmtx);
}

void pmap_copy_page(struct vm_page *src, struct vm_page *dst)
{
	cpu_dcache_wbinv_all();
	cpu_l2cache_wbinv_all();
	if (_arm_memcpy != nullptr && _min_memcpy_size <= (int)PAGE_SIZE &&
	    _arm_memcpy((void *)(uintptr_t)dst->phys_addr, (void *)(uintptr_t)src->phys_addr, PAGE_SIZE, 4) == 0)
		return;
	pmap_copy_page_func(src->phys_addr, dst->phys_addr);
}

void pmap_zero_page(struct vm_page *m)
{
	// Fresh window memory is zero already; storing into it would only
	// make the host commit the page.
	if (m->md.pv_untouched)
		return;
	pmap_zero_page_func(m->phys_addr, 0, PAGE_SIZE);
}
void pmap_zero_page_area(struct vm_page *m, int off, int size) { pmap_zero_page_func(m->phys_addr, off, size); }
void pmap_zero_page_idle(struct vm_page *m) { pmap_zero_page(m); }
