#ifndef _ZTSERIES_QZV_RE_H_
#define _ZTSERIES_QZV_RE_H_

// What the kernel knows about the routing engine it runs on (identity,
// product information, boot devices, reboot reason, switchover state) and
// the system-state block computed from it.
#include "sys/types.h"

// System-state block: 36 words, rewritten in place by
// qzv_update_system_state1 (under the big kernel lock of its callers) and
// read everywhere without a lock.
inline constexpr int QZV_CAP_WORDS = 36;
extern uint32_t qzv_kernel_caps[QZV_CAP_WORDS];
extern uint32_t *qzv_cap_p;

// Word numbers.
inline constexpr int QZV_CAP_GLOB_CHAS = 0;
inline constexpr int QZV_CAP_MC_CHASSIS = 1;
inline constexpr int QZV_CAP_GLOB_MASTER = 2;
inline constexpr int QZV_CAP_OTHER_MASTER = 3;
inline constexpr int QZV_CAP_MASTER = 4;
inline constexpr int QZV_CAP_FAILOVER = 5;
inline constexpr int QZV_CAP_LOCAL_FAILOVER = 6;
inline constexpr int QZV_CAP_MC_OTHER_MASTER = 7;
inline constexpr int QZV_CAP_MC_GLOB_MASTER = 8;
inline constexpr int QZV_CAP_ISREP0 = 9;          // replicating backup, peer domain 0
inline constexpr int QZV_CAP_ISREP1 = 10;
inline constexpr int QZV_CAP_ALWAYS = 12;
inline constexpr int QZV_CAP_GLOBAL = 14;
inline constexpr int QZV_CAP_NOT_GLOBAL = 15;
inline constexpr int QZV_CAP_LOCAL_BACKUP = 16;
inline constexpr int QZV_CAP_NO_FAILOVER = 17;
inline constexpr int QZV_CAP_MC_MASTER = 18;
inline constexpr int QZV_CAP_MASTER2 = 19;
inline constexpr int QZV_CAP_NOT_LCC_MASTER = 20;
inline constexpr int QZV_CAP_PMASTER = 21;
inline constexpr int QZV_CAP_PBACKUP = 22;
inline constexpr int QZV_CAP_FE_MASTER0 = 23;
inline constexpr int QZV_CAP_FE_MASTER1 = 24;
inline constexpr int QZV_CAP_MASTER3 = 25;
inline constexpr int QZV_CAP_FABRIC_SCHED = 26;   // changes of the fabric scheduler policy allowed
inline constexpr int QZV_CAP_VKCM_SERVER = 27;
inline constexpr int QZV_CAP_USER_FWD_STATS = 28;
inline constexpr int QZV_CAP_PRIV_IFSTATE_BLOCKED = 29;
inline constexpr int QZV_CAP_MC_VC = 30;
inline constexpr int QZV_CAP_PEER_ADDR_PER_DOMAIN = 31;
inline constexpr int QZV_CAP_SLAVE_ZVLT_R0 = 32;
inline constexpr int QZV_CAP_SLAVE_ZVLT_R1 = 33;
inline constexpr int QZV_CAP_STATS_OVERHEAD = 34;
inline constexpr int QZV_CAP_FLOW_CTL_STATS = 35;

void qzv_update_system_state1(const char *caller);
// The computation of a chassis that is neither a cluster nor a multichassis
// stack, into w, for master flag m.
void qzv_system_state_default(uint32_t *w, uint32_t m);
void qzv_setup_vkcm_server_cap(void);
void qzv_set_user_fwd_stats(uint32_t on);          // word 28
void qzv_set_stats_overhead(uint32_t on);          // word 34
void qzv_set_flow_ctl_stats(uint32_t on);          // word 35
void qzv_set_priv_ifstate_blocked(uint32_t on);    // word 29

// Inputs of the computation, also sysctls under hw.re.
extern int qzv_failover;            // hw.re.failover
extern int qzv_local_failover;      // hw.re.local_failover
extern int qzv_multichassis;        // hw.re.multichassis
extern int qzv_issu_state;          // hw.re.issu_state
extern uint8_t qzv_sd_qvx_id;       // hw.re.sd_qvx_id: protected-domain id, 1 to 30 when set
extern uint32_t qzv_mcl_primary_nsr_ipv4addr;

// Virtual-chassis modes: stacking enabled, a stack mixing member types,
// and a stack joined by a fabric.
extern int qzv_vc_fabric_mode;
int qzv_vc_is_enabled(void);
int qzv_vc_get_mixed_mode(void);
int qzv_vc_get_fabric_mode(void);

// Registration points for the layers that act on switchover settings (null
// until they install themselves).
extern void (*qzv_issu_close_backup_peer)(void);       // peer manager
extern void (*qzv_fwd_location_tokens_remove)(void);   // token download
extern void (*qzv_switchover_nhack_cleanup)(void);     // next-hop acknowledgement lists

// Switchover state-variable history.
void debug_update_zvlt_state_var_history(uint8_t variable, uint8_t value);
struct zvlt_state_var_record {
	uint8_t variable;
	uint8_t value;
	uint16_t pad;
	int32_t pid;
	uint64_t stamp;          // uptime in seconds
	char comm[20];
	uint32_t pad2;
};
inline constexpr int ZVLT_HISTORY_SIZE = 1024;
extern struct zvlt_state_var_record *zvlt_state_var_history;   // null until first use
extern int zvlt_state_var_index;

// Identity.
inline constexpr size_t RE_SERIALID_SIZE = 30;
inline constexpr size_t CHASSIS_SERIALID_SIZE = 40;
inline constexpr size_t RE_IFNAME_SIZE = 60;
extern char re_serialid_str[RE_SERIALID_SIZE];
extern char re_uuid_str[40];
extern char chassis_serialid[CHASSIS_SERIALID_SIZE];
extern uint8_t chassis_macaddrs[16];
extern int chassis_customerid;
extern int qzv_re_slotid;
extern char qzv_to_pfe_ifd_name[RE_IFNAME_SIZE];
extern char qzv_to_ore_ifd_name[RE_IFNAME_SIZE];
extern char qzv_mgmt_ctrlr_nameunit[RE_IFNAME_SIZE];
extern char reboot_reason_string[100];
extern int qzv_vorpu;               // in-service-upgrade role: 1 master, 2 backup

int qzv_get_re_slotid(void);
const char *qzv_re_get_mgmt_ifd_name(void);
const char *qzv_re_get_mgmt_ctrlr_nameunit(void);
int qzv_re_set_mgmt_ctrlr_nameunit(const char *prefix, int unit);
const char *qzv_get_re_name(void);
int qzv_get_re_vzqw_mode(void);
void qzv_set_re_vzqw_mode(int mode);
int qzv_get_re_vm_mode(void);
void qzv_set_re_vm_mode(int mode);
void qzv_sysctl_set_vorpu(int role);
int qzv_sysctl_get_vorpu(void);
int qzv_sysctl_vorpu_master(void);
int qzv_sysctl_vorpu_backup(void);
int qzv_sysctl_vorpu_in_progress(void);
void qzv_update_max_ifstate_clients(uint32_t clients);

// Reboot reason.
void qzv_set_reboot_reason_string(void);

// MAC addresses and names of the RE's internal interfaces.
int qzv_form_re_mac_addr(const char *ifname, uint8_t *out);
void qzv_form_re_mac_name(const char *prefix, int unit, int plane);
int qzv_re_set_ifd_mac(uint32_t location, uint32_t mac_type, uint32_t plane);
void qzv_re_mac_lun_incr(uint32_t location, uint32_t mac_type);

// Boot devices.
void qzv_set_bootdevs(uint32_t mask);
int whost_is_in_bootmask(int disk);
void whost_remove_from_bootmask(int disk);
void whost_set_rootdev_to_bootdev(void);
void whost_determine_currbootdev(void);
int whost_get_router_model(void);

// Product information (hw.product) and the platform predicates.
extern uint32_t qzv_product_type;
extern int qzv_router_max_fpc_slots;
extern int qzv_router_max_pfe_per_fpc;
extern int qzv_router_max_lcc_slots;
extern int qzv_chassis_max_fpc_slots;
extern int qzv_max_aggregate_links;
extern int qzv_max_aggregate_links_per_bundle;
extern uint64_t qzv_max_aggregate_bandwidth;
extern char qzv_product_model[64];
extern uint8_t qzv_base_hw_addr[6];
extern int qzv_hw_addr_count;
extern int qzv_product_revision;
extern int qzv_kmirrord_live_core_min_space;

int qzv_lcs_per_nic(void);
int qzv_ports_per_lc(void);
int qzv_max_fes_per_nic(void);
// Bit 0: every platform behaves as a switch (hw.product.yseries_simulation).
int qzv_yseries_simulation(void);
int qzv_ifd_max_mtu_multi_stream(void);
int qzv_product_has_lc(void);
int qzv_is_chassis_scc(void);
int qzv_is_chassis_sfc(void);
int qzv_is_pemra_solvane(void);
int qzv_is_chassis_mc_vc(void);
int qzv_is_chassis_lcc(void);
int qzv_is_chassis_zt_mc_vc(void);
int qzv_is_chassis_zq_mc_vc(void);

// The text of a platform hook nobody installed.
void qzv_hook_missing(const char *name);

#endif
