#ifndef _ZTSERIES_WHOST_CAPS_H_
#define _ZTSERIES_WHOST_CAPS_H_

// Chassis capabilities as the chassis daemon describes them, the chassis
// questions answered from them, internal (IRI) addressing and the system
// host name.
#include "sys/types.h"

// Size of the block the daemon writes through hw.re.whost_capabilities_update.
inline constexpr size_t WHOST_CAP_SIZE = 312;
inline constexpr size_t WHOST_CHASSIS_AREA = 192;
inline constexpr size_t WHOST_CHASSIS_DETAIL = 64;

// Protocol groups (kind).
inline constexpr uint32_t WHOST_KIND_NONE = 0;
inline constexpr uint32_t WHOST_KIND_QUANDEL = 2;
inline constexpr uint32_t WHOST_KIND_CLUSTER = 3;
inline constexpr uint32_t WHOST_KIND_MC_VC = 5;
inline constexpr uint32_t WHOST_KIND_VQZ_SFC = 6;
inline constexpr uint32_t WHOST_KIND_7 = 7;

// Chassis roles.
inline constexpr uint32_t WHOST_ROLE_SCC = 1;
inline constexpr uint32_t WHOST_ROLE_SFC = 2;
inline constexpr uint32_t WHOST_ROLE_LCC = 3;

// Flag bits.
inline constexpr uint32_t WHOST_F_MC_VC = 0x3;         // bits 0 and 1: multichassis stacking
inline constexpr uint32_t WHOST_F_SUBGROUP2 = 0x4;     // and logical slot numbering
inline constexpr uint32_t WHOST_F_SUBGROUP1 = 0x8;

// RE protocol modes.
inline constexpr uint8_t WHOST_MODE_BLANK = 0;
inline constexpr uint8_t WHOST_MODE_MASTER = 1;
inline constexpr uint8_t WHOST_MODE_BACKUP = 2;
inline constexpr uint8_t WHOST_MODE_LCC = 3;

// The kernel's copy, field by field; the byte offsets of the daemon's
// layout are in the comments.
struct whost_capabilities {
	uint32_t kind;                               // 0
	uint32_t role;                               // 4
	uint8_t cluster_id;                          // 8
	uint32_t fpc_slots_per_chassis;              // 12
	uint32_t max_fpc_slot;                       // 16
	uint8_t chassis_area[WHOST_CHASSIS_AREA];    // 20
	uint32_t flags;                              // 212
	uint8_t re_protocol_mode;                    // 216
	uint16_t logical_fpc_slots;                  // 218
	uint64_t chassis_presence_mask;              // 220
	uint32_t first_chassis_id;                   // 228
	uint32_t chassis_count;                      // 232
	uint32_t local_chassis_id;                   // 236: member id + 1, 0 unset
	uint32_t chassis_detail[WHOST_CHASSIS_DETAIL / 4];  // 240
	uint32_t sd_mode;                            // 304
};

// Written at start-up and by the daemon's sysctl under the sysctl lock,
// read everywhere without a lock.
extern struct whost_capabilities whost_capabilities;
extern struct whost_capabilities *whost_cap_p;   // null until the defaults are set

// Cluster context, hw.re.mcluster_context.
inline constexpr size_t MCLUSTER_CONTEXT_SIZE = 14;
extern uint8_t qzv_mcluster_context[MCLUSTER_CONTEXT_SIZE];

// Called with 1 or 0 when the switchover role changes; may be null.
extern void (*wsr_switchover_callback)(int master);

void whost_default_capabilities_setup(void);
void whost_protocol_group_setup(uint32_t kind, uint32_t subgroup, uint32_t local_chassis_id,
    uint32_t fpc_slots, uint32_t logical_slots, uint32_t chassis_count);
int whost_default_cap_update(const uint8_t *block, size_t len);
int whost_mc_vc_cap_update(const uint8_t *block, size_t len);
void qzv_map_nmchassis_cap_to_mcluster_context(void);

int nmchassis_local_fpc_slot_to_global_fpc_slot(int slot, int chassis_index);
int nmchassis_global_fpc_slot_to_chassis_info(int global, int *chassis_index, int *slot);
int nmchassis_global_fpc_slot_to_local_fpc_slot(int global);
int nmchassis_global_fpc_slot_to_chassis_slot(int global);
int nmchassis_global_fpc_slot_to_chassis_id(int global);
int nmchassis_cluster_is_enabled(void);
int nmchassis_is_scc(void);
int nmchassis_is_sfc(void);
int nmchassis_is_lcc(void);
int nmchassis_is_switch_chassis(void);
int nmchassis_is_quandel(void);
int nmchassis_is_vqz_sfc(void);
int nmchassis_get_max_fpc_slot(void);
int nmchassis_get_max_logical_fpc_slots_per_chassis(void);
int nmchassis_get_max_chassis(void);
int nmchassis_get_max_chassis_id(void);
int nmchassis_get_local_chassis_id(void);
int nmchassis_get_cluster_id(void);
int nmchassis_get_local_chassis_slot_number(void);
int nmchassis_get_re_protocol_mode(void);
int nmchassis_is_re_protocol_master(void);
int nmchassis_is_re_protocol_backup(void);
int nmchassis_is_re_protocol_lcc(void);
int nmchassis_is_re_protocol_blank(void);
uint64_t nmchassis_get_chassis_presence_mask(void);
int nmchassis_is_chassis_slot_number_valid(int kind, int slot);
int nmchassis_chassis_slot_number_to_chassis_id(int kind, int slot);
int nmchassis_is_local_fpc_slot(int global);
uint32_t nmchassis_make_chassis_tnp_addr(uint32_t chassis, uint32_t slot);
uint32_t nmchassis_make_local_tnp_addr(uint32_t slot);
uint32_t nmchassis_make_primary_tnp_addr(uint32_t slot);
void nmchassis_set_protocol_group(uint32_t kind);
uint32_t nmchassis_get_protocol_group(void);
void nmchassis_set_protocol_subgroup(uint32_t sub);
uint32_t nmchassis_get_protocol_subgroup(void);
uint8_t nmchassis_logical_id_to_chassis_id(uint8_t id);
uint8_t nmchassis_chassis_id_to_logical_id(uint8_t id);
uint8_t nmchassis_get_vc_member_id(void);
void nmchassis_set_vc_member_id(uint32_t id);
void nmchassis_set_sd_mode(uint32_t mode);
int nmchassis_is_virtual_chassis(void);
int nmchassis_is_vc_master(void);
int nmchassis_is_vc_backup(void);

// Internal addresses. IPv4 addresses are written in network byte order.
int iri_ipaddr_from_tnp(uint32_t tnp, int family, uint8_t *out);
int iri_arp_addr_is_interesting_for_tnp(const uint8_t *ipv4);
int iri_tnp_addr_from_ipaddr(const uint8_t *addr, int family, uint32_t *tnp);
uint32_t qzv_get_wsr_server_ipv4addr(int form);   // network byte order

// System host name.
inline constexpr size_t TALVO_HOSTNAME_SIZE = 256;
extern char talvo_hostname[TALVO_HOSTNAME_SIZE];
int whost_sys_hostname_form(char *buf, size_t size, int chassis_id, int slot);
int qzv_sethostname(int chassis_id, int slot);

#endif
