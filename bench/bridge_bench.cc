// The system-call bridge's cost per call: a kernel booted on the real clock
// serves one client, which makes a null system call (getpid) and a 64-byte
// sysctl read (kern.ostype into a 64-byte buffer) through it, by its request
// ring (the library's way) and, for comparison, over the socket alone. The
// host doing the same jobs: getppid(), and pread of /proc/sys/kernel/ostype.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;

namespace {

using namespace sysabi;

struct bridge_kernel {
	pid_t pid = -1;
	std::string dir, sock;
	libsyscall::conn c;

	bool start()
	{
		char t[] = "/tmp/bench-bridge-XXXXXX";
		dir = mkdtemp(t);
		sock = dir + "/syscall.sock";
		pid = fork();
		if (pid == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			int fd = open("/dev/null", O_WRONLY);
			dup2(fd, 1);
			dup2(fd, 2);
			execl(KERNEL_BIN, KERNEL_BIN, "--clock", "real", "--syscall-socket", sock.c_str(), (char *)nullptr);
			_exit(127);
		}
		struct stat st;
		for (int i = 0; i < 1000 && stat(sock.c_str(), &st) != 0; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		std::string err;
		return c.connect(sock, err) && c.call(CALL_getpid, {}).error == 0;
	}

	~bridge_kernel()
	{
		c.close();
		if (pid > 0) {
			kill(pid, SIGINT);
			waitpid(pid, nullptr, 0);
		}
		if (!dir.empty())
			rmdir(dir.c_str());
	}
};

bridge_kernel &kernel()
{
	static bridge_kernel k;
	static bool up = k.start();
	(void)up;
	return k;
}

// getpid through c for as long as the benchmark runs.
void getpid_loop(benchmark::State &state, libsyscall::conn &c)
{
	for (auto _ : state) {
		libsyscall::result r = c.call(CALL_getpid, {});
		if (r.error != 0) {
			state.SkipWithError("getpid through the bridge failed");
			break;
		}
		benchmark::DoNotOptimize(r.rv0);
	}
	state.counters["calls_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

// A connection of the benchmark's own, made at its first use.
bool connected(benchmark::State &state, libsyscall::conn &c, bool ring)
{
	std::string err;
	if (c.connected())
		return true;
	c.use_ring(ring);
	if (!c.connect(kernel().sock, err)) {
		state.SkipWithError("cannot connect");
		return false;
	}
	return true;
}

void BM_BridgeGetpid(benchmark::State &state) { getpid_loop(state, kernel().c); }
BENCHMARK(BM_BridgeGetpid)->UseRealTime();

// The same over the socket alone: the fallback for calls too big for the
// ring.
void BM_BridgeGetpidSocket(benchmark::State &state)
{
	static libsyscall::conn c;
	if (connected(state, c, false))
		getpid_loop(state, c);
}
BENCHMARK(BM_BridgeGetpidSocket)->UseRealTime();

// Calls per second with n clients calling at once, each on a session of
// its own (the rate is the sum over the clients).
void BM_BridgeGetpidClients(benchmark::State &state)
{
	static libsyscall::conn pool[64];
	libsyscall::conn &c = pool[state.thread_index()];
	if (connected(state, c, true))
		getpid_loop(state, c);
}
BENCHMARK(BM_BridgeGetpidClients)->Threads(1)->Threads(2)->Threads(8)->Threads(64)->UseRealTime();

void BM_HostGetppid(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(getppid());
	state.counters["calls_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HostGetppid)->UseRealTime();

void BM_BridgeSysctl64(benchmark::State &state)
{
	bridge_kernel &k = kernel();
	const uint32_t oid[2] = {1, 1};      // kern.ostype
	char buf[64];
	for (auto _ : state) {
		uint8_t lenw[4] = {64, 0, 0, 0};
		libsyscall::result r = k.c.call(CALL___sysctl, {arg::in(oid, 8), arg::value_of(2), arg::out(buf, 64),
			arg::inout(lenw, 4), arg::value_of(0), arg::value_of(0)});
		if (r.error != 0) {
			state.SkipWithError("sysctl through the bridge failed");
			break;
		}
		benchmark::DoNotOptimize(buf[0]);
	}
	state.counters["calls_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BridgeSysctl64)->UseRealTime();

void BM_HostProcSysRead64(benchmark::State &state)
{
	int fd = open("/proc/sys/kernel/ostype", O_RDONLY);
	if (fd < 0) {
		state.SkipWithError("no /proc/sys/kernel/ostype");
		return;
	}
	char buf[64];
	for (auto _ : state)
		benchmark::DoNotOptimize(pread(fd, buf, sizeof(buf), 0));
	close(fd);
	state.counters["calls_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HostProcSysRead64)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
