// The system-call round trip from user mode: a timed loop of getppid
// calls, printed as "getppid: CALLS calls in NS ns".
#include "sys.h"

enum { CALLS = 200000 };

int main(void)
{
	uint64_t t0 = now_ns();
	for (int i = 0; i < CALLS; i++)
		__sys_getppid();
	uint64_t t1 = now_ns();
	say("getppid: %d calls in %llu ns", CALLS, (unsigned long long)(t1 - t0));
	return 0;
}
