// The physical map: descriptor words of the start-up table builders, the
// pool of shared first-level tables and its domains, the bootstrap's static
// directories, the mapping-record budget, referenced emulation and alias
// coherence of managed mappings, and page copy and zero.
#include "machine/cpufunc.h"
#include "machine/machdep.h"
#include "machine/pcb.h"
#include "machine/pmap.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page.h"
#include "tests/ktest.h"

namespace {

// A first-level table and second-level tables in the window, as the
// start-up code would have them.
struct test_tables {
	pd_entry_t *l1;
	struct pv_addr l2[20];
	vm_offset_t mem;
	int n;
};

void tables_make(struct test_tables *t, int nl2)
{
	vm_size_t size = L1_TABLE_SIZE + (vm_size_t)nl2 * PAGE_SIZE;
	t->mem = kmem_malloc(kernel_map, size + L1_TABLE_SIZE, M_WAITOK | M_ZERO);
	vm_offset_t l1 = (t->mem + L1_TABLE_SIZE - 1) & ~(vm_offset_t)(L1_TABLE_SIZE - 1);
	t->l1 = (pd_entry_t *)l1;
	t->n = nl2;
	for (int i = 0; i < nl2; i++) {
		t->l2[i].pv_va = l1 + L1_TABLE_SIZE + (vm_offset_t)i * PAGE_SIZE;
		t->l2[i].pv_pa = vtophys_direct(t->l2[i].pv_va);
	}
}

void tables_free(struct test_tables *t)
{
	kmem_free(kernel_map, t->mem, L1_TABLE_SIZE + (vm_size_t)t->n * PAGE_SIZE + L1_TABLE_SIZE);
}

int count_l1_tables(void)
{
	int n = 0;
	for (struct l1_table *l1 = l1_list; l1 != nullptr; l1 = l1->l1_link)
		n++;
	return n;
}

} // namespace

KTEST(Pmap, MapChunkWritesSectionsLargeAndSmallPages)
{
	struct test_tables t;
	tables_make(&t, 1);
	pt_entry_t *l2 = (pt_entry_t *)t.l2[0].pv_va;
	pmap_link_l2pt(t.l1, 0xc0100000, &t.l2[0]);
	KT_EXPECT_EQ(t.l1[0xc01], t.l2[0].pv_pa | 0x11u);
	// 1 MB + 4 KB at a 1 MB-aligned address: one section, one small page.
	KT_EXPECT_EQ(pmap_map_chunk(t.l1, 0xc0000000, 0x00100000, 0x101000, VM_PROT_READ | VM_PROT_WRITE, PTE_CACHE),
	    0x101000u);
	KT_EXPECT_EQ(t.l1[0xc00], 0x00100000u | 0x12 | 0xc | 0x400);
	KT_EXPECT_EQ(l2[0], 0x00200000u | 0x2 | 0xc | 0x550);
	KT_EXPECT_EQ(l2[1], 0u);
	// 64 KB at a 64 KB-aligned address of a coarse megabyte: sixteen alike
	// large-page descriptors; read-only and uncached.
	pmap_map_chunk(t.l1, 0xc0110000, 0x00310000, 0x10000, VM_PROT_READ, PTE_NOCACHE);
	for (int i = 0; i < 16; i++)
		KT_EXPECT_EQ(l2[0x10 + i], 0x00310000u | 0x1);
	KT_EXPECT_EQ(l2[0x20], 0u);
	// Table cache mode: write-through on this processor.
	pmap_map_entry(t.l1, 0xc0130000, 0x00400000, VM_PROT_READ | VM_PROT_WRITE, PTE_PAGETABLE);
	KT_EXPECT_EQ(l2[0x30], 0x00400000u | 0x2 | 0x8 | 0x550);
	KT_EXPECT_EQ(pte_l2_s_cache_mode_pt, 0x8u);
	KT_EXPECT_EQ(pte_l2_s_cache_mode, 0xcu);
	pmap_kernel_pt_reset();
	tables_free(&t);
}

KTEST_BOOT(Pmap, MapEntryWithoutTablePanics, {nullptr, {}, "pmap_map_entry: no L2 table for VA 0xc0500000"})
{
	struct test_tables t;
	tables_make(&t, 1);
	pmap_map_entry(t.l1, 0xc0500000, 0x00100000, VM_PROT_READ, PTE_CACHE);
}

KTEST_BOOT(Pmap, SeventeenthStartupDirectoryPanics, {nullptr, {}, "pmap_bootstrap: out of static L2s"})
{
	// Seventeen coarse entries 16 MB apart need seventeen directories.
	struct test_tables t;
	tables_make(&t, 17);
	pmap_kernel_pt_reset();
	for (int i = 0; i < 17; i++)
		pmap_link_l2pt(t.l1, (pmap_va_t)i << 24, &t.l2[i]);
	struct pv_addr l1pt = {nullptr, (vm_offset_t)t.l1, vtophys_direct((vm_offset_t)t.l1)};
	pmap_bootstrap(0xc0000000, 0xf0000000, &l1pt);
}

// maxproc 60 is four tables of 15 domains: the kernel's and three more; 61
// needs a fifth. (The boot's own kernel processes take about thirty.)
KTEST_BOOT(Pmap, SixtyProcessesTakeFourTables, {nullptr, {"kern.maxproc=60"}})
{
	KT_EXPECT_EQ(maxproc, 60);
	KT_EXPECT_EQ(count_l1_tables(), 4);
}

KTEST_BOOT(Pmap, SixtyOneProcessesTakeFiveTables, {nullptr, {"kern.maxproc=61"}})
{
	KT_EXPECT_EQ(maxproc, 61);
	KT_EXPECT_EQ(count_l1_tables(), 5);
}

KTEST_BOOT(Pmap, DomainsFillOneTableThenTheNext, {nullptr, {"kern.maxproc=60"}})
{
	// Two fresh tables at the end of the pool; the spaces before them are
	// used up first.
	struct l1_table a, b;
	vm_offset_t ta = kmem_malloc(kernel_map, 3 * L1_TABLE_SIZE, M_WAITOK | M_ZERO);
	vm_offset_t base = (ta + L1_TABLE_SIZE - 1) & ~(vm_offset_t)(L1_TABLE_SIZE - 1);
	pmap_init_l1(&a, (pd_entry_t *)base);
	pmap_init_l1(&b, (pd_entry_t *)(base + L1_TABLE_SIZE));
	KT_EXPECT_EQ(a.l1_physaddr, vtophys_direct(base));
	static struct pmap pm[96];
	int n = 0;
	while (l1_lru_first != &a && n < 80)
		pmap_pinit(&pm[n++]);
	KT_ASSERT_TRUE(l1_lru_first == &a);
	int first = n;
	for (int i = 0; i < 16; i++)
		pmap_pinit(&pm[n++]);
	for (int i = 0; i < 15; i++) {
		KT_EXPECT_TRUE(pm[first + i].pm_l1 == &a);
		KT_EXPECT_EQ(pm[first + i].pm_domain, (uint8_t)(i + 1));
	}
	KT_EXPECT_TRUE(pm[first + 15].pm_l1 == &b);
	KT_EXPECT_EQ(pm[first + 15].pm_domain, 1);
	KT_EXPECT_EQ(a.l1_domain_use_count, 15u);
	// The last user of a table gone (domain 1 last), it heads the list:
	// the next space gets its domain 1 again.
	for (int i = 14; i >= 0; i--)
		pmap_release(&pm[first + i]);
	KT_EXPECT_TRUE(l1_lru_first == &a);
	struct pmap again;
	pmap_pinit(&again);
	KT_EXPECT_TRUE(again.pm_l1 == &a);
	KT_EXPECT_EQ(again.pm_domain, 1);
	// The switch values of a space: its table and client access to its
	// domain and the kernel's.
	struct pcb pcb;
	bzero(&pcb, sizeof(pcb));
	pmap_set_pcb_pagedir(&pm[first + 15], &pcb);
	KT_EXPECT_EQ(pcb.pcb_pagedir, b.l1_physaddr);
	KT_EXPECT_EQ(pcb.pcb_dacr, (1u << 2) | 1u);
	KT_EXPECT_TRUE(pcb.pcb_pl1vec == nullptr);
}

KTEST(Pmap, ActivateOfTheRunningThreadWithUnchangedValuesLoadsNothing)
{
	pmap_activate(curthread);
	uint32_t loads = arm_mmu_loads;
	pmap_activate(curthread);
	KT_EXPECT_EQ(arm_mmu_loads, loads);
}

KTEST(Pmap, MappingRecordBudget)
{
	// 200 records a process and one a page: 100 processes and 32768 pages
	// give 52768, and the page daemon is woken past nine tenths.
	int saved = maxproc;
	u_int pages = cnt.v_page_count;
	maxproc = 100;
	cnt.v_page_count = 32768;
	int max = pmap_shpgperproc() * maxproc + (int)cnt.v_page_count;
	KT_EXPECT_EQ(max, 52768);
	KT_EXPECT_EQ(9 * (max / 10), 47484);
	maxproc = saved;
	cnt.v_page_count = pages;
	KT_EXPECT_EQ(pv_entry_max, pmap_shpgperproc() * maxproc + (int)cnt.v_page_count);
	KT_EXPECT_EQ(pv_entry_high_water, 9 * (pv_entry_max / 10));
}

KTEST(Pmap, ExtractOfSectionsAndEmulatedPages)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	struct pmap *pm = &vm->vm_pmap;
	pd_entry_t *l1 = pm->pm_l1->l1_kva;
	pd_entry_t save = l1[0x123];
	// A section and a supersection, by their frames.
	l1[0x123] = 0x45600000u | 0x412;
	KT_EXPECT_EQ(pmap_extract(pm, 0x12345678), 0x45645678u);
	l1[0x123] = 0x45000000u | 0x412 | L1_S_SUPERSEC;
	KT_EXPECT_EQ(pmap_extract(pm, 0x12345678), 0x45345678u);
	pd_entry_t *pde;
	pt_entry_t *pte;
	KT_EXPECT_TRUE(pmap_get_pde_pte(pm, 0x12345678, &pde, &pte));
	KT_EXPECT_TRUE(pte == nullptr);
	l1[0x123] = save;
	// A page whose descriptor lost its type (referenced emulation) still
	// extracts.
	KT_ASSERT_EQ(vm_map_anon(vm, 0x00400000, PAGE_SIZE, VM_PROT_RW), 0);
	KT_ASSERT_EQ(vm_fault_wire(vm, 0x00400000, 0x00401000, false), KERN_SUCCESS);
	vm_paddr_t pa = pmap_extract(pm, 0x00400123);
	KT_ASSERT_NE(pa, 0u);
	struct vm_page *m = PHYS_TO_VM_PAGE(pa);
	pmap_clear_reference(m);
	KT_ASSERT_TRUE(pmap_get_pde_pte(pm, 0x00400000, &pde, &pte) && pte != nullptr);
	KT_EXPECT_EQ(*pte & 3u, 0u);
	KT_EXPECT_EQ(pmap_extract(pm, 0x00400123), pa);
	// The next access is resolved by the fix-up, which sets the reference
	// again without the fault handler.
	KT_EXPECT_EQ(pmap_fault_fixup(pm, 0x00400000, VM_PROT_READ, 1), 1);
	KT_EXPECT_EQ(*pte & 3u, 2u);
	KT_EXPECT_NE(m->md.pvh_attrs & PV_REF, 0);
	vmspace_free(vm);
}

KTEST(Pmap, ModifiedEmulationAndProtectionFaults)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	struct pmap *pm = &vm->vm_pmap;
	KT_ASSERT_EQ(vm_map_anon(vm, 0x00500000, PAGE_SIZE, VM_PROT_RW), 0);
	KT_ASSERT_EQ(vm_map_anon(vm, 0x00501000, PAGE_SIZE, VM_PROT_READ), 0);
	KT_ASSERT_EQ(vm_fault_wire(vm, 0x00500000, 0x00501000, false), KERN_SUCCESS);
	KT_ASSERT_EQ(vm_fault_wire(vm, 0x00501000, 0x00502000, true), KERN_SUCCESS);
	struct vm_page *m = PHYS_TO_VM_PAGE(pmap_extract(pm, 0x00500000));
	pmap_clear_modify(m);
	pd_entry_t *pde;
	pt_entry_t *pte;
	KT_ASSERT_TRUE(pmap_get_pde_pte(pm, 0x00500000, &pde, &pte) && pte != nullptr);
	KT_EXPECT_EQ(*pte & 0x550u, 0u);
	m->dirty = 0;
	// A store to the writable page is the modified emulation: resolved,
	// the page dirty; a store to the read-only one is a real fault.
	KT_EXPECT_TRUE(pmap_user_translate(vm, 0x00500000, VM_PROT_WRITE) != nullptr);
	KT_EXPECT_EQ(m->dirty, VM_PAGE_BITS_ALL);
	KT_EXPECT_TRUE(pmap_is_modified(m));
	KT_EXPECT_EQ(pmap_fault_fixup(pm, 0x00501000, VM_PROT_WRITE, 1), 0);
	KT_EXPECT_TRUE(pmap_user_translate(vm, 0x00501000, VM_PROT_WRITE) == nullptr);
	// Kernel addresses are no user's.
	KT_EXPECT_TRUE(pmap_user_translate(vm, 0xc0001000, VM_PROT_READ) == nullptr);
	KT_EXPECT_TRUE(pmap_user_translate(vm, ARM_TP_ADDRESS, VM_PROT_WRITE) != nullptr);
	vmspace_free(vm);
}

KTEST(Pmap, TwoWritableMappingsOfAPageAreUncachedUntilOneGoes)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	struct pmap *pm = &vm->vm_pmap;
	KT_ASSERT_EQ(vm_map_anon(vm, 0x00600000, PAGE_SIZE, VM_PROT_RW), 0);
	KT_ASSERT_EQ(vm_fault_wire(vm, 0x00600000, 0x00601000, false), KERN_SUCCESS);
	struct vm_page *m = PHYS_TO_VM_PAGE(pmap_extract(pm, 0x00600000));
	pmap_enter(pm, 0x00700000, m, VM_PROT_READ | VM_PROT_WRITE, false);
	pd_entry_t *pde;
	pt_entry_t *p1, *p2;
	KT_ASSERT_TRUE(pmap_get_pde_pte(pm, 0x00600000, &pde, &p1) && p1 != nullptr);
	KT_ASSERT_TRUE(pmap_get_pde_pte(pm, 0x00700000, &pde, &p2) && p2 != nullptr);
	int nrec = 0;
	for (struct pv_entry *pv = m->md.pv_first; pv != nullptr; pv = pv->pv_next, nrec++)
		KT_EXPECT_EQ(pv->pv_flags & (PV_NC | PV_MWC), PV_NC | PV_MWC);
	KT_EXPECT_EQ(nrec, 2);
	KT_EXPECT_EQ(*p1 & 0xcu, 0u);
	KT_EXPECT_EQ(*p2 & 0xcu, 0u);
	pmap_remove(pm, 0x00700000, 0x00701000);
	KT_ASSERT_TRUE(m->md.pv_first != nullptr && m->md.pv_first->pv_next == nullptr);
	KT_EXPECT_EQ(m->md.pv_first->pv_flags & (PV_NC | PV_MWC), 0);
	KT_EXPECT_EQ(*p1 & 0xcu, 0xcu);
	vmspace_free(vm);
}

KTEST(Pmap, PageExistsQuickLooksAtSixteenRecords)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	struct vmspace *other = vmspace_alloc(M_WAITOK);
	KT_ASSERT_EQ(vm_map_anon(other, 0x00800000, PAGE_SIZE, VM_PROT_READ), 0);
	KT_ASSERT_EQ(vm_fault_wire(other, 0x00800000, 0x00801000, true), KERN_SUCCESS);
	struct vm_page *m = PHYS_TO_VM_PAGE(pmap_extract(&other->vm_pmap, 0x00800000));
	// Sixteen read-only mappings of vm in front of other's.
	for (int i = 0; i < 16; i++)
		pmap_enter(&vm->vm_pmap, 0x00900000 + (pmap_va_t)i * PAGE_SIZE, m, VM_PROT_READ, false);
	KT_EXPECT_TRUE(pmap_page_exists_quick(&vm->vm_pmap, m));
	KT_EXPECT_FALSE(pmap_page_exists_quick(&other->vm_pmap, m));
	pmap_remove(&vm->vm_pmap, 0x00900000, 0x00900000 + 16 * PAGE_SIZE);
	KT_EXPECT_TRUE(pmap_page_exists_quick(&other->vm_pmap, m));
	vmspace_free(vm);
	vmspace_free(other);
}

KTEST(Pmap, CopyAndZeroPages)
{
	struct vm_page *a = vm_page_alloc(nullptr, 0, VM_ALLOC_SYSTEM | VM_ALLOC_NOOBJ | VM_ALLOC_WIRED);
	struct vm_page *b = vm_page_alloc(nullptr, 1, VM_ALLOC_SYSTEM | VM_ALLOC_NOOBJ | VM_ALLOC_WIRED);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	uint8_t *pa = (uint8_t *)phystov_direct(a->phys_addr), *pb = (uint8_t *)phystov_direct(b->phys_addr);
	for (uint32_t i = 0; i < PAGE_SIZE; i++)
		pa[i] = (uint8_t)(i * 7 + 1);
	pmap_copy_page(a, b);
	KT_EXPECT_EQ(memcmp(pa, pb, PAGE_SIZE), 0);
	// The whole page and a part of it.
	pmap_zero_page_area(b, 0, PAGE_SIZE - 1);
	KT_EXPECT_EQ(pb[0], 0);
	KT_EXPECT_EQ(pb[PAGE_SIZE - 2], 0);
	KT_EXPECT_EQ(pb[PAGE_SIZE - 1], pa[PAGE_SIZE - 1]);
	pmap_zero_page(a);
	for (uint32_t i = 0; i < PAGE_SIZE; i++)
		if (pa[i] != 0) {
			KT_EXPECT_EQ(pa[i], 0);
			break;
		}
	struct vm_page *pages[] = {a, b};
	for (struct vm_page *m : pages) {
		m->wire_count = 0;
		__atomic_sub_fetch(&cnt.v_wire_count, 1, __ATOMIC_RELAXED);
		vm_page_free(m);
	}
}

namespace {

// The kernel descriptor of machine address va (0 when it has none).
pt_entry_t kernel_pte(pmap_va_t va)
{
	pd_entry_t *pde;
	pt_entry_t *pte;
	return pmap_get_pde_pte(kernel_pmap, va, &pde, &pte) && pte != nullptr ? *pte : 0;
}

} // namespace

// Device registers get uncached kernel read/write pages of their frames, at
// the offset asked for; the kernel image is already mapped.
KTEST(Pmap, MapdevEntersUncachedFramesOfDevices)
{
	struct {
		vm_paddr_t pa;
		vm_size_t size;
		int pages;
	} cases[] = {
		{0xf1012010, 0x20, 1},      // within one page
		{0xf1013ff0, 0x20, 2},      // across a page boundary
		{0xf1020000, 0x3000, 3},    // whole pages
		{0xf1030000, 0, 0},         // nothing to map
	};
	for (auto &c : cases) {
		const vm_size_t used = vm_map_used(kernel_map);
		pmap_va_t va = pmap_mapdev(c.pa, c.size);
		KT_EXPECT_EQ(va & PAGE_MASK, c.pa & PAGE_MASK);
		// The space is the kernel map's, an entry that takes no faults.
		KT_EXPECT_EQ(vm_map_used(kernel_map) - used, (vm_size_t)c.pages * PAGE_SIZE);
		pmap_va_t page = va & ~(pmap_va_t)PAGE_MASK;
		struct vm_map_entry *e;
		if (c.pages > 0 && vm_map_lookup_entry(kernel_map, page, &e)) {
			KT_EXPECT_EQ(e->eflags, MAP_ENTRY_NOFAULT);
			KT_EXPECT_TRUE(e->end >= page + (pmap_va_t)c.pages * PAGE_SIZE);
		} else
			KT_EXPECT_EQ(c.pages, 0);
		for (int i = 0; i < c.pages; i++) {
			pmap_va_t at = page + (pmap_va_t)i * PAGE_SIZE;
			KT_EXPECT_EQ(kernel_pte(at), (pt_entry_t)((c.pa & ~(vm_paddr_t)PAGE_MASK) + (vm_paddr_t)i * PAGE_SIZE) | 0x552u);
			KT_EXPECT_EQ(pmap_extract(kernel_pmap, at), (c.pa & ~(vm_paddr_t)PAGE_MASK) + (vm_paddr_t)i * PAGE_SIZE);
			// No bytes of a device frame lie in the window.
			KT_EXPECT_TRUE(pmap_kaddr(at) == nullptr);
		}
		// Nothing past the range: the next page is unmapped or another
		// entry's (kernel memory is in the table too), never the device's.
		pmap_va_t past = page + (pmap_va_t)c.pages * PAGE_SIZE;
		if (!vm_map_lookup_entry(kernel_map, past, &e))
			KT_EXPECT_EQ(kernel_pte(past), 0u);
		else
			KT_EXPECT_TRUE(pmap_extract(kernel_pmap, past) !=
			    (c.pa & ~(vm_paddr_t)PAGE_MASK) + (vm_paddr_t)c.pages * PAGE_SIZE);
	}
	// A frame of memory past the image is reached at its bytes through the
	// mapping (nothing is written there).
	vm_paddr_t frame = (phys_kernend + 0x10000) & ~(vm_paddr_t)PAGE_MASK;
	pmap_va_t va = pmap_mapdev(frame + 8, 4);
	KT_EXPECT_TRUE(pmap_kaddr(va & ~(pmap_va_t)PAGE_MASK) == (void *)phystov_direct(frame));
	// Below the image's end: the linear mapping of memory (the window
	// here), nothing allocated.
	const vm_size_t used = vm_map_used(kernel_map);
	vm_paddr_t image = phys_kernbase + 0x1010;
	KT_EXPECT_EQ(pmap_mapdev(image, 0x20), (pmap_va_t)phystov_direct(image));
	KT_EXPECT_EQ(vm_map_used(kernel_map), used);
}

// The page loops move exactly one page and nothing beside it.
KTEST(Pmap, PageLoopsTouchOnlyTheirPage)
{
	// The source page, a guard page, the destination, a guard page.
	vm_offset_t mem = kmem_malloc(kernel_map, 4 * PAGE_SIZE, M_WAITOK);
	uint8_t *src = (uint8_t *)mem, *dst = src + 2 * PAGE_SIZE;
	for (uint32_t i = 0; i < PAGE_SIZE; i++)
		src[i] = (uint8_t)(i * 13 + 5);
	memset(dst - PAGE_SIZE, 0xa5, 3 * PAGE_SIZE);
	auto guards_kept = [&] {
		for (uint32_t i = 0; i < PAGE_SIZE; i++)
			if ((dst - PAGE_SIZE)[i] != 0xa5 || dst[PAGE_SIZE + i] != 0xa5)
				return false;
		return true;
	};
	bcopy_page(src, dst);
	KT_EXPECT_EQ(memcmp(dst, src, PAGE_SIZE), 0);
	KT_EXPECT_TRUE(guards_kept());
	bzero_page(dst);
	int nonzero = 0;
	for (uint32_t i = 0; i < PAGE_SIZE; i++)
		nonzero += dst[i] != 0;
	KT_EXPECT_EQ(nonzero, 0);
	KT_EXPECT_TRUE(guards_kept());
	kmem_free(kernel_map, mem, 4 * PAGE_SIZE);
}

namespace {

// A space lent to the test thread and loaded as a switch to it would.
struct lent_space {
	struct proc *p;
	struct vmspace *vm, *saved;
};

void space_lend(struct lent_space *l)
{
	l->p = curthread->td_proc;
	l->vm = vmspace_alloc(M_WAITOK);
	l->saved = l->p->p_vmspace;
	l->p->p_vmspace = l->vm;
	pmap_activate(curthread);
}

void space_return(struct lent_space *l)
{
	l->p->p_vmspace = l->saved;
	pmap_activate(curthread);
	vmspace_free(l->vm);
}

bool cache_log_has(int op, bool whole, uint32_t since)
{
	for (uint32_t i = since; i != cpufunc_cache_log.count; i++) {
		const struct cpufunc_cache_op &r = cpufunc_cache_log.ops[i % CPUFUNC_CACHE_LOG];
		if (r.op == op && r.whole == whole)
			return true;
	}
	return false;
}

} // namespace

// Loading another space writes both caches back whole, loads the domain
// register and the table base, and drops the TLB (every emulator checks
// its pages again); loading it again touches no register.
KTEST(Pmap, SwitchToAnotherSpaceLoadsItAndDropsTheTlb)
{
	uint32_t kttb = cpufunc_ttb(), kdacr = cpufunc_domains_value();
	KT_EXPECT_EQ(kdacr, 1u);
	uint32_t log = cpufunc_cache_log.count, gen = pmap_user_gen, loads = arm_mmu_loads;
	struct lent_space l;
	space_lend(&l);
	struct pmap *pm = &l.vm->vm_pmap;
	KT_EXPECT_EQ(cpufunc_ttb(), (uint32_t)pm->pm_l1->l1_physaddr);
	KT_EXPECT_EQ(cpufunc_domains_value(), (1u << (2 * pm->pm_domain)) | 1u);
	KT_EXPECT_EQ(arm_mmu_loads - loads, 2u);
	KT_EXPECT_NE(pmap_user_gen, gen);
	KT_EXPECT_TRUE(cache_log_has(CACHE_OP_IDWBINV, true, log));
	KT_EXPECT_TRUE(cache_log_has(CACHE_OP_L2_WBINV, true, log));
	loads = arm_mmu_loads;
	pmap_switch(curthread);
	KT_EXPECT_EQ(arm_mmu_loads, loads);
	space_return(&l);
	KT_EXPECT_EQ(cpufunc_ttb(), kttb);
	KT_EXPECT_EQ(cpufunc_domains_value(), kdacr);
}

// The domain register decides what a user access may: client access checks
// the page's permissions, none faults whatever they are, manager access
// skips them. Another space's view keeps the value it runs with.
KTEST(Pmap, DomainRegisterDecidesWhatUserAccessesMay)
{
	constexpr pmap_va_t RW = 0x00a00000, RO = 0x00a01000;
	struct lent_space l;
	space_lend(&l);
	struct vmspace *vm = l.vm;
	struct pmap *pm = &vm->vm_pmap;
	KT_ASSERT_EQ(vm_map_anon(vm, RW, PAGE_SIZE, VM_PROT_RW), 0);
	KT_ASSERT_EQ(vm_map_anon(vm, RO, PAGE_SIZE, VM_PROT_READ), 0);
	KT_ASSERT_EQ(vm_fault_wire(vm, RW, RW + PAGE_SIZE, false), KERN_SUCCESS);
	KT_ASSERT_EQ(vm_fault_wire(vm, RO, RO + PAGE_SIZE, true), KERN_SUCCESS);
	uint32_t mine = (1u << (2 * pm->pm_domain)) | 1u, manager = (3u << (2 * pm->pm_domain)) | 1u;
	struct {
		uint32_t dacr;
		pmap_va_t va;
		int access;
		bool allowed;
	} cases[] = {
	    {mine, RW, VM_PROT_WRITE, true},
	    {mine, RO, VM_PROT_READ, true},
	    {mine, RO, VM_PROT_WRITE, false},
	    {1, RW, VM_PROT_READ, false},        // the space's domain closed
	    {1, RO, VM_PROT_READ, false},
	    {manager, RO, VM_PROT_WRITE, true},  // no permission check
	    {(2u << (2 * pm->pm_domain)) | 1u, RW, VM_PROT_READ, false},   // reserved: as none
	    {mine, RW, VM_PROT_READ, true},
	};
	for (const auto &c : cases) {
		cpu_domains(c.dacr);
		KT_EXPECT_EQ(pmap_user_access(pm, c.va, c.access) != nullptr, c.allowed);
	}
	// From a thread of another space the register is not this space's.
	cpu_domains(1);
	l.p->p_vmspace = l.saved;
	KT_EXPECT_TRUE(pmap_user_access(pm, RW, VM_PROT_WRITE) != nullptr);
	KT_EXPECT_TRUE(pmap_user_access(pm, RO, VM_PROT_WRITE) == nullptr);
	l.p->p_vmspace = vm;
	cpu_domains(mine);
	space_return(&l);
}

// Maintenance of a current space's mapping goes through the processor's
// table: removing a referenced page writes back its lines and flushes its
// one TLB entry, which an emulator holding the page drops; the same in a
// space not current touches neither.
KTEST(Pmap, RemovalFlushesTheCurrentSpacesEntryOnly)
{
	constexpr pmap_va_t VA = 0x00b00000;
	struct lent_space l;
	space_lend(&l);
	KT_ASSERT_EQ(vm_map_anon(l.vm, VA, 2 * PAGE_SIZE, VM_PROT_RW), 0);
	KT_ASSERT_EQ(vm_fault_wire(l.vm, VA, VA + 2 * PAGE_SIZE, false), KERN_SUCCESS);
	KT_ASSERT_TRUE(pmap_user_access(&l.vm->vm_pmap, VA, VM_PROT_WRITE) != nullptr);
	uint32_t log = cpufunc_cache_log.count, tlb = arm_tlb_log.count;
	pmap_remove(&l.vm->vm_pmap, VA, VA + PAGE_SIZE);
	bool wb = false;
	for (uint32_t i = log; i != cpufunc_cache_log.count; i++) {
		const struct cpufunc_cache_op &r = cpufunc_cache_log.ops[i % CPUFUNC_CACHE_LOG];
		wb |= r.op == CACHE_OP_WBINV && !r.whole && r.first <= VA && r.last >= VA;
	}
	KT_EXPECT_TRUE(wb);
	bool flushed = false;
	for (uint32_t i = tlb; i != arm_tlb_log.count; i++)
		flushed |= arm_tlb_log.va[i % ARM_TLB_LOG] == VA;
	KT_EXPECT_TRUE(flushed);
	KT_EXPECT_TRUE(pmap_user_access(&l.vm->vm_pmap, VA, VM_PROT_READ) == nullptr);
	// Not current: its second page goes without maintenance at its address.
	l.p->p_vmspace = l.saved;
	pmap_activate(curthread);
	log = cpufunc_cache_log.count;
	tlb = arm_tlb_log.count;
	pmap_remove(&l.vm->vm_pmap, VA + PAGE_SIZE, VA + 2 * PAGE_SIZE);
	for (uint32_t i = log; i != cpufunc_cache_log.count; i++) {
		const struct cpufunc_cache_op &r = cpufunc_cache_log.ops[i % CPUFUNC_CACHE_LOG];
		KT_EXPECT_FALSE(!r.whole && r.first <= VA + PAGE_SIZE && r.last >= VA + PAGE_SIZE);
	}
	KT_EXPECT_EQ(arm_tlb_log.count, tlb);
	l.p->p_vmspace = l.vm;
	space_return(&l);
}

// The level-2 cache is physically addressed: a range's write-back reaches it
// page by page, and only for the pages mapped.
KTEST(Pmap, LevelTwoPassSkipsUnmappedPages)
{
	constexpr pmap_va_t VA = 0x00c00000;
	struct lent_space l;
	space_lend(&l);
	KT_ASSERT_EQ(vm_map_anon(l.vm, VA, PAGE_SIZE, VM_PROT_RW), 0);
	KT_ASSERT_EQ(vm_map_anon(l.vm, VA + 2 * PAGE_SIZE, PAGE_SIZE, VM_PROT_RW), 0);
	KT_ASSERT_EQ(vm_fault_wire(l.vm, VA, VA + PAGE_SIZE, false), KERN_SUCCESS);
	KT_ASSERT_EQ(vm_fault_wire(l.vm, VA + 2 * PAGE_SIZE, VA + 3 * PAGE_SIZE, false), KERN_SUCCESS);
	uint32_t log = cpufunc_cache_log.count;
	pmap_protect(&l.vm->vm_pmap, VA, VA + 3 * PAGE_SIZE, VM_PROT_READ);
	KT_ASSERT_TRUE(cpufunc_cache_log.count - log <= CPUFUNC_CACHE_LOG);
	bool l2[3] = {false, false, false};
	for (uint32_t i = log; i != cpufunc_cache_log.count; i++) {
		const struct cpufunc_cache_op &r = cpufunc_cache_log.ops[i % CPUFUNC_CACHE_LOG];
		if (r.op == CACHE_OP_L2_WB && !r.whole && r.first >= VA && r.first < VA + 3 * PAGE_SIZE)
			l2[(r.first - VA) / PAGE_SIZE] = true;
	}
	KT_EXPECT_TRUE(l2[0]);
	KT_EXPECT_FALSE(l2[1]);
	KT_EXPECT_TRUE(l2[2]);
	space_return(&l);
}

// Opening the vector page for writing sets the write bits in all four
// subpages; closing it leaves kernel read-only (permission bits 0).
KTEST(Pmap, VectorPageOpensAndClosesForWriting)
{
	pd_entry_t *pde;
	pt_entry_t *pte;
	KT_ASSERT_TRUE(pmap_get_pde_pte(kernel_pmap, vector_page, &pde, &pte) && pte != nullptr);
	vector_page_setprot(VM_PROT_READ | VM_PROT_WRITE);
	KT_EXPECT_EQ(*pte & L2_AP_URW, L2_AP_KRW);
	vector_page_setprot(VM_PROT_READ);
	KT_EXPECT_EQ(*pte & L2_AP_URW, 0u);
	KT_EXPECT_EQ(*pte & L2_TYPE_MASK, L2_TYPE_S);
}
