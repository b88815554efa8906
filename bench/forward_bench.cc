// IPv4 forwarding under load, the same sender through two routers:
//   kernel: build/kernel between namespaces A and B, its ports on TAP
//           devices (tests/e2e/forward_lab.h);
//   host:   a Linux namespace between A and B on two veth pairs.
// A sends one UDP flow to B through a packet socket, paced. The kernel's
// peak is found first (the most it delivers as the offered rate climbs);
// then both routers are offered 1, 2 and 5 times that, and what B
// receives (it drops the flow on arrival) is compared with the peak: a router that livelocks delivers
// less the more it is offered. Each flood also says where its frames went
// (the kernel's counters, what A's device dropped unread) and how much
// processor time the kernel and the senders took. The namespaces are made
// here and removed at the end; without them the benchmark says so and
// does nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/bench_ratio.h"
#include "bench/proc_cpu.h"
#include "tests/e2e/forward_lab.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using forward_lab::router;

constexpr double FLOOD_S = 2.0;           // each run's flood
constexpr double SENDER_PPS = 1000000;    // what one sending thread is given at most
constexpr int SENDERS_MAX = 4;
const int MULTIPLES[] = {1, 2, 5};

// The processors the routers may use are the benchmark's own; where it
// was given at most half of the host the senders run on the rest, as a
// router's senders are other machines. Sharing the router's two
// processors, the senders at five times the peak took one of them (a
// frame the TAP drops costs its sender as much as one it takes), so the
// peak and the overload were measured on different routers.
cpu_set_t sender_set;
bool senders_apart = false;
int router_cpus = 0;

struct side {
	router *r;
	std::string mac;
	forward_lab::kernel_router *k = nullptr;  // the kernel's counters, when it is the router
	libsyscall::conn *c = nullptr;
};

// Where a flood's frames went and who had the processors, a second each.
struct delivery {
	double offered = 0, delivered = 0;
	double sender_cpu = 0, kernel_cpu = 0;     // processors busy
	double left_at_a = 0;                      // dropped by A's device, never read by the router
	double in = 0, in_dropped = 0;             // the kernel's controllers: taken in, dropped in
	double out = 0, out_dropped = 0, fwd_q_dropped = 0;
};

// The kernel's counters: both controllers' (in, dropped in, bad in, out,
// dropped out) and its forwarding queue's drops.
struct kernel_counts {
	uint64_t in = 0, in_dropped = 0, out = 0, out_dropped = 0;
	uint32_t fwd_q_dropped = 0;
	double cpu = 0;
};

kernel_counts kernel_counters(const side &s)
{
	kernel_counts n;
	uint64_t v[2 * 5] = {};
	if (s.c == nullptr || tnpe2e::get(*s.c, "hw.simeth.stats", v) != 0)
		return n;
	for (int i = 0; i < 2; i++) {
		n.in += v[i * 5];
		n.in_dropped += v[i * 5 + 1];
		n.out += v[i * 5 + 3];
		n.out_dropped += v[i * 5 + 4];
	}
	tnpe2e::get(*s.c, "net.inet.ip.splfwd_Q_drops", n.fwd_q_dropped);
	n.cpu = proc_cpu_seconds(s.k->k->pid);
	return n;
}

// Floods r at pps for seconds; what it was offered and what B received,
// a second each.
delivery flood(const side &s, double pps, double seconds)
{
	delivery d;
	forward_lab::frame_flood f;
	if (senders_apart)
		f.sender_cpus = &sender_set;
	int threads = std::min(SENDERS_MAX, std::max(1, (int)(pps / SENDER_PPS + 0.999)));
	uint64_t before = s.r->delivered(), left = s.r->dropped_at_a();
	kernel_counts k0 = s.k != nullptr ? kernel_counters(s) : kernel_counts{};
	if (!f.start(*s.r, s.mac, pps, threads))
		return d;
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
	f.stop();
	kernel_counts k1 = s.k != nullptr ? kernel_counters(s) : kernel_counts{};
	// What is still queued on the way comes out within the pause.
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	d.offered = f.offered_pps();
	d.delivered = f.per_second(s.r->delivered() - before);
	d.left_at_a = f.per_second(s.r->dropped_at_a() - left);
	d.sender_cpu = f.per_second(f.sender_cpu_ns.load()) / 1e9;
	if (s.k != nullptr) {
		d.kernel_cpu = f.per_second((uint64_t)((k1.cpu - k0.cpu) * 1e9)) / 1e9;
		d.in = f.per_second(k1.in - k0.in);
		d.in_dropped = f.per_second(k1.in_dropped - k0.in_dropped);
		d.out = f.per_second(k1.out - k0.out);
		d.out_dropped = f.per_second(k1.out_dropped - k0.out_dropped);
		d.fwd_q_dropped = f.per_second(k1.fwd_q_dropped - k0.fwd_q_dropped);
	}
	return d;
}

// The most the kernel delivers as the offered rate doubles, from 50,000
// frames a second until it delivers under four fifths of what it is
// offered (or the senders can give no more).
// The kernel's frames a processor-second at its peak: with other work on
// the same processors, what it delivers follows the share it is given.
double peak_per_cpu;

double find_peak(const side &k, const char *who)
{
	double peak = 0;
	for (double pps = 50000; pps <= SENDER_PPS * SENDERS_MAX; pps *= 2) {
		delivery d = flood(k, pps, 1.0);
		printf("  %s offered %9.0f /s, delivered %9.0f /s; processors: senders %.2f", who, d.offered, d.delivered,
		    d.sender_cpu);
		if (k.k != nullptr)
			printf(", kernel %.2f; left at A %.0f /s, in %.0f (dropped %.0f), forwarding queue dropped %.0f, out %.0f "
			       "(dropped %.0f)",
			    d.kernel_cpu, d.left_at_a, d.in, d.in_dropped, d.fwd_q_dropped, d.out, d.out_dropped);
		printf("\n");
		if (d.delivered > peak && k.k != nullptr && d.kernel_cpu > 0)
			peak_per_cpu = d.delivered / d.kernel_cpu;
		peak = std::max(peak, d.delivered);
		if (d.delivered < 0.8 * d.offered)
			break;
	}
	return peak;
}

double peak_pps, host_peak_pps;

void place_senders()
{
	cpu_set_t mine;
	CPU_ZERO(&sender_set);
	if (sched_getaffinity(0, sizeof(mine), &mine) != 0)
		return;
	long n = sysconf(_SC_NPROCESSORS_ONLN);
	for (long i = 0; i < n && i < CPU_SETSIZE; i++)
		if (!CPU_ISSET(i, &mine))
			CPU_SET(i, &sender_set);
	router_cpus = CPU_COUNT(&mine);
	// Given most of the host, the routers keep it all and the senders share
	// (as they do with FORWARD_SENDERS_SHARE set, to see what sharing costs).
	senders_apart = CPU_COUNT(&sender_set) >= router_cpus && getenv("FORWARD_SENDERS_SHARE") == nullptr;
}

// Linux forwards in the softirq of the processor the frame arrived on,
// the sender's: with the senders apart, its receive side is steered to
// the routers' processors (RPS on the router's port facing A), so both
// routers forward on the same processors.
bool steer_linux(const forward_lab::linux_router &lr)
{
	cpu_set_t mine;
	if (sched_getaffinity(0, sizeof(mine), &mine) != 0)
		return false;
	// rps_cpus is a comma-separated list of 32-bit hex words, most
	// significant first.
	long n = sysconf(_SC_NPROCESSORS_ONLN);
	int words = (int)((n + 31) / 32);
	std::string mask;
	for (int w = words - 1; w >= 0; w--) {
		uint32_t v = 0;
		for (int b = 0; b < 32; b++)
			if (w * 32 + b < CPU_SETSIZE && CPU_ISSET(w * 32 + b, &mine))
				v |= 1u << b;
		char buf[16];
		snprintf(buf, sizeof(buf), "%s%08x", mask.empty() ? "" : ",", v);
		mask += buf;
	}
	return forward_lab::sh("ip netns exec " + lr.ns_r + " sh -c 'echo " + mask +
	           " > /sys/class/net/ra/queues/rx-0/rps_cpus'") == 0;
}

// Multiples of the kernel's peak; 0: Linux's peak.
void forward(benchmark::State &state, const side *s, int multiple)
{
	delivery d;
	for (auto _ : state)
		d = flood(*s, multiple == 0 ? host_peak_pps : peak_pps * multiple, FLOOD_S);
	state.counters["offered_pps"] = d.offered;
	state.counters["delivered_pps"] = d.delivered;
	state.counters["of_peak"] = peak_pps > 0 ? d.delivered / peak_pps : 0;
	state.counters["sender_cpus"] = d.sender_cpu;
	if (s->k != nullptr) {
		state.counters["kernel_cpus"] = d.kernel_cpu;
		state.counters["left_at_a_pps"] = d.left_at_a;
		state.counters["in_pps"] = d.in;
		state.counters["in_dropped_pps"] = d.in_dropped;
		state.counters["fwd_q_dropped_pps"] = d.fwd_q_dropped;
		state.counters["out_dropped_pps"] = d.out_dropped;
	}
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
	side k = {&kr, kr.router_mac(), &kr}, h = {&lr, lr.router_mac()};
	libsyscall::conn kc;
	std::string err;
	if (kc.connect(kr.sock, err))
		k.c = &kc;
	if (k.mac.empty() || h.mac.empty()) {
		printf("bench_forward: no route through the %s\n%s", k.mac.empty() ? "kernel" : "Linux router",
		    slurp(kr.console).c_str());
		return 1;
	}
	if (!lr.keep_b() || !kr.b_drops_at_arrival() || !lr.b_drops_at_arrival()) {
		printf("bench_forward: B's address cannot change\n");
		return 1;
	}
	place_senders();
	if (senders_apart) {
		// Without the steering Linux would forward on the senders' processors.
		if (!steer_linux(lr)) {
			senders_apart = false;
			printf("Linux's forwarding cannot be steered to the routers' processors: the senders share them\n\n");
		} else
			printf("the routers on %d processors, the senders on the other %d\n\n", router_cpus,
			    CPU_COUNT(&sender_set));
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
		double kc = reporter.ns(name("Kernel", m) + "/iterations:1/real_time", "kernel_cpus");
		if (kc > 0 && peak_per_cpu > 0)
			printf(" (kernel a processor-second: %.0f frames, %.2f of its peak's)", kd / kc, kd / kc / peak_per_cpu);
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
