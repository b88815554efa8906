// A warm lookup of a six-component path through the kernel's name cache
// against the host's stat(2) of a path of the same depth on tmpfs, in the
// same run; both per component.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/bench_ratio.h"
#include "bench/kbench_main.h"

extern "C" {
int kbench_vfs_setup(void);
int kbench_vfs_lookup(void);
}

namespace {

constexpr int DEPTH = 6;
constexpr long TMPFS_MAGIC = 0x01021994;
std::string host_dir, host_path;

void BM_KernelLookupWarm(benchmark::State &state)
{
	if (kbench_vfs_setup() != 0) {
		state.SkipWithError("setup failed");
		return;
	}
	for (auto _ : state) {
		if (kbench_vfs_lookup() != 0) {
			state.SkipWithError("lookup failed");
			return;
		}
	}
	state.counters["ns_per_component"] =
	    benchmark::Counter((double)state.iterations() * DEPTH, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_HostStatTmpfs(benchmark::State &state)
{
	struct statfs sf;
	if (host_path.empty() || statfs(host_dir.c_str(), &sf) != 0 || (long)sf.f_type != TMPFS_MAGIC) {
		state.SkipWithError("no tmpfs directory");
		return;
	}
	struct stat st;
	for (auto _ : state) {
		if (stat(host_path.c_str(), &st) != 0) {
			state.SkipWithError("stat failed");
			return;
		}
	}
	state.counters["ns_per_component"] =
	    benchmark::Counter((double)state.iterations() * DEPTH, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_KernelLookupWarm);
BENCHMARK(BM_HostStatTmpfs);

ratio_reporter reporter;

// The same depth on the host: /dev/shm/<ours>/switch/config/routes.conf.
void make_host_tree()
{
	host_dir = "/dev/shm/bench-vfs-" + std::to_string(getpid());
	std::string p = host_dir;
	if (mkdir(p.c_str(), 0700) != 0)
		return;
	for (const char *name : {"switch", "config"}) {
		p += "/";
		p += name;
		mkdir(p.c_str(), 0700);
	}
	p += "/routes.conf";
	FILE *f = fopen(p.c_str(), "w");
	if (f != nullptr) {
		fclose(f);
		host_path = p;
	}
}

void remove_host_tree()
{
	if (host_dir.empty())
		return;
	unlink(host_path.c_str());
	std::string p = host_dir + "/switch/config";
	for (int i = 0; i < 3; i++) {
		rmdir(p.c_str());
		p = p.substr(0, p.rfind('/'));
	}
}

} // namespace

void kbench_configure(kbench_options &opts)
{
	opts.reporter = &reporter;
	make_host_tree();
}

// Goal: no slower per component than the host's own lookup.
extern "C" void kbench_after_run(void)
{
	printf("\nratios (kernel / host, lower is better):\n");
	reporter.ratio("warm 6-component lookup, per component", "BM_KernelLookupWarm", "BM_HostStatTmpfs", 1.0);
	remove_host_tree();
}
