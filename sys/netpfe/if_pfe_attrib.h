#ifndef _NETPFE_IF_PFE_ATTRIB_H_
#define _NETPFE_IF_PFE_ATTRIB_H_

// The attribute store of interface cards and ports, and the registry of
// the media modules' driver interfaces (Giant guards both).
#include "sys/sys/endian.h"
#include "sys/sys/types.h"

inline constexpr uint32_t ATTRIB_KEY_LEN = 12;
inline constexpr uint32_t ATTRIB_PIC_PEER_CLASS = 10;   // which peer class serves a PIC

struct attrib_key {
	uint32_t id;      // PIC or port id
	uint32_t kind;
	uint32_t third;   // the port, or 0
};

struct attrib_value {
	uint16_t len;
	const uint8_t *bytes;   // owned by the store once stored
};

extern int attrib_store_dbg;

void attrib_store_init(void);
// A key stored again only takes a reference; its first value stays.
int attrib_store(const struct attrib_key *key, const struct attrib_value *value);   // 0, 12 or 22
int attrib_get(const struct attrib_key *key, struct attrib_value *out);              // 0 or 2
int attrib_delete(const struct attrib_key *key);                                     // 0 or 2
const char *attrib_get_key_str(const struct attrib_key *key);                        // one static buffer
int attrib_pic_get(uint32_t pic_id, uint32_t kind, struct attrib_value *out);

// Driver interfaces by media; each setter returns its argument.
enum if_pfe_drv {
	IF_PFE_DRV_ML,
	IF_PFE_DRV_ETHER,
	IF_PFE_DRV_DL,
	IF_PFE_DRV_ATM,
	IF_PFE_DRV_SUL,
	IF_PFE_DRV_SONET_APSG,
	IF_PFE_DRV_CONTROLLER,
	IF_PFE_DRV_RLSQ,
	IF_PFE_DRV_RMS,
	IF_PFE_DRV_AMS,
	IF_PFE_DRV_SVCS,
	IF_PFE_DRV_SVCS_ML,
	IF_PFE_DRV_PS,
	IF_PFE_DRV_COUNT
};
const void *if_pfe_drv_set_apis(enum if_pfe_drv which, const void *apis);
const void *if_pfe_drv_get_apis(enum if_pfe_drv which);
const void *if_pfe_drv_ether_set_apis(const void *apis);
const void *if_pfe_drv_ether_get_apis(void);
const void *if_pfe_drv_atm_set_apis(const void *apis);
const void *if_pfe_drv_atm_get_apis(void);
const void *if_pfe_drv_ps_set_apis(const void *apis);
const void *if_pfe_drv_ps_get_apis(void);

// A PIC's context list: entries ended by one whose context is null.
struct if_pfe_pic_ctx {
	uint16_t id;
	void *context;
};
void *if_pfe_get_pic_context(const struct if_pfe_pic_ctx *list, uint16_t id);

#endif
