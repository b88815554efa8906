#ifndef _BENCH_CALLOUT_DELAYS_H_
#define _BENCH_CALLOUT_DELAYS_H_

// The callout benchmark's batch, shared by the kernel side and the host's
// wheel so that both compute the same delays the same way: 10^5 callouts
// with delays of 1..1000 ticks scattered over the batch.
inline constexpr int CALLOUT_BENCH_N = 100000;
inline constexpr int CALLOUT_BENCH_SPREAD = 1000;

inline constexpr int callout_bench_delay(int i)
{
	return (int)((unsigned)i * 7919u % (unsigned)CALLOUT_BENCH_SPREAD) + 1;
}

#endif
