#ifndef _NET_IF_SPPP_H_
#define _NET_IF_SPPP_H_

// Point-to-point serial links: the single unit (unit 0) of a PPP or Cisco
// HDLC device, its link record, the one keepalive list and timer of every such
// unit, the link-control queue (software interrupt "sppp") and the Cisco
// HDLC input with its SLARP keepalives and address requests.
//
// Locks: Giant for the units, the list and the timer; the queue has its
// own mutex.
#include "sys/net/if/if.h"
#include "sys/sys/types.h"

struct mbuf;
struct l2_ctlq;

// Device link types whose units are Cisco HDLC units; unit and device
// flag bits the link state drives.
#define WAN_LINK(name, value) inline constexpr uint8_t name = value;
#define WAN_FLAG(name, value) inline constexpr uint32_t name = value;
#include "sys/sys/abi/wanlink.def"
inline constexpr uint32_t SPPP_F_NOKA_SKIP = 0x0c00;   // units or devices the timer leaves alone
inline constexpr uint32_t SPPP_IFL_FLAGS = 0xf99fadd6;      // what a master's request may set
inline constexpr uint32_t SPPP_IFL_FLAGS_REP = 0xf9ffbddf;  // a replica's
inline constexpr uint32_t SPPP_CHG_FLAGS_MASTER = 0x8006;   // what a change takes on a master
inline constexpr uint32_t SPPP_CHG_FLAGS_REP = 0x608007;    // on a replica

// Unit encapsulations and link codes of the Cisco HDLC kinds.
inline constexpr uint8_t SPPP_ENCAPS_CISCO = 18;
inline constexpr uint8_t SPPP_ENCAPS_CISCO_TCC = 38;
inline constexpr uint8_t SPPP_LINK_CISCO = 5;
inline constexpr uint8_t SPPP_LINK_TCC = 20;

// PPP units (link type 4): negotiated by a daemon in user space.
inline constexpr uint8_t SPPP_ENCAPS_PPP = 17;
inline constexpr uint8_t SPPP_LINK_PPP = 4;
inline constexpr uint32_t SPPP_F_STARTS_UP = 0x0c00;   // a PPP unit with these starts not hard down

inline constexpr uint8_t SPPP_MODE_CISCO = 0x80;
inline constexpr uint8_t SPPP_LF_LISTED = 0x01;
inline constexpr uint16_t SPPP_KA_OFF = 0x0001;        // keepalive flags: keepalives off
inline constexpr uint16_t SPPP_MISSED_DOWN = 0xffff;   // declared down for missing keepalives
inline constexpr uint32_t SPPP_IFD2_LOOPBACK = 0x2000; // device: loopback suspected

inline constexpr uint16_t SPPP_KA_INTERVAL = 10;
inline constexpr uint8_t SPPP_KA_UP = 1;
inline constexpr uint8_t SPPP_KA_DOWN = 3;

// The link record of a unit (M_IFLOGICAL, zeroed).
struct sppp {
	struct ifl_t *pp_next, *pp_prev;  // keepalive list
	uint32_t pp_deadline;             // next keepalive, tenths of a second of uptime
	uint8_t pp_mode;
	uint8_t pp_lflags;
	uint16_t pp_kaflags;              // copy of the device's configuration flags
	uint8_t pp_echo_id;
	uint16_t pp_missed;
	uint16_t pp_mismatch;
	uint8_t pp_good;
	uint8_t pp_loops;
	uint32_t pp_myseq;
	uint32_t pp_peerseq;
	uint8_t pp_lcp, pp_ipcp, pp_ipv6cp, pp_osinlcp, pp_mplscp;
	uint32_t pp_ka_sent, pp_ka_rcvd;
	uint32_t pp_last_sent, pp_last_rcvd;   // wall-clock seconds
	uint32_t pp_replies, pp_cp_notsent;
	uint16_t pp_interval;             // seconds
	uint8_t pp_upcnt, pp_downcnt;
	int16_t pp_ml_linkid;             // -1 none
};

// A unit of these devices (M_IFLOGICAL): the unit, then its link record.
struct sppp_ifl {
	struct ifl_t ifl;                 // first
	struct sppp *sp;
};

// The device's part (M_DEVBUF), made when the device takes the encapsulation.
struct sppp_ifd {
	uint32_t flags2;                  // SPPP_IFD2_*
	uint16_t cfg_flags;               // configuration flags the units copy
	uint8_t redundancy;               // bit 0x10: SLARP is not taken
	uint64_t in_unsupported;          // frames of a protocol not taken
	uint64_t out_drops;               // host packets refused for want of buffers
};

// Keepalive parameters: interval (s), up count, down count.
struct sppp_ka_block {
	uint16_t interval;
	uint8_t upcnt;
	uint8_t downcnt;
};

// Wire layouts: the 4-octet Cisco HDLC header and the SLARP packet behind it.
struct __attribute__((packed)) chdlc_hdr {
	uint8_t address;
	uint8_t control;
	uint8_t protocol[2];
};
static_assert(sizeof(struct chdlc_hdr) == 4);
inline constexpr uint8_t CHDLC_UNICAST = 0x0f;
inline constexpr uint8_t CHDLC_BROADCAST = 0x8f;
inline constexpr uint16_t CHDLC_IP = 0x0800;
inline constexpr uint16_t CHDLC_IPV6 = 0x86dd;
inline constexpr uint16_t CHDLC_MPLS = 0x8847;
inline constexpr uint16_t CHDLC_MPLS_MCAST = 0x8848;
inline constexpr uint16_t CHDLC_ISO = 0xfefe;
inline constexpr uint16_t CHDLC_SLARP = 0x8035;

struct __attribute__((packed)) slarp_pkt {
	uint8_t type[4];
	uint8_t par1[4];                  // my sequence, or the address
	uint8_t par2[4];                  // your sequence, or the mask
	uint8_t rel[2];
	uint8_t time_hi[2];
	uint8_t time_lo[2];
};
static_assert(sizeof(struct slarp_pkt) == 18);
inline constexpr uint32_t SLARP_ADDR_REQ = 0;
inline constexpr uint32_t SLARP_ADDR_REPLY = 1;
inline constexpr uint32_t SLARP_KEEPALIVE = 2;
inline constexpr uint32_t SLARP_MIN_LEN = 12;
inline constexpr uint32_t SLARP_FRAME_LEN = sizeof(struct chdlc_hdr) + sizeof(struct slarp_pkt);

// System-wide state.
// The keepalive list: circular, in deadline order.
struct sppp_list_head {
	struct ifl_t *first, *last;
};
extern struct sppp_list_head sppp_list;
extern int sppp_list_size;
extern uint32_t sppp_expire_time;
extern struct l2_ctlq sppp_intrq;
extern int sppp_max_intr_pkts;
extern int ppp_debug;
extern int sppp_max_loop_cnt;
// The keepalive throttle (net.link.ppp.keepalive_throttle: 0 off, 1 a
// failure on a busy processor is put off, 2 also ends the run, 3 as 1 and
// the idle share logged) and the idle share under which the processor is
// busy; only on a platform whose timer runs in batches (the platform's
// property through the hook: null, none does).
extern int ppp_keepalive_throttle, ppp_cpu_idle_percent_threshold;
extern bool (*sppp_batched_platform)(void);
extern uint64_t sppp_keepalive_throttled;
extern uint64_t sppp_keepalive_down_events;

void sppp_init(void);
struct sppp *sppp_of(struct ifl_t *ifl);
bool is_cisco_ifl(const struct ifl_t *ifl);
// A cross-connect unit whose circuit is down.
bool sppp_is_tcc_down(const struct ifl_t *ifl);
// PPP input: the frame of a PPP device's unit (always consumed, 0).
int sppp_input(struct ifd_t *ifd, struct mbuf *m);
int sppp_ifl_input(struct ifl_t *rcv, struct mbuf *m);
extern uint64_t sppp_q_drops;
// Uptime in tenths of a second.
uint32_t sppp_now(void);

// The device's part: made once (0 or ENOMEM), freed with the device.
int sppp_alloc_ifd_state(struct ifd_t *ifd);
void sppp_free_ifd_state(struct ifd_t *ifd);

// The unit hooks of the device download: 1 add, 2 change, 3 delete.
int sppp_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int sppp_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
// A family point change: the PPP daemon's family records on a PPP unit,
// anything else the generic way.
int sppp_iflpointchange(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *req);
int sppp_iffpointchange(struct ifd_t *ifd, struct iff_t *iff, int op, void *req);
// A family reply's PPP part: the daemon's NCP records of a PPP unit's family.
int sppp_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
// The unit steps the ATM, PPPoE and Frame Relay drivers share with these
// devices' own units.
int sppp_ifl_add_common(struct ifd_t *ifd, struct ifl_t *ifl, uint32_t flags, const struct sppp_ka_block *ka);
void sppp_ifl_change_common(struct ifl_t *ifl, uint32_t flags, uint32_t *changes);
void sppp_ifl_delete_common(struct ifl_t *ifl);
void sppp_up(struct ifl_t *ifl, uint32_t bits);
void sppp_down(struct ifl_t *ifl, uint32_t bits);
// Keepalive parameters: the block, or the defaults without one. True when
// the interval changed.
bool sppp_ka_config_value(struct ifl_t *ifl, const struct sppp_ka_block *blk);
void sppp_ka_config(struct ifd_t *ifd, struct ifl_t *ifl, const struct sppp_ka_block *blk);
// Keepalives reset (0x1) or turned off (0x4) on the device; the device
// change bits that follow.
uint32_t sppp_reset_ka(struct ifd_t *ifd, uint32_t bits);
void sppp_addifl_to_list(struct ifl_t *ifl);
void sppp_delifl_from_list(struct ifl_t *ifl);
void sppp_keepalive_expire_timer(void);
void sppp_softintr(struct mbuf *);

// Cisco HDLC: the input of the device (always consumes the frame, 0),
// a SLARP packet without its header (the frame stays the caller's), a
// SLARP packet sent, and the five out-of-sequence keepalives of a unit
// going away.
int ciscohdlc_input(struct ifd_t *ifd, struct mbuf *m);
// The device's input hook: the frame of a unit, read as its device's.
int ciscohdlc_ifl_input(struct ifl_t *rcv, struct mbuf *m);
void sppp_cisco_input(struct ifl_t *ifl, struct mbuf *m);
void sppp_cisco_send(struct ifl_t *ifl, uint32_t type, uint32_t first, uint32_t second);
void sppp_send_ooseq(struct ifl_t *ifl);

// Hand-offs to layers above the media (null: not in this system, the frame
// counted as unsupported and dropped).
// The inet and inet6 families of these units (sys/netinet/in_sppp.cc,
// sys/netinet6/in6_sppp.cc), from sppp_iffconfig: the unit, the family
// (change and delete), the operation, the request's iff_config_arg.
struct iff_t;
struct rnh_t;
int in_sppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
// The multilink PPP family of a member link (sys/netinet/in_sppp_ml.cc).
int ml_sppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
int in6_sppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
// The unicast outputs of the families' next hops, by framing.
int in_sppp_rnhoutput(struct rnh_t *nh, void *m, int flags);
int in_ciscohdlc_rnhoutput(struct rnh_t *nh, void *m, int flags);
int in6_sppp_rnhoutput(struct rnh_t *nh, void *m, int flags);
int in6_ciscohdlc_rnhoutput(struct rnh_t *nh, void *m, int flags);
// The inet6 family's multicast output and address requests.
int in6_sppp_moutput(struct iff_t *iff, void *args, uint32_t);
int in6_sppp_ifarequest(struct iff_t *iff, void *varg, uint32_t op);
// The families' slots under their own names.
int in_sppp_moutput(struct iff_t *iff, void *args, uint32_t);
int in_sppp_ifarequest(struct iff_t *iff, void *varg, uint32_t op);
int in_sppp_nhfree(struct iff_t *iff, void *nh, uint32_t);
int in6_sppp_nhfree(struct iff_t *iff, void *nh, uint32_t);
int in_sppp_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int in6_sppp_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int in_sppp_ifchange(struct iff_t *iff, void *args, uint32_t);
int in6_sppp_ifchange(struct iff_t *iff, void *args, uint32_t);
int in_sppp_unnum_nexthop(struct iff_t *iff, void *args, uint32_t);
// The engines hear every next hop of a family again (with the label next
// hops over it), or of every family of a unit, after its framing or a
// network control protocol changed.
void sppp_iff_update_rnh(struct iff_t *iff);
void sppp_update_rnh(struct ifl_t *ifl);
// The link header a PPP unit's host packets take, by its negotiated
// address-and-control and protocol field compressions: its length.
uint32_t in_sppp_get_ppp_header(const struct ifl_t *ifl, const uint8_t **hdr);
uint32_t in6_sppp_get_ppp_header(const struct ifl_t *ifl, const uint8_t **hdr);
// What every output of these families starts with: 0, or the errno with
// the packet freed (family or device down, device out of buffers).
int sppp_fam_refuse(struct iff_t *iff, struct mbuf *m);
// The device's output (arg: the device), for ip_flush and its kin.
int sppp_fam_device_send(void *arg, struct mbuf *m);

struct sppp_input_hooks {
	void (*tag_input)(struct mbuf *);   // MPLS
	void (*iso_input)(struct mbuf *);   // ISO, through its queue
};
extern struct sppp_input_hooks sppp_input_hooks;

// The MPLS family (sys/nettag/tagppp.cc) and the ISO family
// (sys/netiso/iso_sppp.cc) of these units, filled at their domains'
// start-up (null: the family is not in this system, EPFNOSUPPORT).
// tag_nhresolve is the inet family's slot 1 (a labelled route over the
// unit); tag_nhrequest puts a label next hop over the inet family's own
// next hop; tag_nhfree releases a labelled next hop the inet family holds.
struct iff_info_builder;
struct sppp_family_hooks {
	int (*tag_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
	int (*tag_iffinfo)(int op, struct iff_t *iff, struct iff_info_builder *b);
	int (*tag_nhresolve)(struct iff_t *iff, void *args, uint32_t);
	int (*tag_nhrequest)(struct rnh_t *ip, const uint8_t *tag, struct rnh_t **out);
	void (*tag_nhfree)(struct rnh_t *nh);
	int (*iso_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
	// the cross-connect families (40, 47), sys/netccc
	int (*ccc_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
	// the VPLS family (50), sys/netbridge
	int (*vpls_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
	int (*vpls_iffinfo)(int op, struct iff_t *iff, struct iff_info_builder *b);
};
extern struct sppp_family_hooks sppp_family_hooks;

#endif
