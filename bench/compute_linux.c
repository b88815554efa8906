// The compute loop of usr/tests/compute.c built for Linux on ARM, which
// bench_compute runs under qemu-arm -cpu arm926: the same line.
#include <stdio.h>
#include <time.h>

#include "usr/tests/compute_loop.h"

static uint8_t buf[COMPUTE_BYTES];

static unsigned long long now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (unsigned long long)ts.tv_sec * 1000000000ull + (unsigned long long)ts.tv_nsec;
}

int main(void)
{
	unsigned long long t0 = now_ns();
	uint32_t check = compute_rounds(buf, COMPUTE_BYTES, COMPUTE_ROUNDS);
	unsigned long long t1 = now_ns();
	printf("compute: %d rounds of %d bytes in %llu ns, check %08lx\n", COMPUTE_ROUNDS, COMPUTE_BYTES, t1 - t0,
	    (unsigned long)check);
	return 0;
}
