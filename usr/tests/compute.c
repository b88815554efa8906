// The compute loop under the kernel's processor emulator, timed by the
// program itself: "compute: ROUNDS rounds of BYTES bytes in NS ns, check X".
#include "sys.h"
#include "compute_loop.h"

static uint8_t buf[COMPUTE_BYTES];

int main(void)
{
	uint64_t t0 = now_ns();
	uint32_t check = compute_rounds(buf, COMPUTE_BYTES, COMPUTE_ROUNDS);
	uint64_t t1 = now_ns();
	say("compute: %d rounds of %d bytes in %llu ns, check %08lx", COMPUTE_ROUNDS, COMPUTE_BYTES,
	    (unsigned long long)(t1 - t0), (unsigned long)check);
	return 0;
}
