#ifndef _NET_IF_STARTUP_H_
#define _NET_IF_STARTUP_H_

// Interface start-up: the purge process of pending container next hops,
// its statistics and knobs, and the start-up tables it owns.
//
// Locks: the purge state is guarded by Giant (the purge process holds it
// while it works); the request word is set by the sysctl and cleared only
// by the process.
#include "sys/net/tree/itable.h"
#include "sys/sys/types.h"

// Records of container next hops whose parent this engine has not made
// yet, keyed by the parent's next-hop index (M_DEVBUF records). The
// container code fills it; the purge process empties it on request.
extern struct itable32 *rnh_cont_pend_table;
// The occupied child slots of a pending record; registered by the
// container code (none: 0 children).
extern uint32_t (*rnh_cont_pend_children)(const void *record);

struct purge_pend_stats {
	int64_t start;                     // uptime seconds
	int64_t end;
	uint32_t entries;
	uint32_t children;
};
inline constexpr uint32_t PURGE_STATS_ENTRIES = 50;
extern struct purge_pend_stats purge_pend_table_stats[PURGE_STATS_ENTRIES];
extern uint32_t purge_pend_table_stats_index;
extern uint32_t tot_purge_pend_tbl_entries;
extern uint32_t tot_purge_pend_child_nhs;

extern uint32_t purge_initiation_request;
extern uint32_t kern_pir_max_ticks_to_run;
extern uint32_t kern_pir_seconds_to_sleep;
extern uint32_t total_kern_pir_enforced_sleeps;
extern uint32_t total_kern_pir_purges_processed;
extern uint32_t total_kern_pir_purged_rnh_cont_pend_table_entries;

void rnh_cont_pend_table_init(void);
void kern_pir_main(void);
// One pass over the pending table; sets *enforce_sleep when the tick
// budget since start_tick ran out. Returns the entries removed.
uint32_t kern_pir_purge_pass(int start_tick, bool *enforce_sleep);

extern int rt_pfe_transit_host;


#endif

// Redundancy state of a unit with a redundant partner.
struct ifd_t;
struct ifl_t;
inline constexpr uint32_t IFL_REDUNDANCY_STANDBY = 2;
inline constexpr uint32_t IFL_SWITCHOVER_ACTIVE_WAIT = 3;
int ifl_alloc_redundancy_state(struct ifl_t *ifl);
void ifl_free_redundancy_state(struct ifl_t *ifl);
bool ifl_redundancy_is_active(const struct ifl_t *ifl);
struct ifl_t *ifl_get_redundant_ifl(const struct ifl_t *ifl);
uint32_t ifl_redundancy_get_working_status(const struct ifl_t *ifl);
inline constexpr uint32_t IFL_REDUNDANCY_ACTIVE = 1;
void ifl_redundancy_set_state(struct ifl_t *ifl, uint32_t state);
int ifl_redundancy_set_partner(struct ifl_t *ifl, const char *ifd_name, uint32_t unit,
    uint32_t state, uint32_t working_status);
void ifl_redundancy_start_active_wait_timer(struct ifl_t *ifl);
void ifl_redundancy_stop_active_wait_timer(struct ifl_t *ifl);
void ifl_redundancy_deactivate_active_wait_timer(struct ifl_t *ifl);
void ifl_redundancy_active_timeout(void *ifl);
bool ifl_redundancy_timer_pending(const struct ifl_t *ifl);
// Where a switchover status goes, by the unit's link type (4 multilink
// PPP, 2 Frame Relay); filled by the link encapsulations, no-ops until then.
struct ifl_redundancy_ops {
	void (*mlppp_switchover_status)(struct ifl_t *, uint32_t status);
	void (*mlfr_switchover_status)(struct ifl_t *, uint32_t status);
};
extern struct ifl_redundancy_ops ifl_redundancy_hooks;
