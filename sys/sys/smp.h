#ifndef _SYS_SMP_H_
#define _SYS_SMP_H_

// The processor variables and rendezvous, in their single-processor form:
// one processor, and a rendezvous that runs its functions here in order.
#include "sys/types.h"

extern int mp_ncpus;          // processors
extern int mp_maxid;          // highest processor id
extern uint32_t all_cpus;     // mask of every processor

typedef void smp_func_t(void *arg);

void mp_setvariables_for_up(void *);
void smp_rendezvous(smp_func_t *setup, smp_func_t *action, smp_func_t *teardown, void *arg);
void smp_rendezvous_selected(uint32_t map, smp_func_t *setup, smp_func_t *action, smp_func_t *teardown, void *arg);
void smp_no_rendevous_barrier(void *arg);

#endif
