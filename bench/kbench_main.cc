// Host side of the booted-kernel benchmarks: boot, then run every
// registered benchmark on the kernel's thread and halt.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench/kbench_main.h"
#include "host/hostif.h"
#include "host/machine.h"

namespace {

int g_argc;
char **g_argv;
kbench_options g_opts;
void *kernel_sp;

void run_all(void *)
{
	kbench_before_run();
	benchmark::Initialize(&g_argc, g_argv);
	benchmark::RunSpecifiedBenchmarks(g_opts.reporter);
	benchmark::Shutdown();
	kbench_after_run();
	fflush(stdout);
	hostif_exit(HOSTIF_EXIT_HALT);
}

} // namespace

extern "C" {

__attribute__((weak)) void kbench_before_run(void) {}
__attribute__((weak)) void kbench_after_run(void) {}

// Called by the kernel at its last start-up step (kbench_start.cc).
void kbench_host_main(void)
{
	if (g_opts.stack_bytes == 0)
		run_all(nullptr);
	// Deep host code (large containers, the library's reporters) on a
	// stack of its own; the kernel's thread stays the current thread.
	void *stack = malloc(g_opts.stack_bytes);
	void *sp = hostif_ctx_init(stack, g_opts.stack_bytes, run_all, nullptr);
	hostif_ctx_switch(&kernel_sp, sp, stack, g_opts.stack_bytes);
	abort();
}

}

__attribute__((weak)) void kbench_configure(kbench_options &) {}

int main(int argc, char **argv)
{
	host_fix_address_space(argc, argv);
	g_argc = argc;
	g_argv = argv;
	kbench_configure(g_opts);
	host_boot_options opts;
	opts.virtual_clock = true;
	opts.memory_mb = g_opts.memory_mb;
	if (g_opts.kmem_bytes)
		opts.env.push_back("vm.kmem_size=" + std::to_string(g_opts.kmem_bytes));
	// No disk to search for a root: the bootstrap device file system stays.
	opts.env.push_back("vfs.root.bootstrap_only=1");
	host_boot(opts);
}
