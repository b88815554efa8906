#ifndef _NET_IF_ETHER_H_
#define _NET_IF_ETHER_H_

// Ethernet encapsulation of interface devices: the 14-byte header, the
// per-device link record behind ifd_lladdr, and the receive path that
// hands frames to the network layers.
#include "sys/net/tree/patricia.h"
#include "sys/types.h"

struct ifd_t;
struct ifl_t;
struct iff_t;
struct mbuf;
struct iff_config_arg;
struct ifl_req;

// Port capabilities of an Ethernet card.
inline constexpr uint32_t GE_PORTCAP_TWO_TAGS = 0x10;
inline constexpr uint32_t GE_PORTCAP_SHARED_SLOTS = 0x40;
inline constexpr uint32_t GE_PORTCAP_NATIVE_VID = 0x80;
inline constexpr uint32_t GE_PORTCAP_CHANNELISED = 0x100;
inline constexpr uint32_t GE_PORTCAP_CHAN_OPT = 0x400;

struct ether_vlan_node;

// A unit's VLAN for the driver's channel code: the VLAN key, where the
// channel it maps to goes, and the unit's key node.
struct ether_vlan_chan_req {
	uint32_t key;
	uint32_t *chan;
	struct ether_vlan_node *node;
	uint32_t req;
};

// What the engine layer tells Ethernet devices, filled where it defines
// it (sys/netpfe/ifmedia/if_pfe_ge.cc): the port capabilities of a device's card,
// from the record its media driver's port holds, else from what its card
// type registered (0: none known); and the driver's VLAN hook, which maps
// a tagged unit's VLAN to a channel of the port (op 1) and gives it back
// (op 2): 0 or an errno, 0 on ports without channels; and the device's
// 16-bit media flag word (0 for a device the engines hold no media of).
struct ether_pfe_ops {
	uint32_t (*pic_port_caps)(struct ifd_t *ifd);
	int (*vlan)(struct ifl_t *ifl, int op, uint32_t flag, struct ether_vlan_chan_req *req);
	uint16_t (*media_flags)(const struct ifd_t *ifd);
};
extern const struct ether_pfe_ops ether_pfe_hooks;

inline constexpr int ETHER_ADDR_LEN = 6;
inline constexpr int ETHER_HDR_LEN = 14;
inline constexpr int ETHER_VLAN_ENCAP_LEN = 4;
// Media flag 0x800: units of the port may carry one or two tags, so its
// link header is sized for two.
inline constexpr uint16_t ETHER_MF_FLEX_TAGGING = 0x800;
// The link header of a tagged unit's frames: 14 bytes and 4 a tag.
inline constexpr uint8_t ether_tagged_hdrlen(uint16_t tags)
{
	return (uint8_t)(ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN * tags);
}
inline constexpr int ETHER_MTU = 1500;
inline constexpr uint16_t ETHERTYPE_VLAN = 0x8100;
inline constexpr uint16_t ETHERTYPE_TNP = 0x8850;    // the chassis transport
inline constexpr int ETHER_OFF_TYPE = 12;

// An Ethernet device's link record (ifd->ifd_lladdr). The driver fills it
// and keeps it for the device's lifetime. Counters are updated without a
// lock by the one thread that runs the network stack.
struct ether_dev {
	uint8_t ed_mac[ETHER_ADDR_LEN];     // station address
	uint16_t ed_mtu;                    // payload bytes after the header
	uint8_t ed_unusable;                // the controller cannot send at all
	struct ifd_t *ed_ifd;
	// Sends one frame (header in place); consumes m; 0 or an errno.
	int (*ed_output)(struct ether_dev *, struct mbuf *m);
	void *ed_softc;                     // the driver's
	uint64_t ed_ipackets, ed_ibytes, ed_ierrors;
	uint64_t ed_opackets, ed_obytes, ed_odrops;
	uint64_t ed_noproto;                // frames of a type no layer takes
	uint64_t ed_downdrops;              // frames a down device or unit dropped
	uint64_t ed_nounit;                 // frames no unit takes (a tag no unit has)
	// The device's receive hook; null: the plain Ethernet input of unit 0.
	void (*ed_input)(struct ifd_t *, struct mbuf *m);
};

static inline struct ether_dev *ether_dev_of(struct ifd_t *ifd);

// A link-level socket address as requests carry it: this fixed part, then
// the name and the address.
struct ether_sdl {
	uint8_t sdl_len;
	uint8_t sdl_family;                // 18 (13 accepted by ARP)
	uint8_t sdl_pad[2];
	uint8_t sdl_index[4];
	uint8_t sdl_type;
	uint8_t sdl_nlen;
	uint8_t sdl_alen;
	uint8_t sdl_slen;
};
static_assert(sizeof(struct ether_sdl) == 12, "the fixed part of a link-level address is 12 bytes");
inline constexpr uint8_t ETHER_SDL_MIN = 18;   // the fixed part and a 6-byte address
// The station address of a link-level record of family 18: at least 18
// bytes, a 6-byte address, the name inside the record. 0 or EINVAL.
int ether_sdl_station(const uint8_t *sdl, const uint8_t **mac);
// The MAC of a neighbour request's link-level gateway: family 18 (or 13),
// an interface type type_ok accepts, a 6-byte address after the name.
// EADDRNOTAVAIL for a wrong family or type, EINVAL for wrong lengths.
int ether_sdl_mac(const uint8_t *l2addr, bool (*type_ok)(uint8_t), const uint8_t **mac);
// A device's own link-level address record of a MAC: no name, the null
// unit index, type 6 (Ethernet).
void ether_sdl_fill(uint8_t out[ETHER_SDL_MIN], const uint8_t *mac);
// A neighbour route request's gateway as a link-level address (null when
// the request names none); EADDRNOTAVAIL when it is of another family.
int ether_route_l2gw(const uint8_t *gateway, const uint8_t **l2);
// The station address a device sends from: its Ethernet record's, or, for
// a port whose media keeps only a link-level address record (a port made
// from the routing socket), that record's 6-byte address. Null without one.
const uint8_t *ether_station_mac(const struct ifd_t *ifd);
// The route slot of a neighbour layer (ARP, neighbour discovery): the
// slot's arguments, the gateway read as a link-level address, to fn.
using ether_nbr_rtrequest_t = int (*)(struct rtb *, int op, uint16_t plen, const uint8_t *addr, uint8_t rt_type,
    uint32_t ifl_index, uint8_t nhtype, uint16_t nhflags, const uint8_t *l2addr, struct rtentry **out_rt);
int ether_nbr_slot_rtrequest(void *args, ether_nbr_rtrequest_t fn);

// The VLAN tags of a unit: a link-level address whose VLAN block stands at
// byte 12, its 16-bit fields big-endian as the daemons send them.
inline constexpr uint8_t ETHER_SDL_FAMILY = 18;
inline constexpr uint8_t ETHER_VTAG_INFO = 6;      // the address's extra-information type
inline constexpr uint16_t ETHER_VID_NONE = 0x0fff;  // no VLAN: an untagged unit
inline constexpr uint8_t ETHER_LINKTYPE_VLAN = 13;
struct ether_vtag {
	uint8_t len;
	uint8_t family;
	uint8_t info_type;
	uint8_t pad;
	uint8_t index[4];
	uint8_t if_type, nlen, alen, slen;
	uint8_t outer_vid[2];
	uint8_t inner_vid[2];
	uint8_t word2[2];
	uint8_t native_vid[2];
	uint8_t word4[2];
	uint8_t outer_tpid[2];
	uint8_t inner_tpid[2];
	uint8_t tag_count[2];
};
static_assert(sizeof(struct ether_vtag) == 28);

// One tagged unit's key in its device's VLAN tree (M_RNODE).
struct ether_vlan_node {
	struct patnode vn_node;
	uint8_t vn_key[4];        // vn_vid big-endian, the tree's key
	uint32_t vn_vid;          // outer VLAN id, inner one in the high half when tagged twice
	uint32_t vn_chan;
	uint32_t vn_servno;
	uint8_t *vn_vtag;         // the owning unit's tags
	struct ifl_t *vn_ifl;
	void *vn_chanrec;         // the driver's queued channel record, while one is pending
};

// Packet flags of host frames: control traffic of the routing engine, and
// a frame whose 802.1p priority is already written.
inline constexpr uint32_t M_CONTROL = 0x200;
inline constexpr uint32_t M_VLAN_PRIO_SET = 0x200000;
// VLAN tags of a unit after its input and output tag operations.
uint8_t ether_get_normalized_num_tags(const struct ifl_t *ifl);
// Writes the 802.1p priority of a host frame (its Ethernet header and
// tags at the front) into its tags; the frame, or null when a pull-up
// failed (the frame gone).
struct mbuf *ether_set_vlan_user_prior(struct ifl_t *ifl, struct mbuf *m);

// A tag {tpid, tci} inserted behind the addresses of a frame whose header
// is in place; null without a buffer (m gone).
struct mbuf *ether_tag_insert(struct mbuf *m, uint16_t tpid, uint16_t tci);
// The key node of a device's VLAN tree, or null.
struct ether_vlan_node *ether_vid_lookup(struct ifd_t *ifd, uint32_t key);
// The channel of the VLAN of vtag in the device's tree, ETHER_VID_CHAN_NONE
// (logged) when the device has no tree or not that VLAN.
inline constexpr uint16_t ETHER_VID_CHAN_NONE = 0xffff;
uint16_t ether_vid_find(struct ifd_t *ifd, const uint8_t *vtag);
// The VLAN key of a tag record (ETHER_VID_NONE for none).
uint32_t ether_vid_key(const uint8_t *vtag);
// The unit of a device that owns the VLAN key of vtag, or null.
struct ifl_t *ether_vid_ifl_find(struct ifd_t *ifd, const uint8_t *vtag);
// The service number kept on the node of vtag's key: 0 when the device has
// no such key; an update of an absent key does nothing.
uint32_t ether_get_ifl_servno(struct ifd_t *ifd, const uint8_t *vtag);
void ether_ifl_servno_update(struct ifd_t *ifd, const uint8_t *vtag, uint32_t value);
// Devices whose units may be tagged and untagged together (port types 150
// and 156).
bool ether_ifd_supports_tag_untag_ifl(const struct ifd_t *ifd);
// A tagged frame made plain: its VLAN id through vid and 0, or -1 with the
// frame released (*mp null) when it cannot be pulled up or its TPID is
// neither 802.1Q nor 802.1ad.
int ether_vlan_header_to_ether_header(struct mbuf **mp, uint16_t *vid);
// The frame's source MAC in a tag of type 54 (PACKET_TAG_SRC_MAC) for the
// host code of a sender without an address yet: 0, or ENOMEM without a tag.
int ether_tag_src_mac_addr(struct mbuf *m);
// "x:x:x:x:x:x" as a MAC in a static buffer; null unless six hexadecimal
// fields of at most a byte each are read.
const uint8_t *ether_aton(const char *text);
// Detaching a device leaves nothing of Ethernet's to undo; the module's
// event handler: load and unload 0, other events EOPNOTSUPP.
void ether_ifdetach(struct ifd_t *ifd);
int ether_modevent(void *mod, int type, void *arg);
// The single-tagged unit of a frame whose first buffer holds its tag: the
// tag's VLAN id and TPID must be the unit's; the header length (18) and
// the type after the tag through the outs. Null when no unit has the tag.
struct ifl_t *ether_get_vtag_ifl(struct ifd_t *ifd, struct mbuf *m, int *hdrlen, uint16_t *type);
// The first unit of a device without a VLAN tag.
struct ifl_t *ether_untagged_ifl(struct ifd_t *ifd);
// A received frame's unit: with by_tag, a tagged frame (802.1Q or 802.1ad)
// is its tag's unit's, without the tag, and an unknown tag is counted and
// dropped; untagged frames (all, without by_tag) are the untagged unit's.
void ether_vtag_input(struct ifd_t *ifd, struct mbuf *m, bool by_tag);
// A port's receive entry, which its driver calls for every frame: by tag
// once the port has tagged units.
void ether_input(struct ifd_t *ifd, struct mbuf *m);
// EADDRINUSE when a unit other than owner has the key of the tags.
int ether_vid_check(struct ifd_t *ifd, const uint8_t *vtag, const struct ifl_t *owner);
// Adds the key of the tags to the unit's physical device: 0, EFAULT (no
// device), EADDRINUSE (another unit has the key) or ENOMEM.
int ether_vid_add(struct ifl_t *ifl, const uint8_t *vtag, const struct ifl_req *req, uint32_t *chan, int link);
// Removes it: 0, EINVAL (no device) or ENOENT.
int ether_vid_delete(struct ifl_t *ifl, struct ifl_t *owner, const uint8_t *vtag, uint32_t value);

// A device change (bits 0x2 state, 0x4 MTU, 0x8 address) told to the
// families of its units; on a state change the device's reported-up bit
// follows. ether_do_ifchange tells one unit's families (extra: the unit's
// change bits; bit 0 a state change, after which its running bit follows).
void ether_ifchange(struct ifd_t *ifd, uint32_t changes);
void ether_do_ifchange(struct ifd_t *ifd, struct ifl_t *ifl, uint32_t changes, uint32_t extra);

// Device flags the engines change in place on an Ethernet port: the link
// bit and 0x2000000 are taken as they come (a bundle member's link bit is
// also its bundle's news); the 802.3ah OAM bit first puts the OAM group
// address on the port's filter list (ether_enableoam) or takes it off,
// and a refused filter leaves the bit. Other flags go to the generic
// handler. The bundle's own variant tells no bundle.
inline constexpr uint64_t ETHER_PC_LINK = 0x8, ETHER_PC_FLAG_2000000 = 0x2000000, ETHER_PC_OAM = 0x4000000;
struct if_pc_req;
int ether_ifdpointchange_flag(struct ifd_t *ifd, uint64_t flag, const struct if_pc_req *pc, uint32_t *mask);
// A device point change's fields: 0x8 is the station address (the
// request's link-level record; none changes nothing, an invalid one is
// EINVAL): the filter list's device entry and the units follow; the others
// are the generic handler's.
int ether_ifdpointchange_field(struct ifd_t *ifd, uint32_t field, const struct if_pc_req *pc, uint32_t *mask);
int ether_ae_ifdpointchange_flag(struct ifd_t *ifd, uint64_t flag, const struct if_pc_req *pc, uint32_t *mask);
int ether_enableoam(struct ifd_t *ifd, bool on);
// A bundle member device whose link bit changed (set by the bundle code).
extern void (*ether_agg_linkstate_ifd_change)(struct ifd_t *member);

// Units of the cross-connect, translational cross-connect and VPLS
// encapsulations, whose cross-connect state (IFL_F_CCCDOWN) is set or
// cleared by ether_ifl_ccc_status_change: a change is a state change of
// the unit, told to its IRB bridge domains on the master.
inline constexpr uint32_t IFL_F_CCCDOWN = 0x1000;
bool ether_ifl_is_ccc_tcc_vpls(const struct ifl_t *ifl);
void ether_ifl_ccc_status_change(struct ifd_t *ifd, struct ifl_t *ifl, bool down);

// Makes ifd an Ethernet device of the given unit 0 (created and attached)
// with ed as its link record; 0 or an errno.
int ether_ifattach(struct ifd_t *ifd, struct ether_dev *ed);

// Adds a unit of an Ethernet port; with beside_tagged an untagged unit may
// join tagged ones (one untagged unit still); 0 or an errno.
int ether_ifl_add(struct ifd_t *ifd, struct ifl_config_arg *arg, bool beside_tagged);
// The unit configuration of Ethernet ports (ifd_iflconfig): op IFR_ADD,
// IFR_CHANGE, IFR_DELETE or IFR_GET with an ifl_config_arg.
int ether_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);

// The family configuration of Ethernet devices (ifd_iffconfig).
int ether_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
// The aggregated-Ethernet member family (45): a member link of the bundle
// its link-level record names; installed by the bundle layer.
inline constexpr uint8_t AF_AE_MEMBER = 45;
// The multiservice family (54): a plain record of the request's flags,
// table and filters, with the multiservice procedure table (no slot).
inline constexpr uint8_t AF_MSVC = 54;
extern const struct iff_procs_t msvc_procs;
// A bundle member unit whose down or deleted bit changed (set by the
// aggregate code).
extern void (*ether_agg_linkstate_ifl_change)(struct ifl_t *ifl);
// The MPLS family of Ethernet units and the input of labelled frames
// (type 0x8847, link header stripped), filled by the label layer.
inline constexpr uint16_t ETHERTYPE_MPLS = 0x8847;
extern int (*ether_tag_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags,
    uint16_t rtbid, const void *items, uint32_t nitems, struct iff_t **result);
extern void (*ether_tag_input)(struct mbuf *m);
// The ISO family of Ethernet units and the hand-off of its LLC frames
// (FE FE 03, link header in front), filled by the ISO family.
extern int (*ether_iso_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags,
    uint16_t rtbid, struct iff_t **result);
extern void (*ether_iso_input)(struct mbuf *m);
// The MPLS family's information items (its maximum labels).
extern int (*ether_tag_iffinfo)(int op, struct iff_t *iff, struct iff_info_builder *b);
extern int (*ether_ae_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, const uint8_t *lladdr,
    struct iff_t **result);
// The member family's (45) information, filled by the aggregate code;
// a replica asks it only while the flag is set.
extern int (*ether_ae_iffinfo)(int op, struct iff_t *iff, struct iff_info_builder *b);
extern bool ether_ae_info_on_replica;
int ae_ether_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
// The cross-connect families' information items, filled by their code.
extern int (*ether_ccc_iffinfo)(int op, struct iff_t *iff, struct iff_info_builder *b);
extern int (*ether_tcc_iffinfo)(int op, struct iff_t *iff, struct iff_info_builder *b);
// The circuit cross-connect family (40) of Ethernet units and the input
// of its units, installed by the cross-connect code.
inline constexpr uint8_t AF_CCC_FAMILY = 40;
extern int (*ether_ccc_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, struct iff_config_arg *arg);
extern int (*ether_ccc_input)(struct ifl_t *ifl, struct mbuf *m);
// The translational cross-connect family (47) of Ethernet units.
inline constexpr uint8_t AF_TCC_FAMILY = 47;
extern int (*ether_tcc_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, struct iff_config_arg *arg);
// The input of units of the translational encapsulations (45-47), and
// the test for them.
extern int (*ether_tcc_input)(struct ifl_t *ifl, struct mbuf *m);
bool ether_ifl_is_tcc(const struct ifl_t *ifl);
// Units of the cross-connect encapsulations (27, 39, 42, 72), whose every
// frame the cross-connect takes.
bool ether_ifl_is_ccc(const struct ifl_t *ifl);
// The bundle unit of an aggregated-Ethernet member unit, null when it is
// in no bundle; installed by the bundle layer.
extern struct ifl_t *(*ether_ae_bundle_unit)(struct ifl_t *member);
// The family information of Ethernet units (ifd_iffinfo).
int ether_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);

// A family's topology tree (cross-connect and VPLS families): entries of
// one item type, each value (at most 32 bytes) keyed by its own leading
// bytes. The family keeps a header slot; the header lives while it has
// nodes (M_IFFAMILY).
inline constexpr uint32_t IFF_TOPO_VALUE_MAX = 32;
struct iff_topo_hdr {
	struct patroot topo_root;
	uint32_t topo_node_count;
	uint16_t topo_type;           // item type the tree holds
	uint16_t topo_key_len;        // key bytes at the front of each value
};
struct iff_topo_node {
	struct patnode tn_node;
	uint8_t tn_value[IFF_TOPO_VALUE_MAX]; // the key is its leading bytes
	uint32_t tn_value_len;
};
enum { IFF_TOPO_ADD = 0, IFF_TOPO_DELETE = 1, IFF_TOPO_UPDATE = 2 };
// One entry: op IFF_TOPO_ADD (a present key stays), IFF_TOPO_DELETE or
// IFF_TOPO_UPDATE (add or replace). 0 or an errno (EINVAL bad arguments or
// an empty tree, ENOENT no such key, ENOMEM, EOPNOTSUPP other ops);
// changed is set to 1 when the tree moved.
int iff_topology_do_action(struct iff_t *iff, struct iff_topo_hdr **slot, uint16_t tlv_type, const void *key,
    uint32_t key_len, const void *value, uint32_t value_len, int op, int *changed);
// Releases every node and the header; the slot is empty afterwards.
void iff_topo_patricia_tree_delete(struct iff_topo_hdr **slot);
// Nodes in key order: null starts; null at the end.
const struct iff_topo_node *iff_topo_next(const struct iff_topo_hdr *hdr, const struct iff_topo_node *node);

// A received frame, header in place, on unit ifl of the device. Consumes m;
// 0, or ENETDOWN where no unit takes it, or the errno of a failed
// micro-BFD hand-off.
int ether_input_internal(struct ifl_t *ifl, struct mbuf *m);
// A frame received on a tunnel or label-switched unit that belongs to the
// Ethernet bridging path: one an IRB unit takes, a VPLS unit's where the
// platform bridges in the kernel, or one the bridging products bridge.
bool ether_vt_lsi_absorb_packet(struct ifl_t *ifl, struct mbuf *m);
// A frame of an aggregate member unit moves to the bundle's unit (ifl and
// the receive index); true with nothing changed on other units, false
// when a member is in no bundle.
bool update_mbuf_rcvidx(struct ifl_t **ifl, struct mbuf *m);
// Slow-protocol and LACP frames on a port of tagged units (which have no
// unit by tag): the unit that takes it, or null to drop (tagged LACP in
// VLAN 4094 has its tag stripped first).
struct ifl_t *ether_tagged_port_slow_ifl(struct ifd_t *ifd, struct mbuf **m);
// Micro-BFD: debug.mbfd_log.
extern int mbfd_debug;
inline constexpr int PACKET_TAG_SRC_MAC = 54;
// Sends a frame whose header is in place through the unit's device.
int ether_output_frame(struct ifl_t *ifl, struct mbuf *m);

#include "sys/net/if/if.h"
static inline struct ether_dev *ether_dev_of(struct ifd_t *ifd)
{
	return ifd != nullptr ? static_cast<struct ether_dev *>(ifd->ifd_lladdr) : nullptr;
}

// A frame's Ethernet header becomes an 802.1Q one: TPID 0x8100 and the
// VLAN id (priority 0) after the two addresses. The frame, or null (it
// was released).
struct mbuf *ether_header_to_ether_vlan_header(uint16_t vid, struct mbuf *m);

#endif
