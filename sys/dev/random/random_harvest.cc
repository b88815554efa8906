// The entry point every entropy source calls. The sample is stamped with
// the cycle counter and handed to the random device's queue when the
// device harvests; otherwise nothing happens, so callers need not know
// whether a device is there.
#include "sys/sys/random.h"
#include "sys/sys/timetc.h"

random_reap_fn *random_reap_func;

void random_harvest(const void *entropy, uint32_t count, uint32_t bits, uint32_t frac, uint32_t source)
{
	random_reap_fn *reap = random_reap_func;
	if (reap != nullptr)
		reap(tc_cpu_ticks(), entropy, count, bits, frac, source);
}
