// Undefined instructions: the handlers registered by coprocessor number,
// the debuggers' breakpoints, and the signal of what nobody claims.
#include "host/hostif.h"
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/trap.h"
#include "machine/ucontext.h"
#include "sys/kdb.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"

// Routes an undefined instruction to whoever claims it. Handlers sit in one list per coprocessor
// number, and undefinedinstruction picks a list from the instruction word and walks it until a
// handler returns 0. The debugger breakpoint handler goes on list 0 at initialisation. An
// unclaimed instruction becomes SIGILL in user mode; in the kernel it enters the debugger or
// panics.
struct undefined_handler *undefined_handlers[NUM_UNKNOWN_HANDLERS];

static struct undefined_handler gdb_uh;

// Inserts at the head, so the newest handler is asked first. The caller owns uh, which must stay
// valid while linked.
void install_coproc_handler_static(int coproc, struct undefined_handler *uh)
{
	KASSERT(coproc >= 0 && coproc < NUM_UNKNOWN_HANDLERS, ("bad coprocessor %d", coproc));
	uh->uh_next = undefined_handlers[coproc];
	if (uh->uh_next != nullptr)
		uh->uh_next->uh_prev = &uh->uh_next;
	undefined_handlers[coproc] = uh;
	// uh_prev holds the address of the pointer that leads here, list head or a neighbour's
	// uh_next, so removal needs no coprocessor number.
	uh->uh_prev = &undefined_handlers[coproc];
}

void *install_coproc_handler(int coproc, undef_handler_t handler)
{
	KASSERT(coproc >= 0 && coproc < NUM_UNKNOWN_HANDLERS, ("bad coprocessor %d", coproc));
	auto *uh = (struct undefined_handler *)malloc(sizeof(struct undefined_handler), M_TEMP, M_WAITOK);
	uh->uh_handler = handler;
	install_coproc_handler_static(coproc, uh);
	return uh;
}

// Takes only a cookie from install_coproc_handler: the entry is freed here, which a statically
// allocated one must not be.
void remove_coproc_handler(void *cookie)
{
	auto *uh = (struct undefined_handler *)cookie;
	if (uh->uh_next != nullptr)
		uh->uh_next->uh_prev = uh->uh_prev;
	*uh->uh_prev = uh->uh_next;
	free(uh, M_TEMP);
}

int gdb_trapper(uint32_t addr, uint32_t insn, struct trapframe *, int fault_code)
{
	if ((insn == GDB_BREAKPOINT || insn == GDB5_BREAKPOINT) && fault_code == FAULT_USER) {
		arm_trapsignal(curthread, nullptr, SIGTRAP, addr);
		return 0;
	}
	return 1;
}

// Empties every list, so it has to run before any other handler is installed.
void undefined_init(void)
{
	for (auto &h : undefined_handlers)
		h = nullptr;
	gdb_uh.uh_handler = gdb_trapper;
	install_coproc_handler_static(0, &gdb_uh);
}

static bool fetch(const struct trapframe *tf, bool user, uint32_t *insn)
{
	if (user)
		return copyin(tf->tf_pc, insn, sizeof(*insn)) == 0;
	return hostif_mem_read(tf->tf_pc, insn, sizeof(*insn)) == 0;
}

// The ptrace step's breakpoint: the step is over.
static void ptrace_step_done(struct thread *td)
{
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	p->p_lock++;
	faultin(p);
	(void)ptrace_clear_single_step(td);
	p->p_lock--;
	if (p->p_lock == 0 && (p->p_flag & P_WEXIT))
		wakeup(&p->p_lock);
	PROC_UNLOCK(p);
}

void undefinedinstruction(struct trapframe *tf)
{
	if (!(tf->tf_spsr & F32_bit))
		enable_interrupts(F32_bit);
	if (!(tf->tf_spsr & I32_bit))
		enable_interrupts(I32_bit | F32_bit);
	// The entry's pc is the instruction + 4: a fault at 0x8000 arrives as 0x8004 and is put back,
	// so that fetch and the handlers see the instruction itself.
	tf->tf_pc -= 4;
	pcpu_cnt.v_trap++;
	struct thread *td = curthread != nullptr ? curthread : &thread0;
	bool user = (tf->tf_spsr & PSR_MODE) == PSR_USR32_MODE;
	td->td_md.md_trap_signalled = false;
	uint64_t sticks = td->td_sticks;
	if (tf->tf_pc & 3) {
		arm_trapsignal(td, tf, SIGILL, tf->tf_pc);
		if (user)
			userret(td, tf, sticks);
		return;
	}
	uint32_t insn = 0;
	// A Thumb halfword is no coprocessor instruction.
	bool have = !(tf->tf_spsr & PSR_T_bit) && fetch(tf, user, &insn);
	// Bit 27 marks the coprocessor space, with the number in bits 8 to 11: 0xee070f9a gives 15.
	// Other words use list 0, where the breakpoint handler is.
	int coproc = (insn & (1u << 27)) ? (int)((insn >> 8) & 0xf) : 0;
	int fault_code = 0;
	if (user) {
		fault_code = FAULT_USER;
		td->td_frame = tf;
	}
	// Stays null when the word could not be fetched or every handler declined; both count as
	// unclaimed below.
	struct undefined_handler *uh = nullptr;
	if (have)
		for (uh = undefined_handlers[coproc]; uh != nullptr; uh = uh->uh_next)
			if (uh->uh_handler(tf->tf_pc, insn, tf, fault_code) == 0)
				break;
	// The step's breakpoint only ends a step: a program running the word
	// itself, unstepped, has run an undefined instruction (returning to
	// it would run it for ever).
	if (have && insn == PTRACE_BREAKPOINT && user && td->td_md.md_sstep) {
		ptrace_step_done(td);
		return;
	}
	if (uh == nullptr && user)
		arm_trapsignal(td, tf, SIGILL, tf->tf_pc);
	if (user) {
		userret(td, tf, sticks);
		return;
	}
	if (uh != nullptr)
		return;
	if (insn == KERNEL_BREAKPOINT) {
		kdb_trap(1, 0, tf);
		return;
	}
	panic("Undefined instruction in kernel.\n");
}
