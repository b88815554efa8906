// User mutexes: the word taken and given back with a compare-and-swap in
// user mode, the kernel called only when the word is contested or a
// thread must wait. This processor has no atomic compare-and-swap: the
// swap is a restartable sequence, which the kernel sends back to its start
// when it is interrupted inside.
#include "sys.h"

int umtx_cmpset(volatile uint32_t *p, uint32_t cmp, uint32_t val)
{
	uint32_t t, ok;
	__asm__ volatile(
		"1:\tadr\t%[t], 1b\n"
		"\tstr\t%[t], [%[ras]]\n"
		"\tadr\t%[t], 2f\n"
		"\tstr\t%[t], [%[ras], #4]\n"
		"\tldr\t%[t], [%[p]]\n"
		"\tcmp\t%[t], %[cmp]\n"
		"\tstreq\t%[val], [%[p]]\n"
		"2:\n"
		"\tmoveq\t%[ok], #1\n"
		"\tmovne\t%[ok], #0\n"
		"\tmov\t%[t], #0\n"
		"\tstr\t%[t], [%[ras]]\n"
		"\tmvn\t%[t], #0\n"
		"\tstr\t%[t], [%[ras], #4]\n"
		: [t] "=&r"(t), [ok] "=&r"(ok)
		: [ras] "r"(ARM_RAS_START), [p] "r"(p), [cmp] "r"(cmp), [val] "r"(val)
		: "cc", "memory");
	return (int)ok;
}

// 0 or the call's error number.
static int op(volatile uint32_t *u, int which, uint32_t id, const void *timeout)
{
	return __sys__umtx_op((void *)u, which, (long)id, 0, (void *)timeout) == 0 ? 0 : errno;
}

int umtx_lock(volatile uint32_t *u, uint32_t id)
{
	return umtx_cmpset(u, UMTX_UNOWNED, id) ? 0 : op(u, UMTX_OP_LOCK, id, 0);
}

int umtx_timedlock(volatile uint32_t *u, uint32_t id, const struct umtx_time *timeout)
{
	return umtx_cmpset(u, UMTX_UNOWNED, id) ? 0 : op(u, UMTX_OP_LOCK, id, timeout);
}

int umtx_trylock(volatile uint32_t *u, uint32_t id)
{
	return umtx_cmpset(u, UMTX_UNOWNED, id) ? 0 : op(u, UMTX_OP_TRYLOCK, id, 0);
}

int umtx_unlock(volatile uint32_t *u, uint32_t id)
{
	return umtx_cmpset(u, id, UMTX_UNOWNED) ? 0 : op(u, UMTX_OP_UNLOCK, id, 0);
}

int umtx_wait(volatile uint32_t *u, uint32_t value, const struct umtx_time *timeout)
{
	return op(u, UMTX_OP_WAIT, value, timeout);
}

int umtx_wake(volatile uint32_t *u, int n) { return op(u, UMTX_OP_WAKE, (uint32_t)n, 0); }
