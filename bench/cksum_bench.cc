// The kernel's ones'-complement sum (in_cksumdata) against the host summing
// the same bytes as 32-bit words into a 64-bit total (the host compiler's
// loop, vectorised at -O3, folded at the end), at a header's, a small segment's, a full
// segment's and a jumbo frame's length, from an even and an odd address.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_ratio.h"

extern "C" uint32_t kbench_cksumdata(const void *buf, int len);

namespace {

alignas(64) uint8_t bytes[9216 + 64];

void fill()
{
	uint32_t x = 12345;
	for (uint8_t &b : bytes) {
		x = x * 1103515245 + 12345;
		b = (uint8_t)(x >> 16);
	}
}

__attribute__((optimize("O3"))) uint32_t host_sum(const uint8_t *p, int len)
{
	uint64_t s = 0;
	int i = 0;
	for (; i + 3 < len; i += 4) {
		uint32_t w;
		memcpy(&w, p + i, 4);
		s += w;
	}
	for (; i + 1 < len; i += 2) {
		uint16_t w;
		memcpy(&w, p + i, 2);
		s += w;
	}
	if (i < len)
		s += p[i];
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint32_t)s;
}

uint32_t kernel_sum(const uint8_t *p, int len) { return kbench_cksumdata(p, len); }

// A sum over range(0) bytes from bytes + range(1).
template <uint32_t (*Sum)(const uint8_t *, int)> void sum_case(benchmark::State &state)
{
	const uint8_t *p = bytes + state.range(1);
	int len = (int)state.range(0);
	for (auto _ : state) {
		benchmark::DoNotOptimize(p);
		benchmark::DoNotOptimize(Sum(p, len));
	}
	state.SetBytesProcessed(state.iterations() * len);
}

void BM_KernelCksum(benchmark::State &state) { sum_case<kernel_sum>(state); }
void BM_HostSum(benchmark::State &state) { sum_case<host_sum>(state); }

const int lens[] = {20, 40, 130, 576, 1448, 1480, 9000};

void args(benchmark::internal::Benchmark *b)
{
	for (int len : lens)
		for (int off : {0, 1})
			b->Args({len, off});
}

BENCHMARK(BM_KernelCksum)->Apply(args);
BENCHMARK(BM_HostSum)->Apply(args);

} // namespace

int main(int argc, char **argv)
{
	fill();
	// The two sums agree (the host's in its own byte order).
	for (int len : lens)
		for (int off : {0, 1}) {
			uint32_t k = kbench_cksumdata(bytes + off, len), h = host_sum(bytes + off, len);
			if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
				h = ((h & 0xff) << 8) | (h >> 8);
			if (k != h) {
				fprintf(stderr, "bench_cksum: sums differ at %d bytes from %d: %#x, %#x\n", len, off, k, h);
				return 1;
			}
		}
	benchmark::Initialize(&argc, argv);
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\nratios (kernel's sum / the host's loop over the same bytes, lower is better):\n");
	for (int len : lens)
		for (int off : {0, 1}) {
			std::string suffix = "/" + std::to_string(len) + "/" + std::to_string(off);
			std::string what = std::to_string(len) + " bytes from " + (off ? "an odd" : "an even") + " address";
			// A full segment's in the summary; the rest printed only.
			if (len == 1448 && off == 0)
				reporter.ratio_in_summary(what.c_str(), "BM_KernelCksum" + suffix, "BM_HostSum" + suffix);
			else
				reporter.ratio(what.c_str(), "BM_KernelCksum" + suffix, "BM_HostSum" + suffix);
		}
	return 0;
}
