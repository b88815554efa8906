#ifndef _NETDDOS_DDOS_H_
#define _NETDDOS_DDOS_H_

// DDoS protection of host-bound packets: the two-level protocol catalogue,
// the per-protocol records, the policers of the packets the engines punt and
// the violation states. The records are allocated once at start-up and never
// freed; the packet path, the maintenance thread and the daemons' handlers
// share them without a lock (only the event queue has one).
#include "sys/sys/malloc.h"
#include "sys/sys/queue.h"
#include "sys/sys/types.h"

MALLOC_DECLARE(M_DDOS);

struct mbuf;
struct proc;

inline constexpr int DDOS_MAX_PROTOCOLS = 256;
inline constexpr int DDOS_DFLT_GROUPS = 97;
inline constexpr int DDOS_DFLT_PROTOCOLS = 209;
inline constexpr uint16_t DDOS_DFLT_RECOVER = 300;
inline constexpr uint8_t DDOS_PRI_LOW = 0, DDOS_PRI_MEDIUM = 1, DDOS_PRI_HIGH = 2;
inline constexpr int DDOS_FPC_SCALES = 4;
inline constexpr int DDOS_FD_MODES = 8;
inline constexpr int DDOS_FD_DFLT_VALUES = 5;
inline constexpr uint16_t DDOS_SRC_RE = 0xffff;   // violation source: the routing engine
inline constexpr uint16_t DDOS_ALL_PROTOCOLS = 0x101;

// Group flags.
inline constexpr uint32_t DDOS_GROUP_UNSUPPORTED = 0x10000000;

// Policer flags.
inline constexpr uint32_t DDOS_PF_OFF = 0x2;
inline constexpr uint32_t DDOS_PF_MAINTAIN = 0x8 | 0x10 | 0x20;
inline constexpr uint32_t DDOS_PF_MEASURE = 0x40;
inline constexpr uint32_t DDOS_PF_NO_AGGR = 0x80;
inline constexpr uint32_t DDOS_PF_CLEAR = 0x8000;

// Instance and system-wide states.
inline constexpr uint32_t DDOS_ST_VALID = 0x1;
inline constexpr uint32_t DDOS_ST_VIOLATED = 0x2;   // at some time
inline constexpr uint32_t DDOS_ST_VIOLATING = 0x4;  // now
inline constexpr uint32_t DDOS_ST_RATE_VALID = 0x20000;
inline constexpr uint32_t DDOS_ST_RATE_BASE = 0x40000;
inline constexpr uint32_t DDOS_ST_ACTIVE = 0xf0000000;   // countdown of maintenance visits
inline constexpr int DDOS_ST_ACTIVE_SHIFT = 28;

// Violation changes.
inline constexpr uint16_t DDOS_CHG_NONE = 0;
inline constexpr uint16_t DDOS_CHG_START = 1;
inline constexpr uint16_t DDOS_CHG_FIRST = 0x100;
inline constexpr uint16_t DDOS_CHG_END = 2;
inline constexpr uint16_t DDOS_CHG_FORCED_END = 3;
inline constexpr uint16_t DDOS_CHG_PERSIST = 4;

// Scopes of clears and ranges; what to clear.
inline constexpr int DDOS_SCOPE_ALL = 2, DDOS_SCOPE_GROUP = 3, DDOS_SCOPE_PROTO = 4;
inline constexpr int DDOS_CLR_STATS = 0x4, DDOS_CLR_ALL = 0x8;

// Platform property bits (platform_props::ddos_flags).
inline constexpr uint8_t WPF_DDOS_PRESENT = 0x2;
inline constexpr uint8_t WPF_DDOS_ONE_PEER_SLOT = 0x4;

struct ddos_proto_dflt_t {
	const char *short_name;
	const char *name;
	const char *desc;
	uint16_t proto_id;
	uint32_t dd_rate;                 // packets per second
	uint32_t dd_burst;                // packets
	uint8_t dd_priority;
	uint32_t dd_flags;
	uint16_t dd_recover_time;         // seconds
	uint16_t dd_aux_value_1, dd_aux_value_2;
	uint16_t dd_aux_time_1, dd_aux_time_2, dd_aux_time_3;
};

struct ddos_group_t {
	const char *name;
	const char *display_name;
	const char *desc;
	uint16_t group_id;
	uint16_t count;                // protocols, the aggregate included
	uint16_t first;                // first flat index, written at start-up
	uint8_t flow_type;
	uint8_t flow_key_format;
	uint32_t flags;
	const ddos_proto_dflt_t *protocols;
};

struct ddos_fpc_policer_cfg_t {
	uint32_t dpf_cfg;                     // settings a daemon configured
	uint32_t dpf_flags;                   // DDOS_PF_OFF: off on this FPC
	uint8_t dpf_scale[DDOS_FPC_SCALES];   // percent
	void *dpf_pending;                    // its per-FPC update while the chain holds it
};

struct ddos_policer_cfg_t {
	const char *name;
	void *dp_ifstate;
	uint8_t configured;            // a daemon set it (until a delete or a reset)
	uint32_t dp_cfg;               // parameters a daemon configured
	uint16_t dp_proto_id;
	uint32_t dp_flags;
	uint16_t index;
	uint8_t dp_priority;
	uint32_t dp_rate;
	uint32_t dp_burst;
	uint64_t dp_recover_time;
	uint8_t dp_options[DDOS_FD_MODES];
	uint32_t dp_aux_value_1, dp_aux_value_2, dp_aux_value_3;
	uint64_t dp_aux_time_1, dp_aux_time_2, dp_aux_time_3;
	const ddos_proto_dflt_t *dp_defaults;
	struct ddos_fpc_policer_cfg_t *dp_fpc;   // one per FPC
};

struct ddos_fpc_stats_t {
	uint32_t dfs_epoch;            // the engine's counter instance
	uint32_t dfs_seq;
	uint32_t dfs_state;
	uint32_t dfs_viol_start, dfs_viol_last, dfs_viol_count;
	uint64_t dfs_counter[5];   // received, dropped, by its own policer, at the other level, fifth
	uint32_t dfs_rate, dfs_rate_max;
};

struct ddos_protocol_state {
	struct ddos_policer_cfg_t *dps_policer;
	uint16_t rate_mant;
	int8_t rate_exp;
	uint32_t dps_credits;               // 1/4096 packet
	uint32_t burst_limit;          // burst x 4096
	int64_t last_update;           // DDoS time
	void *dps_pstates_ifstate;
	// System-wide summary of every instance.
	uint16_t dps_sys_viol_instances;
	uint16_t dps_sys_viol_first;
	uint32_t dps_sys_state;
	int32_t dps_sys_viol_start, dps_sys_viol_last;
	uint32_t dps_sys_viol_count;
	// FPC totals.
	uint64_t dps_sys_received, dps_sys_dropped;
	uint32_t dps_sys_rate, dps_sys_rate_max;
	uint64_t dps_rate_acc;         // one refresh's sum of the FPCs' rates
	// The routing engine's own policer.
	uint32_t dps_re_state;
	uint32_t dps_re_viol_start, dps_re_viol_last, dps_re_viol_count;
	uint64_t dps_re_passed, dps_re_dropped, dps_re_counter_3;
	uint32_t dps_re_rate, dps_re_rate_max, base_count;
	uint64_t measure_time;
	uint64_t dps_re_arrived, arrivals_base;
	uint32_t dps_re_arrival_rate, dps_re_arrival_rate_max;
	struct ddos_fpc_stats_t *dps_fpc_stats;   // one per FPC
	struct ddos_protocol_state *dps_aggregate;     // null for the group's aggregate
};

struct ddos_glbctrl_dflt_t {
	uint32_t state;
	uint32_t value[2];
};

struct ddos_glbctrl_t {
	void *dgc_ifstate;
	uint32_t dgc_cfg;              // settings a daemon configured
	uint32_t dgc_flags;            // DDOS_GLB_ENABLED; bits 1 and 2 for the FPCs
	uint32_t dgc_value_1, dgc_value_2;
	const ddos_glbctrl_dflt_t *dgc_defaults;
};
inline constexpr uint32_t DDOS_GLB_ENABLED = 0x1;

struct ddos_gstates_t {
	void *dgs_ifstate;
	uint8_t deleted;               // a daemon deleted it; the engine's counts go on
	uint32_t dgs_flags;
	uint32_t dgs_stale_replies;        // statistics records refused as stale
	uint32_t dgs_viol_protocols;       // protocols now in violation
	uint32_t dgs_viol_protocols_ever;  // protocols violated at some time
	uint32_t dgs_viol_events;          // violation starts
	uint32_t dgs_fpc[];                // DDOS_GS_FPC_*
};
inline constexpr uint32_t DDOS_GS_FPC_ENABLED = 0x1;
inline constexpr uint32_t DDOS_GS_FPC_HAS_STATS = 0x2;

// One violation report, as the daemons' listeners get it.
struct ddos_violation_report {
	uint16_t proto_id;
	uint16_t source;               // FPC index or DDOS_SRC_RE
	uint32_t state;                // 4 on a start, else 0
	uint32_t rate;
	uint32_t viol_start, viol_last, viol_count;
};

struct ddos_event_t {
	TAILQ_ENTRY(ddos_event_t) link;
	uint8_t kind;                  // DDOS_EV_VIOLATION
	uint16_t change;
	struct ddos_violation_report report;
};
inline constexpr uint8_t DDOS_EV_VIOLATION = 0;

// What the routing-socket side does with the records: the ifstate glue of
// type 51 and the violation reports. No-ops until it registers.
struct ddos_rts_ops {
	void (*pstates_attach)(struct ddos_protocol_state *);
	void (*pstates_change)(struct ddos_protocol_state *);
	void (*gstates_attach)(struct ddos_gstates_t *);
	void (*gstates_change)(struct ddos_gstates_t *);
	int (*report_violation)(const struct ddos_violation_report *, uint16_t change);
};
extern struct ddos_rts_ops ddos_rts;
void ddos_rts_ops_register(const struct ddos_rts_ops *ops);

// The catalogue.
extern ddos_group_t ddos_group_table_default[DDOS_DFLT_GROUPS];
extern ddos_group_t *ddos_group_table;
extern uint16_t num_ddos_protocol_groups, ddos_group_table_size, num_ddos_protocols;
extern const ddos_proto_dflt_t ddos_ptable_host[], ddos_ptable_rslv[], ddos_ptable_dhcpv4[], ddos_ptable_icmp[];
extern const ddos_proto_dflt_t ddos_ptable_ipv4_uncls[], ddos_ptable_ipv6_uncls[];
extern const char *const ddos_scfd_aggr_levels[3];
extern const char *const ddos_scfd_op_modes[3][3];
extern const char *const ddos_scfd_ctrl_modes[3][3];

// The records.
extern struct ddos_protocol_state *ddos_policers[DDOS_MAX_PROTOCOLS];
extern struct ddos_protocol_state *ddos_policer_live_state;
extern struct ddos_fpc_stats_t *ddos_policer_stats;
extern struct ddos_policer_cfg_t *ddos_policer_cnf;
extern struct ddos_glbctrl_t *ddos_global_ctrl;
extern const struct ddos_glbctrl_dflt_t ddos_global_ctrl_dflt;
extern struct ddos_gstates_t *ddos_global_states;
extern uint8_t ddos_re_is_ddos_on, ddos_pfe_is_ddos_on, already_init_ddos_policers;
extern uint64_t ddos_err_proto_invalid;
extern unsigned long ddos_kern_debug_flags;   // 0x1 state machine, 0x2 statistics

// Accessors (ids and indexes 16-bit).
void ddos_set_platform_group_table(ddos_group_t *table, uint16_t size, uint16_t count);
uint16_t ddos_assign_protocol_group_range(void);
uint16_t ddos_get_num_protocols(void);
uint32_t ddos_get_num_fpcs(void);
int ddos_get_protocol_index(uint16_t id, uint16_t *index);
struct ddos_protocol_state *ddos_get_protocol_state(uint16_t id);
struct ddos_policer_cfg_t *ddos_get_policer(uint16_t id);
struct ddos_protocol_state *ddos_get_protocol_state_by_index(uint16_t index);
int ddos_get_proto_id_from_index(uint16_t index, uint16_t *id);
uint16_t ddos_get_group_index_range(uint16_t group, uint16_t *first, uint16_t *end, uint32_t *flags);
uint16_t ddos_get_group_id_range(uint16_t group, uint16_t *first, uint16_t *end, uint32_t *flags);
uint16_t ddos_get_index_range(uint16_t id, int scope, uint16_t *first, uint16_t *end);
int ddos_group_is_supported(uint16_t group);
int ddos_is_proto_supported(uint16_t id);
int ddos_get_group_flags(uint16_t group, uint32_t *flags);
int ddos_set_group_flags(uint16_t group, uint32_t bits, int set);
int ddos_get_flow_type(uint16_t id, uint8_t *type);
uint8_t ddos_get_flow_key_format(uint16_t id);
const char *ddos_get_group_name(uint16_t id, int display);
const char *ddos_get_proto_name(uint16_t id, int display);
const char *ddos_form_full_proto_name(uint16_t id);
int ddos_get_group_params(uint16_t group, char *name, char *display, char *desc, uint16_t *group_id,
    uint32_t *flags, uint16_t *count);
const char *ddos_get_scfd_aggr_level_name(int level);
const char *ddos_get_scfd_op_mode_name(int mode, int form);
const char *ddos_get_scfd_ctrl_mode_name(int mode, int form);
void ddos_rate_converter(uint32_t rate, uint16_t *mant, int8_t *exp);
void ddos_policer_reset_params(struct ddos_protocol_state *s);
void ddos_setup_global_ctrl(void);
uint32_t ddos_reset_global_ctrl(void);
uint16_t ddos_fpc_index_to_peer_slot(uint16_t fpc);
struct pfe_peer_t;
uint16_t ddos_pfe_peer_to_fpc_index(const struct pfe_peer_t *peer);
int ddos_platform_has(uint8_t bit);

// Policing (the TTP input's TLV 2).
int64_t ddos_time_now(void);
void ddos_init_policer_values(void *);
void ddos_setup_policer(uint16_t index, const ddos_proto_dflt_t *dflt, struct ddos_protocol_state *s);
int ddos_process_ttp_rcv(const uint8_t *value, int length, struct mbuf *m);
int ddos_police_packet(uint16_t id);
int ddos_policer_kern(struct ddos_protocol_state *s, struct ddos_protocol_state *other, int64_t now,
    uint32_t seconds, int level);
struct ddos_protocol_state *ddos_setup_policer_burst(uint16_t id);
struct ddos_protocol_state *ddos_setup_policer_rate(uint16_t id);
void ddos_set_rate_measure(uint16_t id, int on);

// Violation states and the maintenance thread.
void ddos_maintenance_thread_init(void);
void ddos_update_sys_wide_states(struct ddos_protocol_state *s, uint16_t source, uint32_t flags, int32_t start,
    int32_t last, uint16_t change, uint32_t increment);
void ddos_update_re_states_change(struct ddos_protocol_state *s, uint16_t change);
int ddos_req_event_policer_violation(struct ddos_protocol_state *s, uint16_t source, uint16_t change);
void ddos_queue_event(struct ddos_event_t *ev);
int ddos_process_event_queue(void);
int ddos_process_one_event(struct ddos_event_t *ev);
void ddos_release_event(struct ddos_event_t *ev);
void ddos_maintain_one_batch_protocols(void);
void ddos_maintain_protocol(struct ddos_protocol_state *s, int64_t now);
void ddos_rehab_one_batch_protocols(void);
void ddos_rehab_protocol(struct ddos_protocol_state *s, uint32_t now_seconds);
void ddos_clear_stats(uint16_t id, int scope, int what);
// Clears here, then tells the engines to clear theirs (type 44, subtype 8);
// always 0.
int ddos_clear_protocol_stats(uint16_t id, int what, int scope);
void ddos_clear_stats_range(uint16_t first, uint16_t end, int what);
void ddos_fpc_set_has_stats(uint16_t fpc);
// The engines' statistics and violation messages (type 44); the
// message's header in host order, its body as received.
int rt_pfe_ddos_msg_handler(const uint8_t *msg, int slot);

// Control messages to the engines (peer type 10, subtype 50).
int ddos_build_send_pfe_peer_msg(struct pfe_peer_t *peer, uint16_t kind, uint32_t length, const void *data);
int ddos_send_pfe_message(uint16_t kind, uint32_t length, const void *data);
int ddos_send_pfe_switch(uint32_t which, int on);
int ddos_send_pfe_policer_param(uint16_t id, uint32_t change);

// The debug sysctl tree: the stem from start-up, the rest while
// ddos.debug is on.
struct sysctl_oid;
struct sysctl_req;
int ddos_get_sysctl_on_off_state(struct sysctl_oid *oidp, struct sysctl_req *req, uint8_t *old_value,
    uint8_t *new_value, int *valid, uint8_t current);
void ddos_sysctl_load_stem(void);
void ddos_sysctl_load(void);
void ddos_sysctl_unload(void);
extern uint8_t ddos_re_is_debug_on, ddos_measure_rate;
extern unsigned int ddos_measure_interval;

extern uint32_t stats_last_update;
extern uint16_t stats_request_pending;

extern uint16_t maintain_proto_index, rehab_proto_index;
extern int ddos_kthread_control;
extern struct proc *ddos_proc_p;

#endif
