#ifndef _BENCH_KBENCH_MAIN_H_
#define _BENCH_KBENCH_MAIN_H_

#include <cstdint>

// One main for the benchmarks that run inside a booted kernel (virtual
// clock). The kernel boots first; its last start-up step hands its own
// thread to the benchmarks and halts when they are done. A benchmark that
// needs work around the run defines these; the defaults do nothing.
#include <cstddef>
#include <cstdint>

namespace benchmark {
class BenchmarkReporter;
}

extern "C" {
void kbench_before_run(void);   // after boot, before the first benchmark
void kbench_after_run(void);    // after the last one, before the halt
}

// What a benchmark program may change of the run, in kbench_configure
// (called before the boot; the default changes nothing).
struct kbench_options {
	uint32_t memory_mb = 0;                          // the board's memory, 0 its default
	uint64_t kmem_bytes = 0;                         // the kernel heap, 0 the kernel's own choice
	size_t stack_bytes = 0;                          // a host stack of its own for the run, 0 the kernel thread's
	benchmark::BenchmarkReporter *reporter = nullptr;  // null: the console's
};
void kbench_configure(kbench_options &opts);

#endif
