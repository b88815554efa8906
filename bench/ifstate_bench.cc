// The ifstate chain under load: changes of 10^4 objects appended and then
// consumed by 1, 32 and 126 forwarding-engine clients, in array and shared
// mask form. Reports nanoseconds per change appended, per record told to
// a client, and the chain's bytes per record with every client pending.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>

#include "bench/kbench_main.h"

extern "C" {
void kbench_ifstate_setup(int clients, int shared, int n);
void kbench_ifstate_append(int n);
uint64_t kbench_ifstate_consume(void);
uint64_t kbench_ifstate_bytes(void);
}

namespace {

constexpr int OBJECTS = 10000;
constexpr int CHANGES = 10000;

double thread_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

void BM_KernelIfstate(benchmark::State &state)
{
	int clients = (int)state.range(0), shared = (int)state.range(1);
	kbench_ifstate_setup(clients, shared, OBJECTS);
	kbench_ifstate_consume();
	double append_ns = 0, consume_ns = 0;
	uint64_t told = 0, bytes = 0;
	for (auto _ : state) {
		double t0 = thread_ns();
		kbench_ifstate_append(CHANGES);
		double t1 = thread_ns();
		bytes = kbench_ifstate_bytes();
		told += kbench_ifstate_consume();
		consume_ns += thread_ns() - t1;
		append_ns += t1 - t0;
	}
	double iters = (double)state.iterations();
	state.counters["ns_per_append"] = append_ns / (iters * CHANGES);
	state.counters["ns_per_told"] = told ? consume_ns / (double)told : 0;
	state.counters["bytes_per_record"] = (double)bytes;
	state.SetItemsProcessed(state.iterations() * CHANGES);
}

BENCHMARK(BM_KernelIfstate)->ArgsProduct({{1, 32, 126}, {0, 1}})->ArgNames({"clients", "shared"})->Unit(benchmark::kMillisecond);

} // namespace
