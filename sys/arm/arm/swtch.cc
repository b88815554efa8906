// Thread machine state, the context switch and spin-lock nesting.
#include "host/hostif.h"
#include "machine/cpufunc.h"
#include "machine/pcb.h"
#include "machine/pmap.h"
#include "machine/spinlock.h"
#include "machine/sysarch.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

static inline size_t kstack_size(struct thread *td) { return (size_t)td->td_kstack_pages * PAGE_SIZE; }

void cpu_thread_setup(struct thread *td)
{
	td->td_pcb = (struct pcb *)(td->td_kstack + kstack_size(td) - PCB_SIZE);
}

// Makes the thread's first run call func(arg).
void cpu_set_fork_handler(struct thread *td, void (*func)(void *), void *arg)
{
	size_t usable = kstack_size(td) - PCB_SIZE;
	td->td_pcb->pcb_sp = hostif_ctx_init((void *)td->td_kstack, usable, func, arg);
	// A new thread is first resumed inside the scheduler's spin section.
	td->td_md.md_spinlock_count = 1;
	td->td_md.md_saved_cspr = 0;
}

void cpu_switch(struct thread *old, struct thread *newtd, struct mtx *)
{
	arm_user_shared_switch(old, newtd);
	pmap_switch(newtd);
	PCPU_SET(curthread, newtd);
	PCPU_SET(curpcb, newtd->td_pcb);
	hostif_ctx_switch(&old->td_pcb->pcb_sp, newtd->td_pcb->pcb_sp,
	    (void *)newtd->td_kstack, kstack_size(newtd) - PCB_SIZE);
}

void cpu_throw(struct thread *, struct thread *newtd)
{
	static void *discard;
	arm_user_shared_switch(nullptr, newtd);
	pmap_switch(newtd);
	PCPU_SET(curthread, newtd);
	PCPU_SET(curpcb, newtd->td_pcb);
	hostif_ctx_switch(&discard, newtd->td_pcb->pcb_sp,
	    (void *)newtd->td_kstack, kstack_size(newtd) - PCB_SIZE);
	panic("cpu_throw: returned");
}

void cpu_pcpu_init(struct pcpu *, int, size_t) {}

// A thread's kernel stack and control block stay where they are; no
// machine state outlives the thread.
void cpu_thread_swapin(struct thread *) {}
void cpu_thread_swapout(struct thread *) {}
void cpu_thread_free(struct thread *) {}
void cpu_thread_clean(struct thread *) {}
void cpu_exit(struct thread *) {}

// Kernel stacks have an inaccessible page below them.
int cpu_kstack_guard(vm_offset_t va, size_t len, int guard)
{
	return hostif_window_guard(va, len, guard);
}

void spinlock_enter(void) { spinlock_enter_inline(curthread); }

void spinlock_exit(void) { spinlock_exit_inline(curthread); }
