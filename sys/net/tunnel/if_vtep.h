#ifndef _NET_IF_VTEP_H_
#define _NET_IF_VTEP_H_

// VXLAN tunnel-endpoint devices ("vtep", port type 192; 204 keeps only the
// device hooks) and Ethernet-segment devices ("esi"). A unit stands for a
// remote endpoint, carries only the VPLS family and is keyed by {logical
// router, layer-2 table index (low 16 bits), remote IPv4 address}, each in
// host order, in the endpoint device's tree.
#include "sys/net/tree/patricia.h"
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct iff_t;
struct if_vtep_options_rec;
struct mbuf;

inline constexpr uint32_t VTEP_KEY_LEN = 7;
// The endpoint device's port type (an Ethernet-segment device's is 204).
inline constexpr uint16_t IF_PORTTYPE_VTEP = 192;

struct vtep_key_node {
	struct patnode node;
	uint8_t key[VTEP_KEY_LEN];
	struct ifl_t *ifl;   // null: a deleted unit's key not yet released
};

// The endpoint device (port type 192), null while there is none.
struct ifd_t *get_vtep_ifd(void);
// The six options a unit was added with (item 384), null for another unit.
const struct if_vtep_options_rec *vtep_ifl_options(struct ifl_t *ifl);
// The unit that holds a key (logical router, layer-2 table, remote address
// in host order); null: none, or a deleted unit's key not yet released.
struct ifl_t *vtep_ifl_lookup(uint8_t lrid, uint32_t l2_rtt, uint32_t ip);
// fn on every unit in key order (placeholders skipped) until it answers
// non-zero; that answer, or 0.
int vtep_ifl_walk(int (*fn)(struct ifl_t *, void *), void *arg);
int vtep_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *req, struct ifd_t **out);
int vtep_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
// VPLS (50) as on Ethernet; any other family EPFNOSUPPORT.
int vtep_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
// A unit's Ethernet segment (item 389) and designated-forwarder record
// (390), stored by the interface download for an add or a change; change
// bit 0x10 in *bits when the request carries either.
struct ifd_req;
struct iff_info_builder;
int vtep_ifl_esi_update(struct ifd_t *ifd, struct ifl_t *ifl, int op, const struct ifd_req *req, uint32_t *bits);
// A unit's information items: its options (384), then its stored segment
// (389) and, beside it, its designated-forwarder record (390).
int vtep_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b);
// The VPLS family's items as on Ethernet; none for another family.
int vtep_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);

// The outer header of a VXLAN frame: IPv4, UDP and VXLAN, network order.
struct vtep_outer_hdr {
	uint8_t vh_vhl;
	uint8_t vh_tos;
	uint16_t vh_len;
	uint16_t vh_id;
	uint16_t vh_off;
	uint8_t vh_ttl;
	uint8_t vh_proto;
	uint16_t vh_sum;
	uint8_t vh_src[4];
	uint8_t vh_dst[4];
	uint16_t vh_sport;
	uint16_t vh_dport;
	uint16_t vh_ulen;
	uint16_t vh_usum;
	uint8_t vh_flags;
	uint8_t vh_rsvd1[3];
	uint8_t vh_vni[3];
	uint8_t vh_rsvd2;
} __attribute__((packed));
static_assert(sizeof(struct vtep_outer_hdr) == 36);
inline constexpr uint8_t VXLAN_FLAG_VNI = 0x08;

// What the endpoint device's output needs from above: the output itself
// (the bridge's, sys/netbridge/vtep_encap.cc) and the engines' transport
// for a layer-3 device without an output routine of its own (the chassis
// transport's). Empty: the packet is dropped, ENETDOWN.
struct vtep_out_ops {
	int (*output)(struct ifd_t *ifd, struct mbuf *m);
	int (*engine_output)(struct ifd_t *ifd, struct mbuf *m);
};
extern struct vtep_out_ops vtep_out_hooks;

// The engines' half of the endpoint devices (sys/netpfe/ifmedia/
// if_pfe_vtep.cc): the device's context with its queue counters and
// device-information block, its TLVs, information and statistics. Empty:
// the devices are made without a context, their information answers
// EINVAL and their statistics are the kernel's own.
struct ifd_devinfo_req;
struct ifallstats;
struct if_info_item;
struct vtep_pfe_ops {
	int (*attach)(struct ifd_t *ifd);          // 0 or an errno, nothing kept
	void (*release)(struct ifd_t *ifd);        // a device never attached
	int (*ifd_delete)(struct ifd_t *ifd);      // detaches the device
	int (*ifdconfig_tlv)(struct ifd_t *ifd, const struct if_info_item *items, uint32_t nitems);
	uint32_t (*trace)(const struct ifd_t *ifd);
	int (*devinfo)(struct ifd_t *ifd, struct ifd_devinfo_req *req);
	int (*stat)(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, struct ifallstats *st);
};
extern struct vtep_pfe_ops vtep_pfe_hooks;
// Frames the engines hand up on a unit: Ethernet input.
int vtep_iflinput(struct ifl_t *ifl, struct mbuf *m);

// True while debug.vtep_log asks for the debug lines.
bool vtep_log_enabled(void);

// The bridge's side (sys/netbridge/vtep_encap.cc).
struct rnh_t;
// The VTEP next hop of a unit: its VPLS family's next hop; ENOENT: none.
int vpls_iff_get_vtep_venh(uint32_t ifl_index, struct rnh_t **out);
// The layer-3 unit that leads to the unit's remote endpoint (null: none);
// *l2 the IRB member behind it, when there is one.
struct ifl_t *vtep_ifl_validate_for_underlying_l3ifl(struct ifl_t *ifl, struct ifl_t **l2);
// The outer header for a frame of the IRB unit's bridge domain into buf
// (36 bytes, then the inner header when given); 0 when it cannot be made.
uint32_t vtep_ifl_l2hdr_compute(struct ifl_t *vtep, struct ifl_t *irb, void *unused, const uint8_t *inner,
    uint32_t inner_len, uint8_t *buf, uint32_t plen);
// A whole frame of the IRB unit's bridge domain for a VTEP unit, inside
// its outer header (the domain's tag inserted first when it asks); null:
// dropped.
struct mbuf *vtep_encap_frame(struct ifl_t *vtep, struct ifl_t *irb, struct mbuf *m);
// A frame the VLAN vidx sends through a VTEP unit (a flood member or a MAC
// route's next hop): inside its outer header, out by the endpoint device;
// the frame is consumed, ENETDOWN when it cannot go.
int vtep_bridge_output(struct ifl_t *vtep, uint16_t vidx, struct mbuf *m);
// A frame a remote endpoint sent, out of its VXLAN header, as the bridge
// takes it from its queue: into the VLAN its endpoint unit's membership
// gives it (the frame's own tag inside, or untagged); consumed.
int vtep_frame_input(struct ifl_t *vtep, struct mbuf *m);
// A UDP datagram no socket took (off: its IP header length): 1 when it was
// VXLAN for one of the kernel's domains and the kernel took it apart.
int vtep_udp_input(struct mbuf *m, int off);
// The endpoint device's output: outer lengths and checksum completed, then
// to the engines through the layer-3 unit; ENETDOWN without one.
int if_pfe_vtep_ttp_output(struct ifd_t *ifd, struct mbuf *m);
#endif
