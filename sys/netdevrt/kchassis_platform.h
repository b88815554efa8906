#ifndef _LIBKCHASSIS_KCHASSIS_PLATFORM_H_
#define _LIBKCHASSIS_KCHASSIS_PLATFORM_H_

// Fixed stacking facts of the boards: stack-port groups, global device
// numbering and the default device routes of a board that is not stacked.
#include "sys/netdevrt/devrt.h"

struct kchassis_port_group {
	int32_t local_device;
	int32_t module;
	struct vc_route route;
	int32_t peer_group;
	uint32_t stack_port;
	uint8_t tail[220];
};

struct kchassis_devrt_entry {
	struct devrt_key key;
	uint8_t spare[2];
	struct devrt_info info;
};

uint32_t kchassis_get_re_type(void);
uint32_t kchassis_get_product_model(void);
int kchassis_is_vc_enabled(void);
int kchassis_get_combo_presence(void);
int kchassis_get_vc_module_presence(void);
int kchassis_get_lc_slot_id(void);
int kchassis_get_zre_nw_modules(void);
int kchassis_extract_platform_info(const struct kchassis_port_group **port_info, uint32_t *num_ports,
    uint32_t *num_devices);
int kchassis_is_reserved_vcp_trunk(int32_t device, int32_t trunk);
int kchassis_extract_devrt_entries(const struct kchassis_devrt_entry **entries, uint32_t *count);
uint32_t kchassis_get_global_device_id(uint32_t member, uint32_t device);

// Board facts the tests set; the platform state otherwise.
extern int kchassis_lc_slot_id;
extern int kchassis_zre_nw_modules;

#endif
