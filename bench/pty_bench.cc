// Raw-mode throughput of a pseudo-terminal: an ARM program on build/kernel
// (usr/tests/ptybench) types 16 MB at a master in 4 KB writes and reads
// it on the slave, then writes 16 MB on the slave and reads it at the
// master, timing itself; against a host pair (posix_openpt) doing the
// same in one host process. Three kernel runs, three host runs, medians.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "tests/e2e/kernel_process.h"

namespace {

// Must match usr/tests/ptybench.c.
constexpr uint32_t stream_bytes = 16u << 20, chunk = 4096;

uint64_t host_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// One kernel run's figures, each direction; 0 for none.
struct arm_figures {
	unsigned long long to_slave = 0, to_master = 0;
};
std::vector<arm_figures> arm_runs;
std::string arm_missing;

arm_figures arm_run()
{
	kernel_run r = run_kernel({"--clock", "real", "--env", "init_path=/usr/tests/ptybench"}, -1, 0, 600000);
	arm_figures f;
	for (size_t at = r.out.find("ptybench: "); at != std::string::npos; at = r.out.find("ptybench: ", at + 1)) {
		unsigned bytes = 0;
		unsigned long long ns = 0;
		const char *line = r.out.c_str() + at;
		if (sscanf(line, "ptybench: raw to the slave %u bytes in %llu ns", &bytes, &ns) == 2 && bytes == stream_bytes)
			f.to_slave = ns;
		else if (sscanf(line, "ptybench: raw to the master %u bytes in %llu ns", &bytes, &ns) == 2 &&
			 bytes == stream_bytes)
			f.to_master = ns;
		else if (strncmp(line, "ptybench: failed", 16) == 0)
			arm_missing = std::string(line, r.out.find('\n', at) - at);
	}
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		arm_missing = "libunicorn missing (tools/install-deps.sh)";
	else if (r.out.find("ptybench: ") == std::string::npos && arm_missing.empty())
		arm_missing = "no figures from /usr/tests/ptybench (usr/ not built?)";
	return f;
}

void arm_job(benchmark::State &state, unsigned long long arm_figures::*job)
{
	static size_t repetition[2];
	size_t &i = repetition[job == &arm_figures::to_slave ? 0 : 1];
	for (auto _ : state) {
		while (arm_runs.size() <= i)
			arm_runs.push_back(arm_run());
		unsigned long long ns = arm_runs[i++].*job;
		if (ns == 0) {
			state.SkipWithError(arm_missing.empty() ? "no figure for this job" : arm_missing.c_str());
			return;
		}
		state.SetIterationTime((double)ns / 1e9);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * stream_bytes);
}

void BM_ArmPtyRawToSlave(benchmark::State &state) { arm_job(state, &arm_figures::to_slave); }
BENCHMARK(BM_ArmPtyRawToSlave)->Iterations(1)->Repetitions(3)->UseManualTime();
void BM_ArmPtyRawToMaster(benchmark::State &state) { arm_job(state, &arm_figures::to_master); }
BENCHMARK(BM_ArmPtyRawToMaster)->Iterations(1)->Repetitions(3)->UseManualTime();

// The host's pair in raw mode, both ends non-blocking, as the ARM program
// opens its own.
struct host_pty {
	int master = -1, slave = -1;
	bool ok = false;
	host_pty()
	{
		master = posix_openpt(O_RDWR | O_NOCTTY);
		if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
			return;
		slave = open(ptsname(master), O_RDWR | O_NOCTTY);
		struct termios t;
		if (slave < 0 || tcgetattr(slave, &t) != 0)
			return;
		cfmakeraw(&t);
		t.c_cc[VMIN] = 1;
		t.c_cc[VTIME] = 0;
		ok = tcsetattr(slave, TCSANOW, &t) == 0 && fcntl(master, F_SETFL, O_NONBLOCK) == 0 &&
		    fcntl(slave, F_SETFL, O_NONBLOCK) == 0;
	}
	~host_pty()
	{
		if (slave >= 0)
			close(slave);
		if (master >= 0)
			close(master);
	}
};

// The ARM program's loop: a write while less than a chunk is in flight,
// then a read; the nanoseconds for the whole stream, 0 on a failure.
uint64_t host_stream(int from, int to)
{
	static uint8_t out[chunk], in[chunk];
	for (uint32_t i = 0; i < chunk; i++)
		out[i] = (uint8_t)(i * 7);
	uint64_t t0 = host_ns();
	uint32_t sent = 0, got = 0;
	while (got < stream_bytes) {
		if (sent < stream_bytes && sent - got < chunk) {
			uint32_t at = sent % chunk;
			ssize_t n = write(from, out + at, chunk - at);
			if (n > 0)
				sent += (uint32_t)n;
			else if (errno != EAGAIN)
				return 0;
		}
		ssize_t r = read(to, in, chunk);
		if (r > 0) {
			if (in[0] != out[got % chunk] || in[r - 1] != out[(got + (uint32_t)r - 1) % chunk])
				return 0;
			got += (uint32_t)r;
		} else if (r == 0 || errno != EAGAIN)
			return 0;
	}
	return host_ns() - t0;
}

void host_job(benchmark::State &state, bool to_slave)
{
	for (auto _ : state) {
		host_pty p;
		uint64_t ns = p.ok ? (to_slave ? host_stream(p.master, p.slave) : host_stream(p.slave, p.master)) : 0;
		if (ns == 0) {
			state.SkipWithError("the host's pseudo-terminal stream failed");
			return;
		}
		state.SetIterationTime((double)ns / 1e9);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * stream_bytes);
}

void BM_HostPtyRawToSlave(benchmark::State &state) { host_job(state, true); }
BENCHMARK(BM_HostPtyRawToSlave)->Iterations(1)->Repetitions(3)->UseManualTime();
void BM_HostPtyRawToMaster(benchmark::State &state) { host_job(state, false); }
BENCHMARK(BM_HostPtyRawToMaster)->Iterations(1)->Repetitions(3)->UseManualTime();

} // namespace

// Goal: characters per second through the kernel's pseudo-terminal at
// least half the host pair's, each way.
int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\nratios (characters per second: higher is better):\n");
	reporter.rate_ratio("raw pty to the slave", "BM_ArmPtyRawToSlave/iterations:1/repeats:3/manual_time_median",
	    "BM_HostPtyRawToSlave/iterations:1/repeats:3/manual_time_median", 0.5);
	reporter.rate_ratio("raw pty to the master", "BM_ArmPtyRawToMaster/iterations:1/repeats:3/manual_time_median",
	    "BM_HostPtyRawToMaster/iterations:1/repeats:3/manual_time_median", 0.5);
	benchmark::Shutdown();
	return 0;
}
