// Host side of the booted-kernel benchmarks: boot, then run every
// registered benchmark on the kernel's thread and halt.
#include <benchmark/benchmark.h>

#include "bench/kbench_main.h"
#include "host/hostif.h"
#include "host/machine.h"

namespace {

int g_argc;
char **g_argv;

} // namespace

extern "C" {

__attribute__((weak)) void kbench_before_run(void) {}
__attribute__((weak)) void kbench_after_run(void) {}
__attribute__((weak)) uint32_t kbench_memory_mb(void) { return 0; }
__attribute__((weak)) uint64_t kbench_kmem_bytes(void) { return 0; }

// Called by the kernel at its last start-up step (kbench_start.cc).
void kbench_host_main(void)
{
	kbench_before_run();
	benchmark::Initialize(&g_argc, g_argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	kbench_after_run();
	hostif_exit(HOSTIF_EXIT_HALT);
}

}

int main(int argc, char **argv)
{
	host_fix_address_space(argc, argv);
	g_argc = argc;
	g_argv = argv;
	host_boot_options opts;
	opts.virtual_clock = true;
	opts.memory_mb = kbench_memory_mb();
	if (kbench_kmem_bytes())
		opts.env.push_back("vm.kmem_size=" + std::to_string(kbench_kmem_bytes()));
	host_boot(opts);
}
