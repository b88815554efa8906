// The simulated core's status word, its interrupt windows, idling and
// halting. Busy waits (DELAY) count the CPU timer.
#include "host/hostif.h"
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/intr.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/systm.h"

// Interrupts are masked from reset until the configuration is done.
uint32_t arm_cpsr = PSR_SVC32_MODE | I32_bit | F32_bit;

volatile uint32_t *const arm_irq_quiet = &hostif_irq_quiet;
uint32_t *const arm_irq_skips = &hostif_irq_skips;

// Takes pending interrupts when IRQs are unmasked: the processor enters
// the IRQ path with IRQs masked, as the exception entry does, and leaves
// it with the interrupted status word.
// The line was seen high: serves it, and again while it stays high.
static void arm_irq_take(struct trapframe *tf)
{
	do {
		uint32_t saved = arm_cpsr;
		// The handler runs in a privileged mode whatever was interrupted.
		arm_cpsr = (arm_cpsr & ~PSR_MODE) | PSR_SVC32_MODE | I32_bit;
		arm_handler_execute(tf, 0);
		arm_cpsr = saved;
	} while (!(arm_cpsr & I32_bit) && hostif_irq_line());
}

void arm_irq_window_frame(struct trapframe *tf)
{
	if (!(arm_cpsr & I32_bit) && hostif_irq_line())
		arm_irq_take(tf);
}

// The frame is made only once the line is high, and the look that found
// it so is the one the first interrupt is taken on.
void arm_irq_window(void)
{
	if (!(arm_cpsr & I32_bit) && hostif_irq_line()) {
		struct trapframe tf = {};
		tf.tf_spsr = arm_cpsr;
		tf.tf_pc = (uint32_t)(uintptr_t)__builtin_return_address(0);
		arm_irq_take(&tf);
	}
}

void cpu_user_delay(int usec)
{
	uint32_t saved = arm_cpsr;
	arm_cpsr = (arm_cpsr & ~PSR_MODE) | PSR_USR32_MODE;
	DELAY(usec);
	arm_cpsr = (arm_cpsr & ~PSR_MODE) | (saved & PSR_MODE);
}

void cpu_idle(void)
{
	hostif_wait_for_interrupt(UINT64_MAX);
	arm_irq_window();
}

void cpu_idle_ticks(int nticks)
{
	hostif_idle_ticks(nticks > 1 ? (uint32_t)nticks : 0);
	arm_irq_window();
}

void cpu_idle_until(uint64_t deadline_ns)
{
	hostif_wait_for_interrupt(deadline_ns);
	arm_irq_window();
}

uint64_t cpu_uptime_ns(void) { return hostif_clock_ns(); }

void cpu_busy_until(uint64_t deadline_ns) { hostif_busy_wait(deadline_ns); }

// Caches written back and off, the MMU off, then the reset address: the
// hosted board's is the end of the process.
void cpu_halt(void)
{
	arm_cpsr = (arm_cpsr & ~PSR_MODE) | PSR_SVC32_MODE | I32_bit | F32_bit;
	cpufuncs.cf_idcache_wbinv_all();
	cpufuncs.cf_l2cache_wbinv_all();
	cpufuncs.cf_control(0xffffffff, 0x30);
	if (cpu_reset_needs_v4_MMU_disable)
		cpufuncs.cf_tlb_flushID();
	hostif_exit(HOSTIF_EXIT_HALT);
}

// The hosted board resets by ending the process; a reset after a panic
// leaves the panic's code, so the two are told apart.
void cpu_reset(void) { hostif_exit(panicstr != nullptr ? HOSTIF_EXIT_PANIC : HOSTIF_EXIT_REBOOT); }

// A spinning processor only a watchdog could stop: the hosted machine stops
// it at once, with the code of what led there.
void cpu_spin_forever(void) { hostif_exit(panicstr != nullptr ? HOSTIF_EXIT_PANIC : HOSTIF_EXIT_HALT); }
