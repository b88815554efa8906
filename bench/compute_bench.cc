// The compute loop of an ARM program on the kernel's processor emulator
// (build/kernel --env init_path=/usr/tests/compute) against the same loop
// built for Linux and run by qemu-arm -cpu arm926; each times itself and
// prints its check word, which must agree.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/bench_ratio.h"
#include "tests/e2e/kernel_process.h"

namespace {

std::string kernel_check, qemu_check;

// The figures of a "compute: ..." line: false when out has none.
bool figures(const std::string &out, unsigned long long &ns, std::string &check)
{
	size_t at = out.find("compute: ");
	int rounds = 0, bytes = 0;
	char word[16] = {};
	if (at == std::string::npos ||
	    sscanf(out.c_str() + at, "compute: %d rounds of %d bytes in %llu ns, check %15s", &rounds, &bytes, &ns,
		word) != 4 || ns == 0)
		return false;
	check = word;
	return true;
}

// Each iteration one run of the loop, timed by the run itself.
template <typename Run> void timed_runs(benchmark::State &state, Run run, std::string &check, const char *missing)
{
	for (auto _ : state) {
		program_run r = run();
		unsigned long long ns = 0;
		if (!figures(r.out, ns, check)) {
			state.SkipWithError(missing);
			return;
		}
		state.SetIterationTime((double)ns / 1e9);
	}
}

void BM_ArmCompute(benchmark::State &state)
{
	timed_runs(
	    state, [] { return run_kernel({ "--clock", "real", "--env", "init_path=/usr/tests/compute" }, -1, 0, 300000); },
	    kernel_check, "no figures from /usr/tests/compute (usr/ or libunicorn missing?)");
}
BENCHMARK(BM_ArmCompute)->Iterations(3)->UseManualTime();

void BM_QemuCompute(benchmark::State &state)
{
	timed_runs(
	    state, [] { return run_program("/usr/bin/qemu-arm", { "-cpu", "arm926", COMPUTE_LINUX_BIN }, -1, 0, 300000); },
	    qemu_check, "no figures from qemu-arm (qemu-user or arm-linux-gnueabi-gcc missing?)");
}
BENCHMARK(BM_QemuCompute)->Iterations(3)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\nratio (time of the loop: lower is better):\n");
	reporter.ratio("ARM compute loop", "BM_ArmCompute/iterations:3/manual_time",
	    "BM_QemuCompute/iterations:3/manual_time", 2);
	if (!kernel_check.empty() && kernel_check != qemu_check)
		printf("  the check words differ: %s on the kernel, %s under qemu-arm\n", kernel_check.c_str(),
		    qemu_check.c_str());
	benchmark::Shutdown();
	return kernel_check.empty() || kernel_check == qemu_check ? 0 : 1;
}
