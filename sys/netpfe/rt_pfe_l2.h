#ifndef _NETPFE_RT_PFE_L2_H_
#define _NETPFE_RT_PFE_L2_H_

// Layer-2 objects to the backup routing engine (rt_pfe_l2.cc): the slots of
// the routing-engine update vector; each returns 1 when the record was
// dealt with, 0 when its message could not be built or sent.
#include <cstdint>

struct pfe_peer_t;
struct rts_ifstate_ident;

// Spanning-tree messages (major type 31), big-endian on the wire.
inline constexpr uint16_t PFE_MSG_TYPE_STP = 31;
inline constexpr uint16_t STP_MSG_FORW_STATE = 1, STP_MSG_EPOCH_CLEAR = 2, STP_MSG_SYNC_COMPLETE = 3,
			  STP_MSG_LAST_EPOCH_CLEAR = 4, STP_MSG_BLOCK_COMPLETE = 5, STP_MSG_PFE_STATE = 6;
struct __attribute__((packed)) stp_msg_forw_state {
	uint8_t index[2];
	uint8_t op, state, epoch, hw_learning, seq, zero;
	uint8_t instance[2];
};
static_assert(sizeof(struct stp_msg_forw_state) == 10);
// EpochClear and LastEpochClear.
struct __attribute__((packed)) stp_msg_epoch {
	uint8_t index[2];
	uint8_t from_epoch, to_epoch;
};
static_assert(sizeof(struct stp_msg_epoch) == 4);
struct __attribute__((packed)) stp_msg_block_complete {
	uint8_t index[2];
	uint8_t seq;
};
static_assert(sizeof(struct stp_msg_block_complete) == 3);
// PfeState: a 16-bit count, then count of these.
inline constexpr uint16_t STP_PFE_STATE_EPOCH_CLEAR = 0x1, STP_PFE_STATE_LAST_EPOCH_CLEAR = 0x4,
			  STP_PFE_STATE_BLOCK_COMPLETE = 0x8;
struct __attribute__((packed)) stp_msg_pfe_state_entry {
	uint8_t index[2];
	uint8_t flags[2];
	uint8_t from_epoch, to_epoch, seq, unused;
};
static_assert(sizeof(struct stp_msg_pfe_state_entry) == 8);

// The engines' slot of type 41 (also the interface cards'); 12 when no
// message can be had.
int stp_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
// Type-31 messages from an engine: 45 for another type, else 0.
int stp_pfe_msg_handler(const uint8_t *msg, int slot);

int stp_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int vlan_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int mesh_group_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int analyzer_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int bd_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int ifbd_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);

#endif
