// The cost of setting and firing 10^5 callouts: the kernel's callwheel in a
// booted kernel on the virtual clock (hardclock, the clock software
// interrupt and softclock included), against the host doing the same job
// with a hashed timer wheel of the same rules advanced tick by tick (and,
// for reference, a bare wheel with none of them). All report nanoseconds
// of processor time per callout.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/callout_delays.h"
#include "bench/kbench_main.h"

extern "C" {
void kbench_callout_setup(void);
int kbench_callout_run(void);
int kbench_callout_idle_run(void);
int kbench_callout_wheelsize(void);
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

// The host's wheel doing the callwheel's job: as many buckets, hashed by
// the due tick the same way; records of the same fields (two links, a
// 32-bit due tick, argument, function, mutex, flags); a re-arm moves a
// pending timer; timers due at one tick fire in the order they were armed
// (appended at a bucket's tail, walked from its head); and, since arming
// and firing run on different threads, a spin lock (an atomic exchange to
// take it, a release store to give it) around each arm and each tick's
// walk, let go around every function, with the running timer marked for a
// stop to see. The callwheel takes the same lock sections.
struct htimer {
	htimer *next, **prev;
	int32_t due;
	uint32_t flags;
	void *arg;
	void (*fn)(void *);
	std::mutex *mtx;
};
static_assert(sizeof(htimer) == 48 || sizeof(void *) != 8, "a host timer is as large as a callout");

constexpr uint32_t HT_ACTIVE = 0x2, HT_PENDING = 0x4;

struct hbucket {
	htimer *first, **last;
};

struct hwheel {
	std::vector<hbucket> bucket;
	int32_t mask;
	int32_t now = 0;
	htimer *running = nullptr;
	htimer *nextcheck = nullptr;  // the next timer the walk looks at
	std::atomic<bool> locked{false};

	explicit hwheel(int size) : bucket((size_t)size), mask(size - 1)
	{
		for (hbucket &b : bucket)
			b = {nullptr, &b.first};
	}
	void lock()
	{
		while (locked.exchange(true, std::memory_order_acquire))
			while (locked.load(std::memory_order_relaxed))
				;
	}
	void unlock() { locked.store(false, std::memory_order_release); }

	static void unlink(hbucket &b, htimer *t)
	{
		if (t->next != nullptr)
			t->next->prev = t->prev;
		else
			b.last = t->prev;
		*t->prev = t->next;
	}

	void arm(htimer *t, int delay, void (*fn)(void *), void *arg)
	{
		lock();
		if (t->flags & HT_PENDING) {
			if (nextcheck == t)
				nextcheck = t->next;
			unlink(bucket[(size_t)(t->due & mask)], t);
		}
		t->due = now + delay;
		t->fn = fn;
		t->arg = arg;
		t->flags |= HT_ACTIVE | HT_PENDING;
		hbucket &b = bucket[(size_t)(t->due & mask)];
		t->next = nullptr;
		t->prev = b.last;
		*b.last = t;
		b.last = &t->next;
		unlock();
	}

	void tick()
	{
		lock();
		now++;
		hbucket &b = bucket[(size_t)(now & mask)];
		htimer *t = b.first;
		int steps = 0;
		while (t != nullptr) {
			if (t->due != now) {
				t = t->next;
				// A long run of later rounds lets arming threads in.
				if (++steps >= 100) {
					nextcheck = t;
					unlock();
					lock();
					t = nextcheck;
					steps = 0;
				}
				continue;
			}
			nextcheck = t->next;
			unlink(b, t);
			t->flags &= ~HT_PENDING;
			void (*fn)(void *) = t->fn;
			void *arg = t->arg;
			std::mutex *m = t->mtx;
			running = t;
			unlock();
			if (m != nullptr)
				m->lock();
			fn(arg);
			if (m != nullptr)
				m->unlock();
			lock();
			running = nullptr;
			steps = 0;
			t = nextcheck;
		}
		nextcheck = nullptr;
		unlock();
	}
};

int host_fired;
void host_fire(void *) { host_fired++; }

// Arms the whole batch on a host wheel and ticks it until every timer has
// run: processor time a timer.
template <class Wheel, class Timer> void host_wheel_runs(benchmark::State &state, Wheel &w)
{
	std::vector<Timer> timers(N);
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

void BM_HostTimerWheel(benchmark::State &state)
{
	int size = kbench_callout_wheelsize();
	hwheel w(size);
	host_wheel_runs<hwheel, htimer>(state, w);
	state.counters["buckets"] = size;
}

// For reference only (no goal): the least a wheel can do, with none of the
// callwheel's rules: 1,024 buckets, pushed at the head (a tick's timers
// fire last armed first), no lock, no re-arm check, 40-byte records.
struct btimer {
	btimer *next, **prev;
	int64_t due;
	void (*fn)(void *);
	void *arg;
};

struct bwheel {
	static constexpr int SIZE = 1024;
	btimer *bucket[SIZE] = {};
	int64_t now = 0;

	void arm(btimer *t, int delay, void (*fn)(void *), void *arg)
	{
		t->due = now + delay;
		t->fn = fn;
		t->arg = arg;
		btimer **b = &bucket[t->due & (SIZE - 1)];
		t->next = *b;
		if (*b != nullptr)
			(*b)->prev = &t->next;
		t->prev = b;
		*b = t;
	}

	void tick()
	{
		now++;
		btimer *t = bucket[now & (SIZE - 1)];
		while (t != nullptr) {
			btimer *n = t->next;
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

void BM_HostBareWheel(benchmark::State &state)
{
	bwheel w;
	host_wheel_runs<bwheel, btimer>(state, w);
}

BENCHMARK(BM_KernelCallwheel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KernelTicks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostTimerWheel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostBareWheel)->Unit(benchmark::kMillisecond);

ratio_reporter reporter;

} // namespace

void kbench_configure(kbench_options &opts) { opts.reporter = &reporter; }

extern "C" void kbench_before_run(void) { kbench_callout_setup(); }

// Goal: the callwheel at most twice the host wheel's cost.
extern "C" void kbench_after_run(void)
{
	printf("\nratios (kernel / host, lower is better):\n");
	reporter.ratio("callout set+fire", "BM_KernelCallwheel", "BM_HostTimerWheel", 2.0, "ns_per_callout");
	reporter.ratio("callout set+fire, bare wheel", "BM_KernelCallwheel", "BM_HostBareWheel", 0, "ns_per_callout");
}
