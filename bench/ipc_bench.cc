// Pipe throughput between two ARM programs (a parent writing, its fork
// child reading) on build/kernel against a host pipe between two host
// processes, with 4 KB and 64 KB writes; and kevent with one ready pipe
// among 1,000 against the host's epoll_wait doing the same. The ARM side
// is /usr/tests/ipcbench (usr/tests/ipc_jobs.h), which times itself; each
// kernel run gives one figure of each job, and each job is repeated three
// times on both sides, the medians compared.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_ratio.h"
#include "tests/e2e/kernel_process.h"

namespace {

// Must match usr/tests/ipcbench.c: the stream's bytes, the rounds and the
// pipes of the event job.
constexpr uint32_t stream_bytes = 256u << 20;
constexpr int rounds = 100000, npipes = 1000;

uint64_t host_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// One kernel run's figures: the 4 KB and 64 KB streams and the event job;
// 0 for a job with no figure.
struct arm_figures {
	unsigned long long pipe4k = 0, pipe64k = 0, kevent = 0;
};
std::vector<arm_figures> arm_runs;
std::string arm_missing;

arm_figures arm_run()
{
	// 1,000 pipes take more descriptors and buffer space than a small
	// board's defaults give.
	kernel_run r = run_kernel({ "--clock", "real", "--env", "kern.maxfiles=4096", "--env",
				      "kern.ipc.maxpipekva=67108864", "--env", "init_path=/usr/tests/ipcbench" },
	    -1, 0, 600000);
	arm_figures f;
	for (size_t at = r.out.find("ipcbench: "); at != std::string::npos; at = r.out.find("ipcbench: ", at + 1)) {
		unsigned size = 0, bytes = 0;
		int pipes = 0, n = 0;
		unsigned long long ns = 0;
		const char *line = r.out.c_str() + at;
		if (sscanf(line, "ipcbench: pipe %u-byte writes: %u bytes in %llu ns", &size, &bytes, &ns) == 3 &&
		    bytes == stream_bytes)
			(size == 4096 ? f.pipe4k : f.pipe64k) = ns;
		else if (sscanf(line, "ipcbench: kevent 1 ready among %d: %d rounds in %llu ns", &pipes, &n, &ns) == 3 &&
			 pipes == npipes && n == rounds)
			f.kevent = ns;
		else if (strncmp(line, "ipcbench: failed", 16) == 0)
			arm_missing = std::string(line, r.out.find('\n', at) - at);
	}
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		arm_missing = "libunicorn missing (tools/install-deps.sh)";
	else if (r.out.find("ipcbench: ") == std::string::npos && arm_missing.empty())
		arm_missing = "no figures from /usr/tests/ipcbench (usr/ not built?)";
	return f;
}

// The figure of repetition i of a job, a kernel run being made when the
// job is the first to need run i.
unsigned long long arm_figure(size_t i, unsigned long long arm_figures::*job)
{
	while (arm_runs.size() <= i)
		arm_runs.push_back(arm_run());
	return arm_runs[i].*job;
}

void arm_job(benchmark::State &state, unsigned long long arm_figures::*job)
{
	static size_t repetition[3];
	size_t slot = job == &arm_figures::pipe4k ? 0 : job == &arm_figures::pipe64k ? 1 : 2;
	for (auto _ : state) {
		unsigned long long ns = arm_figure(repetition[slot]++, job);
		if (ns == 0) {
			state.SkipWithError(arm_missing.empty() ? "no figure for this job" : arm_missing.c_str());
			return;
		}
		state.SetIterationTime((double)ns / 1e9);
	}
}

void BM_ArmPipe(benchmark::State &state)
{
	arm_job(state, state.range(0) == 4096 ? &arm_figures::pipe4k : &arm_figures::pipe64k);
	state.SetBytesProcessed((int64_t)state.iterations() * stream_bytes);
}
BENCHMARK(BM_ArmPipe)->Arg(4096)->Arg(65536)->Iterations(1)->Repetitions(3)->UseManualTime();

void BM_ArmKevent(benchmark::State &state) { arm_job(state, &arm_figures::kevent); }
BENCHMARK(BM_ArmKevent)->Iterations(1)->Repetitions(3)->UseManualTime();

bool full(ssize_t (*op)(int, void *, size_t), int fd, void *buf, size_t len)
{
	for (size_t done = 0; done < len;) {
		ssize_t n = op(fd, (char *)buf + done, len - done);
		if (n <= 0)
			return false;
		done += (size_t)n;
	}
	return true;
}

ssize_t write_op(int fd, void *buf, size_t len) { return write(fd, buf, len); }

// The ARM program's stream: the parent writes in writes of size bytes, the
// child reads with reads of that size and answers a byte once it has all;
// the nanoseconds from the first write to the answer, 0 on a failure.
uint64_t host_stream(size_t size)
{
	int data[2], answer[2];
	if (pipe(data) != 0)
		return 0;
	if (pipe(answer) != 0) {
		close(data[0]);
		close(data[1]);
		return 0;
	}
	static char buf[65536];
	pid_t pid = fork();
	if (pid == 0) {
		close(data[1]);
		close(answer[0]);
		uint32_t got = 0;
		while (got < stream_bytes) {
			ssize_t n = read(data[0], buf, size);
			if (n <= 0)
				break;
			got += (uint32_t)n;
		}
		char ok = got == stream_bytes;
		_exit(write(answer[1], &ok, 1) == 1 ? 0 : 1);
	}
	close(data[0]);
	close(answer[1]);
	uint64_t ns = 0;
	if (pid > 0) {
		uint64_t t0 = host_ns();
		bool good = true;
		for (uint32_t sent = 0; sent < stream_bytes && good; sent += (uint32_t)size)
			good = full(write_op, data[1], buf, std::min<size_t>(size, stream_bytes - sent));
		char ok = 0;
		if (good && read(answer[0], &ok, 1) == 1 && ok == 1)
			ns = host_ns() - t0;
	}
	close(data[1]);
	close(answer[0]);
	if (pid > 0)
		waitpid(pid, nullptr, 0);
	return ns;
}

void BM_HostPipe(benchmark::State &state)
{
	for (auto _ : state) {
		uint64_t ns = host_stream((size_t)state.range(0));
		if (ns == 0) {
			state.SkipWithError("the host's pipe stream failed");
			return;
		}
		state.SetIterationTime((double)ns / 1e9);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * stream_bytes);
}
BENCHMARK(BM_HostPipe)->Arg(4096)->Arg(65536)->Iterations(1)->Repetitions(3)->UseManualTime();

// The ARM program's event job with epoll: a byte into the next pipe in
// turn, one epoll_wait that must return that pipe alone, the byte read.
uint64_t host_one_ready()
{
	rlimit rl;
	getrlimit(RLIMIT_NOFILE, &rl);
	if (rl.rlim_cur < 2 * npipes + 16 && rl.rlim_max >= 2 * npipes + 16) {
		rl.rlim_cur = 2 * npipes + 16;
		setrlimit(RLIMIT_NOFILE, &rl);
	}
	int ep = epoll_create1(0);
	std::vector<int> fds;
	bool good = ep >= 0;
	for (int i = 0; i < npipes && good; i++) {
		int p[2];
		good = pipe(p) == 0;
		if (!good)
			break;
		fds.push_back(p[0]);
		fds.push_back(p[1]);
		epoll_event e{};
		e.events = EPOLLIN;
		e.data.u32 = (uint32_t)i;
		good = epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &e) == 0;
	}
	uint64_t ns = 0;
	if (good) {
		uint64_t t0 = host_ns();
		for (int r = 0; r < rounds && good; r++) {
			int i = r % npipes;
			char c = (char)r;
			epoll_event ev[4];
			good = write(fds[2 * i + 1], &c, 1) == 1 && epoll_wait(ep, ev, 4, 0) == 1 && ev[0].data.u32 == (uint32_t)i &&
			       read(fds[2 * i], &c, 1) == 1 && c == (char)r;
		}
		if (good)
			ns = host_ns() - t0;
	}
	for (int fd : fds)
		close(fd);
	if (ep >= 0)
		close(ep);
	return ns;
}

void BM_HostEpoll(benchmark::State &state)
{
	for (auto _ : state) {
		uint64_t ns = host_one_ready();
		if (ns == 0) {
			state.SkipWithError("the host's epoll job failed (RLIMIT_NOFILE below 2,016?)");
			return;
		}
		state.SetIterationTime((double)ns / 1e9);
	}
}
BENCHMARK(BM_HostEpoll)->Iterations(1)->Repetitions(3)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	const char *rep = "/iterations:1/repeats:3/manual_time_median";
	printf("\nthroughput ratio (medians of three runs, the host's time over the kernel's: higher is better):\n");
	reporter.rate_ratio("pipe, 4096-byte writes", std::string("BM_ArmPipe/4096") + rep,
	    std::string("BM_HostPipe/4096") + rep, 0.5);
	reporter.rate_ratio("pipe, 65536-byte writes", std::string("BM_ArmPipe/65536") + rep,
	    std::string("BM_HostPipe/65536") + rep, 0.5);
	printf("ratio (medians of three runs, time of the job: lower is better):\n");
	reporter.ratio("kevent, 1 ready of 1000", std::string("BM_ArmKevent") + rep, std::string("BM_HostEpoll") + rep,
	    2);
	double load[3] = {};
	if (getloadavg(load, 3) > 0)
		printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
	benchmark::Shutdown();
	return 0;
}
