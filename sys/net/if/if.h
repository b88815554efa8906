#ifndef _NET_IF_H_
#define _NET_IF_H_

// Interface objects: devices (ifd_t), logical units (ifl_t), address
// families (iff_t), addresses (ifa_t) and circuits (ifvc_t), linked in
// patricia trees and numbered through index tables. Media and family code
// allocate and free the records; this layer links, numbers, finds, walks,
// attaches and detaches them and hands every change on.
//
// Locks: none of its own. Every field here is guarded by the caller's
// serialisation of the interface model (the routing-socket request path or
// Giant).
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/tree/itable.h"
#include "sys/net/tree/patricia.h"
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

// Family extensions (iff_ext) are allocated from M_IFFAMILY: detach frees them.
MALLOC_DECLARE(M_IFFAMILY);
MALLOC_DECLARE(M_IFDEVICE);

inline constexpr uint32_t IFD_NAMELEN = 60;
inline constexpr uint32_t IF_AF_MAX = 80;          // families 1..80 in iftable
inline constexpr uint32_t null_ifl_idx = 0;

// Scope kinds handed to the index tables and permission checks.
inline constexpr int IF_SCOPE_PUBLIC = 0;
inline constexpr int IF_SCOPE_PRIVATE = 1;
inline constexpr int IF_SCOPE_CHASSIS_LOCAL = 2;

// Routing-socket operations used in reports.
inline constexpr int IF_OP_ADD = 1;
inline constexpr int IF_OP_CHANGE = 2;
inline constexpr int IF_OP_DELETE = 3;

inline constexpr uint32_t IFD_REPORT_MASK = 0x432e;
inline constexpr uint32_t IFL_REPORT_MASK = 0x347b;

// ifd_kflags
inline constexpr uint8_t IFD_KF_PRIVATE = 0x01;
inline constexpr uint8_t IFD_KF_ETHER_UP = 0x02;   // an Ethernet device's last reported state: up
inline constexpr uint8_t IFD_KF_DOWN = 0x04;
inline constexpr uint8_t IFD_KF_802_PER_IFL = 0x08;
inline constexpr uint8_t IFD_KF_AGGREGATE = 0x10;
// The aggregate kind bits of an aggregate device, which container next
// hops read as its container type, and the enhanced-aggregation bit of its
// option byte: two fields, so that a container of type 3 is no enhanced
// aggregate.
inline constexpr uint8_t IFD_AGG_KIND_MASK = 0x3;
inline constexpr uint8_t IFD_AGG_ENHANCED = 0x2;
inline constexpr uint8_t IFD_KF_CHASSIS_LOCAL = 0x20;

// ifl_kflags
inline constexpr uint16_t IFL_KF_PRIVATE = 0x001;
inline constexpr uint16_t IFL_KF_DOWN = 0x002;
inline constexpr uint16_t IFL_KF_ETHER_UP = 0x020;
inline constexpr uint16_t IFL_KF_CHASSIS_LOCAL = 0x200;
inline constexpr uint16_t IFL_KF_STATS_EN = 0x400;   // statistics enabled (info item 338)
inline constexpr uint16_t IFL_KF_L3MCAST = 0x800;    // a routing socket joined the unit's layer-3 multicast

// iff_kflags (scope)
inline constexpr uint8_t IFF_KF_PUBLIC = 0x10;
inline constexpr uint8_t IFF_KF_PRIVATE = 0x20;
inline constexpr uint8_t IFF_KF_CHASSIS_LOCAL = 0x40;

inline constexpr uint32_t IF_DOWN_REASONS = 0x000f;
inline constexpr uint16_t IFD_DEVFLAGS_DOWN = 0x1008;
inline constexpr uint32_t IF_SUPPRESS_BITS = 0x0c00;
// ifl_flags: a change of the unit's configuration (change bit 0x10) came.
inline constexpr uint32_t IFL_F_CONFIG_CHANGED = 0x4000;
// ifl_flags: the unit's proxy-ARP mode is in force.
inline constexpr uint32_t IFL_F_PROXY_ARP = 0x100000;
// ifl_arp_opts: proxy ARP for any target reached elsewhere (mode 1), for
// targets off the receiving unit only (mode 2); answering and accepting
// senders on no subnet of the unit.
inline constexpr uint16_t IFL_ARP_PROXY_ANY = 0x8;
inline constexpr uint16_t IFL_ARP_PROXY_REMOTE = 0x10;
inline constexpr uint16_t IFL_ARP_RESPOND = 0x100;
inline constexpr uint16_t IFA_F_NOREPORT = 0x2000;
inline constexpr uint8_t IFD_MEDIA_OPT_PATHS = 0x02;      // the device has virtual paths
inline constexpr uint8_t IFD_MEDIA_OPT_VC_STATS = 0x20;
inline constexpr uint32_t IFVC_STATS_BYTES = 44;
inline constexpr uint32_t IF_GEN_FALLBACK = 128;   // a missing replicated generation

// Tree nodes. A device is keyed by its name through a pointer; units and
// circuits by their number as 4 big-endian bytes kept in the node.
struct if_ptrnode {
	struct patnode node;
	const uint8_t *key;
};

struct if_numnode {
	struct patnode node;
	uint8_t key[4];
};

struct ifmedia_t {
	uint8_t ifm_kind;
	uint8_t ifm_type;        // 3 and 39: Ethernet
	uint8_t ifm_link;
	uint8_t ifm_fpc_slot;    // 255: a device of the routing engine itself
	uint16_t ifm_porttype;
	uint16_t ifm_card_id;    // I2C id of the interface card
	uint32_t ifm_hold[2];    // the two words after the I2C id: up and down hold times
	uint64_t ifm_speed;      // bits per second
	uint32_t ifm_mtu;
	uint8_t ifm_opt;         // media option byte
	uint8_t ifm_mode;
	uint8_t ifm_addrlen;     // link-level address bytes
	uint8_t ifm_hdrlen;      // link-header bytes
	uint8_t ifm_pic_slot;
	uint8_t ifm_port_opt;    // port option byte
	uint16_t ifm_nqueues;    // queues of the port; 0: no queue configuration
	uint16_t ifm_qflags;     // which queue blocks the engines count (IF_QS_*, sys/netpfe/stats/if_pfe_qstats.h)
};

struct ifd_t;
struct ifd_dialer_name;
struct lag_ifd_ops;
struct ifl_t;
struct ifd_alarm_info;
struct iff_t;
struct ifa_t;
struct ifl_redundancy;
struct iff_un;
struct ifd_drv;
struct ifvc_t;
struct pfestat_req;
struct ifvp_t;
struct rnh_t;
struct iff_opaque;
struct pic;
struct sul_ifd_info;
struct sul_ifl_info;
struct ifd_pfe;
struct ifl_pfe;
struct if_pfe_ifd_stats;
struct if_pfe_ifl_stats;
struct bpf_if;
struct fr_ifd;
struct aifd_t;
struct sppp_ifd;
struct uppp_ifl;

// Device-type operations: (device, operation, request) -> errno.
using ifd_op_t = int (*)(struct ifd_t *, int, void *);
// Statistics operations: -1 when the device type keeps no such statistics.
struct ifallstats;
using ifd_statsop_t = int (*)(struct ifd_t *, int op, struct ifl_t *, uint8_t kind, struct ifallstats *);
using ifd_macstatsop_t = int (*)(struct ifd_t *, int op, struct ifl_t *, uint8_t kind, void *buf);
using ifd_macdbop_t = int (*)(struct ifd_t *, int op, struct ifl_t *, uint8_t kind, void *query);
using ifd_macdbclear_t = int (*)(struct ifd_t *, struct ifl_t *, uint32_t a, uint32_t b, uint32_t c, int whole);
using ifd_macstatsclear_t = int (*)(struct ifd_t *, struct ifl_t *, int whole);
using ifl_op_t = int (*)(struct ifd_t *, struct ifl_t *, int, void *);
using iff_op_t = int (*)(struct ifd_t *, struct iff_t *, int, void *);

struct if_time {
	int32_t sec;
	int32_t usec;
};

// A device-information request: the format (0 and 255 are taken as 1),
// then for format 1 the plain TLV area and its room, for format 3 the
// reply's header and the chain its info items are carved from.
inline constexpr uint8_t IFD_DEVINFO_TLV = 1;
inline constexpr uint8_t IFD_DEVINFO_ITEMS = 3;
struct rts_hdr_rec;
struct rts_msg_info_rec;
struct mbuf;
struct ifd_devinfo_req {
	uint8_t format;
	uint8_t *area;
	uint32_t area_len;
	struct rts_hdr_rec *hdr;
	struct mbuf **chain;
	// The backup routing engine's copy: it needs the media's secrets
	// (daemons' copies go without them).
	uint8_t secrets;
};

// A family message being built, as the media's family-information
// producers see it: items of a type come zeroed from `add`, and the bytes
// an item points at from `alloc`; either gives null when out of room.
// Kinds: unset (0) and "any" (255) are taken as the TLV kind (1) by the
// producers that look at the kind.
inline constexpr uint8_t IFF_INFO_UNSET = 0, IFF_INFO_TLVS = 1, IFF_INFO_ITEMS = 3, IFF_INFO_ANY = 255;
struct iff_info_builder {
	uint8_t kind;                      // IFF_INFO_ITEMS, or a kind above
	void *ctx;
	struct rts_msg_info_rec *(*add)(void *ctx, uint32_t type);
	void *(*alloc)(void *ctx, uint32_t bytes);
};

// ifd_flags: bits 0x000f are the down reasons; 0x0001 is the hard down the
// forwarding side sets when a device leaves it, 0x0002 the configured down.
inline constexpr uint32_t IFD_F_DOWN_MASK = 0x000f;
inline constexpr uint32_t IFD_F_DISABLED = 0x0001;
inline constexpr uint32_t IFD_F_DOWN = 0x0002;

inline constexpr uint16_t IFD_CAPAB_VALID = 0x8000;
inline constexpr uint16_t IFD_CAPAB_OPT103 = 0x2000;   // takes Ethernet option 103
inline constexpr uint16_t IFD_CAPAB_OPT204 = 0x1000;   // takes Ethernet option 204

struct ifd_t {
	struct if_ptrnode ifd_node;        // in ifd_root
	char ifd_name[IFD_NAMELEN];        // NUL-terminated unless 60 long
	struct pic *ifd_pic;
	uint16_t ifd_index;                // ifdevtable; 0 unassigned / ".local."
	uint16_t ifd_devflags;
	uint32_t ifd_flags;
	struct patroot ifd_ifl_root;
	struct ifmedia_t ifd_media;
	uint8_t ifd_unidir;
	uint8_t ifd_kflags;
	uint8_t ifd_level;
	uint8_t ifd_media_opts;
	uint8_t ifd_agg_opts;              // aggregate kind bits (IFD_AGG_KIND_MASK): a container's type
	uint8_t ifd_agg_enh;               // aggregate option byte: IFD_AGG_ENHANCED
	// A bundle member: its bundle device (null: none), its link index there
	// and the bundle's number. A bundle: its flavour's operations table
	// (set by the flavour's device add) and its member device count.
	struct ifd_t *ifd_agg_parent;
	uint8_t ifd_agg_link_index;
	uint16_t ifd_agg_num;
	const struct lag_ifd_ops *ifd_lag_ops;
	uint8_t ifd_agg_nlinks;
	uint8_t ifd_subslot;               // sub-slot byte; a channel device takes its parent's
	uint16_t ifd_chan;                 // a channel device's channel in its root controller
	uint16_t ifd_index_in_ctlr;        // and its device index there
	uint8_t ifd_chan_held;             // both taken from its card, to give back at delete
	uint16_t ifd_pcount;
	uint16_t ifd_flap_count;
	uint16_t ifd_attr;                 // copied into the PIC at attach
	uint32_t ifd_snmp_id;
	void *ifd_pending;
	struct if_time ifd_change_time;
	struct if_time ifd_repl_time;
	uint32_t ifd_gen;
	struct ifd_t *ifd_parent;
	struct patroot ifd_child_root;
	struct if_ptrnode ifd_child_node;  // in the parent's ifd_child_root
	ifd_op_t ifd_ifdconfig;
	ifd_op_t ifd_ifdpointchange;
	// A sub-interface device's dialer: told (device, operation, device) that
	// the device's unit came (1) or went (3); answers the dialer name the
	// device keeps (sys/net/media/if_subifd.h). Null: no dialer above.
	const struct ifd_dialer_name *(*ifd_dialer)(struct ifd_t *, int, struct ifd_t *);
	// Statistics of the device type (sys/net/if/if_stats.h); null: it keeps none.
	ifd_statsop_t ifd_statsop;
	ifd_macstatsop_t ifd_macstatsop;
	ifd_macdbop_t ifd_macdbop;
	ifd_macdbclear_t ifd_macdbclear;
	ifd_macstatsclear_t ifd_macstatsclear;
	ifl_op_t ifd_iflconfig;
	ifl_op_t ifd_iflpointchange;
	ifl_op_t ifd_iflpostconfig;
	iff_op_t ifd_iffconfig;
	iff_op_t ifd_iffpointchange;
	// circuits and ATM paths (see if_req.h for the calls)
	int (*ifd_vcconfig)(struct ifl_t *, int op, struct ifvc_t *, uint32_t kind);
	int (*ifd_vcmap)(struct ifl_t *, uint32_t kind, int32_t *selector, int op, void *arg);
	int (*ifd_vpconfig)(struct ifd_t *, struct ifvp_t **out, void *arg, int op, int32_t selector,
	    int *count, int *error);
	// The path-statistics producer: fills the counters of a path's
	// routing-socket message (msg, the decoded record) for the content
	// selector. Null: the device keeps none.
	void (*ifd_vpstats)(struct ifd_t *, struct ifvp_t *, void *msg, uint16_t selector);
	// The circuit-statistics producer: fills the media's fields and lists
	// of a circuit's message (msg, the decoded record; storage from chain).
	void (*ifd_vcstats)(struct ifd_t *, struct ifvc_t *, void *msg, uint8_t selector, struct mbuf **chain);
	void *ifd_stats;                   // M_IFSTAT: baseline of the three counter blocks
	// Counter blocks the media and forwarding-engine code write (see
	// sys/net/if/if_stats.h for what this layer reads of them).
	uint8_t ifd_counters[124];
	uint8_t ifd_counters2[104];
	uint8_t ifd_counters3[24];
	void *ifd_ifstate;
	uint16_t ifd_stp_index;            // the port-wide STP record's, 0 none
	// What the port may take (IFD_CAPAB_*): none of it counts until the
	// valid bit is set.
	uint16_t ifd_capab;
	uint8_t ifd_port_kind;             // 1 or 2, as the engines report it; 0 unknown
	struct sul_ifd_info *ifd_shared;   // shared-uplink record (sys/net/media/if_sul.h), null none
	void *ifd_dfw_info;
	struct i802_filter ifd_filter;     // 802 filter list; no root: none
	ifd_mfilter_t ifd_mfilter;         // programs list changes into hardware
	void *ifd_lladdr;
	struct ifd_pfe *ifd_pfe;            // forwarding-engine state; its media's
	struct patroot ifd_vid_tree;        // VLAN keys of the tagged units (struct ether_vlan_node)
	// The media's current and hardware link-level address records
	// (sockaddr_dl bytes, the first their length), null when it keeps none.
	const uint8_t *ifd_addr;
	const uint8_t *ifd_hwaddr;
	uint8_t *ifd_altaddr;              // alternate-address block, M_IFDEVICE; its first byte its length
	// The media's part of a device-information reply; with no request, the
	// bytes a plain TLV area needs.
	int (*ifd_devinfo)(struct ifd_t *, struct ifd_devinfo_req *);
	// The media's own messages of a device update to one peer (the peer is
	// the forwarding-engine layer's); 0 or an errno.
	int (*ifd_update)(struct ifd_t *, void *peer, int op);   // op 1: the peer is new to the device
	// The media's own messages of a unit update to one peer, after the
	// unit's (op 1: the peer is new to the unit, 2 a change); 0 or an
	// errno. Null: none.
	int (*ifd_ifl_update)(struct ifl_t *, void *peer, int op);
	// The media's raw TLVs of a unit in its routing-socket message (op the
	// message's operation): with no buffer the bytes it may write, else the
	// bytes written into buf, never more than room. Null: none.
	uint32_t (*ifd_iflinfo)(int op, struct ifl_t *, uint8_t *buf, uint32_t room);
	// The media's information items of a unit in its routing-socket
	// message (op the message's operation); 0 or an errno. Null: none.
	int (*ifd_iflitems)(int op, struct ifl_t *, struct iff_info_builder *);
	// The media's information items of a family in its routing-socket
	// message (op the message's operation); 0 or an errno. Null: none.
	int (*ifd_iffinfo)(int op, struct iff_t *, struct iff_info_builder *);
	struct ifd_drv *ifd_drv;           // a driver's record (sys/net/if/if_drvapi.h), M_IFDEVICE
	struct if_pfe_ifd_stats *ifd_pfe_stats;   // the engines' counters (sys/netpfe/stats/if_pfe_stats.h), M_IFSTAT
	struct bpf_if *ifd_bpf;            // capture attachment, null while nobody captures
	uint8_t ifd_feat_flags;            // feature flags (0x10 read by capture)
	uint8_t ifd_card_flags;            // interface-card flags (0x8, 0x80 read by capture)
	// Sends a frame whose link header is in place; consumes m. Null: the
	// device cannot send raw frames.
	int (*ifd_rawoutput)(struct ifd_t *, struct mbuf *m);
	// Sends a host packet through the forwarding engines (the unit in the
	// packet header's fwdidx); consumes m. Null: the device has none.
	int (*ifd_output)(struct ifd_t *, struct mbuf *m);
	// Takes a frame the forwarding engines sent up on one of the device's
	// units (header in place); consumes m. Null: the device has none of
	// its own (a controller's device is read through its driver).
	int (*ifd_input)(struct ifl_t *, struct mbuf *m);
	// The device's multicast member lists: the unit's list gains new
	// (replacing old), or loses old when new is null (sys/net/nexthop/mnh.h).
	// scratch is a zeroed 108-byte area. Null: the device keeps none.
	int (*ifd_mnh_attach)(struct ifl_t *, void *scratch, struct rnh_t *new_nh, struct rnh_t *old_nh);
	// Programs a unit's rewrite: (unit, 0, the rewrite bytes (a length
	// byte first), the second area); an errno. Null: the device rewrites
	// nothing of its units' own (every Ethernet port here).
	int (*ifd_setrewrite)(struct ifl_t *, int, const uint8_t *rewrite, const uint8_t *rewrite2);
	struct fr_ifd *ifd_fr;             // Frame Relay state (sys/net/media/if_frame.h), M_DEVBUF
	struct aifd_t *ifd_atm;            // ATM state (sys/net/media/if_atm.h), M_DEVBUF
	struct sppp_ifd *ifd_sppp;         // Cisco HDLC state (sys/net/media/if_sppp.h), M_DEVBUF
	struct ml_ifd *ifd_ml;             // bundle device's part (sys/net/media/if_ml.h), M_DEVBUF
	struct mfr_mb *ifd_mfr;            // MFR bundle device's part (sys/net/media/if_mfr.h), M_DEVBUF
};

// A unit's encapsulation options as the media keeps them; capture reads
// the name of the interface the unit runs over.
struct ifl_encaps_opts {
	uint8_t media[22];                 // the media's own
	char underlying[IFD_NAMELEN];      // NUL-terminated unless IFD_NAMELEN long
};

// The L2TP session an L2TP network server terminates on a services unit
// (host order); the unit's IPv4 output encapsulates with it.
struct ifl_l2tp_info {
	uint8_t state;                     // 1 a session is present
	uint16_t peer_sess_id, peer_tun_id;
	uint32_t local_addr, remote_addr;
	uint16_t local_port, remote_port;
	uint16_t rtb_id;                   // the IPv4 table the packets leave through
	uint8_t flag;
};

struct ifl_t {
	struct if_numnode ifl_node;        // in ifd_ifl_root
	uint32_t ifl_subunit;
	uint32_t ifl_index;                // iftable[0]; null_ifl_idx after detach
	uint32_t ifl_alias;
	uint32_t ifl_under;                // index of the unit below, 0 none
	uint32_t ifl_flags;
	uint32_t ifl_media_word;
	uint8_t ifl_linktype;
	uint8_t ifl_encaps;
	uint8_t ifl_acnt_flags;
	uint8_t ifl_lrid;
	struct ifd_t *ifl_dev;
	struct iff_t *ifl_family;          // ascending family number
	void *ifl_pending;
	struct if_time ifl_change_time;
	struct if_time ifl_flap_time;
	uint32_t ifl_snmp_id;
	uint16_t ifl_stack_off;            // interface-stack area, 0 none
	uint16_t ifl_kflags;
	uint32_t ifl_gen;
	uint32_t ifl_fwd_state;   // a bundle member's forwarding state: IFL_FWD_*, 0 none yet
	struct patroot ifl_vc_root;
	uint16_t ifl_hold_mask;
	uint16_t ifl_flap_count;
	void *ifl_ifstate;
	uint32_t ifl_channel;
	uint32_t ifl_svc_channel;
	uint16_t ifl_aux_id;
	uint32_t ifl_priv_flags;
	void *ifl_dfw_info;
	void *ifl_stats_req;
	void *ifl_stats[7];                // [0..5] M_IFSTAT, [6] M_IFLPOLSTAT; slots in sys/net/if/if_stats.h
	uint32_t ifl_tunnel_token;         // 0 none
	struct ifl_redundancy *ifl_redundancy;   // M_IFLOGICAL, null without a partner
	uint8_t *ifl_vtag;                 // VLAN tags (struct ether_vtag), the media's; null none
	uint16_t ifl_in_mcast_refs;        // IPv4 multicast users of the unit's filter
	uint16_t ifl_in6_mcast_refs;       // IPv6 multicast users of the unit's filter
	uint16_t ifl_arp_opts;             // IFL_ARP_* of the unit's IPv4 families
	struct ifl_pfe *ifl_pfe;           // forwarding-engine state, null until configured
	struct if_pfe_ifl_stats *ifl_pfe_stats;   // the engines' counters, M_IFSTAT
	struct bpf_if *ifl_bpf;            // capture attachment, null while nobody captures
	const struct ifl_encaps_opts *ifl_encaps_opts;   // the media's, null none
	void *ifl_assoc;                   // associations of the unit (struct assoc_event_t), M_ASSOC
	uint64_t ifl_bandwidth;            // bit/s, follows the device's negotiated speed
	struct sul_ifl_info *ifl_shared;   // on a shared uplink (sys/net/media/if_sul.h), M_IFLOGICAL
	uint64_t ifl_mnh_links;            // a bundle unit's child-link set at its last membership change
	// A unit record the platform allocated (platform_ifl_alloc) keeps its
	// statistics-control block (M_IFL_ST_CTL, never null on such a record)
	// and, where the platform records link-fault management per unit, its
	// flags word (M_IFL_ETH_LFM); both null on other records.
	void *ifl_st_ctl;
	uint32_t *ifl_eth_lfm;
	struct uppp_ifl *ifl_uppp;         // PPP state (sys/net/media/if_uppp.h), M_IFLOGICAL; null on other units
	struct ml_bundle *ifl_ml;          // a bundle unit's multilink state (sys/net/media/if_ml.h), M_IFLOGICAL
	struct mfr_bl *ifl_mfr;            // an MFR bundle link's part (sys/net/media/if_mfr.h), M_IFLOGICAL
	struct ifl_l2tp_info ifl_l2tp;     // a services unit's L2TP session, as the L2TP daemon placed it
};
// A unit record with the interface-stack area behind it.
inline constexpr uint32_t IFL_STACK_AREA = 128;
inline constexpr size_t IFL_RECORD_SIZE = sizeof(struct ifl_t) + IFL_STACK_AREA;

// Procedure table of a (family, media) pair, one constant table shared by
// every family of the pair. Word 0 is a flags word; slots 1 to 13 are common
// to every table, 14 to 21 the IPv4 link tail (14 to 20 the IPv6 one). A
// null slot is an operation the pair does not offer: every caller tests for
// null and falls back (skips the notice, or fails the request). Every slot
// is called as slot(iff, args, value) with the slot's argument record; for
// slots about a next hop, iff is the next hop's family.
using iff_proc_t = int (*)(struct iff_t *, void *, uint32_t);

inline constexpr int IFFP_NHRESOLVE = 1;
inline constexpr int IFFP_NHREQUEST = 2;
inline constexpr int IFFP_RTREQUEST = 3;
inline constexpr int IFFP_MOUTPUT = 4;
inline constexpr int IFFP_RAWOUTPUT = 5;
inline constexpr int IFFP_IFAREQUEST = 6;
inline constexpr int IFFP_NHFREE = 7;
inline constexpr int IFFP_GETREWRITE = 8;
// What the get-rewrite slot is handed: the next hop and room for the bytes.
struct iff_rewrite_args {
	const struct rnh_t *nh;
	uint8_t *buf;
	uint32_t cap;
};
inline constexpr int IFFP_MFILTER = 9;
inline constexpr int IFFP_IFCHANGE = 10;
// The statistics slot: (family, its struct iff_allstats, the read's op).
inline constexpr int IFFP_STATS = 11;
inline constexpr int IFFP_SUBNH_CHANGE = 12;
inline constexpr int IFFP_GET_MAX_LABELS = 13;
// IPv4 link tail, valid only when the table's flags word has IFFP_F_IPV4_LINK.
inline constexpr int IFFP_OUTPUT = 14;
inline constexpr int IFFP_ARPOUTPUT = 15;
inline constexpr int IFFP_SETREWRITE = 16;
inline constexpr int IFFP_SETLOCAL = 17;
inline constexpr int IFFP_ARPOFFSET = 18;
inline constexpr int IFFP_DRIVER_NH = 19;
inline constexpr int IFFP_GETENADDR = 20;
inline constexpr int IFFP_GETL2LEN = 21;
// IPv6 link tail (reached by neighbour discovery without a flags test).
inline constexpr int IFFP6_OUTPUT = 14;
inline constexpr int IFFP6_NDOUTPUT = 15;
inline constexpr int IFFP6_SETREWRITE = 16;
inline constexpr int IFFP6_SETLOCAL = 17;
inline constexpr int IFFP6_DRIVER_NH = 18;
inline constexpr int IFFP6_IS_MCAST = 19;
inline constexpr int IFFP6_GETL2LEN = 20;
// Table sizes in words: common, IPv4 link, IPv6 link.
inline constexpr int IFFP_COMMON_WORDS = 14;
inline constexpr int IFFP_L4_WORDS = 22;
inline constexpr int IFFP_L6_WORDS = 21;

inline constexpr uintptr_t IFFP_F_IPV4_LINK = 0x1;   // the table has the IPv4 link tail

// Unit-change notice of Ethernet media (the ifchange slot).
inline constexpr int IFF_PROC_IFLCHANGE = IFFP_IFCHANGE;
struct iffp_ifchange_args {            // IFFP_IFCHANGE; value: unit change bits
	uint32_t dev_bits;                 // device change bits, 0 for a unit change
};
inline constexpr int IFF_PROC_MFILTER = IFFP_MFILTER;

struct iff_procs_t {
	uintptr_t flags;                   // word 0
	iff_proc_t slot[IFFP_L4_WORDS];    // slot[n] is slot n; slot[0] is the flags word's and stays null
};

// A table from the slots it fills, the rest null. Built at compile time
// (`constinit`): a slot out of range, 0 or given twice does not compile.
struct iff_slot_init {
	int slot;
	iff_proc_t proc;
};
void iff_procs_bad_slot();             // never defined: reached only by a bad table
template <int N> constexpr struct iff_procs_t iff_procs_make(uintptr_t flags, const struct iff_slot_init (&slots)[N])
{
	struct iff_procs_t t = { flags, {} };
	for (const struct iff_slot_init &s : slots) {
		if (s.slot <= 0 || s.slot >= IFFP_L4_WORDS || t.slot[s.slot] != nullptr)
			iff_procs_bad_slot();
		t.slot[s.slot] = s.proc;
	}
	return t;
}

// Argument records of the output slots (each consumes the packet).
struct iffp_output_args {              // IFFP_OUTPUT; value: flags (bit 0 forwarding checks)
	struct rnh_t *nh;
	struct mbuf *m;
};
struct iffp_arpoutput_args {           // IFFP_ARPOUTPUT
	struct mbuf *m;
	int hdrlen;                        // link-header length
	const uint8_t *dst;                // null: broadcast
};
struct iffp_moutput_args {             // IFFP_MOUTPUT
	struct mbuf *m;
	struct rnh_t *nh;
};
struct iffp6_ndoutput_args {           // IFFP6_NDOUTPUT: straight to a link address
	struct ifl_t *ifl;
	struct mbuf *m;
	uint8_t lladdr_len;                // 0: the destination's group address
	const uint8_t *lladdr;
	const struct in6_addr *dst;
};
struct iffp_rawoutput_args {           // IFFP_RAWOUTPUT
	struct mbuf *m;
	uint32_t list_len;                 // bytes of the link-address list
	const uint8_t *list;
};

// The table's slot n, or null (no table, no such slot, or an IPv4 link
// slot of a table without the IPv4 link tail).
iff_proc_t iffp_slot(const struct iff_t *iff, int n);
// Slot n (an IFFP6_ number) of a table with the IPv6 link tail, or null.
iff_proc_t iffp6_slot(const struct iff_t *iff, int n);
// True when the family's table has the IPv4 link tail.
bool iffp_has_ipv4_link(const struct iff_t *iff);

// The 64-bit flag set of a family request: what a request may set, and
// what a change keeps from the current record (the complement).
inline constexpr uint32_t IFF_FLAGS_LO_SETTABLE = 0x29FFF93B;
inline constexpr uint32_t IFF_FLAGS_LO_SETTABLE_REP = 0x29FFF93F;
inline constexpr uint32_t IFF_FLAGS_HI_SETTABLE = 0xD17E41FE;
inline constexpr uint32_t IFF_FLAGS_LO_KEPT = 0xD60006C4;
inline constexpr uint32_t IFF_FLAGS_LO_KEPT_REP = 0xD60006C0;
inline constexpr uint32_t IFF_FLAGS_HI_KEPT = 0x2E81BE01;
inline constexpr uint64_t IFF_F_UNNUMBERED = 0x20000000;   // the family borrows a donor's address
// Either bit: the family is down. With it, unit or device flags in
// IFX_F_DOWN mean the link itself is down, not only the family.
inline constexpr uint64_t IFF_F_DOWN_BITS = 0xc;
inline constexpr uint32_t IFX_F_DOWN = 0x3;
// The settable bits of requested flags, and the bits a change keeps of
// current ones, on this engine (replica or not).
uint64_t iff_flags_settable(uint64_t requested);
uint64_t iff_flags_kept(uint64_t current);

// iff_state
inline constexpr uint8_t IFF_STATE_ETHER = 0x08;           // made by the Ethernet pair

struct iff_t {
	struct iff_t *iff_next;
	struct ifl_t *iff_ifl;
	struct ifa_t *iff_addrs;
	struct ifa_t *iff_primary_ifa;
	const struct iff_procs_t *iff_procs;
	uint32_t iff_gen;
	uint32_t iff_mtu;
	uint64_t iff_flags;
	uint8_t iff_af;
	uint8_t iff_kflags;
	uint16_t iff_rtbid;
	void *iff_ifstate;
	void *iff_ext;                     // freed (M_IFFAMILY) at detach
	void *iff_class_stats;             // holder of three blocks, M_IFFCLASSSTAT
	void *iff_rpf_stats[2];            // M_IFFRSTAT; [0] the engines' counter block
	struct pfestat_req *iff_pfestat_pending;   // the engines' read in flight, joined by later readers
	uint8_t *iff_stats_ext;            // a statistics reply's extension record, M_IFFAMILY
	struct iff_opaque *iff_opaque;     // daemons' opaque items, M_OPAQUE_TLV
	void *iff_filters;                 // compact filter list (sys/net/if/if_family.h), M_IFFAMILY
	uint8_t *iff_fblob;                // filter configuration blob, M_IFFAMILY
	uint32_t iff_fblob_len;
	uint8_t iff_state;                 // family state byte
	uint32_t iff_unnum_refs;           // unnumbered borrowers of this family
	struct iff_un *iff_unnum;          // a borrower's state (sys/net/if/if_unnum.h), the family code's
	void **iff_ppp_opaque;             // a PPP unit's NCP records (sys/net/media/if_uppp.h), M_PPP_OPAQUE
	void *iff_media;                   // the pair's own part, M_IFFAMILY; the pair frees it
	struct rnh_t *iff_nh;              // the family's own next hop, made on first use
	uint8_t *iff_lladdr;               // the request's link-level record (first byte its length), M_IFFAMILY
};

struct ifa_t {
	struct ifa_t *ifa_next;            // the family's address list
	struct iff_t *ifa_iff;
	void *ifa_nh[4];                   // ifa_nh[1] is the local next hop
	uint16_t ifa_flags;
	uint16_t ifa_rtbid;
	uint32_t ifa_gen;
	void *ifa_ifstate;
};

struct ifvc_t {
	struct if_numnode ifvc_node;       // in ifl_vc_root
	struct ifl_t *ifvc_ifl;
	uint32_t ifvc_num;
	uint32_t ifvc_vcdlci;
	uint32_t ifvc_dst;                 // IPv4 address of the far end, 0 none
	void *ifvc_stats[9];               // [0] current and [1] baseline are ours
	uint16_t ifvc_flags;               // 0x0002 down
	uint8_t ifvc_kflags;               // 0x01 up
	uint16_t ifvc_flap_count;
	void *ifvc_ifstate;
	struct pfestat_req *ifvc_pending;  // the engines' read in flight, joined by later readers
};

// ATM path on a device; the rest of the record is the ATM code's.
struct ifvp_t {
	uint32_t ifvp_num;                 // the VPI
	struct ifd_t *ifd;
	void *ifvp_ifstate;
};

// Device-type registration: a name prefix stored behind the node.
struct ifd_add_entry {
	struct patnode node;
	char name[IFD_NAMELEN];
	int (*add)(const char *name, uint32_t len, void *arg);
};

struct if_unconsumed_prefix {
	struct patnode node;
	char name[IFD_NAMELEN];
};

// The routing-socket and ifstate side, filled by the routing-socket layer.
// A slot it leaves empty gets a no-op (attach hooks then succeed, repl_gen
// answers IF_REPL_NONE), so callers call every slot. ifd_held and ifl_held
// say whether the filler named the detach of devices and units: without
// it no ifstate record holds the object's index, which goes at once.
struct if_rts_ops {
	// ifstate chain
	int (*ifd_ifstate_attach)(struct ifd_t *);
	int (*ifl_ifstate_attach)(struct ifd_t *, struct ifl_t *);
	int (*iff_ifstate_attach)(struct ifl_t *, struct iff_t *);
	int (*ifa_ifstate_attach)(struct ifa_t *);
	void (*ifd_ifstate_change)(struct ifd_t *, uint32_t mask, const struct ifd_alarm_info *alarm);
	void (*ifl_ifstate_change)(struct ifl_t *, uint32_t mask);
	void (*iff_ifstate_change)(struct iff_t *);
	void (*ifa_ifstate_change)(struct ifa_t *, uint32_t mask);
	// circuits and paths are attached and detached by their media code
	int (*ifvc_ifstate_attach)(struct ifvc_t *);
	int (*ifvp_ifstate_attach)(struct ifvp_t *);
	void (*ifvc_ifstate_change)(struct ifvc_t *);
	void (*ifvp_ifstate_change)(struct ifvp_t *);
	void (*ifd_ifstate_detach)(struct ifd_t *);
	void (*ifl_ifstate_detach)(struct ifl_t *, uint16_t pfe, uint8_t local);
	void (*iff_ifstate_detach)(struct iff_t *);
	void (*ifa_ifstate_detach)(struct ifa_t *);
	void (*ifvc_ifstate_detach)(struct ifvc_t *);
	void (*ifvp_ifstate_detach)(struct ifvp_t *);
	// listener reports (called only while the matching count is non-zero)
	void (*ifdreport)(int op, struct ifd_t *, uint32_t mask);
	void (*iflreport)(int op, struct ifl_t *, uint32_t mask);
	void (*ifl_kern_report)(int op, struct ifl_t *, uint32_t mask);
	void (*iffreport)(int op, struct iff_t *);
	void (*iff_kern_report)(int op, struct iff_t *);
	void (*ifareport)(int op, struct ifa_t *);
	void (*ifalreport)(int op, struct ifa_t *);
	void (*ifvcreport)(int op, struct ifvc_t *, int arg);
	void (*ifvpreport)(int op, struct ifvp_t *, int arg);
	// unconsumed deletes: kind 0 device, 1 unit, 2 family
	void (*unconsumed_obj_add)(int kind, const char *name, const uint32_t *unit,
	    const uint8_t *af, void *ifstate);
	// The generation the master sent with the request being served, for
	// message type 5 device, 6 unit, 7 family, 8 address.
	int (*repl_gen)(uint8_t type, uint32_t *gen);
	// Device-alarm listeners: an alarm of kind with its value and a second word.
	void (*ifdalmreport)(int op, struct ifd_t *, uint32_t kind, uint32_t value, uint32_t value2);
	// Interface mismatches: whether anyone listens, and the report of a
	// packet's key (bits long) that arrived on the unit.
	int (*ifmm_listening)(void);
	void (*ifmmreport)(int16_t af, uint32_t ifl_index, uint16_t keybits, const uint8_t *key);
	bool ifd_held, ifl_held;   // set by registration
};

inline constexpr int IF_REPL_NONE = -1;   // no request context
inline constexpr int IF_REPL_BAD = 0;     // context, but no usable value
inline constexpr int IF_REPL_OK = 1;

extern struct if_rts_ops if_rts_hooks;
// Installs the routing-socket layer's operations (null clears them all).
// Empty slots of ops get the no-ops.
void if_rts_ops_register(const struct if_rts_ops *ops);

extern int rts_ifdlisteners, rts_ifllisteners, rts_ifflisteners, rts_ifalisteners,
    rts_ifallisteners, rts_iffllisteners, rts_ifvclisteners, rts_ifvplisteners;

// Calls into neighbouring subsystems (packet capture, multicast, filters,
// next hops, logical routers, primary interface). The table starts as
// no-ops, and registration fills every slot left empty with its no-op.
struct if_svc_ops {
	void (*bpfifddetach)(struct ifd_t *);
	void (*bpfifldetach)(struct ifl_t *);
	int (*in_mcast_check_iff)(struct iff_t *, struct ifl_t *);
	int (*in6_mcast_check_iff)(struct iff_t *, struct ifl_t *);
	void (*rnh_iff_delete_notify)(struct iff_t *);
	void (*iff_primarycheck)(struct iff_t *, int event);
	void (*lr_ifl_ref)(struct ifl_t *, int delta);
	void (*ifl_assoc_detach)(struct ifl_t *);
	void (*ifl_pfestat_req_free)(void *req, struct ifl_t *);
	void (*pic_pfe_change)(struct pic *);
	int (*tag_common_iffinfo)(void *a, struct iff_t *, void *info);
	// The ATM code's path of a device by its VPI, or null.
	struct ifvp_t *(*atmvp_find)(struct ifd_t *, uint32_t vpi);
	// Class of service bound to a unit or device that goes.
	void (*cos_ifl_clean)(uint32_t ifl_index);
	void (*cos_ifd_clean)(uint32_t ifd_index);
};

extern struct if_svc_ops if_svc_hooks;
void if_svc_ops_register(const struct if_svc_ops *ops);

// Platform values and hooks this layer reads. The platform-identity code
// answers through if_platform(); until it does, a stand-in gives the
// defaults of a stand-alone master routing engine.
struct if_platform_t {
	uint32_t product_type;
	uint32_t re_type;
	uint16_t max_fpc_slots;
	uint16_t max_pfe_per_fpc;
	uint8_t is_rep;              // this engine mirrors a master
	uint8_t master;
	uint8_t engine_local_ifl;    // engines keep engine-local unit indexes
	uint8_t track_unconsumed;
	uint8_t kernel_debug;        // bit 0x4: generation problems are logged
	uint32_t chassis_id;
	uint32_t ifl_max_index;      // unit index space; the platform's unit limit from start-up on
	uint16_t ifd_sizes[3];       // device table: reserved, private, chassis-local
	uint32_t ifl_sizes[3];       // unit table: reserved, private, chassis-local
	// hooks: op 1 attach, 3 detach or undo
	int (*ifd_hook)(struct ifd_t *, int op);
	int (*ifd_vector_hook)(struct ifd_t *, int op);
	int (*ifl_hook)(struct ifd_t *, struct ifl_t *, int op);
	int (*ifvc_hook)(struct ifvc_t *, int op);
	bool (*ifl_scope_private)(struct ifl_t *);
	int (*re_protocol_lcc)(void);
};
struct if_platform_t *if_platform(void);

// What the chassis transport gives the interface model, filled where the
// transport defines it (sys/nettnp/tnp.cc): the chassis id, its family on
// Ethernet units, and the queue its frames go to (the unit they came in on
// recorded with them).
struct if_tnp_ops {
	uint8_t (*chassis_id)(void);
	int (*ether_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags,
	    uint16_t rtbid, struct iff_t **result);
	void (*input)(struct ifl_t *ifl, struct mbuf *m);
};
extern const struct if_tnp_ops if_tnp_hooks;

// Index tables. The device and unit tables are made with the platform's
// sizes on first use when interface start-up has not made them.
int if_tables_init(void);
extern struct itable16 *ifdevtable;
extern struct itable32 *iftable[IF_AF_MAX + 1];
extern struct itable32 *ifd_snmp_table;
extern struct itable32 *ifl_snmp_table;

extern int ifd_count, ifl_count;
extern uint32_t ifd_generation, ifl_generation, iff_generation, ifa_generation;

// A bundle member's forwarding state where bundles keep no aggregate next
// hops: it forwards, or it stands by.
inline constexpr uint32_t IFL_FWD_FORWARDING = 0x80000001, IFL_FWD_STANDBY = 0x80000002;
extern uint32_t ifd_priv_generation, ifl_priv_generation, iff_priv_generation,
    ifa_priv_generation;

// Index-table glue (16-bit indexes).
void *ift_lookup(struct itable16 **table, uint16_t index);
int ift_insert(struct itable16 **table, void *object, uint16_t index);
int ift_alloc(struct itable16 **table, void *object, struct itable16 *dep, uint16_t *index,
    int kind);
void ift_remove(struct itable16 *table, uint16_t index);
int ift_invalidate(struct itable16 *table, uint16_t index);
int ift_reference(struct itable16 *table, uint16_t index);
void ift_dereference(struct itable16 *table, uint16_t index);
// prev null: from the start.
void *ift_getnext(struct itable16 *table, const uint16_t *prev, uint16_t *out, int kind);
int ift_getnext_index(struct itable16 *table, const uint16_t *prev, uint16_t *out);
int ift_init(struct itable16 **table, const uint16_t *sizes);
int ift_add_range(struct itable16 *table, uint16_t start, const uint16_t *sizes);
void ift_set_maxindex(struct itable16 *table, uint32_t n);
uint32_t ift_get_maxindex(struct itable16 *table);
uint32_t ift_get_max_public_entry(struct itable16 *table);
int ift_set_chassis_local(struct itable16 *table, uint16_t n);
int ift32_alloc(struct itable32 **table, void *object, struct itable32 *dep, uint32_t *index,
    int kind);
int ift32_insert(struct itable32 **table, void *object, uint32_t index);
extern int iflist_max_idx_debug;

// Devices.
int ifd_attach(struct ifd_t *ifd);
void ifd_detach(struct ifd_t *ifd);
void ifd_add(struct ifd_t *ifd);
void ifd_remove(struct ifd_t *ifd);
void ifd_change(struct ifd_t *ifd, uint32_t what);
bool ifd_index_held(uint16_t index);
bool ifl_index_held(uint32_t index);
struct ifd_t *ifd_find(const char *name, uint32_t len);
struct ifd_t *ifd_getnext(const char *name, uint32_t len);
struct ifd_t *ifd_findnext(struct ifd_t *ifd);
void ifd_walk(void (*fn)(void *, struct ifd_t *), void *arg);
void ifd_ifh_walk(struct ifd_t *ifd, void (*fn)(void *, struct ifd_t *), void *arg);
struct ifd_t *ifd_match(const char *name, uint32_t len);
struct ifd_t *ifd_match_next(struct ifd_t *ifd, uint32_t len);
struct ifd_t *ifd_get_by_index(uint16_t index);
// The loopback device "lo0"; null until the pseudo devices are made.
struct ifd_t *if_loop_device(void);
// The MPLS family's table on loopback units (the label layer's: its maximum
// labels only).
extern const struct iff_procs_t tag_loop_procs;
extern const struct iff_procs_t iso_loop_procs;
int ifd_check_if_private(struct ifd_t *ifd);
void ifd_add_register(struct ifd_add_entry *entry);
void ifd_add_unregister(struct ifd_add_entry *entry);
struct ifd_add_entry *ifd_add_find(uint32_t len, const char *name);
struct ifd_add_entry *ifd_add_getnext(uint32_t len, const char *name);
void if_unconsumed_if_add_register(struct if_unconsumed_prefix *entry);
bool is_unconsumed_if(const char *name, uint32_t len);

// Units.
int ifl_attach(struct ifd_t *ifd, struct ifl_t *ifl, uint16_t pfe, uint8_t local);
void ifl_detach(struct ifl_t *ifl, uint16_t pfe, uint8_t local);
void ifl_add(struct ifd_t *ifd, struct ifl_t *ifl);
void ifl_remove(struct ifl_t *ifl);
struct ifl_t *ifl_find(struct ifd_t *ifd, uint32_t unit);
struct ifl_t *ifl_getnext(struct ifd_t *ifd, uint32_t unit);
struct ifl_t *ifl_findnext(struct ifd_t *ifd, struct ifl_t *ifl);
void ifl_walk(struct ifd_t *ifd, void (*fn)(void *, struct ifl_t *), void *arg);
struct ifl_t *ifl_get_by_index(uint32_t index);
// Unit 0 of the fabric device "torlix", and the procedure table of its
// family af; null when either is missing.
struct ifl_t *if_fabric_ifl(void);
const struct iff_procs_t *if_fabric_iffprocs(uint8_t af);
void ifl_change(struct ifl_t *ifl, uint32_t what);
void ifl_kern_change(struct ifl_t *ifl, uint32_t what);
bool ifl_check_if_private(struct ifl_t *ifl);

// Families and addresses.
int iff_attach(struct ifl_t *ifl, struct iff_t *iff);
void iff_detach(struct iff_t *iff);
void iff_add(struct ifl_t *ifl, struct iff_t *iff);
void iff_remove(struct iff_t *iff);
struct iff_t *iff_find(struct ifl_t *ifl, uint8_t af);
struct iff_t *iff_getnext(struct ifl_t *ifl, uint8_t af);
struct iff_t *iff_get_by_index(uint8_t af, uint32_t ifl_index);
bool iff_ignore(uint8_t af);
void iff_change(struct iff_t *iff);
void iff_kern_change(struct iff_t *iff);
int ifa_check_gen_num(struct ifa_t *ifa, uint32_t *gen);
void ifa_assign_gen_num(struct ifa_t *ifa, uint32_t gen);
void ifa_attached(struct ifa_t *ifa);
void ifa_detaching(struct ifa_t *ifa);
void ifa_changed(struct ifa_t *ifa);
void ifa_changed_secondary(struct ifa_t *ifa);
void ifal_attached(struct ifa_t *ifa);
void ifal_detaching(struct ifa_t *ifa);
void ifal_change(struct ifa_t *ifa);

// The records of an address (slots of ifa_nh): each is a next hop that
// stands on the route of its prefix.
inline constexpr int IFA_NH_DEST = 0;
inline constexpr int IFA_NH_LOCAL = 1;
inline constexpr int IFA_NH_BCAST = 2;
inline constexpr int IFA_NH_NET = 3;
inline constexpr uint16_t IFA_PREFIX_MAXBITS = 160;   // 20 address bytes
// A prefix of an address: its length in bits and its (plen + 7) / 8 bytes.
struct ifa_prefix {
	uint16_t plen;
	const uint8_t *addr;
};
// The prefix of record slot, or false when the address has none there.
bool ifa_prefix_get(const struct ifa_t *ifa, int slot, struct ifa_prefix *out);
// The subnet of the local address: the nearest covering route of the
// address's table that resolves for the address's family; false when none.
bool ifa_subnet_get(const struct ifa_t *ifa, struct ifa_prefix *out);
// The family's address whose subnet (its destination prefix) holds the
// prefix key/plen, or null.
struct ifa_t *ifa_covering(const struct iff_t *iff, const uint8_t *key, uint16_t plen);

// Circuits.
void ifvc_add(struct ifl_t *ifl, struct ifvc_t *ifvc, uint32_t num);
void ifvc_remove(struct ifvc_t *ifvc);
struct ifvc_t *ifvc_find(struct ifl_t *ifl, uint32_t num);
struct ifvc_t *ifvc_get(struct ifl_t *ifl, uint32_t num);
struct ifvc_t *ifvc_getnext(struct ifl_t *ifl, uint32_t num);
struct ifvc_t *ifvc_findnext(struct ifl_t *ifl, struct ifvc_t *ifvc);
void ifvc_walk(struct ifl_t *ifl, void (*fn)(void *, struct ifvc_t *), void *arg);
void ifvc_free_stats(struct ifvc_t *ifvc);
void ifvc_attached(struct ifvc_t *ifvc);
void ifvc_detaching(struct ifvc_t *ifvc);
void ifvc_changed(struct ifvc_t *ifvc);
void ifvp_attached(struct ifvp_t *ifvp);
void ifvp_detaching(struct ifvp_t *ifvp);
void ifvp_changed(struct ifvp_t *ifvp);

// SNMP indexes.
int snmp_ifd_node_add(struct ifd_t *ifd);
int snmp_ifl_node_add(struct ifl_t *ifl);
void snmp_ifd_node_delete(uint32_t id);
void snmp_ifl_node_delete(uint32_t id);
void snmp_ifl_delete(struct ifl_t *ifl);

// Default point-change handlers, installed at attach into empty slots.
int if_generic_ifdpointchange(struct ifd_t *ifd, int op, void *req);
// The same with a media's own handler of the device flags it changes.
struct if_pc_req;
using ifd_pc_flag_t = int (*)(struct ifd_t *, uint64_t flag, const struct if_pc_req *, uint32_t *mask);
int if_ifdpointchange_flags(struct ifd_t *ifd, void *req, ifd_pc_flag_t flag);
int if_generic_iflpointchange(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *req);
// The same with a media's own handler of the change's TLVs and items.
using ifl_pc_tlv_t = int (*)(struct ifl_t *, uint32_t type, const uint8_t *val, uint32_t len, bool item,
    uint32_t *mask);
int if_iflpointchange_tlvs(struct ifd_t *ifd, struct ifl_t *ifl, void *req, ifl_pc_tlv_t tlv);
int if_generic_iffpointchange(struct ifd_t *ifd, struct iff_t *iff, int op, void *req);

// The time stamps of changes.
void if_uptime(struct if_time *t);

#endif
