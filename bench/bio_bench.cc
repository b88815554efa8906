// Sequential 64 KiB reads: bread through the buffer cache and the storage
// graph from a malloc memory disk, against the host's pread of the same
// bytes from a file on tmpfs, in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/kbench_main.h"

extern "C" {
int kbench_bio_setup(unsigned mediasize);
int kbench_bio_read(unsigned blk);
}

namespace {

constexpr unsigned MEDIASIZE = 8u << 20;
constexpr unsigned BLOCK = 65536;
constexpr unsigned NBLOCKS = MEDIASIZE / BLOCK;

void BM_KernelBread64k(benchmark::State &state)
{
	static int error = kbench_bio_setup(MEDIASIZE);
	if (error != 0) {
		std::string why = "memory disk setup failed: " + std::to_string(error);
		state.SkipWithError(why.c_str());
		return;
	}
	unsigned blk = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(kbench_bio_read(blk));
		blk = (blk + 1) % NBLOCKS;
	}
	state.SetBytesProcessed((int64_t)state.iterations() * BLOCK);
}

void BM_HostPread64k(benchmark::State &state)
{
	std::string path = "/dev/shm/bench_bio." + std::to_string(getpid());
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0) {
		state.SkipWithError("no tmpfs file");
		return;
	}
	unlink(path.c_str());
	std::vector<char> chunk(BLOCK);
	for (unsigned i = 0; i < BLOCK; i++)
		chunk[i] = (char)(i * 7);
	for (unsigned off = 0; off < MEDIASIZE; off += BLOCK)
		if (pwrite(fd, chunk.data(), BLOCK, off) != (ssize_t)BLOCK)
			state.SkipWithError("tmpfs write failed");
	std::vector<char> buf(BLOCK);
	unsigned blk = 0;
	for (auto _ : state) {
		ssize_t n = pread(fd, buf.data(), BLOCK, (off_t)blk * BLOCK);
		benchmark::DoNotOptimize(n);
		benchmark::DoNotOptimize(buf[0] + buf[BLOCK - 1]);
		blk = (blk + 1) % NBLOCKS;
	}
	close(fd);
	state.SetBytesProcessed((int64_t)state.iterations() * BLOCK);
}

BENCHMARK(BM_KernelBread64k);
BENCHMARK(BM_HostPread64k);

ratio_reporter reporter;

} // namespace

void kbench_configure(kbench_options &opts) { opts.reporter = &reporter; }

// Goal: at least half the host's rate, so a read at most twice as dear.
extern "C" void kbench_after_run(void)
{
	printf("\nratios (kernel / host, lower is better):\n");
	reporter.ratio("64 KiB sequential read", "BM_KernelBread64k", "BM_HostPread64k", 2.0);
}
