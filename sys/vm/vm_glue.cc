// The swapper loop of process 0: the last start-up step.
#include "sys/arm/include/cpufunc.h"
#include "sys/arm/include/machdep.h"
#include "sys/kernel.h"
#include "sys/reboot.h"
#include "sys/systm.h"

static void scheduler(void *)
{
	if (hosted_halt_after_boot)
		boot(RB_HALT | RB_NOSYNC);
	// Nothing to swap in yet: wait for work.
	for (;;)
		cpu_idle();
}
SYSINIT(scheduler, SI_SUB_RUN_SCHEDULER, SI_ORDER_ANY, scheduler, nullptr);
