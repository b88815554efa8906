// Kernel side of the booted-kernel benchmarks: the last start-up step hands
// the booted kernel to the host-side runner, which does not return.
#include "sys/kernel.h"
#include "sys/systm.h"

extern "C" void kbench_host_main(void);

static void kbench_start(void *) { kbench_host_main(); }
SYSINIT(kbench_start, SI_SUB_RUN_SCHEDULER, SI_ORDER_ANY - 1, kbench_start, nullptr);
