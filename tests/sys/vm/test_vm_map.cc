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
	for (const struct l2_dtable *d : vm->vm_pmap.pm_l2)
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
	KT_EXPECT_EQ(self->p_vmspace->vm_refcnt, 2u);
}
