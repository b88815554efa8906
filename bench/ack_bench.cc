// Records per second through the ifstate chain: added, deleted and freed,
// with 4 forwarding engines that acknowledge markers and with none, in the
// same run. The counter "freed" checks that every record was released.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/kbench_main.h"

extern "C" {
void kbench_ack_setup(int n);
uint64_t kbench_ack_round(int n, int batch);
void kbench_ack_done(void);
}

namespace {

constexpr int RECORDS = 20000;
constexpr int BATCH = 500;

void BM_AckChain(benchmark::State &state)
{
	kbench_ack_setup((int)state.range(0));
	uint64_t freed = 0;
	for (auto _ : state)
		freed += kbench_ack_round(RECORDS, BATCH);
	kbench_ack_done();
	state.counters["freed_per_record"] = (double)freed / ((double)state.iterations() * RECORDS);
	state.SetItemsProcessed(state.iterations() * RECORDS);
}

BENCHMARK(BM_AckChain)->Arg(0)->Arg(4)->ArgName("peers")->Unit(benchmark::kMillisecond);

} // namespace
