// TCP over the kernel's TAP device against Linux across a veth pair, in
// the same run (the namespaces of bench/inet_bed.h):
//   bulk: a socket of build/kernel, driven by a host client through the
//         system-call bridge, writes to a Linux socket that reads and
//         discards; against a Linux socket writing to one in namespace B;
//   connect: a connection made and closed per iteration, each against a
//         Linux listener that accepts and closes.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/inet_bed.h"
#include "tests/e2e/inet_sockets.h"

namespace {

constexpr size_t BULK = 1u << 20, CHUNK = 32768;
constexpr uint16_t SINK_PORT = 7010, ACCEPT_PORT = 7011;

// Accepts connections on a listening socket until stopped: reads each to
// its end (sink) or closes it at once (acceptor).
struct server_thread {
	int fd;
	bool sink;
	std::atomic<bool> stop{false};
	std::thread t;
	server_thread(int f, bool s) : fd(f), sink(s), t([this] { run(); }) {}
	void run()
	{
		listen(fd, 64);
		while (!stop) {
			pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			int c = accept(fd, nullptr, nullptr);
			if (c < 0)
				continue;
			if (sink) {
				// One connection at a time: read it to its end on a thread of
				// its own so that the next may be accepted.
				std::thread([c] {
					std::vector<char> b(1 << 16);
					while (read(c, b.data(), b.size()) > 0) {
					}
					close(c);
				}).detach();
			} else {
				close(c);
			}
		}
	}
	~server_thread()
	{
		stop = true;
		t.join();
		close(fd);
	}
};

struct tcp_bed : inet_bed {
	int kfd = -1;                    // the kernel's connection to the sink
	int hfd = -1;                    // a Linux connection across the veth pair
	std::unique_ptr<server_thread> ksink, hsink, kacc, hacc;

	tcp_bed() : inet_bed("tcp") {}
	bool up()
	{
		if (!inet_bed::up())
			return false;
		int s1 = linux_socket(-1, SOCK_STREAM, "192.0.2.2", SINK_PORT);
		int s2 = linux_socket(ns_b, SOCK_STREAM, "198.51.100.1", SINK_PORT);
		int a1 = linux_socket(-1, SOCK_STREAM, "192.0.2.2", ACCEPT_PORT);
		int a2 = linux_socket(ns_b, SOCK_STREAM, "198.51.100.1", ACCEPT_PORT);
		if (s1 < 0 || s2 < 0 || a1 < 0 || a2 < 0) {
			why = "the Linux sockets could not be made";
			return false;
		}
		ksink = std::make_unique<server_thread>(s1, true);
		hsink = std::make_unique<server_thread>(s2, true);
		kacc = std::make_unique<server_thread>(a1, false);
		hacc = std::make_unique<server_thread>(a2, false);
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		kfd = inet_sockets::so_socket(c, sysabi::SYS_SOCK_STREAM, 0);
		if (kfd < 0 || inet_sockets::so_connect(c, kfd, inet_sockets::sin_of("192.0.2.2", SINK_PORT)) != 0) {
			why = "the kernel could not connect: " + k->console();
			return false;
		}
		hfd = host_connect(SINK_PORT);
		if (hfd < 0) {
			why = "Linux could not connect across the veth pair";
			return false;
		}
		return true;
	}
	static int host_connect(uint16_t port)
	{
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_port = htons(port);
		inet_pton(AF_INET, "198.51.100.1", &to.sin_addr);
		if (fd >= 0 && connect(fd, (sockaddr *)&to, sizeof(to)) != 0) {
			close(fd);
			return -1;
		}
		return fd;
	}
	~tcp_bed()
	{
		if (kfd >= 0)
			inet_sockets::so_close(c, kfd);
		if (hfd >= 0)
			close(hfd);
		kacc.reset();
		hacc.reset();
		ksink.reset();
		hsink.reset();
	}
};

tcp_bed *bed;
const std::vector<char> block(CHUNK, 't');

bool kernel_bulk()
{
	for (size_t done = 0; done < BULK;) {
		libsyscall::result r = bed->c.call(sysabi::CALL_write, {libsyscall::arg::value_of((uint32_t)bed->kfd),
		    libsyscall::arg::in(block.data(), CHUNK), libsyscall::arg::value_of((uint32_t)CHUNK)});
		if (r.error != 0)
			return false;
		done += r.rv0;
	}
	return true;
}

bool host_bulk()
{
	for (size_t done = 0; done < BULK;) {
		ssize_t n = write(bed->hfd, block.data(), CHUNK);
		if (n <= 0)
			return false;
		done += (size_t)n;
	}
	return true;
}

bool kernel_connect()
{
	int fd = inet_sockets::so_socket(bed->c, sysabi::SYS_SOCK_STREAM, 0);
	if (fd < 0)
		return false;
	bool ok = inet_sockets::so_connect(bed->c, fd, inet_sockets::sin_of("192.0.2.2", ACCEPT_PORT)) == 0;
	inet_sockets::so_close(bed->c, fd);
	return ok;
}

bool host_connect()
{
	int fd = tcp_bed::host_connect(ACCEPT_PORT);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

void bulk(benchmark::State &state, bool (*one)())
{
	if (bed == nullptr) {
		state.SkipWithError("the namespaces are not up");
		return;
	}
	for (auto _ : state)
		if (!one()) {
			state.SkipWithError("a write failed");
			return;
		}
	state.SetBytesProcessed((int64_t)(state.iterations() * BULK));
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
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	tcp_bed b;
	if (!b.up()) {
		printf("bench_tcp: %s; skipped\n", b.why.c_str());
		return 0;
	}
	bed = &b;
	benchmark::RegisterBenchmark("BM_BridgeTcpBulk", bulk, kernel_bulk)->UseRealTime();
	benchmark::RegisterBenchmark("BM_HostTcpBulk", bulk, host_bulk)->UseRealTime();
	benchmark::RegisterBenchmark("BM_BridgeTcpConnect", setups, kernel_connect)->UseRealTime();
	benchmark::RegisterBenchmark("BM_HostTcpConnect", setups, host_connect)->UseRealTime();
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\nratios (the kernel's socket through the bridge / Linux sockets, time per unit, lower is better):\n");
	reporter.ratio("TCP bulk MiB", "BM_BridgeTcpBulk/real_time", "BM_HostTcpBulk/real_time");
	reporter.ratio("TCP connection set-up", "BM_BridgeTcpConnect/real_time", "BM_HostTcpConnect/real_time");
	benchmark::Shutdown();
	bed = nullptr;
	return 0;
}
