// The cost of setting and firing 10^5 callouts: the kernel's callwheel in a
// booted kernel on the virtual clock (hardclock, the clock software
// interrupt and softclock included), against the host doing the same job
// with a plain hashed timer wheel advanced tick by tick. Both report
// nanoseconds of processor time per callout.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/callout_delays.h"
#include "bench/kbench_main.h"

extern "C" {
void kbench_callout_setup(void);
int kbench_callout_run(void);
int kbench_callout_idle_run(void);
}

namespace {

constexpr int N = CALLOUT_BENCH_N;

// Processor time of this host thread, which is also the kernel's only
// processor: a loaded host does not inflate the figures.
double thread_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

// Runs a kernel-side step per iteration: its processor time in total, and
// the ticks the last run took.
double kernel_runs(benchmark::State &state, int (*run)(void), int &ticks_passed)
{
	double ns = 0;
	for (auto _ : state) {
		double t0 = thread_ns();
		ticks_passed = run();
		ns += thread_ns() - t0;
	}
	state.counters["ticks"] = ticks_passed;
	return ns;
}

void BM_KernelCallwheel(benchmark::State &state)
{
	int ticks_passed = 0;
	double ns = kernel_runs(state, kbench_callout_run, ticks_passed);
	state.counters["ns_per_callout"] = ns / ((double)state.iterations() * N);
	state.SetItemsProcessed(state.iterations() * N);
}

// The clock alone over as many ticks as the batch takes (the timer
// interrupt, hardclock, the idle wait; no switch to softclock's thread,
// which only due callouts bring): per tick, and per callout of the batch.
void BM_KernelTicks(benchmark::State &state)
{
	int ticks_passed = 0;
	double ns = kernel_runs(state, kbench_callout_idle_run, ticks_passed);
	state.counters["ns_per_tick"] = ns / ((double)state.iterations() * (ticks_passed > 0 ? ticks_passed : 1));
	state.counters["ns_per_callout"] = ns / ((double)state.iterations() * N);
}

// The host's wheel: the same bucket-per-tick hashing, intrusive links.
struct htimer {
	htimer *next, **prev;
	int64_t due;
	void (*fn)(void *);
	void *arg;
};

struct hwheel {
	static constexpr int SIZE = 1024;
	htimer *bucket[SIZE] = {};
	int64_t now = 0;

	void arm(htimer *t, int delay, void (*fn)(void *), void *arg)
	{
		t->due = now + delay;
		t->fn = fn;
		t->arg = arg;
		htimer **b = &bucket[t->due & (SIZE - 1)];
		t->next = *b;
		if (*b != nullptr)
			(*b)->prev = &t->next;
		t->prev = b;
		*b = t;
	}

	void tick()
	{
		now++;
		htimer *t = bucket[now & (SIZE - 1)];
		while (t != nullptr) {
			htimer *n = t->next;
			if (t->due == now) {
				*t->prev = n;
				if (n != nullptr)
					n->prev = t->prev;
				t->fn(t->arg);
			}
			t = n;
		}
	}
};

int host_fired;
void host_fire(void *) { host_fired++; }

void BM_HostTimerWheel(benchmark::State &state)
{
	std::vector<htimer> timers(N);
	hwheel w;
	double ns = 0;
	for (auto _ : state) {
		double t0 = thread_ns();
		host_fired = 0;
		for (int i = 0; i < N; i++)
			w.arm(&timers[i], callout_bench_delay(i), host_fire, nullptr);
		while (host_fired < N)
			w.tick();
		benchmark::DoNotOptimize(host_fired);
		ns += thread_ns() - t0;
	}
	state.counters["ns_per_callout"] = ns / ((double)state.iterations() * N);
	state.SetItemsProcessed(state.iterations() * N);
}

BENCHMARK(BM_KernelCallwheel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KernelTicks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostTimerWheel)->Unit(benchmark::kMillisecond);

ratio_reporter reporter;

} // namespace

void kbench_configure(kbench_options &opts) { opts.reporter = &reporter; }

extern "C" void kbench_before_run(void) { kbench_callout_setup(); }

// Goal: the callwheel at most twice the host wheel's cost.
extern "C" void kbench_after_run(void)
{
	printf("\nratios (kernel / host, lower is better):\n");
	reporter.ratio("callout set+fire", "BM_KernelCallwheel", "BM_HostTimerWheel", 2.0, "ns_per_callout");
}
