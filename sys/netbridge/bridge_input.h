#ifndef _NETBRIDGE_BRIDGE_INPUT_H_
#define _NETBRIDGE_BRIDGE_INPUT_H_

// The bridge receive path: frames of units with the bridge family wait on
// the bridge queue; each is classified to a VLAN, checked against its
// unit's spanning-tree state, used to learn its source MAC, and forwarded
// to one port, or flooded to the VLAN's members.
#include "sys/netbridge/bridge_rt_wire.h"
#include "sys/sys/types.h"

struct mbuf;
struct ifl_t;
struct iff_t;
struct rnh_t;
struct rtentry;
struct vlan_entry;
struct l2_ctlq;
struct socket;

inline constexpr uint8_t AF_SPAN = 60;

inline constexpr uint32_t bridgeqmaxlen = 200;
inline constexpr uint32_t BRIDGE_QMAXLEN = bridgeqmaxlen;
extern struct l2_ctlq bridge_intrq;
extern int bridge_max_intr_pkts;

void bridge_span_init(void);
// Removes the spanning-tree state routes of a bridge family's unit.
int bridge_span_iff_delete(struct iff_t *iff);
void bridge_span_key(uint8_t *key, uint32_t ifl_index, uint16_t msti);
// 0 and the state; ENXIO no table, ENOENT no route, EINVAL no state data.
int bridge_span_state(uint16_t table_id, uint32_t ifl_index, uint16_t msti, uint16_t *state);

int bridge_input(struct mbuf *m, struct iff_t *family);
// Of the routes of one prefix, the first whose next hop is of this kind.
struct rtentry *bridge_rt_chain_find(struct rtentry *rt, uint8_t kind);
void bridgeintr(struct mbuf *);
int bridge_recv_input(struct ifl_t *ifl, struct mbuf *m);
int bridge_output(struct ifl_t *ifl, struct mbuf *m);
int bridge_forward(struct ifl_t *ifl, struct mbuf *m, int from_host);
int bridge_rnh_output(struct rnh_t *nh, struct mbuf *m, int from_host);
// A frame of one of the routing engine's layer-3 units (header in place)
// into a VLAN: to the port of the destination's MAC route, or flooded;
// ENETDOWN when the VLAN, its table or a next hop is missing.
int bridge_host_output(uint16_t vidx, struct mbuf *m, int from_host = 1);
// A frame a VXLAN endpoint unit brought into VLAN vidx (its header in
// place, untagged), by its destination's route; consumed.
int bridge_vtep_input(struct ifl_t *vtep, uint16_t vidx, struct mbuf *m);
// A bridged frame for a VLAN's layer-3 unit (an IRB or a VLAN device's).
int bridge_l3_input(struct ifl_t *l3, struct mbuf *m);
// The IGMP and MLD control path of a received frame: 0 not taken (go on
// with *mp), 1 consumed, 2 failed (what is left stays in *mp).
int bridge_input_control(struct ifl_t *ifl, struct vlan_entry *vlan, struct mbuf **mp, uint16_t etype, uint32_t l2len);
// The platform's IGMP host hook: a copy of an IGMP frame without its
// link header, with the IGMP type; -1 when it did not take the copy. Null:
// none.
extern int (*bridge_igmp_host_hook)(struct mbuf *m, uint8_t igmp_type);
// The output routines of the snooping daemons' raw-interface protocols
// (16 IGMP, 33 MLD).
int igmpl2_proto_output(struct mbuf *m, struct socket *so);
int mldl2_proto_output(struct mbuf *m, struct socket *so);
int bridge_send(struct vlan_entry *vlan, struct ifl_t *ifl, struct mbuf *m);
int bridge_flood_vlan(struct vlan_entry *vlan, struct rnh_t *nh, struct mbuf *m);
// The two ways of flooding a composite's members; the frame stays the
// caller's. Hardware flooding sends one hinted copy for the engines to
// replicate.
int bridge_send_sw_flood(struct vlan_entry *vlan, struct rnh_t *nh, struct mbuf *m);
int bridge_send_hw_flood(struct vlan_entry *vlan, struct rnh_t *nh, struct mbuf *m);
bool bridge_platform_supports_hw_flood(void);

// Hint tags: the flood tag (the VLAN's and the next hop's hardware tokens,
// big-endian) and one tag of the hint's own type carrying its value.
inline constexpr int PACKET_TAG_FLOOD_HINT = 40;
inline constexpr uint32_t BRIDGE_HINT_HW_FLOOD = 68;
inline constexpr uint32_t BRIDGE_HINT_UNICAST = 72;
inline constexpr int PACKET_TAG_NO_FLOOD = 109;
// 0, ENOMEM, or the VLAN table's error; a frame already hinted is left alone.
int bridge_add_hint_tags(struct vlan_entry *vlan, struct mbuf *m, uint32_t hint, struct rnh_t *nh);
// The VLAN entry of the frame's VLAN index (which it must carry).
struct vlan_entry *bridge_get_vlan_info(struct mbuf *m);
// IPv4, ARP and IPv6 frames of a secondary VLAN move to its primary VLAN:
// 1 when the frame's VLAN index changed.
int bridge_map_pkt_to_primary_vlan(struct iff_t *iff, struct mbuf *m);
// The platform's bridge forward hook: when set it forwards in place of
// the bridge (0 handed on, 1 dropped; the frame consumed).
extern int (*bridge_forward_hook)(struct ifl_t *ifl, struct mbuf *m, int from_host);
uint16_t bridge_classify_pkt_to_vlan(struct ifl_t *ifl, struct mbuf **mp, int offset);
// The frame's layer-2 header length (0: a runt); may_replace false never
// pulls the frame up nor frees it (0 when it would have to).
uint32_t bridge_get_raw_l2len(struct iff_t *iff, struct mbuf **mp, uint16_t *ethertype, bool may_replace = true);
struct mbuf *bridge_vlan_tag_insert(struct mbuf *m, uint16_t tag);
struct mbuf *bridge_vlan_tag_remove(struct mbuf *m);
// The egress state of a unit in the VLAN's instance; m (may be null) is
// the frame about to leave.
int bridge_get_stp_state(struct vlan_entry *vlan, struct ifl_t *ifl, uint16_t *state, struct mbuf *m = nullptr);
int bridge_ifl_stp_forward(struct vlan_entry *vlan, struct ifl_t *ifl);
int bridge_ifl_ready_to_send(struct ifl_t *ifl);
int bridge_ifl_learning_supported(struct ifl_t *ifl);

#endif
