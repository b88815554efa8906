// UDP datagrams per second: a socket of build/kernel, driven by a host
// client through the system-call bridge, exchanging datagrams with a Linux
// socket over the kernel's TAP device, against two Linux sockets doing the
// same across a veth pair, measured in the same run:
//   namespace A: the kernel's "me0" on TAP "k4tap" (kernel 192.0.2.1, Linux
//                192.0.2.2) and veth "budp0" (198.51.100.2)
//   namespace B: veth "budp1" (198.51.100.1)
// A Linux echo socket answers each datagram (at 192.0.2.2 for the kernel,
// in namespace B for Linux). Both namespaces are made here and removed at
// the end; without them the benchmark says so and does nothing.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_ratio.h"
#include "bench/inet_bed.h"
#include "tests/e2e/inet_sockets.h"
#include "tests/e2e/kernel_process.h"

namespace {

constexpr int PAYLOAD = 64;
constexpr int WAIT_MS = 200;   // silence after which a datagram is lost
constexpr uint16_t ECHO_PORT = 7007, KERNEL_PORT = 5007;

// Sends every datagram back to where it came from until stopped.
struct echo_thread {
	int fd;
	std::atomic<bool> stop{false};
	std::thread t;
	explicit echo_thread(int f) : fd(f), t([this] { run(); }) {}
	void run()
	{
		char b[2048];
		while (!stop) {
			pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			sockaddr_in from;
			socklen_t fl = sizeof(from);
			ssize_t n = recvfrom(fd, b, sizeof(b), 0, (sockaddr *)&from, &fl);
			if (n > 0)
				sendto(fd, b, (size_t)n, 0, (sockaddr *)&from, fl);
		}
	}
	~echo_thread()
	{
		stop = true;
		t.join();
		close(fd);
	}
};

struct udp_bed : inet_bed {
	int kfd = -1;                    // the kernel's socket
	int hfd = -1;                    // the Linux client socket in A
	std::unique_ptr<echo_thread> kecho, hecho;

	udp_bed() : inet_bed("udp") {}
	bool up()
	{
		if (!inet_bed::up())
			return false;
		kfd = inet_sockets::so_socket(c, sysabi::SYS_SOCK_DGRAM, 0);
		inet_sockets::sin4 me = inet_sockets::sin_of("0.0.0.0", KERNEL_PORT);
		int ke = kfd >= 0 ? inet_sockets::so_bind(c, kfd, &me) : -1;
		int e1 = linux_socket(-1, SOCK_DGRAM, "192.0.2.2", ECHO_PORT);
		int e2 = linux_socket(ns_b, SOCK_DGRAM, "198.51.100.1", ECHO_PORT);
		hfd = linux_socket(-1, SOCK_DGRAM, "198.51.100.2", KERNEL_PORT);
		if (ke != 0 || e1 < 0 || e2 < 0 || hfd < 0) {
			why = "the sockets could not be made";
			return false;
		}
		kecho = std::make_unique<echo_thread>(e1);
		hecho = std::make_unique<echo_thread>(e2);
		return true;
	}

	~udp_bed()
	{
		kecho.reset();
		hecho.reset();
		if (hfd >= 0)
			close(hfd);
	}
};

udp_bed *bed;
const std::string payload(PAYLOAD, 'u');

// One datagram out and its echo back through the kernel's socket.
bool kernel_exchange()
{
	inet_sockets::sin4 to = inet_sockets::sin_of("192.0.2.2", ECHO_PORT);
	if (inet_sockets::so_sendto(bed->c, bed->kfd, payload, &to) != 0)
		return false;
	if (!inet_sockets::so_readable(bed->c, bed->kfd, WAIT_MS))
		return false;
	return inet_sockets::so_recvfrom(bed->c, bed->kfd, nullptr).size() == (size_t)PAYLOAD;
}

bool host_exchange()
{
	sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_port = htons(ECHO_PORT);
	inet_pton(AF_INET, "198.51.100.1", &to.sin_addr);
	if (sendto(bed->hfd, payload.data(), payload.size(), 0, (sockaddr *)&to, sizeof(to)) != (ssize_t)payload.size())
		return false;
	pollfd p = {bed->hfd, POLLIN, 0};
	if (poll(&p, 1, WAIT_MS) <= 0)
		return false;
	char b[2048];
	return recv(bed->hfd, b, sizeof(b), 0) == PAYLOAD;
}

// Round trips, one datagram in flight: two datagrams each.
void exchange(benchmark::State &state, bool (*one)())
{
	if (bed == nullptr) {
		state.SkipWithError("the namespaces are not up");
		return;
	}
	uint64_t lost = 0;
	for (auto _ : state)
		if (!one())
			lost++;
	state.SetItemsProcessed((int64_t)(2 * (state.iterations() - lost)));
	state.counters["lost"] = (double)lost;
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	udp_bed b;
	if (!b.up()) {
		printf("bench_udp: %s; skipped\n", b.why.c_str());
		return 0;
	}
	bed = &b;
	// The first exchange resolves the neighbours.
	bool k_ok = false, h_ok = false;
	for (int i = 0; i < 25 && !(k_ok && h_ok); i++) {
		k_ok = k_ok || kernel_exchange();
		h_ok = h_ok || host_exchange();
	}
	if (!k_ok || !h_ok) {
		printf("bench_udp: no echoes\n%s", b.k->console().c_str());
		bed = nullptr;
		return 1;
	}
	benchmark::RegisterBenchmark("BM_BridgeUdpExchange", exchange, kernel_exchange)->UseRealTime();
	benchmark::RegisterBenchmark("BM_HostUdpExchange", exchange, host_exchange)->UseRealTime();
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\nratios (the kernel's socket through the bridge / Linux sockets, time per exchange, lower is better):\n");
	reporter.ratio("UDP exchange", "BM_BridgeUdpExchange/real_time", "BM_HostUdpExchange/real_time");
	benchmark::Shutdown();
	bed = nullptr;
	return 0;
}
