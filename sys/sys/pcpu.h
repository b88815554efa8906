/*
 * Keeps the running state of the only processor in a static record that the accessors address by a
 * constant index, so reading curthread needs no lookup of the current processor.
 */
#ifndef _SYS_PCPU_H_
#define _SYS_PCPU_H_

// Per-processor record. One processor: one live record.
#include "sys/param.h"
#include "sys/queue.h"
#include "sys/time.h"
#include "sys/types.h"

struct thread;
struct pcb;


// The order listed is the index into pc_cp_time, so idle time is entry 4.
inline constexpr int CPUSTATES = 5;   // user, nice, system, interrupt, idle

struct pcpu {
	struct thread *pc_curthread;
	struct thread *pc_idlethread;
	struct thread *pc_fpcurthread;
	struct thread *pc_deadthread;
	struct pcb *pc_curpcb;
	struct bintime pc_switchtime;
	int pc_switchticks;
	uint32_t pc_cpuid;
	uint32_t pc_cpumask;
	uint32_t pc_cnt_intr;             // interrupt count
	long pc_cp_time[CPUSTATES];
	int pc_exec_start;                // CPU-hog execution start tick
	SLIST_ENTRY(pcpu) pc_allcpu;
};

extern struct pcpu __pcpu[MAXCPU];
extern struct pcpu *cpuid_to_pcpu[MAXCPU];

// The member is named without its prefix: PCPU_GET(curpcb) reads __pcpu[0].pc_curpcb. The fixed
// index relies on MAXCPU being 1.
#define PCPU_GET(member) (__pcpu[0].pc_##member)
#define PCPU_PTR(member) (&__pcpu[0].pc_##member)
#define PCPU_SET(member, val) (__pcpu[0].pc_##member = (val))
#define curthread (__pcpu[0].pc_curthread)
#define curcpu 0

void pcpu_init(struct pcpu *pcpu, int cpuid, size_t size);
void pcpu_destroy(struct pcpu *pcpu);
void cpu_pcpu_init(struct pcpu *pcpu, int cpuid, size_t size);

#endif
