#ifndef _SYS_RATELIMIT_H_
#define _SYS_RATELIMIT_H_

// Token-bucket rate limiter for recurring events (typically log messages),
// with an optional load mechanism that lets an event through only while it
// has recently been frequent. One static record per limited event; all
// arithmetic is unsigned.
#include "sys/sys/types.h"

struct ratelimit_state {
	uint32_t last_sec;        // previous call; 0 with last_usec 0: never called
	uint32_t last_usec;
	uint64_t credit;          // one event costs 1000
	uint64_t cap;             // most credit (burst); 0 turns the bucket off
	uint32_t rate;            // credit per millisecond = events per second
	uint64_t load;
	uint64_t load_threshold;  // 0 turns the load mechanism off
	uint32_t load_decay;      // load removed per millisecond
};

inline constexpr uint64_t RATELIMIT_EVENT_COST = 1000;

// 1 when the event may happen now, 0 when it is to be suppressed.
int qzv_ratelimit_throttle_allows(struct ratelimit_state *state);
// The same at a given time (seconds, microseconds).
int qzv_ratelimit_throttle_allows_at(struct ratelimit_state *state, uint32_t sec, uint32_t usec);

#endif
