// A process map against the host's: a one-page mmap without a hint (and
// its munmap) in a map of 10,000 entries, and the per-page cost of
// zero-fill and copy-on-write faults of a touch loop (the kernel's copy
// figure includes forking the space).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "bench/bench_ratio.h"
#include "bench/kbench_main.h"

extern "C" {
void kbench_vm_crowd(int n);
void kbench_vm_map_unmap(void);
void kbench_vm_zero_fill(int npages);
void kbench_vm_cow(int npages);
}

namespace {

constexpr int ENTRIES = 10000;
constexpr int NPAGES = 256;
constexpr size_t PAGE = 4096;

// Seconds a page, from the iterations' time.
void per_page(benchmark::State &state)
{
	state.counters["page"] = benchmark::Counter((double)NPAGES, benchmark::Counter::kIsIterationInvariantRate |
	    benchmark::Counter::kInvert);
}

void BM_KernelMmapIn10kEntries(benchmark::State &state)
{
	kbench_vm_crowd(ENTRIES);
	for (auto _ : state)
		kbench_vm_map_unmap();
}

// The host's process gets as many mappings that cannot merge.
void BM_HostMmapIn10kEntries(benchmark::State &state)
{
	char *base = (char *)mmap(nullptr, ENTRIES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	for (int i = 1; i < ENTRIES; i += 2)
		mprotect(base + i * PAGE, PAGE, PROT_READ);
	for (auto _ : state) {
		void *p = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		benchmark::DoNotOptimize(p);
		munmap(p, PAGE);
	}
	munmap(base, ENTRIES * PAGE);
}

void BM_KernelZeroFillFaults(benchmark::State &state)
{
	for (auto _ : state)
		kbench_vm_zero_fill(NPAGES);
	per_page(state);
}

void BM_HostZeroFillFaults(benchmark::State &state)
{
	for (auto _ : state) {
		char *p = (char *)mmap(nullptr, NPAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		for (int i = 0; i < NPAGES; i++)
			((volatile char *)p)[i * PAGE] = 1;
		munmap(p, NPAGES * PAGE);
	}
	per_page(state);
}

void BM_KernelCowFaults(benchmark::State &state)
{
	for (auto _ : state)
		kbench_vm_cow(NPAGES);
	per_page(state);
}

// A private mapping of a file whose pages are cached: each first write
// copies a page, as a forked child's does, without the host's process fork.
void BM_HostCowFaults(benchmark::State &state)
{
	int fd = memfd_create("bench_vm", 0);
	if (fd < 0 || ftruncate(fd, NPAGES * PAGE) != 0) {
		state.SkipWithError("memfd");
		return;
	}
	char *f = (char *)mmap(nullptr, NPAGES * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	for (int i = 0; i < NPAGES; i++)
		f[i * PAGE] = 1;
	for (auto _ : state) {
		char *p = (char *)mmap(nullptr, NPAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
		for (int i = 0; i < NPAGES; i++)
			((volatile char *)p)[i * PAGE] = 2;
		munmap(p, NPAGES * PAGE);
	}
	munmap(f, NPAGES * PAGE);
	close(fd);
	per_page(state);
}

BENCHMARK(BM_KernelMmapIn10kEntries);
BENCHMARK(BM_HostMmapIn10kEntries);
BENCHMARK(BM_KernelZeroFillFaults);
BENCHMARK(BM_HostZeroFillFaults);
BENCHMARK(BM_KernelCowFaults);
BENCHMARK(BM_HostCowFaults);

ratio_reporter reporter;

} // namespace

void kbench_configure(kbench_options &opts) { opts.reporter = &reporter; }

// Goals: a map without a hint at most twice the host's, a fault at most
// three times the host's per page.
extern "C" void kbench_after_run(void)
{
	printf("\nratios (kernel / host, lower is better):\n");
	reporter.ratio("mmap+munmap, 10,000 entries", "BM_KernelMmapIn10kEntries", "BM_HostMmapIn10kEntries", 2);
	reporter.ratio("zero-fill fault per page", "BM_KernelZeroFillFaults", "BM_HostZeroFillFaults", 3, "page", 1e9);
	reporter.ratio("copy-on-write fault per page", "BM_KernelCowFaults", "BM_HostCowFaults", 3, "page", 1e9);
}
