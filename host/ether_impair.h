#ifndef _HOST_ETHER_IMPAIR_H_
#define _HOST_ETHER_IMPAIR_H_

// The impairment of a port for tests and benchmarks: each frame is lost
// with probability loss, else, while no frame is held, held back behind
// its successor with probability reorder; the draws come from a seeded
// generator, so that a run repeats. A benchmark impairs a link between two
// Linux namespaces with the same rules to compare against the kernel.
#include <cstdint>

enum class ether_fate { pass, lose, hold };

// The generator's state for a seed (never 0).
inline uint64_t ether_impair_seed(unsigned long long n) { return n * 0x9e3779b97f4a7c15ull + 1; }

// A draw in [0, 1).
inline double ether_impair_draw(uint64_t &rng)
{
	rng ^= rng << 13;
	rng ^= rng >> 7;
	rng ^= rng << 17;
	return (double)(rng >> 11) / 9007199254740992.0;
}

// What happens to the next frame; can_hold: no frame is held now and the
// caller could send one behind this one.
inline ether_fate ether_impair_fate(double loss, double reorder, uint64_t &rng, bool can_hold)
{
	if (loss > 0 && ether_impair_draw(rng) < loss)
		return ether_fate::lose;
	if (reorder > 0 && can_hold && ether_impair_draw(rng) < reorder)
		return ether_fate::hold;
	return ether_fate::pass;
}

#endif
