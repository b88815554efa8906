// The system-call bridge's cost per call: a kernel booted on the real clock
// serves one client, which makes a null system call (getpid) and a 64-byte
// sysctl read (kern.ostype into a 64-byte buffer) through it, by its request
// ring (the library's way) and, for comparison, over the socket alone. The
// host doing the same jobs: getppid(), and pread of /proc/sys/kernel/ostype.
// And 64 KB through a local-domain stream pair against a host AF_UNIX pair.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include <sys/socket.h>

#include "bench/bench_ratio.h"
#include "sys/dev/sysbridge/sysbridge_wire.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;

namespace {

using namespace sysabi;

// BRIDGE_KERNEL names another kernel binary, so two builds can be timed in
// turns with one client.
const char *kernel_bin()
{
	const char *k = getenv("BRIDGE_KERNEL");
	return k != nullptr && *k != '\0' ? k : KERNEL_BIN;
}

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
			// stopped with SIGINT, which a background start ignores
			signal(SIGINT, SIG_DFL);
			int fd = open("/dev/null", O_WRONLY);
			dup2(fd, 1);
			dup2(fd, 2);
			execl(kernel_bin(), kernel_bin(), "--clock", "real", "--syscall-socket", sock.c_str(), (char *)nullptr);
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
	uint64_t calls = 0;
	for (auto _ : state) {
		libsyscall::result r = c.call(CALL_getpid, {});
		calls++;
		if (r.error != 0) {
			std::string why = "getpid through the bridge failed: error " + std::to_string(r.error) + " " +
			    c.transport_error() + " after " + std::to_string(calls) + " calls";
			state.SkipWithError(why.c_str());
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

// The benchmarks' own sessions besides the kernel's first: the socket
// client's and the many clients'.
libsyscall::conn sock_client;
libsyscall::conn pool[64];

// The same over the socket alone: the fallback for calls too big for the
// ring.
void BM_BridgeGetpidSocket(benchmark::State &state)
{
	if (connected(state, sock_client, false))
		getpid_loop(state, sock_client);
}
BENCHMARK(BM_BridgeGetpidSocket)->UseRealTime();

// Calls per second with n clients calling at once, each on a session of
// its own (the rate is the sum over the clients).
void BM_BridgeGetpidClients(benchmark::State &state)
{
	libsyscall::conn &c = pool[state.thread_index()];
	if (connected(state, c, true))
		getpid_loop(state, c);
}
BENCHMARK(BM_BridgeGetpidClients)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Threads(16)
    ->Threads(64)
    ->UseRealTime();

// The same with n client processes of one thread each: a client's library
// sees only its own process's calling threads, so what many clients call
// at once across processes is the kernel's to say (the slice rule of
// host/sched_slice.h). Each child calls for PROC_CALL_MS after all are
// connected, and reports its count on a pipe.
constexpr int PROC_CALL_MS = 1000;

void BM_BridgeGetpidProcs(benchmark::State &state)
{
	int n = (int)state.range(0);
	// The kernel serves 128 sessions: the pool's 64 idle ones and 64
	// processes took an idle session's slot, the first connection's, and
	// every benchmark after this one failed on it.
	for (libsyscall::conn &c : pool)
		c.close();
	sock_client.close();
	for (auto _ : state) {
		int go[2], done[2];
		if (pipe(go) != 0 || pipe(done) != 0) {
			state.SkipWithError("pipe");
			return;
		}
		std::vector<pid_t> kids;
		for (int i = 0; i < n; i++) {
			pid_t pid = fork();
			if (pid == 0) {
				prctl(PR_SET_PDEATHSIG, SIGKILL);
				close(go[1]);
				close(done[0]);
				libsyscall::conn c;
				std::string err;
				uint64_t calls = 0;
				bool ok = c.connect(kernel().sock, err) && c.call(CALL_getpid, {}).error == 0;
				// The go is the pipe's end: every child sees it at once.
				char b;
				if (read(go[0], &b, 1) < 0)
					_exit(1);
				auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(PROC_CALL_MS);
				while (ok && std::chrono::steady_clock::now() < end) {
					for (int k = 0; k < 64 && ok; k++)
						ok = c.call(CALL_getpid, {}).error == 0;
					calls += 64;
				}
				if (!ok)
					calls = 0;
				_exit(write(done[1], &calls, sizeof(calls)) == (ssize_t)sizeof(calls) ? 0 : 1);
			}
			if (pid > 0)
				kids.push_back(pid);
		}
		close(go[0]);
		close(done[1]);
		// Every child connected before any calls: the connects are not timed.
		std::this_thread::sleep_for(std::chrono::milliseconds(200 + 10 * n));
		close(go[1]);
		uint64_t total = 0, got;
		int reports = 0;
		while (read(done[0], &got, sizeof(got)) == (ssize_t)sizeof(got)) {
			total += got;
			reports += got != 0;
		}
		close(done[0]);
		for (pid_t pid : kids)
			waitpid(pid, nullptr, 0);
		if (reports != n) {
			state.SkipWithError("a client process failed");
			return;
		}
		state.counters["calls_per_s"] = (double)total * 1000.0 / PROC_CALL_MS;
	}
}
BENCHMARK(BM_BridgeGetpidProcs)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime();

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
			std::string why = "sysctl through the bridge failed: error " + std::to_string(r.error) + " " +
			    k.c.transport_error();
			state.SkipWithError(why.c_str());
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

// A call whose answer carries a large segment of real bytes (an in-out
// segment the call leaves as it came, none of them zero): as large as the
// ring's request room takes.
constexpr uint32_t BIG = SB_RING_REQ_CAP - 64;

void BM_BridgeBigReply(benchmark::State &state)
{
	bridge_kernel &k = kernel();
	std::vector<uint8_t> buf(BIG, 0x5a);
	for (auto _ : state) {
		libsyscall::result r = k.c.call(CALL_getpid, {arg::inout(buf.data(), BIG)});
		if (r.error != 0 || buf[BIG - 1] != 0x5a) {
			std::string why = "the large reply through the bridge failed: error " + std::to_string(r.error) +
			    " " + k.c.transport_error();
			state.SkipWithError(why.c_str());
			break;
		}
	}
	state.SetBytesProcessed((int64_t)state.iterations() * BIG);
}
BENCHMARK(BM_BridgeBigReply)->UseRealTime();

// A host AF_UNIX stream pair; false, the run skipped, when there is none.
bool host_pair(benchmark::State &state, int sv[2])
{
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0)
		return true;
	state.SkipWithError("no socketpair");
	return false;
}

// n bytes written at one end of a host pair and read whole at the other;
// false on a short write or a failed read.
bool host_move(int from, int to, const uint8_t *out, uint8_t *in, size_t n)
{
	if (write(from, out, n) != (ssize_t)n)
		return false;
	for (size_t got = 0; got < n;) {
		ssize_t r = read(to, in + got, n - got);
		if (r <= 0)
			return false;
		got += (size_t)r;
	}
	return true;
}

// The host's own floor for the socket path: a request of a null call's
// size and a reply of its size through an AF_UNIX stream, both ends
// spinning on non-blocking reads as the client and the watching processor
// do (no wake-ups).
void BM_HostUnixRoundTrip(benchmark::State &state)
{
	int sv[2];
	if (!host_pair(state, sv))
		return;
	constexpr size_t REQ = 20, REP = SB_REPLY_HDRLEN;
	std::atomic<bool> stop{false};
	std::thread server([&] {
		uint8_t b[64] = {};
		size_t got = 0;
		while (!stop.load(std::memory_order_relaxed)) {
			ssize_t n = recv(sv[1], b, REQ - got, MSG_DONTWAIT);
			if (n > 0 && (got += (size_t)n) == REQ) {
				got = 0;
				if (send(sv[1], b, REP, MSG_NOSIGNAL) != (ssize_t)REP)
					break;
			}
		}
	});
	uint8_t req[REQ] = {1}, rep[REP];
	for (auto _ : state) {
		if (send(sv[0], req, REQ, MSG_NOSIGNAL) != (ssize_t)REQ) {
			state.SkipWithError("short send");
			break;
		}
		for (size_t got = 0; got < REP;) {
			ssize_t n = recv(sv[0], rep + got, REP - got, MSG_DONTWAIT);
			if (n == 0 || (n < 0 && errno != EAGAIN))
				break;
			got += n > 0 ? (size_t)n : 0;
		}
	}
	stop = true;
	server.join();
	close(sv[0]);
	close(sv[1]);
}
BENCHMARK(BM_HostUnixRoundTrip)->UseRealTime();

// The host moving the same bytes through an AF_UNIX stream: written at one
// end, read at the other.
void BM_HostUnixBigRead(benchmark::State &state)
{
	int sv[2];
	if (!host_pair(state, sv))
		return;
	int sz = 4 << 20;
	setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
	setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
	std::vector<uint8_t> out(BIG, 0x5a), in(BIG);
	for (auto _ : state) {
		if (!host_move(sv[0], sv[1], out.data(), in.data(), BIG)) {
			state.SkipWithError("short write or read");
			break;
		}
		benchmark::DoNotOptimize(in[BIG - 1]);
	}
	close(sv[0]);
	close(sv[1]);
	state.SetBytesProcessed((int64_t)state.iterations() * BIG);
}
BENCHMARK(BM_HostUnixBigRead)->UseRealTime();

// 64 KB through a local-domain stream pair in the kernel, written and read
// 8 KB at a time through the bridge (the family's buffers hold 8 KB),
// against a host AF_UNIX stream pair moving the same bytes the same way.
constexpr uint32_t LOCAL_TOTAL = 65536, LOCAL_CHUNK = 8192;

void BM_BridgeLocalStream64K(benchmark::State &state)
{
	bridge_kernel &k = kernel();
	uint8_t sv[8] = {};
	if (k.c.call(CALL_socketpair, {arg::value_of(SYS_AF_LOCAL), arg::value_of(SYS_SOCK_STREAM), arg::value_of(0),
					  arg::out(sv, 8)})
		.error != 0) {
		std::string why = "no local socket pair: " + k.c.transport_error();
		state.SkipWithError(why.c_str());
		return;
	}
	uint32_t a = sv[0] | sv[1] << 8 | sv[2] << 16 | (uint32_t)sv[3] << 24;
	uint32_t b = sv[4] | sv[5] << 8 | sv[6] << 16 | (uint32_t)sv[7] << 24;
	std::vector<uint8_t> out(LOCAL_TOTAL), in(LOCAL_TOTAL);
	for (uint32_t i = 0; i < LOCAL_TOTAL; i++)
		out[i] = (uint8_t)(i * 7 + 1);
	for (auto _ : state) {
		bool ok = true;
		for (uint32_t off = 0; off < LOCAL_TOTAL && ok; off += LOCAL_CHUNK) {
			libsyscall::result w = k.c.call(CALL_write,
			    {arg::value_of(a), arg::in(out.data() + off, LOCAL_CHUNK), arg::value_of(LOCAL_CHUNK)});
			ok = w.error == 0 && w.rv0 == LOCAL_CHUNK;
			for (uint32_t got = 0; got < LOCAL_CHUNK && ok;) {
				libsyscall::result r = k.c.call(CALL_read, {arg::value_of(b),
				    arg::out(in.data() + off + got, LOCAL_CHUNK - got), arg::value_of(LOCAL_CHUNK - got)});
				ok = r.error == 0 && r.rv0 > 0;
				got += ok ? (uint32_t)r.rv0 : 0;
			}
		}
		if (!ok || in != out) {
			state.SkipWithError("bytes lost or changed through the bridge");
			break;
		}
	}
	k.c.call(CALL_close, {arg::value_of(a)});
	k.c.call(CALL_close, {arg::value_of(b)});
	state.SetBytesProcessed((int64_t)state.iterations() * LOCAL_TOTAL);
}
BENCHMARK(BM_BridgeLocalStream64K)->UseRealTime();

void BM_HostUnixStream64K(benchmark::State &state)
{
	int sv[2];
	if (!host_pair(state, sv))
		return;
	std::vector<uint8_t> out(LOCAL_TOTAL), in(LOCAL_TOTAL);
	for (uint32_t i = 0; i < LOCAL_TOTAL; i++)
		out[i] = (uint8_t)(i * 7 + 1);
	for (auto _ : state) {
		bool ok = true;
		for (uint32_t off = 0; off < LOCAL_TOTAL && ok; off += LOCAL_CHUNK)
			ok = host_move(sv[0], sv[1], out.data() + off, in.data() + off, LOCAL_CHUNK);
		if (!ok || in != out) {
			state.SkipWithError("bytes lost or changed");
			break;
		}
	}
	close(sv[0]);
	close(sv[1]);
	state.SetBytesProcessed((int64_t)state.iterations() * LOCAL_TOTAL);
}
BENCHMARK(BM_HostUnixStream64K)->UseRealTime();

} // namespace

// Goals: the socket path within ten times the ring; a call with a large
// real reply within five times the host's AF_UNIX read of the same bytes;
// a null call no dearer than the host's getppid; 2 to 64 clients together
// at least as many calls per second as one.
int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	// Started here, by the main thread: the kernel dies with the thread
	// that made it (PR_SET_PDEATHSIG), and a benchmark's threads end with
	// each run.
	if (!kernel().c.connected()) {
		fprintf(stderr, "bench_bridge: the kernel did not come up\n");
		return 1;
	}
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\nratios (times: lower is better; calls/s: higher is better):\n");
	reporter.ratio("null call", "BM_BridgeGetpid/real_time", "BM_HostGetppid/real_time", 1.0);
	reporter.ratio("64-byte sysctl read", "BM_BridgeSysctl64/real_time", "BM_HostProcSysRead64/real_time");
	reporter.ratio("null call, socket / ring", "BM_BridgeGetpidSocket/real_time", "BM_BridgeGetpid/real_time", 10.0);
	reporter.ratio("null call, socket / AF_UNIX", "BM_BridgeGetpidSocket/real_time", "BM_HostUnixRoundTrip/real_time");
	reporter.ratio("large reply / AF_UNIX", "BM_BridgeBigReply/real_time", "BM_HostUnixBigRead/real_time", 5.0);
	reporter.ratio("64 KB local stream / AF_UNIX", "BM_BridgeLocalStream64K/real_time",
	    "BM_HostUnixStream64K/real_time");
	// Calls per second of n clients together against one client's.
	double one = reporter.ns("BM_BridgeGetpidClients/real_time/threads:1", "calls_per_s");
	for (int n : {2, 4, 8, 16, 64}) {
		double r = reporter.ns("BM_BridgeGetpidClients/real_time/threads:" + std::to_string(n), "calls_per_s");
		std::string what = "calls/s, " + std::to_string(n) + " clients / 1";
		if (one <= 0 || r < 0) {
			printf("  calls/s, %2d clients / 1            no figures\n", n);
			bench_goal(what.c_str(), -1, 1.0, true);
			continue;
		}
		printf("  calls/s, %2d clients / 1            %9.0f / %9.0f = %6.2f", n, r, one, r / one);
		bench_goal(what.c_str(), r / one, 1.0, true);
		printf("\n");
	}
	// The same for client processes of one thread each.
	double one_proc = reporter.ns("BM_BridgeGetpidProcs/1/iterations:1/real_time", "calls_per_s");
	for (int n : {16, 64}) {
		double r = reporter.ns("BM_BridgeGetpidProcs/" + std::to_string(n) + "/iterations:1/real_time", "calls_per_s");
		if (one_proc <= 0 || r < 0) {
			printf("  calls/s, %2d processes / 1          no figures\n", n);
			continue;
		}
		printf("  calls/s, %2d processes / 1          %9.0f / %9.0f = %6.2f", n, r, one_proc, r / one_proc);
		printf("  (goal: at least 1.0, %s)\n", r >= one_proc ? "met" : "missed");
	}
	benchmark::Shutdown();
	return 0;
}
