#ifndef _MACHINE_ATOMIC_H_
#define _MACHINE_ATOMIC_H_

// Read-modify-write of lock words. The core has no exclusive load and store:
// each operation is made indivisible by masking normal and fast interrupts
// around it, then restoring the previous mask.
#include "machine/cpufunc.h"
#include "sys/types.h"

static inline int atomic_cmpset_32(volatile uint32_t *p, uint32_t cmpval, uint32_t newval)
{
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	int done = *p == cmpval;
	if (done)
		*p = newval;
	restore_interrupts(s);
	return done;
}

static inline void atomic_set_32(volatile uint32_t *p, uint32_t bits)
{
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	*p = *p | bits;
	restore_interrupts(s);
}

static inline void atomic_clear_32(volatile uint32_t *p, uint32_t bits)
{
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	*p = *p & ~bits;
	restore_interrupts(s);
}

static inline void atomic_add_32(volatile uint32_t *p, uint32_t v)
{
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	*p = *p + v;
	restore_interrupts(s);
}

static inline void atomic_subtract_32(volatile uint32_t *p, uint32_t v)
{
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	*p = *p - v;
	restore_interrupts(s);
}

static inline void atomic_store_rel_32(volatile uint32_t *p, uint32_t v) { *p = v; }
static inline uint32_t atomic_load_acq_32(volatile uint32_t *p) { return *p; }

#endif
