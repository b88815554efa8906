// IPv4 forwarding under load, the same sender through two routers:
//   kernel: build/kernel between namespaces A and B, its ports on TAP
//           devices (tests/e2e/forward_lab.h);
//   host:   a Linux namespace between A and B on two veth pairs.
// A sends one UDP flow to B through a packet socket, paced. The kernel's
// peak is found first (the most it delivers as the offered rate climbs);
// then both routers are offered 1, 2 and 5 times that, and what B
// receives (it drops the flow on arrival) is compared with the peak: a router that livelocks delivers
// less the more it is offered. The namespaces are made here and removed
// at the end; without them the benchmark says so and does nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/bench_ratio.h"
#include "tests/e2e/forward_lab.h"

namespace {

using forward_lab::router;

constexpr double FLOOD_S = 2.0;           // each run's flood
constexpr double SENDER_PPS = 1000000;    // what one sending thread is given at most
constexpr int SENDERS_MAX = 4;
const int MULTIPLES[] = {1, 2, 5};

struct side {
	router *r;
	std::string mac;
};

struct delivery {
	double offered = 0, delivered = 0;
};

// Floods r at pps for seconds; what it was offered and what B received,
// a second each.
delivery flood(const side &s, double pps, double seconds)
{
	delivery d;
	forward_lab::frame_flood f;
	int threads = std::min(SENDERS_MAX, std::max(1, (int)(pps / SENDER_PPS + 0.999)));
	uint64_t before = s.r->delivered();
	if (!f.start(*s.r, s.mac, pps, threads))
		return d;
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
	f.stop();
	// What is still queued on the way comes out within the pause.
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	d.offered = f.offered_pps();
	d.delivered = f.per_second(s.r->delivered() - before);
	return d;
}

// The most the kernel delivers as the offered rate doubles, from 50,000
// frames a second until it delivers under four fifths of what it is
// offered (or the senders can give no more).
double find_peak(const side &k, const char *who)
{
	double peak = 0;
	for (double pps = 50000; pps <= SENDER_PPS * SENDERS_MAX; pps *= 2) {
		delivery d = flood(k, pps, 1.0);
		printf("  %s offered %9.0f /s, delivered %9.0f /s\n", who, d.offered, d.delivered);
		peak = std::max(peak, d.delivered);
		if (d.delivered < 0.8 * d.offered)
			break;
	}
	return peak;
}

double peak_pps, host_peak_pps;

// Multiples of the kernel's peak; 0: Linux's peak.
void forward(benchmark::State &state, const side *s, int multiple)
{
	delivery d;
	for (auto _ : state)
		d = flood(*s, multiple == 0 ? host_peak_pps : peak_pps * multiple, FLOOD_S);
	state.counters["offered_pps"] = d.offered;
	state.counters["delivered_pps"] = d.delivered;
	state.counters["of_peak"] = peak_pps > 0 ? d.delivered / peak_pps : 0;
}

std::string name(const char *who, int multiple)
{
	return std::string("BM_") + who + "Forward/" + (multiple == 0 ? std::string("host_peak") : std::to_string(multiple) + "x");
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	forward_lab::kernel_router kr("bfwd");
	forward_lab::linux_router lr("bfwd");
	if (!kr.up() || !lr.up()) {
		printf("bench_forward: %s%s; skipped\n", kr.why.c_str(), lr.why.c_str());
		return 0;
	}
	side k = {&kr, kr.router_mac()}, h = {&lr, lr.router_mac()};
	if (k.mac.empty() || h.mac.empty()) {
		printf("bench_forward: no route through the %s\n%s", k.mac.empty() ? "kernel" : "Linux router",
		    slurp(kr.console).c_str());
		return 1;
	}
	if (!lr.keep_b() || !kr.b_drops_at_arrival() || !lr.b_drops_at_arrival()) {
		printf("bench_forward: B's address cannot change\n");
		return 1;
	}
	printf("the kernel's peak:\n");
	peak_pps = find_peak(k, "kernel");
	printf("  peak %.0f frames/s\n\nLinux's peak:\n", peak_pps);
	host_peak_pps = find_peak(h, "Linux");
	printf("  peak %.0f frames/s\n\n", host_peak_pps);
	for (int m : {0, 1, 2, 5}) {
		benchmark::RegisterBenchmark(name("Kernel", m).c_str(), forward, &k, m)->Iterations(1)->UseRealTime();
		benchmark::RegisterBenchmark(name("Host", m).c_str(), forward, &h, m)->Iterations(1)->UseRealTime();
	}
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\ndelivered / the kernel's peak (%.0f frames/s), higher is better:\n", peak_pps);
	for (int m : MULTIPLES) {
		double kd = reporter.ns(name("Kernel", m) + "/iterations:1/real_time", "delivered_pps");
		double hd = reporter.ns(name("Host", m) + "/iterations:1/real_time", "delivered_pps");
		printf("  %dx the peak offered: kernel %6.2f, Linux %6.2f", m, kd / peak_pps, hd / peak_pps);
		if (m == 5)
			bench_goal("5x the kernel's peak offered, kernel delivered / peak", kd >= 0 && peak_pps > 0 ? kd / peak_pps : -1,
			    0.9, true);
		printf("\n");
	}
	double kd = reporter.ns(name("Kernel", 0) + "/iterations:1/real_time", "delivered_pps");
	double hd = reporter.ns(name("Host", 0) + "/iterations:1/real_time", "delivered_pps");
	if (kd >= 0 && hd > 0)
		printf("  Linux's peak (%.0f frames/s) offered: kernel / Linux delivered %.0f / %.0f = %.2f", host_peak_pps,
		    kd, hd, kd / hd);
	else
		printf("  Linux's peak (%.0f frames/s) offered: no figures", host_peak_pps);
	bench_goal("Linux's peak offered, kernel / Linux delivered", kd >= 0 && hd > 0 ? kd / hd : -1, 0.5, true);
	printf("\n");
	benchmark::Shutdown();
	return 0;
}
