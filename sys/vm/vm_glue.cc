// Kernel stacks of threads, the swapper loop of process 0 (the last
// start-up step), and the VM part of fork.
#include "machine/machdep.h"
#include "machine/vmparam.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/shm.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page.h"

// A kernel stack of `pages` pages (the hosted machine's size when 0) above
// a guard page, so that an overflow faults instead of corrupting memory.
int vm_thread_new(struct thread *td, int pages)
{
	if (pages <= 0)
		pages = KSTACK_HOST_PAGES;
	vm_size_t size = (vm_size_t)(pages + KSTACK_GUARD_PAGES) * PAGE_SIZE;
	vm_offset_t va = kmem_malloc(kernel_map, size, M_WAITOK);
	if (va == 0)
		return ENOMEM;
	cpu_kstack_guard(va, (size_t)KSTACK_GUARD_PAGES * PAGE_SIZE, 1);
	td->td_kstack = va + (vm_offset_t)KSTACK_GUARD_PAGES * PAGE_SIZE;
	td->td_kstack_pages = pages;
	return 0;
}

void vm_thread_dispose(struct thread *td)
{
	vm_offset_t va = td->td_kstack - (vm_offset_t)KSTACK_GUARD_PAGES * PAGE_SIZE;
	cpu_kstack_guard(va, (size_t)KSTACK_GUARD_PAGES * PAGE_SIZE, 0);
	kmem_free(kernel_map, va, (vm_size_t)(td->td_kstack_pages + KSTACK_GUARD_PAGES) * PAGE_SIZE);
	td->td_kstack = 0;
	td->td_kstack_pages = 0;
}

// Wakes the swapper to bring swapped-out processes in.
// Called by setrunnable under sched_lock: the swapper's sleep-queue chain
// is taken inside the thread lock, against the order everything else
// follows. The board never swaps, so only tests come here.
// Processes are never swapped out here: one that is not in memory is a
// broken invariant.
void faultin(struct proc *p)
{
	if (!(p->p_sflag & PS_INMEM))
		panic("faultin: proc swapped out with NO_SWAPPING!");
}

void kick_proc0(void)
{
	lock_rank_suspend();
	wakeup(&proc0);
	lock_rank_resume();
}

static void scheduler(void *)
{
	if (hosted_halt_after_boot) {
		// The hosted machine's --halt-after-boot: once init runs its program.
		while (!init_started)
			tsleep(&init_started, PVM, "inithalt", 0);
		boot(RB_HALT | RB_NOSYNC);
	}
	// Nothing is ever swapped out on this board: the swapper only sleeps.
	for (;;)
		tsleep(&proc0, PVM, "sched", 0);
}
SYSINIT(scheduler, SI_SUB_RUN_SCHEDULER, SI_ORDER_ANY, scheduler, nullptr);

// Process 0's memory limits, which every process inherits.
static void vm_init_limits(void *arg)
{
	struct proc *p = (struct proc *)arg;
	struct rlimit *rl = p->p_limit->pl_rlimit;
	rl[RLIMIT_DATA].rlim_cur = (int64_t)dfldsiz;
	rl[RLIMIT_DATA].rlim_max = (int64_t)maxdsiz;
	rl[RLIMIT_STACK].rlim_cur = (int64_t)dflssiz;
	rl[RLIMIT_STACK].rlim_max = (int64_t)maxssiz;
	u_int pages = cnt.v_free_count > 512 ? cnt.v_free_count : 512;
	rl[RLIMIT_RSS].rlim_cur = (int64_t)pages * PAGE_SIZE;
	rl[RLIMIT_RSS].rlim_max = RLIM_INFINITY;
}
SYSINIT(vm_limits, SI_SUB_VM_CONF, SI_ORDER_FIRST, vm_init_limits, &proc0);

int vm_forkproc(struct thread *td, struct proc *p2, struct thread *td2, int flags)
{
	struct proc *p1 = td->td_proc;
	if (!(flags & RFPROC)) {
		// No new thread: the machine has nothing to copy.
		if (!(flags & RFMEM))
			return vmspace_unshare(p1);
		return 0;
	}
	struct vmspace *vm1 = p1->p_vmspace, *vm2 = nullptr;
	if (flags & RFMEM) {
		// Kernel processes share process 0's absence of one.
		if (vm1 != nullptr && vmspace_acquire_ref(p1) == nullptr)
			return ENOMEM;
		vm2 = vm1;
	} else {
		while (cnt.v_free_count + cnt.v_cache_count < cnt.v_free_severe)
			vm_wait();
		// init, made from process 0, starts from an empty space.
		vm2 = vm1 != nullptr ? vmspace_fork(vm1, M_WAITOK) : vmspace_alloc(M_WAITOK);
		if (vm2 == nullptr)
			return ENOMEM;
	}
	p2->p_vmspace = vm2;
	// A copied space shares the parent's System V segments.
	if (vm2 != vm1 && vm1 != nullptr && vm1->vm_shm != nullptr)
		shmfork(p1, p2);
	cpu_fork(td, p2, td2, flags);
	return 0;
}
