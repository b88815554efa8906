// Routes in the booted kernel: add, lookup and delete of 10^6 IPv4 /24
// prefixes in one route table, in nanoseconds of processor time per
// route, with the bytes each route costs (its record and its share of the
// prefix tree). bench/route_linux.sh measures the same prefixes in the
// host's own table through netlink.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "bench/kbench_main.h"

extern "C" {
int kbench_route_setup(uint32_t n);
uint64_t kbench_route_bytes(void);
uint32_t kbench_route_add_all(void);
uint32_t kbench_route_lookup_all(void);
void kbench_route_delete_all(void);
}

namespace {

constexpr uint32_t N = 1000000;

double thread_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

void fail(const char *what)
{
	fprintf(stderr, "bench_route: %s\n", what);
	abort();
}

void BM_route_add(benchmark::State &state)
{
	double ns = 0;
	uint64_t before = 0, during = 0;
	for (auto _ : state) {
		before = kbench_route_bytes();
		double t0 = thread_ns();
		uint32_t bad = kbench_route_add_all();
		if (bad != 0) {
			fprintf(stderr, "bench_route: %u of %u adds failed, %llu bytes in use\n", bad, N,
			    (unsigned long long)kbench_route_bytes());
			fail("add failed");
		}
		ns += thread_ns() - t0;
		during = kbench_route_bytes();
		state.PauseTiming();
		kbench_route_delete_all();
		state.ResumeTiming();
	}
	state.counters["ns_per_route"] = ns / ((double)state.iterations() * N);
	state.counters["bytes_per_route"] = (double)(during - before) / N;
	state.SetItemsProcessed(state.iterations() * N);
}

void BM_route_lookup(benchmark::State &state)
{
	if (kbench_route_add_all() != 0)
		fail("add failed");
	double ns = 0;
	for (auto _ : state) {
		double t0 = thread_ns();
		uint32_t found = kbench_route_lookup_all();
		ns += thread_ns() - t0;
		if (found != N)
			fail("lookup missed");
	}
	kbench_route_delete_all();
	state.counters["ns_per_route"] = ns / ((double)state.iterations() * N);
	state.SetItemsProcessed(state.iterations() * N);
}

void BM_route_delete(benchmark::State &state)
{
	double ns = 0;
	for (auto _ : state) {
		state.PauseTiming();
		if (kbench_route_add_all() != 0)
			fail("add failed");
		state.ResumeTiming();
		double t0 = thread_ns();
		kbench_route_delete_all();
		ns += thread_ns() - t0;
	}
	state.counters["ns_per_route"] = ns / ((double)state.iterations() * N);
	state.SetItemsProcessed(state.iterations() * N);
}

} // namespace

BENCHMARK(BM_route_add)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_route_lookup)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_route_delete)->Iterations(2)->Unit(benchmark::kMillisecond);

// 10^6 routes need a larger kernel heap than the default board gives.
extern "C" uint32_t kbench_memory_mb(void) { return 1024; }
extern "C" uint64_t kbench_kmem_bytes(void) { return 640ull << 20; }

extern "C" void kbench_before_run(void)
{
	if (kbench_route_setup(N) != 0)
		fail("setup failed");
}
