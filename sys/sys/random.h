#ifndef _SYS_RANDOM_H_
#define _SYS_RANDOM_H_

// Entropy samples for the random device. Sources feed samples through
// random_harvest; the device installs its queueing routine as
// random_reap_func when it starts harvesting, and until then a sample is
// dropped where it is offered.
#include "sys/sys/types.h"

// Sample sources.
enum random_entropy_source : uint32_t {
	RANDOM_SRC_WRITE = 0,              // board identity data, writes to the device
	RANDOM_SRC_KEYBOARD = 1,
	RANDOM_SRC_MOUSE = 2,
	RANDOM_SRC_NET = 3,
	RANDOM_SRC_INTERRUPT = 4,
};

typedef void random_reap_fn(uint64_t cycles, const void *entropy, uint32_t count, uint32_t bits, uint32_t frac,
    uint32_t source);
extern random_reap_fn *random_reap_func;

void random_harvest(const void *entropy, uint32_t count, uint32_t bits, uint32_t frac, uint32_t source);

#endif
