#ifndef _NET_IF_FRAME_H_
#define _NET_IF_FRAME_H_

// Frame Relay units and DLCIs: the media of a device whose encapsulation is
// one of the Frame Relay kinds. Every DLCI of the device is one node of the
// device's DLCI tree, owned by one unit, and at the same time that unit's
// circuit record; the interface download's DLCI hook gives each its
// forwarding channel and tells the engines.
//
// Locks: Giant, like the rest of the interface model; the tree has no lock
// of its own.
#include "sys/net/if/if.h"
#include "sys/sys/socket.h"   // AF_MLFR_LINK
#include "sys/sys/types.h"

// Unit flags read or written here.
inline constexpr uint32_t FR_IFL_NOACTIVE = 0x0001;   // no DLCI of the unit is active
inline constexpr uint32_t FR_IFL_P2P = 0x0010;
inline constexpr uint32_t FR_IFL_P2MP = 0x0040;
inline constexpr uint32_t FR_IFL_FLAGS = 0xf99fadd6;      // what a master's request may set
inline constexpr uint32_t FR_IFL_FLAGS_REP = 0xf9ffbddf;  // a replica's

// Unit encapsulations.
inline constexpr uint8_t FR_ENCAPS_DEFAULT = 10;
inline constexpr uint8_t FR_ENCAPS_PPP = 12;
inline constexpr uint8_t FR_ENCAPS_VPLS = 75;
inline constexpr uint8_t FR_ENCAPS_LT = 35;       // a logical tunnel unit: no DLCI of its own

// Circuit flags of a DLCI.
inline constexpr uint16_t FR_VC_MULTICAST = 0x0100;

inline constexpr uint32_t FR_LLADDR_MAX = 16;

// A DLCI key: the first four address octets, first octet most significant,
// with C/R, FECN, BECN and DE (and the octets past the address) masked off.
uint32_t fr_dlci_key(const uint8_t *octets, uint32_t len);
// The address length (2, 3 or 4) the key's extended-address bits give.
uint32_t fr_dlci_alen(uint32_t key);
// The DLCI number the key carries (its DLCI bits, high bits first).
uint32_t fr_dlci_num(uint32_t key);
// The ten DLCI bits of the first two octets: the first octet's bits 7-2,
// then the second octet's upper nibble.
uint32_t fr_q922_dlci(uint32_t key);

struct dlci_node {
	struct ifvc_t dn_vc;              // the circuit record: first
	struct if_numnode dn_tnode;       // in the device's DLCI tree (the key big-endian)
	struct ifl_t *dn_ifl;
	uint32_t dn_dlci;                 // the key
	uint16_t dn_refs;                 // adds by the owning unit, 1..255
	uint16_t dn_chan;                 // forwarding channel
	uint8_t dn_nflags;
	void *dn_mpt;                     // its multipoint record while the engines are told, or null
	uint64_t dn_obytes, dn_opackets;  // frames the routing engine sent on it
	uint64_t dn_ibytes, dn_ipackets;  // frames received on it, length + 3 each
};

// What the DLCI hook is handed: the key, where the channel goes, the node.
struct fr_dlci_req {
	uint32_t key;
	uint16_t *chan;
	struct dlci_node *node;
};
// The DLCI hook of the device's download (add 1, delete 2, find 3, update
// 4, room 5); 0 or an errno.
using fr_dlci_hook_t = int (*)(struct ifl_t *, int op, uint32_t spare, void *req);

struct fr_ifd {
	struct patroot dlci_tree;
	uint8_t dlci_alen;                // 0 until the first DLCI unit
	fr_dlci_hook_t dlci_hook;         // null: the DLCIs need no channel
	// A multipoint unit's DLCI came (1) or goes (2) with a peer: the
	// download's; 0 or an errno. Null: the engines need not know.
	int (*mpt_hook)(struct ifl_t *, uint32_t key, int op);
	uint32_t pic_fr_flags;            // the card's Frame Relay capabilities
	uint64_t out_unknown_dlci;        // local output to a DLCI the device lacks
	uint64_t odrops;                  // local output dropped for want of buffers
	uint64_t in_unknown_dlci;         // frames of a DLCI the device lacks
	uint64_t in_lmi_dropped;          // LMI frames of a device without keepalives
	uint16_t cfg_flags;               // the download's configuration flags: FR_KA_DTE_OFF, FR_KA_DCE
	struct fr_ifd_state *ka;          // LMI state, M_DEVBUF; null: no keepalives
	uint8_t fr_flags;                 // FR_IFD_F_*
	// Negative: a replica's DLCI takes its channel from replication and
	// cannot be added without it.
	int32_t dlci_hook_flags;
	// The circuit counters of a DLCI read or cleared by a daemon (the
	// download's); null: the kernel's own only.
	int (*dlci_stats)(struct ifl_t *, int op, struct ifvc_t *, uint32_t kind);
};
// fr_flags: a DLCI of the device is in a multilink Frame Relay bundle.
inline constexpr uint8_t FR_IFD_F_BUNDLED = 0x02;

// A DLCI's part in an end-to-end multilink Frame Relay bundle, from its
// family 44: the bundle named in the family's link-level record and the
// link id and next hop the bundle gave it.
inline constexpr int FR_ML_OPTION_LEN = 95;       // bundle name (30), its length, further options
inline constexpr int FR_ML_NAME_LEN = 30;
inline constexpr uint8_t FR_LF_BUNDLED = 0x02;    // fr_lflags: in its bundle
inline constexpr uint8_t FR_LF_UP = 0x04;         // up in its bundle
inline constexpr uint8_t FR_LF_SYMPATHETIC = 0x08;   // the bundle asked it to stay down
inline constexpr uint8_t FR_LF_STATIC = 0x10;     // bound statically
struct fr_ml_link {
	uint8_t *option;                  // FR_ML_OPTION_LEN bytes, M_IFLOGICAL; null: names no bundle
	uint8_t *sdl;                     // the family's whole link-level record, M_IFLOGICAL
	char name[32];                    // the bundle's name, NUL-terminated
	uint8_t name_len;
	uint8_t fr_lflags;                // FR_LF_*
	int16_t link_id;                  // -1 none
	uint32_t nh_index, bundle_idx, bundle_gen;
};

// A Frame Relay unit (M_IFLOGICAL).
struct fr_ifl {
	struct ifl_t ifl;                 // first
	uint32_t fr_dlci;                 // the unit's own DLCI key, 0 none
	uint8_t fr_alen;
	uint8_t fr_lladdr[FR_LLADDR_MAX];
	uint16_t fr_ndlci;                // references of the unit's DLCIs
	uint16_t fr_nactive;              // its DLCIs marked active
	// A PPP-over-Frame-Relay unit's no-active-DLCI bit: its flag word is
	// the PPP code's.
	uint32_t fr_ppp_noactive;
	uint64_t fr_obytes, fr_opackets;  // frames the routing engine sent
	uint64_t fr_ibytes, fr_ipackets;  // frames received, length + 3 each
	uint64_t fr_in_unsupported;       // of a protocol or family the unit lacks
	struct fr_inarp_stats {
		uint32_t requests, replies, ignored, no_inet, malformed, bad_proto, bad_plen, bad_hlen;
		uint32_t last_reply, last_rcvd;   // wall-clock seconds
	} fr_inarp;
	struct fr_ml_link fr_ml;
	// A DLCI of an MFR bundle device: its hold of each link id's next hop
	// (static binding).
	struct {
		uint32_t nh_index;
		uint8_t held;
	} fr_mfr_links[8];
};

// The label and ISO layers' input, filled by them at start-up; null: the
// unit's frames of that kind are counted as unsupported. iso_input gives
// ENOBUFS, the frame freed, when its queue is full.
struct fr_input_hooks {
	void (*tag_input)(struct mbuf *);
	int (*iso_input)(struct mbuf *);
	// a cross-connect unit's frame, header and all (sys/netccc)
	int (*ccc_input)(struct ifl_t *, struct mbuf *);
};
extern struct fr_input_hooks fr_input_hooks;

// The ISO (7) and MPLS (37) families of Frame Relay units, filled by their
// layers at start-up; null: fr_iffconfig refuses the family. Arguments as
// the device's ifd_iffconfig takes them, the unit resolved.
struct fr_family_hooks {
	int (*iso_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
	int (*tag_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
	int (*tag_iffinfo)(int op, struct iff_t *iff, struct iff_info_builder *b);
	// the cross-connect families (40, 47), sys/netccc
	int (*ccc_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
	// the VPLS family (50), sys/netbridge
	int (*vpls_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
	// Label next hops over the inet and inet6 families' next hops: the
	// resolver of a labelled route's gateway (slot 1 of those families),
	// the request of one without a gateway, and the free of either.
	int (*tag_nhresolve)(struct iff_t *iff, void *args, uint32_t v);
	int (*tag_nhrequest)(struct rnh_t *ip, const uint8_t *tag, struct rnh_t **out);
	void (*tag_nhfree)(struct rnh_t *nh);
	// Those made over a family that goes.
	void (*tag_nhdelete)(struct iff_t *iff);
	// The DLCI header a label next hop keeps for the engines: its length
	// (-1 none), *hdr its bytes.
	int (*tag_nh_rewrite)(const struct rnh_t *nh, const uint8_t **hdr);
};
extern struct fr_family_hooks fr_family_hooks;

// The device's Frame Relay state: made once (0 or 12), freed with the device.
int fr_alloc_ifd_state(struct ifd_t *ifd);
void fr_free_ifd_state(struct ifd_t *ifd);

// A DLCI of the unit: 0 and the new node, or 0 and no node when only its
// count rose. A replica takes the channel from the replicated message
// (msg, null none) or else from the request's additional information.
int fr_dlci_add(struct ifl_t *ifl, struct dlci_node **out, uint32_t key, const uint8_t *msg = nullptr,
    uint32_t msg_len = 0);
// The channel the request being served carries for a DLCI: the request's
// additional information of a unit request, else 0.
uint16_t fr_set_dlci_chan_from_info(void);
// Clear or test the unit's no-active-DLCI bit (its own word on a
// PPP-over-Frame-Relay unit).
void fr_ifl_up(struct ifl_t *ifl, uint32_t bits);
bool fr_ifl_is_down(const struct ifl_t *ifl, uint32_t bits);
// The PPP options behind a PPP-over-Frame-Relay unit's link address (an
// option word, then interval, up and down counts), or null when the
// record is shorter than 22 octets.
inline constexpr uint8_t FR_PPP_SDL_OFF = 16;
const uint8_t *fr_ppp_sdl_info(const uint8_t *lladdr);
// The status of the unit's DLCI (point-to-point) or of every DLCI of the
// unit; the conditional form leaves a down unit's DLCIs inactive.
void fr_set_dlci_flag(const uint8_t *active, struct ifl_t *ifl);
void fr_set_dlci_flag_conditional(const uint8_t *active, struct ifl_t *ifl);
// After a device change (bits): a device whose keepalives do not poll
// marks the DLCIs of its up units active.
void fr_ifd_post_change(struct ifd_t *ifd, uint32_t bits);
// The circuit hook of the routing socket's circuit requests: a replicated
// status (ops 1 and 2, flags the master's circuit flags), nothing for 3,
// else the counters.
int fr_dlciinfo(struct ifl_t *ifl, int op, struct ifvc_t *vc, uint32_t flags);
// Point changes go to the interface model's own handlers.
int fr_iflpointchange(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *req);
int fr_iffpointchange(struct ifd_t *ifd, struct iff_t *iff, int op, void *req);
// The inet6 family of a Frame Relay unit (in_fr_iffconfig's for both).
int in6_fr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *r, struct iff_t **out,
    const struct iffilter_rec *filters = nullptr);
int fr_dlci_delete(struct ifl_t *ifl, uint32_t key);
struct ifl_t *fr_dlci_find(struct ifd_t *ifd, uint32_t key, struct dlci_node **out);
struct dlci_node *dlci_node_from_dlci_tree(struct ifl_t *ifl, uint32_t key);
// The engines' forwarding result of the unit's own DLCI refreshed (the
// hook's update): EINVAL when the unit has none in the device's tree.
int fr_dlci_update_qtree_result(struct ifl_t *ifl);
// Counts frames the routing engine sent on a unit of the family: bytes
// and 3 bytes a frame more on the unit, the same on the DLCI of the key,
// or the device's count of output to unknown DLCIs.
struct iff_t;
void fr_incr_local_output_stats(struct iff_t *iff, struct ifd_t *ifd, uint32_t key, uint64_t bytes, uint32_t packets);
// The DLCI's channel; 0xffff when it is absent.
uint16_t fr_dlci_get_chan(struct ifd_t *ifd, uint32_t key);
// The unit's circuit whose channel (kind 1) or two-octet DLCI (kind 0)
// is `value`; null when none (another kind is logged).
struct ifvc_t *fr_ifvc_get_from_channel(struct ifl_t *ifl, uint32_t value, int kind);
// fn(ifd, arg, node, 1) for every DLCI in key order, until one answers non-zero.
int fr_dlci_resync(struct ifd_t *ifd, void *arg, int (*fn)(struct ifd_t *, void *, struct dlci_node *, int));

// The link header of a DLCI: its address bytes, control, NLPID (or the
// PPP or Cisco-compatible forms).
struct fr_rewrite {
	uint8_t header[14];
	uint8_t len;
	uint8_t valid;                    // 1 once written
};
// An inet or inet6 family of a Frame Relay unit (iff_media, M_IFFAMILY).
struct fr_nh;
struct fr_iff {
	struct fr_rewrite rw;             // the unit's DLCI; none on a no-multicast unit
	struct fr_nh *peers;              // a multipoint family's peers
};
// Header bytes the family MTU leaves room for.
uint32_t fr_hdr_allowance(const struct fr_ifl *u);
void inframe_setrewrite(const struct ifl_t *ifl, struct fr_rewrite *rw, uint32_t key, bool inet6);
struct iff_req;
// The inet (2) and inet6 (28) families of a Frame Relay unit: op 1 add, 2
// change, 3 delete; 0 or an errno.
// filters: the request's filter record, none when it asks for none.
struct iffilter_rec;
int in_fr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *r, struct iff_t **out,
    const struct iffilter_rec *filters = nullptr);

// The inet and inet6 family procedures other unit kinds with a Q.922
// address of their own (xt units) put in their tables: the family next
// hop, group output, addresses and next-hop release. The family record
// is made by inframe_family_attach (its media part and, unless the unit
// takes no group output, the rewrite of the key) and released by
// in_fr_iffconfig's delete or inframe_family_detach.
int inframe_nhrequest(struct iff_t *iff, void *args, uint32_t kind);
int in6frame_nhrequest(struct iff_t *iff, void *args, uint32_t kind);
int inframe_moutput(struct iff_t *iff, void *args, uint32_t kind);
int inframe_ifarequest(struct iff_t *iff, void *args, uint32_t op);
int in6frame_ifarequest(struct iff_t *iff, void *args, uint32_t op);
int inframe_nhfree(struct iff_t *iff, void *nh, uint32_t kind);
int in6frame_moutput(struct iff_t *iff, void *args, uint32_t kind);
int in6frame_nhfree(struct iff_t *iff, void *nh, uint32_t kind);
// The slots of the Frame Relay unit's own tables: multipoint peers
// (route requests), the rewrite and replication forms, device changes.
int inframe_rtrequest(struct iff_t *iff, void *args, uint32_t kind);
int in6frame_rtrequest(struct iff_t *iff, void *args, uint32_t kind);
int inframe_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int in6frame_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int in_fr_ifchange(struct iff_t *iff, void *args, uint32_t bits);
int in6_fr_ifchange(struct iff_t *iff, void *args, uint32_t bits);
// The output of every unicast next hop of these families.
int inframe_output(struct rnh_t *nh, void *m, int flags);
int in6frame_output(struct rnh_t *nh, void *m, int flags);
// After a family of the kind is made (no shared state to prepare).
void inframe_ifinit(void);
void in6frame_ifinit(void);
void in6frame_setrewrite(const struct ifl_t *ifl, struct fr_rewrite *rw, uint32_t key);
// A next hop of the type (1 reject, 2 unicast, 9 receive, 11
// broadcast) for the address, attached; null when none can be made.
struct in6_addr;
struct rnh_t *inframe_nhalloc(uint8_t type, struct iff_t *iff, uint32_t addr, uint32_t index);
struct rnh_t *in6frame_nhalloc(uint8_t type, struct iff_t *iff, const struct in6_addr *addr, uint16_t plen,
    uint32_t index);
// Walk callbacks over a multipoint subnet's routes: the route goes (a
// peer's with its DLCI), or its next hop passes to the subnet's new
// owner. EINVAL for a route of no Frame Relay family.
struct rtentry;
struct ifa_t;
int inframe_rtdelete(struct ifl_t *ifl, struct rtentry *rt);
int in6frame_rtdelete(struct ifl_t *ifl, struct rtentry *rt);
int inframe_rtchange(struct ifa_t *owner, struct rtentry *rt);
int in6frame_rtchange(struct ifa_t *owner, struct rtentry *rt);
// The family's MTU and flags set and told to its readers.
void in_iffchange(struct iff_t *iff, uint32_t mtu, uint64_t flags);
int inframe_family_attach(struct ifl_t *ifl, struct iff_t *iff, uint32_t key);
// Its next hops, peers and media part go and it leaves its unit; the
// record and its filters stay the caller's.
void inframe_family_detach(struct iff_t *iff);
// The Frame Relay header a unicast next hop of these families carries;
// null for another next hop.
struct rnh_t;
const struct fr_rewrite *inframe_nh_rewrite(const struct rnh_t *nh);

// Frame input: the unit of the frame's DLCI takes it by its encapsulation.
inline constexpr uint32_t FR_IFL_INARP = 0x0080;      // Inverse ARP answered on the unit
inline constexpr uint32_t FR_IFL_DOWN = 0x0002;
inline constexpr uint32_t FR_IFL_LINKDOWN = 0x0008;
inline constexpr uint8_t FR_ENCAPS_ETHERTYPE = 70;   // an EtherType may follow the address
inline constexpr uint8_t FR_CTRL_UI = 0x03;
inline constexpr uint8_t FR_NLPID_PAD = 0x00;
inline constexpr uint8_t FR_NLPID_SNAP = 0x80;
inline constexpr uint8_t FR_NLPID_CLNP = 0x81;
inline constexpr uint8_t FR_NLPID_ESIS = 0x82;
inline constexpr uint8_t FR_NLPID_ISIS = 0x83;
inline constexpr uint8_t FR_NLPID_IP = 0xcc;
inline constexpr uint8_t FR_NLPID_IP6 = 0x8e;
inline constexpr uint8_t FR_NLPID_PPP = 0xcf;
inline constexpr uint16_t FR_ETHERTYPE_IP = 0x0800;
inline constexpr uint16_t FR_ETHERTYPE_IP6 = 0x86dd;
inline constexpr uint16_t FR_ETHERTYPE_ARP = 0x0806;
inline constexpr uint16_t FR_ETHERTYPE_MPLS = 0x8847;
inline constexpr uint16_t FR_ETHERTYPE_MPLS_MCAST = 0x8848;
inline constexpr uint32_t FR_FRAMING_OCTETS = 3;

// The SNAP header Inverse ARP frames carry behind a 2-octet address:
// control, pad, NLPID 0x80, OUI, PID.
struct __attribute__((packed)) fr_snap {
	uint8_t ctrl;
	uint8_t pad;
	uint8_t nlpid;
	uint8_t oui[3];
	uint8_t pid[2];
};
static_assert(sizeof(struct fr_snap) == 8);
// An Inverse ARP packet of a 2-octet DLCI address and IPv4.
struct __attribute__((packed)) fr_inarp {
	uint8_t hrd[2];
	uint8_t pro[2];
	uint8_t hln;
	uint8_t pln;
	uint8_t op[2];
	uint8_t sha[2];
	uint8_t spa[4];
	uint8_t tha[2];
	uint8_t tpa[4];
};
static_assert(sizeof(struct fr_inarp) == 20);
inline constexpr uint16_t FR_INARP_HRD = 0x000f;
inline constexpr uint16_t FR_INARP_REQUEST = 8;
inline constexpr uint16_t FR_INARP_REPLY = 9;
inline constexpr uint32_t FR_INARP_FRAME_LEN = 2 + sizeof(struct fr_snap) + sizeof(struct fr_inarp);
static_assert(FR_INARP_FRAME_LEN == 30);

struct mbuf;
// 0 delivered or queued; ENETDOWN (50) an unconfigured DLCI or a unit that
// cannot take it; EPROTONOSUPPORT (43) a protocol it does not take. The
// frame is always consumed.
int fr_input(struct ifd_t *ifd, struct mbuf *m);
// The device's input hook: the frame of a unit, read as its device's.
int fr_ifl_input(struct ifl_t *rcv, struct mbuf *m);
// An Inverse ARP packet (its Frame Relay header removed); consumes it.
void fr_arp(struct mbuf *m, struct ifl_t *ifl);
// Sends an Inverse ARP request on the DLCI of the header.
void fr_arp_send_request(struct ifl_t *ifl, const uint8_t *header);

// The unit configuration of Frame Relay devices (ifd_iflconfig).
int fr_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
// The family configuration of Frame Relay units (ifd_iffconfig).
int fr_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
// Their family information (ifd_iffinfo): the MPLS family's item.
int fr_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
bool is_fr_link(uint8_t link);
// A unit the Frame Relay media made (its record is a struct fr_ifl).
bool is_fr_ifl(const struct ifl_t *ifl);
struct fr_ifl *fr_ifl_of(struct ifl_t *ifl);
// DLCIs of the device whose unit is in a multilink Frame Relay bundle.
int fr_nbundled(struct ifd_t *ifd);
// The unit is in a bundle that asked its links to stay down.
bool fr_bundle_down(const struct ifl_t *ifl);
// The device went down (non-zero) or up: its bundled DLCIs follow.
void fr_inform_mlfr(struct ifd_t *ifd, int down);

// End-to-end multilink Frame Relay links (if_mlfr.cc).
struct iffilter_rec;
struct mbuf;
// Family 44 of a Frame Relay unit: op 1 add, 2 change, 3 delete.
// The multilink PPP family (43) of a unit running PPP over Frame Relay
// (sys/netinet/in_sppp_ml.cc; EINVAL on any other unit).
inline constexpr uint8_t FR_AF_MLPPP_LINK = 43;
int ml_frppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
int ml_fr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *r, struct iff_t **out,
    const struct iffilter_rec *filters = nullptr);
bool is_mlfr_link_ifl(const struct ifl_t *ifl);
bool is_mlfr_lsrha_link(const struct ifl_t *ifl);
bool is_active_mlfr_lsrha_link(const struct ifl_t *ifl);
// The bundle unit the DLCI's family names; null none.
struct ifl_t *mlfr_bundle_of(struct ifl_t *dlci);
int mlfr_link_op(struct ifl_t *dlci, int op);
int mlfr_linkstate_op(struct ifl_t *dlci, int down);
int mlfr_sw_linkstate_op(struct ifl_t *dlci, int down, int aps_change);
int mlfr_handle_static_bundling(struct ifl_t *bundle, struct ifl_t *dlci, int op, int ctx);
void mlfr_sympathetic_change(struct ifl_t *dlci, int up);
// A frame of a multilink Frame Relay link device: LMI and the frames of
// DLCIs in no bundle to Frame Relay input, the rest to the DLCI's bundle
// without the address. ENOENT when the receiving unit is gone.
int mlfr_bl_input(struct ifd_t *ifd, struct mbuf *m);
int mlfr_bl_ifl_input(struct ifl_t *rcv, struct mbuf *m);
// Redundant DLCIs under link-state replication: whether the local one may
// hand over to its partner (reason 1: the active SONET APS link went
// down), the handover with the device's LMI state, and the switchover
// status and active-wait timeout of the redundancy record.
bool mlfr_ifl_can_switchover(struct ifl_t *local, struct ifl_t *redundant, int reason);
void mlfr_ifl_perform_switchover(struct ifl_t *local, struct ifl_t *redundant);
void mlfr_ifl_handle_switchover_status_update(struct ifl_t *ifl, uint32_t status);
void mlfr_ifl_active_wait_timeout(struct ifl_t *ifl);

// LMI keepalives (if_frame_lmi.cc).
inline constexpr uint16_t FR_KA_DTE_OFF = 0x0001;      // cfg_flags: no polling
inline constexpr uint16_t FR_KA_DCE = 0x0008;          // cfg_flags: answers enquiries
inline constexpr uint32_t FR_IFD_HARDDOWN = 0x0001;
inline constexpr uint32_t FR_IFD_DOWN = 0x0002;
inline constexpr uint32_t FR_IFD_LMIDOWN = 0x0008;     // the device's link-down bit
inline constexpr uint16_t FR_VC_ACTIVE = 0x0002;
inline constexpr uint16_t FR_VC_CCC_DOWN = 0x0200;
inline constexpr uint16_t FR_VC_PRESENT = 0x8000;      // in the peer's last full status
inline constexpr uint32_t FR_IFL_CCC_DOWN = 0x1000;
// Units of the cross-connect encapsulations (13, 36, 71, 75).
bool fr_ifl_is_ccc_tcc(const struct ifl_t *ifl);
// A cross-connect unit's status from the point-change download: down (1)
// or up (0) on the unit and its circuit, told to the far end.
void fr_ifl_ccc_status_change(struct ifl_t *ifl, uint32_t down);
inline constexpr uint8_t FR_LMI_ANSI = 1, FR_LMI_ITU = 2, FR_LMI_CISCO = 3;
inline constexpr uint8_t FR_KA_OUTSTANDING = 0x01;    // DTE: enquiry not yet answered
inline constexpr uint8_t FR_KA_FULL_ASKED = 0x02;     // DTE: it asked for full status
inline constexpr uint8_t FR_KA_REPLIED = 0x08;        // DCE: reply sent, no enquiry since
inline constexpr uint32_t FR_LMI_Q_BYTES = 25000;
inline constexpr uint32_t FR_LMI_Q_FRAMES = 250;

// One variant's octets, in frame order.
struct fr_lmi_template {
	uint8_t header[4];
	uint8_t enquiry[4];
	uint8_t status[4];
	uint8_t full_report[4];
	uint8_t li_report[4];
	uint8_t async_status[4];
	uint8_t async_update[4];
	uint8_t enq_len, enq_len2;
	uint8_t send_off, recv_off;
	uint8_t pvc_id;
	uint8_t elem_off;
};
extern struct fr_lmi_template lmi_ansi_header, lmi_itu_header, lmi_cisco_header;
extern bool lmi_header_opts_initialized;
void fr_lmi_header_config(void);

// The keepalive block of the download: eight octets.
struct __attribute__((packed)) fr_ka_block {
	uint8_t dce_n392, dce_n393, dce_t392;
	uint8_t dte_n391, dte_n392, dte_n393, dte_t391;
	uint8_t lmi_type;
};
static_assert(sizeof(struct fr_ka_block) == 8);

struct fr_lmi_counters {
	uint32_t li_enq_sent, full_enq_sent;
	uint32_t li_rcvd, full_rcvd;
	uint32_t li_enq_answered, full_enq_answered;
	uint32_t li_replies_sent, full_replies_sent;
	uint32_t invalid, async_rcvd, seq_errors, lmi_down;
};
static_assert(sizeof(struct fr_lmi_counters) == 12 * 4);

struct fr_ifd_state {
	struct ifd_t *next, *prev;        // the keepalive list
	uint32_t deadline;                // tenths of a second of uptime
	uint16_t full_size;
	uint8_t flags;                    // FR_KA_OUTSTANDING, FR_KA_FULL_ASKED, FR_KA_REPLIED
	uint8_t send_seq, recv_seq, dce_send_seq;
	uint16_t dte_hist, dce_hist;      // newest in bit 0, 1 an error
	uint32_t sent, exchanges;
	uint32_t last_sent, last_exchange;   // wall-clock seconds
	uint8_t dce_n392, dce_n393, dce_t392;
	uint8_t dte_n391, dte_n392, dte_n393, dte_t391;
	uint8_t lmi_type;
	const struct fr_lmi_template *tmpl;
	struct fr_lmi_counters c;
	uint8_t foreign[1024 / 8];        // reported DLCIs not configured here
	bool listed;
};

extern struct ifd_t *fr_list_first, *fr_list_last;
extern uint32_t fr_expire_time;
extern struct l2_ctlq fr_lmi_q;

void fr_ka_config(struct ifd_t *ifd, void *ignored, const struct fr_ka_block *blk);
// The LMI block of a keepalive configuration TLV; null when it holds none.
const struct fr_ka_block *fr_get_ka_data_from_ifd(const uint8_t *tlv, uint32_t len);
int fr_enable_ka_for_ifd(struct ifd_t *ifd);
void fr_disable_ka_for_ifd(struct ifd_t *ifd);
void fr_add_ifd_to_list(struct ifd_t *ifd);
void fr_remove_ifd_from_list(struct ifd_t *ifd);
void fr_keepalive_expire_timer(void);
void fr_keepalive_proc(struct ifd_t *ifd);
void fr_recv_LMI(struct mbuf *);
// An LMI frame of the device for the LMI queue; consumes it.
int fr_lmi_enqueue(struct ifd_t *ifd, struct mbuf *m);
void fr_keepalive_spvc_status(struct ifl_t *ifl, const uint8_t *header, int active);
void fr_keepalive_process_spvc_status(struct ifd_t *ifd, const uint8_t *frame, uint32_t len);
uint32_t fr_reset_ka(struct ifd_t *ifd, uint32_t bits);
// The LMI state of a device that takes its first unit: sequence numbers,
// histories and counters from the start, the full status report as its
// DLCIs make it.
void fr_lmi_state_reset(struct ifd_t *ifd);
// Marks a DLCI active (non-zero) or inactive; its unit follows.
void fr_set_dlci_flag_status(const uint8_t *active, struct dlci_node *node);

#endif
