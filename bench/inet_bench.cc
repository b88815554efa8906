// ICMP echo round trips per second and IPv4 packets per second into
// build/kernel on a TAP device, against Linux answering the same echo
// requests at the far end of a veth pair, measured in the same run from the
// same namespace:
//   namespace A: the kernel's "me0" on TAP "k4tap" (kernel 192.0.2.1, Linux
//                192.0.2.2) and veth "binet0" (198.51.100.2)
//   namespace B: veth "binet1" (198.51.100.1), Linux answering
// Both namespaces are made here and removed at the end; without them the
// benchmark says so and does nothing.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_ratio.h"
#include "bench/inet_bed.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"

namespace {

constexpr uint32_t BURST = 32;      // echo requests sent back to back
constexpr int PAYLOAD = 56;         // bytes behind the ICMP header
constexpr int WAIT_MS = 50;         // silence after which a request is lost

const char *const KERNEL_ADDR = "192.0.2.1", *const TAP_ADDR = "192.0.2.2";
const char *const LINUX_ADDR = "198.51.100.1", *const VETH_ADDR = "198.51.100.2";

inet_bed *bed;

uint16_t cksum(const uint8_t *p, size_t n)
{
	uint32_t s = 0;
	for (size_t i = 0; i + 1 < n; i += 2)
		s += (uint32_t)(p[i] << 8 | p[i + 1]);
	if (n & 1)
		s += (uint32_t)(p[n - 1] << 8);
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint16_t)~s;
}

// A raw ICMP socket from src to dst that sees echo replies only.
struct pinger {
	int fd = -1;
	uint16_t ident;
	uint16_t seq = 0;

	pinger(const char *src, const char *dst, uint16_t id) : ident(id)
	{
		fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
		if (fd < 0)
			return;
		uint32_t filter = ~(1u << ICMP_ECHOREPLY);
		setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter));
		int sz = 1 << 20;
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		inet_pton(AF_INET, src, &a.sin_addr);
		sockaddr_in d = {};
		d.sin_family = AF_INET;
		inet_pton(AF_INET, dst, &d.sin_addr);
		if (bind(fd, (sockaddr *)&a, sizeof(a)) != 0 || connect(fd, (sockaddr *)&d, sizeof(d)) != 0) {
			close(fd);
			fd = -1;
		}
	}
	~pinger()
	{
		if (fd >= 0)
			close(fd);
	}

	bool send_one()
	{
		uint8_t m[8 + PAYLOAD] = {};
		m[0] = ICMP_ECHO;
		m[4] = (uint8_t)(ident >> 8);
		m[5] = (uint8_t)ident;
		m[6] = (uint8_t)(seq >> 8);
		m[7] = (uint8_t)seq;
		for (int i = 0; i < PAYLOAD; i++)
			m[8 + i] = (uint8_t)i;
		uint16_t c = cksum(m, sizeof(m));
		m[2] = (uint8_t)(c >> 8);
		m[3] = (uint8_t)c;
		seq++;
		return send(fd, m, sizeof(m), 0) == (ssize_t)sizeof(m);
	}

	// Replies to this pinger's requests until want came or WAIT_MS passed
	// without one; last: when the last one came.
	uint32_t collect(uint32_t want, std::chrono::steady_clock::time_point *last = nullptr)
	{
		uint32_t got = 0;
		uint8_t in[1500];
		while (got < want) {
			pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, WAIT_MS) <= 0)
				break;
			ssize_t n = recv(fd, in, sizeof(in), 0);
			if (n < 20)
				continue;
			size_t hl = (size_t)(in[0] & 0x0f) * 4;
			if ((size_t)n < hl + 8 || in[hl] != ICMP_ECHOREPLY || (uint16_t)(in[hl + 4] << 8 | in[hl + 5]) != ident)
				continue;
			got++;
			if (last != nullptr)
				*last = std::chrono::steady_clock::now();
		}
		return got;
	}
};

// A benchmark's pinger, or null with the run skipped.
std::unique_ptr<pinger> start(benchmark::State &state, const char *src, const char *dst, uint16_t id)
{
	if (bed == nullptr) {
		state.SkipWithError("the namespaces are not up");
		return nullptr;
	}
	auto p = std::make_unique<pinger>(src, dst, id);
	if (p->fd < 0) {
		state.SkipWithError("no raw ICMP socket");
		return nullptr;
	}
	return p;
}

double ns_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
	return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

// One request in flight: the round trip's time, over the answered ones (a
// lost one's wait for its reply is no round trip; the count of them shows).
void echo_round_trip(benchmark::State &state, const char *src, const char *dst, uint16_t id)
{
	auto p = start(state, src, dst, id);
	if (p == nullptr)
		return;
	uint64_t lost = 0;
	double ns = 0;
	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now(), t1 = t0;
		if (!p->send_one() || p->collect(1, &t1) != 1)
			lost++;
		else
			ns += ns_between(t0, t1);
	}
	uint64_t answered = state.iterations() - lost;
	state.SetItemsProcessed((int64_t)answered);
	state.counters["lost"] = (double)lost;
	state.counters["ns_per_reply"] = answered > 0 ? ns / (double)answered : -1;
}

// BURST requests back to back, then their replies: packets into the
// answering system per second, and the time per answered packet, from a
// burst's first request to its last reply.
void echo_burst(benchmark::State &state, const char *src, const char *dst, uint16_t id)
{
	auto p = start(state, src, dst, id);
	if (p == nullptr)
		return;
	uint64_t answered = 0;
	double ns = 0;
	for (auto _ : state) {
		uint32_t sent = 0;
		auto t0 = std::chrono::steady_clock::now(), t1 = t0;
		for (uint32_t i = 0; i < BURST; i++)
			sent += p->send_one() ? 1 : 0;
		answered += p->collect(sent, &t1);
		ns += ns_between(t0, t1);
	}
	state.SetItemsProcessed((int64_t)answered);
	state.counters["lost"] = (double)(state.iterations() * BURST - answered);
	state.counters["ns_per_packet"] = answered > 0 ? ns / (double)answered : -1;
}

// The first request of each side resolves its neighbour: answered once
// before anything is timed, or the run is skipped.
bool answers(const char *src, const char *dst)
{
	pinger p(src, dst, 0x4b30);
	for (int i = 0; p.fd >= 0 && i < 25; i++)
		if (p.send_one() && p.collect(1) == 1)
			return true;
	return false;
}

} // namespace

int main(int argc, char **argv)
{
	inet_bed b("inet");
	if (int rc = bed_start(&argc, argv, b, "bench_inet"); rc >= 0)
		return rc;
	// The kernel's ICMP token bucket (1000 messages a second) is lifted for
	// the run: Linux limits no echo replies, and the figures are of the
	// path, not of the limiter.
	if (bridge_sysctl_set(b.c, "net.inet.icmp.tokenrate", 100000000) != 0) {
		printf("bench_inet: net.inet.icmp.tokenrate could not be set\n");
		return 1;
	}
	if (!answers(TAP_ADDR, KERNEL_ADDR) || !answers(VETH_ADDR, LINUX_ADDR)) {
		printf("bench_inet: no echo replies\n%s", b.k->console().c_str());
		return 1;
	}
	bed = &b;
	benchmark::RegisterBenchmark("BM_KernelEcho", echo_round_trip, TAP_ADDR, KERNEL_ADDR, 0x4b31)
	    ->UseRealTime();
	benchmark::RegisterBenchmark("BM_HostEcho", echo_round_trip, VETH_ADDR, LINUX_ADDR, 0x4b32)
	    ->UseRealTime();
	benchmark::RegisterBenchmark("BM_KernelEchoBurst", echo_burst, TAP_ADDR, KERNEL_ADDR, 0x4b33)->UseRealTime();
	benchmark::RegisterBenchmark("BM_HostEchoBurst", echo_burst, VETH_ADDR, LINUX_ADDR, 0x4b34)->UseRealTime();
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\nratios (the kernel over TAP / Linux over veth, time per packet, lower is better):\n");
	// No goal: the figure the echo benchmark was mended to give (replies
	// only, no rate limiter), kept in the summary.
	reporter.ratio_in_summary("echo round trip", "BM_KernelEcho/real_time", "BM_HostEcho/real_time", "ns_per_reply");
	reporter.ratio("IPv4 packets in (bursts of 32)", "BM_KernelEchoBurst/real_time",
	    "BM_HostEchoBurst/real_time", 0, "ns_per_packet");
	benchmark::Shutdown();
	bed = nullptr;
	return 0;
}
