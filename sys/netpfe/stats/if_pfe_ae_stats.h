#ifndef _NETPFE_IF_PFE_AE_STATS_H_
#define _NETPFE_IF_PFE_AE_STATS_H_

// Statistics of aggregated-Ethernet bundle units: besides the unit's own
// counters a daemon gets one block for the bundle and one per member link
// (TLVs 67 and 68: the last complete values and those at the last clear),
// summed from every engine's "Ae get info" reply and from what this kernel
// sent on the members itself.
//
// Locks: Giant. Each read sums into its own request record and publishes
// the totals once every engine answered.
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct ifallstats;
struct pfestat_req;

// One block of counters (host order). At the bundle level only the
// traffic counters, the index, the flags octet and the ALB counters are
// filled; a member link's block also carries its LACP part.
struct __attribute__((packed)) ae_link_stats {
	uint8_t valid;
	uint8_t lacp_mode;                // 1: no LACP
	uint8_t lacp_states[4];           // actor oper, actor admin, partner oper, partner admin
	uint8_t pad0[2];
	uint32_t ifl_index;
	uint8_t pad1[4];
	uint64_t in_packets, in_bytes, counter_2, out_packets, out_bytes, counter_5;
	uint32_t counter_6, counter_7;
	uint32_t alb_counters[3];
	uint32_t lacp_pdu_counters[8];
	uint32_t lacp_sync_counters[4];
	uint16_t actor_sys_priority;
	uint8_t actor_system[6];
	uint16_t actor_port, actor_port_priority, actor_key;
	uint16_t partner_sys_priority;
	uint8_t partner_system[6];
	uint16_t partner_port, partner_port_priority, partner_key;
	uint8_t rx_state, periodic_state, mux_state;
	char lp_subgroup[65];
	uint8_t lp_subgroup_state;
	uint8_t pad2[3];
};
static_assert(sizeof(struct ae_link_stats) == 232);
static_assert(__builtin_offsetof(struct ae_link_stats, in_packets) == 16);
static_assert(__builtin_offsetof(struct ae_link_stats, lacp_pdu_counters) == 84);
static_assert(__builtin_offsetof(struct ae_link_stats, actor_sys_priority) == 132);
static_assert(__builtin_offsetof(struct ae_link_stats, rx_state) == 160);
static_assert(__builtin_offsetof(struct ae_link_stats, lp_subgroup_state) == 228);

// The three blocks of the bundle or of one member link.
struct ae_lstats {
	struct ae_link_stats agg;         // the last complete values
	struct ae_link_stats cagg;        // at the last clear
	struct ae_link_stats tagg;        // the query under way
};
static_assert(sizeof(struct ae_lstats) == 696);

// What this kernel sent over one member.
struct ae_agcls {
	uint64_t packets, bytes;
};
static_assert(sizeof(struct ae_agcls) == 16);

// A bundle unit's set: its blocks, one record per member link index (made
// on first use), and its own transmissions per member.
struct ae_abs_stats {
	struct ae_link_stats agg, cagg, tagg;
	struct ae_lstats *lstats_set_gt[AGG_MAX_LINKS];
	struct ae_agcls *cifl_lstat_gt[AGG_MAX_LINKS];
};

// The request (big-endian): the unit, a field the engines define, the id.
struct __attribute__((packed)) if_msg_agg_get_info_req {
	uint32_t ifl_index;
	uint16_t field;
	uint16_t req_id;
};
static_assert(sizeof(struct if_msg_agg_get_info_req) == 8);

inline constexpr uint16_t IFTLV_TYPE_AGG_STATS = 67;
inline constexpr uint16_t IFTLV_TYPE_CAGG_STATS = 68;
inline constexpr uint8_t if_pfe_tlv_agg_stats_end_mark = 0x04;
// The largest TLV of a set (every link index present).
inline constexpr uint32_t AE_ABS_TLV_MAX = 240 + 232 * AGG_MAX_LINKS;

// The bundle unit's set, made on first use (null: not a bundle unit, or
// no memory); released with the bundle.
struct ae_abs_stats *if_pfe_ae_abs_get(struct ifl_t *unit);
void if_pfe_ae_abs_free(struct ae_abs_stats **set);

// The link record of a link index, made when absent (null: no memory or
// past the table); the agcls record of a non-stacked unit likewise.
struct ae_lstats *if_pfe_get_alloc_lstats_abs(struct ifl_t *unit, uint32_t link);
struct ae_agcls *if_pfe_get_alloc_agcls_by_cidx(struct ifl_t *unit, uint32_t link);

// Block operations over the set and every link record.
void if_pfe_zero_agg_stats_abs(struct ae_abs_stats *set);
void if_pfe_zero_cagg_stats_abs(struct ae_abs_stats *set);
void if_pfe_zero_tagg_stats_abs(struct ae_abs_stats *set);
void if_pfe_copy_tagg_to_agg_stats_abs(struct ae_abs_stats *set);
void if_pfe_copy_agg_to_cagg_stats_abs(struct ae_abs_stats *set);

// TLV 67 (the agg blocks) or 68 (cagg) at pos: the bytes written, 0 when
// `room` cannot take it. *running grows by them.
uint32_t if_pfe_tlv_put_agg_stats_abs(const struct ae_abs_stats *set, uint8_t *pos, uint32_t room, uint16_t *running);
uint32_t if_pfe_tlv_put_cagg_stats_abs(const struct ae_abs_stats *set, uint8_t *pos, uint32_t room,
    uint16_t *running);
// Both TLVs' length for the set as it stands.
uint32_t if_pfe_ae_abs_tlv_len(const struct ae_abs_stats *set);

// Sends "Ae get info" for the bundle unit to every engine that holds it
// and expects one reply each on req (0 also when none holds it).
int if_msg_agg_get_info(struct ifd_t *bundle, struct ifl_t *unit, struct pfestat_req *req);
// An engine's reply: header in host order, body as it came. Added into
// the read it answers only while the engine still owes it.
// Asks every member unit of the bundle unit for its own counters on req,
// stopping at the first error (EINVAL without bundle).
int if_pfe_ae_child_iflstat(struct pfestat_req *req, struct ifl_t *unit);
// The sums of a member unit asked by a bundle read, or null when req is
// no bundle read or did not ask that unit.
struct if_traffic_rec;
struct if_traffic_rec *if_pfe_ae_member_acc(struct pfestat_req *req, struct ifl_t *member);
int if_pfe_ae_iflstat_ipc(struct ifd_t *bundle, struct ifl_t *unit, const uint8_t *msg, int slot);
// An "Ae get info" reply of any bundle flavour: checked, converted and
// added into the read it answers (generic: a container or redundant-tunnel
// bundle, whose blocks count when their valid word is nonzero).
int if_pfe_agg_unit_reply(struct ifl_t *unit, const uint8_t *msg, int slot, bool generic);
// The bundle unit's read as every bundle flavour takes it: its own
// counters with the engines' bundle and link blocks, TLVs 67 and 68 in
// the reply; a clear makes the blocks the new base.
int if_pfe_agg_unit_stat(struct ifd_t *bundle, int op, struct ifl_t *unit, uint8_t kind, struct ifallstats *st,
    const struct ifl_read_kind *rk);
int if_pfe_ae_ifdstat_ipc(struct ifd_t *bundle, const uint8_t *msg, int slot);

// A bundle unit's read: the unit's own counters first, then what the
// engines' "Ae get info" replies summed for the bundle and its links.
// Its callbacks are ae_ifl_stats_ops (if_pfe_stats_var.h).
struct ae_ifl_stats_req {
	struct ifl_stats_req ifl;
	struct ae_link_stats tagg;
	struct ae_link_stats ltagg[AGG_MAX_LINKS];
	uint64_t lseen;                   // bit i: link index i was reported
	// The member units asked for their own counters, by link index.
	struct {
		uint32_t ifl_index, ifl_gen;
		struct if_traffic_rec acc;
	} member[AGG_MAX_LINKS];
	uint64_t masked;                  // bit i: member i was asked
	uint8_t generic;                  // a container or redundant-tunnel bundle's read
};
extern const uint32_t ae_ifl_stats_req_size;
// A bundle unit's statistics request, of at least the minimum size: 0,
// EINVAL, ENOMEM (*out set or null).
inline constexpr uint32_t IFL_AE_PFESTAT_REQ_MIN = 152;
// The record a bundle unit read allocates.
inline constexpr uint32_t AE_IFL_READ_SIZE =
    sizeof(struct ae_ifl_stats_req) > IFL_AE_PFESTAT_REQ_MIN ? sizeof(struct ae_ifl_stats_req) : IFL_AE_PFESTAT_REQ_MIN;
int ifl_ae_pfestat_req_alloc(struct pfestat_req **out, uint32_t size, struct ifl_t *unit, uint8_t kind);

// The statistics hook of aggregated-Ethernet bundle devices.
int if_pfe_ae_stat(struct ifd_t *bundle, int op, struct ifl_t *unit, uint8_t kind, struct ifallstats *st);

// A member unit joins (or leaves) a non-stacked bundle unit: unless
// another member unit of the bundle device lies on the same device, what
// each engine last counted on the member device is taken out of (or
// added into) the bundle device's residual, so the bundle counts neither
// the member's traffic from before it joined nor loses what it carried.
void lag_cifd_stats_carry(struct ifl_t *unit, struct ifl_t *member, bool join);

// A packet of `bytes` this kernel sent on the bundle unit's forwarding
// member.
void ae_incr_local_output_stats(struct ifl_t *unit, struct ifd_t *member, uint32_t bytes);

// The unit statistics buffer of a bundle unit (null for other units).
uint8_t *if_pfe_ae_alloc_l_tlv_stat(struct ifl_t *unit, uint32_t *len);

#endif
