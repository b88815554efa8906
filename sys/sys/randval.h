#ifndef _SYS_RANDVAL_H_
#define _SYS_RANDVAL_H_

// Bounded pseudo-random values from a linear congruential seed step.
#include "sys/sys/types.h"

// The top 'bits' bits of the next seed (0 for bits <= 0, all of it for 32+).
uint32_t randlog2(int bits);
// A value in [0, bound).
uint32_t randval(uint32_t bound);
// The seed word the two share.
extern uint32_t randval_seed;

#endif
