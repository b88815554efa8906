// Kernel stacks of threads, the swapper loop of process 0 (the last
// start-up step), and the VM part of fork.
#include "machine/machdep.h"
#include "machine/vmparam.h"
#include <climits>
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/sched.h"
#include "sys/sx.h"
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

// An alternate stack of `pages` pages for the thread, its own kept aside.
int vm_thread_new_altkstack(struct thread *td, int pages)
{
	td->td_altkstack = td->td_kstack;
	td->td_altkstack_pages = td->td_kstack_pages;
	int error = vm_thread_new(td, pages);
	if (error != 0) {
		td->td_kstack = td->td_altkstack;
		td->td_kstack_pages = td->td_altkstack_pages;
		td->td_altkstack = 0;
		td->td_altkstack_pages = 0;
	}
	return error;
}

void vm_thread_dispose_altkstack(struct thread *td)
{
	vm_thread_dispose(td);
	td->td_kstack = td->td_altkstack;
	td->td_kstack_pages = td->td_altkstack_pages;
	td->td_altkstack = 0;
	td->td_altkstack_pages = 0;
}

void vm_thread_dispose(struct thread *td)
{
	vm_offset_t va = td->td_kstack - (vm_offset_t)KSTACK_GUARD_PAGES * PAGE_SIZE;
	cpu_kstack_guard(va, (size_t)KSTACK_GUARD_PAGES * PAGE_SIZE, 0);
	kmem_free(kernel_map, va, (vm_size_t)(td->td_kstack_pages + KSTACK_GUARD_PAGES) * PAGE_SIZE);
	td->td_kstack = 0;
	td->td_kstack_pages = 0;
}

int (*platform_useracc)(uvaddr_t addr, size_t len, int prot);

int useracc(uvaddr_t addr, size_t len, int prot)
{
	if (platform_useracc != nullptr && platform_useracc(addr, len, prot) != 0)
		return 1;
	struct proc *p = curthread->td_proc;
	struct vmspace *vm = p != nullptr ? p->p_vmspace : nullptr;
	uint64_t end = (uint64_t)addr + len;
	if (vm == nullptr || end > VM_MAXUSER_ADDRESS)
		return 0;
	return vm_map_check_protection(vm, (uvaddr_t)trunc_page((uint64_t)addr), (uvaddr_t)round_page(end), prot) ?
	    1 : 0;
}

int kernacc(vm_offset_t addr, size_t len, int prot)
{
	vm_offset_t min, max;
	vm_map_bounds(kernel_map, &min, &max);
	uint64_t end = (uint64_t)addr + len;
	if (addr < min || end > (uint64_t)max)
		return 0;
	vm_map_lock_read(kernel_map);
	bool ok = vm_map_check_protection(kernel_map, trunc_page(addr), (vm_offset_t)round_page(end), prot);
	vm_map_unlock_read(kernel_map);
	return ok ? 1 : 0;
}

// Processes are never swapped out here: one that is not in memory is a
// broken invariant.
void faultin(struct proc *p)
{
	if (!(p->p_sflag & PS_INMEM))
		panic("faultin: proc swapped out with NO_SWAPPING!");
}

// Set by a kick that finds the swapper awake: its next pass does not
// sleep.
int proc0_rescan;   // (sched_lock)

// Wakes the swapper from its idle wait, or asks the running one for one
// more pass. The caller (setrunnable) holds sched_lock.
void kick_proc0(void)
{
	struct thread *td = &thread0;
	if (td->td_inhibitors & TDI_IWAIT) {
		TD_CLR_INHIB(td, TDI_IWAIT);
		setrunqueue(td, SRQ_INTR);
	} else
		proc0_rescan = 1;
}

static inline bool swap_busy(const struct proc *p)
{
	return (p->p_sflag & (PS_INMEM | PS_SWAPPINGOUT | PS_SWAPPINGIN)) != 0;
}

// The swapped-out process that waited longest, nice ones later; the first
// of equals. Null when none is out.
static struct proc *swap_candidate(void)
{
	struct proc *pp = nullptr;
	int ppri = INT_MIN;
	sx_slock(&allproc_lock);
	struct proc *p;
	LIST_FOREACH(p, &allproc, p_list) {
		if (swap_busy(p))
			continue;
		mtx_lock_spin(&sched_lock);
		struct thread *td;
		TAILQ_FOREACH(td, &p->p_threads, td_plist) {
			if (td->td_inhibitors != TDI_SWAPPED)
				continue;
			int pri = (int)(td->td_ksegrp->kg_slptime + p->p_swtime);
			if (!(p->p_sflag & PS_SWAPINREQ))
				pri -= p->p_nice * 8;
			if (pri > ppri) {
				pp = p;
				ppri = pri;
			}
		}
		mtx_unlock_spin(&sched_lock);
	}
	sx_sunlock(&allproc_lock);
	return pp;
}

static void scheduler(void *)
{
	if (hosted_halt_after_boot) {
		// The hosted machine's --halt-after-boot: once init runs its program.
		while (!init_started)
			tsleep(&init_started, PVM, "inithalt", 0);
		boot(RB_HALT | RB_NOSYNC);
	}
	if (mtx_owned(&Giant))
		mtx_unlock(&Giant);
	for (;;) {
		if (cnt.v_free_count + cnt.v_cache_count < cnt.v_free_min) {
			vm_wait();
			mtx_lock_spin(&sched_lock);
			proc0_rescan = 0;
			mtx_unlock_spin(&sched_lock);
			continue;
		}
		struct proc *p = swap_candidate();
		if (p == nullptr) {
			// Nothing is ever swapped out on this board: the swapper
			// waits in its idle wait until a kick.
			mtx_lock_spin(&sched_lock);
			if (!proc0_rescan) {
				TD_SET_INHIB(curthread, TDI_IWAIT);
				mi_switch(SW_VOL, nullptr);
			}
			proc0_rescan = 0;
			mtx_unlock_spin(&sched_lock);
			continue;
		}
		PROC_LOCK(p);
		if (swap_busy(p)) {
			PROC_UNLOCK(p);
			continue;
		}
		mtx_lock_spin(&sched_lock);
		p->p_sflag &= ~PS_SWAPINREQ;
		mtx_unlock_spin(&sched_lock);
		faultin(p);
		PROC_UNLOCK(p);
		mtx_lock_spin(&sched_lock);
		p->p_swtime = 0;
		proc0_rescan = 0;
		mtx_unlock_spin(&sched_lock);
	}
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
