#ifndef _NETPFE_IF_PFE_AE_LP_H_
#define _NETPFE_IF_PFE_AE_LP_H_

// Link protection of aggregated-Ethernet bundles: a primary and a backup
// member of which one is active (the pair machine), or two subgroups of
// members of which one is active (the subgroup selection). Members that
// are not active get the bundle's backup treatment.
//
// Locks: Giant (the interface model); the active timer's expiry runs from
// the callout thread under it.
#include "sys/sys/types.h"

struct ifd_t;
struct ae_cifd_t;
struct agg_parent_options_rec;

inline constexpr uint8_t LINK_PROT_STATE_WAIT_FOR_PRIMARY = 1, LINK_PROT_STATE_PRIMARY_ACTIVE = 2,
			 LINK_PROT_STATE_BACKUP_ACTIVE = 4, LINK_PROT_STATE_NONE_ACTIVE = 8;
inline constexpr uint8_t AE_LP_ROLE_PRIMARY = 1, AE_LP_ROLE_BACKUP = 2;
inline constexpr uint8_t AE_LP_BKP_ACCEPT = 0, AE_LP_BKP_DISCARD = 1, AE_LP_BKP_DOWN = 2;

// Member events.
inline constexpr int AE_EV_RESET = 0, AE_CIFF_ADD = 2, AE_CIFD_UP = 3, AE_CIFD_DOWN = 4, AE_CIFD_DELETE = 5,
		     AE_CIFF_DELETE = 6, AE_REQUEST_SWITCH = 7, AE_REQUEST_REVERT = 8, AE_CIFD_ADD = 9;
inline constexpr uint32_t AE_LP_ACTIVE_SECS = 10;

const char *link_prot_state_to_str(uint32_t state);
const char *ae_evid_to_name(int event);

// The pair machine: an event of a member (of the bundle for AE_EV_RESET);
// forced only from the active timer. Returns 0.
int if_pfe_ae_handle_event(struct ifd_t *ifd, int event, int forced);
// The same for a member record of a bundle (a member leaving is no
// longer the bundle's by its units).
int if_pfe_ae_handle_port_event(struct ifd_t *bundle, struct ae_cifd_t *port, int event, int forced);
// Link indexes of the last primary and the last backup member, -1 none.
void get_primary_backup_ind(struct ifd_t *bundle, int *primary, int *backup);

void if_pfe_set_backup_link_state(struct ae_cifd_t *port);
int if_pfe_reset_backup_link_state(struct ae_cifd_t *port);
void if_pfe_ae_handle_bkp_state_change(struct ifd_t *bundle);
void if_pfe_ae_deactivate_o_link(struct ifd_t *bundle, struct ae_cifd_t *port);

void if_pfe_ae_lp_start_active_timer(struct ifd_t *bundle);
void if_pfe_ae_lp_stop_active_timer(struct ifd_t *bundle, int force);
void if_pfe_active_link_timeout(void *bundle);

void ae_activate_link_protection_subgroup(struct ifd_t *bundle);
void ae_config_update_link_protection_subgroup(struct ifd_t *bundle);
void ae_deactivate_link_protection_subgroup(struct ifd_t *bundle);
void ae_update_link_protection_subgroup(struct ifd_t *bundle, struct ifd_t *member, int event, int run);
void ae_algo_select_active_subgroup(struct ifd_t *bundle);

// The bundle's options item (link protection, backup treatment,
// subgroups) once the change that carries it is accepted.
void ae_lp_parent_options(struct ifd_t *bundle, const struct agg_parent_options_rec *o);
// A member record was made: its role, subgroup and weight from the
// member family's bundle options (88 bytes, or null), then its first
// event.
void ae_lp_member_join(struct ifd_t *bundle, struct ae_cifd_t *port, const uint8_t *agg_opt);
// A member record goes: the other member takes over.
void ae_lp_member_leave(struct ifd_t *bundle, struct ae_cifd_t *port);
// A member's link changed (before the bundle is evaluated again).
void ae_lp_member_link_change(struct ifd_t *bundle, struct ifd_t *member);
// Item 138: a switch (1) or revert (2) request; 0 or EINVAL.
int ae_lp_redundancy_cmd(struct ifd_t *bundle, uint8_t cmd);
// The active member (null when none); whether a member is active.
struct ifd_t *ae_get_active_link(struct ifd_t *bundle);
bool ae_lp_member_active(struct ifd_t *bundle, const struct ifd_t *member);
// Fast failover: a member that left collecting-distributing is held out
// until every engine has read the notice queued on its port's record
// (then the callback lets it stand by).
inline constexpr uint8_t AE_FF_SUBS_KIND = 38;
struct rts_substruct_node;
struct pfe_peer_t;
void ae_lp_fast_failover_request(struct ae_cifd_t *port);
void if_pfe_ae_prepare_fast_failover(struct rts_substruct_node *node, int op, int deleted);
// A peer's update of a member port reads the notices queued on it (the
// fast-failover ones and the weight resend, which sends the weights).
int ae_lp_fast_failover_consume(struct ifd_t *member, struct pfe_peer_t *peer);
// The bundle's LACP options switched LACP on or off, or (LACP on) fast
// failover: the members follow.
void ae_lp_lacp_mode_switched(struct ifd_t *bundle);
void ae_lp_fast_failover_switched(struct ifd_t *bundle);
// The bundle record goes: its timer and subgroups with it.
void ae_lp_release(struct ifd_t *bundle);

#endif
