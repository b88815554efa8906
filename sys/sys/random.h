#ifndef _SYS_RANDOM_H_
#define _SYS_RANDOM_H_

// Entropy samples for the random device and bytes drawn from it. Sources
// feed samples through random_harvest; the device installs its queueing
// routine as random_reap_func while it harvests, and until then a sample
// is dropped where it is offered. read_random draws from the device's
// generator, or from the simple pseudo-random function while none runs.
#include "sys/sys/types.h"

// Sample sources.
enum random_entropy_source : uint32_t {
	RANDOM_WRITE = 0,                  // board identity data, writes to the device
	RANDOM_KEYBOARD = 1,
	RANDOM_MOUSE = 2,                  // no feeder on this board
	RANDOM_NET = 3,
	RANDOM_INTERRUPT = 4,
	RANDOM_PURE = 5,                   // no feeder on this board
	ENTROPYSOURCE = 6,
};

typedef void random_reap_fn(uint64_t cycles, const void *entropy, u_int count, u_int bits, u_int frac,
    enum random_entropy_source source);
typedef u_int random_read_fn(void *buf, u_int count);
extern random_reap_fn *reap_func;
extern random_read_fn *read_func;

void random_harvest(const void *entropy, u_int count, u_int bits, u_int frac, enum random_entropy_source source);
// Bytes produced, which for a request under 32 bytes may be fewer than
// asked.
u_int read_random(void *buf, u_int count);
u_int read_random_phony(void *buf, u_int count);
void random_yarrow_init_harvester(random_reap_fn *reaper, random_read_fn *reader);
void random_yarrow_deinit_harvester(void);

// Which feeders harvest (kern.random.sys.harvest).
struct harvest_select {
	int ethernet;
	int point_to_point;
	int interrupt;
	int swi;
};
extern struct harvest_select harvest;

#endif
