#ifndef _SYS_SCHED_H_
#define _SYS_SCHED_H_

// The scheduler's interface. Everything but the noted exceptions is called
// with sched_lock held.
#include "sys/proc.h"
#include "sys/types.h"

void schedinit(void);
void sched_add(struct thread *td, int flags);
void sched_rem(struct thread *td);
void sched_clock(struct thread *td);
void sched_switch(struct thread *td, struct thread *newtd, int flags);
void sched_wakeup(struct thread *td);
void sched_sleep(struct thread *td);
void sched_prio(struct thread *td, u_char prio);
void sched_lend_prio(struct thread *td, u_char prio);
void sched_unlend_prio(struct thread *td, u_char prio);
void sched_userret(struct thread *td);              // takes sched_lock itself
void sched_nice(struct proc *p, int nice);
void sched_class(struct ksegrp *kg, int klass);
void sched_fork(struct thread *td, struct thread *child);
void sched_fork_ksegrp(struct thread *td, struct ksegrp *child);
void sched_fork_thread(struct thread *td, struct thread *child);
void sched_newthread(struct thread *td);
void sched_newproc(struct proc *p, struct ksegrp *kg, struct thread *td);
void sched_exit(struct proc *p, struct thread *child);
void sched_exit_ksegrp(struct ksegrp *kg, struct thread *child);
void sched_exit_thread(struct thread *td, struct thread *child);
void sched_thread_exit(struct thread *td);
void sched_set_concurrency(struct ksegrp *kg, int concurrency);
void sched_init_concurrency(struct ksegrp *kg);
void sched_bind(struct thread *td, int cpu);
void sched_unbind(struct thread *td);
int sched_is_bound(struct thread *td);
int sched_load(void);                                // no lock needed
int sched_runnable(void);                            // no lock needed
// A thread other than idle-class work ("pagezero") is runnable.
int sched_runnable_nonidle(void);                    // no lock needed
// A driver that watches memory shared with the host while the processor
// idles (the system-call bridge's rings): true when it made a thread
// runnable. Called by the idle thread with interrupts masked; null: none.
extern bool (*sched_idle_poll)(void);
int sched_rr_interval(void);
fixpt_t sched_pctcpu(struct thread *td);             // no lock needed
int sched_sizeof_ksegrp(void);
int sched_sizeof_proc(void);
int sched_sizeof_thread(void);
void resetpriority(struct ksegrp *kg);
void resetpriority_thread(struct thread *td, struct ksegrp *kg);
void maybe_resched(struct thread *td);
void updatepri(struct ksegrp *kg);
int sched_set_quantum_usec(int usec);                // EINVAL below one tick

extern int sched_quantum;
extern int sched_tdcnt;
extern int runq_user;
extern int kern_sched_preemption;
extern int sched_followon;
extern int sched_kgfollowons, sched_pfollowons;
extern int ithread_preemption_cnt, ithread_preemption_skip;
extern fixpt_t ccpu;

// Slot accounting of a thread group.
static inline void SLOT_RELEASE(struct ksegrp *kg) { kg->kg_avail_opennings++; }
static inline void SLOT_USE(struct ksegrp *kg) { kg->kg_avail_opennings--; }

#endif
