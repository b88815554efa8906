#ifndef _NETBRIDGE_IRB_H_
#define _NETBRIDGE_IRB_H_

// Integrated routing and bridging: the "irb" device, whose units route for
// a VLAN of the bridge (the VLAN's layer-3 unit), the packet tag that
// carries the layer-2 and layer-3 unit of an IRB packet, and the tracking
// of the neighbours an IRB unit resolved: behind which member unit and
// with which MAC each ARP next hop was last seen, so that a member going
// down or a MAC moving re-resolves exactly the next hops it concerns.
//
// The bridge of this system is VLAN-based: an IRB unit's bridge domain is
// the VLAN it is the layer-3 unit of, and a member is a (unit, VLAN) pair.
//
// Locks: irb_mtx (recursive) guards the tracking tables; everything else
// runs under the interface model's serialisation.
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/tree/patricia.h"
#include "sys/sys/types.h"

struct mbuf;
struct ifl_t;
struct ifd_t;
struct rnh_t;
struct rtentry;
struct mtx;

inline constexpr uint16_t IRB_PORTTYPE = 80;
inline constexpr uint16_t IRB_BD_NONE = 0x8000;
inline constexpr int PACKET_TAG_IRB_DATA = 32;

// Packet tag 32: {layer-2 unit index, layer-3 unit index, 4 zero bytes}.
struct irb_tag_data {
	uint32_t l2_ifl_idx;
	uint32_t l3_ifl_idx;
	uint32_t pad;
};
static_assert(sizeof(struct irb_tag_data) == 12);

struct irb_ifl_stats {
	uint32_t pfe_irb_hint, no_l2_ifl, l2_ifl_absent, l2_ifl_down, loop_count;
};

struct irb_glob_stats_t {
	uint32_t no_l3_ifl, no_l2_ifl, no_bd, l3_ifl_absent, skip_processing, not_for_me;
};
extern struct irb_glob_stats_t irb_glob_stats;
extern int irb_kernel_debug;

// The platform's hooks; an empty slot drops (rewrite) or does nothing.
struct irb_hw_vectors {
	int (*append_rewrite_info)(struct mbuf **mp, struct ifl_t *ifl);
	void (*append_pwe_extn_tags)(struct mbuf *m, struct ifl_t *ifl, int flag);
};
void irb_hw_vectors_register(const struct irb_hw_vectors *v);
int irb_append_rewrite_info(struct mbuf **mp, struct ifl_t *ifl);
void irb_append_pwe_extn_tags(struct mbuf *m, struct ifl_t *ifl, int flag);

// Units.
bool irb_is_irb_ifl(const struct ifl_t *ifl);
uint16_t irb_ifl_get_bd(const struct ifl_t *ifl);      // IRB_BD_NONE: none
// The VLAN tags of an IRB unit's bridge domain and their count (0 to 2),
// or null (no IRB unit, no domain or no tags).
struct bridge_vtag;
const struct bridge_vtag *vpls_get_bridge_vtag_from_irb(const struct ifl_t *ifl, int *count);
uint16_t irb_ifl_get_table(const struct ifl_t *ifl);   // 0xFFFF: none
struct irb_ifl_stats *irb_ifl_stats_of(struct ifl_t *ifl);
// The Ethernet header an IRB unit's frames carry: 14, 18 or 22 for none,
// one or two bridge VLAN tags, 0 for any other count.
int irb_get_ether_hdr_len(const struct ifl_t *ifl);
// The same for a frame of the layer-2 unit m's IRB tag names: a VXLAN
// endpoint unit of an implicit bridge domain that inserts no VLAN carries
// one tag less.
int irb_get_ether_hdr_len_for_l2ifl(const struct ifl_t *ifl, struct mbuf *m);
// The IRB unit of a binding: 0 and the unit, or ENOENT and null.
struct ifbd;
int irb_get_irb_ifl_from_ifbd(const struct ifbd *b, struct ifl_t **out);
// Whether any binding of the layer-2 unit's VPLS family has an IRB unit.
bool irb_l2ifl_has_irb_ifl(const struct ifl_t *l2);
// The multicast next hops of the unit's bridge domain; null without one.
struct mnh_head;
struct mnh_head *irb_get_mnh_head(const struct ifl_t *ifl);
// The unit's membership changed (op): the local-VPN table's next hops and
// the bridge domain's multicast next hops are told.
void irb_report_membership_change(struct ifl_t *ifl, int op);
// A frame of a management unit carried on the IRB device: dir 1 input
// (device and unit counters), 0 output (device counters); capture first.
inline constexpr uint8_t IRB_VME_DEVKIND = 34;
void irb_update_vme_statistics(struct mbuf *m, struct ifl_t *ifl, int dir);
// The bridge's MAC route of a neighbour of an IRB unit, null without one;
// irb_get_mac_route_ifl: 1 and the route's layer-2 unit index, or 0.
struct rtentry *irb_arp_get_mac_route(const struct ifl_t *ifl, const uint8_t *mac);
int irb_get_mac_route_ifl(const struct ifl_t *ifl, const uint8_t *mac, uint32_t *out);
// Whether an IRB ARP next hop sits behind the unit its MAC route names:
// 1 when it does, else 0.
int irb_arp_validate_mac_route(struct rnh_t *nh);
// The unit's multi-chassis (MC-AE) state, which its bridge domain's
// redundancy group sets: true when enabled.
bool irb_ifl_mcae_enabled(const struct ifl_t *ifl);
// A neighbour next hop of an IRB unit heard behind another layer-2 unit
// (or moved there): a unicast one behind an aggregated-Ethernet unit goes
// to the engines again (its members differ), 1 then; else 0.
int irb_l2_interface_change(struct rnh_t *nh);
// Sets or clears it; true when that changed it.
bool irb_ifl_set_mcae(struct ifl_t *ifl, bool on);
// Tells the unit's IPv6 family of a changed state.
void irb_process_mcae_state_chng(struct ifl_t *ifl);
// A member unit of the IRB unit's bridge domain (one a neighbour sits
// behind), or ENOENT.
int irb_get_any_underlying_l2_ifl(const struct ifl_t *irb, uint32_t *out);
// The unit a frame sent on ifl leaves by: ifl itself, or for label-switched
// and virtual-tunnel units the unit their pseudowire's next hop goes out
// of (through an IRB unit: one of its members); null past two such levels
// (depth counts them) or without a way out.
inline constexpr uint8_t IRB_FWD_MEDIA_LSI = 20, IRB_FWD_MEDIA_VT = 31;
inline constexpr int IRB_FWD_MAX_DEPTH = 2;
struct ifl_t *irb_get_forwarding_ifl(struct ifl_t *ifl, int *depth);

// Packet tag.
int irb_set_l2ifl_in_mbuf(struct mbuf *m, uint32_t l2_idx);
int irb_store_underlying_ifl(struct mbuf *m, uint32_t l2_idx, uint32_t l3_idx);
struct ifl_t *irb_get_l2ifl_from_mbuf(struct mbuf *m);
uint32_t irb_get_l2idx_from_mbuf(struct mbuf *m);
struct ifl_t *irb_get_l3ifl_from_mbuf(struct mbuf *m);

// A bridged frame for a VLAN's layer-3 unit (header in place, received on
// the unit m's receive index names): 0 when it was taken, else an errno
// (the frame is consumed either way).
int irb_l3_input(struct ifl_t *l3, struct mbuf *m);

// Link-level names of static entries: "dev.unit" (unit 0 without ".N").
struct ifl_t *irb_get_l2ifl_from_name(const char *name, uint32_t len);
// The same read from a link-level address (struct ether_sdl then the
// name): the name copied and terminated, its length (1 to 59) or 0; the
// unit it names or null; that unit's index or 0.
inline constexpr uint32_t IRB_L2NAME_MAX = 59;
uint32_t irb_get_l2name_from_sockaddr(const uint8_t *sdl, char buf[IRB_L2NAME_MAX + 1]);
struct ifl_t *irb_get_l2ifl_from_sockaddr(const uint8_t *sdl);
uint32_t irb_get_l2idx_from_sockaddr(const uint8_t *sdl);

// Next-hop tracking.
struct irb_nh_node {
	struct patnode nh_node;            // in irb_nhid_table
	uint8_t nh_key[4];                 // nh_index big-endian
	uint32_t nh_index;
	struct irb_nh_node *l2_next, *l2_prev;
	struct irb_nh_node *mac_next, *mac_prev;
	uint32_t l2ifl_idx;
	uint16_t l2_bd_idx;
	uint16_t mac_bd_idx;
	uint8_t mac[6];
	uint8_t in_onl2q;
	uint8_t in_onmacq;
};

// The IRB next hops behind one member (layer-2 unit, bridge domain).
struct irb_member {
	struct patnode im_node;
	uint8_t im_key[6];                 // unit index, bridge domain, big-endian
	struct irb_nh_node *first, *last;
};

struct irb_mac_node {
	struct patnode im_patnode;
	uint8_t im_key[8];                 // bridge domain (host order), MAC
	struct irb_nh_node *first, *last;
};

void irb_arp_nh_watcher(int op, struct rnh_t *nh);
void irb_nd6_nh_watcher(int op, struct rnh_t *nh);
void irb_update_nhid_l2ifl_list(uint32_t nh_index, uint32_t l2_idx, struct ifl_t *irb, int resolved);
void irb_add_nhid_to_l2ifl(uint32_t nh_index, uint32_t l2_idx, struct ifl_t *irb);
void irb_remove_nhid_from_l2ifl_list(uint32_t nh_index, uint32_t l2_idx, struct ifl_t *irb, int flag);
void irb_remove_nhid_from_l2ifl(uint32_t nh_index, uint32_t l2_idx, struct ifl_t *irb);
void irb_update_nhid_macaddr(uint32_t nh_index, const uint8_t *mac, struct ifl_t *irb, int resolved);
void irb_add_nhid_to_mac(uint32_t nh_index, const uint8_t *mac, struct ifl_t *irb);
void irb_remove_nhid_from_mac(uint32_t nh_index, const uint8_t *mac, struct ifl_t *irb, int flag);
void irb_process_l2ifl_up(struct irb_member *mb);
void irb_process_l2ifl_down(struct irb_member *mb, int remove);
void irb_process_l2ifl_state(struct irb_member *mb, int up, int remove);
// A member unit went up or down: every bridge domain it is in.
void irb_l2ifl_state_change(struct ifl_t *l2, int up);
// The pseudowire route of a VPLS family was added (1), changed (2) or
// deleted (3): its members are taken down and out of their bridge domains.
struct vpls_iff_aux;
void irb_mpls_route_watcher(struct vpls_iff_aux *aux, int op);
// A bridge MAC route was added (1), changed (2) or deleted (3).
void irb_route_watcher(int op, struct rtentry *rt);
struct irb_nh_node *irb_nh_lookup(uint32_t nh_index);
struct irb_mac_node *irb_mac_lookup(uint16_t bd, const uint8_t *mac);
struct irb_member *irb_member_lookup(uint32_t l2_idx, uint16_t bd);
extern struct mtx irb_mtx;

#endif
