// Sequential 64 KiB reads of a 64 MB file: through UFS2 on a malloc memory
// disk in the kernel (the image made by makefs from the file), against the
// host's pread of the same file on tmpfs, in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/kbench_main.h"

extern "C" {
int kbench_ufs_setup(const char *image, size_t len);
int kbench_ufs_read(unsigned blk);
}

namespace {

constexpr unsigned FILESIZE = 64u << 20;
constexpr unsigned BLOCK = 65536;
constexpr unsigned NBLOCKS = FILESIZE / BLOCK;

// The file and its image on tmpfs, made once; removed after the run.
std::string ufs_dir;
std::vector<char> ufs_image;

int ufs_prepare()
{
	char tmpl[] = "/dev/shm/bench_ufs.XXXXXX";
	if (mkdtemp(tmpl) == nullptr)
		return -1;
	ufs_dir = tmpl;
	std::string src = ufs_dir + "/src";
	mkdir(src.c_str(), 0755);
	int fd = open((src + "/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return -1;
	std::vector<char> chunk(BLOCK);
	for (unsigned off = 0; off < FILESIZE; off += BLOCK) {
		for (unsigned i = 0; i < BLOCK; i++)
			chunk[i] = (char)((off + i) * 7 + (off >> 16));
		if (write(fd, chunk.data(), BLOCK) != (ssize_t)BLOCK)
			return -1;
	}
	close(fd);
	std::string img = ufs_dir + "/ufs.img";
	std::string cmd = "/usr/sbin/makefs -t ffs -s 72m -o version=2,bsize=16384,fsize=2048 '" + img + "' '" + src +
	    "' >/dev/null 2>&1";
	if (system(cmd.c_str()) != 0)
		return -1;
	FILE *f = fopen(img.c_str(), "rb");
	if (f == nullptr)
		return -1;
	ufs_image.resize(72u << 20);
	size_t n = fread(ufs_image.data(), 1, ufs_image.size(), f);
	fclose(f);
	unlink(img.c_str());
	ufs_image.resize(n);
	return n > 0 ? 0 : -1;
}

void BM_KernelUfsRead64k(benchmark::State &state)
{
	static int error = ufs_prepare() != 0 ? -1 : kbench_ufs_setup(ufs_image.data(), ufs_image.size());
	if (error != 0) {
		std::string why = "UFS setup failed: " + std::to_string(error);
		state.SkipWithError(why.c_str());
		return;
	}
	unsigned blk = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(kbench_ufs_read(blk));
		blk = (blk + 1) % NBLOCKS;
	}
	state.SetBytesProcessed((int64_t)state.iterations() * BLOCK);
}

void BM_HostTmpfsRead64k(benchmark::State &state)
{
	int fd = ufs_dir.empty() ? -1 : open((ufs_dir + "/src/big").c_str(), O_RDONLY);
	if (fd < 0) {
		state.SkipWithError("no tmpfs file");
		return;
	}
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

BENCHMARK(BM_KernelUfsRead64k);
BENCHMARK(BM_HostTmpfsRead64k);

ratio_reporter reporter;

} // namespace

void kbench_configure(kbench_options &opts)
{
	opts.reporter = &reporter;
	// The unit's 72 MB and the buffer cache over it.
	opts.memory_mb = 512;
	opts.kmem_bytes = 256ull << 20;
}

// Goal: at least a third of the host's rate, so a read at most three times
// as dear.
extern "C" void kbench_after_run(void)
{
	printf("\nratios (kernel / host, lower is better):\n");
	reporter.ratio("64 KiB sequential read of a UFS2 file", "BM_KernelUfsRead64k", "BM_HostTmpfsRead64k", 3.0);
	if (!ufs_dir.empty()) {
		std::string cmd = "rm -rf '" + ufs_dir + "'";
		if (system(cmd.c_str()) != 0)
			fprintf(stderr, "bench_ufs: %s left behind\n", ufs_dir.c_str());
	}
}
