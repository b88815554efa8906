#ifndef _NETPFE_IF_PFE_STATS_VAR_H_
#define _NETPFE_IF_PFE_STATS_VAR_H_

// The read records the interface statistics code shares between its
// requests (if_pfe_stats.cc) and the engines' replies (if_pfe_stats_msg.cc).
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netrtsock/if/rtsock_ifsm.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"

// One TLV of a daemon's statistics area (host order: 16-bit type, 16-bit
// length with the head); the bytes written, 0 when it does not fit.
uint32_t if_pfe_stats_tlv_put(uint8_t *at, uint32_t room, uint16_t type, const void *value, uint32_t len);

// A device read: the device by index and generation, and the sums of the
// replies so far.
struct ifd_stats_req {
	struct pfestat_req common;
	uint16_t ifd_index;
	uint8_t gone;                     // the device was freed while the read was out
	uint32_t ifd_gen;
	struct if_traffic_rec acc;
	struct if_error_rec err;
	uint64_t mcast[IFS_MCAST_COUNTERS_LEN / 8];   // the engines' multicast counters, summed
};

// A unit read; an asynchronous one answers its socket from `rts`.
struct ifl_stats_req {
	struct ifl_pfestat_req rts;
	uint32_t ifl_index, ifl_gen;
	struct if_traffic_rec acc;
	bool guarded;                 // an engine whose counters may run backwards answered
	uint64_t mcast[IFS_MCAST_COUNTERS_LEN / 8];   // the engines' multicast counters, summed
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
void if_msg_ifd_stats_post_process(struct ifd_t *ifd, const struct ifd_stats_req *r);
// With `mcast` the read's multicast sums become the unit's multicast
// counters (when it keeps them).
void if_msg_ifl_stats_post_process(struct ifl_t *ifl, const struct if_traffic_rec *acc, bool guarded = false,
    const uint64_t *mcast = nullptr);

// One statistics request to every engine of (slot, cmask) that holds the
// object, and the reply each then owes `req` with `key`: 0 also when no
// engine holds it; ENOMEM when one cannot take it now. With `shared` the
// engines are added to it and left for the caller to flush; a card spread
// over several slots is asked through all of them.
struct rts_ifstate;
int if_pfe_stats_send(struct rts_ifstate *ifs, uint16_t subtype, uint32_t slot, uint8_t cmask, const void *body,
    uint32_t len, struct pfestat_req *req, uint32_t key, struct pfestat_mask *shared = nullptr,
    bool multi_slot = false, struct ifd_t *for_ifd = nullptr);

// A unit read of some kind: its record (an ifl_stats_req first), its
// callbacks, the messages it sends before the unit's own statistics
// request, and its name in the time-out log.
struct ifl_read_kind {
	uint32_t size;
	const struct pfestat_ops *ops;
	int (*send)(struct ifd_t *ifd, struct ifl_t *ifl, struct pfestat_req *req);
	const char *who;
	// Makes the kind's request (null: a plain unit request of ops).
	int (*alloc)(struct pfestat_req **out, uint32_t size, struct ifl_t *ifl, uint8_t kind);
};
int if_pfe_ifl_read(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, const struct ifl_read_kind *rk);
// The unit again after a sleep, by index and generation, or null.
struct ifl_t *ifl_again(uint32_t index, uint32_t gen);
// The device of that index if it is still the one of that generation.
struct ifd_t *ifd_again(uint16_t index, uint32_t gen);
// The plain unit read's completion: its sums become the unit's counters.
void ifl_pfestat_complete(struct pfestat_req *req, void *);
// Reads whose unit statistics replies (25) add into their ifl_stats_req.
extern const struct pfestat_ops ae_ifl_stats_ops;

// The read a reply of `subtype` answers, when the reply may be added
// into it: a read of that kind whose engine `slot` still owes `key`. Else
// null, the reply dropped and *error set: 0 when no read waits for the
// id any more (a late reply is no fault of the engine; logged with fmt,
// or the generic text, only when the keyed device is traced).
struct pfestat_req *if_pfe_stats_reply_req(uint16_t id, const struct pfestat_ops *ops, uint16_t subtype, uint32_t key,
    int slot, uint32_t index, int *error, const struct ifd_t *keyed = nullptr, const char *fmt = nullptr);
// A reply whose id names no read in flight: counted with the dropped ones,
// logged at debug level when the device is traced.
void if_pfe_stats_unmatched(const struct ifd_t *ifd, uint16_t id, const char *fmt = nullptr);

// A bad statistics reply: counted, logged at a limited rate; `error`.
int if_pfe_stats_drop(int error, uint16_t subtype, int slot, uint32_t index, const char *why);

#endif
