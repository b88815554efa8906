#ifndef _BENCH_KBENCH_MAIN_H_
#define _BENCH_KBENCH_MAIN_H_

#include <cstdint>

// One main for the benchmarks that run inside a booted kernel (virtual
// clock). The kernel boots first; its last start-up step hands its own
// thread to the benchmarks and halts when they are done. A benchmark that
// needs work around the run defines these; the defaults do nothing.
extern "C" {
void kbench_before_run(void);   // after boot, before the first benchmark
void kbench_after_run(void);    // after the last one, before the halt
// Memory of the booted kernel in megabytes (0: the board's default) and
// its kernel-heap size (0: the kernel's own choice).
uint32_t kbench_memory_mb(void);
uint64_t kbench_kmem_bytes(void);
}

#endif
