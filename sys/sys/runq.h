#ifndef _SYS_RUNQ_H_
#define _SYS_RUNQ_H_

// The run queue: 64 buckets of four priorities each and an occupancy map.
#include "sys/queue.h"
#include "sys/types.h"

struct kse;

inline constexpr int RQ_NQS = 64;
inline constexpr int RQ_PPQ = 4;             // priorities per bucket
inline constexpr int RQB_LEN = 2;            // occupancy words
inline constexpr int RQB_BPW = 32;

TAILQ_HEAD(rqhead, kse);

struct runq {
	uint32_t rq_status[RQB_LEN];
	struct rqhead rq_queues[RQ_NQS];
};

extern struct runq runq;

void runq_init(struct runq *rq);
void runq_add(struct runq *rq, struct kse *ke, int flags);
void runq_remove(struct runq *rq, struct kse *ke);
struct kse *runq_choose(struct runq *rq);
int runq_check(struct runq *rq);
// Whether a thread of a priority better than pri is queued.
int runq_check_above(struct runq *rq, int pri);

#endif
