#ifndef _NET_RNH_COMP_DELAYED_H_
#define _NET_RNH_COMP_DELAYED_H_

// The delayed-execution daemon's queues of composites: token lists and
// derived next hops to redo.
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/types.h"

struct rnh_comp_queue {
	struct rnh_t *first, *last;
};
extern struct rnh_comp_queue token_comp_queue, derived_comp_queue;
extern int delayed_td_exec_ticks, delayed_td_sleep_ticks;   // rt_nh_max_delayed_unrefs: rnh.h
extern int delayed_exec_wakeup;   // the daemon's wait channel

// A composite is on a queue at most once.
int rnh_comp_queue_append(struct rnh_comp_queue *q, struct rnh_t *nh);
void rnh_comp_queue_remove(struct rnh_comp_queue *q, struct rnh_t *nh);
bool rnh_comp_queued(const struct rnh_comp_queue *q, struct rnh_t *nh);
void rnh_comp_queues_leave(struct rnh_t *nh);
// Wakes the daemon (after queueing, or on becoming master).
void delayed_exec_kick(void);

// One turn of the work: the first composite of each queue, token list
// first; how many were done.
int delayed_exec_work_one(void);
// Whether the delayed releases still waiting for the clients hold the
// work back.
int delayed_exec_backoff(void);
int rnh_comp_del_update_token_list(struct rnh_t *nh);
int rnh_comp_update_derived_nhs_for_event(struct rnh_t *nh);

#endif
