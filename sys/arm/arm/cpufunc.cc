// The simulated core's status word, its interrupt windows, idling, halting
// and busy waits.
#include "host/hostif.h"
#include "sys/arm/include/cpufunc.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/systm.h"

// Interrupts are masked from reset until the configuration is done.
static uint32_t cpsr = PSR_SVC32_MODE | I32_bit | F32_bit;

uint32_t get_cpsr(void) { return cpsr; }

uint32_t disable_interrupts(uint32_t mask)
{
	uint32_t old = cpsr;
	cpsr |= mask & (I32_bit | F32_bit);
	return old;
}

uint32_t enable_interrupts(uint32_t mask)
{
	uint32_t old = cpsr;
	cpsr &= ~(mask & (I32_bit | F32_bit));
	arm_irq_window();
	return old;
}

uint32_t restore_interrupts(uint32_t old_cpsr)
{
	cpsr = (cpsr & ~(I32_bit | F32_bit)) | (old_cpsr & (I32_bit | F32_bit));
	arm_irq_window();
	return old_cpsr;
}

// Takes pending interrupts when IRQs are unmasked.
void arm_irq_window(void)
{
	if ((cpsr & I32_bit) || !hostif_irq_line())
		return;
	uint32_t cause = hostif_irq_cause();
	if (cause & HOSTIF_IRQ_POWER) {
		hostif_irq_ack(HOSTIF_IRQ_POWER);
		// The front-panel request of the hosted board: a clean halt.
		printf("\nHalt requested from the console.\n");
		shutdown_nice(RB_HALT);
	}
}

void cpu_idle(void)
{
	hostif_wait_for_interrupt(UINT64_MAX);
	arm_irq_window();
}

void cpu_halt(void) { hostif_exit(HOSTIF_EXIT_HALT); }

// The hosted board resets by ending the process; a reset after a panic
// leaves the panic's code, so the two are told apart.
void cpu_reset(void) { hostif_exit(panicstr != nullptr ? HOSTIF_EXIT_PANIC : HOSTIF_EXIT_REBOOT); }

// A spinning processor only a watchdog could stop: the hosted machine stops
// it at once, with the code of what led there.
void cpu_spin_forever(void) { hostif_exit(panicstr != nullptr ? HOSTIF_EXIT_PANIC : HOSTIF_EXIT_HALT); }

void DELAY(int usec)
{
	if (usec <= 0)
		return;
	uint64_t end = hostif_clock_ns() + (uint64_t)usec * 1000;
	// In slices, so pending interrupts are taken while waiting.
	for (;;) {
		uint64_t now = hostif_clock_ns();
		if (now >= end)
			break;
		uint64_t slice = now + 1000000;
		hostif_busy_wait(slice < end ? slice : end);
		arm_irq_window();
	}
}
