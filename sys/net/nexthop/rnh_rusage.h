#ifndef _NET_RNH_RUSAGE_H_
#define _NET_RNH_RUSAGE_H_

// Next-hop counts per kind and the random early refusal of new hold next
// hops (kind 6) while many of them wait for a resolution.
//
// Locks: none; the life-cycle and resolution paths run under the network
// serialisation.
#include "sys/sys/types.h"

struct rnh_t;

struct red_state {
	uint32_t red_min;          // below: accept
	uint32_t red_max;          // at or above: refuse
	uint8_t red_flag;
	uint8_t red_wshift;        // weight of the average, as a shift
	uint8_t red_pshift;        // inverse probability, as a shift
	uint8_t red_reserved;
	uint32_t red_avg;
	const uint32_t *red_counter;
	int32_t red_count;         // since the last mark; -1 outside the band
	uint32_t red_random;
};

struct rnh_rusage_t {
	uint32_t count;
	struct red_state red;
};

inline constexpr uint32_t RNH_RUSAGE_KINDS = 34;
inline constexpr uint32_t RNH_RUSAGE_HOLD_MAX = 4000;

extern struct rnh_rusage_t *rnh_rusage[RNH_RUSAGE_KINDS];
extern int rnh_rusage_enable;
extern uint32_t rnh_rusage_hold_max_threshold;
extern int rnh_rusage_hold_drop_factor;

int red_init(struct red_state *red, const uint32_t *counter, uint32_t min, uint32_t max, uint32_t weight,
    uint32_t invp, uint8_t flag);
void red_avg(struct red_state *red);
int red_mark(struct red_state *red);

void rnh_rusage_init(void);
// op: 1 attach, 2 change, 3 delete.
void rnh_rusage_update(int op, struct rnh_t *nh);
int rnh_rusage_red_mark(uint32_t kind);

#endif
