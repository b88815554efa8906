#ifndef _NETBRIDGE_VPLS_BD_H_
#define _NETBRIDGE_VPLS_BD_H_

// Bridge domains as the bindings see them: found by index, holding their
// bindings in a list and the ISID bindings that name them as backbone in a
// count. Until the bridge-domain index table and its messages exist, the
// records are made by bd_standin_add (kernel code and tests only).
//
// Locks: none of their own (serialised callers).
#include "sys/sys/types.h"

struct ifbd;

inline constexpr uint32_t BD_CFG_VXLAN = 0x1000;
inline constexpr uint32_t BD_F_DELETED = 0x1;

struct bridge_domain {
	uint16_t bd_index;
	char bd_name[33];
	uint32_t bd_flags;                  // BD_F_DELETED
	uint32_t bd_config_flags;
	uint32_t bd_pbn_isid;               // the customer instance's service id
	uint32_t bd_pbn_refs;               // ISID bindings naming it as backbone
	uint16_t bd_rtb_id;                 // its VPLS table
	uint16_t bd_vtag_tpid;              // the bridge VLAN tag (0: none)
	uint16_t bd_vtag_vlan;
	uint8_t bd_num_tags;
	struct ifbd *bd_ifbd_first;
	uint32_t bd_num_ifbds;
};

struct bridge_domain *bd_lookup_index(uint16_t index);
int bd_ifbd_attach(struct bridge_domain *bd, struct ifbd *b);
int bd_ifbd_detach(struct bridge_domain *bd, struct ifbd *b);
void bd_try_delete(struct bridge_domain *bd);
void bd_pbn_ref(uint16_t index);
void bd_pbn_unref(uint16_t index);
const char *bd_get_config_name(const struct bridge_domain *bd);

struct bridge_domain *bd_standin_add(uint16_t index, const char *name);
void bd_standin_delete(uint16_t index);

#endif
