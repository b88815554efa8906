// Mbuf and cluster allocation and chain copies in the booted kernel, against
// the host's malloc/free and memcpy of the same sizes, in the same run. The
// benchmarks run on the kernel's own thread from its last start-up step.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "bench/kbench_main.h"

extern "C" {
void *kbench_mbuf_get(void);
void *kbench_mbuf_gethdr(void);
void *kbench_mbuf_getcl(void);
void kbench_mbuf_free(void *m);
void *kbench_mbuf_chain(unsigned len, int clusters);
void *kbench_mbuf_copym(void *m);
void *kbench_mbuf_dup(void *m);
}

namespace {

void BM_KernelMbufGetFree(benchmark::State &state)
{
	for (auto _ : state) {
		void *m = kbench_mbuf_get();
		benchmark::DoNotOptimize(m);
		kbench_mbuf_free(m);
	}
}

void BM_KernelMbufGethdrFree(benchmark::State &state)
{
	for (auto _ : state) {
		void *m = kbench_mbuf_gethdr();
		benchmark::DoNotOptimize(m);
		kbench_mbuf_free(m);
	}
}

void BM_KernelClusterGetFree(benchmark::State &state)
{
	for (auto _ : state) {
		void *m = kbench_mbuf_getcl();
		benchmark::DoNotOptimize(m);
		kbench_mbuf_free(m);
	}
}

void BM_HostMallocFree(benchmark::State &state)
{
	size_t size = (size_t)state.range(0);
	for (auto _ : state) {
		void *p = malloc(size);
		benchmark::DoNotOptimize(p);
		free(p);
	}
}

// A shallow copy of a whole packet: clusters are shared, internal data is
// copied; then the copy is freed.
void BM_KernelCopym(benchmark::State &state)
{
	void *chain = kbench_mbuf_chain((unsigned)state.range(0), (int)state.range(1));
	for (auto _ : state) {
		void *c = kbench_mbuf_copym(chain);
		benchmark::DoNotOptimize(c);
		kbench_mbuf_free(c);
	}
	kbench_mbuf_free(chain);
	state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The deep copy, for comparison with the host copying the bytes.
void BM_KernelDup(benchmark::State &state)
{
	void *chain = kbench_mbuf_chain((unsigned)state.range(0), (int)state.range(1));
	for (auto _ : state) {
		void *c = kbench_mbuf_dup(chain);
		benchmark::DoNotOptimize(c);
		kbench_mbuf_free(c);
	}
	kbench_mbuf_free(chain);
	state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The host's copy of the same bytes into a fresh buffer, freed again.
void BM_HostMallocMemcpy(benchmark::State &state)
{
	size_t size = (size_t)state.range(0);
	char *src = (char *)malloc(size);
	memset(src, 0x5a, size);
	for (auto _ : state) {
		char *dst = (char *)malloc(size);
		memcpy(dst, src, size);
		benchmark::DoNotOptimize(dst);
		benchmark::ClobberMemory();
		free(dst);
	}
	free(src);
	state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_KernelMbufGetFree);
BENCHMARK(BM_KernelMbufGethdrFree);
BENCHMARK(BM_HostMallocFree)->Arg(256)->Arg(2048);
BENCHMARK(BM_KernelClusterGetFree);
// Packets of 64, 200 and 1500 bytes in plain mbufs (arg 0) and of 1500 and
// 9000 bytes in clusters (arg 1).
BENCHMARK(BM_KernelCopym)->Args({ 64, 0 })->Args({ 200, 0 })->Args({ 1500, 0 })->Args({ 1500, 1 })->Args({ 9000, 1 });
BENCHMARK(BM_KernelDup)->Args({ 1500, 0 })->Args({ 1500, 1 })->Args({ 9000, 1 });
BENCHMARK(BM_HostMallocMemcpy)->Arg(64)->Arg(200)->Arg(1500)->Arg(9000);

} // namespace
