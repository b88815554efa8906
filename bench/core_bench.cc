// Core costs of the hosted machine against what the host does for the same
// job: a kernel fiber switch against a host thread hand-off, and the
// kernel's snprintf against the host's.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "host/hostif.h"

extern "C" int bench_kernel_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);

static int kernel_snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = bench_kernel_vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

// Two fibers passing the processor back and forth, as cpu_switch does.
namespace {
constexpr size_t STACK = 64 * 1024;
void *main_sp, *fiber_sp;
alignas(16) unsigned char fiber_stack[STACK];
void fiber_body(void *)
{
	for (;;)
		hostif_ctx_switch(&fiber_sp, main_sp, nullptr, 0);
}
} // namespace

static void BM_KernelFiberSwitchRoundTrip(benchmark::State &state)
{
	fiber_sp = hostif_ctx_init(fiber_stack, STACK, fiber_body, nullptr);
	for (auto _ : state)
		hostif_ctx_switch(&main_sp, fiber_sp, fiber_stack, STACK);
	state.counters["switches"] = benchmark::Counter(2.0 * (double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KernelFiberSwitchRoundTrip);

static void BM_HostThreadHandoffRoundTrip(benchmark::State &state)
{
	std::mutex m;
	std::condition_variable cv;
	int turn = 0;
	bool stop = false;
	std::thread peer([&] {
		std::unique_lock<std::mutex> g(m);
		for (;;) {
			cv.wait(g, [&] { return turn == 1 || stop; });
			if (stop)
				return;
			turn = 0;
			cv.notify_all();
		}
	});
	for (auto _ : state) {
		std::unique_lock<std::mutex> g(m);
		turn = 1;
		cv.notify_all();
		cv.wait(g, [&] { return turn == 0; });
	}
	{
		std::lock_guard<std::mutex> g(m);
		stop = true;
	}
	cv.notify_all();
	peer.join();
	state.counters["switches"] = benchmark::Counter(2.0 * (double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HostThreadHandoffRoundTrip)->UseRealTime();

// The same formats through both formatters.
static const char *const formats[] = {"plain text line\n", "%d %u %x", "%s=%08x (%ld)", "%-10s|%5d|%#o"};

template <int (*F)(char *, size_t, const char *, ...)>
static void snprintf_case(benchmark::State &state)
{
	char buf[128];
	int which = (int)state.range(0);
	for (auto _ : state) {
		int n;
		switch (which) {
		case 0:
			n = F(buf, sizeof(buf), formats[0]);
			break;
		case 1:
			n = F(buf, sizeof(buf), formats[1], -12345, 4000000000u, 0xdeadbeef);
			break;
		case 2:
			n = F(buf, sizeof(buf), formats[2], "mtu", 1500, 123456789L);
			break;
		default:
			n = F(buf, sizeof(buf), formats[3], "ge-0/0/1", 42, 8);
			break;
		}
		benchmark::DoNotOptimize(n);
		benchmark::DoNotOptimize(buf);
	}
}

static int host_snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

static void BM_KernelSnprintf(benchmark::State &state) { snprintf_case<kernel_snprintf>(state); }
static void BM_HostSnprintf(benchmark::State &state) { snprintf_case<host_snprintf>(state); }
BENCHMARK(BM_KernelSnprintf)->DenseRange(0, 3);
BENCHMARK(BM_HostSnprintf)->DenseRange(0, 3);

BENCHMARK_MAIN();
