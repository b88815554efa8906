#ifndef _NETPFE_IF_PFE_STATS_VAR_H_
#define _NETPFE_IF_PFE_STATS_VAR_H_

// The read records the interface statistics code shares between its
// requests (if_pfe_stats.cc) and the engines' replies (if_pfe_stats_msg.cc).
#include "sys/netpfe/if_pfe_stats.h"
#include "sys/netrtsock/rtsock_ifsm.h"
#include "sys/netrtsock/rtsock_pfestat.h"

// A device read: the device by index and generation, and the sums of the
// replies so far.
struct ifd_stats_req {
	struct pfestat_req common;
	uint16_t ifd_index;
	uint8_t gone;                     // the device was freed while the read was out
	uint32_t ifd_gen;
	struct if_traffic_rec acc;
	struct if_error_rec err;
};

// A unit read; an asynchronous one answers its socket from `rts`.
struct ifl_stats_req {
	struct ifl_pfestat_req rts;
	uint32_t ifl_index, ifl_gen;
	struct if_traffic_rec acc;
};

// A family read: the family by its unit, the unit's generation and its
// number, and the sums of the replies so far.
struct iff_stats_req {
	struct pfestat_req common;
	uint32_t ifl_index, ifl_gen;
	uint8_t af;
	struct if_iff_counters acc;
};

extern const struct pfestat_ops ifd_stats_ops, ifl_stats_ops, iff_stats_ops;

// Traffic counters of a residual: bytes, packets, the second counters and
// the multicast packets of src added into dst.
void if_add_ifstats_sum(struct if_traffic_rec *dst, const struct if_traffic_rec *src);
void ifd_stats_publish(struct ifd_t *ifd, const struct ifd_stats_req *r);
void ifl_stats_publish(struct ifl_t *ifl, const struct if_traffic_rec *acc);

// One statistics request to every engine of (slot, cmask) that holds the
// object, and the reply each then owes `req` with `key`: 0 also when no
// engine holds it; ENOMEM when one cannot take it now. With `shared` the
// engines are added to it and left for the caller to flush; a card spread
// over several slots is asked through all of them.
struct rts_ifstate;
int if_pfe_stats_send(struct rts_ifstate *ifs, uint16_t subtype, uint32_t slot, uint8_t cmask, const void *body,
    uint32_t len, struct pfestat_req *req, uint32_t key, struct pfestat_mask *shared = nullptr,
    bool multi_slot = false);

// A bad statistics reply: counted, logged at a limited rate; `error`.
int if_pfe_stats_drop(int error, uint16_t subtype, int slot, uint32_t index, const char *why);

#endif
