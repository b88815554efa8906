// The kernel firewall's interpreter per packet: a filter's decoded program
// over 10 terms (TCP to a /24 of the destination each; the packet is taken
// by the last) and over the same rules for 1,000 and 10 /24s as one prefix
// set (a tree lookup), against a plain linear match of the same rules on
// the host (each term's protocol and masked destination compared in turn),
// in the same run; the 10 terms also run from their words (dfw_match).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/kbench_main.h"

extern "C" {
int kbench_dfw_setup(int slot, uint32_t n, int tree);
uint32_t kbench_dfw_match(int slot, uint32_t k, int words);
}

namespace {

constexpr uint32_t BATCH = 64;
// 10 terms, 1,000 prefixes as one tree, 10 prefixes as one tree, and one
// term (what a packet costs besides its terms' compares)
constexpr int NSLOTS = 4;
constexpr uint32_t TERMS[NSLOTS] = { 10, 1000, 10, 1 };
constexpr int TREE[NSLOTS] = { 0, 1, 1, 0 };

bool ready;

struct rule {
	uint8_t proto;
	uint32_t dst, mask;
	uint8_t verdict;
};

struct host_filter {
	std::vector<rule> rules;
	explicit host_filter(uint32_t n)
	{
		for (uint32_t i = 0; i < n; i++)
			rules.push_back({ 6, 0xc6000000u | (i << 8), 0xffffff00u, 0 });
	}
	uint8_t match(uint8_t proto, uint32_t dst) const
	{
		for (const rule &r : rules)
			if (r.proto == proto && (dst & r.mask) == r.dst)
				return r.verdict;
		return 1;
	}
};

void BM_KernelMatch(benchmark::State &state)
{
	if (!ready) {
		state.SkipWithError("no filter installed");
		return;
	}
	int slot = (int)state.range(0);
	int words = (int)state.range(1);
	uint64_t v = 0;
	for (auto _ : state)
		v += kbench_dfw_match(slot, BATCH, words);
	benchmark::DoNotOptimize(v);
	state.SetItemsProcessed((int64_t)state.iterations() * BATCH);
}

void BM_HostMatch(benchmark::State &state)
{
	int slot = (int)state.range(0);
	host_filter f(TERMS[slot]);
	uint32_t dst = 0xc6000000u | ((TERMS[slot] - 1) << 8) | 7;
	uint64_t v = 0;
	for (auto _ : state)
		for (uint32_t i = 0; i < BATCH; i++) {
			benchmark::DoNotOptimize(dst);
			v += f.match(6, dst);
		}
	benchmark::DoNotOptimize(v);
	state.SetItemsProcessed((int64_t)state.iterations() * BATCH);
}

BENCHMARK(BM_KernelMatch)->Args({ 0, 0 })->Args({ 1, 0 })->Args({ 2, 0 })->Args({ 0, 1 })->Args({ 3, 0 });
BENCHMARK(BM_HostMatch)->Arg(0)->Arg(1)->Arg(3);

ratio_reporter reporter;

} // namespace

void kbench_configure(kbench_options &opts) { opts.reporter = &reporter; }

extern "C" void kbench_before_run(void)
{
	ready = true;
	for (int i = 0; i < NSLOTS; i++)
		ready = ready && kbench_dfw_setup(i, TERMS[i], TREE[i]) == 0;
}

// Goals: at most 2 times the host's at 10 terms; below the host's linear
// match at 1,000 prefixes (one tree). The 10 prefixes as a tree are shown
// against the 10 linear terms of the host without a goal.
extern "C" void kbench_after_run(void)
{
	printf("\nratios (kernel / host, lower is better):\n");
	reporter.ratio("dfw_match, 10 terms", "BM_KernelMatch/0/0", "BM_HostMatch/0", 2);
	reporter.ratio("dfw_match, 1,000 prefixes (tree)", "BM_KernelMatch/1/0", "BM_HostMatch/1", 1);
	reporter.ratio("dfw_match, 10 prefixes (tree)", "BM_KernelMatch/2/0", "BM_HostMatch/0");
	reporter.ratio("10 terms run from the words", "BM_KernelMatch/0/1", "BM_HostMatch/0");
	reporter.ratio("dfw_match, 1 term", "BM_KernelMatch/3/0", "BM_HostMatch/3");
}
