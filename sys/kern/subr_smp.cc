// One processor: the processor variables describe it, and a rendezvous is
// its three steps run here, in order.
#include "sys/sys/smp.h"

#include "sys/sys/kernel.h"
#include "sys/sys/param.h"
#include "sys/sys/pcpu.h"

int mp_ncpus = 1;
int mp_maxid = MAXCPU - 1;   // read by the zone allocator before the variables are set
uint32_t all_cpus = 1;

void mp_setvariables_for_up(void *)
{
	mp_ncpus = 1;
	mp_maxid = curcpu;
	all_cpus = PCPU_GET(cpumask) != 0 ? PCPU_GET(cpumask) : 1u << curcpu;
}

// Registered twice, as the start-up has always done: the second run finds
// the same values.
SYSINIT(cpu_mp_setvariables, SI_SUB_TUNABLES, SI_ORDER_FIRST, mp_setvariables_for_up, nullptr);
SYSINIT(cpu_mp_setvariables_again, SI_SUB_TUNABLES, SI_ORDER_FIRST, mp_setvariables_for_up, nullptr);

void smp_rendezvous(smp_func_t *setup, smp_func_t *action, smp_func_t *teardown, void *arg)
{
	if (setup != nullptr)
		setup(arg);
	if (action != nullptr)
		action(arg);
	if (teardown != nullptr)
		teardown(arg);
}

void smp_rendezvous_selected(uint32_t, smp_func_t *setup, smp_func_t *action, smp_func_t *teardown, void *arg)
{
	smp_rendezvous(setup, action, teardown, arg);
}

void smp_no_rendevous_barrier(void *) {}
