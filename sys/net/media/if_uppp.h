#ifndef _NET_IF_UPPP_H_
#define _NET_IF_UPPP_H_

// PPP units negotiated by the user-space PPP daemon: the state the daemon
// reports for a unit (uppp_ifl), the options it was configured with, the
// per-family NCP states and the stores of the daemon's opaque state records.
// Callers serialise access to a unit as for any unit; nothing here locks.
#include "sys/net/if/if.h"
#include "sys/sys/types.h"

// Unit encapsulations the PPP code tells apart.
inline constexpr uint8_t UPPP_ENCAPS_ATM_VCMUX = 6;
inline constexpr uint8_t UPPP_ENCAPS_ATM_LLC = 7;
inline constexpr uint8_t UPPP_ENCAPS_FR = 12;
inline constexpr uint8_t UPPP_ENCAPS_SERIAL = 17;
inline constexpr uint8_t UPPP_ENCAPS_MLPPP_BUNDLE = 28;
inline constexpr uint8_t UPPP_ENCAPS_PPP_TCC = 37;
inline constexpr uint8_t UPPP_ENCAPS_CISCO_TCC = 38;
inline constexpr uint8_t UPPP_ENCAPS_ATM_LLC_NLPID = 55;
inline constexpr uint8_t UPPP_ENCAPS_PPPOE = 63;
inline constexpr uint8_t UPPP_ENCAPS_PPP_CCC = 76;

inline constexpr uint16_t UPPP_LNS_PORTTYPE = 146;       // L2TP network-server device
inline constexpr uint32_t IFL_F_SUBSCRIBER = 0x80000;

// Families by number.
inline constexpr uint8_t UPPP_AF_INET = 2;
inline constexpr uint8_t UPPP_AF_ISO = 7;
inline constexpr uint8_t UPPP_AF_INET6 = 28;
inline constexpr uint8_t UPPP_AF_MPLS = 37;
inline constexpr uint8_t UPPP_AF_TCC = 47;
inline constexpr uint8_t UPPP_AF_VPLS = 50;

// NCP protocol numbers that pick the state of a cross-connect family.
inline constexpr uint16_t PPP_IPCP = 0x8021;
inline constexpr uint16_t PPP_OSINLCP = 0x8023;
inline constexpr uint16_t PPP_IPV6CP = 0x8057;
inline constexpr uint16_t PPP_MPLSCP = 0x8281;
// NCP enable bits of a cross-connect family (high word of its flags).
inline constexpr uint32_t UPPP_TCC_MPLSCP = 0x04, UPPP_TCC_IPCP = 0x08, UPPP_TCC_OSINLCP = 0x10,
			  UPPP_TCC_IPV6CP = 0x20;
inline constexpr uint32_t UPPP_TCC_NCPS = 0x3c;

inline constexpr uint8_t UPPP_STATE_OPENED = 5;
inline constexpr uint8_t UPPP_STATE_CLOSED = 1;

// pp_lflags
inline constexpr uint8_t PP_ADDED = 0x01;
inline constexpr uint8_t PP_BUNDLED = 0x02;
inline constexpr uint8_t PP_BUNDLE_ACTIVE = 0x04;
inline constexpr uint8_t PP_BUNDLE_LINKED = 0x08;
// ppp_mflags
inline constexpr uint16_t PPP_MF_KA_DISABLED = 0x01;
// ready flags
inline constexpr uint8_t UPPP_L1READY = 0x01;
inline constexpr uint8_t UPPP_PFE_CHAN_READY = 0x02;
inline constexpr uint8_t UPPP_PPP_SUBSCRIBER = 0x04;
inline constexpr uint8_t UPPP_PPP_KA_FAILURE = 0x08;

// Opaque stores: slots of a unit's and of a family's.
inline constexpr int UPPP_IFL_OPAQUE_SLOTS = 2;
inline constexpr int UPPP_IFF_OPAQUE_SLOTS = 12;

inline constexpr int UPPP_PROFILE_LEN = 64;   // profile names, without the NUL

// The options record as the daemon's message carries it (a byte copy).
struct uppp_common_options {
	uint8_t loopback_clear_timer;
	uint32_t lcp_max_conf_req;
	uint32_t ncp_max_conf_req;
	uint32_t reserved1;
	uint32_t auth_order;
	uint8_t reserved2[3];
	uint32_t mru_cfg;
	uint32_t mtu_cfg;
};
static_assert(sizeof(struct uppp_common_options) == 32, "the common options are 32 bytes");

struct uppp_restart_timers {
	uint16_t lcp_restart;
	uint16_t ncp_restart;
};
static_assert(sizeof(struct uppp_restart_timers) == 4, "the restart timers are 4 bytes");

struct uppp_chap_options {
	char *access_profile;
	char *local_name;
	char *default_password;
	uint8_t passive;
	uint8_t min_challenge_len;
	uint8_t max_challenge_len;
};
struct uppp_pap_options {
	char *access_profile;
	char *local_name;
	char *local_password;
	char *default_password;
	uint8_t passive;
};

// A stored opaque record: {type, length}, then the member and its data.
struct uppp_opaque_hdr {
	uint16_t type;
	uint16_t len;                     // bytes, this header included
};
static_assert(sizeof(struct uppp_opaque_hdr) == 4);
struct uppp_failover_params {
	uint32_t valid;                   // non-zero when parameters exist
	uint32_t words[3];
};

// The user-space PPP state of a unit (M_IFLOGICAL, zeroed).
struct uppp_ifl {
	struct ifl_t *ka_next, *ka_prev;  // keepalive list
	uint32_t ka_deadline;
	uint16_t ppp_mtu;
	uint16_t remote_mrru;
	uint8_t sppp_mode;
	uint8_t pp_lflags;
	uint16_t ppp_mflags;
	uint8_t echo_id;
	uint16_t ka_missed;
	uint16_t ka_pending;
	uint8_t ka_up_replies;
	uint8_t ka_flags;
	uint32_t ka_time;
	uint32_t local_magicnum;
	uint32_t peer_magicnum;
	uint8_t ready_flags;
	uint8_t distka_flags;
	uint8_t lcp_state;
	uint8_t ncp_inet;
	uint8_t auth_state_a;
	uint8_t auth_state_b;
	uint8_t ncp_inet6;
	uint8_t ncp_iso;
	uint8_t ncp_mpls;
	uint8_t ncp_vpls;
	uint32_t ka_sent;
	uint32_t echo_requests_answered;
	uint32_t ka_sent_time;
	uint32_t last_echo_time;
	uint32_t echo_requests_counted;
	uint32_t echo_replies_seen;
	uint32_t ka_timer_word;
	uint32_t ka_cp_not_sent;
	uint16_t ka_interval;
	uint8_t ka_up_count;
	uint8_t ka_down_count;
	struct ifd_t *bundle_ref;
	int16_t ml_link_index;
	struct uppp_failover_params failover;
	uint16_t local_mrru;
	uint16_t ml_sseq;
	void **opaque_store;
	struct uppp_common_options *common_options;
	struct uppp_restart_timers *restart_timers;
	uint8_t on_demand_ip;
	uint8_t no_term_req;
	struct uppp_chap_options *chap_options;
	struct uppp_pap_options *pap_options;
	char *dest_profile;
	char *dynamic_profile;
	// Multilink: the bundle this link names ("dev.unit", empty none), its
	// compression mark, and the link's next hop and bundle as last bound.
	char ml_bundle[32];
	uint8_t ml_bundle_comp;
	uint32_t ml_nh_idx, ml_bundle_idx, ml_bundle_gen;
};


// The record of a unit: made (0 or ENOMEM) and freed, options and store
// with it, by the unit's media code.
int uppp_ifl_attach(struct ifl_t *ifl);
void uppp_ifl_detach(struct ifl_t *ifl);
struct uppp_ifl *uppp_ifl_of(const struct ifl_t *ifl);

bool is_ppp_ifl(struct ifl_t *ifl);
bool is_lns_ifl(const struct ifl_t *ifl);
bool is_mp_ppp_ifl(const struct ifl_t *ifl);
bool uppp_ifl_is_tcc_vpls(const struct ifl_t *ifl);

int uppp_ifl_set_l1ready(struct ifl_t *ifl, int on);
int uppp_ifl_set_pfe_chan_ready(struct ifl_t *ifl, int on);
int uppp_ifl_set_ppp_subscriber(struct ifl_t *ifl, int on);
int uppp_ifl_set_ppp_ka_failure(struct ifl_t *ifl, int on);
int uppp_ifl_set_ml_ppp_subscriber(struct ifl_t *ifl, uint32_t *word, int on);
uint32_t uppp_ifl_get_local_magicnum(const struct ifl_t *ifl);
uint32_t uppp_ifl_get_peer_magicnum(const struct ifl_t *ifl);
struct iff_t *uppp_ifl_lookup_iff(struct ifl_t *ifl, uint8_t family);

int uppp_ifl_alloc_pap(struct ifl_t *ifl);
int uppp_ifl_alloc_chap(struct ifl_t *ifl);
int uppp_ifl_alloc_common_options(struct ifl_t *ifl);
int uppp_ifl_alloc_restart_timers(struct ifl_t *ifl);
int uppp_ifl_alloc_dynamic_profile(struct ifl_t *ifl);
void uppp_ifl_free_pap(struct ifl_t *ifl);
void uppp_ifl_free_chap(struct ifl_t *ifl);
void uppp_ifl_free_common_options(struct ifl_t *ifl);
void uppp_ifl_free_restart_timers(struct ifl_t *ifl);
int uppp_ifl_free_dynamic_profile(struct ifl_t *ifl);
void uppp_ifl_cleanup(struct ifl_t *ifl);

// Replaces *slot by a copy of text (NUL-terminated, at most max bytes
// read) unless it holds the same already; 0 or ENOMEM (then *slot stays).
int uppp_set_string(char **slot, const char *text, size_t max);

int uppp_add_dest_profile(struct ifl_t *ifl, struct iff_t *iff, const uint8_t *profile, size_t length);
void uppp_del_dest_profile(struct ifl_t *ifl);

// Opaque stores: *store is the slot array (made on first use).
int uppp_opaque_set_tlv(void ***store, const uint8_t *record, size_t avail, int slots);
int uppp_opaque_clear_tlv(void **store, int type, int slots);
void uppp_opaque_free(void ***store, int slots);
const struct uppp_opaque_hdr *uppp_opaque_get(void **store, int type, int slots);

// A family's store of NCP records, hung off the family by the PPP code.
void ***uppp_iff_store(struct iff_t *iff);

void uppp_ncp_set_state(struct ifl_t *ifl, uint8_t family, uint8_t state, uint16_t protocol);
void uppp_tcc_ncp_set_unconfig(struct iff_t *iff, int ignored, uint32_t high);
bool uppp_iff_is_ncp_present(const struct iff_t *iff);
bool uppp_iff_info_present(struct ifl_t *ifl);
void uppp_iff_cleanup(struct iff_t *iff);

// Control packets between the links and the daemons, keepalives and link
// state (if_uppp_cp.cc, if_uppp_ka.cc).
inline constexpr uint16_t PPP_LCP = 0xc021;
inline constexpr uint16_t PPP_PAP = 0xc023;
inline constexpr uint16_t PPP_CHAP = 0xc223;
inline constexpr uint16_t PPP_BCP = 0x8031;
inline constexpr uint8_t LCP_TERM_REQ = 5;
inline constexpr uint8_t LCP_ECHO_REQ = 9;
inline constexpr uint8_t LCP_ECHO_REPLY = 10;
inline constexpr int UPPP_CP_MAX_FRAME = 196;       // a control frame, link header included

// Unit flags this code reads or drives.
inline constexpr uint32_t UPPP_IFL_HARDDOWN = 0x1, UPPP_IFL_DOWN = 0x2, UPPP_IFL_LINKDOWN = 0x8;
inline constexpr uint32_t UPPP_IFL_CCC_DOWN = 0x1000;
// A translational cross-connect unit's status from the point-change
// download: down sets the unit's cross-connect-down flag and tells the
// peer; up clears it. Nothing while the device or the unit is down.
void uppp_ifl_ccc_status_change(struct ifd_t *ifd, struct ifl_t *ifl, uint32_t down);
inline constexpr uint32_t UPPP_IFL_TCC_DOWN = 0x1000;
inline constexpr uint32_t UPPP_IFL_ACFC = 0x200000, UPPP_IFL_PFC = 0x400000;
inline constexpr uint32_t UPPP_IFL_LOOPED = 0x2000000;
inline constexpr uint32_t UPPP_DELETING = 0xc00;    // unit or device being deleted
// Device flags: 0x4 suspends keepalives.
inline constexpr uint32_t UPPP_IFD_KA_SUSPEND = 0x4;
// distka flags
inline constexpr uint8_t UPPP_DISTKA = 0x02, UPPP_DISTKA_INLINE = 0x04, UPPP_DISTKA_START = 0x08;
inline constexpr uint16_t UPPP_KA_FAILED = 0xffff;  // ka_missed of a failed link

// Kinds whose link state lives on the unit (ATM, Frame Relay, PPPoE), not on a serial device.
inline bool uppp_state_on_unit(const struct ifl_t *ifl)
{
	switch (ifl->ifl_encaps) {
	case UPPP_ENCAPS_ATM_VCMUX:
	case UPPP_ENCAPS_ATM_LLC:
	case UPPP_ENCAPS_FR:
	case UPPP_ENCAPS_ATM_LLC_NLPID:
	case UPPP_ENCAPS_PPPOE:
		return true;
	default:
		return false;
	}
}

inline bool uppp_distka(const struct uppp_ifl *u) { return (u->distka_flags & (UPPP_DISTKA | UPPP_DISTKA_INLINE)) != 0; }

// The hand-off counters, in order.
enum {
	UPPP_ST_NOT_READY, UPPP_ST_UNSUPPORTED, UPPP_ST_RUNT, UPPP_ST_WRONG_STATE, UPPP_ST_ECHO_REPLIES,
	UPPP_ST_ECHO_ANSWERED, UPPP_ST_CHAP_DROP, UPPP_ST_PAP_DROP, UPPP_ST_IPCP_DROP, UPPP_ST_IPV6CP_DROP,
	UPPP_ST_BCP_DROP, UPPP_ST_MPLSCP_DROP, UPPP_ST_OSINLCP_DROP, UPPP_ST_KA_TIMER, UPPP_ST_PEER_MSG,
	UPPP_NSTATS
};
struct uppp_proto_stats_t {
	uint32_t c[UPPP_NSTATS];
};
extern struct uppp_proto_stats_t uppp_proto_stats;
extern int ppp_ka_paranoid;
extern int ppp_dist_ka;

// The daemons' notices on raw protocol 22 (host order; the gaps carry the
// daemon's own data).
inline constexpr uint16_t WPPP_LCP_OPENED = 0xf001, WPPP_STATE = 0xf002, WPPP_STATE_ONLY = 0xf003;
struct __attribute__((packed)) wppp_lcp_opened {
	uint16_t type;
	uint8_t unread1[18];
	uint32_t local_magic;
	uint32_t peer_magic;
	uint32_t lcp_mru;
	uint8_t unread2[4];
};
static_assert(sizeof(struct wppp_lcp_opened) == 36);
inline constexpr uint32_t WPPP_IFL_MASK = 0x2600009;
inline constexpr uint64_t WPPP_IFF_MASK = 0x04;    // a family's hard down
struct __attribute__((packed)) wppp_state {
	uint16_t type;
	uint8_t unread1[10];
	uint32_t ifl_flags;
	uint32_t ifl_mask;
	uint8_t unread2[32];
	uint32_t lcp_state;
	uint64_t iff_flags;
	uint64_t iff_mask;
	uint8_t af;
	uint8_t unread3;
	uint8_t lcp_present;
	uint8_t unread4;
	uint32_t ncp_state;
	uint32_t auth_method;
	uint32_t auth_state;
};
static_assert(sizeof(struct wppp_state) == 88);

bool is_ifl_supported_in_wpppd(struct ifl_t *ifl);
uint32_t uppp_get_mru(struct ifl_t *ifl);
uint32_t calculate_ppp_mtu(struct ifl_t *ifl, uint32_t lower_mru);
void uppp_setfam_mtu(struct ifl_t *ifl, struct iff_t *iff);

// A control packet received on a PPP unit (the frame from its protocol
// field on, rcvidx set); always consumed.
int uppp_ifl_sendto_daemon(struct ifl_t *ifl, struct mbuf *m);
struct socket;
int uppp_proto_output(struct mbuf *m, struct socket *so);
int wppp_proto_output(struct mbuf *m, struct socket *so);
// One control packet out: length bytes at data, or the chain (consumed).
int uppp_cp_send(struct ifl_t *ifl, uint16_t protocol, uint8_t code, uint8_t id, uint32_t length, const void *data,
    struct mbuf *chain);

// Keepalives and link state.
struct uppp_ka_params {
	uint16_t interval;
	uint8_t up_count;
	uint8_t down_count;
};
void uppp_ifl_distka_calculate_flags(struct ifl_t *ifl);
int uppp_ifl_distka_notify_pfe(struct ifl_t *ifl, int op);
void uppp_ifl_start_keepalives(struct ifl_t *ifl);
void uppp_ifl_stop_keepalives(struct ifl_t *ifl);
void uppp_ifl_keepalive_config(struct ifl_t *ifl, const struct uppp_ka_params *params, bool *changed,
    bool *down_changed);
int uppp_ifl_add(struct ifl_t *ifl, uint32_t flags, const struct uppp_ka_params *params);
void uppp_ifl_handle_keepalives(struct ifl_t *ifl);
uint32_t uppp_ifl_reset_ka(struct ifl_t *ifl, struct ifd_t *ifd, uint32_t what);
void uppp_ifl_set_linkup(struct ifl_t *ifl, int up, int ka_failed);
void uppp_ifl_reset_ka_state(struct ifl_t *ifl);
int uppp_ifl_handle_flags(struct ifl_t *ifl, uint32_t mask, uint32_t flags);
void uppp_ifl_change_flags(struct ifl_t *ifl, uint32_t flags, uint32_t *changed);
bool uppp_ifl_lcp_no_term_req(struct ifl_t *ifl, bool deleting);
void uppp_ifl_change_callback(struct ifl_t *ifl, uint32_t new_flags, uint32_t dev_flags, int device_change);
void uppp_ifl_delete(struct ifl_t *ifl);
int uppp_link_op(struct ifl_t *ifl, int op);
// Switchover of a session to the unit's redundant partner.
bool uppp_ifl_can_switchover(struct ifl_t *ifl, struct ifl_t *redundant);
void uppp_ifl_perform_switchover(struct ifl_t *ifl, struct ifl_t *redundant);
void uppp_linkstate_op(struct ifl_t *ifl, int down);

// The daemon's state records (item 147) of unit requests: applied on add,
// and on change when the request is a point change or this engine mirrors
// a master; the change bits they cause (0x01 unit flags, 0x10 state) are
// gathered in flags.
struct if_info_item;
struct ifd_req;
struct ifl_req;
int uppp_change_tlvs(struct ifl_t *ifl, struct iff_t *iff, uint32_t count, const struct if_info_item *items,
    uint32_t *flags);
bool uppp_has_items(const struct ifd_req *req);
int uppp_ifl_add_handle_tlvs(struct ifl_t *ifl, const struct ifd_req *req);
int uppp_ifl_change(struct ifl_t *ifl, const struct ifd_req *req, const struct ifl_req *lreq, uint32_t *flags);
// The same for a family request (selectors 8 to 16: NCP states, the
// family's hard-down bit, the peer's addresses): on add whenever the
// request carries records; on change (after EINVAL for a family without
// NCP state) when it is a point change or this engine mirrors a master,
// *flags then the changes made (0 none).
struct iff_req;
int uppp_iff_add_handle_tlvs(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *req);
// What a refused add's records left on the family before it goes: the
// peer addresses they added and the family's NCP state.
void uppp_iff_add_undo(struct ifl_t *ifl, struct iff_t *iff);
int uppp_iff_change(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *req, uint32_t *flags);
// A family's NCP records as item 147 of a full family reply (builder kind
// IFF_INFO_ITEMS); nothing for a delete or a family without NCP state.
struct iff_info_builder;
int uppp_iff_info(int op, struct iff_t *iff, struct iff_info_builder *b);
// The unit's PPP state in its information reply (a device's unit items).
int uppp_ifl_info(int op, struct ifl_t *ifl, struct iff_info_builder *b);
// A family point change's records: EINVAL on a unit that is not PPP.
// One PPP item (147) of a unit's point change: its records applied, then
// the keepalives follow; EINVAL for a unit that is no PPP unit.
int uppp_ifl_pointchange_tlv(struct ifl_t *ifl, const struct if_info_item *item, uint32_t *flags);
int uppp_iff_pointchange_tlv(struct ifl_t *ifl, struct iff_t *iff, const struct if_info_item *items, uint32_t nitems,
    uint32_t *flags);
// The unit's configured options (item 185) and CHAP options (item 143) of
// a unit request, in the routing socket's decoded form; EOPNOTSUPP for a
// unit that is not PPP, EINVAL for a list longer than it says or an item
// in another form, ENOMEM with the earlier options left whole.
struct if_ppp_options_rec;
struct if_ppp_chap_options_msg_rec;
int uppp_ifl_ppp_options_tlv(struct ifl_t *ifl, const struct if_ppp_options_rec *o);
int uppp_handle_chap_options(struct ifl_t *ifl, const struct if_ppp_chap_options_msg_rec *c);
int uppp_ifl_options_items(struct ifl_t *ifl, const struct ifd_req *req);

#endif
