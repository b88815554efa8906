#ifndef _NETPFE_IF_PFE_CHAN_MSG_H_
#define _NETPFE_IF_PFE_CHAN_MSG_H_

// A unit's channels for the engines, as queued sub-records of the unit's
// ifstate record (kind 11: the media's channels, each an add or a delete
// for every peer), and the channels of the encryption-services units
// ("ES IFL channel add" and "delete", subtypes 107 and 108), which their SA
// download sends straight to a peer.
//
// Locks: Giant, like the rest of the interface download.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/sys/types.h"

struct ifl_t;
struct pfe_peer_t;

inline constexpr uint8_t IF_PFE_CHAN_SUBS_KIND = 11;

// A queued channel (M_IFSTATE; the node first, the ifstate library frees
// it); made by the media that own the channel.
struct if_pfe_chan_subs {
	struct rts_substruct_node node;
	uint16_t ifd_index;
	uint8_t fpc_slot;
	uint32_t ifl_index;
	uint32_t chan_ifl_index;
	uint16_t channel;
	uint32_t op;             // 1 add, 3 delete
	uint8_t mode;            // 1: handed to an access concentrator
};

// A queued channel to one peer: the add or delete its operation says; -1
// for an add whose unit or channel unit is gone, 0 for another operation.
int if_msg_ifl_channel_update(struct pfe_peer_t *peer, struct if_pfe_chan_subs *s);
// The unit slot's channel part for one peer: every queued channel the
// peer has not had; 0 or the first failure.
int if_pfe_ifl_chan_update(struct pfe_peer_t *peer, struct rts_ifstate *ifs);

#endif
