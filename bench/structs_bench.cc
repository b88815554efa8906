// Index structures against the host's containers, in the same run: patricia
// and radix trees over 10^6 IPv4 prefixes of /24 to /32 (insert, exact and
// longest-prefix lookup) and itable32 lookup, against std::map and
// std::unordered_map doing the exact-match part of the same job. Each result
// carries ns/op and bytes per entry; the ratios are printed at the end.
//
// The kernel structures allocate with the kernel's malloc, so the program
// uses the booted-kernel main (bench/kbench_main.h), with a gigabyte of
// memory and a host stack of its own for the run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/kbench_main.h"
#include "host/hostif.h"

extern "C" {
// Copies the masked prefixes into the kernel side's own records and returns 0, or ENOMEM. The
// build functions below walk those records, so this has to succeed first.
int bench_structs_setup(uint32_t n, const uint32_t *addr, const uint8_t *len);
uint32_t bench_pat_record_size(void);
uint32_t bench_radix_record_size(void);
// Starts from a freshly initialised root and returns how many records were added; a tree that is
// already built has to go through bench_pat_clear before this is called again.
uint32_t bench_pat_build(void);
void bench_pat_clear(void);
const void *bench_pat_get(uint32_t addr, uint32_t len);
const void *bench_pat_lpm(uint32_t addr, uint32_t minlen, uint32_t maxlen);
uint32_t bench_radix_build(void);
void bench_radix_clear(void);
const void *bench_radix_lpm(uint32_t addr);
// Memory of the nodes the radix tree allocates for itself, on top of the caller's records.
uint64_t bench_radix_inner_bytes(void);
// Stops at the first index it cannot allocate and returns the number stored, which may be less
// than n.
uint32_t bench_it32_build(uint32_t n);
const void *bench_it32_lookup(uint32_t idx);
void bench_it32_clear(void);
uint64_t bench_it32_bytes(void);
}

namespace {

constexpr uint32_t N = 1000000;
constexpr uint32_t MINLEN = 24, MAXLEN = 32;
// A power of two, so that i & (PROBES - 1) wraps the probe index without a division.
constexpr uint32_t PROBES = 1u << 20;

// Bytes the host containers allocate.
uint64_t host_bytes;
// Stateless allocator that charges requested bytes to the one global host_bytes. Every container
// using it adds to the same counter, so a measurement has to zero it first. The heap's own
// overhead per block is not counted.
template <typename T> struct counting_alloc {
	using value_type = T;
	counting_alloc() = default;
	// Containers rebind the allocator to their node and bucket types through this conversion;
	// there is no state to carry over.
	template <typename U> counting_alloc(const counting_alloc<U> &) {}
	T *allocate(size_t n)
	{
		host_bytes += n * sizeof(T);
		return static_cast<T *>(::operator new(n * sizeof(T)));
	}
	void deallocate(T *p, size_t n)
	{
		// Giving bytes back keeps the figure to live memory: bucket arrays that a hash map drops
		// while growing do not stay in it.
		host_bytes -= n * sizeof(T);
		::operator delete(p);
	}
	template <typename U> bool operator==(const counting_alloc<U> &) const { return true; }
	template <typename U> bool operator!=(const counting_alloc<U> &) const { return false; }
};

using key_t_ = uint64_t;   // length << 32 | masked address
using map_t = std::map<key_t_, const void *, std::less<key_t_>, counting_alloc<std::pair<const key_t_, const void *>>>;
using umap_t = std::unordered_map<key_t_, const void *, std::hash<key_t_>, std::equal_to<key_t_>,
    counting_alloc<std::pair<const key_t_, const void *>>>;

// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. Length 24 gives
// 0xffffff00.
uint32_t mask(uint32_t len) { return len == 0 ? 0 : ~0u << (32 - len); }
key_t_ mkey(uint32_t addr, uint32_t len) { return (key_t_)len << 32 | (addr & mask(len)); }

// Parallel arrays: prefix i is addrs[i] with lens[i]. The host maps store pointers into addrs, so
// it must not grow once they are built.
std::vector<uint32_t> addrs;
std::vector<uint8_t> lens;
std::vector<uint32_t> exact_idx;     // random stored prefixes
std::vector<uint32_t> lpm_addr;      // addresses inside stored prefixes (and some misses)
std::vector<uint32_t> index_probe;   // itable indexes

// Set once a kernel structure is filled. The insert and lookup benchmarks share them, so a tree
// left by the last insert round serves the lookups.
bool pat_built, radix_built, it_built;
map_t *hmap;
umap_t *humap;
uint64_t map_bytes, umap_bytes;

void make_data()
{
	// The fixed seed gives the same prefixes and probes on every run.
	std::mt19937 gen(1);
	std::unordered_set<key_t_> seen;
	while (addrs.size() < N) {
		uint32_t len = MINLEN + gen() % (MAXLEN - MINLEN + 1);
		uint32_t a = gen() & mask(len);
		// A repeated prefix is drawn again, length included, so that all the structures are
		// offered exactly N distinct entries.
		if (!seen.insert(mkey(a, len)).second)
			continue;
		addrs.push_back(a);
		lens.push_back((uint8_t)len);
	}
	for (uint32_t i = 0; i < PROBES; i++) {
		uint32_t j = gen() % N;
		exact_idx.push_back(j);
		// One probe in eight is a random address (mostly a miss).
		lpm_addr.push_back(i % 8 == 7 ? (uint32_t)gen() : addrs[j] | (gen() & ~mask(lens[j])));
		// Indexes run from 1 to N, the same keys that host_index stores.
		index_probe.push_back(1 + gen() % N);
	}
	if (bench_structs_setup(N, addrs.data(), lens.data()) != 0) {
		fprintf(stderr, "bench_structs: no kernel memory for the records\n");
		hostif_exit(1);
	}
}

// Builds the tree only if no insert benchmark has left one, as when a filter selects lookups
// alone. It also keeps repeated calls of a lookup benchmark from adding records that are already
// linked.
void need_pat()
{
	if (!pat_built)
		bench_pat_build();
	pat_built = true;
}

void need_radix()
{
	if (!radix_built)
		bench_radix_build();
	radix_built = true;
}

void need_maps()
{
	// Both maps are built together and kept for the rest of the run, so testing one pointer covers
	// both.
	if (hmap)
		return;
	host_bytes = 0;
	hmap = new map_t;
	for (uint32_t i = 0; i < N; i++)
		hmap->emplace(mkey(addrs[i], lens[i]), &addrs[i]);
	map_bytes = host_bytes;
	// Zeroed again so that the second container's bytes do not include the first's, which is still
	// alive.
	host_bytes = 0;
	humap = new umap_t;
	for (uint32_t i = 0; i < N; i++)
		humap->emplace(mkey(addrs[i], lens[i]), &addrs[i]);
	umap_bytes = host_bytes;
}

// The inverted rate is elapsed time / (iterations * ops_per_iter), in seconds: an insert round of
// 0.5 s over 1000000 entries gives 5e-7, that is 500 ns.
void per_op(benchmark::State &state, double ops_per_iter)
{
	state.counters["ns/op"] = benchmark::Counter(ops_per_iter,
	    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_KernelPatriciaInsert(benchmark::State &state)
{
	for (auto _ : state) {
		state.PauseTiming();
		// Emptying the previous round's tree is left out of the timing; the tree of the last round
		// stays for the lookups.
		if (pat_built)
			bench_pat_clear();
		state.ResumeTiming();
		uint32_t ok = bench_pat_build();
		benchmark::DoNotOptimize(ok);
		pat_built = true;
	}
	per_op(state, N);
	state.counters["bytes/entry"] = bench_pat_record_size();
}

void BM_KernelRadixInsert(benchmark::State &state)
{
	for (auto _ : state) {
		state.PauseTiming();
		if (radix_built)
			bench_radix_clear();
		state.ResumeTiming();
		uint32_t ok = bench_radix_build();
		benchmark::DoNotOptimize(ok);
		radix_built = true;
	}
	per_op(state, N);
	// The tree's own nodes are spread over the N entries; the cast keeps the fraction that integer
	// division would drop.
	state.counters["bytes/entry"] = bench_radix_record_size() + (double)bench_radix_inner_bytes() / N;
}

template <typename M> void host_insert(benchmark::State &state)
{
	uint64_t bytes = 0;
	for (auto _ : state) {
		host_bytes = 0;
		M *m = new M;
		for (uint32_t i = 0; i < N; i++)
			m->emplace(mkey(addrs[i], lens[i]), &addrs[i]);
		benchmark::DoNotOptimize(m);
		state.PauseTiming();
		// Read before the delete, which takes the container's bytes off host_bytes again.
		bytes = host_bytes;
		delete m;
		state.ResumeTiming();
	}
	per_op(state, N);
	state.counters["bytes/entry"] = (double)bytes / N;
}

void BM_HostStdMapInsert(benchmark::State &state) { host_insert<map_t>(state); }
void BM_HostStdUnorderedMapInsert(benchmark::State &state) { host_insert<umap_t>(state); }

void BM_KernelPatriciaExact(benchmark::State &state)
{
	need_pat();
	uint32_t i = 0;
	for (auto _ : state) {
		// Goes through the same random order of stored prefixes as host_exact, so each lookup is
		// for an entry that was offered to the build.
		uint32_t j = exact_idx[i++ & (PROBES - 1)];
		benchmark::DoNotOptimize(bench_pat_get(addrs[j], lens[j]));
	}
	per_op(state, 1);
	state.counters["bytes/entry"] = bench_pat_record_size();
}

// The map pointer comes by reference and the byte count by address because need_maps may fill both
// only after the call has begun; a copy of the pointer taken by the caller could still be null.
template <typename M> void host_exact(benchmark::State &state, M *&m, const uint64_t *bytes)
{
	need_maps();
	uint32_t i = 0;
	for (auto _ : state) {
		uint32_t j = exact_idx[i++ & (PROBES - 1)];
		auto it = m->find(mkey(addrs[j], lens[j]));
		benchmark::DoNotOptimize(it);
	}
	per_op(state, 1);
	state.counters["bytes/entry"] = (double)*bytes / N;
}

void BM_HostStdMapExact(benchmark::State &state) { host_exact(state, hmap, &map_bytes); }
void BM_HostStdUnorderedMapExact(benchmark::State &state) { host_exact(state, humap, &umap_bytes); }

// The bounds make the kernel side try lengths 32 down to 24, the same nine that host_lpm tries.
void BM_KernelPatriciaLpm(benchmark::State &state)
{
	need_pat();
	uint32_t i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(bench_pat_lpm(lpm_addr[i++ & (PROBES - 1)], MINLEN, MAXLEN));
	per_op(state, 1);
	state.counters["bytes/entry"] = bench_pat_record_size();
}

// A single tree lookup per address, with no loop over lengths.
void BM_KernelRadixLpm(benchmark::State &state)
{
	need_radix();
	uint32_t i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(bench_radix_lpm(lpm_addr[i++ & (PROBES - 1)]));
	per_op(state, 1);
	state.counters["bytes/entry"] = bench_radix_record_size() + (double)bench_radix_inner_bytes() / N;
}

// The host containers find the longest match the same way an exact-match
// index must: one probe per length, longest first.
template <typename M> void host_lpm(benchmark::State &state, M *&m, const uint64_t *bytes)
{
	need_maps();
	uint32_t i = 0;
	for (auto _ : state) {
		uint32_t a = lpm_addr[i++ & (PROBES - 1)];
		const void *hit = nullptr;
		// The test compares before it decrements, so len starts at 33 and the body sees 32 down to
		// 24. A miss costs nine lookups, a /32 hit only one.
		for (uint32_t len = MAXLEN + 1; len-- > MINLEN;) {
			auto it = m->find(mkey(a, len));
			if (it != m->end()) {
				hit = it->second;
				break;
			}
		}
		benchmark::DoNotOptimize(hit);
	}
	per_op(state, 1);
	state.counters["bytes/entry"] = (double)*bytes / N;
}

void BM_HostStdMapLpm(benchmark::State &state) { host_lpm(state, hmap, &map_bytes); }
void BM_HostStdUnorderedMapLpm(benchmark::State &state) { host_lpm(state, humap, &umap_bytes); }

void BM_KernelItable32Lookup(benchmark::State &state)
{
	need_pat();
	if (!it_built)
		bench_it32_build(N);
	it_built = true;
	uint32_t i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(bench_it32_lookup(index_probe[i++ & (PROBES - 1)]));
	per_op(state, 1);
	state.counters["bytes/entry"] = (double)bench_it32_bytes() / N;
}

// The container is local and filled before the timed loop, so it is rebuilt, untimed, each time
// the library calls the function to settle on an iteration count.
template <typename M> void host_index(benchmark::State &state)
{
	host_bytes = 0;
	M m;
	// Index 1 holds the first address, hence the i - 1.
	for (uint32_t i = 1; i <= N; i++)
		m.emplace(i, &addrs[i - 1]);
	uint64_t bytes = host_bytes;
	uint32_t i = 0;
	for (auto _ : state) {
		auto it = m.find(index_probe[i++ & (PROBES - 1)]);
		benchmark::DoNotOptimize(it);
	}
	per_op(state, 1);
	state.counters["bytes/entry"] = (double)bytes / N;
}

void BM_HostStdMapIndex(benchmark::State &state) { host_index<map_t>(state); }
void BM_HostStdUnorderedMapIndex(benchmark::State &state) { host_index<umap_t>(state); }

// At file scope because it is handed over in kbench_configure and read again in kbench_after_run.
ratio_reporter reporter;

} // namespace

// A fixed count adds "/iterations:3" to the benchmark's name, and the table in kbench_after_run
// looks results up by that full name. Change the two together.
BENCHMARK(BM_KernelPatriciaInsert)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KernelRadixInsert)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostStdMapInsert)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostStdUnorderedMapInsert)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KernelPatriciaExact);
BENCHMARK(BM_HostStdMapExact);
BENCHMARK(BM_HostStdUnorderedMapExact);
BENCHMARK(BM_KernelPatriciaLpm);
BENCHMARK(BM_KernelRadixLpm);
BENCHMARK(BM_HostStdMapLpm);
BENCHMARK(BM_HostStdUnorderedMapLpm);
BENCHMARK(BM_KernelItable32Lookup);
BENCHMARK(BM_HostStdMapIndex);
BENCHMARK(BM_HostStdUnorderedMapIndex);

void kbench_configure(kbench_options &opts)
{
	opts.memory_mb = 1024;
	opts.stack_bytes = 64u << 20;
	opts.reporter = &reporter;
}

// The benchmarks index the probe arrays without checking their size, so the data has to exist
// before the first one runs.
extern "C" void kbench_before_run(void) { make_data(); }

extern "C" void kbench_after_run(void)
{
	static const struct {
		const char *what, *kernel, *host;
	} pairs[] = {
		{ "patricia insert", "BM_KernelPatriciaInsert/iterations:3", "BM_HostStdMapInsert/iterations:3" },
		{ "patricia insert", "BM_KernelPatriciaInsert/iterations:3", "BM_HostStdUnorderedMapInsert/iterations:3" },
		{ "radix insert", "BM_KernelRadixInsert/iterations:3", "BM_HostStdMapInsert/iterations:3" },
		{ "radix insert", "BM_KernelRadixInsert/iterations:3", "BM_HostStdUnorderedMapInsert/iterations:3" },
		{ "patricia exact lookup", "BM_KernelPatriciaExact", "BM_HostStdMapExact" },
		{ "patricia exact lookup", "BM_KernelPatriciaExact", "BM_HostStdUnorderedMapExact" },
		{ "patricia longest match (9 probes)", "BM_KernelPatriciaLpm", "BM_HostStdMapLpm" },
		{ "patricia longest match (9 probes)", "BM_KernelPatriciaLpm", "BM_HostStdUnorderedMapLpm" },
		{ "radix longest match", "BM_KernelRadixLpm", "BM_HostStdMapLpm" },
		{ "radix longest match", "BM_KernelRadixLpm", "BM_HostStdUnorderedMapLpm" },
		{ "itable32 lookup", "BM_KernelItable32Lookup", "BM_HostStdMapIndex" },
		{ "itable32 lookup", "BM_KernelItable32Lookup", "BM_HostStdUnorderedMapIndex" },
	};
	printf("\nratios (kernel structure / host container, lower is better):\n");
	// The "ns/op" counter holds seconds; 1e9 scales it to nanoseconds.
	for (const auto &p : pairs)
		reporter.ratio(p.what, p.kernel, p.host, 0, "ns/op", 1e9);
}
