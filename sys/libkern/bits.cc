// Bit search and the kernel's pseudo-random function.
#include "sys/libkern.h"
#include "sys/randval.h"

int ffs(int mask) { return mask == 0 ? 0 : __builtin_ctz((unsigned)mask) + 1; }
int ffsl(long mask) { return mask == 0 ? 0 : __builtin_ctzl((unsigned long)mask) + 1; }
int fls(int mask) { return mask == 0 ? 0 : 32 - __builtin_clz((unsigned)mask); }
int flsl(long mask) { return mask == 0 ? 0 : (int)(8 * sizeof(long)) - __builtin_clzl((unsigned long)mask); }

// Park-Miller minimal standard generator, as the kernel's srandom/random.
// The bounded random values draw from the same seed word.
#define randseed randval_seed

void srandom(u_long seed) { randseed = (uint32_t)seed; }

u_long random(void)
{
	long x, hi, lo, t;
	x = (long)(randseed & 0x7fffffff);
	if (x == 0)
		x = 123459876;
	hi = x / 127773;
	lo = x % 127773;
	t = 16807 * lo - 2836 * hi;
	if (t < 0)
		t += 0x7fffffff;
	randseed = (uint32_t)t;
	return (u_long)t;
}
