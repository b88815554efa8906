#ifndef _NET_BRIDGE_PKTHDR_H_
#define _NET_BRIDGE_PKTHDR_H_

// A packet's bridge metadata: the VLAN index it came in on or goes out
// on, and the VLAN information of an outgoing frame. Kept in a packet tag
// until the bridge keeps its own packet header.
#include "sys/sys/types.h"

struct mbuf;
struct ifl_t;
struct rnh_t;

inline constexpr uint16_t BRIDGE_VIDX_NONE = 0xffff;

uint16_t bridge_pkthdr_get_vidx(struct mbuf *m);       // BRIDGE_VIDX_NONE: none recorded
int bridge_pkthdr_set_vidx(struct mbuf *m, uint16_t vidx);
int bridge_pkthdr_set_vinfo(struct mbuf *m, uint16_t vinfo);
uint16_t bridge_pkthdr_get_vinfo(struct mbuf *m);
// The VLAN's hardware token (platforms that map tokens to VLANs).
inline constexpr uint32_t BRIDGE_HWTOKEN_NONE = 0xFFFF;
uint32_t bridge_pkthdr_get_vlan_hwtoken(struct mbuf *m);
int bridge_pkthdr_set_vlan_hwtoken(struct mbuf *m, uint32_t token);

// The media type of the bridge's "irb" device (its units route for a VLAN).
inline constexpr uint8_t IRB_MEDIA_TYPE = 80;

// What ARP and neighbour discovery ask of IRB units. The bridge fills it
// at start-up; until then (and for slots it leaves empty) no unit is an
// IRB unit, no frame names a member and no unit is multi-chassis.
struct irb_family_ops {
	bool (*is_irb)(const struct ifl_t *ifl);
	// The member unit an IRB frame came in on, 0: none recorded.
	uint32_t (*rcv_l2idx)(struct mbuf *m);
	// The unit's multi-chassis (MC-AE) state: true when enabled.
	bool (*mcae_enabled)(const struct ifl_t *ifl);
	// An IRB neighbour was heard behind another layer-2 unit (or its MAC
	// moved): 1 when its next hop went to the engines again.
	int (*l2_interface_change)(struct rnh_t *nh);
	// Records the member unit a frame stands for (a message a daemon
	// feeds back as received on it): 0 or ENOMEM.
	int (*set_rcv_l2idx)(struct mbuf *m, uint32_t l2_idx);
};
extern struct irb_family_ops irb_family_hooks;
// Null restores the defaults.
void irb_family_ops_register(const struct irb_family_ops *ops);

// Whether a unit carries the multichassis inter-chassis-link colour: 0 for
// every unit here, the multichassis bundles that colour their links
// (subsystem 33) not being built.
int mcae_is_icl_color_set_on_ifl(uint32_t ifl_index);

// Records the layer-2 unit an IRB neighbour's next hop was heard behind
// (stored in every case): IRB_L2IFL_CHANGED when it differs from the one
// recorded, IRB_L2IFL_MAC_MOVED when the same but the container table saw
// the neighbour's MAC move (IRB is told of both); 0 otherwise, and with
// only_store (a labelled next hop).
inline constexpr int IRB_L2IFL_MAC_MOVED = 2;
inline constexpr int IRB_L2IFL_CHANGED = 4;
int irb_nh_set_l2ifl(struct rnh_t *nh, uint32_t index, bool only_store);

#endif
