#ifndef _SYS_MULDIV_H_
#define _SYS_MULDIV_H_

// a * b / d for 64-bit operands whose product may pass 64 bits (clock
// conversions, rates over long spans): the product is kept whole in two
// words, so the board's 32-bit processor, which has no 128-bit integers,
// gets the same results as a 64-bit host. A quotient past 64 bits is
// UINT64_MAX. World-neutral: the kernel and the simulated machine both use
// it.
#include <cstdint>

struct muldiv_u128 {
	uint64_t hi, lo;
};

static inline struct muldiv_u128 muldiv_mul64(uint64_t a, uint64_t b)
{
	uint64_t al = (uint32_t)a, ah = a >> 32, bl = (uint32_t)b, bh = b >> 32;
	uint64_t ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
	uint64_t mid = (ll >> 32) + (uint32_t)lh + (uint32_t)hl;
	struct muldiv_u128 r;
	r.lo = (mid << 32) | (uint32_t)ll;
	r.hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
	return r;
}

// n / d, one quotient bit a step; UINT64_MAX when d is 0 or the quotient
// does not fit. *rem (when not null) gets the remainder of a fitting one.
static inline uint64_t muldiv_div128(struct muldiv_u128 n, uint64_t d, uint64_t *rem)
{
	if (d == 0 || n.hi >= d)
		return UINT64_MAX;
	uint64_t r = n.hi, q = 0;
	for (int i = 63; i >= 0; i--) {
		bool carry = (r >> 63) != 0;
		r = (r << 1) | ((n.lo >> i) & 1);
		q <<= 1;
		if (carry || r >= d) {
			r -= d;
			q |= 1;
		}
	}
	if (rem != nullptr)
		*rem = r;
	return q;
}

// Both routes, so a 64-bit host can check the one the board takes.
static inline uint64_t muldiv64_words(uint64_t a, uint64_t b, uint64_t d, bool round_up)
{
	uint64_t rem = 0;
	uint64_t q = muldiv_div128(muldiv_mul64(a, b), d, &rem);
	if (round_up && q != UINT64_MAX && rem != 0)
		q++;
	return q;
}

static inline uint64_t muldiv64_wide(uint64_t a, uint64_t b, uint64_t d, bool round_up)
{
#if defined(__SIZEOF_INT128__)
	if (d == 0)
		return UINT64_MAX;
	unsigned __int128 p = (unsigned __int128)a * b;
	unsigned __int128 q = p / d;
	if (round_up && p % d != 0)
		q++;
	return q > UINT64_MAX ? UINT64_MAX : (uint64_t)q;
#else
	return muldiv64_words(a, b, d, round_up);
#endif
}

// a * b / d rounded down, and rounded up.
static inline uint64_t muldiv64(uint64_t a, uint64_t b, uint64_t d) { return muldiv64_wide(a, b, d, false); }
static inline uint64_t muldiv64_up(uint64_t a, uint64_t b, uint64_t d) { return muldiv64_wide(a, b, d, true); }

#endif
