// Swap paging against dd with direct I/O: the same number of bytes written
// and read in 64 KB pieces, the kernel's through its swap pager to a swap
// device, the host's by dd to and from a file of the build directory (or
// $BENCH_SWAP_DIR), bypassing the host's page cache.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "bench/bench_ratio.h"
#include "bench/kbench_main.h"

extern "C" {
void kbench_swap_setup(int npages);
void kbench_swap_out(void);
void kbench_swap_in(void);
int kbench_swap_check(void);
}

namespace {

constexpr int NPAGES = 4096;   // 16 MB
constexpr int BLOCK = 65536;
constexpr int BLOCKS = NPAGES * 4096 / BLOCK;

void bytes_moved(benchmark::State &state)
{
	state.SetBytesProcessed((int64_t)state.iterations() * NPAGES * 4096);
}

void BM_KernelSwapWrite(benchmark::State &state)
{
	for (auto _ : state)
		kbench_swap_out();
	bytes_moved(state);
}

void BM_KernelSwapRead(benchmark::State &state)
{
	for (auto _ : state) {
		kbench_swap_in();
		state.PauseTiming();
		if (!kbench_swap_check()) {
			state.SkipWithError("a page read back differs");
			break;
		}
		// Out again for the next read.
		kbench_swap_out();
		state.ResumeTiming();
	}
	bytes_moved(state);
}

std::string dd_file(void)
{
	const char *dir = getenv("BENCH_SWAP_DIR");
	return std::string(dir != nullptr ? dir : ".") + "/bench_swap.dd";
}

// dd's own time, as a child process, in the iteration's manual time.
bool run_dd(benchmark::State &state, const std::string &args)
{
	std::string cmd = "dd " + args + " bs=" + std::to_string(BLOCK) + " count=" + std::to_string(BLOCKS) +
	    " status=none";
	auto t0 = std::chrono::steady_clock::now();
	int rc = system(cmd.c_str());
	auto t1 = std::chrono::steady_clock::now();
	if (rc != 0) {
		state.SkipWithError(("dd failed: " + cmd).c_str());
		return false;
	}
	state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
	return true;
}

void BM_HostDdDirectWrite(benchmark::State &state)
{
	std::string f = dd_file();
	for (auto _ : state)
		if (!run_dd(state, "if=/dev/zero of=" + f + " oflag=direct conv=notrunc"))
			break;
	unlink(f.c_str());
	bytes_moved(state);
}

void BM_HostDdDirectRead(benchmark::State &state)
{
	std::string f = dd_file();
	std::string make = "dd if=/dev/zero of=" + f + " bs=" + std::to_string(BLOCK) + " count=" +
	    std::to_string(BLOCKS) + " status=none";
	if (system(make.c_str()) != 0) {
		state.SkipWithError("dd could not make its file");
		return;
	}
	for (auto _ : state)
		if (!run_dd(state, "if=" + f + " of=/dev/null iflag=direct"))
			break;
	unlink(f.c_str());
	bytes_moved(state);
}

BENCHMARK(BM_KernelSwapWrite)->Iterations(10);
BENCHMARK(BM_HostDdDirectWrite)->Iterations(10)->UseManualTime();
BENCHMARK(BM_KernelSwapRead)->Iterations(10);
BENCHMARK(BM_HostDdDirectRead)->Iterations(10)->UseManualTime();

ratio_reporter reporter;

} // namespace

void kbench_configure(kbench_options &opts) { opts.reporter = &reporter; }

extern "C" void kbench_before_run(void) { kbench_swap_setup(NPAGES); }

// Goal: swap at least half dd's throughput each way.
extern "C" void kbench_after_run(void)
{
	printf("\nthroughput ratios (kernel / dd, higher is better):\n");
	reporter.rate_ratio("swap write, 64 KB runs", "BM_KernelSwapWrite/iterations:10",
	    "BM_HostDdDirectWrite/iterations:10/manual_time", 0.5);
	reporter.rate_ratio("swap read, 64 KB runs", "BM_KernelSwapRead/iterations:10",
	    "BM_HostDdDirectRead/iterations:10/manual_time", 0.5);
}
