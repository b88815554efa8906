#ifndef _NETPFE_IF_PFE_RETH_H_
#define _NETPFE_IF_PFE_RETH_H_

// Redundant-Ethernet bundles: their items, events and the member activity
// by cluster chassis.
//
// Locks: Giant.
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;

inline constexpr uint16_t RETH_ITEM_VSD_NUM = 197;   // redundancy group
inline constexpr uint16_t RETH_ITEM_STATE = 198;     // active chassis: 1, 2, 0 none
// A device item of the bundle's information: the value octet, three zero
// octets.
struct __attribute__((packed)) reth_item_tlv {
	uint16_t type;
	uint16_t len;
	uint8_t value;
	uint8_t pad[3];
};
static_assert(sizeof(struct reth_item_tlv) == 8);

// Bundle events: a new redundancy state, the hold expired.
inline constexpr int RETH_EV_STATE = 10, RETH_EV_HOLD_EXPIRED = 11;

// A member's event (AE_CIFF_ADD, AE_CIFD_UP, AE_CIFD_DOWN, AE_CIFF_DELETE):
// -1 while the bundle holds (the member stays), else 0.
int if_pfe_reth_handle_event(struct ifd_t *member, int event);
void if_pfe_reth_handle_bundle_event(struct ifd_t *bundle, int event);
void if_pfe_reth_hold_timeout(struct ifd_t *bundle);
bool if_pfe_reth_hold_armed(struct ifd_t *bundle);
uint8_t if_pfe_reth_state(struct ifd_t *bundle);
uint8_t if_pfe_reth_vsd_num(struct ifd_t *bundle);
// A bundle unit's group and state (false: no redundant-Ethernet unit).
bool if_pfe_reth_unit_items(struct ifl_t *unit, uint8_t *vsd_num, uint8_t *state);
// The FPC number of a member by its name ("ge-12/0/3": 12), -1 none.
int reth_get_fpc(struct ifd_t *member);

// The module cannot be unloaded (EINVAL); other events but the load
// are EOPNOTSUPP.
struct module;
int if_reth_modevent(struct module *mod, int event, void *arg);

#endif
