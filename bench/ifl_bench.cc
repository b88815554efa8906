// Logical units in the booted kernel: attach, lookup (by index and by
// device and unit number) and detach of as many units as the board's unit
// table has room for (at most 64 K; 16 K on the standard board), in
// nanoseconds of
// processor time per unit, with the bytes each unit costs (its record and
// its share of the index tables and bitmaps).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "bench/kbench_main.h"

extern "C" {
uint32_t kbench_ifl_setup(uint32_t n);
uint32_t kbench_ifl_record_bytes(void);
uint64_t kbench_ifl_table_bytes(void);
uint32_t kbench_ifl_attach_all(void);
uint32_t kbench_ifl_lookup_index(void);
uint32_t kbench_ifl_lookup_name(void);
void kbench_ifl_detach_all(void);
}

namespace {

constexpr uint32_t MAXN = 65536;
uint32_t N; // the units each pass attaches

double thread_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

void fail(const char *what)
{
	fprintf(stderr, "bench_ifl: %s\n", what);
	abort();
}

void BM_KernelIflAttach(benchmark::State &state)
{
	double ns = 0;
	uint64_t before = 0, during = 0;
	for (auto _ : state) {
		before = kbench_ifl_table_bytes();
		double t0 = thread_ns();
		if (kbench_ifl_attach_all() != 0)
			fail("attach failed");
		ns += thread_ns() - t0;
		during = kbench_ifl_table_bytes();
		state.PauseTiming();
		kbench_ifl_detach_all();
		state.ResumeTiming();
	}
	state.counters["ns_per_unit"] = ns / ((double)state.iterations() * N);
	state.counters["bytes_per_unit"] =
	    (double)kbench_ifl_record_bytes() + (double)(during - before) / N;
	state.SetItemsProcessed(state.iterations() * N);
}

template <uint32_t (*Lookup)(void)> void BM_KernelIflLookup(benchmark::State &state)
{
	if (kbench_ifl_attach_all() != 0)
		fail("attach failed");
	double ns = 0;
	for (auto _ : state) {
		double t0 = thread_ns();
		uint32_t found = Lookup();
		ns += thread_ns() - t0;
		if (found != N)
			fail("lookup missed");
	}
	kbench_ifl_detach_all();
	state.counters["ns_per_unit"] = ns / ((double)state.iterations() * N);
	state.SetItemsProcessed(state.iterations() * N);
}

void BM_KernelIflDetach(benchmark::State &state)
{
	double ns = 0;
	for (auto _ : state) {
		state.PauseTiming();
		if (kbench_ifl_attach_all() != 0)
			fail("attach failed");
		state.ResumeTiming();
		double t0 = thread_ns();
		kbench_ifl_detach_all();
		ns += thread_ns() - t0;
	}
	state.counters["ns_per_unit"] = ns / ((double)state.iterations() * N);
	state.SetItemsProcessed(state.iterations() * N);
}

BENCHMARK(BM_KernelIflAttach)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_KernelIflLookup, kbench_ifl_lookup_index)->Name("BM_KernelIflLookupIndex")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_KernelIflLookup, kbench_ifl_lookup_name)->Name("BM_KernelIflLookupName")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KernelIflDetach)->Unit(benchmark::kMillisecond);

} // namespace

extern "C" void kbench_before_run(void)
{
	N = kbench_ifl_setup(MAXN);
	if (N == 0)
		fail("setup failed");
	fprintf(stderr, "bench_ifl: %u units a pass\n", N);
}
