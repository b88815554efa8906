#ifndef _MACHINE_UCONTEXT_H_
#define _MACHINE_UCONTEXT_H_

// Machine contexts, the register records of tracing and core files, and
// the machine half of signal delivery.
#include "sys/types.h"

struct thread;

// General registers r0-r12, sp, lr, pc, cpsr.
inline constexpr int _REG_SP = 13;
inline constexpr int _REG_LR = 14;
inline constexpr int _REG_PC = 15;
inline constexpr int _REG_CPSR = 16;
inline constexpr int _NGREG = 17;
struct mcontext {
	uint32_t __gregs[_NGREG];
};
inline constexpr int GET_MC_CLEAR_RET = 1;

struct reg {
	uint32_t r[13];
	uint32_t r_sp, r_lr, r_pc, r_cpsr;
};
// No floating-point unit: the record is always zero.
struct fpreg {
	uint8_t fpr_bytes[100];
};
struct dbreg {
	uint32_t dr_unused;
};

// The Thumb bit of the status word.
inline constexpr uint32_t PSR_T_bit = 0x20;

int get_mcontext(struct thread *td, struct mcontext *mc, int flags);
int set_mcontext(struct thread *td, const struct mcontext *mc);
int fill_regs(struct thread *td, struct reg *regs);
int set_regs(struct thread *td, const struct reg *regs);
int fill_fpregs(struct thread *td, struct fpreg *regs);
int set_fpregs(struct thread *td, const struct fpreg *regs);
int fill_dbregs(struct thread *td, struct dbreg *regs);
int set_dbregs(struct thread *td, const struct dbreg *regs);
void exec_setregs(struct thread *td, uint32_t entry, uint32_t stack);
// Single-stepping of a thread whose user mode is the emulator: armed, it
// runs one instruction at its next return to user mode and takes SIGTRAP
// there. EOPNOTSUPP for a thread with no emulated user side.
int ptrace_single_step(struct thread *td);
int ptrace_clear_single_step(struct thread *td);

#endif
