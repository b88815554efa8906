// The kernel's zone allocator and malloc against the host's malloc/free for
// the same sizes, in the same run. The kernel boots first; its last start-up
// step hands over to the benchmarks, which run on the kernel's own thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/kbench_main.h"

extern "C" {
void *kbench_zone_create(unsigned size);
void *kbench_zalloc(void *zone);
void kbench_zfree(void *zone, void *item);
void *kbench_malloc(unsigned size);
void kbench_free(void *p);
}

namespace {

void BM_KernelZone(benchmark::State &state)
{
	void *zone = kbench_zone_create((unsigned)state.range(0));
	for (auto _ : state) {
		void *p = kbench_zalloc(zone);
		benchmark::DoNotOptimize(p);
		kbench_zfree(zone, p);
	}
}

void BM_KernelMalloc(benchmark::State &state)
{
	unsigned size = (unsigned)state.range(0);
	for (auto _ : state) {
		void *p = kbench_malloc(size);
		benchmark::DoNotOptimize(p);
		kbench_free(p);
	}
}

void BM_HostMalloc(benchmark::State &state)
{
	size_t size = (size_t)state.range(0);
	for (auto _ : state) {
		void *p = malloc(size);
		benchmark::DoNotOptimize(p);
		free(p);
	}
}

// A burst of 64 live items, then all freed: buckets refill and drain.
void BM_KernelZoneBurst(benchmark::State &state)
{
	void *zone = kbench_zone_create((unsigned)state.range(0));
	void *items[64];
	for (auto _ : state) {
		for (auto &p : items)
			p = kbench_zalloc(zone);
		for (auto &p : items)
			kbench_zfree(zone, p);
	}
	state.SetItemsProcessed(state.iterations() * 64);
}

void BM_HostMallocBurst(benchmark::State &state)
{
	size_t size = (size_t)state.range(0);
	void *items[64];
	for (auto _ : state) {
		for (auto &p : items) {
			p = malloc(size);
			benchmark::DoNotOptimize(p);
		}
		for (auto &p : items)
			free(p);
	}
	state.SetItemsProcessed(state.iterations() * 64);
}

constexpr int SIZE_LIST[] = { 16, 64, 120, 256, 1024, 4096 };
#define SIZES Arg(16)->Arg(64)->Arg(120)->Arg(256)->Arg(1024)->Arg(4096)
BENCHMARK(BM_KernelZone)->SIZES;
BENCHMARK(BM_KernelMalloc)->SIZES;
BENCHMARK(BM_HostMalloc)->SIZES;
BENCHMARK(BM_KernelZoneBurst)->Arg(64)->Arg(256);
BENCHMARK(BM_HostMallocBurst)->Arg(64)->Arg(256);

ratio_reporter reporter;

} // namespace

void kbench_configure(kbench_options &opts) { opts.reporter = &reporter; }

// Goals: a zone's alloc+free no dearer than the host's malloc+free, the
// kernel's malloc at most half again as dear.
extern "C" void kbench_after_run(void)
{
	printf("\nratios (kernel / host, lower is better):\n");
	for (int size : SIZE_LIST) {
		std::string n = std::to_string(size);
		reporter.ratio(("zone alloc+free " + n).c_str(), "BM_KernelZone/" + n, "BM_HostMalloc/" + n, 1.0);
	}
	for (int size : SIZE_LIST) {
		std::string n = std::to_string(size);
		reporter.ratio(("malloc+free " + n).c_str(), "BM_KernelMalloc/" + n, "BM_HostMalloc/" + n, 1.5);
	}
	for (int size : { 64, 256 }) {
		std::string n = std::to_string(size);
		reporter.ratio(("zone burst of 64, " + n).c_str(), "BM_KernelZoneBurst/" + n, "BM_HostMallocBurst/" + n,
		    1.0);
	}
}
