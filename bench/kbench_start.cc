// Kernel side of the booted-kernel benchmarks: the last start-up step hands
// the booted kernel to the host-side runner, which does not return, once
// init has mounted the root (the runner keeps the processor busy, so on the
// virtual clock the root's waits would never end behind it).
#include "sys/kernel.h"
#include "sys/mount.h"
#include "sys/systm.h"

extern "C" void kbench_host_main(void);

static void kbench_start(void *)
{
	vfs_mountroot_await();
	kbench_host_main();
}
SYSINIT(kbench_start, SI_SUB_RUN_SCHEDULER, SI_ORDER_ANY - 1, kbench_start, nullptr);
