// Fork, exec and wait: the ARM program /usr/tests/spawn on build/kernel
// (which times its own rounds) against the host running the same rounds
// with a small static program of its own. Each iteration's time is one
// round's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_ratio.h"
#include "tests/e2e/kernel_process.h"
#include "usr/tests/spawn_loop.h"

namespace {

unsigned long long spawn_now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (unsigned long long)ts.tv_sec * 1000000000ull + (unsigned long long)ts.tv_nsec;
}

// The ARM program's rounds: false when its line is missing.
bool kernel_rounds(unsigned long long &ns)
{
	program_run r = run_kernel({ "--clock", "real", "--env", "init_path=/usr/tests/spawn" }, -1, 0, 300000);
	size_t at = r.out.find("spawn: ");
	int rounds = 0;
	return at != std::string::npos && sscanf(r.out.c_str() + at, "spawn: %d rounds in %llu ns", &rounds, &ns) == 2 &&
	    rounds == SPAWN_ROUNDS && ns > 0;
}

bool host_rounds(unsigned long long &ns)
{
	char *argv[] = { (char *)SPAWN_EXIT_BIN, nullptr }, *envp[] = { nullptr };
	unsigned long long t0 = spawn_now_ns();
	for (int i = 0; i < SPAWN_ROUNDS; i++) {
		pid_t pid = fork();
		if (pid == 0) {
			execve(SPAWN_EXIT_BIN, argv, envp);
			_exit(127);
		}
		int status = -1;
		if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0)
			return false;
	}
	ns = spawn_now_ns() - t0;
	return true;
}

template <typename Run> void per_round(benchmark::State &state, Run run, const char *missing)
{
	for (auto _ : state) {
		unsigned long long ns = 0;
		if (!run(ns)) {
			state.SkipWithError(missing);
			return;
		}
		state.SetIterationTime((double)ns / (double)SPAWN_ROUNDS / 1e9);
	}
}

void BM_ArmForkExecWait(benchmark::State &state)
{
	per_round(state, kernel_rounds, "no figures from /usr/tests/spawn (usr/ or libunicorn missing?)");
}
BENCHMARK(BM_ArmForkExecWait)->Iterations(3)->UseManualTime();
void BM_HostForkExecWait(benchmark::State &state) { per_round(state, host_rounds, "the host's rounds failed"); }
BENCHMARK(BM_HostForkExecWait)->Iterations(3)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\nratio (time a round: lower is better):\n");
	reporter.ratio("fork, exec and wait", "BM_ArmForkExecWait/iterations:3/manual_time",
	    "BM_HostForkExecWait/iterations:3/manual_time", 4);
	benchmark::Shutdown();
	return 0;
}
