// Wiring a user buffer: ranges that wrap, holes, and the locked-memory
// limit.
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "tests/ktest.h"

KTEST(VmGlue, VslockRangesAndTheLockedMemoryLimit)
{
	constexpr uvaddr_t A = 0x00400000, P = PAGE_SIZE;
	struct proc *p = curthread->td_proc;
	struct vmspace *vm = vmspace_alloc(M_WAITOK), *saved = p->p_vmspace;
	uvaddr_t a = A;
	KT_ASSERT_EQ(vm_map_find(vm, &a, 4 * P, false, VM_PROT_RW, VM_PROT_ALL, 0), KERN_SUCCESS);
	p->p_vmspace = vm;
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
	}
	KT_EXPECT_EQ(kern_setrlimit(curthread, RLIMIT_MEMLOCK, &old), 0);
	p->p_vmspace = saved;
	vmspace_free(vm);
}
