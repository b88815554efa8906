// Host processor time of an idle kernel: a kernel booted on the real clock
// at hz 1000 sits in its idle loop for a few seconds, then halts; its
// rusage against the wall time is the share of one core it used. The host
// doing the same job, a thread woken by a 1 ms periodic timer, is the
// reference.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host/machine.h"

namespace {

constexpr int IDLE_SECONDS = 3;

double cpu_seconds(const struct rusage &ru)
{
	return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
	    ru.ru_stime.tv_usec / 1e6;
}

// Processor time of every thread of a process so far, in seconds, from the
// scheduler's own nanosecond accounting.
double task_cpu_seconds(pid_t pid)
{
	double total = 0;
	char dir[64];
	snprintf(dir, sizeof(dir), "/proc/%d/task", (int)pid);
	DIR *d = opendir(dir);
	if (d == nullptr)
		return 0;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		char path[sizeof(dir) + sizeof(e->d_name) + sizeof("/schedstat")];
		snprintf(path, sizeof(path), "%s/%s/schedstat", dir, e->d_name);
		if (FILE *f = fopen(path, "r")) {
			unsigned long long ns = 0;
			if (fscanf(f, "%llu", &ns) == 1)
				total += (double)ns / 1e9;
			fclose(f);
		}
	}
	closedir(d);
	return total;
}

// Boot is left out: the share is measured from one second after start.
void BM_KernelIdleHz1000(benchmark::State &state)
{
	double cpu = 0, wall = 0, switches = 0, boot_cpu = 0;
	for (auto _ : state) {
		pid_t pid = fork();
		if (pid == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			// stopped with SIGINT, which a background start ignores
			signal(SIGINT, SIG_DFL);
			freopen("/dev/null", "w", stdout);
			host_boot_options opts;
			opts.virtual_clock = false;
			host_boot(opts);
		}
		std::this_thread::sleep_for(std::chrono::seconds(1));
		double c0 = task_cpu_seconds(pid);
		auto t0 = std::chrono::steady_clock::now();
		std::this_thread::sleep_for(std::chrono::seconds(IDLE_SECONDS));
		double c1 = task_cpu_seconds(pid);
		wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		cpu += c1 - c0;
		boot_cpu += c0;
		kill(pid, SIGINT);
		int st;
		struct rusage ru;
		wait4(pid, &st, 0, &ru);
		switches += (double)ru.ru_nvcsw + (double)ru.ru_nivcsw;
	}
	state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
	state.counters["boot_cpu_s"] = boot_cpu;
	// Host sleeps and wake-ups: about hz on an idle machine, whatever the
	// load of the host, where the processor share is noisy.
	state.counters["switches_per_s"] = switches / (wall + 1.0);
}
BENCHMARK(BM_KernelIdleHz1000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_HostTimerfd1ms(benchmark::State &state)
{
	double cpu = 0, wall = 0;
	for (auto _ : state) {
		struct rusage r0, r1;
		getrusage(RUSAGE_THREAD, &r0);
		auto t0 = std::chrono::steady_clock::now();
		int fd = timerfd_create(CLOCK_MONOTONIC, 0);
		struct itimerspec its = {{0, 1000000}, {0, 1000000}};
		timerfd_settime(fd, 0, &its, nullptr);
		uint64_t n, total = 0;
		while (total < (uint64_t)IDLE_SECONDS * 1000 && read(fd, &n, sizeof(n)) == sizeof(n))
			total += n;
		close(fd);
		getrusage(RUSAGE_THREAD, &r1);
		wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		cpu += cpu_seconds(r1) - cpu_seconds(r0);
	}
	state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
}
BENCHMARK(BM_HostTimerfd1ms)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
	host_fix_address_space(argc, argv);
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
