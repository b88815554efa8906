#ifndef _NET_IF_LT_H_
#define _NET_IF_LT_H_

// Logical tunnel devices: units of one device joined back to back through
// the forwarding engine. Every unit names a peer unit on the same device;
// a frame sent on one is delivered by the engine to the other. Ethernet
// units that own an address take it from the device's base address, paired
// or from a per-table pool. Redundant bundles of such units are the
// aggregation framework's; the member side lives in if_lt_agg.cc.
//
// Locks: none of its own; the configuration and point-change paths run
// serialised under the interface model (Giant).
#include "sys/net/if/if.h"
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/net/tree/patricia.h"
#include "sys/sys/types.h"

struct mbuf;
struct rtentry;
struct rnh_t;
struct iff_info_builder;

inline constexpr uint8_t IFD_MEDIA_LT = 24;
inline constexpr uint8_t LT_IFD_ENCAPS = 44;      // the device encapsulation of a logical tunnel device
inline constexpr uint16_t IFDP_RLT = 190;         // port type of a redundant logical tunnel device
inline constexpr uint16_t LT_TUNNEL_PORT = 13;    // port type of a tunnel port: the engines' tunnel driver
inline constexpr uint16_t LT_NO_MAC = 0xffff;     // lt_mac_offset / lt_rep_mac_offset: none
inline constexpr uint32_t LT_LINKADDR_MAX = 76;
inline constexpr uint8_t LT_MAC_CAPACITY = 32;    // offsets a plain device's pool hands out
inline constexpr uint8_t RLT_MAC_CAPACITY = 64;
inline constexpr uint32_t LT_INFO_PEER = 114;     // unit item: the peer unit (ltif_peer_ifl_subunit_struct)
inline constexpr uint32_t LT_INFO_FC_STATS = 371; // unit item: forwarding-class statistics options
inline constexpr uint16_t LT_IFD_FIXED_ADDRS = 0x400;   // ifd_devflags: the units' addresses are fixed

// Unit flag bits of the pair's state.
inline constexpr uint32_t LT_IFF_HARDDOWN = 0x1;
inline constexpr uint32_t LT_IFF_DOWN = 0x2;
inline constexpr uint32_t LT_IFF_LINKDOWN = 0x8;
inline constexpr uint32_t LT_IFF_P2P = 0x10;
inline constexpr uint32_t LT_IFF_CCCDOWN = 0x1000;
inline constexpr uint32_t LT_IFF_COOKIES_HERE = 0x4000;
inline constexpr uint32_t LT_IFF_PEER_DOWN = 0x1007;   // any of these makes a unit down for its peer

// The 18-byte link-level address record (and its 2-byte tail) of the
// device's base address and of a unit's own MAC address.
struct __attribute__((packed)) lt_sdl {
	uint8_t len;          // 18; 0: no address
	uint8_t family;       // 18
	uint8_t b2, b3;
	uint8_t index[4];     // 32-bit ifl index, host order
	uint8_t type;         // 6
	uint8_t nlen, alen, slen;   // 0, 6, 0
	uint8_t mac[6];
	uint8_t tail[2];
};
static_assert(sizeof(struct lt_sdl) == 20);

// The header a frame towards the forwarding engine carries: the cookie of
// the receiving unit, 0x80, and the microcode code of its encapsulation.
struct __attribute__((packed)) lt_unit_hdr {
	uint8_t cookie[2];    // big-endian
	uint8_t marker;       // 0x80
	uint8_t ucode;
};
static_assert(sizeof(struct lt_unit_hdr) == 4);
inline constexpr uint8_t LT_HDR_MARKER = 0x80;
inline constexpr uint8_t LT_HDR_NH_BIT = 0x10;
inline constexpr uint16_t LT_NH_HDR_FLAG = 0x10;   // next-hop flag word bit that marks byte 3

// The static MAC route request handed to the VPLS layer (its learning
// entry with the six address bytes).
struct __attribute__((packed)) lt_smac_req {
	uint32_t ifl_index;
	uint16_t alen;        // 6
	uint8_t op;           // 1 add, 3 delete
	uint8_t zero;
	uint8_t mac[6];
};
static_assert(sizeof(struct lt_smac_req) == 14);

// One MAC pool: per device and table id, a bit per offset.
struct lt_mac_instance {
	struct patnode node;
	uint8_t key[2];       // the table id, big-endian
	uint8_t pad[2];
	uint32_t words[2];    // offset n: bit (31 - n % 32) of word n / 32
};

// The logical tunnel device record.
struct lt_ifd {
	struct ifd_t ifd;
	struct lt_sdl lt_base_sdl;    // the base link address
	uint8_t lt_mac_capacity;
	uint8_t lt_paired_mac;        // pool kinds addressed like Ethernet peers
	uint16_t lt_pfe_index;        // the device's slot in the cookie database
	struct patroot lt_mac_tree;   // lt_mac_instance by table id
	// Bundle member side (the RLT device served is ifd_agg_parent): its
	// current MAC, active link.
	uint8_t lt_cur_mac[6];
	uint8_t lt_active_link;
};

// The logical tunnel unit record.
struct lt_ifl {
	struct ifl_t ifl;
	// Ethernet group
	struct lt_sdl lt_mac_sdl;
	uint16_t lt_mac_offset;
	uint16_t lt_rep_mac_offset;
	struct rtentry *lt_vpls_smac; // the static MAC route of the peer's address, null none
	uint16_t lt_mac_pool_key;     // the table whose pool the offset came from
	uint8_t lt_mac_pooled;        // the offset is a pool's
	// Frame Relay group
	uint32_t lt_fr_addr;          // Q.922 address, wire byte order, control bits masked off
	uint8_t lt_fr_addrlen;
	struct if_tunnel_data tun;
	uint8_t lt_linkaddr_buf[LT_LINKADDR_MAX];
	uint8_t lt_has_linkaddr;
	uint32_t lt_cfg_mtu;
	uint32_t lt_linkmtu;          // the unit's link MTU
	uint32_t lt_peer_unit;
	uint8_t lt_peer_encaps;
};

// Unit kinds by encapsulation.
bool lt_encaps_is_fr(uint8_t e);
bool lt_encaps_is_ether(uint8_t e);
bool lt_encaps_addressed(uint8_t e);   // 14, 45, 46, 57: own a MAC address
bool lt_encaps_pool(uint8_t e);        // 27, 39, 49, 50: a peer of theirs takes one from a pool
bool lt_encaps_vpls(uint8_t e);        // 49, 50
bool lt_encaps_ccc(uint8_t e);         // 27, 39

struct lt_ifl *lt_unit(struct ifl_t *ifl);   // null unless a logical tunnel unit
struct lt_ifd *lt_dev(struct ifd_t *ifd);    // null unless a logical tunnel or RLT device
bool lt_is_rlt_ifl(const struct ifl_t *ifl);
bool lt_is_member_ifl(const struct ifl_t *ifl);
struct if_tunnel_data *lt_tunnel_data(struct ifl_t *ifl);

// Device hooks.
int lt_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int lt_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
int lt_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b);
int lt_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
int lt_input(struct ifd_t *ifd, struct mbuf *m);
// A device change told to every unit's families (only a state change,
// bit 0x2, is).
void lt_ifchange(struct ifd_t *ifd, uint32_t changes);

// Entry points of the unit logic.
int lt_iflconfig_common(int op, struct ifd_t *ifd, struct ifl_t *ifl, struct ifl_config_arg *arg);
void lt_ifl_peer_update(struct ifl_t *ifl, int op);
void lt_ifl_update_flags(struct ifl_t *a, struct ifl_t *b, uint32_t *bits_a, uint32_t *bits_b);
uint32_t lt_set_mtu(struct ifl_t *ifl, uint32_t mtu);
void lt_iflchange(struct ifl_t *ifl, uint32_t changes);
void lt_do_ifchange(struct ifl_t *ifl, uint32_t changes);
uint32_t lt_ifl_l2hdr_compute(struct ifl_t *ifl, const struct rnh_t *nh, const uint8_t *l2, uint32_t l2len,
    uint8_t *out);
uint8_t lt_ifl_encaps_to_ucode_encaps(uint8_t encaps);
void lt_ifl_ccc_status_change(struct ifl_t *ifl, bool down);
int lt_ifl_link_encaps_update(struct ifl_t *ifl, int op, const uint8_t *lladdr, uint32_t *changes);
// A Frame Relay unit's link address (encapsulations 10, 11, 13, 36, 71;
// others EINVAL): the Q.922 address at the start of the DLCI field, its
// length told by the extended-address bits, control bits masked off.
// EDESTADDRREQ without one on an add.
int lt_fr_link_parse(uint8_t encaps, int op, const uint8_t *la, uint32_t *addr, uint8_t *addrlen);

// MAC addresses.
int lt_ifl_alloc_mac_addr(struct ifl_t *u, struct ifl_t *p, uint32_t reqtype);
void lt_ifl_free_mac_addr(struct ifl_t *u, struct ifl_t *p);
int lt_vpls_add_peer_mac_addr_route(struct ifl_t *v, struct ifl_t *e, uint32_t index);
const uint8_t *lt_vpls_get_peer_mac_addr(struct ifl_t *v);
// The base plus an offset, as one 48-bit big-endian number.
void lt_mac_add_offset(uint8_t mac[6], uint16_t offset);

// Families of logical tunnel units (the cross-connect and VPLS families
// that drive the peer's pooled address, with their MTUs).
int lt_iff_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, struct iff_config_arg *arg);
uint32_t lt_iff_l2hdr_len(struct ifl_t *ifl, struct iff_t *iff, uint8_t af, uint64_t flags);
int lt_iff_config_mtu(struct ifl_t *ifl, struct iff_t *iff, uint32_t mtu, uint32_t l2len);
// What the Frame Relay kinds of logical tunnel and xt units share: the
// link header of a family over a Q.922 address word of addrlen bytes
// (labels: the room of an MPLS family's labels, lt_iff_label_room), and a
// family MTU from the unit's link MTU (1 when it changed).
uint32_t lt_iff_label_room(struct iff_t *iff, uint8_t af, uint64_t flags);
uint32_t lt_fr_l2hdr_len(uint8_t encaps, uint32_t addr, uint8_t addrlen, uint8_t af, uint32_t labels);
int lt_iff_mtu_from_link(struct iff_t *iff, uint32_t linkmtu, uint32_t mtu, uint32_t l2len);
// Slot 8 of the Frame Relay IP families of both: mode 0 the next hop's
// Q.922 address, mode 2 the tunnel's 8-byte prefix (decapsulation cookie,
// 0x80, the unit's encapsulation code, encapsulation cookie, 0x80, the
// peer's code) then the address, built in buf; other modes nothing.
struct iff_rewrite_args;
int lt_fr_getrewrite(struct iff_rewrite_args *a, uint32_t mode, uint16_t decap, uint8_t code, uint16_t encap,
    uint8_t peer_code, uint8_t buf[12]);
int lt_iff_fr_getrewrite(struct iff_t *iff, void *args, uint32_t mode);
// Slot 1 of those families: the label layer's resolver of a labelled
// route's gateway over the family's next hop (EOPNOTSUPP until it is there).
int lt_fr_tag_nhresolve(struct iff_t *iff, void *args, uint32_t v);
int lt_fr_tag_nhresolve_v6(struct iff_t *iff, void *args, uint32_t v);
// Their delete: the label next hops made over the family go first.
void lt_fr_family_delete(struct iff_t *iff);
extern const struct iff_procs_t in_lt_fr_procs, in6_lt_fr_procs;
int lt_iff_ifchange(struct iff_t *iff, void *args, uint32_t unit_bits);
// A family follows its counterpart on the peer unit (op 1 added, 3
// deleted): hard down (IFFF_HARDWON, family flag 0x4) while the peer has
// none, the peer's brought up or down with it. Cross-connect and VPLS
// families drive the peer's pooled address and all its families instead.
void lt_iff_peer_update(struct iff_t *f, int op);
void lt_iff_proto_down_flag_update(struct iff_t *f, int op);
// Op 3 ends a VPLS family's MAC learning; other ops do nothing.
void lt_iff_vpls_routes_update(struct iff_t *f, int op);
// The family's next hops (by the unit's encapsulation) re-announced to
// every ifstate client.
void lt_iff_nh_change(struct iff_t *f);
// The peer's families after the unit bound to it (op 1: their next hops
// and addresses re-announced, a VPLS family's learning started) or left it
// (op 3: its learning ended).
void lt_iff_peer_bound(struct ifl_t *peer, int op);
// The family flag bits a request may set (both words, the second in the
// upper half; a replica's wider) and those a family keeps of its own on a
// change: the families of logical tunnel and xt units share them.
uint64_t lt_iff_flag_mask();
uint64_t lt_iff_keep_mask();
// The MPLS family's side of the units, filled by the label layer (null
// tables until it is there: the family is then refused).
struct lt_tag_hooks_t {
	const struct iff_procs_t *ether_procs;   // on the Ethernet kinds
	const struct iff_procs_t *fr_procs;      // on the Frame Relay kinds
	const struct iff_procs_t *xt_fr_procs;   // on xt units' Frame Relay kinds
	// the family's media part with the request's label settings: 0 or ENOMEM
	int (*media_alloc)(struct iff_t *iff, const void *items, uint32_t nitems);
	// the request's label settings: 1 when they changed
	int (*labels_update)(struct iff_t *iff, const void *items, uint32_t nitems);
	// the family's label next hops and media part go
	void (*release)(struct iff_t *iff);
	// the resolver of the Frame Relay kinds' inet6 families (slot 1)
	int (*fr_nhresolve_v6)(struct iff_t *iff, void *args, uint32_t v);
};
extern struct lt_tag_hooks_t lt_tag_hooks;
// The ISO family's side of the Ethernet kinds, filled by the ISO layer
// (null until it is there: the family is then refused): its table, and
// its detach, which takes the family's neighbours with it.
struct lt_iso_hooks_t {
	const struct iff_procs_t *ether_procs;
	void (*ether_detach)(struct iff_t *iff);
	// the Frame Relay kinds of lt and xt units, and the release of such a
	// family's one next hop before it goes
	const struct iff_procs_t *fr_procs;
	const struct iff_procs_t *xt_fr_procs;
	void (*fr_release)(struct iff_t *iff);
};
extern struct lt_iso_hooks_t lt_iso_hooks;
// The cross-connect families' side (40 and 47), filled by the
// cross-connect layer (null tables until it is there: the family is then
// refused): the tables of the Ethernet-like cross-connect kinds (and of
// pseudo-service transport units) and of the Frame Relay kinds, and the
// Ethernet part that keeps the former's unlabelled (0) and labelled (1)
// next hops.
struct lt_ccc_hooks_t {
	const struct iff_procs_t *ether_procs;
	const struct iff_procs_t *fr_procs;
	const struct iff_procs_t *xt_fr_procs;
	int (*part_attach)(struct iff_t *iff);
	void (*part_release)(struct iff_t *iff);
	struct rnh_t *(*part_nh)(const struct iff_t *iff, int labelled);
};
extern struct lt_ccc_hooks_t lt_ccc_hooks;
// Whether the family is a cross-connect of the Ethernet-like kinds (with
// the layer's Ethernet part).
inline bool lt_iff_is_ccc_ether(const struct iff_t *f)
{
	return lt_ccc_hooks.ether_procs != nullptr && f->iff_procs == lt_ccc_hooks.ether_procs;
}
// The Ethernet header of a unit's rewrite: destination (zeros when none),
// the unit's own address, then its VLAN's tag protocol and id when it has
// a link address; 18 or 14 bytes. The caller fills the type field.
uint32_t lt_ether_hdr_build(uint8_t *out, struct ifl_t *ifl, const uint8_t *dst);

// Redundant bundles: the member side.
extern int rlt_debug_on;
// The container family (59) of a member unit, filled by the aggregation
// framework: op, the request's link-level record, out the new family.
extern int (*lt_cont_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, const uint8_t *lladdr,
    struct iff_t **result);
// A member unit with its container family joins its bundle unit (the one
// the family names when rlt is null); 0 also when either is not there yet.
int lt_agg_ifl_add(struct ifl_t *member, struct ifl_t *rlt);
void lt_cifl_change(struct ifl_t *rlt, uint32_t changes);
void lt_ifl_update_all_flags(struct ifl_t *rlt, bool hard_down, bool link_down);
void lt_agg_ifl_update_state(struct ifl_t *m, struct ifl_t *p);
void lt_ifl_update_channel(struct ifl_t *ifl, uint8_t out[2]);
int lt_aggr_pre_op(struct ifl_t *rlt, struct ifl_t *m);
// The member unit that carries an RLT unit's frames: the unit of the same
// number on the active member's device (null when there is none).
struct ifl_t *lt_agg_forwarding_member(struct ifl_t *rlt);
void lt_agg_set_members_ccc(struct ifl_t *rlt, bool down);
// The static-MAC next hop of an Ethernet unit's VPLS peer, 0 none.
uint32_t lt_vpls_peer_smac_nh(struct lt_ifl *u);

#endif
