// User address spaces: descriptors in the ARMv5 format, anonymous mappings
// and their errors, copies at fork, and that every page comes back.
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "tests/ktest.h"

namespace {

uint32_t l1e(const struct vmspace *vm, uvaddr_t va) { return vm->vm_pmap.pm_l1->l1_kva[va >> 20]; }

// Second-level tables of the space.
u_int nl2(const struct vmspace *vm)
{
	u_int n = 0;
	for (const struct l2dtable *d : vm->vm_pmap.pm_l2)
		if (d != nullptr)
			for (const struct l2_bucket &b : d->l2_bucket)
				n += b.l2b_kva != nullptr;
	return n;
}

uint32_t pte(struct vmspace *vm, uvaddr_t va)
{
	pd_entry_t *pde;
	pt_entry_t *ptep;
	if (!pmap_get_pde_pte(&vm->vm_pmap, va, &pde, &ptep) || ptep == nullptr)
		return 0;
	return *ptep;
}

} // namespace

KTEST(VmMap, DescriptorFormat)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	KT_ASSERT_TRUE(vm != nullptr);
	KT_EXPECT_TRUE(vm->vm_pmap.pm_domain >= 1 && vm->vm_pmap.pm_domain <= 15);
	KT_ASSERT_EQ(vm_map_anon(vm, 0x00300000, PAGE_SIZE, VM_PROT_RW), 0);
	KT_ASSERT_EQ(vm_map_anon(vm, 0x00301000, PAGE_SIZE, VM_PROT_READ), 0);
	KT_ASSERT_EQ(vm_fault_wire(vm, 0x00301000, 0x00302000, true), KERN_SUCCESS);
	// Coarse first-level entry: table address | 0x11 | domain << 5, there
	// once the space has been used (the shared table is fixed up lazily).
	KT_EXPECT_TRUE(pmap_user_translate(vm, 0x00300000, VM_PROT_READ) != nullptr);
	uint32_t l1 = l1e(vm, 0x00300000);
	KT_EXPECT_EQ(l1 & 0x3ff, 0x11u | (uint32_t)vm->vm_pmap.pm_domain << 5);
	// Small pages, write-back, the four permission fields alike.
	uint32_t rw = pte(vm, 0x00300000), ro = pte(vm, 0x00301000);
	KT_EXPECT_EQ(rw & 0xfff, 0xffeu);
	KT_EXPECT_EQ(ro & 0xfff, 0xaaeu);
	KT_EXPECT_TRUE(pmap_user_translate(vm, 0x00300000, VM_PROT_READ) ==
	    (void *)phystov_direct(rw & 0xfffff000));
	KT_EXPECT_TRUE(pmap_user_translate(vm, 0x00301000, VM_PROT_WRITE) == nullptr);
	KT_EXPECT_TRUE(pmap_user_translate(vm, 0x00302000, VM_PROT_READ) == nullptr);
	// The walk reads the descriptors: one subpage made kernel-only faults
	// alone, and a cleared type is referenced emulation, which the fault
	// fix-up turns back into a valid page.
	uint32_t *l2 = (uint32_t *)phystov_direct(l1 & 0xfffffc00);
	l2[0] = (rw & ~0xff0u) | 0xf70;             // subpage 1 (bits 7..6) kernel only
	KT_EXPECT_TRUE(pmap_user_translate_quick(vm, 0x00300000, VM_PROT_WRITE) != nullptr);
	KT_EXPECT_TRUE(pmap_user_translate_quick(vm, 0x00300400, VM_PROT_READ) == nullptr);
	KT_EXPECT_TRUE(pmap_user_translate_quick(vm, 0x00300800, VM_PROT_WRITE) != nullptr);
	l2[0] = rw & ~3u;
	KT_EXPECT_TRUE(pmap_user_translate_quick(vm, 0x00300000, VM_PROT_READ) != nullptr);
	KT_EXPECT_EQ(l2[0], rw);
	vmspace_free(vm);
}

KTEST(VmMap, MappingErrors)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	struct {
		uvaddr_t addr;
		size_t len;
		int prot;
		int error;
	} cases[] = {
		{0x00500000, 0, VM_PROT_RW, EINVAL},
		{0x00000000, PAGE_SIZE, VM_PROT_RW, EINVAL},           // page zero
		{0xbffff000, PAGE_SIZE, VM_PROT_RW, 0},                // last user page
		{0xbffff000, 2 * PAGE_SIZE, VM_PROT_RW, EINVAL},       // into kernel space
		{0xc0000000, PAGE_SIZE, VM_PROT_RW, EINVAL},
		{ARM_TP_ADDRESS, PAGE_SIZE, VM_PROT_RW, EINVAL},
		{0x00500000, PAGE_SIZE, VM_PROT_WRITE, EINVAL},        // write without read
		{0x00500000, PAGE_SIZE, 0x4, EINVAL},
		{0x00500800, 100, VM_PROT_READ, 0},                    // rounded out to the page
		{0x00500000, 2 * PAGE_SIZE, VM_PROT_RW, EEXIST},       // overlaps the one above
		{0x00501000, PAGE_SIZE, VM_PROT_RW, 0},
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(vm_map_anon(vm, c.addr, c.len, c.prot), c.error);
	// Pages come by fault: none yet.
	KT_EXPECT_EQ(vmspace_resident_count(vm), 0u);
	KT_EXPECT_EQ(vm_fault_wire(vm, 0x00500000, 0x00502000, true), KERN_SUCCESS);
	KT_EXPECT_EQ(vmspace_resident_count(vm), 2u);
	// The overlap mapped nothing.
	KT_EXPECT_TRUE(pmap_user_translate(vm, 0x00502000, VM_PROT_READ) == nullptr);
	// Holes in the range are skipped.
	KT_EXPECT_EQ(vm_map_protect(vm, 0x00500000, 0x00503000, VM_PROT_READ, false), KERN_SUCCESS);
	KT_EXPECT_EQ(vm_map_unmap(vm, 0xc0000000, PAGE_SIZE), EINVAL);
	vmspace_free(vm);
}

KTEST(VmMap, FindUnmapAndReuse)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	uvaddr_t a, b, c;
	KT_ASSERT_EQ(vm_map_anon_find(vm, 0x00100000, 2 * PAGE_SIZE, VM_PROT_RW, &a), 0);
	KT_EXPECT_EQ(a, 0x00100000u);
	KT_ASSERT_EQ(vm_map_anon_find(vm, 0x00100000, PAGE_SIZE, VM_PROT_RW, &b), 0);
	KT_EXPECT_EQ(b, 0x00102000u);
	// A hole too small is skipped, one big enough is used.
	KT_ASSERT_EQ(vm_map_unmap(vm, a + PAGE_SIZE, PAGE_SIZE), 0);
	KT_ASSERT_EQ(vm_map_anon_find(vm, 0x00100000, 2 * PAGE_SIZE, VM_PROT_RW, &c), 0);
	KT_EXPECT_EQ(c, 0x00103000u);
	KT_ASSERT_EQ(vm_map_anon_find(vm, 0x00100000, PAGE_SIZE, VM_PROT_RW, &c), 0);
	KT_EXPECT_EQ(c, 0x00101000u);
	// Unmapping skips holes and drops emptied tables; a new mapping is zero.
	uint32_t *p = (uint32_t *)pmap_user_translate(vm, a, VM_PROT_WRITE);
	*p = 0xfeedface;
	KT_ASSERT_EQ(vm_map_unmap(vm, 0x00100000, 16 * PAGE_SIZE), 0);
	KT_EXPECT_EQ(vmspace_resident_count(vm), 0u);
	KT_EXPECT_EQ(l1e(vm, 0x00100000), 0u);
	KT_EXPECT_EQ(nl2(vm), 0u);
	KT_ASSERT_EQ(vm_map_anon(vm, a, PAGE_SIZE, VM_PROT_RW), 0);
	KT_EXPECT_EQ(*(uint32_t *)pmap_user_translate(vm, a, VM_PROT_READ), 0u);
	vmspace_free(vm);
}

KTEST(VmMap, EveryPageComesBack)
{
	// One round first, so the allocators' caches are warm.
	for (int round = 0; round < 2; round++) {
		u_int before = cnt.v_free_count;
		struct vmspace *vm = vmspace_alloc(M_WAITOK);
		// Megabytes 6 to 9: four second-level tables.
		KT_ASSERT_EQ(vm_map_anon(vm, 0x006ff000, 0x00202000, VM_PROT_RW), 0);
		KT_EXPECT_EQ(nl2(vm), 0u);
		KT_ASSERT_EQ(vm_fault_wire(vm, 0x006ff000, 0x00901000, false), KERN_SUCCESS);
		KT_EXPECT_EQ(nl2(vm), 4u);
		KT_EXPECT_EQ(vmspace_resident_count(vm), 0x202u);
		struct vmspace *copy = vmspace_fork(vm, M_WAITOK);
		KT_ASSERT_TRUE(copy != nullptr);
		KT_EXPECT_LT(cnt.v_free_count, before);
		vmspace_free(vm);
		vmspace_free(copy);
		if (round == 1)
			KT_EXPECT_EQ(cnt.v_free_count, before);
	}
}

KTEST(VmMap, ForkCopiesAndSeparates)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	KT_ASSERT_EQ(vm_map_anon(vm, 0x00200000, 2 * PAGE_SIZE, VM_PROT_RW), 0);
	KT_ASSERT_EQ(vm_map_anon(vm, 0x00900000, PAGE_SIZE, VM_PROT_READ), 0);
	KT_ASSERT_EQ(vm_fault_wire(vm, 0x00900000, 0x00901000, true), KERN_SUCCESS);
	KT_ASSERT_EQ(vm_fault_wire(vm, 0x00200000, 0x00202000, false), KERN_SUCCESS);
	*(uint32_t *)pmap_user_translate(vm, 0x00201ffc, VM_PROT_WRITE) = 0x12345678;
	struct vmspace *copy = vmspace_fork(vm, M_WAITOK);
	// Nothing is copied at fork: pages come by fault, a write copies.
	KT_EXPECT_EQ(vmspace_resident_count(copy), 0u);
	uint32_t *cp = (uint32_t *)pmap_user_translate(copy, 0x00201ffc, VM_PROT_WRITE);
	KT_ASSERT_TRUE(cp != nullptr);
	KT_EXPECT_EQ(*cp, 0x12345678u);
	*cp = 1;
	KT_EXPECT_EQ(*(uint32_t *)pmap_user_translate(vm, 0x00201ffc, VM_PROT_READ), 0x12345678u);
	// Permissions come along; the shared page is shared, not copied.
	KT_EXPECT_TRUE(pmap_user_translate(copy, 0x00900000, VM_PROT_READ) != nullptr);
	KT_EXPECT_TRUE(pmap_user_translate(copy, 0x00900000, VM_PROT_WRITE) == nullptr);
	KT_EXPECT_TRUE(pmap_user_translate(copy, ARM_TP_ADDRESS, VM_PROT_WRITE) ==
	    pmap_user_translate(vm, ARM_TP_ADDRESS, VM_PROT_WRITE));
	vmspace_free(vm);
	KT_EXPECT_EQ(*cp, 1u);
	vmspace_free(copy);
}

KTEST(VmMap, ProcessesGetSpacesAtFork)
{
	struct proc *self = curthread->td_proc;
	// A kernel process has none; its children share none.
	KT_EXPECT_TRUE(self->p_vmspace == nullptr);
	struct proc *p2;
	KT_ASSERT_EQ(fork1(curthread, RFFDG | RFPROC | RFSTOPPED | RFMEM, 0, &p2), 0);
	KT_EXPECT_TRUE(p2->p_vmspace == nullptr);
	// Without RFMEM a parent without a space gives a fresh one.
	KT_ASSERT_EQ(fork1(curthread, RFFDG | RFPROC | RFSTOPPED, 0, &p2), 0);
	KT_ASSERT_TRUE(p2->p_vmspace != nullptr);
	KT_EXPECT_EQ(vmspace_resident_count(p2->p_vmspace), 0u);
	// A parent with one: a copy, or the same one with RFMEM.
	KT_ASSERT_EQ(vmspace_exec(self, M_WAITOK), 0);
	KT_ASSERT_EQ(vm_map_anon(self->p_vmspace, 0x00200000, PAGE_SIZE, VM_PROT_RW), 0);
	KT_ASSERT_EQ(suword(0x00200000, 42), 0);
	KT_ASSERT_EQ(fork1(curthread, RFFDG | RFPROC | RFSTOPPED, 0, &p2), 0);
	KT_ASSERT_TRUE(p2->p_vmspace != nullptr && p2->p_vmspace != self->p_vmspace);
	KT_EXPECT_EQ(*(uint32_t *)pmap_user_translate(p2->p_vmspace, 0x00200000, VM_PROT_READ), 42u);
	KT_ASSERT_EQ(fork1(curthread, RFFDG | RFPROC | RFSTOPPED | RFMEM, 0, &p2), 0);
	KT_EXPECT_TRUE(p2->p_vmspace == self->p_vmspace);
	KT_EXPECT_EQ(self->p_vmspace->vm_refcnt, 2);
}

namespace {

uint32_t peek(struct vmspace *vm, uvaddr_t va)
{
	auto *p = (uint32_t *)pmap_user_translate(vm, va, VM_PROT_READ);
	return p != nullptr ? *p : 0xdeadbeef;
}

bool poke(struct vmspace *vm, uvaddr_t va, uint32_t v)
{
	auto *p = (uint32_t *)pmap_user_translate(vm, va, VM_PROT_WRITE);
	if (p != nullptr)
		*p = v;
	return p != nullptr;
}

} // namespace

KTEST(VmSpace, ExitParksOnProcessZerosSpaceUntilTheReap)
{
	struct proc *self = curthread->td_proc;
	KT_ASSERT_EQ(vmspace_exec(self, M_WAITOK), 0);
	struct vmspace *vm = self->p_vmspace;
	KT_ASSERT_EQ(vm_map_anon(vm, 0x00200000, PAGE_SIZE, VM_PROT_RW), 0);
	KT_ASSERT_TRUE(poke(vm, 0x00200000, 42));
	int32_t parked = vmspace0.vm_refcnt;

	// A sharer's exit drops its reference and leaves the space working.
	struct proc *p2;
	KT_ASSERT_EQ(fork1(curthread, RFFDG | RFPROC | RFSTOPPED | RFMEM, 0, &p2), 0);
	KT_ASSERT_TRUE(p2->p_vmspace == vm);
	KT_EXPECT_EQ(vm->vm_refcnt, 2);
	vmspace_exit(FIRST_THREAD_IN_PROC(p2));
	KT_EXPECT_TRUE(p2->p_vmspace == &vmspace0);
	KT_EXPECT_EQ(vmspace0.vm_refcnt, parked + 1);
	KT_EXPECT_EQ(vm->vm_refcnt, 1);
	KT_EXPECT_EQ(peek(vm, 0x00200000), 42u);
	// Nothing to lend while parked; the reap lets process 0's space go.
	KT_EXPECT_TRUE(vmspace_acquire_ref(p2) == nullptr);
	vm_waitproc(p2);
	KT_EXPECT_TRUE(p2->p_vmspace == nullptr);
	KT_EXPECT_EQ(vmspace0.vm_refcnt, parked);

	// A sharer's exec gives it a space of its own.
	struct proc *p4;
	KT_ASSERT_EQ(fork1(curthread, RFFDG | RFPROC | RFSTOPPED | RFMEM, 0, &p4), 0);
	KT_EXPECT_EQ(vm->vm_refcnt, 2);
	KT_ASSERT_EQ(vmspace_exec(p4, M_WAITOK), 0);
	KT_EXPECT_TRUE(p4->p_vmspace != vm);
	KT_EXPECT_EQ(p4->p_vmspace->vm_refcnt, 1);
	KT_EXPECT_EQ(vm->vm_refcnt, 1);
	vmspace_exit(FIRST_THREAD_IN_PROC(p4));
	vm_waitproc(p4);

	// A copy's exit is its last reference: every mapping goes at once,
	// the record goes back to the zone with its physical map.
	struct proc *p3;
	KT_ASSERT_EQ(fork1(curthread, RFFDG | RFPROC | RFSTOPPED, 0, &p3), 0);
	struct vmspace *copy = p3->p_vmspace;
	KT_ASSERT_TRUE(copy != nullptr && copy != vm);
	KT_ASSERT_TRUE(poke(copy, 0x00200000, 7));
	KT_EXPECT_EQ(vmspace_resident_count(copy), 1u);
	struct l1_table *l1 = copy->vm_pmap.pm_l1;
	auto domains = l1->l1_domain_use_count;
	vmspace_exit(FIRST_THREAD_IN_PROC(p3));
	// The record keeps its domain for the next space it serves.
	KT_EXPECT_EQ(l1->l1_domain_use_count, domains);
	KT_EXPECT_TRUE(p3->p_vmspace == &vmspace0);
	KT_EXPECT_EQ(copy->vm_refcnt, 0);
	KT_EXPECT_EQ(copy->vm_pmap.pm_resident_count, 1u);
	KT_EXPECT_EQ(peek(vm, 0x00200000), 42u);
	vm_waitproc(p3);
	KT_EXPECT_EQ(vmspace0.vm_refcnt, parked);
	struct vmspace *again = vmspace_alloc(M_WAITOK);
	KT_EXPECT_TRUE(again->vm_pmap.pm_l1 != nullptr && again->vm_pmap.pm_domain != 0);
	KT_EXPECT_EQ(again->vm_refcnt, 1);
	KT_EXPECT_EQ(vmspace_resident_count(again), 0u);
	KT_EXPECT_EQ(again->vm_tsize + again->vm_dsize + again->vm_ssize, 0u);
	vmspace_free(again);
}

KTEST(VmSpace, BorrowedReferences)
{
	static struct proc p;
	// No space, and a space being freed, lend nothing.
	KT_EXPECT_TRUE(vmspace_acquire_ref(&p) == nullptr);
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	p.p_vmspace = vm;
	KT_EXPECT_TRUE(vmspace_acquire_ref(&p) == vm);
	KT_EXPECT_EQ(vm->vm_refcnt, 2);
	vmspace_free(vm);
	vm->vm_refcnt = 0;
	KT_EXPECT_TRUE(vmspace_acquire_ref(&p) == nullptr);
	KT_EXPECT_EQ(vm->vm_refcnt, 0);
	vm->vm_refcnt = 1;
	vmspace_free(vm);
	// A borrower keeps the space after its process let it go.
	vm = vmspace_alloc(M_WAITOK);
	KT_ASSERT_EQ(vm_map_anon(vm, 0x00300000, PAGE_SIZE, VM_PROT_RW), 0);
	KT_ASSERT_TRUE(poke(vm, 0x00300000, 5));
	p.p_vmspace = vm;
	struct vmspace *held = vmspace_acquire_ref(&p);
	p.p_vmspace = nullptr;
	vmspace_free(vm);
	KT_EXPECT_EQ(peek(held, 0x00300000), 5u);
	vmspace_free(held);
}

KTEST_BOOT(VmSpace, FreeingAFreedSpacePanics, {nullptr, {}, "vmspace_free: attempt to free already freed vmspace"})
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	vmspace_free(vm);
	vmspace_free(vm);
}

KTEST(VmSpace, ForkFollowsEachEntrysInheritance)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	// Text 2 pages, data 3, a stack, a shared page, a page left out.
	KT_ASSERT_EQ(vm_map_anon(vm, 0x00010000, 2 * PAGE_SIZE, VM_PROT_READ), 0);
	KT_ASSERT_EQ(vm_map_anon(vm, 0x00020000, 3 * PAGE_SIZE, VM_PROT_RW), 0);
	KT_ASSERT_EQ(vm_map_anon(vm, 0x00400000, PAGE_SIZE, VM_PROT_RW), 0);
	KT_ASSERT_EQ(vm_map_anon(vm, 0x00500000, PAGE_SIZE, VM_PROT_RW), 0);
	KT_ASSERT_EQ(vm_map_stack(vm, 0x10000000, 0x00100000, VM_PROT_RW, VM_PROT_ALL, MAP_ENTRY_GROWS_DOWN),
	    KERN_SUCCESS);
	vm->vm_taddr = 0x00010000;
	vm->vm_tsize = 2;
	vm->vm_daddr = 0x00020000;
	vm->vm_dsize = 3;
	vm->vm_maxsaddr = 0x10000000;
	struct vm_map_entry *st = vm_map_lookup_entry(vm, 0x100ff000);
	KT_ASSERT_TRUE(st != nullptr);
	vm->vm_ssize = (u_int)((st->end - st->start) >> PAGE_SHIFT);
	KT_ASSERT_TRUE(poke(vm, 0x00020000, 1));
	KT_ASSERT_TRUE(poke(vm, 0x00400000, 2));
	KT_ASSERT_TRUE(poke(vm, 0x00500000, 3));
	// A first fork leaves the shared page's entry needing a copy.
	struct vmspace *first = vmspace_fork(vm, M_WAITOK);
	KT_ASSERT_TRUE(first != nullptr);
	KT_EXPECT_TRUE(vm_map_lookup_entry(vm, 0x00400000)->eflags & MAP_ENTRY_NEEDS_COPY);
	KT_ASSERT_EQ(vm_map_inherit(vm, 0x00400000, 0x00401000, VM_INHERIT_SHARE), KERN_SUCCESS);
	KT_ASSERT_EQ(vm_map_inherit(vm, 0x00500000, 0x00501000, VM_INHERIT_NONE), KERN_SUCCESS);

	struct vmspace *child = vmspace_fork(vm, M_WAITOK);
	KT_ASSERT_TRUE(child != nullptr);
	KT_EXPECT_EQ(child->vm_tsize, 2u);
	KT_EXPECT_EQ(child->vm_dsize, 3u);
	KT_EXPECT_EQ(child->vm_ssize, vm->vm_ssize);
	KT_EXPECT_EQ(child->vm_maxsaddr, vm->vm_maxsaddr);
	// Left out.
	KT_EXPECT_TRUE(vm_map_lookup_entry(child, 0x00500000) == nullptr);
	// Shared: its shadow made now, so each side sees the other's writes,
	// and the earlier copy keeps what it had.
	KT_EXPECT_FALSE(vm_map_lookup_entry(vm, 0x00400000)->eflags & MAP_ENTRY_NEEDS_COPY);
	KT_ASSERT_TRUE(poke(child, 0x00400000, 20));
	KT_EXPECT_EQ(peek(vm, 0x00400000), 20u);
	KT_ASSERT_TRUE(poke(vm, 0x00400000, 21));
	KT_EXPECT_EQ(peek(child, 0x00400000), 21u);
	KT_EXPECT_EQ(peek(first, 0x00400000), 2u);
	// Private: copy on write on both sides.
	KT_EXPECT_TRUE(vm_map_lookup_entry(child, 0x00020000)->eflags & MAP_ENTRY_NEEDS_COPY);
	KT_ASSERT_TRUE(poke(child, 0x00020000, 10));
	KT_EXPECT_EQ(peek(vm, 0x00020000), 1u);
	KT_EXPECT_EQ(peek(child, 0x00020000), 10u);
	// A data entry the child lacks leaves its data size short.
	KT_ASSERT_EQ(vm_map_inherit(vm, 0x00022000, 0x00023000, VM_INHERIT_NONE), KERN_SUCCESS);
	struct vmspace *short_data = vmspace_fork(vm, M_WAITOK);
	KT_ASSERT_TRUE(short_data != nullptr);
	KT_EXPECT_EQ(short_data->vm_dsize, 2u);
	vmspace_free(short_data);
	vmspace_free(child);
	vmspace_free(first);
	vmspace_free(vm);
}

// Every first-level domain taken: a space cannot be made, and fork fails
// with ENOMEM before any child is seen.
KTEST(VmSpace, NoFreeDomainFailsTheFork)
{
	struct proc *self = curthread->td_proc;
	KT_ASSERT_EQ(vmspace_exec(self, M_WAITOK), 0);
	// The tables hold ceil(maxproc / 15) x 15 domains in all.
	int room = maxproc + 32;
	struct vmspace **held = (struct vmspace **)malloc((size_t)room * sizeof(struct vmspace *), M_TEMP, M_WAITOK);
	int n = 0;
	while (n < room && (held[n] = vmspace_alloc(M_NOWAIT)) != nullptr)
		n++;
	KT_EXPECT_TRUE(n < room);
	int procs = nprocs;
	struct proc *p2 = nullptr;
	KT_EXPECT_EQ(fork1(curthread, RFFDG | RFPROC | RFSTOPPED, 0, &p2), ENOMEM);
	KT_EXPECT_TRUE(p2 == nullptr);
	KT_EXPECT_EQ(nprocs, procs);
	// A sharer needs no new space.
	KT_EXPECT_EQ(fork1(curthread, RFFDG | RFPROC | RFSTOPPED | RFMEM, 0, &p2), 0);
	while (n > 0)
		vmspace_free(held[--n]);
	free(held, M_TEMP);
	KT_EXPECT_EQ(fork1(curthread, RFFDG | RFPROC | RFSTOPPED, 0, &p2), 0);
	KT_EXPECT_TRUE(p2 != nullptr && p2->p_vmspace != nullptr);
}
