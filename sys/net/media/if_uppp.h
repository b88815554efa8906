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

#endif
