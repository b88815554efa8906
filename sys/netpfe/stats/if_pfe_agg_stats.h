#ifndef _NETPFE_IF_PFE_AGG_STATS_H_
#define _NETPFE_IF_PFE_AGG_STATS_H_

// Bundle unit statistics by engine: every engine's last bundle counters
// ("Ae get info" replies), kept per bundle unit in a tree keyed by the
// engine's card address, so that what an engine counted for the bundle can
// be kept in the unit's residual when the engine leaves.
//
// Locks: Giant.
#include "sys/sys/avlt.h"
#include "sys/sys/types.h"

struct ifl_t;
struct ifd_t;
struct pfe_peer_t;

inline constexpr uint16_t IF_MSG_AGG_GET_INFO = 89;

// One member link's counters in a reply.
struct __attribute__((packed)) if_msg_agg_link_stats {
	uint32_t ifl_index;              // the member unit
	uint32_t valid;                  // 0: block empty
	uint64_t c[6];
	uint32_t d[2];
};
static_assert(sizeof(struct if_msg_agg_link_stats) == 64);

// A bundle unit's counters from one engine (host order once converted).
struct __attribute__((packed)) if_msg_agg_ifl_stats_reply {
	uint32_t w0, w4;
	uint64_t ipackets, ibytes, c24, opackets, obytes, c48;
	uint32_t n56, n60;
	uint32_t w64[3];
	uint32_t pad;
	struct if_msg_agg_link_stats link[64];
	uint16_t req_id;
	uint16_t req_gen;
};
static_assert(sizeof(struct if_msg_agg_ifl_stats_reply) == 4180);

// An engine's entry in a bundle unit's residual tree.
struct if_pfe_aggr_ifl_ifstats {
	struct avlt_entry hdr;
	uint32_t key;                    // the engine's card address
	uint64_t ipackets, ibytes, opackets, obytes;
};

// Installs the entry methods (compare, copy, allocate, release) in a tree.
void if_pfe_aggr_ifl_ifstats_init(struct avlt_desc *desc);
int if_pfe_aggr_ifl_ifstats_comp(const struct avlt_entry *entry, const void *key);
void if_pfe_aggr_ifl_ifstats_copy(struct avlt_entry *entry, const void *key, void *argument);
struct avlt_entry *if_pfe_aggr_ifl_ifstats_alloc(void *argument);
void if_pfe_aggr_ifl_ifstats_free(struct avlt_entry *entry, void *argument);

// Whether the platform keeps statistics by engine (on unless a platform
// turns it off); without it no residual entries are made.
extern bool if_pfe_platform_peer_stats;

// The residual tree root of a bundle unit (null: the unit is none or has
// no bundle record). Stacked units have none.
struct avlt_desc **if_pfe_agg_get_stats_addr(struct ifl_t *unit);
struct avlt_desc **if_pfe_ae_get_stats_addr(struct ifl_t *unit);
struct avlt_desc **if_pfe_aggr_get_stats_addr(struct ifl_t *unit, void *ignored);
// That engine's entry in the unit's tree, or null.
struct if_pfe_aggr_ifl_ifstats *if_pfe_aggr_get_residual_src(struct ifl_t *unit, struct pfe_peer_t *peer);
// Records the engine's bundle counters of a reply (host order): 0, ENOENT
// for a unit without bundle record, or ENOMEM; nothing for engines of a
// type that does not report them.
int if_pfe_agg_stats_handle(int slot, struct ifl_t *unit, const struct if_msg_agg_ifl_stats_reply *reply);
// The bundle unit's tree goes with its bundle record.
void if_pfe_agg_stats_free(struct avlt_desc **root);

// An engine leaves: what it last reported for a bundle unit goes into the
// unit's residual traffic record and its entry restarts at zero. True when
// the engine had an entry (its unit slot then holds the same traffic).
bool if_pfe_aggr_ifl_store_residual_stats(struct pfe_peer_t *peer, struct ifl_t *unit);

// Container and redundant logical-tunnel bundle devices (their drivers'
// records are if_pfe_ci_driver and rlt_pfe_driver).
bool ifd_is_agg_gen_bundle(const struct ifd_t *ifd);

// The statistics hook of those devices: kinds 0 and 2 read the unit (its
// counters with the engines' bundle and per-link blocks, TLVs 67 and 68)
// or, without one, the device; kind 3 the device's traffic; others -1. A
// device read whose TLV area is smaller than the device needs fails -1.
struct ifallstats;
int if_pfe_agg_stat(struct ifd_t *bundle, int op, struct ifl_t *unit, uint8_t kind, struct ifallstats *st);
// The drivers' reply entries: device replies are the common code's; a unit
// reply of subtype 89 adds into the read it answers, others are ignored.
int if_pfe_agg_ifdstat_ipc(struct ifd_t *bundle, const uint8_t *msg, int slot);
int if_pfe_agg_iflstat_ipc(struct ifd_t *bundle, struct ifl_t *unit, const uint8_t *msg, int slot);

#endif
