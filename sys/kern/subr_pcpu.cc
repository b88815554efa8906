// Per-processor records.
#include "sys/pcpu.h"
#include "sys/systm.h"

// Keeps the per-processor records findable both by cpu number and by walking a list; pcpu_init
// enters a record in both and pcpu_destroy takes it out of both.
struct pcpu __pcpu[MAXCPU];
struct pcpu *cpuid_to_pcpu[MAXCPU];
static SLIST_HEAD(cpuhead, pcpu) cpuhead = SLIST_HEAD_INITIALIZER(cpuhead);

void pcpu_init(struct pcpu *pcpu, int cpuid, size_t size)
{
	// Clearing must come first, as it wipes the fields set below.
	bzero(pcpu, size);
	KASSERT(cpuid >= 0 && cpuid < MAXCPU, ("pcpu_init: invalid cpuid %d", cpuid));
	pcpu->pc_cpuid = (uint32_t)cpuid;
	pcpu->pc_cpumask = 1u << cpuid;
	cpuid_to_pcpu[cpuid] = pcpu;
	SLIST_INSERT_HEAD(&cpuhead, pcpu, pc_allcpu);
	cpu_pcpu_init(pcpu, cpuid, size);
}

void pcpu_destroy(struct pcpu *pcpu)
{
	SLIST_REMOVE(&cpuhead, pcpu, pcpu, pc_allcpu);
	cpuid_to_pcpu[pcpu->pc_cpuid] = nullptr;
}
