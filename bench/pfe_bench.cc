// Messages per second from the kernel's peer manager to 1, 4 and 16
// forwarding engines: each batch of 64 ifstate records becomes one message
// per record for every engine (batched into socket records, written by the
// proxy threads over sequenced-packet connections of the test protocol
// family), and a batch counts once every engine has taken all of it. The
// engines acknowledge, so the records are released as they go; a fixed
// number of iterations bounds the chain.
#include <benchmark/benchmark.h>

#include "bench/kbench_main.h"

extern "C" {
int kbench_pfe_setup(int n);
int kbench_pfe_burst(int count);
void kbench_pfe_close(void);
}

namespace {

constexpr int BATCH = 64;

void BM_KernelPfePeerMessages(benchmark::State &state)
{
	int peers = (int)state.range(0);
	if (kbench_pfe_setup(peers) != 0) {
		state.SkipWithError("engines did not come online");
		return;
	}
	for (auto _ : state) {
		if (kbench_pfe_burst(BATCH) != BATCH * peers) {
			state.SkipWithError("messages lost");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations() * BATCH * peers);
}

BENCHMARK(BM_KernelPfePeerMessages)->ArgNames({"peers"})->Arg(1)->Arg(4)->Arg(16)->Iterations(200)->UseRealTime();

} // namespace

extern "C" void kbench_after_run(void) { kbench_pfe_close(); }
