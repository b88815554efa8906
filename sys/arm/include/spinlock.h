#ifndef _MACHINE_SPINLOCK_H_
#define _MACHINE_SPINLOCK_H_

// The spin-lock section of the core, inline for the paths that take a spin
// lock for a few instructions (sys/sys/mutex_spin.h): interrupts masked at
// the outermost level, and a critical section.
#include "machine/cpufunc.h"
#include "sys/proc.h"
#include "sys/systm.h"

static inline void spinlock_enter_inline(struct thread *td)
{
	if (td->td_md.md_spinlock_count == 0)
		td->td_md.md_saved_cspr = disable_interrupts(I32_bit | F32_bit);
	td->td_md.md_spinlock_count++;
	td->td_critnest++;        // critical_enter
}

static inline void spinlock_exit_inline(struct thread *td)
{
	// critical_exit, which a switch owed needs. (Two plain tests: a merged
	// wide load of both fields would wait for the store to td_critnest.)
	if (__predict_true(td->td_owepreempt == 0 && td->td_critnest != 0))
		td->td_critnest--;
	else
		critical_exit();
	td->td_md.md_spinlock_count--;
	if (td->td_md.md_spinlock_count == 0)
		restore_interrupts(td->td_md.md_saved_cspr);
}

#endif
