#ifndef _MACHINE_TRAP_H_
#define _MACHINE_TRAP_H_

// Exception vectors, aborts, undefined instructions and FIQ. The hosted
// processor takes an exception by calling arm_exception with the frame it
// built (pc at the interrupted instruction, or for an undefined
// instruction the processor's link value, the instruction + 4); the
// vector page's jump table says which entry runs.
#include "sys/types.h"

struct trapframe;
struct thread;

// The vectors, in the processor's order.
enum {
	ARM_VEC_RESET,
	ARM_VEC_UNDEFINED,
	ARM_VEC_SWI,
	ARM_VEC_PREFETCH_ABORT,
	ARM_VEC_DATA_ABORT,
	ARM_VEC_ADDRESS_EXCEPTION,
	ARM_VEC_IRQ,
	ARM_VEC_FIQ,
	ARM_NVEC
};
inline constexpr uint32_t ARM_VEC_ALL = 0xffffffffu;
// The jump table's place in the vector page, and the FIQ code's.
inline constexpr uint32_t ARM_VEC_DATA_OFFSET = 0x11c;
inline constexpr uint32_t ARM_FIQ_VECTOR_OFFSET = 0x1c;
inline constexpr uint32_t ARM_FIQ_CODE_MAX = 256;
// The control register's high-vectors bit.
inline constexpr uint32_t CPU_CONTROL_VECRELOC = 0x2000;

typedef void (*arm_entry_fn)(struct trapframe *);

// The vector page's code (a load of pc from the table 0x11c bytes on, the
// FIQ vector a return) and the table: entry addresses as 32-bit words (the
// kernel's text lies below 4 GiB).
extern const uint32_t page0[ARM_NVEC];
extern uint32_t page0_data[ARM_NVEC];
void arm_vector_init(uint32_t va, uint32_t mask);
// The hosted processor raising vector vec with frame tf: the entry's own
// steps (the restartable-sequence check) and then the handler with the
// exit. A caller that must look at the frame in between (the user-mode
// loop's clock) takes the two halves apart.
void arm_exception(int vec, struct trapframe *tf);
void arm_exception_enter(int vec, struct trapframe *tf);
void arm_exception_dispatch(int vec, struct trapframe *tf);

// Entries the table names, and the common exit.
void reset_entry(struct trapframe *tf);
void undefined_entry(struct trapframe *tf);
void prefetch_abort_entry(struct trapframe *tf);
void data_abort_entry(struct trapframe *tf);
void address_exception_entry(struct trapframe *tf);
void irq_entry(struct trapframe *tf);
void exception_exit(struct trapframe *tf);

// The handlers the entries call through, writable; until initarm sets
// them, the first two panic.
extern arm_entry_fn prefetch_abort_handler_address, data_abort_handler_address, undefined_handler_address;
void abortprefetch(struct trapframe *tf);
void abortdata(struct trapframe *tf);
void undefinedinstruction_bounce(struct trapframe *tf);
void arm_exception_handlers_init(void);

// The restartable sequence check of every entry but a system call's:
// true when the frame's pc went back to the sequence's start.
bool arm_ras_restart(struct trapframe *tf);

// Fault status and address as the processor latches them for an abort
// (cpufuncs slots 5 and 6 read them back).
void arm_fault_set(uint32_t fsr, uint32_t far);
inline constexpr uint32_t FAULT_TYPE_MASK = 0x0f;
inline constexpr uint32_t FAULT_IMPRECISE = 0x400;
inline constexpr uint32_t FAULT_ALIGN_1 = 0x01;
inline constexpr uint32_t FAULT_TRANS_S = 0x05;
inline constexpr uint32_t FAULT_TRANS_P = 0x07;
inline constexpr uint32_t FAULT_EA_NONLF_P = 0x0a;
inline constexpr uint32_t FAULT_PERM_S = 0x0d;
inline constexpr uint32_t FAULT_PERM_P = 0x0f;

// A signal a handler asks for.
struct ksig {
	int signb;
	u_long code;
};

// The data abort table: a row per fault status & 0xf.
typedef int (*abort_handler_fn)(struct trapframe *tf, u_int fsr, u_int far, struct thread *td, struct ksig *ksig);
struct data_abort {
	abort_handler_fn func;
	const char *desc;
};
extern const struct data_abort data_aborts[16];
int dab_fatal(struct trapframe *tf, u_int fsr, u_int far, struct thread *td, struct ksig *ksig);
int dab_align(struct trapframe *tf, u_int fsr, u_int far, struct thread *td, struct ksig *ksig);
int dab_buserr(struct trapframe *tf, u_int fsr, u_int far, struct thread *td, struct ksig *ksig);
void data_abort_handler(struct trapframe *tf);
void prefetch_abort_handler(struct trapframe *tf);
extern int allow_unaligned_acc;
extern uint32_t total_unaligned_acc;

// The recovery address of the fu*/su* family: a fault there returns 14.
void fusubailout(void);

// Signals of user-mode faults: what no handler takes ends the process
// (the instruction would only fault again).
void arm_trapsignal(struct thread *td, struct trapframe *tf, int sig, u_long code);

// Undefined instructions: handlers by coprocessor number, newest first.
inline constexpr int NUM_UNKNOWN_HANDLERS = 16;
inline constexpr int FAULT_USER = 0x10;       // the instruction came from user mode
typedef int (*undef_handler_t)(uint32_t addr, uint32_t insn, struct trapframe *tf, int fault_code);
struct undefined_handler {
	struct undefined_handler *uh_next;
	struct undefined_handler **uh_prev;    // the link that points here
	undef_handler_t uh_handler;
};
extern struct undefined_handler *undefined_handlers[NUM_UNKNOWN_HANDLERS];
void undefined_init(void);
void *install_coproc_handler(int coproc, undef_handler_t handler);
void install_coproc_handler_static(int coproc, struct undefined_handler *uh);
void remove_coproc_handler(void *cookie);
int gdb_trapper(uint32_t addr, uint32_t insn, struct trapframe *tf, int fault_code);
void undefinedinstruction(struct trapframe *tf);
// The breakpoint words.
inline constexpr uint32_t PTRACE_BREAKPOINT = 0xe7fffff0u;
inline constexpr uint32_t KERNEL_BREAKPOINT = 0xe7ffffffu;
inline constexpr uint32_t GDB_BREAKPOINT = 0xe6000011u;
inline constexpr uint32_t GDB5_BREAKPOINT = 0xe7ffdefeu;

// FIQ handlers: the active one first; r8-r13 of FIQ mode.
struct fiqregs {
	uint32_t fr_r8, fr_r9, fr_r10, fr_r11, fr_r12, fr_r13;
};
struct fiqhandler {
	struct fiqhandler *fh_next;
	struct fiqhandler **fh_prev;
	const void *fh_func;          // the code, copied to the FIQ vector
	size_t fh_size;               // its bytes
	int fh_flags;
	struct fiqregs *fh_regs;      // or null
};
inline constexpr int FH_CANPUSH = 0x01;       // another handler may push this one down
extern struct fiqhandler *fiqhandler_stack;
int fiq_claim(struct fiqhandler *fh);
void fiq_release(struct fiqhandler *fh);
void fiq_getregs(struct fiqregs *fr);
void fiq_setregs(const struct fiqregs *fr);

// A read of size 1, 2 or 4 that may fault: 0 with the value stored (when
// rptr is given), non-zero when it faulted.
int badaddr_read(void *addr, size_t size, void *rptr);
int badaddr_read_1(const uint8_t *addr, uint8_t *val);
int badaddr_read_2(const uint16_t *addr, uint16_t *val);
int badaddr_read_4(const uint32_t *addr, uint32_t *val);

#endif
