#ifndef _NETMBRIDGE_BMEB_PLATFORM_H_
#define _NETMBRIDGE_BMEB_PLATFORM_H_

// What the management bridge decides by board (implemented by the board's
// platform code): sizes, slot and member
// numbers read from internal addresses, the management VLAN, the client
// standing for this switch's stack ports. Each answer is a function of the
// routing-engine type's group and a few platform words.
#include "sys/sys/types.h"

struct bmeb_handle;
struct mbuf;
struct bmeb_client;
struct bmeb_pkt_ctx;

enum bmeb_re_group { BMEB_GRP_OTHER, BMEB_GRP_A, BMEB_GRP_B, BMEB_GRP_C, BMEB_GRP_D, BMEB_GRP_E, BMEB_GRP_F,
	BMEB_GRP_G, BMEB_GRP_H, BMEB_GRP_I };

// This board's other routing engine's slot and its line-card slot.
extern int qzv_ore_slotid;
extern int qzv_lc_slotid;

enum bmeb_re_group bmeb_platform_group(uint32_t re_type);
uint32_t bmeb_platform_member_per_vc_num(void);
uint32_t bmeb_platform_bmn_max_num(void);
uint32_t bmeb_platform_ep_per_member_num(void);
uint32_t bmeb_platform_fpc_per_member_num(void);
int32_t bmeb_platform_get_my_slot_id(void);
int32_t bmeb_platform_get_my_alt_slot_id(void);
int32_t bmeb_chassis_fru_id2slot_id(uint32_t fru);
int32_t bmeb_chassis_master_or_backup_fru_id2slot_id(uint32_t which);
int bmeb_platform_get_membid(const uint8_t *mac, int32_t *member);
int32_t bmeb_platform_get_slot_id_global_mac(const uint8_t *mac, int32_t my_slot);
int32_t bmeb_platform_get_slot_id_local_mac(const uint8_t *mac);
int32_t bmeb_platform_get_slotid_from_l3addr(uint32_t a);
uint32_t bmeb_platform_get_vcp_slot_id(uint32_t dev_num, uint32_t port_num, int32_t my_slot, uint16_t ifd_index);
int bmeb_platform_dp_ipc_valid(uint32_t my_slot, uint32_t slot);
void bmeb_platform_self_member_change(struct bmeb_handle *h, uint32_t member);
uint16_t bmeb_platform_devrt_vlan(void);
bool bmeb_platform_is_global_vlan(uint16_t tag);
bool bmeb_platform_is_global_mac(const uint8_t *mac);
int bmeb_platform_valid_src_mac_learning(const uint8_t *mac);
int bmeb_platform_mac_can_ageout(void);
int bmeb_platform_client_mac_duplicate_action(void);
int bmeb_platform_drop_nonactive_tnp_hellos(const struct bmeb_pkt_ctx *ctx);
int bmeb_platform_get_env_type(const uint8_t *mac);
struct bmeb_client *bmeb_platform_get_self_vcp_client(struct bmeb_handle *h, uint16_t ifd_index);
int bmeb_platform_fdb_devrt_update(struct bmeb_handle *h, uint32_t remote_id, uint32_t slot, uint16_t ifd_index,
    int code);
int bmeb_platform_devrt_is_self_route(uint32_t id, uint32_t member);
void bmeb_platform_fill_slot_mac(uint8_t *mac, uint32_t a);
void bmeb_platform_fill_member_bme_mac(uint8_t *mac, uint32_t member);
void bmeb_platform_ip_addr2mac_addr(uint32_t addr, uint8_t *mac);
int bmeb_platform_register(struct bmeb_handle *h);
void bmeb_platform_unregister(struct bmeb_handle *h);
void bmeb_l3_tab_handler(void *arg, int add, const uint8_t *mac, uint32_t l3_addr, uint16_t ifd_index);
int bmeb_platform_check_active_bmn(struct bmeb_handle *h);
void bmeb_mchange_handler(struct bmeb_handle *h, int master);
// Whether the eio family is a client of this board's bridge.
bool bmeb_platform_eio_client_wanted(void);
// The receive function of this board's bridge.
typedef int bmeb_rx_fn(struct mbuf *m, struct bmeb_handle *h, uint32_t cid, void *arg);
bmeb_rx_fn *bmeb_platform_rx_function(void);

#endif
