// Page faults per page: the ARM program /usr/tests/faults on build/kernel
// (which times its own touch loop) against the host's process running the
// same loop over its own fresh pages, zero-fill first, then copy-on-write
// with a fork child holding the pages. Each iteration's time is one page's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_ratio.h"
#include "tests/e2e/kernel_process.h"
#include "usr/tests/fault_loop.h"

namespace {

constexpr double PAGES = (double)FAULT_PAGES * (double)FAULT_ROUNDS;

struct fault_figures {
	unsigned long long zfod_ns, cow_ns;
};

// The figures of a "faults: ..." line: false when out has none.
bool figures(const std::string &out, fault_figures &f)
{
	size_t at = out.find("faults: ");
	int pages = 0, rounds = 0;
	return at != std::string::npos &&
	    sscanf(out.c_str() + at, "faults: %d pages %d rounds: zero-fill %llu ns, copy-on-write %llu ns", &pages,
		&rounds, &f.zfod_ns, &f.cow_ns) == 4 &&
	    pages == FAULT_PAGES && rounds == FAULT_ROUNDS && f.zfod_ns > 0 && f.cow_ns > 0;
}

unsigned long long now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (unsigned long long)ts.tv_sec * 1000000000ull + (unsigned long long)ts.tv_nsec;
}

// The ARM program's rounds on the host: the same loop, the host's faults.
bool host_figures(fault_figures &f)
{
	f = {0, 0};
	const size_t len = (size_t)FAULT_PAGES * FAULT_PAGE;
	for (int r = 0; r < FAULT_ROUNDS; r++) {
		auto *mem = (volatile uint8_t *)mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		int fd[2];
		if (mem == MAP_FAILED || pipe(fd) != 0)
			return false;
		unsigned long long t0 = now_ns();
		fault_touch(mem, FAULT_PAGES, 1);
		unsigned long long t1 = now_ns();
		pid_t pid = fork();
		if (pid == 0) {
			char c;
			close(fd[1]);
			(void)!read(fd[0], &c, 1);
			_exit(0);
		}
		unsigned long long t2 = now_ns();
		fault_touch(mem, FAULT_PAGES, 2);
		unsigned long long t3 = now_ns();
		close(fd[0]);
		close(fd[1]);
		int status = 0;
		waitpid(pid, &status, 0);
		munmap((void *)mem, len);
		f.zfod_ns += t1 - t0;
		f.cow_ns += t3 - t2;
	}
	return true;
}

template <typename Run> void per_page(benchmark::State &state, Run run, bool cow, const char *missing)
{
	for (auto _ : state) {
		fault_figures f{};
		if (!run(f)) {
			state.SkipWithError(missing);
			return;
		}
		state.SetIterationTime((double)(cow ? f.cow_ns : f.zfod_ns) / PAGES / 1e9);
	}
}

bool kernel_figures(fault_figures &f)
{
	program_run r = run_kernel({ "--clock", "real", "--env", "init_path=/usr/tests/faults" }, -1, 0, 300000);
	return figures(r.out, f);
}

const char *const NO_ARM = "no figures from /usr/tests/faults (usr/ or libunicorn missing?)";

void BM_ArmZeroFillFault(benchmark::State &state) { per_page(state, kernel_figures, false, NO_ARM); }
BENCHMARK(BM_ArmZeroFillFault)->Iterations(3)->UseManualTime();
void BM_HostZeroFillFault(benchmark::State &state) { per_page(state, host_figures, false, "no host memory"); }
BENCHMARK(BM_HostZeroFillFault)->Iterations(3)->UseManualTime();
void BM_ArmCopyOnWriteFault(benchmark::State &state) { per_page(state, kernel_figures, true, NO_ARM); }
BENCHMARK(BM_ArmCopyOnWriteFault)->Iterations(3)->UseManualTime();
void BM_HostCopyOnWriteFault(benchmark::State &state) { per_page(state, host_figures, true, "no host memory"); }
BENCHMARK(BM_HostCopyOnWriteFault)->Iterations(3)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\nratio (time a page: lower is better):\n");
	reporter.ratio("zero-fill fault", "BM_ArmZeroFillFault/iterations:3/manual_time",
	    "BM_HostZeroFillFault/iterations:3/manual_time", 3);
	reporter.ratio("copy-on-write fault", "BM_ArmCopyOnWriteFault/iterations:3/manual_time",
	    "BM_HostCopyOnWriteFault/iterations:3/manual_time", 3);
	benchmark::Shutdown();
	return 0;
}
