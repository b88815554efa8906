#ifndef _NET_IF_802_3AD_H_
#define _NET_IF_802_3AD_H_

// Slow protocols of aggregated-Ethernet member ports: the LACPDU and
// Marker PDU layouts, the member records with their LACP state and
// counters, the LACP input queue and its software interrupt, the Marker
// responder, the LACP machines and the transmit paths.
//
// The bundle side (which port is a member of which bundle, what the bundle
// does when a member's ability to carry traffic changes) belongs to the
// aggregated-Ethernet media code; it fills i802_3ad_hooks.
//
// Locks: the input queue has its mutex; everything else runs under Giant
// (the software interrupt is a Giant handler, the timers are not MP-safe).
#include "sys/sys/types.h"

struct mbuf;
struct ifd_t;
struct ifl_t;
struct callout;

inline constexpr uint8_t I802_SLOW_PROTOCOLS_MULTICAST_ADDR[6] = { 0x01, 0x80, 0xC2, 0x00, 0x00, 0x02 };
inline constexpr uint8_t SLOW_SUBTYPE_LACP = 1, SLOW_SUBTYPE_MARKER = 2;
inline constexpr uint32_t LACP_MAX_LINKS = 64;

// A LACPDU from its subtype octet; multi-octet fields big-endian.
struct __attribute__((packed)) lacp_pdu_info {
	uint8_t tlv_type;
	uint8_t info_len;
	uint8_t sys_priority[2];
	uint8_t system[6];
	uint8_t key[2];
	uint8_t port_priority[2];
	uint8_t port[2];
	uint8_t state;
	uint8_t reserved[3];
};
static_assert(sizeof(struct lacp_pdu_info) == 20);
struct __attribute__((packed)) lacp_pdu {
	uint8_t subtype;
	uint8_t version;
	struct lacp_pdu_info actor;
	struct lacp_pdu_info partner;
	uint8_t collector_tlv_type;
	uint8_t collector_info_len;
	uint8_t collector_max_delay[2];
	uint8_t collector_reserved[12];
	uint8_t terminator_tlv_type;
	uint8_t terminator_len;
	uint8_t reserved[50];
};
static_assert(sizeof(struct lacp_pdu) == 110);
static_assert(__builtin_offsetof(struct lacp_pdu, partner) == 22);
static_assert(__builtin_offsetof(struct lacp_pdu, collector_tlv_type) == 42);
static_assert(__builtin_offsetof(struct lacp_pdu, terminator_tlv_type) == 58);

// A Marker PDU from its subtype octet: only the TLV header is read or
// rewritten, the rest goes back as it came.
struct __attribute__((packed)) marker_pdu {
	uint8_t subtype;
	uint8_t version;
	uint8_t tlv_type;      // 1 information, 2 response
	uint8_t info_len;      // 16
	uint8_t rest[106];
};
static_assert(sizeof(struct marker_pdu) == 110);
inline constexpr uint8_t MARKER_TLV_INFO = 1, MARKER_TLV_RESPONSE = 2, MARKER_INFO_LEN = 16;

inline constexpr uint32_t SLOW_FRAME_LEN = 14 + sizeof(struct lacp_pdu);          // 124
inline constexpr uint32_t SLOW_FRAME_LEN_TAGGED = 18 + sizeof(struct lacp_pdu);   // 128

// Actor and partner state bits.
inline constexpr uint8_t LACP_STATE_ACTIVITY = 0x01, LACP_STATE_TIMEOUT = 0x02, LACP_STATE_AGGREGATION = 0x04,
			 LACP_STATE_SYNC = 0x08, LACP_STATE_COLLECTING = 0x10, LACP_STATE_DISTRIBUTING = 0x20,
			 LACP_STATE_DEFAULTED = 0x40, LACP_STATE_EXPIRED = 0x80;

enum lacp_rx_state { LACP_RX_INITIALIZE, LACP_RX_PORT_DISABLED, LACP_RX_EXPIRED, LACP_RX_LACP_DISABLED,
	LACP_RX_DEFAULTED, LACP_RX_CURRENT };
enum lacp_mux_state { LACP_MUX_DETACHED, LACP_MUX_WAITING, LACP_MUX_ATTACHED, LACP_MUX_COLLECTING_DISTRIBUTING };
enum lacp_xmit_state { LACP_NO_PERIODIC, LACP_FAST_PERIODIC, LACP_SLOW_PERIODIC, LACP_PERIODIC_TX };
inline constexpr uint32_t LACP_SELECTED = 0, LACP_UNSELECTED = 1;

// The bundle's LACP mode and periodic rate.
inline constexpr uint16_t LACP_MODE_OFF = 1, LACP_MODE_ACTIVE = 2, LACP_MODE_PASSIVE = 3;
inline constexpr uint16_t LACP_PERIODIC_FAST = 2, LACP_PERIODIC_SLOW = 3;

// A member's counters, never reset here.
struct agg_cifd_link {
	struct ifd_t *aec_ifd;
	uint32_t lacpdu_rx, marker_rx, marker_resp_rx, unhandled_rx, illegal_rx, lacpdu_tx, marker_tx, marker_resp_tx;
	uint32_t actor_sync_transitions, partner_sync_transitions, partner_changes, partner_mismatches;
	uint8_t lagc_link_flags;   // LAGC_*: the port's link as link protection sees it
};
inline constexpr uint8_t LAGC_DCD_DOWN = 0x01, LAGC_HELD_DOWN = 0x02;

struct lacp_peer_info {
	uint8_t system[6];
	uint16_t system_priority;
	uint16_t key;
	uint16_t port;
	uint16_t port_priority;
	uint8_t state;
};

// Item 113 of a bundle's configuration (host order, as the daemon writes it).
struct __attribute__((packed)) lacp_aggr_options {
	uint16_t mode;
	uint16_t periodic;
	uint16_t trace;
	uint16_t admin_key;
	uint16_t v8;
	uint8_t lacp_link_protection;
	uint8_t b11;
	uint8_t fast_failover;
	uint8_t pad13[7];
	uint16_t v20;
	uint8_t system_id[6];
	uint8_t pad28[18];
	uint16_t v46;
};
static_assert(sizeof(struct lacp_aggr_options) == 48);

// A member's LACP port options: the LACP daemon's report of one member
// (host order, natural alignment); the octets not named are the daemon's.
struct __attribute__((packed)) lacp_port_options {
	uint16_t admin_port;
	uint16_t admin_port_priority;
	uint16_t admin_key;
	uint16_t admin_partner_pin;
	uint16_t flags;
	uint16_t mode;
	uint8_t d12[2];
	uint16_t system_priority;
	uint8_t system_mac[6];
	uint8_t d22[6];
	uint16_t partner_system_priority;
	uint8_t d30[6];
	uint8_t partner_system[6];
	uint8_t d42[2];
	uint16_t partner_key;
	uint8_t d46[10];
	uint16_t partner_port;
	uint8_t d58[2];
	uint16_t partner_port_priority;
	uint8_t d62;
	uint8_t actor_state;
	uint8_t d64;
	uint8_t partner_state;
	uint8_t d66[2];
	uint16_t mux_state;
	uint16_t rx_state;
	uint16_t periodic_state;
	uint8_t d74[2];
	uint32_t lacpdu_rx_delta;
	uint32_t lacpdu_tx_delta;
	uint8_t var[8];
};
static_assert(sizeof(struct lacp_port_options) == 92);
static_assert(__builtin_offsetof(struct lacp_port_options, partner_key) == 44);
static_assert(__builtin_offsetof(struct lacp_port_options, partner_port_priority) == 60);
static_assert(__builtin_offsetof(struct lacp_port_options, mux_state) == 68);
static_assert(__builtin_offsetof(struct lacp_port_options, lacpdu_rx_delta) == 76);
inline constexpr uint16_t LACP_OPT_FORCE = 0x01, LACP_OPT_MIRROR = 0x02, LACP_OPT_CALLER_LINKS = 0x04,
			  LACP_OPT_DELTAS = 0x08, LACP_OPT_PIN = 0x10;

struct ae_cifd_t;

// The bundle side of LACP, one per aggregated-Ethernet bundle device.
struct lacp_aggr {
	struct ifd_t *ifd;
	uint32_t selected_count;
	uint8_t flag;
	uint32_t actor_admin_key, actor_oper_key;
	uint8_t partner_system[6];
	uint32_t partner_system_priority, partner_key;
	struct lacp_aggr_options options;
	struct ae_cifd_t *member[LACP_MAX_LINKS];   // by link index
};

// The link-protection subgroup a member names (set: it names one), its
// state there (0 none, 1 active, 2 backup) and the index of the subgroup
// that counts it (0 none).
struct lp_subgrp_member {
	char name[65];
	uint8_t set, state, index;
};

// A member port's record.
struct ae_cifd_t {
	struct agg_cifd_link *link;
	time_t cd_change_time;   // when LACP last took the member into or out of collecting-distributing
	struct agg_cifd_link link_rec;
	struct lacp_aggr *aggr;
	uint32_t index;
	uint8_t ntt;
	uint16_t actor_admin_key;
	uint8_t actor_admin_state;
	uint16_t actor_oper_port;
	uint16_t actor_oper_port_priority;
	uint16_t actor_oper_key;
	uint8_t actor_oper_state;
	struct lacp_peer_info partner_admin;
	struct lacp_peer_info partner_oper;
	uint32_t port_enabled;
	uint8_t begin;
	uint8_t lacp_enabled;
	uint8_t pdu_received;
	uint8_t ready_to_select;
	uint32_t selected;
	uint8_t attached_once;
	uint8_t periodic_armed;
	uint32_t periodic_time;
	char name[60];
	uint16_t admin_port;
	uint16_t admin_port_priority;
	uint16_t admin_key;
	uint16_t admin_partner_pin;
	uint16_t lacp_trace;
	struct callout *current_while_timer, *periodic_timer, *wait_while_timer;
	uint8_t current_while_expired, periodic_expired, wait_while_expired, timeout_changed_to_long;
	uint32_t armed_as_backup;
	uint32_t rx_state;
	uint32_t mux_state;
	uint32_t periodic_state;
	uint8_t lp_role;
	uint8_t lp_flags;
	uint8_t bfd_state;
	// The member's weight option, reported with its next-hop weights (the
	// bundle's slot 23 sets it; 64 none).
	uint8_t link_index_value;
	int16_t lp_weight;            // the member's weight in its link-protection subgroup
	struct lp_subgrp_member lp_sg;
};
inline constexpr uint8_t AEC_LP_ACTIVE = 0x08, AEC_LP_CD_TO_ATTACHED = 0x10;
inline constexpr uint8_t LACP_LINK_INDEX_NONE = 64;

// What the aggregated-Ethernet code does for the LACP layer; empty slots
// do nothing.
struct i802_3ad_ops {
	// The bundle device's LACP record, or null for no aggregated-Ethernet bundle.
	struct lacp_aggr *(*aggr_of)(struct ifd_t *bundle);
	// The bundle unit of a member unit, or null.
	struct ifl_t *(*bundle_unit_of)(struct ifl_t *member);
	// A member's ability to carry traffic changed: the bundle follows.
	void (*linkstate_ifd_change)(struct ae_cifd_t *port);
	// Whether this routing engine mirrors a master.
	bool (*is_backup)(void);
	// A member left collecting-distributing under fast failover: it is
	// held out (cd_to_attached) until every engine has heard of it.
	void (*fast_failover)(struct ae_cifd_t *port);
	// A member reached collecting-distributing: its bundle's flavour may
	// make it active (redundant Ethernet).
	void (*member_collecting)(struct ae_cifd_t *port);
	// A member the daemon reports detached: true when the flavour has
	// taken it (redundant Ethernet: down already, or held), so that its
	// link-state change is skipped.
	bool (*member_detached)(struct ae_cifd_t *port);
	// The daemon's report of a member entering or leaving
	// collecting-distributing, for links the caller reports: the member's
	// bundle has its composite next hops send themselves again.
	void (*resend_comp_nhs)(struct ae_cifd_t *port);
};
extern struct i802_3ad_ops i802_3ad_hooks;

extern int lacp_in_userspace;     // net.link.ether.lacp.enable_userspace
extern int lacp_max_intr_pkts;    // net.link.ether.lacp.lacp_max_intr_pkts
extern uint32_t Fast_Periodic_Time, Slow_Periodic_Time;
inline constexpr uint32_t Aggregate_Wait_Time = 2;

struct lacp_system_vars_t {
	char mac_text[25];
	uint8_t mac[6];
	uint16_t priority;
	uint16_t collector_delay;
};
extern struct lacp_system_vars_t lacp_system_vars;

void lacp_initialize(void);
// The receive path's entry for ether type 0x8809; consumes the frame.
int i802_3_slow_recv_input(struct mbuf *m);
void lacp_softintr(struct mbuf *);
int lacp_proto_output(struct mbuf *m);
// The raw-interface output slot of protocol 5.
struct socket;
int lacp_pr_output(struct mbuf *m, struct socket *so);
int lacp_xmit_pdu(struct ae_cifd_t *port);
// ESMC PDUs pass whole between the ports and the daemon's raw-interface
// protocol 27; no bundle membership is asked for.
void i802_3ad_recv_esmc_pdu(struct mbuf *m);
int esmc_proto_output(struct mbuf *m);
int esmc_pr_output(struct mbuf *m, struct socket *so);
void dump_lacp_details(const struct ae_cifd_t *port, const struct lacp_pdu *pdu);
// The member record of a receiving unit, or null when it is no member.
struct ae_cifd_t *lacp_member_of(struct ifl_t *rcv);
// The record of a member port in its bundle device, or null.
struct ae_cifd_t *lacp_member_of_port(struct ifd_t *bundle, const struct ifd_t *member);

// Member records. lacp_member_add makes one at a free link index (null
// when none or no memory) with the machines initialised for the mode LACP
// runs in; lacp_member_remove stops and frees it.
struct ae_cifd_t *lacp_member_add(struct lacp_aggr *aggr, struct ifd_t *member);
void lacp_member_remove(struct ae_cifd_t *port);
struct ae_cifd_t *lacp_member_find(struct lacp_aggr *aggr, const struct ifd_t *member);
// The bundle's defaults: LACP off until its options say otherwise.
void lacp_aggr_init(struct lacp_aggr *aggr, struct ifd_t *bundle);

// The machines (kernel LACP).
void lacp_init(struct ae_cifd_t *port);
int lacp_state_init(const char *name, struct lacp_aggr *aggr, struct ae_cifd_t *port);
void lacp_state_init_userspace(struct ae_cifd_t *port);
void lacp_cleanup(struct ae_cifd_t *port);
// A record its bundle keeps after the member left: out of the selection,
// its machines stopped, naming no device.
void lacp_member_park(struct ae_cifd_t *port);
void lacp_process_lacpdu_receive_event(struct ae_cifd_t *port, const struct lacp_pdu *pdu);
void lacp_process_port_event(struct ae_cifd_t *port);
void lacp_process_aggr_event(struct ae_cifd_t *port, const struct lacp_aggr_options *options);
void lacp_state_machines_all(struct ae_cifd_t *port, const struct lacp_pdu *pdu);
void lacp_linkstate_ifd_change(struct ae_cifd_t *port);
// A bundle's LACP options changed (item 113).
void lacp_aggr_options_change(struct lacp_aggr *aggr, const struct lacp_aggr_options *o);
// The LACP daemon's report of a member (user-space LACP).
void lacp_update_state_userspace(struct lacp_aggr *aggr, struct ae_cifd_t *port, const struct lacp_port_options *o);
// A backup's mirror of the master's report of a member (the member's
// port options as the master took them).
void lacp_update_slave_state(struct lacp_aggr *aggr, struct ae_cifd_t *port, const struct lacp_port_options *o);
// Whether the member's LACP lets it carry traffic.
bool lacp_port_may_carry(const struct ae_cifd_t *port);

#endif
