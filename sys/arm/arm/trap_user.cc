// ARM programs: the thread's user mode runs on the CPU emulator over the
// pages the physical map gives it (exec lays the program out in
// imgact_elf.cc). Each stop of the emulator is an exception entry: the
// registers go into a trap frame, the software interrupt into the
// system-call path, an abort or undefined instruction into its signal, and
// the return to user mode loads the frame back.
#include "host/hostif.h"
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/trap.h"
#include "machine/ucontext.h"
#include "sys/errno.h"
#include "sys/imgact_hosted.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/vm/vm_map.h"

static constexpr uint32_t PSR_FLAGS = 0xf8000000;     // N, Z, C, V, Q
// The virtual clock's charge for a slice of the emulator's instructions:
// about what the emulator takes for them on the host, one clock tick, so
// that a program sees its timers and limits after as much of its own work
// on either clock.
static constexpr uint64_t UCPU_SLICE_NS = 1000000;
// A run the emulator ends early, at a call, an abort or an undefined
// instruction, did at most a slice of work; a thousand of them (about a
// hundred instructions each, with the kernel's part) pass a slice's time
// too, so that a program doing nothing but calls still sees time move.
static constexpr uint32_t UCPU_STOPS_PER_SLICE = 1000;

// The emulator's view of the space: what the MMU would allow user mode.
static void *arm_user_translate(void *arg, uint32_t va, int access)
{
	return pmap_user_translate_quick((const struct vmspace *)arg, va,
		access == HOSTIF_UCPU_WRITE ? VM_PROT_WRITE : VM_PROT_READ);
}

static void frame_to_regs(const struct trapframe *tf, uint32_t *r)
{
	const uint32_t *g = &tf->tf_r0;
	for (int i = 0; i < 13; i++)
		r[i] = g[i];
	r[13] = tf->tf_usr_sp;
	r[14] = tf->tf_usr_lr;
	r[15] = tf->tf_pc;
	r[16] = tf->tf_spsr;
}

static void regs_to_frame(const uint32_t *r, struct trapframe *tf)
{
	uint32_t *g = &tf->tf_r0;
	for (int i = 0; i < 13; i++)
		g[i] = r[i];
	tf->tf_usr_sp = r[13];
	tf->tf_usr_lr = r[14];
	tf->tf_pc = r[15];
	// Only the condition flags and the instruction set are the program's:
	// user mode cannot change its mode or interrupt masks.
	tf->tf_spsr = (r[16] & (PSR_FLAGS | PSR_T_bit)) | PSR_USR32_MODE;
}

// A user abort the emulator stopped at: the status the processor would
// latch (a permission fault where the page is there but refuses the
// access, else a translation fault) and the abort entry. True when the
// emulator's pages must go: a signal was taken, or the tables already
// allowed the access (the emulator had no room for another page).
static bool arm_user_abort(struct thread *td, struct trapframe *tf, int why, uint32_t far, int access)
{
	struct proc *p = td->td_proc;
	int rw = why != HOSTIF_UCPU_PABT && access == HOSTIF_UCPU_WRITE ? VM_PROT_WRITE : VM_PROT_READ;
	if (pmap_user_translate_quick(p->p_vmspace, far, rw) != nullptr)
		return true;
	uint32_t fsr = FAULT_TRANS_P;
	if (rw == VM_PROT_WRITE && pmap_user_translate_quick(p->p_vmspace, far, VM_PROT_READ) != nullptr)
		fsr = FAULT_PERM_P;
	arm_fault_set(fsr, far);
	arm_exception_dispatch(why == HOSTIF_UCPU_PABT ? ARM_VEC_PREFETCH_ABORT : ARM_VEC_DATA_ABORT, tf);
	return td->td_md.md_trap_signalled;
}

// A stepped instruction has run: the debugger hears of it as SIGTRAP at
// the next instruction. A process no longer traced just goes on.
static void arm_user_step_done(struct thread *td, struct trapframe *tf)
{
	struct proc *p = td->td_proc;
	if (!td->td_md.md_sstep)
		return;
	td->td_md.md_sstep = false;
	PROC_LOCK(p);
	bool traced = (p->p_flag & P_TRACED) != 0;
	PROC_UNLOCK(p);
	if (!traced)
		return;
	trapsignal(td, SIGTRAP, tf->tf_pc);
	ast(tf);
}

// The vector a stop of the emulator raises.
static int arm_user_vector(int why)
{
	switch (why) {
	case HOSTIF_UCPU_SWI: return ARM_VEC_SWI;
	case HOSTIF_UCPU_SLICE_END:
	case HOSTIF_UCPU_AGAIN: return ARM_VEC_IRQ;
	case HOSTIF_UCPU_PABT: return ARM_VEC_PREFETCH_ABORT;
	case HOSTIF_UCPU_ALIGN:
	case HOSTIF_UCPU_DABT: return ARM_VEC_DATA_ABORT;
	default: return ARM_VEC_UNDEFINED;
	}
}

// The emulator's pages as checked now: none of them stale.
static void arm_user_tlb_seen(struct thread *td)
{
	td->td_md.md_ucpu_gen = pmap_user_gen;
	td->td_md.md_tlb_count = arm_tlb_log.count;
}

// The TLB operations since the emulator last looked: after a whole flush
// (or more single ones than the log keeps) every page it holds is checked
// again; after single ones, those pages go.
static void arm_user_tlb_catch_up(struct thread *td, void *cpu, struct vmspace *vm)
{
	uint32_t pages = arm_tlb_log.count - td->td_md.md_tlb_count;
	if (td->td_md.md_ucpu_gen != pmap_user_gen || pages > ARM_TLB_LOG)
		hostif_ucpu_sync(cpu, arm_user_translate, vm);
	else
		for (uint32_t i = td->td_md.md_tlb_count; i != arm_tlb_log.count; i++)
			hostif_ucpu_drop(cpu, arm_tlb_log.va[i % ARM_TLB_LOG]);
	arm_user_tlb_seen(td);
}

// Runs the thread's user mode from tf until the process exits.
[[noreturn]] static void arm_user_run(struct thread *td, struct trapframe *tf)
{
	struct proc *p = td->td_proc;
	if (td->td_md.md_ucpu == nullptr)
		td->td_md.md_ucpu = hostif_ucpu_create();
	if (td->td_md.md_ucpu == nullptr) {
		printf("pid %d (%s): no processor emulator for user mode (libunicorn)\n", p->p_pid, p->p_comm);
		PROC_LOCK(p);
		sigexit(td, SIGILL);
	}
	void *cpu = td->td_md.md_ucpu;
	// Pages of an earlier program of this thread are gone.
	hostif_ucpu_flush(cpu);
	arm_user_tlb_seen(td);
	td->td_md.md_icache_gen = arm_icache_gen;
	for (;;) {
		uint32_t regs[HOSTIF_UCPU_NREGS], far = 0;
		// The instruction cache was synchronised: code written since
		// must not run from an old translation.
		if (td->td_md.md_icache_gen != arm_icache_gen) {
			hostif_ucpu_flush(cpu);
			td->td_md.md_icache_gen = arm_icache_gen;
			arm_user_tlb_seen(td);
		}
		// Another space's fault, fork or exit may have moved, freed or
		// write-protected a page this one maps; the physical map said so
		// with the TLB operations.
		arm_user_tlb_catch_up(td, cpu, p->p_vmspace);
		frame_to_regs(tf, regs);
		// A traced thread's step: one instruction, then its trap.
		bool step = td->td_md.md_sstep;
		int why = hostif_ucpu_run(cpu, regs, arm_user_translate, p->p_vmspace, &far,
		    step ? 1 : HOSTIF_UCPU_SLICE);
		regs_to_frame(regs, tf);
		// Every entry but a call's (which ends the sequence) sends a
		// thread interrupted inside its restartable sequence back to the
		// start before anything here can switch away from it: a fault's
		// sleep or the clock's preemption lets another thread at the
		// word. A step's instruction is not interrupted, only counted.
		int vec = arm_user_vector(why);
		if (why != HOSTIF_UCPU_SWI && !(step && why == HOSTIF_UCPU_SLICE_END))
			arm_exception_enter(vec, tf);
		else
			td->td_md.md_ras_rewound = false;
		if (why != HOSTIF_UCPU_SLICE_END && why != HOSTIF_UCPU_AGAIN && hostif_clock_is_virtual() &&
		    ++td->td_md.md_ucpu_stops >= UCPU_STOPS_PER_SLICE) {
			td->td_md.md_ucpu_stops = 0;
			hostif_busy_wait(hostif_clock_ns() + UCPU_SLICE_NS);
			// Taken with the user frame, as at a slice's end: the
			// clock charges the time to user mode.
			if (arm_irq_must_look())
				arm_irq_window_frame(tf);
		}
		switch (why) {
		case HOSTIF_UCPU_SWI:
			// What the call changed of the space, the physical map
			// flushed from the TLB: the next run's catch-up drops it.
			arm_exception_dispatch(ARM_VEC_SWI, tf);
			if (step)
				arm_user_step_done(td, tf);
			break;
		case HOSTIF_UCPU_SLICE_END:
			if (step) {
				arm_user_step_done(td, tf);
				break;
			}
			[[fallthrough]];
		case HOSTIF_UCPU_AGAIN:
			// User mode runs with interrupts enabled: the end of a
			// slice is where it takes them. The virtual clock, which
			// moves only when the processor idles or busy-waits,
			// passes the slice's time so that a spinning program
			// still sees its timers and the clock's preemption.
			if (hostif_clock_is_virtual())
				hostif_busy_wait(hostif_clock_ns() + UCPU_SLICE_NS);
			if (arm_irq_must_look())
				arm_exception_dispatch(ARM_VEC_IRQ, tf);
			else
				exception_exit(tf);
			break;
		case HOSTIF_UCPU_ALIGN:
			// The alignment fault's status: the abort entry does the
			// access for the program (or signals it).
			arm_fault_set(FAULT_ALIGN_1, far);
			arm_exception_dispatch(ARM_VEC_DATA_ABORT, tf);
			if (td->td_md.md_trap_signalled)
				hostif_ucpu_flush(cpu);
			else if (step)
				arm_user_step_done(td, tf);
			break;
		case HOSTIF_UCPU_PABT:
		case HOSTIF_UCPU_DABT:
			if (arm_user_abort(td, tf, why, far, hostif_ucpu_fault_access(cpu)))
				hostif_ucpu_flush(cpu);
			break;
		default:
			// The processor's link value for the undefined entry is
			// the instruction + 4.
			tf->tf_pc += 4;
			arm_exception_dispatch(ARM_VEC_UNDEFINED, tf);
			hostif_ucpu_flush(cpu);
			break;
		}
	}
}

[[noreturn]] void arm_user_mode(struct thread *td, uint32_t entry, uint32_t sp)
{
	struct trapframe tf;
	td->td_frame = &tf;
	exec_setregs(td, entry, sp);
	arm_user_run(td, &tf);
}

bool arm_user_active(struct thread *td) { return td->td_md.md_ucpu != nullptr; }

void arm_user_exec(struct thread *td, uint32_t entry, uint32_t sp)
{
	exec_setregs(td, entry, sp);
	// Nothing of the old program's pages may stay in the emulator.
	hostif_ucpu_flush(td->td_md.md_ucpu);
	arm_user_tlb_seen(td);
}

void cpu_fork(struct thread *td1, struct proc *, struct thread *td2, int flags)
{
	td2->td_md.md_fork_user = false;
	td2->td_md.md_ucpu = nullptr;
	// A step is the stepped thread's alone.
	td2->td_md.md_sstep = false;
	struct hosted_image *img = td1->td_proc->p_image;
	if (!(flags & RFPROC) || img == nullptr || img->hi_native || td1->td_frame == nullptr ||
		td1->td_md.md_ucpu == nullptr)
		return;
	uint32_t *r = td2->td_md.md_fork_regs;
	frame_to_regs(td1->td_frame, r);
	// The child's side of the call's success: r0 = r1 = 0, carry clear.
	r[0] = 0;
	r[1] = 0;
	r[16] &= ~PSR_C_bit;
	td2->td_md.md_fork_user = true;
}

bool arm_user_forked(struct thread *td) { return td->td_md.md_fork_user; }

[[noreturn]] void arm_user_fork_return(struct thread *td)
{
	struct trapframe tf;
	td->td_md.md_fork_user = false;
	regs_to_frame(td->td_md.md_fork_regs, &tf);
	td->td_frame = &tf;
	arm_user_run(td, &tf);
}

void arm_user_release(struct thread *td)
{
	hostif_ucpu_destroy(td->td_md.md_ucpu);
	td->td_md.md_ucpu = nullptr;
}

// A new thread of the process: its user side starts with from's registers
// on an emulator of its own, its thread pointer from's.
bool cpu_set_upcall(struct thread *td, struct thread *from)
{
	td->td_frame = nullptr;
	td->td_md.md_ucpu = nullptr;
	td->td_md.md_fork_user = false;
	td->td_md.md_sstep = false;
	uint32_t *w = from == curthread ? arm_user_shared_page() : nullptr;
	td->td_md.md_tp = w != nullptr ? w[0] : from->td_md.md_tp;
	td->td_md.md_ras_start = 0;
	td->td_md.md_ras_end = 0xffffffff;
	struct hosted_image *img = from->td_proc->p_image;
	if (img == nullptr || img->hi_native || from->td_frame == nullptr || from->td_md.md_ucpu == nullptr)
		return false;
	frame_to_regs(from->td_frame, td->td_md.md_fork_regs);
	td->td_md.md_fork_user = true;
	return true;
}

// The thread enters user mode at func(arg) on the stack's top.
// A thread already in user mode's loop has its frame changed; one not yet
// started, the registers it starts with.
void cpu_set_upcall_kse(struct thread *td, uint32_t func, uint32_t arg, uint32_t stack_base, uint32_t stack_size)
{
	uint32_t r[HOSTIF_UCPU_NREGS] = {};
	r[0] = arg;
	r[13] = (stack_base + stack_size) & ~7u;
	r[15] = func & ~1u;
	r[16] = PSR_USR32_MODE | ((func & 1) ? PSR_T_bit : 0);
	if (td->td_frame != nullptr) {
		regs_to_frame(r, td->td_frame);
		return;
	}
	for (int i = 0; i < HOSTIF_UCPU_NREGS; i++)
		td->td_md.md_fork_regs[i] = r[i];
	td->td_md.md_fork_user = true;
}

int cpu_set_user_tls(struct thread *td, uint32_t base)
{
	td->td_md.md_tp = base;
	if (td == curthread) {
		uint32_t *w = arm_user_shared_page();
		if (w != nullptr)
			w[0] = base;
	}
	return 0;
}

// A thread leaving for good: its emulator goes with it.
void cpu_thread_exit(struct thread *td)
{
	arm_user_release(td);
	td->td_md.md_fork_user = false;
}
