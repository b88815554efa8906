#ifndef _NET_IF_PPPOE_H_
#define _NET_IF_PPPOE_H_

// PPPoE on the routing engine: discovery frames that arrive on an
// underlying unit go to the PPPoE daemon through the raw interface domain
// (protocol 1) by way of the "pppoe" software interrupt; the frames the
// daemon writes there leave by the unit its record names.
//
// Locks: the discovery queue has its own mutex; the rest runs under Giant.
#include "sys/sys/socket.h"
#include "sys/net/if/if.h"
#include "sys/sys/types.h"

struct mbuf;
struct socket;
struct ifl_t;
struct l2_ctlq;

inline constexpr uint16_t ETHERTYPE_PPPOE_DISC = 0x8863;
inline constexpr uint16_t ETHERTYPE_PPPOE_SESS = 0x8864;

// The discovery queue: 200 frames (net.pppoe.pppoe_Q_maxpackets changes
// it at run time) and 200000 bytes.
inline constexpr uint32_t pppoeqmaxlen = 200;
inline constexpr uint32_t PPPOE_Q_BYTES = 1000 * pppoeqmaxlen;
// The shortest frame looked at: a 14-byte header and the 6-byte PPPoE one.
inline constexpr int PPPOE_MIN_FRAME = 20;

extern struct l2_ctlq pppoe_intrq;
extern int pppoe_max_intr_pkts;

void pppoe_init(void);
// A discovery frame (link header in place) on an underlying unit; always
// takes the frame and returns 0.
int pppoe_control_input(struct ifl_t *ifl, struct mbuf *m);
void pppoeintr(struct mbuf *);
// Raw interface protocol 1's output: the frame leaves by the unit the
// packet's fwdidx names; consumes m.
int pppoe_proto_output(struct mbuf *m, struct socket *so);
// The Ethertype behind up to two VLAN tags and the header length before
// it (14, 18 or 22); 0 when the frame is too short to hold it.
uint16_t pppoe_ether_type(const struct mbuf *m, int *hdrlen);

// ---- PPPoE units (the sessions) of the PPPoE device "pp0"

struct ifd_t;
struct iff_t;
struct ifd_req;
struct ifl_req;
struct iff_info_builder;
struct if_info_item;

inline constexpr uint8_t PPPOE_MEDIA_TYPE = 26;
inline constexpr uint8_t PPPOE_LINKTYPE = 41;
inline constexpr uint8_t PPPOE_ENCAPS = 63;
inline constexpr uint8_t PPPOE_UIFL_AF = 69;
inline constexpr uint16_t PPPOE_MRU_MAX = 1492;   // RFC 2516 on a 1500-byte Ethernet MTU
inline constexpr int PPPOE_LLADDR_LEN = 18;
inline constexpr int PPPOE_SESS_HDR = 6;

// The PPPoE module's vector table; every new unit points at the table
// registered when it was made.
struct pppoe_vec {
	int (*session_delete)(struct ifd_t *, struct ifl_t *, const uint8_t *req48);   // slot 0
	int (*session_op)(struct ifl_t *, int op);                                    // slot 1
	int (*session_release)(struct ifl_t *);                                       // slot 2
	// slot 3: a unit's PPPoE item (132 to 134) of a request
	int (*item)(struct ifd_t *, struct ifl_t *, uint32_t index, const struct if_info_item *);
	int (*tunnel_update)(struct ifl_t *, int op);                                 // slot 4
};
extern const struct pppoe_vec *pppoe_vectors;
void if_pppoe_set_vectors(const struct pppoe_vec *table);

// The session record (M_IFLOGICAL, zeroed at creation).
struct pppoe_session {
	uint16_t session_id;          // host order
	uint32_t idle_timeout;        // seconds, 0 none
	uint8_t kind;                 // 1: terminated by the platform's module
	char uifd_name[IFD_NAMELEN];
	uint32_t uifl_unit;
	uint32_t session_word;
	uint8_t peer_mac[6];
	void *buf[2];
	uint8_t len_off;              // PPPoE length field within the rewrite
	uint8_t l2hdr_len;
	uint32_t established;
	uint32_t active;
	uint32_t chan_done;           // 1 once the engines confirmed the session's channel
	uint64_t ipackets, ibytes, opackets, obytes;
	uint16_t mru;
	uint32_t pads_len;
	uint8_t *pads;
};

struct pppoe_tunnel {
	uint32_t w[11];
};
static_assert(sizeof(struct pppoe_tunnel) == 44, "the tunnel record is eleven words");

// A PPPoE unit: the unit record, its stack area, then the PPPoE part.
struct pppoe_ifl {
	struct ifl_t ifl;
	uint8_t stack[IFL_STACK_AREA];
	struct pppoe_session *sess;
	uint64_t last_traffic;
	uint32_t re_packets;          // session frames this kernel itself received
	uint8_t activity;             // PPPOE_ACT_*
	uint16_t idle_secs;
	uint8_t on_list;
	uint32_t last_visit;
	const struct pppoe_vec *vec;
	struct pppoe_tunnel *tunnel;
	struct pppoe_ifl *next;
	struct pppoe_ifl **prevp;
	uint32_t mtu;
	uint64_t speed;
	uint8_t ml_flags;
	uint8_t *lladdr;              // M_SOCKET, PPPOE_LLADDR_LEN bytes
};
inline constexpr uint8_t PPPOE_ACT_PFE = 0x1, PPPOE_ACT_TIMER = 0x2, PPPOE_ACT_IDLE_REPORTED = 0x4;

// What the platform tells this code (filled by the forwarding-engine
// layer): the platform attribute flag 0x1 and whether a card inserts the
// source MAC itself.
struct pppoe_env {
	bool (*platform_flag1)(void);
	bool (*src_mac_inserted)(const struct ifd_t *);
};
extern struct pppoe_env pppoe_env_hooks;
// Platform classes: A hands sessions to the module at cleanup, B stacks
// units and has the hardware add outer tags, C takes the daemon's prefix.
bool pppoe_class_a(void);
bool pppoe_class_b(void);
bool pppoe_class_c(void);
void pppoe_ka_config_sess_down(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t *params);
// The engines confirmed the session's channel: the PPP session starts.
void pppoe_channel_add_done(struct ifl_t *ifl);
// The underlying unit's family 69 (the Ethernet media's family hook).
int pppoe_uifl_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
// Its options in a full family reply (item 285); 0 or ENOMEM.
int pppoe_uifl_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
// The MRU and the family MTU rules on plain values.
uint16_t pppoe_mru_for(uint32_t dev_mtu, uint8_t l2len, uint16_t cfg_mru, uint8_t kind);
int pppoe_family_mtu_for(uint32_t *mtu, bool have_phy, uint32_t dev_mtu, uint32_t overhead, bool explicit_mtu,
    uint16_t cfg_mru);

// An underlying unit's link type and encapsulation as these rules read
// them (the kernel's own Ethernet units carry none: plain Ethernet).
uint8_t pppoe_l2_linktype(const struct ifl_t *l2);
uint8_t pppoe_l2_encaps(const struct ifl_t *u);
bool is_pppoe_ifl(const struct ifl_t *ifl);
struct pppoe_ifl *pppoe_ifl_of(struct ifl_t *ifl);   // null unless a PPPoE unit made here

int pppoe_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int pppoe_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
int pppoe_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
struct ifl_t *pppoe_uintf_find(struct ifl_t *ifl, struct ifd_t **ifdp, struct ifl_t **uiflp);
void pppoe_ifl_cleanup(struct ifl_t *ifl);
void pppoe_delete_uifl(struct ifl_t *ifl);
int pppoe_pads_adjust_outer_tag(struct ifl_t *ifl);

// Rewrites, MRU and MTU.
inline constexpr int PPPOE_RW_BUF = 48, PPPOE_RW_HDR_MAX = 40, PPPOE_RW_LEN_AT = 40, PPPOE_RW_OFF_AT = 44;
int pppoe_setrewrite(struct ifl_t *ifl, uint8_t *buf, const uint8_t *trailer, uint32_t trailer_len, int src_flag);
int pppoe_setrewrite_with_src_mac(struct ifl_t *ifl, const uint8_t *rewrite, uint8_t *buf);
int pppoe_setrewrite_control(struct ifl_t *ifl, uint8_t *buf, uint32_t *len);
uint32_t pppoe_getrewrite_len(struct ifl_t *ifl);
uint8_t pppoe_ifl_l2hdr_len(struct ifl_t *ifl);
uint16_t pppoe_get_mru(struct ifl_t *ifl);
int pppoe_check_family_mtu(struct ifl_t *ifl, struct iff_t *iff, uint32_t *mtu, uint32_t overhead, uint64_t fflags,
    uint8_t af);
extern const uint8_t pppoe_ip_header[2], pppoe_ip6_header[2], pppoe_tag_header[2];

// Session input, the active list and the idle timer.
// The inet (sys/netinet/in_pppoe.cc) and inet6 (sys/netinet6/in6_pppoe.cc)
// families of a session and what they share: the output (forwarding
// check, features, the session header in front of each packet or
// fragment), the rewrite the engines ask for, the report of the family's
// next hops after a new session header, and add, change and delete.
struct rnh_t;
struct in_tun_family_kind;
struct iff_procs_t;
extern const struct iff_procs_t in_pppoe_procs, in6_pppoe_procs;
int in_pppoe_rnhoutput(struct rnh_t *nh, void *m, int flags);
int in6_pppoe_rnhoutput(struct rnh_t *nh, void *m, int flags);
// 0 when the session and the family's protocol are open, else ENETDOWN
// with the packet freed; then the session header in front of the packet
// or of each fragment (inet: frag_flags for ip_fragment; inet6: as the
// path MTU asks), out of the underlying unit.
int pppoe_fam_ready(struct iff_t *iff, struct mbuf *m);
int pppoe_fam_send(struct iff_t *iff, struct mbuf *m, int frag_flags);
int pppoe_fam_getrewrite(struct iff_t *iff, void *args, uint32_t kind, const char *fn);
int pppoe_fam_ifchange(struct iff_t *iff, uint32_t unit_bits, const char *fn);   // fn null: no log line
int pppoe_fam_config(const struct in_tun_family_kind *k, struct ifl_t *ifl, struct iff_t *iff, int op, void *varg,
    uint8_t af);
// Every family of the unit after its session header changed (unit change bit 0x2).
void pppoe_fam_rewrite_changed(struct ifl_t *ifl);

int pppoe_input(struct ifd_t *ifd, struct mbuf *m);
// The Ethernet input's hand-off of a session frame on an underlying unit:
// the PPPoE unit whose session and peer it is, else dropped and counted.
int pppoe_session_input(struct ifl_t *uifl, struct mbuf *m);
// A session frame of a PPPoE unit off the synchronous PPP queue.
void pppoe_sppp_deliver(struct ifl_t *ifl, struct mbuf *m);
void pppoe_add_to_list(uint32_t index);
void pppoe_remove_from_list(uint32_t index);
struct ifl_t *pppoe_find_ifl_in_list(uint32_t index);
int pppoe_link_state_handler(uint8_t op, int bits, uint32_t index);
void pppoe_idle_timeout_handler(void *);
// The units a timer run visits: a twentieth of the list, 20 to 50.
uint32_t pppoe_visit_budget(uint32_t nodes);
// Where a session's data goes once its NCP is open (IPv4 and IPv6 input).
struct pppoe_data_ops {
	int (*ip_input)(struct mbuf *);
	int (*ip6_input)(struct mbuf *);
	void (*tag_input)(struct mbuf *);   // labelled frames (the MPLS family's, when built in)
};
extern struct pppoe_data_ops pppoe_data_hooks;
extern uint32_t pppoe_total_node_count, pppoe_timer_count, pppoe_next_index;
extern uint8_t pppoe_timer_running;
// Unit tests run the idle timer by hand: no callout is armed.
extern int pppoe_idle_manual;

// L2TP hand-off.
int pppoe_chan_update_tunnel(struct ifl_t *ifl, int op, const void *params);
int pppoe_is_ifl_tunneled(struct ifl_t *ifl);
struct pppoe_tunnel_state {
	uint8_t present;
	uint32_t a;      // 4
	uint16_t b, c, d;   // 8, 10, 12
	uint32_t e;      // 16
	uint16_t f, g, h;   // 20, 22, 24
};
static_assert(__builtin_offsetof(struct pppoe_tunnel_state, e) == 16 && __builtin_offsetof(struct pppoe_tunnel_state, h) == 24);
struct ifl_t *pppoe_get_tunnel_state(struct ifl_t *ifl, struct pppoe_tunnel_state *st);
extern int (*pppoe_chan_update_tunnel_func)(struct ifl_t *, int, const void *);
extern int (*pppoe_update_lac_route_func)(const uint8_t *, int, struct ifl_t *, uint8_t, int, uint32_t *);
int pppoe_update_lac_route(const uint8_t *prefix, int plen, struct ifl_t *ifl, uint8_t af, int op, uint32_t *ack);
int pppoe_delete_lac_route(struct iff_t *iff);
void pppoe_uiff_detach(struct iff_t *iff);

#endif
