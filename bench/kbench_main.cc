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
	host_boot(opts);
}
