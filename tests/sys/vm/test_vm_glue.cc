// The VM's glue to processes: the address-range checks, the swapper's
// idle wait and its kick, alternate kernel stacks, process 0's limits.
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "tests/ktest.h"
#include "tests/native/syscall_hosted.h"

namespace {

int grant_all(uvaddr_t, size_t, int) { return 1; }

} // namespace

// The protection test over whole pages, ending at the map's upper bound
// at most; a platform's hook grants at once.
KTEST(VmGlue, UserAccessChecksTheEntriesUpToTheMapsEnd)
{
	KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
	struct vmspace *vm = curthread->td_proc->p_vmspace;
	const uvaddr_t top = VM_MAXUSER_ADDRESS - PAGE_SIZE;
	KT_ASSERT_EQ(vm_map_anon(vm, top, PAGE_SIZE, VM_PROT_RW), 0);
	uvaddr_t ro;
	KT_ASSERT_EQ(hosted_user_alloc(2 * PAGE_SIZE, &ro), 0);
	KT_ASSERT_EQ(vm_map_protect(vm, ro + PAGE_SIZE, ro + 2 * PAGE_SIZE, VM_PROT_READ, false), KERN_SUCCESS);
	struct {
		uvaddr_t addr;
		size_t len;
		int prot, want;
	} rows[] = {
		{top, PAGE_SIZE, VM_PROT_WRITE, 1},
		{top + 100, PAGE_SIZE - 100, VM_PROT_READ, 1},
		{top, PAGE_SIZE + 1, VM_PROT_READ, 0},          // one byte past the map
		{0xfffff000, 0x2000, VM_PROT_READ, 0},          // wraps
		{ro, 2 * PAGE_SIZE, VM_PROT_READ, 1},
		{ro, 2 * PAGE_SIZE, VM_PROT_WRITE, 0},          // the second page is read-only
		{ro + PAGE_SIZE - 1, 2, VM_PROT_WRITE, 0},
		{ro, PAGE_SIZE, VM_PROT_WRITE, 1},
		{0x7f000000, 16, VM_PROT_READ, 0},             // nothing mapped
	};
	for (const auto &r : rows)
		KT_EXPECT_EQ(useracc(r.addr, r.len, r.prot), r.want);
	// Checking maps nothing in.
	KT_EXPECT_EQ(pmap_extract(&vm->vm_pmap, top), (vm_paddr_t)0);
	platform_useracc = grant_all;
	KT_EXPECT_EQ(useracc(0x7f000000, 16, VM_PROT_READ), 1);
	platform_useracc = nullptr;
}

KTEST(VmGlue, KernelAccessFollowsTheKernelMap)
{
	vm_offset_t min, max;
	vm_map_bounds(kernel_map, &min, &max);
	vm_offset_t va = kmem_alloc_nofault(kernel_map, 2 * PAGE_SIZE);
	KT_ASSERT_TRUE(va != 0);
	KT_EXPECT_EQ(kernacc(va, 2 * PAGE_SIZE, VM_PROT_RW), 1);
	KT_EXPECT_EQ(kernacc(va + 8, 100, VM_PROT_READ), 1);
	kmem_free(kernel_map, va, 2 * PAGE_SIZE);
	KT_EXPECT_EQ(kernacc(va, PAGE_SIZE, VM_PROT_READ), 0);
	KT_EXPECT_EQ(kernacc(min - PAGE_SIZE, PAGE_SIZE, VM_PROT_READ), 0);
	KT_EXPECT_EQ(kernacc(max - 1, 2, VM_PROT_READ), 0);
}

// The swapper finds nobody out and waits; a kick wakes it, and once it
// has scanned again it waits once more.
KTEST(VmGlue, SwapperWaitsUntilKicked)
{
	struct thread *td0 = &thread0;
	auto waiting = [td0] {
		mtx_lock_spin(&sched_lock);
		bool w = (td0->td_inhibitors & TDI_IWAIT) != 0;
		mtx_unlock_spin(&sched_lock);
		return w;
	};
	for (int i = 0; i < 1000 && !waiting(); i++)
		pause("swpw", 1);
	KT_ASSERT_TRUE(waiting());
	mtx_lock_spin(&sched_lock);
	kick_proc0();
	bool cleared = (td0->td_inhibitors & TDI_IWAIT) == 0;
	int rescan = proc0_rescan;
	mtx_unlock_spin(&sched_lock);
	KT_EXPECT_TRUE(cleared);
	KT_EXPECT_EQ(rescan, 0);
	for (int i = 0; i < 1000 && !waiting(); i++)
		pause("swpw", 1);
	KT_EXPECT_TRUE(waiting());
	KT_EXPECT_EQ(proc0_rescan, 0);
}

KTEST(VmGlue, AlternateStackReplacesAndGivesBackTheOwn)
{
	auto *td = (struct thread *)malloc(sizeof(struct thread), M_TEMP, M_WAITOK | M_ZERO);
	KT_ASSERT_EQ(vm_thread_new(td, 0), 0);
	vm_offset_t own = td->td_kstack;
	int pages = td->td_kstack_pages;
	KT_ASSERT_EQ(vm_thread_new_altkstack(td, 4), 0);
	KT_EXPECT_TRUE(td->td_kstack != own && td->td_kstack != 0);
	KT_EXPECT_EQ(td->td_kstack_pages, 4);
	KT_EXPECT_EQ(td->td_altkstack, own);
	KT_EXPECT_EQ(td->td_altkstack_pages, pages);
	vm_thread_dispose_altkstack(td);
	KT_EXPECT_EQ(td->td_kstack, own);
	KT_EXPECT_EQ(td->td_kstack_pages, pages);
	KT_EXPECT_EQ(td->td_altkstack, (vm_offset_t)0);
	vm_thread_dispose(td);
	free(td, M_TEMP);
}

// Process 0's resident-set limit is never below 512 pages.
KTEST(VmGlue, ProcessZeroLimits)
{
	struct rlimit *rl = proc0.p_limit->pl_rlimit;
	KT_EXPECT_EQ(rl[RLIMIT_DATA].rlim_max, (int64_t)maxdsiz);
	KT_EXPECT_EQ(rl[RLIMIT_STACK].rlim_cur, (int64_t)dflssiz);
	KT_EXPECT_TRUE(rl[RLIMIT_RSS].rlim_cur >= 512 * PAGE_SIZE);
	KT_EXPECT_EQ(rl[RLIMIT_RSS].rlim_max, RLIM_INFINITY);
}
