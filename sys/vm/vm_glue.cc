// Kernel stacks of threads, and the swapper loop of process 0: the last
// start-up step.
#include "machine/machdep.h"
#include "machine/vmparam.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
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
