#ifndef _NETPFE_IF_PFE_GE_VLAN_H_
#define _NETPFE_IF_PFE_GE_VLAN_H_

// VLAN channels of Ethernet units for the forwarding engines: a tagged
// unit's VLAN tags and channel reach each engine as an "IFD ioctl"
// message before the unit itself, and the VLAN records queued on a unit
// reach every engine that follows it once.
//
// Locks: Giant, like the rest of the interface download.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/sys/types.h"

struct ether_vlan_node;
struct ifd_t;
struct ifl_t;
struct pfe_peer_t;

// The card's switch word (attrib_pic_ether_generic's switch_caps).
inline constexpr uint32_t GE_ESWCAP_VLAN_IOCTL = 0x100;   // VLAN channels through ioctls

inline constexpr uint8_t VLAN_IOCTL_SUBS_KIND = 3;
inline constexpr uint8_t VLAN_IOCTL_F_SKIP = 0x1;
inline constexpr uint32_t VLAN_IOCTL_TAGS = 6;
inline constexpr uint8_t GE_VLAN_CMD_STACKED = 32;

// A queued VLAN ioctl (M_IFSTATE; the node first, the ifstate library frees
// it), host order. The channel code's records also keep what gives their
// channel back once every engine has read the delete.
struct vlan_ioctl_rec {
	struct rts_substruct_node node;
	uint8_t flags;                     // VLAN_IOCTL_F_SKIP: not sent
	uint8_t slot_key;
	uint8_t class_mask;
	uint8_t cmd;
	uint16_t ifd_index;
	uint16_t tags[VLAN_IOCTL_TAGS];    // the unit's tag tuple, words 0 to 5
	uint32_t channel;
	uint32_t ifl_index;
	struct ether_vlan_node *vlan;      // the key node while it lives, else null
	uint32_t ifd_gen;                  // the port's incarnation the channel belongs to
	uint32_t vid;                      // VLAN id, second tag in the high half
	uint32_t mask;                     // the request's context mask
	uint16_t chcount;                  // the port's channels in use then
	uint16_t porttype;
	uint32_t chan_base;                // the channel with the card's channel base
};

// The record a stacked unit's VLAN add leaves on its owner's ifstate
// record (M_IFSTATE; the node first). Nothing is sent of it: it lives
// until every client has read the owner.
inline constexpr uint8_t VID_PIFL_SUBS_KIND = 30;
struct vid_pifl_rec {
	struct rts_substruct_node node;
	struct ether_vlan_node *vlan;
	uint16_t ifd_index;
	uint32_t ifd_gen;
	uint32_t ifl_index;                // the stacked unit
	uint32_t under_index;              // the unit it is stacked on
};

// The commands of a channel without a VLAN (a stacked unit's own channel
// on the port).
inline constexpr uint8_t GE_VLAN_CMD_NOVLAN_ADD = GE_VLAN_CMD_STACKED, GE_VLAN_CMD_NOVLAN_DEL = 0x21;

// The channel a stacked unit has on its bottom unit, as the stacked unit's
// device answers its channel query; 0 without one.
uint32_t if_pfe_get_stackifl_channel(struct ifl_t *bottom, struct ifl_t *stacked);

// Op 1 programs the owning unit's rewrite through the device's
// ifd_setrewrite hook, op 2 frees its Ethernet record; port types that
// keep no rewrite of their own and devices without the hook are left
// alone. 0 or an errno.
int if_msg_vlan_update_ge_ifl_config(struct ifd_t *ifd, struct ifl_t *ifl, struct ifl_t *owner, int op,
    void *request);
void if_msg_vid_pifl_op_done(struct rts_substruct_node *node, int op, int force);

// True when the device's card sends VLAN channels through ioctls.
bool if_pfe_ge_vlan_ioctl_capable(const struct ifd_t *ifd);
// Sends one queued record to the peer (a skipped one is not sent): 0, 12
// or the send's error; after a send the peer owes acknowledgements.
int if_msg_vlan_ioctl_update(struct pfe_peer_t *peer, struct vlan_ioctl_rec *rec);
// The channel context's request function of Ethernet ports: op 1 maps a
// tagged unit's VLAN (request: struct ether_vlan_chan_req) to a channel and
// queues the add for the engines, op 2 releases its count and queues the
// delete (the channel itself goes once every engine read it), op 3 finds
// the channel, op 32 turns the port's alarm on or off (request: the
// value; mask: the alarm context's flag, on a port whose context is only
// that). 0 or an errno.
int if_msg_ge_ioctl(struct ifl_t *ifl, int op, uint32_t mask, void *request);
// Completion of a channel record: an add's key node forgets it (op 1); a
// delete gives the channel back to the port it was taken from (op 3).
void if_msg_vlan_ioctl_op_done(struct rts_substruct_node *node, int op, int force);
// The Ethernet driver's VLAN hook: the port's channel context is asked,
// when it has one.
int if_pfe_ge_vlan_chan(struct ifl_t *ifl, int op, uint32_t flag, struct ether_vlan_chan_req *req);

// Slot 6 of the Ethernet driver vector, run before a unit's messages to a
// peer: op 1 the unit's VLAN channel (its queued records dropped), op 2
// its queued records, op 3 the queued records of the record ifs.
int if_pfe_ge_vlan_ifd_update(int op, struct ifd_t *ifd, struct ifl_t *ifl, struct pfe_peer_t *peer, void *ifs);

#endif
