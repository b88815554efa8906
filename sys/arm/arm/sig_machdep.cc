// The machine half of signals: the frame a handler runs on, the trampoline
// that returns from it, sigreturn, and the conversions between the trap
// frame and the machine context and register records.
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/ucontext.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"

// mov r0, sp; swi sigreturn; swi exit; b back to the sigreturn call.
const uint32_t sigcode[4] = {0xe1a0000d, 0xef000000 | 417, 0xef000000 | 1, 0xeafffffc};

static uint32_t *tf_regs(struct trapframe *tf, int i)
{
	uint32_t *r[13] = {&tf->tf_r0, &tf->tf_r1, &tf->tf_r2, &tf->tf_r3, &tf->tf_r4, &tf->tf_r5, &tf->tf_r6,
		&tf->tf_r7, &tf->tf_r8, &tf->tf_r9, &tf->tf_r10, &tf->tf_r11, &tf->tf_r12};
	return r[i];
}

// User mode with IRQ and FIQ enabled; the Thumb bit and the condition
// flags are the program's own.
static bool user_status_ok(uint32_t cpsr)
{
	return (cpsr & (PSR_MODE | I32_bit | F32_bit)) == PSR_USR32_MODE;
}

void cpu_thread_siginfo(int sig, u_long code, uint8_t info[SIGINFO_LEN])
{
	bzero(info, SIGINFO_LEN);
	le32enc(info, (uint32_t)sig);
	le32enc(info + 8, (uint32_t)code);
}

int get_mcontext(struct thread *td, struct mcontext *mc, int flags)
{
	struct trapframe *tf = td->td_frame;
	for (int i = 0; i < 13; i++)
		mc->__gregs[i] = *tf_regs(tf, i);
	mc->__gregs[_REG_SP] = tf->tf_usr_sp;
	mc->__gregs[_REG_LR] = tf->tf_usr_lr;
	mc->__gregs[_REG_PC] = tf->tf_pc;
	mc->__gregs[_REG_CPSR] = tf->tf_spsr;
	// Resumed, the call returns success: r0 = r1 = 0, carry clear.
	if (flags & GET_MC_CLEAR_RET) {
		mc->__gregs[0] = 0;
		mc->__gregs[1] = 0;
		mc->__gregs[_REG_CPSR] &= ~PSR_C_bit;
	}
	return 0;
}

int set_mcontext(struct thread *td, const struct mcontext *mc)
{
	if (!user_status_ok(mc->__gregs[_REG_CPSR]))
		return EINVAL;
	// A thread not yet started: the registers its user mode starts with.
	if (td->td_frame == nullptr) {
		for (int i = 0; i < _NGREG; i++)
			td->td_md.md_fork_regs[i] = mc->__gregs[i];
		td->td_md.md_fork_user = true;
		return 0;
	}
	struct trapframe *tf = td->td_frame;
	for (int i = 0; i < 13; i++)
		*tf_regs(tf, i) = mc->__gregs[i];
	tf->tf_usr_sp = mc->__gregs[_REG_SP];
	tf->tf_usr_lr = mc->__gregs[_REG_LR];
	tf->tf_pc = mc->__gregs[_REG_PC];
	tf->tf_spsr = mc->__gregs[_REG_CPSR];
	return 0;
}

int fill_regs(struct thread *td, struct reg *regs)
{
	struct trapframe *tf = td->td_frame;
	for (int i = 0; i < 13; i++)
		regs->r[i] = *tf_regs(tf, i);
	regs->r_sp = tf->tf_usr_sp;
	regs->r_lr = tf->tf_usr_lr;
	regs->r_pc = tf->tf_pc;
	regs->r_cpsr = tf->tf_spsr;
	return 0;
}

int set_regs(struct thread *td, const struct reg *regs)
{
	struct trapframe *tf = td->td_frame;
	for (int i = 0; i < 13; i++)
		*tf_regs(tf, i) = regs->r[i];
	tf->tf_usr_sp = regs->r_sp;
	tf->tf_usr_lr = regs->r_lr;
	tf->tf_pc = regs->r_pc;
	// Only the condition flags: the mode and interrupt bits stay the kernel's.
	tf->tf_spsr = (tf->tf_spsr & 0x0fffffffu) | (regs->r_cpsr & 0xf0000000u);
	return 0;
}

int fill_fpregs(struct thread *, struct fpreg *regs)
{
	bzero(regs, sizeof(*regs));
	return 0;
}

int set_fpregs(struct thread *, const struct fpreg *) { return 0; }

int fill_dbregs(struct thread *, struct dbreg *regs)
{
	bzero(regs, sizeof(*regs));
	return 0;
}

int set_dbregs(struct thread *, const struct dbreg *) { return 0; }

void exec_setregs(struct thread *td, uint32_t entry, uint32_t stack)
{
	struct trapframe *tf = td->td_frame;
	bzero(tf, sizeof(*tf));
	tf->tf_usr_sp = stack;
	tf->tf_usr_lr = entry;
	tf->tf_pc = entry;
	tf->tf_svc_lr = 0x77777777;
	tf->tf_spsr = PSR_USR32_MODE;
}

static void mcontext_encode(const struct mcontext *mc, uint8_t *p)
{
	for (int i = 0; i < _NGREG; i++)
		le32enc(p + 4 * i, mc->__gregs[i]);
}

void sendsig(uint32_t catcher, int sig, const sigset_t *mask, u_long code)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	struct trapframe *tf = td->td_frame;
	PROC_LOCK_ASSERT(p, MA_OWNED);
	mtx_assert(&ps->ps_mtx, MA_OWNED);

	int onstack = sigonstack(tf->tf_usr_sp);
	uvaddr_t sp;
	if ((td->td_pflags & TDP_ALTSTACK) && !onstack && SIGISMEMBER(ps->ps_sigonstack, sig)) {
		sp = td->td_sigstk.ss_sp + td->td_sigstk.ss_size;
		td->td_sigstk.ss_flags |= SS_ONSTACK;
	} else {
		sp = tf->tf_usr_sp;
	}
	uvaddr_t fp = (sp - (uvaddr_t)SIGFRAME_LEN) & ~(uvaddr_t)7;

	uint8_t frame[SIGFRAME_LEN];
	bzero(frame, sizeof(frame));
	cpu_thread_siginfo(sig, code, frame);
	for (int i = 0; i < 4; i++)
		le32enc(frame + SIGF_UC + 4 * i, mask->__bits[i]);
	struct mcontext mc;
	get_mcontext(td, &mc, 0);
	mcontext_encode(&mc, frame + SIGF_MC);
	le32enc(frame + SIGF_STACK, td->td_sigstk.ss_sp);
	le32enc(frame + SIGF_STACK + 4, td->td_sigstk.ss_size);
	le32enc(frame + SIGF_STACK + 8, (uint32_t)td->td_sigstk.ss_flags);

	mtx_unlock(&ps->ps_mtx);
	PROC_UNLOCK(p);
	if (copyout(frame, fp, sizeof(frame)) != 0) {
		// Nowhere to run the handler: the process dies.
		PROC_LOCK(p);
		sigexit(td, SIGILL);
	}
	tf->tf_r0 = (uint32_t)sig;
	tf->tf_r1 = fp;
	tf->tf_r2 = fp + SIGF_UC;
	tf->tf_r5 = fp + SIGF_UC;
	tf->tf_pc = catcher;
	tf->tf_usr_sp = fp;
	tf->tf_usr_lr = PS_STRINGS - szsigcode;
	PROC_LOCK(p);
	mtx_lock(&ps->ps_mtx);
}

int sys_sigreturn(struct thread *td, struct sigreturn_args *uap)
{
	if (uap == nullptr || uap->sigcntxp == 0)
		return EFAULT;
	uint8_t frame[SIGFRAME_LEN];
	if (copyin(uap->sigcntxp, frame, sizeof(frame)) != 0)
		return EFAULT;
	struct mcontext mc;
	for (int i = 0; i < _NGREG; i++)
		mc.__gregs[i] = le32dec(frame + SIGF_MC + 4 * i);
	int error = set_mcontext(td, &mc);
	if (error != 0)
		return error;
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	for (int i = 0; i < 4; i++)
		td->td_sigmask.__bits[i] = le32dec(frame + SIGF_UC + 4 * i);
	SIG_CANTMASK(td->td_sigmask);
	signotify(td);
	PROC_UNLOCK(p);
	return EJUSTRETURN;
}
