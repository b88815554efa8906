// The system-call entry: the software-interrupt trap turned into a call of
// the process's system-call table, with the argument fetch from r0-r3 and
// the user stack and the carry-flag return convention.
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/sysarch.h"
#include "sys/kse.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/ktrace.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/vm/vm_page.h"
#include "sys/ucred.h"



static constexpr uint32_t SWI_NUMBER_MASK = 0x000fffff;
static constexpr uint32_t SWI_RESERVED_MASK = 0x00f00000;

// The return to user mode: ast when the thread has asynchronous work
// pending, else the last steps alone.
static void swi_userret(struct thread *td, struct trapframe *frame, uint64_t sticks)
{
	if (td->td_flags & (TDF_ASTPENDING | TDF_NEEDRESCHED))
		ast(frame);
	else
		userret(td, frame, sticks);
}

// A trap the program cannot continue from: the signal, then back to user.
static void swi_trapsignal(struct thread *td, struct trapframe *frame, int sig, uint64_t sticks)
{
	trapsignal(td, sig, 0);
	swi_userret(td, frame, sticks);
}

// known: the instruction when the caller already holds it (see
// swi_entry_insn), else it is read from user memory.
static void swi_dispatch(struct trapframe *frame, const uint32_t *known)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	uint64_t sticks = td->td_sticks;
	td->td_frame = frame;

	uvaddr_t insn_addr = frame->tf_pc - 4;
	if (insn_addr & 3) {
		swi_trapsignal(td, frame, SIGILL, sticks);
		return;
	}
	uint32_t insn;
	if (known != nullptr) {
		insn = *known;
	} else {
		uint8_t ib[4];
		if (copyin(insn_addr, ib, sizeof(ib)) != 0) {
			// The instruction fetch itself would have aborted.
			swi_trapsignal(td, frame, SIGSEGV, sticks);
			return;
		}
		insn = le32dec(ib);
	}
	if (td->td_md.md_spinlock_count == 0)
		enable_interrupts(~frame->tf_spsr & (I32_bit | F32_bit));

	pcpu_cnt.v_syscall++;
	if (td->td_pflags & TDP_SA)
		thread_user_enter(td);
	if (td->td_ucred != p->p_ucred)
		cred_update_thread(td);
	if (insn & SWI_RESERVED_MASK) {
		swi_trapsignal(td, frame, SIGILL, sticks);
		return;
	}

	u_int code = insn & SWI_NUMBER_MASK;
	const uint32_t regs[4] = {frame->tf_r0, frame->tf_r1, frame->tf_r2, frame->tf_r3};
	int first = 0;
	if (code == (u_int)SYS_syscall) {
		code = frame->tf_r0;
		first = 1;
	} else if (code == (u_int)SYS___syscall) {
		code = frame->tf_r0;
		first = 2;
	}
	const struct sysentvec *sv = p->p_sysent != nullptr ? p->p_sysent : &native_sysvec;
	if (sv->sv_mask != 0)
		code &= sv->sv_mask;
	const struct sysent *callp = code >= (u_int)sv->sv_size ? &sv->sv_table[0] : &sv->sv_table[code];

	// The argument words: what the registers hold, then the user stack.
	register_t args[SYS_MAXARGS];
	u_int nargs = callp->sy_narg & SYF_ARGMASK;
	if (nargs > (u_int)SYS_MAXARGS)
		nargs = SYS_MAXARGS;
	u_int nregs = 4 - (u_int)first;
	u_int i = 0;
	for (; i < nargs && i < nregs; i++)
		args[i] = (register_t)regs[first + i];
	int error = 0;
	if (i < nargs) {
		uint8_t sb[SYS_MAXARGS * 4];
		error = copyin(frame->tf_usr_sp, sb, (nargs - i) * 4);
		for (u_int j = 0; error == 0 && i < nargs; i++, j += 4)
			args[i] = (register_t)le32dec(sb + j);

	}

	if (error == 0 && ktrpoint(td, KTR_SYSCALL))
		ktrsyscall((int)code, (int)nargs, args);
	bool giant = false;
	if (error == 0) {
		giant = !(callp->sy_narg & SYF_MPSAFE);
		if (giant)
			mtx_lock(&Giant);
		td->td_retval[0] = 0;
		td->td_retval[1] = 0;
		error = callp->sy_call(td, args);
	}

	switch (error) {
	case 0:
		frame->tf_r0 = (uint32_t)td->td_retval[0];
		frame->tf_r1 = (uint32_t)td->td_retval[1];
		frame->tf_spsr &= ~PSR_C_bit;
		break;
	case ERESTART:
		frame->tf_pc -= 4;       // the swi runs again
		break;
	case EJUSTRETURN:
		break;
	default:
		frame->tf_r0 = (uint32_t)error;
		frame->tf_spsr |= PSR_C_bit;
		break;
	}
	if (giant)
		mtx_unlock(&Giant);
	if (ktrpoint(td, KTR_SYSRET))
		ktrsysret((int)code, error, td->td_retval[0]);
	swi_userret(td, frame, sticks);
}

// The vector's work on the hosted processor: the trap masks interrupts,
// every system call ends a restartable sequence, and the return to user
// mode brings back the interrupt state the program had.
void swi_handler(struct trapframe *frame) { swi_dispatch(frame, nullptr); }

void swi_entry(struct trapframe *frame)
{
	uint32_t user_cpsr = disable_interrupts(I32_bit | F32_bit);
	arm_ras_clear();
	swi_handler(frame);
	restore_interrupts(user_cpsr);
}

void swi_entry_insn(struct trapframe *frame, uint32_t insn)
{
	uint32_t user_cpsr = disable_interrupts(I32_bit | F32_bit);
	arm_ras_clear();
	swi_dispatch(frame, &insn);
	restore_interrupts(user_cpsr);
}
