#ifndef _SYS_PROC_H_
#define _SYS_PROC_H_

// Processes and threads (the parts that exist so far).
#include "sys/arm/include/proc.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/queue.h"
#include "sys/types.h"

struct pcb;
struct proc;
struct trapframe;

struct thread {
	struct proc *td_proc;
	TAILQ_ENTRY(thread) td_plist;
	int td_critnest;              // critical-section nesting
	int td_owepreempt;
	int td_pflags;
	int td_priority;
	int td_base_pri;
	char td_name[MAXCOMLEN + 1];
	vm_offset_t td_kstack;        // kernel stack base
	int td_kstack_pages;
	struct pcb *td_pcb;
	struct trapframe *td_frame;
	struct mdthread td_md;
};

struct proc {
	LIST_ENTRY(proc) p_list;
	TAILQ_HEAD(, thread) p_threads;
	pid_t p_pid;
	int p_flag;
	int p_sflag;
	char p_comm[MAXCOMLEN + 1];
	struct mdproc p_md;
};

extern struct proc proc0;
extern struct thread thread0;
extern struct proc *initproc;

void proc_linkup(struct proc *p, struct thread *td);

// Machine hooks of thread switching.
struct mtx;
void cpu_thread_setup(struct thread *td);
void cpu_set_fork_handler(struct thread *td, void (*func)(void *), void *arg);
void cpu_switch(struct thread *old, struct thread *newtd, struct mtx *lock);
[[noreturn]] void cpu_throw(struct thread *old, struct thread *newtd);
void spinlock_enter(void);
void spinlock_exit(void);

#endif
