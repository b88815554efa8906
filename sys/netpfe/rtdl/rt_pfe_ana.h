#ifndef _NETPFE_RT_PFE_ANA_H_
#define _NETPFE_RT_PFE_ANA_H_

// Analyzer download: the type-45 slot of the forwarding-engine and card
// vectors sends analyzer add, change and delete (major type 35). The
// analyzer table of the layer-2 code owns the records; it hands the slot
// what it reads of one through `analyzer_pfe_source`.
//
// Locks: none of its own; the slot runs under the ifstate walk (Giant).
#include "sys/sys/types.h"

struct pfe_peer_t;
struct rts_ifstate;
struct rts_ifstate_ident;

// The ifstate type of analyzers.
inline constexpr uint8_t ANALYZER_PFE_IFS_TYPE = 45;

// The fields of an analyzer the engines are told; the lists are 16-bit
// values with their byte lengths.
struct analyzer_pfe_view {
	uint16_t index;
	uint32_t flags;
	uint32_t ingress_nh, egress_nh;    // interface-list next hops, 0 for none
	uint32_t output_nh;
	uint16_t vlan;
	uint16_t value16;
	uint8_t value8;
	uint32_t value120;
	uint16_t list1_len, list2_len;
	const uint16_t *list1, *list2;
};

struct analyzer_pfe_source {
	// The live analyzer of a type-45 record: true with its fields.
	bool (*live)(const struct rts_ifstate *ifs, struct analyzer_pfe_view *out);
	// A deleted analyzer's identity copy (its index at least).
	bool (*deleted)(const struct rts_ifstate *ifs, struct analyzer_pfe_view *out);
};
// Empty until the analyzer table registers; records are then skipped.
extern struct analyzer_pfe_source analyzer_pfe_source;

int analyzer_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);

#endif
