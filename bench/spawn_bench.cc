// Fork, exec and wait: the ARM program /usr/tests/spawn on build/kernel
// (which times its own rounds) against the host running the same rounds
// with a small static program of its own. The two sides take turns, a host
// batch then a kernel batch, so that both see the same load; each side's
// figure is the median of its batches, per round.
#include <benchmark/benchmark.h>

#include <algorithm>

#include <cstdio>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

enum { SPAWN_TURNS = 5 };

double median(std::vector<unsigned long long> v)
{
	std::sort(v.begin(), v.end());
	return (double)v[v.size() / 2];
}

// The iteration's time is the kernel's median round; counters carry both
// sides' medians per round in nanoseconds.
void BM_ForkExecWaitTurns(benchmark::State &state)
{
	for (auto _ : state) {
		std::vector<unsigned long long> host, kern;
		for (int turn = 0; turn < SPAWN_TURNS; turn++) {
			unsigned long long h = 0, k = 0;
			if (!host_rounds(h)) {
				state.SkipWithError("the host's rounds failed");
				return;
			}
			if (!kernel_rounds(k)) {
				state.SkipWithError("no figures from /usr/tests/spawn (usr/ or libunicorn missing?)");
				return;
			}
			host.push_back(h);
			kern.push_back(k);
		}
		double kr = median(kern) / (double)SPAWN_ROUNDS, hr = median(host) / (double)SPAWN_ROUNDS;
		state.SetIterationTime(kr / 1e9);
		state.counters["kernel_ns"] = kr;
		state.counters["host_ns"] = hr;
	}
}
BENCHMARK(BM_ForkExecWaitTurns)->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\nratio (medians of %d turns each side, time a round: lower is better):\n", (int)SPAWN_TURNS);
	reporter.counter_ratio("fork, exec and wait", "BM_ForkExecWaitTurns/iterations:1/manual_time", "kernel_ns",
	    "host_ns", 4);
	benchmark::Shutdown();
	return 0;
}
