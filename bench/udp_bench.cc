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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "bench/bench_ratio.h"
#include "bench/inet_bed.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/inet_sockets.h"
#include "tests/e2e/kernel_process.h"

namespace {

constexpr int PAYLOAD = 64;
constexpr int WAIT_MS = 200;   // silence after which a datagram is lost
constexpr uint16_t ECHO_PORT = 7007, KERNEL_PORT = 5007, SINK_PORT = 7008, BLAST_PORT = 5008;
constexpr int BURST = 64;      // datagrams sent or taken an iteration

uint64_t now_ns()
{
	return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
	    std::chrono::steady_clock::now().time_since_epoch())
	    .count();
}

// Takes every datagram a socket receives until stopped: sends it back to
// where it came from (echo), or counts it with the time it came (sink).
struct udp_server {
	int fd;
	bool echo;
	std::atomic<bool> stop{false};
	std::atomic<uint64_t> got{0}, last_ns{0};
	std::thread t;
	udp_server(int f, bool e) : fd(f), echo(e), t([this] { run(); }) {}
	void run()
	{
		char b[2048];
		while (!stop) {
			pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			sockaddr_in from;
			socklen_t fl = sizeof(from);
			ssize_t n;
			while ((n = recvfrom(fd, b, sizeof(b), MSG_DONTWAIT, (sockaddr *)&from, &fl)) > 0) {
				if (echo) {
					sendto(fd, b, (size_t)n, 0, (sockaddr *)&from, fl);
				} else {
					got++;
					last_ns = now_ns();
				}
				fl = sizeof(from);
			}
		}
	}
	~udp_server()
	{
		stop = true;
		t.join();
		close(fd);
	}
};

// Sends datagrams to a connected socket's peer while on.
struct blast_thread {
	int fd;
	std::atomic<bool> stop{false};
	std::thread t;
	explicit blast_thread(int f) : fd(f), t([this] { run(); }) {}
	void run()
	{
		std::string d(PAYLOAD, 'b');
		while (!stop)
			if (send(fd, d.data(), d.size(), 0) < 0)
				std::this_thread::yield();
	}
	~blast_thread()
	{
		stop = true;
		t.join();
		close(fd);
	}
};

struct udp_bed : inet_bed {
	int kfd = -1;                    // the kernel's socket
	int hfd = -1;                    // the Linux client socket in A
	int kin = -1, hin = -1;          // the receivers of the blasts
	std::unique_ptr<udp_server> kecho, hecho;
	std::unique_ptr<udp_server> ksink, hsink;
	std::unique_ptr<blast_thread> kblast, hblast;

	// A Linux socket of namespace ns bound to from, connected to to:port.
	int linux_sender(int ns, const char *from, const char *to, uint16_t port)
	{
		int fd = linux_socket(ns, SOCK_DGRAM, from, 0);
		sockaddr_in sa = {};
		sa.sin_family = AF_INET;
		sa.sin_port = htons(port);
		inet_pton(AF_INET, to, &sa.sin_addr);
		if (fd >= 0 && connect(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
			close(fd);
			fd = -1;
		}
		return fd;
	}
	// A blast runs only while its own benchmark does: the other side's
	// flood would take host processors from the receiver being timed.
	void blasts(bool on, bool kernel)
	{
		kblast.reset();
		hblast.reset();
		if (on && kernel)
			kblast = std::make_unique<blast_thread>(linux_sender(-1, "192.0.2.2", "192.0.2.1", BLAST_PORT));
		else if (on)
			hblast = std::make_unique<blast_thread>(linux_sender(ns_b, "198.51.100.1", "198.51.100.2", BLAST_PORT));
	}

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
		kecho = std::make_unique<udp_server>(e1, true);
		hecho = std::make_unique<udp_server>(e2, true);
		int s1 = linux_socket(-1, SOCK_DGRAM, "192.0.2.2", SINK_PORT);
		int s2 = linux_socket(ns_b, SOCK_DGRAM, "198.51.100.1", SINK_PORT);
		kin = inet_sockets::so_socket(c, sysabi::SYS_SOCK_DGRAM, 0);
		inet_sockets::sin4 bl = inet_sockets::sin_of("192.0.2.1", BLAST_PORT);
		int kb = kin >= 0 ? inet_sockets::so_bind(c, kin, &bl) : -1;
		hin = linux_socket(-1, SOCK_DGRAM, "198.51.100.2", BLAST_PORT);
		if (s1 < 0 || s2 < 0 || kb != 0 || hin < 0) {
			why = "the sockets could not be made";
			return false;
		}
		ksink = std::make_unique<udp_server>(s1, false);
		hsink = std::make_unique<udp_server>(s2, false);
		return true;
	}

	~udp_bed()
	{
		blasts(false, false);
		kecho.reset();
		hecho.reset();
		ksink.reset();
		hsink.reset();
		if (hin >= 0)
			close(hin);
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

// BURST datagrams an iteration to a Linux socket counting them: the time
// per datagram that arrived, from the first sent to the last received.
void stream_out(benchmark::State &state, bool kernel)
{
	if (bed == nullptr) {
		state.SkipWithError("the namespaces are not up");
		return;
	}
	udp_server &sink = kernel ? *bed->ksink : *bed->hsink;
	inet_sockets::sin4 kto = inet_sockets::sin_of("192.0.2.2", SINK_PORT);
	sockaddr_in hto = {};
	hto.sin_family = AF_INET;
	hto.sin_port = htons(SINK_PORT);
	inet_pton(AF_INET, "198.51.100.1", &hto.sin_addr);
	uint64_t before = sink.got, sent = 0, t0 = now_ns();
	for (auto _ : state)
		for (int i = 0; i < BURST; i++)
			sent += kernel ? inet_sockets::so_sendto(bed->c, bed->kfd, payload, &kto) == 0
			               : sendto(bed->hfd, payload.data(), payload.size(), 0, (sockaddr *)&hto, sizeof(hto)) ==
			                     (ssize_t)payload.size();
	// Until a tenth of a second passes without one more.
	for (uint64_t n = sink.got;; n = sink.got) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		if (sink.got == n)
			break;
	}
	uint64_t got = sink.got - before;
	state.SetItemsProcessed((int64_t)got);
	state.counters["lost"] = (double)(sent - std::min(sent, got));
	state.counters["ns_per_datagram"] = got > 0 ? (double)(sink.last_ns - t0) / (double)got : -1;
}

// The datagrams the kernel's UDP has taken in, those its sockets had no
// room for among them (-1 when it does not say).
std::pair<int64_t, int64_t> kernel_udp_in()
{
	sysabi::udpstat_t st = {};
	int error = 0;
	if (bridge_sysctl_get(bed->c, "net.inet.udp.stats", &st, sizeof(st), &error) != sizeof(st) || error != 0)
		return {-1, -1};
	return {st.c[sysabi::UDPS_IPACKETS], st.c[sysabi::UDPS_FULLSOCK]};
}

// The holds of the kernel's controllers for a full socket, summed (-1 when
// it keeps none: a kernel without the hold).
int64_t kernel_rx_holds()
{
	uint64_t v[8] = {};
	int error = 0;
	long n = bridge_sysctl_get(bed->c, "hw.simeth.rx_holds", v, sizeof(v), &error);
	if (n <= 0 || error != 0)
		return -1;
	int64_t sum = 0;
	for (long i = 0; i < n / (long)sizeof(v[0]); i++)
		sum += (int64_t)v[i];
	return sum;
}

// BURST datagrams an iteration taken off a socket that a Linux sender
// fills as fast as it can: the rate a receiver keeps up with. The kernel's
// run also counts the datagrams its input took a datagram read (those the
// socket had no room for were dropped after all of their input's work).
void stream_in(benchmark::State &state, bool kernel)
{
	if (bed == nullptr) {
		state.SkipWithError("the namespaces are not up");
		return;
	}
	std::pair<int64_t, int64_t> before = kernel ? kernel_udp_in() : std::pair<int64_t, int64_t>{-1, -1};
	int blocks = kernel ? sysctl_int(bed->c, "kern.ll.prevented") : -1;
	int64_t holds = kernel ? kernel_rx_holds() : -1;
	bed->blasts(true, kernel);
	char b[2048];
	for (auto _ : state)
		for (int i = 0; i < BURST; i++) {
			bool ok = kernel ? bed->c.call(sysabi::CALL_read, {libsyscall::arg::value_of((uint32_t)bed->kin),
			                                   libsyscall::arg::out(b, sizeof(b)), libsyscall::arg::value_of(sizeof(b))})
			                           .rv0 == (uint32_t)PAYLOAD
			                 : recv(bed->hin, b, sizeof(b), 0) == PAYLOAD;
			if (!ok) {
				bed->blasts(false, kernel);
				state.SkipWithError("a receive failed");
				return;
			}
		}
	bed->blasts(false, kernel);
	state.SetItemsProcessed((int64_t)(state.iterations() * BURST));
	std::pair<int64_t, int64_t> after = kernel ? kernel_udp_in() : std::pair<int64_t, int64_t>{-1, -1};
	if (before.first >= 0 && after.first >= 0) {
		// The blast's last datagrams may still come in once it stops.
		double reads = (double)(state.iterations() * BURST);
		state.counters["input_a_read"] = (double)(uint32_t)(after.first - before.first) / reads;
		state.counters["full_drops"] = (double)(uint32_t)(after.second - before.second);
	}
	// The livelock blocks that held the input for the reader meanwhile.
	if (int now = kernel ? sysctl_int(bed->c, "kern.ll.prevented") : -1; blocks >= 0 && now >= blocks)
		state.counters["ll_blocks"] = now - blocks;
	if (int64_t now = kernel ? kernel_rx_holds() : -1; holds >= 0 && now >= holds)
		state.counters["rx_holds"] = (double)(now - holds);
}

} // namespace

int main(int argc, char **argv)
{
	udp_bed b;
	if (int rc = bed_start(&argc, argv, b, "bench_udp"); rc >= 0)
		return rc;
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
	benchmark::RegisterBenchmark("BM_BridgeUdpStreamOut", stream_out, true)->UseRealTime();
	benchmark::RegisterBenchmark("BM_HostUdpStreamOut", stream_out, false)->UseRealTime();
	benchmark::RegisterBenchmark("BM_BridgeUdpStreamIn", stream_in, true)->UseRealTime();
	benchmark::RegisterBenchmark("BM_HostUdpStreamIn", stream_in, false)->UseRealTime();
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\nratios (the kernel's socket through the bridge / Linux sockets, time per unit, lower is better):\n");
	reporter.ratio("UDP 64-byte round trip", "BM_BridgeUdpExchange/real_time", "BM_HostUdpExchange/real_time", 2.0);
	// At least Linux's datagrams a second: at most its time per datagram.
	reporter.ratio("UDP datagrams out", "BM_BridgeUdpStreamOut/real_time", "BM_HostUdpStreamOut/real_time", 1.0,
	    "ns_per_datagram");
	reporter.ratio("UDP datagrams in", "BM_BridgeUdpStreamIn/real_time", "BM_HostUdpStreamIn/real_time", 1.0);
	benchmark::Shutdown();
	bed = nullptr;
	return 0;
}
