#ifndef _NETPFE_IF_PFE_FAB_H_
#define _NETPFE_IF_PFE_FAB_H_

// Fabric bundles: their remote-chassis record, its change records on the
// bundle's ifstate and its message to the engines.
//
// Locks: Giant.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/sys/types.h"

struct ifd_t;
struct pfe_peer_t;

inline constexpr uint32_t FAB_REMOTE_CHASSIS_LEN = 8;
inline constexpr uint16_t FAB_ITEM_REMOTE_CHASSIS = 202;
inline constexpr uint8_t FAB_CHAS_SUBS_KIND = 23;
inline constexpr uint16_t IF_MSG_FAB_REMOTE_CHAS = 174;

// Item 202 of the device's information.
struct __attribute__((packed)) fab_item_tlv {
	uint16_t type;
	uint16_t len;
	uint8_t info[FAB_REMOTE_CHASSIS_LEN];
};
static_assert(sizeof(struct fab_item_tlv) == 12);

// IF management 174, "Fab set remote chassis info".
struct __attribute__((packed)) if_msg_fab_chas_body {
	uint8_t ifd_index[4];   // network order
	uint8_t info[FAB_REMOTE_CHASSIS_LEN];
};
static_assert(sizeof(struct if_msg_fab_chas_body) == 12);

// A change of the record (M_IFSTATE, the node first: the ifstate library
// frees it).
struct fab_chas_chg {
	struct rts_substruct_node node;
	uint8_t op;
	struct rts_ifstate *owner;
	uint16_t ifd_index;
	uint8_t info[FAB_REMOTE_CHASSIS_LEN];
};

// A change record of the bundle's current information on its ifstate: 0
// (also when nobody follows the device yet), ENOMEM or an errno.
int if_msg_fab_remote_chas_chg_request(struct ifd_t *bundle, const uint8_t *information);
// The record's message to a peer that takes it: 0 or the first error.
int if_msg_fab_remote_chas_update(struct pfe_peer_t *peer, const struct fab_chas_chg *change);
// The bundle's record (8 octets), null for a device that is no fabric bundle.
const uint8_t *if_pfe_fab_remote_chassis(struct ifd_t *bundle);

// The module cannot be unloaded (EINVAL); other events but the load
// are EOPNOTSUPP.
struct module;
int if_fab_modevent(struct module *mod, int event, void *arg);

#endif
