#ifndef _MACHINE_FRAME_H_
#define _MACHINE_FRAME_H_

// The registers saved on entry to an exception handler, the clock
// interrupt's view of them, and the kernel's stack-frame layout.
#include "machine/cpufunc.h"
#include "machine/machdep.h"
#include "sys/param.h"
#include "sys/types.h"

struct trapframe {
	uint32_t tf_spsr;          // status word of the interrupted code
	uint32_t tf_r0, tf_r1, tf_r2, tf_r3, tf_r4, tf_r5, tf_r6, tf_r7;
	uint32_t tf_r8, tf_r9, tf_r10, tf_r11, tf_r12;
	uint32_t tf_usr_sp;
	uint32_t tf_usr_lr;
	uint32_t tf_svc_sp;
	uint32_t tf_svc_lr;
	uint32_t tf_pc;            // interrupted program counter
};

// Condition flags of the saved status word; the carry flag tells a system
// call's caller that r0 holds an error number.
inline constexpr uint32_t PSR_C_bit = 0x20000000;

// The system-call entry (syscall.cc): swi_entry is what the software-
// interrupt vector runs; on the hosted processor the caller fills the frame
// as the processor would (pc just past the swi instruction in user text,
// user stack pointer, status word) and calls it.
void swi_entry(struct trapframe *frame);
void swi_handler(struct trapframe *frame);
// The same entry for a caller that is itself the program taking the trap
// and holds the swi instruction it runs (the system-call bridge): the
// instruction is not read back through the user page tables. Every other
// step is swi_handler's.
void swi_entry_insn(struct trapframe *frame, uint32_t insn);

struct clockframe {
	struct trapframe cf_tf;
};

#define CLKF_USERMODE(frame) (((frame)->cf_tf.tf_spsr & PSR_MODE) == PSR_USR32_MODE)
#define CLKF_PC(frame) ((frame)->cf_tf.tf_pc)

// Frame-pointer chain of kernel code.
#if defined(__arm__)
// The processor's APCS frames (-mapcs-frame): the frame pointer addresses
// the saved pc, with the return address, the stack pointer and the
// caller's frame pointer in the three words below it.
inline constexpr uintptr_t FRAME_BELOW = 3 * sizeof(uintptr_t), FRAME_ABOVE = sizeof(uintptr_t);
static inline uintptr_t frame_saved_link(uintptr_t fp) { return *(const uintptr_t *)(fp - 3 * sizeof(uintptr_t)); }
static inline uintptr_t frame_saved_pc(uintptr_t fp) { return *(const uintptr_t *)(fp - sizeof(uintptr_t)); }
// A switched-out context's stack holds r3-r11 and the return address
// (hostif_ctx_raw_switch); r11 is the frame pointer.
inline constexpr size_t SWITCH_FRAME_WORDS = 10;
static inline void frame_of_switch(uintptr_t sp, uintptr_t *pc, uintptr_t *fp)
{
	const uint32_t *w = (const uint32_t *)sp;
	*fp = w[8];
	*pc = w[9];
}
#else
// The hosted processor's frames keep the caller's frame pointer at the
// frame pointer and the return address in the word after it.
inline constexpr uintptr_t FRAME_BELOW = 0, FRAME_ABOVE = 2 * sizeof(uintptr_t);
static inline uintptr_t frame_saved_link(uintptr_t fp) { return *(const uintptr_t *)fp; }
static inline uintptr_t frame_saved_pc(uintptr_t fp) { return *(const uintptr_t *)(fp + sizeof(uintptr_t)); }
// A switched-out context's stack holds r15, r14, r13, r12, rbx, rbp and
// the return address (hostif_ctx_raw_switch).
inline constexpr size_t SWITCH_FRAME_WORDS = 7;
static inline void frame_of_switch(uintptr_t sp, uintptr_t *pc, uintptr_t *fp)
{
	const uint64_t *w = (const uint64_t *)sp;
	*fp = w[5];
	*pc = w[6];
}
#endif
// Kernel stacks all lie in the memory window.
static inline bool frame_in_kernel(uintptr_t fp)
{
	return fp >= KERNBASE + FRAME_BELOW && fp + FRAME_ABOVE <= KERNBASE + (uintptr_t)physmem * PAGE_SIZE;
}

#endif
