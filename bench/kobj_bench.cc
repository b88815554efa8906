// The cost of a warm kernel-object method call: DEVICE_PROBE on a node
// whose class cache holds the entry (one indexed load, one comparison, an
// indirect call), against the host's C++ virtual call of a function doing
// the same work. Both report nanoseconds a call.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"
#include "bench/kbench_main.h"

extern "C" {
void kbench_kobj_setup(void);
int kbench_kobj_run(int n);
}

namespace {

constexpr int N = 1000000;

void BM_KernelKobjCall(benchmark::State &state)
{
	int last = 0;
	for (auto _ : state)
		last = kbench_kobj_run(N);
	benchmark::DoNotOptimize(last);
	state.counters["ns_per_call"] = benchmark::Counter((double)state.iterations() * N,
	    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct base {
	virtual ~base() = default;
	virtual int probe() = 0;
};
struct derived : base {
	int counted = 0;
	__attribute__((noinline)) int probe() override { return ++counted, 0; }
};

void BM_HostVirtualCall(benchmark::State &state)
{
	derived d;
	base *b = &d;
	benchmark::DoNotOptimize(b);
	for (auto _ : state)
		for (int i = 0; i < N; i++) {
			benchmark::DoNotOptimize(b);
			b->probe();
		}
	state.counters["ns_per_call"] = benchmark::Counter((double)state.iterations() * N,
	    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_KernelKobjCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostVirtualCall)->Unit(benchmark::kMillisecond);

ratio_reporter reporter;

} // namespace

void kbench_configure(kbench_options &opts) { opts.reporter = &reporter; }

extern "C" void kbench_before_run(void) { kbench_kobj_setup(); }

// Goal: at most three times a virtual call.
extern "C" void kbench_after_run(void)
{
	printf("\nratios (kernel / host, lower is better):\n");
	reporter.ratio("warm method call", "BM_KernelKobjCall", "BM_HostVirtualCall", 3.0, "ns_per_call", 1e9);
}
