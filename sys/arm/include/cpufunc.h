#ifndef _MACHINE_CPUFUNC_H_
#define _MACHINE_CPUFUNC_H_

// Processor status and interrupt masking of the simulated core.
#include "sys/types.h"

inline constexpr uint32_t I32_bit = 0x80;    // IRQ disable
inline constexpr uint32_t F32_bit = 0x40;    // FIQ disable
inline constexpr uint32_t PSR_MODE = 0x1f;
inline constexpr uint32_t PSR_USR32_MODE = 0x10;
inline constexpr uint32_t PSR_SVC32_MODE = 0x13;

// The interrupt window: called wherever interrupts may be taken.
void arm_irq_window(void);
// The same with the interrupted code's own frame: user mode taking its
// interrupts, which the clock then charges to the program.
struct trapframe;
void arm_irq_window_frame(struct trapframe *tf);

// The core's status word. Masking and unmasking are inline: every spin
// lock and atomic operation does both, and a window is looked at only when
// the mask comes off. Each is a compiler barrier, as the instructions are.
extern uint32_t arm_cpsr;

#define ARM_CPSR_BARRIER() __asm__ __volatile__("" ::: "memory")

// The machine's word that is non-zero while the IRQ line is known to stay
// low: unmasking looks at it inline and calls the window only when it is 0.
extern volatile uint32_t *const arm_irq_quiet;

static inline void arm_irq_window_unmasked(void)
{
	if (!(arm_cpsr & I32_bit) && *arm_irq_quiet == 0)
		arm_irq_window();
}

static inline uint32_t get_cpsr(void) { return arm_cpsr; }

// Sets the given mask bits; returns the previous status word.
static inline uint32_t disable_interrupts(uint32_t mask)
{
	ARM_CPSR_BARRIER();
	uint32_t old = arm_cpsr;
	arm_cpsr = old | (mask & (I32_bit | F32_bit));
	ARM_CPSR_BARRIER();
	return old;
}

// Clears the given mask bits; returns the previous status word.
static inline uint32_t enable_interrupts(uint32_t mask)
{
	ARM_CPSR_BARRIER();
	uint32_t old = arm_cpsr;
	arm_cpsr = old & ~(mask & (I32_bit | F32_bit));
	ARM_CPSR_BARRIER();
	arm_irq_window_unmasked();
	return old;
}

// Restores the mask bits of a status word returned by the two above.
static inline uint32_t restore_interrupts(uint32_t old_cpsr)
{
	ARM_CPSR_BARRIER();
	arm_cpsr = (arm_cpsr & ~(I32_bit | F32_bit)) | (old_cpsr & (I32_bit | F32_bit));
	ARM_CPSR_BARRIER();
	arm_irq_window_unmasked();
	return old_cpsr;
}

// The processor runs user code for usec microseconds: clock ticks taken
// meanwhile see user mode (what a user program's own computation costs).
// The processor's identification and control registers, and the boot
// report of them (identcpu.cc).
uint32_t cpufunc_id(void);
uint32_t cpufunc_control_value(void);
void identify_arm_cpu(void);
// The clock rate of a processor in Hz: this board has no way to measure it,
// so ENXIO, the rate untouched.
int cpu_est_clockrate(int cpu_id, uint64_t *rate);
void cpu_user_delay(int usec);

void cpu_idle(void);
// cpu_idle when nothing is due for nticks clock ticks: the ticks before
// the last are taken back to back when the processor wakes.
void cpu_idle_ticks(int nticks);
// Idles until an interrupt or the machine clock reaches deadline_ns of
// uptime (on the virtual clock the time jumps there).
void cpu_idle_until(uint64_t deadline_ns);
// Nanoseconds since the machine started.
uint64_t cpu_uptime_ns(void);
// The processor is busy until deadline_ns of uptime, taking no interrupt
// (on the virtual clock the time passes at once).
void cpu_busy_until(uint64_t deadline_ns);
[[noreturn]] void cpu_halt(void);
[[noreturn]] void cpu_reset(void);
// The processor spins with nobody left to reset it.
[[noreturn]] void cpu_spin_forever(void);

#endif
