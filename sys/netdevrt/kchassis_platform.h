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

// Egress filter of a stack port: the ports it may send to.
struct kchassis_egress_filter_entry {
	uint32_t device;
	uint32_t port;
	uint32_t mask_lo;
	uint32_t mask_hi;
};
static_assert(sizeof(struct kchassis_egress_filter_entry) == 16);

struct kchassis_devmap_entry {
	uint8_t device;
	uint8_t port;
	uint8_t reserved;   // 0xff in every entry
	uint8_t kind;
	uint8_t target;
};
static_assert(sizeof(struct kchassis_devmap_entry) == 5);

// A management port outside the TTP path: its interface name is the
// prefix and the unit number.
struct kchassis_nonttp_port {
	const char *prefix;
	uint32_t unit;
	uint32_t module;
	uint32_t slot;       // 255: the routing engine's own slot
};
inline constexpr uint32_t KCHASSIS_RE_SLOT = 255;

uint32_t kchassis_get_re_type(void);
int kchassis_get_re_slotid(void);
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
int kchassis_extract_egress_filter_table(const struct kchassis_egress_filter_entry **table, uint8_t *count);
int kchassis_extract_egress_filter_modify_entry(const struct kchassis_egress_filter_entry **entries, uint8_t *count,
    int kind);
int kchassis_extract_platform_devmap(const struct kchassis_devmap_entry **dev_map_info, uint32_t *num_entries);
int kchassis_extract_nonttp_ports(const struct kchassis_nonttp_port **table);
const struct kchassis_nonttp_port *kchassis_get_nonttp_from_picport(uint32_t module, uint32_t slot);
const struct kchassis_nonttp_port *kchassis_get_nonttp_from_real_ifd(const char *name);

// Board facts the tests set; the platform state otherwise.
extern int kchassis_lc_slot_id;
extern int kchassis_zre_nw_modules;

#endif
