// The physical map's page loops against the host's memset and memcpy of
// 4 KB, and entering and removing one user page against the host's
// mmap(MAP_FIXED) and munmap of one page, in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <sys/mman.h>

#include "bench/bench_ratio.h"
#include "bench/kbench_main.h"

extern "C" {
void *kbench_page(int i);
void kbench_bzero_page(void *p);
void kbench_bcopy_page(const void *s, void *d);
void kbench_enter_remove(void);
}

namespace {

alignas(4096) unsigned char host_src[4096], host_dst[4096];

void BM_KernelBzeroPage(benchmark::State &state)
{
	void *p = kbench_page(0);
	for (auto _ : state) {
		kbench_bzero_page(p);
		benchmark::ClobberMemory();
	}
}

void BM_HostMemset4K(benchmark::State &state)
{
	for (auto _ : state) {
		memset(host_dst, 0, sizeof(host_dst));
		benchmark::ClobberMemory();
	}
}

void BM_KernelBcopyPage(benchmark::State &state)
{
	void *s = kbench_page(0), *d = kbench_page(1);
	for (auto _ : state) {
		kbench_bcopy_page(s, d);
		benchmark::ClobberMemory();
	}
}

void BM_HostMemcpy4K(benchmark::State &state)
{
	for (auto _ : state) {
		memcpy(host_dst, host_src, sizeof(host_dst));
		benchmark::ClobberMemory();
	}
}

void BM_KernelEnterRemovePage(benchmark::State &state)
{
	for (auto _ : state)
		kbench_enter_remove();
}

void BM_HostMmapMunmapPage(benchmark::State &state)
{
	void *base = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	for (auto _ : state) {
		void *p = mmap(base, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
		benchmark::DoNotOptimize(p);
		munmap(p, 4096);
	}
}

BENCHMARK(BM_KernelBzeroPage);
BENCHMARK(BM_HostMemset4K);
BENCHMARK(BM_KernelBcopyPage);
BENCHMARK(BM_HostMemcpy4K);
BENCHMARK(BM_KernelEnterRemovePage);
BENCHMARK(BM_HostMmapMunmapPage);

ratio_reporter reporter;

} // namespace

void kbench_configure(kbench_options &opts) { opts.reporter = &reporter; }

// Goals: the page loops at most a fifth dearer than the host's, a user
// page's enter and remove at most half the host's map and unmap.
extern "C" void kbench_after_run(void)
{
	printf("\nratios (kernel / host, lower is better):\n");
	reporter.ratio("bzero_page", "BM_KernelBzeroPage", "BM_HostMemset4K", 1.2);
	reporter.ratio("bcopy_page", "BM_KernelBcopyPage", "BM_HostMemcpy4K", 1.2);
	reporter.ratio("enter+remove one page", "BM_KernelEnterRemovePage", "BM_HostMmapMunmapPage", 0.5);
}
