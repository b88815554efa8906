// Circuit cross-connect families: a unit's every frame forwarded whole to
// the next hop of its cross-connect route (the MPLS table's 16-bit key of
// the unit's index), and the next hops through which frames leave a unit.
#ifndef SYS_NETCCC_CCC_H
#define SYS_NETCCC_CCC_H

#include <cstdint>

#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "schema/sdl_info.h"

struct mbuf;
struct rnh_t;
struct iff_config_arg;
struct iff_topo_hdr;
struct if_info_item;

inline constexpr uint8_t AF_CCC = AF_CCC_FAMILY;
inline constexpr uint8_t AF_TCC = AF_TCC_FAMILY;
// The route key's length: the unit's index shifted left by two, low 16 bits.
inline constexpr uint16_t CCC_RT_PLEN = 16;
// Smallest MTU an Ethernet cross-connect family takes.
inline constexpr uint32_t CCC_ETHER_MIN_MTU = 60;
// Topology item types (local switching, pseudowire).
inline constexpr uint32_t CCC_TLV_LSW_TOPOLOGY = 281;
inline constexpr uint32_t CCC_TLV_PW_TOPOLOGY = 282;

// The Ethernet pair's part of a cross-connect family (iff_media): its own
// next hops for unlabelled (0) and labelled (1) traffic, and its topology.
struct ccc_ether_part {
	struct rnh_t *nh[2];
	struct iff_topo_hdr *topo;
};

// The next hop of the unit's cross-connect route, or null.
struct rnh_t *ccc_findnh(uint32_t ifl_index);
// Refreshes the family mark and unit of the family's own next hop (when
// given) and of the cross-connect route's next hop and its members: 0 or
// EINVAL.
int ccc_nhchange(struct iff_t *iff, struct rnh_t *own);

// The Ethernet family hook for family 40 (op 1 add, 2 change, 3 delete).
int ccc_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, struct iff_config_arg *arg);
// A received frame of a cross-connect unit, header in place: to the
// cross-connect route's next hop, else dropped. Consumes m; 0.
int ccc_ether_input(struct ifl_t *ifl, struct mbuf *m);
// Frames leaving through the unit: whole, or without their label (4 bytes).
int ccc_ether_output(struct rnh_t *nh, void *m, int flags);
int ccc_ether_tag_output(struct rnh_t *nh, void *m, int flags);
// The topology items (281, 282) of a request applied to a family's tree;
// changed set when it moved. 0 or the first failed action's errno.
int iff_l2ckt_lsw_topology_action(struct iff_t *iff, struct iff_topo_hdr **tree, uint32_t list_type,
    const struct if_info_item *item, int *changed);
int iff_l2ckt_pw_topology_action(struct iff_t *iff, struct iff_topo_hdr **tree, uint32_t list_type,
    const struct if_info_item *item, int *changed);

// The family procedures: a next hop out through the unit (type 2, no
// sub-request; reused while its output, labels and, on a replica, index
// match), its release, and the rewrite a cross-connect has none of (0).
int ccc_ether_nhrequest(struct iff_t *iff, void *args, uint32_t);
int ccc_ether_nhfree(struct iff_t *iff, void *nh, uint32_t);
int ccc_ether_getrewrite(struct iff_t *iff, void *args, uint32_t);
// The Ethernet part (own next hops, topology) of a cross-connect family
// kept by another unit kind (logical tunnel, pseudo-service): 0, EINVAL
// when it has a part, ENOMEM; released with its next hops detached.
int ccc_ether_part_attach(struct iff_t *iff);
void ccc_ether_part_release(struct iff_t *iff);

extern const struct iff_procs_t ccc_ether_procs;
extern const struct iff_procs_t ccc_lt_ether_procs;

// The translational cross-connect's part of a family (iff_media): the
// request's link-level record, the own next hop, the neighbour and proxy
// addresses and the neighbour MAC, and the stored header of its frames.
struct tcc_ether_part {
	uint8_t *lladdr;                 // first byte its length
	struct rnh_t *nh;
	struct tcc_ether_info_rec addrs; // neighbour (0: any), proxy, neighbour MAC
	uint8_t resolved;                // the neighbour MAC is known
	uint8_t mac_configured;          // the add carried it: never learnt over
	uint8_t built;                   // hdr is current
	uint8_t hdrlen;
	uint8_t hdr[ETHER_HDR_LEN + 2 * ETHER_VLAN_ENCAP_LEN];
	// The ARP timer list of families still asking for their neighbour.
	struct iff_t *iff;
	struct tcc_ether_part *to_next, **to_prev;
	uint32_t to_expire;              // uptime second of the next request; 0: not listed
};

// The Ethernet family hook for family 47 (op 1 add, 2 change, 3 delete).
int tcc_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, struct iff_config_arg *arg);
// The stored header (kind 0: its length; kind 2: the neighbour MAC, 6),
// built first when stale; EAFNOSUPPORT without a family; 0 other kinds.
int tcc_ether_getrewrite(const struct rnh_t *nh, int kind, uint8_t *out, uint32_t cap);
// An IPv4 packet with room for the link header in front: out through the unit.
int tcc_ether_output(struct rnh_t *nh, void *m, int flags);
int tcc_ether_ifchange(struct iff_t *iff, uint32_t flags);
// A received frame of a translational unit, header in place: the
// neighbour's ARP (learnt from, or answered for the proxy address) and
// link OAM are taken, the rest dropped. Consumes m; 0 or an errno.
int tcc_ether_input(struct ifl_t *ifl, struct mbuf *m);
// The neighbour MAC learnt from an ARP reply's sender (ignored without a
// neighbour address or with a configured MAC).
void tcc_ether_arp_recv(struct iff_t *iff, const uint8_t *sender_mac);
// The ARP timer: a family joins or leaves the list; the callout sends the
// requests that are due.
void tcc_ether_arp_set_timeout(struct iff_t *iff);
void tcc_ether_arp_untimeout(struct iff_t *iff);
void tcc_ether_arp_do_timeout(void *);
// Seconds between requests, and the expiry the callout is armed for (0: stopped).
inline constexpr uint32_t tcc_ether_arp_timeout = 5;
extern uint32_t tcc_ether_arp_nexttime;

extern const struct iff_procs_t tcc_ether_procs;

// One point-change item of a circuit cross-connect family (40): the CFM
// state (216), ignored (1), an Ethernet family's topology (281, 282);
// EOPNOTSUPP for any other; *changed set when the family moved.
int ccc_iff_pointchange_tlv_idl(struct iff_t *iff, const struct if_info_item *items, uint32_t index, int *changed);

// The cross-connect family of ATM units (op 1 add, 2 change, 3 delete).
int ccc_atm_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
int ccc_atm_output(struct rnh_t *nh, void *m, int flags);
int ccc_atm_tag_output(struct rnh_t *nh, void *m, int flags);
// An ATM cross-connect unit's frame as the port passed it up: 0, consumed.
int ccc_atm_input(struct ifl_t *ifl, struct mbuf *m);
int ccc_atm_nhrequest(struct iff_t *iff, void *args, uint32_t);
int ccc_atm_nhfree(struct iff_t *iff, void *nh, uint32_t);
int ccc_atm_getrewrite(struct iff_t *iff, void *args, uint32_t);
extern const struct iff_procs_t ccc_atm_procs;

// The cross-connect families of multilink PPP bundles (always 47) and of
// multilink Frame Relay bundles (the request's), for the bundle drivers;
// their frames (ml_input hands them over while the bundle is in
// cross-connect mode).
int ccc_ml_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
int ccc_mfr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
int ccc_ml_output(struct rnh_t *nh, void *m, int flags);
int ccc_ml_tag_output(struct rnh_t *nh, void *m, int flags);
int ccc_ml_input(struct ifl_t *ifl, struct mbuf *m);
// No free procedure: the default release applies.
int ccc_ml_nhrequest(struct iff_t *iff, void *args, uint32_t);
int ccc_ml_getrewrite(struct iff_t *iff, void *args, uint32_t);
extern const struct iff_procs_t ccc_ml_procs;
// Cross-connect down (or up again) on a multilink bundle of the given
// encapsulation: IFF_CCCDOWN on the bundle and its links, an LCP
// Terminate-Request on each multilink PPP link going down, the PVC status
// of each Frame Relay link's (or an MFR bundle's own) DLCI to the peer.
void ml_ifl_ccc_status_change(struct ifd_t *ifd, struct ifl_t *bundle, bool down, uint8_t encaps);

// The cross-connect families of Frame Relay units and of PPP and Cisco
// HDLC units (op 1 add, 2 change, 3 delete; arg the iff_config_arg).
int ccc_fr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
int ccc_fr_output(struct rnh_t *nh, void *m, int flags);
int ccc_fr_tag_output(struct rnh_t *nh, void *m, int flags);
// A Frame Relay cross-connect unit's frame, header and all: 0, consumed.
int ccc_fr_input(struct ifl_t *ifl, struct mbuf *m);
int ccc_fr_nhrequest(struct iff_t *iff, void *args, uint32_t);
int ccc_fr_nhfree(struct iff_t *iff, void *nh, uint32_t);
int ccc_fr_getrewrite(struct iff_t *iff, void *args, uint32_t);
extern const struct iff_procs_t ccc_fr_procs;
// The Frame Relay procedures on logical tunnel and xt units.
extern const struct iff_procs_t ccc_lt_fr_procs;
extern const struct iff_procs_t ccc_xt_fr_procs;

int ccc_ppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
int ccc_ppp_output(struct rnh_t *nh, void *m, int flags);
int ccc_ppp_tag_output(struct rnh_t *nh, void *m, int flags);
int ccc_ppp_nhrequest(struct iff_t *iff, void *args, uint32_t);
int ccc_ppp_nhfree(struct iff_t *iff, void *nh, uint32_t);
int ccc_ppp_getrewrite(struct iff_t *iff, void *args, uint32_t);
extern const struct iff_procs_t ccc_ppp_procs;

// Devices of the PPP and Cisco HDLC cross-connect kinds (link 9, 15, 47):
// their hooks, one unit (unit 0) and its frames to the cross-connect.
struct ifl_config_arg;
int ccc_ppp_install(struct ifd_t *ifd);
int ccc_ppp_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, struct ifl_config_arg *arg);
int ccc_ppp_dev_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
int ccc_ppp_input(struct ifd_t *ifd, struct mbuf *m);
int ccc_ppp_ifl_input(struct ifl_t *rcv, struct mbuf *m);
// Unit encapsulations 19, 25 and 54.
bool ccc_ppp_ifl_is_ccc(const struct ifl_t *ifl);
// The keepalive reset of such a device: bit 1 the device changed, bit 0
// the unit.
inline constexpr uint32_t CCC_KA_UNIT_CHANGED = 0x1, CCC_KA_DEV_CHANGED = 0x2;
uint32_t ccc_reset_ka(struct ifd_t *ifd, uint16_t flags);
// Cross-connect down (or up again) on such a unit: IFF_CCCDOWN moved and
// announced, and on the way down five frames that show the far end the
// circuit down (LCP Terminate-Requests, or out-of-sequence SLARP
// keepalives).
void ccc_ppp_ifl_ccc_status_change(struct ifd_t *ifd, struct ifl_t *ifl, bool down);

#endif
