// An ARM program's getppid loop, timed by the program itself on the real
// clock (build/kernel --env init_path=/usr/tests/getppid), against the
// host's getppid(): nanoseconds a call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "bench/bench_ratio.h"
#include "tests/e2e/kernel_process.h"

namespace {

// Each iteration starts a kernel, so the time comes from the line the program prints, which leaves
// start-up out.
void BM_ArmGetppid(benchmark::State &state)
{
	double s = -1;
	for (auto _ : state) {
		kernel_run r = run_kernel({"--clock", "real", "--env", "init_path=/usr/tests/getppid"}, -1, 0, 120000);
		size_t at = r.out.find("getppid: ");
		unsigned long calls = 0;
		unsigned long long total = 0;
		// A zero count is refused as well, since it divides the total below.
		if (at == std::string::npos ||
		    sscanf(r.out.c_str() + at, "getppid: %lu calls in %llu ns", &calls, &total) != 2 || calls == 0) {
			state.SkipWithError("no figures from /usr/tests/getppid (usr/ or libunicorn missing?)");
			return;
		}
		// Seconds a call: 1000000 calls in 250000000 ns give 2.5e-7.
		s = (double)total / (double)calls / 1e9;
		state.SetIterationTime((double)total / 1e9);
	}
	state.counters["s_per_call"] = s;
}
// One iteration keeps the library from repeating kernel runs to fill its minimum time.
BENCHMARK(BM_ArmGetppid)->Iterations(1)->UseManualTime();

void BM_HostGetppid(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(getppid());
	// Rate inverted is elapsed seconds over iterations, the same unit as the ARM counter.
	state.counters["s_per_call"] = benchmark::Counter((double)state.iterations(),
	    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HostGetppid)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\nratio (time a call: lower is better):\n");
	// The names carry the suffixes added by Iterations, UseManualTime and UseRealTime, so they
	// must change with those registrations.
	reporter.ratio("ARM getppid", "BM_ArmGetppid/iterations:1/manual_time", "BM_HostGetppid/real_time", 20, "s_per_call", 1e9);
	benchmark::Shutdown();
	return 0;
}
