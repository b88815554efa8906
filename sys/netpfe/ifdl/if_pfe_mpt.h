#ifndef _NETPFE_IF_PFE_MPT_H_
#define _NETPFE_IF_PFE_MPT_H_

// Multipoint circuits of units for the forwarding engines: the circuits of
// a multipoint ATM or Frame Relay unit reach each engine as "IFL
// multipoint add" and "delete" messages (subtypes 80 and 81). A circuit
// that comes or goes while the unit lives is queued as a sub-record of the
// unit's ifstate record (one per circuit node, reused while it is still
// being delivered); a peer new to the unit hears its circuits from the
// unit's circuit table instead.
//
// Locks: Giant, like the rest of the interface download.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netpfe/ifdl/if_pfe_mpt_wire.h"
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct pfe_peer_t;

inline constexpr uint8_t IF_PFE_MPT_SUBS_KIND = 5;
// Unit types (link-protocol bytes) of the multipoint media.
inline constexpr uint8_t IFL_TYPE_ATM = 1, IFL_TYPE_FR = 2;
// The unit change a queued circuit rides on.
inline constexpr uint32_t IFL_CHANGE_MPT = 128;

// The queued circuit (M_IFSTATE, zeroed; the node first, the ifstate
// library frees it). Its owner is found again by unit index and key, so
// a circuit node freed first leaves nothing dangling.
enum : uint8_t { MPT_OWNER_VPCI = 1, MPT_OWNER_DLCI = 2 };
struct if_pfe_mpt_subs {
	struct rts_substruct_node node;
	uint8_t op_flag;          // 1
	uint8_t owner_kind;       // MPT_OWNER_*
	uint32_t owner_key;       // the ATM cookie or the DLCI key
	uint8_t fpc_slot;
	uint32_t ifl_index;
	uint32_t circuit;         // ATM: 16 bits, from the device
	uint32_t op;              // 1 add, 3 delete
};

// The messages to one peer: 0 when sent or not wanted, 12, or the send's
// error; a sent one asks the peer for an acknowledgement.
int if_msg_ifl_multipoint_add(uint8_t fpc_slot, uint32_t ifl_index, uint32_t circuit, struct pfe_peer_t *peer);
int if_msg_ifl_multipoint_delete(uint8_t fpc_slot, uint32_t ifl_index, uint32_t circuit, struct pfe_peer_t *peer);
// A queued circuit to one peer: add for operation 1, delete for 3, else
// nothing (0).
int if_msg_ifl_multipoint_update(struct pfe_peer_t *peer, struct if_pfe_mpt_subs *s);

// An ATM unit's virtual-path circuit (cookie as the unit's tree keeps it)
// comes (1) or goes (3): queued for the engines. 0 (also for an unknown
// action or cookie, logged), or 12.
int if_msg_ifl_multipoint_request(struct ifl_t *ifl, uint32_t cookie, int op);
void vpci_mpt_update_all_done(struct rts_substruct_node *node, int state, int force);
// A Frame Relay unit's DLCI (its key) comes (1) or goes (2): the device's
// multipoint hook. Always 0.
int if_pfe_mpt_send_msg(struct ifl_t *ifl, uint32_t dlci, int op);
void dlci_mpt_update_all_done(struct rts_substruct_node *node, int state, int force);

// A unit of a multipoint type that is not point-to-point.
bool if_pfe_ifl_is_multipoint(const struct ifl_t *ifl);
// The unit slot's multipoint part for one peer: on an add the unit's
// circuits from its table (the queued ones only consumed), else the
// queued ones; 0 or the first failure.
int if_pfe_ifl_mpt_update(struct pfe_peer_t *peer, int op, struct rts_ifstate *ifs, struct ifl_t *ifl);
// A unit's circuit identifier as the engines know it: the DLCI's channel,
// or without one the DLCI number of its address bits.
uint32_t if_pfe_dlci_circuit(struct ifl_t *ifl, uint32_t key);

#endif
