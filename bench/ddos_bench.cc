// DDoS policing per packet: the kernel's two-level policer (a sub-protocol's
// bucket, then its aggregate's, the time read once a packet) against a host
// token bucket of the same arithmetic (4096 units a second and a packet,
// the drain from the rate's mantissa and exponent) reading the host's
// clock once a packet, in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>

#include "bench/bench_ratio.h"
#include "bench/kbench_main.h"

extern "C" {
int kbench_ddos_setup(uint32_t *mant, uint32_t *exp, uint64_t *limit, uint64_t *aggr_limit);
uint32_t kbench_ddos_police(uint32_t n);
}

namespace {

constexpr uint32_t BATCH = 64;
constexpr int64_t TICKS = 4096;

bool ready;
uint32_t rate_mant, rate_exp;
uint64_t burst_limit, aggr_limit;

struct host_bucket {
	int64_t last;
	uint64_t credit = 0, passed = 0, dropped = 0;
	static int64_t now()
	{
		timespec ts;
		clock_gettime(CLOCK_MONOTONIC, &ts);
		return (int64_t)ts.tv_sec * TICKS + (int64_t)(((uint64_t)ts.tv_nsec << 12) / 1000000000u);
	}
	host_bucket() : last(now()) {}
	uint64_t drain(uint64_t elapsed) const
	{
		const int e = (int)rate_exp;
		uint64_t d = elapsed << e;
		const uint64_t m = elapsed * rate_mant;
		return d + (e >= 9 ? m << (e - 9) : m >> (9 - e));
	}
	bool police(uint64_t limit)
	{
		const int64_t t = now();
		const uint64_t d = drain((uint64_t)(t - last));
		if (d != 0)
			last = t;
		const uint64_t filled = credit + TICKS;
		const uint64_t level = d >= filled ? 0 : filled - d;
		if (level <= limit) {
			credit = level;
			passed++;
			return true;
		}
		credit = d < credit ? credit - d : 0;
		dropped++;
		return false;
	}
};

void BM_KernelPolice(benchmark::State &state)
{
	if (!ready) {
		state.SkipWithError("no DDoS protection");
		return;
	}
	uint64_t passed = 0;
	for (auto _ : state)
		passed += kbench_ddos_police(BATCH);
	benchmark::DoNotOptimize(passed);
	state.SetItemsProcessed((int64_t)state.iterations() * BATCH);
}

void BM_HostPolice(benchmark::State &state)
{
	// Two buckets, as a sub-protocol's packet passes its own and then its
	// aggregate's.
	host_bucket own, aggr;
	uint64_t passed = 0;
	for (auto _ : state)
		for (uint32_t i = 0; i < BATCH; i++)
			passed += own.police(burst_limit) && aggr.police(aggr_limit);
	benchmark::DoNotOptimize(passed);
	state.SetItemsProcessed((int64_t)state.iterations() * BATCH);
}

BENCHMARK(BM_KernelPolice);
BENCHMARK(BM_HostPolice);

ratio_reporter reporter;

} // namespace

void kbench_configure(kbench_options &opts) { opts.reporter = &reporter; }

extern "C" void kbench_before_run(void) { ready = kbench_ddos_setup(&rate_mant, &rate_exp, &burst_limit, &aggr_limit) == 0; }

// Goal: at most 1.5 times the host's.
extern "C" void kbench_after_run(void)
{
	printf("\nratios (kernel / host, lower is better):\n");
	reporter.ratio("DDoS policing, a packet of a sub-protocol", "BM_KernelPolice", "BM_HostPolice", 1.5);
}
