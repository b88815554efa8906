#ifndef _NETPFE_IF_PFE_VIF_H_
#define _NETPFE_IF_PFE_VIF_H_

// MAC filters of VLAN units to the forwarding engines (installed in
// vlan_pfe_hooks): the filter hook of VLAN devices, the release of an
// entry's index, the unit's part of a peer update.
//
// Locks: none of its own; see if_pfe_vif.cc.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct pfe_peer_t;
struct bit_vector;

// The engine filter indexes of VLAN units' filters.
extern struct bit_vector *mfilter_idx_bmap;

inline constexpr uint8_t VIF_FILTER_SUBS_KIND = 4;
// A multichassis peer's address: the destination codes with 0x20.
inline constexpr uint16_t VIF_FILTER_ADD_PEER = 0x31;
inline constexpr uint16_t VIF_FILTER_DEL_PEER = 0x32;

// One change of a unit's filters, on the unit's ifstate record.
struct vif_filter_subs {
	struct rts_substruct_node node;     // first: the ifstate library frees it as M_IFSTATE
	struct i802_filter_backlink link;   // the entry of an add, until every client read it
	uint8_t holds_index;                // a deletion: the index goes back with the record
	uint32_t ifd_index;
	uint16_t filter_index;
	uint16_t op_code;
	uint16_t plen;
	uint8_t mac[6];
	uint32_t ifl_index;
};

struct rts_ifstate;
struct rts_substruct_node;
// Takes the daemons' bits off a unit's filter change: they hear the list
// in the unit's message and never read the change itself.
void if_pfe_subs_pass_over_daemons(struct rts_ifstate *ifs, struct rts_substruct_node *node);

// ifd_mfilter of VLAN devices: records one change of a unit's list.
int vlan_mfilter(struct ifd_t *ifd, struct mfilter_request *req, struct i802_filter_entry *entry);
// An entry let go with its unit: its index goes back.
void vlan_filter_free(struct i802_filter_entry *entry);
void if_pfe_vif_filter_subs_op_done(struct rts_substruct_node *node, int op, int release_all);
// One recorded change to a peer as a MAC filter message: 0, ENOMEM or the
// send's error.
int if_pfe_vif_ifl_filter_ifs_update(struct pfe_peer_t *peer, struct rts_substruct_node *node);
// The unit's filters to a peer: its whole list to a peer new to it (op 1),
// else the changes that peer has not read (op 2); 0 or the send's error.
int if_pfe_vif_ifl_update(struct ifl_t *ifl, void *peer, int op);

#endif
