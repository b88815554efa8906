// Thread machine state: the context switch between kernel stacks and the
// spin-lock nesting that masks interrupts once.
#include "machine/cpufunc.h"
#include "machine/pcb.h"
#include "machine/vmparam.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "tests/ktest.h"

static struct thread other;
static struct thread *main_td;
static int other_runs;
static uintptr_t other_sp_seen;

static void other_main(void *arg)
{
	for (;;) {
		other_runs += (int)(uintptr_t)arg;
		int local;
		other_sp_seen = (uintptr_t)&local;
		cpu_switch(&other, main_td, nullptr);
	}
}

KTEST(Swtch, SwitchesBetweenKernelStacks)
{
	main_td = curthread;
	other.td_kstack_pages = KSTACK_HOST_PAGES;
	other.td_kstack = kmem_malloc(kernel_map, KSTACK_HOST_PAGES * PAGE_SIZE, M_ZERO);
	KT_ASSERT_TRUE(other.td_kstack != 0);
	cpu_thread_setup(&other);
	cpu_set_fork_handler(&other, other_main, (void *)(uintptr_t)3);
	KT_EXPECT_EQ(other.td_md.md_spinlock_count, 1);
	for (int i = 0; i < 5; i++) {
		cpu_switch(main_td, &other, nullptr);
		KT_EXPECT_TRUE(curthread == main_td);
	}
	KT_EXPECT_EQ(other_runs, 15);
	// The other thread ran on its own stack, below its control block.
	KT_EXPECT_GT(other_sp_seen, other.td_kstack);
	KT_EXPECT_LT(other_sp_seen, (uintptr_t)other.td_pcb);
	KT_EXPECT_EQ((uintptr_t)other.td_pcb, other.td_kstack + KSTACK_HOST_PAGES * PAGE_SIZE - PCB_SIZE);
}

KTEST(Swtch, NestedSpinSectionsMaskOnce)
{
	// Start-up is over: interrupts are enabled.
	KT_EXPECT_EQ(get_cpsr() & (I32_bit | F32_bit), 0u);
	struct thread *td = curthread;
	u_int crit = td->td_critnest;
	spinlock_enter();
	KT_EXPECT_EQ(get_cpsr() & (I32_bit | F32_bit), I32_bit | F32_bit);
	spinlock_enter();
	KT_EXPECT_EQ(td->td_md.md_spinlock_count, 2);
	KT_EXPECT_EQ(td->td_critnest, crit + 2);
	spinlock_exit();
	KT_EXPECT_EQ(get_cpsr() & (I32_bit | F32_bit), I32_bit | F32_bit);
	spinlock_exit();
	KT_EXPECT_EQ(get_cpsr() & (I32_bit | F32_bit), 0u);
	KT_EXPECT_EQ(td->td_critnest, crit);

	// Entered with interrupts masked, the last exit leaves them masked.
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	spinlock_enter();
	spinlock_exit();
	KT_EXPECT_EQ(get_cpsr() & (I32_bit | F32_bit), I32_bit | F32_bit);
	restore_interrupts(s);
	KT_EXPECT_EQ(get_cpsr() & (I32_bit | F32_bit), 0u);
}
