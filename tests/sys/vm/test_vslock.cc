// Wiring a user buffer: ranges that wrap, holes, and the locked-memory
// limit; the pages wired until vsunlock.
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page.h"
#include "machine/pmap.h"
#include "tests/ktest.h"

KTEST(VmGlue, VslockRangesAndTheLockedMemoryLimit)
{
	constexpr uvaddr_t A = 0x00400000, P = PAGE_SIZE;
	struct proc *p = curthread->td_proc;
	struct vmspace *vm = vmspace_alloc(M_WAITOK), *saved = p->p_vmspace;
	uvaddr_t a = A;
	KT_ASSERT_EQ(vm_map_find(vm, &a, 4 * P, false, VM_PROT_RW, VM_PROT_ALL, 0), KERN_SUCCESS);
	p->p_vmspace = vm;
	pmap_activate(curthread);
	struct rlimit old;
	PROC_LOCK(p);
	old.rlim_cur = lim_cur(p, RLIMIT_MEMLOCK);
	old.rlim_max = lim_max(p, RLIMIT_MEMLOCK);
	PROC_UNLOCK(p);
	struct rlimit two = {2 * (int64_t)P, old.rlim_max};
	struct {
		uvaddr_t addr;
		size_t len;
		bool limited;   // RLIMIT_MEMLOCK two pages
		int error;
	} cases[] = {
		{A, 4 * P, false, 0},
		{A + 4 * P, P, false, EFAULT},        // past the mapping
		{0xfffff000, 2 * P, false, EINVAL},   // wraps
		{0xfffff800, 0x800, false, EINVAL},   // ends at the top of the space
		{A, 2 * P, true, 0},
		{A + 1, 2 * P, true, ENOMEM},         // three pages
		{A, 2 * P + 1, true, ENOMEM},
	};
	for (const auto &c : cases) {
		KT_ASSERT_EQ(kern_setrlimit(curthread, RLIMIT_MEMLOCK, c.limited ? &two : &old), 0);
		KT_EXPECT_EQ(vslock(c.addr, c.len), c.error);
		if (c.error == 0)
			vsunlock(c.addr, c.len);
	}
	// Wired while locked: the pages count against the limit and leave
	// the paging queues, and come back at the unlock.
	KT_ASSERT_EQ(kern_setrlimit(curthread, RLIMIT_MEMLOCK, &old), 0);
	KT_ASSERT_EQ(vslock(A + P, 2 * P), 0);
	KT_EXPECT_EQ(vm->vm_pmap.pm_wired_count, 2u);
	for (uvaddr_t va = A + P; va < A + 3 * P; va += P) {
		struct vm_page *m = PHYS_TO_VM_PAGE(pmap_extract(&vm->vm_pmap, va));
		KT_ASSERT_TRUE(m != nullptr);
		KT_EXPECT_EQ(m->wire_count, 1);
		KT_EXPECT_EQ(m->queue, PQ_NONE);
	}
	KT_ASSERT_EQ(kern_setrlimit(curthread, RLIMIT_MEMLOCK, &two), 0);
	KT_EXPECT_EQ(vslock(A, P), ENOMEM);    // two wired already
	KT_ASSERT_EQ(kern_setrlimit(curthread, RLIMIT_MEMLOCK, &old), 0);
	// Unlocking more than was locked gives back only what a wiring holds.
	vsunlock(A, 4 * P);
	KT_EXPECT_EQ(vm->vm_pmap.pm_wired_count, 2u);
	vsunlock(A + P, 2 * P);
	KT_EXPECT_EQ(vm->vm_pmap.pm_wired_count, 0u);
	for (uvaddr_t va = A + P; va < A + 3 * P; va += P) {
		struct vm_page *m = PHYS_TO_VM_PAGE(pmap_extract(&vm->vm_pmap, va));
		KT_ASSERT_TRUE(m != nullptr);
		KT_EXPECT_EQ(m->wire_count, 0);
		KT_EXPECT_EQ(m->queue, PQ_ACTIVE);
	}
	KT_EXPECT_EQ(kern_setrlimit(curthread, RLIMIT_MEMLOCK, &old), 0);
	p->p_vmspace = saved;
	pmap_activate(curthread);
	vmspace_free(vm);
}
