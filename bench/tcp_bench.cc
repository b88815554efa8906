// TCP over the kernel's TAP device against Linux across a veth pair, in
// the same run (the namespaces of bench/inet_bed.h):
//   bulk out: sockets of build/kernel, driven by a host client through the
//         system-call bridge, write to Linux sockets that read and discard;
//         against Linux sockets writing to ones in namespace B;
//   bulk in: Linux sockets write to the kernel's, which the client reads;
//         against namespace B's writing to Linux sockets here;
//   each over 1 and over 64 connections, written or read in turn;
//   connect: a connection made, accepted and closed by the far end, and
//         closed, per iteration, against a Linux listener.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/inet_bed.h"
#include "bench/proc_cpu.h"
#include "tests/e2e/inet_sockets.h"

namespace {

constexpr size_t BULK = 1u << 20, CHUNK = 32768;
constexpr uint16_t SINK_PORT = 7010, ACCEPT_PORT = 7011, SOURCE_PORT = 7012;
constexpr int MANY = 64;
// The one connection's buffers are the largest the kernel takes, as an
// application asks for them: kern.ipc.maxsockbuf, then a step less until
// the reservation fits. Many connections share a total of that order.
// Linux's sockets autotune.
constexpr int32_t MANY_BUFFER = 64 * 1024, BUFFER_STEP = 64 * 1024;
// The goal: at least half of Linux's rate, so at most twice its time.
constexpr double GOAL = 2.0;

// Ends the writers of the connections into the benchmark's sockets (which
// outlive the bed: they end when their write fails).
std::atomic<bool> sources_stop{false};

// Writes to a connection until it fails or the sources stop.
void source(int c)
{
	std::vector<char> b(CHUNK, 's');
	while (!sources_stop && write(c, b.data(), b.size()) > 0) {
	}
	close(c);
}

// Accepts connections on a listening socket until stopped: reads each to
// its end on a thread of its own (sink), or closes it at once (acceptor).
struct server_thread {
	enum mode_t { SINK, ACCEPTOR } mode;
	int fd;
	std::atomic<bool> stop{false};
	std::thread t;
	server_thread(int f, mode_t m) : mode(m), fd(f), t([this] { run(); }) {}
	void run()
	{
		listen(fd, 256);
		while (!stop) {
			pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			int c = accept(fd, nullptr, nullptr);
			if (c < 0)
				continue;
			if (mode == ACCEPTOR)
				close(c);
			else
				std::thread(sink, c).detach();
		}
	}
	static void sink(int c)
	{
		std::vector<char> b(1 << 16);
		while (read(c, b.data(), b.size()) > 0) {
		}
		close(c);
	}
	~server_thread()
	{
		stop = true;
		t.join();
		close(fd);
	}
};

// A Linux socket of namespace ns (-1: this one) connected to addr:port.
int host_connect(int ns, const char *addr, uint16_t port)
{
	int fd = inet_bed::socket_in(ns, SOCK_STREAM);
	sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_port = htons(port);
	inet_pton(AF_INET, addr, &to.sin_addr);
	if (fd >= 0 && connect(fd, (sockaddr *)&to, sizeof(to)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// Connections written (out) or read (in) by the benchmark, each side's.
struct conns {
	std::vector<int> k_out, h_out, k_in, h_in;
};

struct tcp_bed : inet_bed {
	conns one, many;
	std::unique_ptr<server_thread> ksink, hsink, kacc, hacc;
	int k_listen = -1, h_listen = -1;

	int32_t buffer = 0;      // the one connection's, as set

	tcp_bed() : inet_bed("tcp") {}
	bool size_buffers(int fd, int32_t size)
	{
		return inet_sockets::so_setint(c, fd, sysabi::SYS_SOL_SOCKET, sysabi::SYS_SO_SNDBUF, size) == 0 &&
		       inet_sockets::so_setint(c, fd, sysabi::SYS_SOL_SOCKET, sysabi::SYS_SO_RCVBUF, size) == 0;
	}
	// The largest size both buffers of a new socket take.
	int32_t largest_buffer()
	{
		uint32_t max = 0, len = sizeof(max);
		if (tnpe2e::sysctl_io(c, "kern.ipc.maxsockbuf", &max, &len, nullptr, 0) != 0 || len != sizeof(max))
			return -1;
		int fd = inet_sockets::so_socket(c, sysabi::SYS_SOCK_STREAM, 0);
		if (fd < 0)
			return -1;
		int32_t size = (int32_t)std::min<uint32_t>(max, INT32_MAX);
		while (size > BUFFER_STEP && !size_buffers(fd, size))
			size -= BUFFER_STEP;
		inet_sockets::so_close(c, fd);
		return size;
	}
	int kernel_accept(int ls)
	{
		uint32_t len = 16;
		inet_sockets::sin4 from;
		libsyscall::result r = c.call(sysabi::CALL_accept, {libsyscall::arg::value_of((uint32_t)ls),
		    libsyscall::arg::out(&from, 16), libsyscall::arg::inout(&len, 4)});
		return r.error != 0 ? -1 : (int)r.rv0;
	}
	// n connections each way for both sides; the kernel's with buffers of
	// size (a listener's are its connections').
	bool open_conns(conns &cs, int n, int32_t size)
	{
		for (int i = 0; i < n; i++) {
			int fd = inet_sockets::so_socket(c, sysabi::SYS_SOCK_STREAM, 0);
			if (fd < 0)
				return false;
			size_buffers(fd, size);
			if (inet_sockets::so_connect(c, fd, inet_sockets::sin_of("192.0.2.2", SINK_PORT)) != 0)
				return false;
			cs.k_out.push_back(fd);
			int h = host_connect(-1, "198.51.100.1", SINK_PORT);
			if (h < 0)
				return false;
			cs.h_out.push_back(h);
		}
		int kls = inet_sockets::so_socket(c, sysabi::SYS_SOCK_STREAM, 0);
		inet_sockets::sin4 me = inet_sockets::sin_of("192.0.2.1", (uint16_t)(SOURCE_PORT + (n > 1)));
		if (kls < 0)
			return false;
		size_buffers(kls, size);
		if (inet_sockets::so_bind(c, kls, &me) != 0 ||
		    c.call(sysabi::CALL_listen, {libsyscall::arg::value_of((uint32_t)kls), libsyscall::arg::value_of(128)})
		            .error != 0)
			return false;
		for (int i = 0; i < n; i++) {
			// Linux's end writes from its own thread from the start.
			int h = host_connect(-1, "192.0.2.1", (uint16_t)(SOURCE_PORT + (n > 1)));
			if (h < 0)
				return false;
			std::thread(source, h).detach();
			int fd = kernel_accept(kls);
			if (fd < 0)
				return false;
			cs.k_in.push_back(fd);
			h = host_connect(ns_b, "198.51.100.2", SOURCE_PORT);
			int a = h < 0 ? -1 : accept(h_listen, nullptr, nullptr);
			if (a < 0)
				return false;
			std::thread(source, h).detach();
			cs.h_in.push_back(a);
		}
		inet_sockets::so_close(c, kls);
		return true;
	}
	bool up()
	{
		if (!inet_bed::up())
			return false;
		int s1 = linux_socket(-1, SOCK_STREAM, "192.0.2.2", SINK_PORT);
		int s2 = linux_socket(ns_b, SOCK_STREAM, "198.51.100.1", SINK_PORT);
		int a1 = linux_socket(-1, SOCK_STREAM, "192.0.2.2", ACCEPT_PORT);
		int a2 = linux_socket(ns_b, SOCK_STREAM, "198.51.100.1", ACCEPT_PORT);
		h_listen = linux_socket(-1, SOCK_STREAM, "198.51.100.2", SOURCE_PORT);
		if (s1 < 0 || s2 < 0 || a1 < 0 || a2 < 0 || h_listen < 0 || listen(h_listen, 128) != 0) {
			why = "the Linux sockets could not be made";
			return false;
		}
		ksink = std::make_unique<server_thread>(s1, server_thread::SINK);
		hsink = std::make_unique<server_thread>(s2, server_thread::SINK);
		kacc = std::make_unique<server_thread>(a1, server_thread::ACCEPTOR);
		hacc = std::make_unique<server_thread>(a2, server_thread::ACCEPTOR);
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		if ((buffer = largest_buffer()) <= 0) {
			why = "kern.ipc.maxsockbuf could not be read";
			return false;
		}
		if (!open_conns(one, 1, buffer) || !open_conns(many, MANY, MANY_BUFFER)) {
			why = "the connections could not be made: " + k->console();
			return false;
		}
		return true;
	}
	~tcp_bed()
	{
		sources_stop = true;
		for (conns *cs : {&one, &many}) {
			for (int fd : cs->k_out)
				inet_sockets::so_close(c, fd);
			for (int fd : cs->k_in)
				inet_sockets::so_close(c, fd);
			for (int fd : cs->h_out)
				close(fd);
			for (int fd : cs->h_in)
				close(fd);
		}
		if (h_listen >= 0)
			close(h_listen);
		kacc.reset();
		hacc.reset();
		ksink.reset();
		hsink.reset();
	}
};

tcp_bed *bed;
const std::vector<char> block(CHUNK, 't');
std::vector<char> sink_block(CHUNK);
// Bridge calls made by the transfers: each is a hand-off to the kernel's
// processor and back.
uint64_t bridge_calls;

// BULK a connection, a chunk a connection in turn; false on a failure.
bool kernel_out(const std::vector<int> &fds)
{
	for (size_t done = 0; done < BULK;) {
		size_t step = 0;
		for (int fd : fds) {
			libsyscall::result r = bed->c.call(sysabi::CALL_write, {libsyscall::arg::value_of((uint32_t)fd),
			    libsyscall::arg::in(block.data(), CHUNK), libsyscall::arg::value_of((uint32_t)CHUNK)});
			bridge_calls++;
			if (r.error != 0)
				return false;
			step = r.rv0;
		}
		done += step;
	}
	return true;
}

bool host_out(const std::vector<int> &fds)
{
	for (size_t done = 0; done < BULK;) {
		ssize_t n = 0;
		for (int fd : fds)
			if ((n = write(fd, block.data(), CHUNK)) <= 0)
				return false;
		done += (size_t)n;
	}
	return true;
}

// BULK times the connections read, whatever each has in turn.
bool kernel_in(const std::vector<int> &fds)
{
	for (size_t done = 0; done < BULK * fds.size();)
		for (int fd : fds) {
			libsyscall::result r = bed->c.call(sysabi::CALL_read, {libsyscall::arg::value_of((uint32_t)fd),
			    libsyscall::arg::out(sink_block.data(), CHUNK), libsyscall::arg::value_of((uint32_t)CHUNK)});
			bridge_calls++;
			if (r.error != 0 || r.rv0 == 0)
				return false;
			done += r.rv0;
		}
	return true;
}

bool host_in(const std::vector<int> &fds)
{
	for (size_t done = 0; done < BULK * fds.size();)
		for (int fd : fds) {
			ssize_t n = read(fd, sink_block.data(), CHUNK);
			if (n <= 0)
				return false;
			done += (size_t)n;
		}
	return true;
}

// The set-up is the client's connect, then the end of the connection the
// far end accepted and closed: both sides wait for their acceptor alike,
// and no backlog fills behind a slow one.
bool kernel_connect()
{
	int fd = inet_sockets::so_socket(bed->c, sysabi::SYS_SOCK_STREAM, 0);
	if (fd < 0)
		return false;
	bool ok = inet_sockets::so_connect(bed->c, fd, inet_sockets::sin_of("192.0.2.2", ACCEPT_PORT)) == 0;
	char b;
	ok = ok && bed->c.call(sysabi::CALL_read, {libsyscall::arg::value_of((uint32_t)fd), libsyscall::arg::out(&b, 1),
	                            libsyscall::arg::value_of(1)})
	                   .rv0 == 0;
	inet_sockets::so_close(bed->c, fd);
	return ok;
}

bool host_connect_once()
{
	int fd = host_connect(-1, "198.51.100.1", ACCEPT_PORT);
	if (fd < 0)
		return false;
	char b;
	bool ok = read(fd, &b, 1) == 0;
	close(fd);
	return ok;
}

using bulk_fn = bool (*)(const std::vector<int> &);

void bulk(benchmark::State &state, bulk_fn one, std::vector<int> conns::*which, bool many)
{
	if (bed == nullptr) {
		state.SkipWithError("the namespaces are not up");
		return;
	}
	const std::vector<int> &fds = (many ? bed->many : bed->one).*which;
	double cpu0 = proc_cpu_seconds(bed->k->pid), busy0 = kernel_busy_seconds(bed->c);
	uint64_t calls0 = bridge_calls;
	for (auto _ : state)
		if (!one(fds)) {
			state.SkipWithError("a transfer failed");
			return;
		}
	state.SetBytesProcessed((int64_t)(state.iterations() * BULK * fds.size()));
	// The kernel process's processor time a megabyte (all its threads):
	// where it goes does not hang on the host's load as the elapsed time does.
	double mb = (double)state.iterations() * (double)fds.size();
	state.counters["kernel_cpu_us_per_MB"] = (proc_cpu_seconds(bed->k->pid) - cpu0) * 1e6 / mb;
	// The simulated processor's share, without its idle spinning.
	state.counters["kernel_busy_us_per_MB"] = (kernel_busy_seconds(bed->c) - busy0) * 1e6 / mb;
	// Reads come back short when a connection has less than a chunk.
	if (bridge_calls != calls0)
		state.counters["calls_per_MB"] = (double)(bridge_calls - calls0) / mb;
}

void setups(benchmark::State &state, bool (*one)())
{
	if (bed == nullptr) {
		state.SkipWithError("the namespaces are not up");
		return;
	}
	uint64_t failed = 0;
	for (auto _ : state)
		if (!one())
			failed++;
	state.SetItemsProcessed((int64_t)(state.iterations() - failed));
	state.counters["failed"] = (double)failed;
}

} // namespace

int main(int argc, char **argv)
{
	tcp_bed b;
	if (int rc = bed_start(&argc, argv, b, "bench_tcp"); rc >= 0)
		return rc;
	bed = &b;
	struct {
		const char *name;
		bulk_fn fn;
		std::vector<int> conns::*which;
	} runs[] = {
		{"BM_BridgeTcpBulkOut", kernel_out, &conns::k_out},
		{"BM_HostTcpBulkOut", host_out, &conns::h_out},
		{"BM_BridgeTcpBulkIn", kernel_in, &conns::k_in},
		{"BM_HostTcpBulkIn", host_in, &conns::h_in},
	};
	for (bool many : {false, true})
		for (auto &r : runs)
			benchmark::RegisterBenchmark((std::string(r.name) + (many ? "/64" : "/1")).c_str(), bulk, r.fn,
			    r.which, many)
			    ->UseRealTime();
	benchmark::RegisterBenchmark("BM_BridgeTcpConnect", setups, kernel_connect)->UseRealTime();
	benchmark::RegisterBenchmark("BM_HostTcpConnect", setups, host_connect_once)->UseRealTime();
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\nratios (the kernel's socket through the bridge / Linux sockets, time per unit, lower is better):\n");
	for (const char *n : {"1", "64"}) {
		std::string s = n;
		reporter.ratio(("TCP bulk out, " + s + " conn.").c_str(), "BM_BridgeTcpBulkOut/" + s + "/real_time",
		    "BM_HostTcpBulkOut/" + s + "/real_time", GOAL);
		reporter.ratio(("TCP bulk in, " + s + " conn.").c_str(), "BM_BridgeTcpBulkIn/" + s + "/real_time",
		    "BM_HostTcpBulkIn/" + s + "/real_time", GOAL);
	}
	// No goal: the set-up alone, as mended, kept in the summary.
	reporter.ratio_in_summary("TCP connection set-up", "BM_BridgeTcpConnect/real_time", "BM_HostTcpConnect/real_time");
	printf("the kernel's SO_SNDBUF and SO_RCVBUF: %d bytes over one connection, %d each over %d (Linux's sockets autotune)\n",
	    b.buffer, MANY_BUFFER, MANY);
	benchmark::Shutdown();
	bed = nullptr;
	return 0;
}
