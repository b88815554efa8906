// Bounded pseudo-random values: seed = seed * 797259821 + 1 (mod 2^32).
#include "sys/sys/randval.h"

uint32_t randval_seed = 937186357;

namespace {

uint32_t step(void)
{
	randval_seed = randval_seed * 797259821u + 1;
	return randval_seed;
}

} // namespace

uint32_t randlog2(int bits)
{
	uint32_t s = step();
	if (bits <= 0)
		return 0;
	if (bits >= 32)
		return s;
	return s >> (32 - bits);
}

// The upper half of the 64-bit product of the seed and the bound, in 16-bit
// pieces.
uint32_t randval(uint32_t n)
{
	uint32_t s = step();
	uint32_t s_hi = s >> 16, s_lo = s & 0xffff, n_hi = n >> 16, n_lo = n & 0xffff;
	uint32_t c = s_hi * n_lo + ((s_lo * n_lo) >> 16);
	if (n < 65536)
		return c >> 16;
	return s_hi * n_hi + ((c + s_lo * n_hi) >> 16);
}
