// The entry points every entropy source and every consumer calls. A
// sample is stamped with the cycle counter and handed to the random
// device's queue while the device harvests; otherwise nothing happens, so
// callers need not know whether a device is there. Reads go to the
// device's generator, or to the simple pseudo-random function before it
// loads and after it unloads.
#include "sys/sys/libkern.h"
#include "sys/sys/random.h"
#include "sys/sys/timetc.h"


random_reap_fn *reap_func;
random_read_fn *read_func = read_random_phony;

struct harvest_select harvest = {1, 1, 1, 0};

void random_yarrow_init_harvester(random_reap_fn *reaper, random_read_fn *reader)
{
	reap_func = reaper;
	read_func = reader;
}

void random_yarrow_deinit_harvester(void)
{
	reap_func = nullptr;
	read_func = read_random_phony;
}

void random_harvest(const void *entropy, u_int count, u_int bits, u_int frac, enum random_entropy_source source)
{
	random_reap_fn *reap = reap_func;
	if (reap != nullptr)
		reap(tc_cpu_ticks(), entropy, count, bits, frac, source);
}

u_int read_random(void *buf, u_int count) { return read_func(buf, count); }

u_int read_random_phony(void *buf, u_int count)
{
	for (u_int i = 0; i < count; i += 4) {
		uint32_t r = (uint32_t)random();
		memcpy((uint8_t *)buf + i, &r, count - i < 4 ? count - i : 4);
	}
	return count;
}
