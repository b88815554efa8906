#ifndef _NETPFE_RT_PFE_L2_H_
#define _NETPFE_RT_PFE_L2_H_

// Layer-2 objects to the backup routing engine (rt_pfe_l2.cc): the slots of
// the routing-engine update vector; each returns 1 when the record was
// dealt with, 0 when its message could not be built or sent.
#include <cstddef>
#include <cstdint>

struct pfe_peer_t;
struct ifl_t;
struct vpls_l2addr_entry;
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


// Bridge-domain messages (major type 36): subtype 1 a bridge domain, 2 a
// binding of a unit, next hop or service instance to one. Big-endian.
inline constexpr uint16_t PFE_MSG_TYPE_BD = 36;
inline constexpr uint16_t BD_MSG_BD = 1, BD_MSG_IFBD = 2;
struct __attribute__((packed)) bd_msg_pfe {
	uint8_t op, pad0;
	uint8_t index[2];
	uint8_t rtb_id[2];
	uint8_t vlan[4][2];                 // outer, inner, TPID, spare
	uint8_t seq[2];
	uint8_t state[2];
	uint8_t pad1[2];
	uint8_t flags[4];
	uint8_t max_l2addr[4], route_hold_time[4], pbn_isid[4];
	uint8_t re_token[4];
	uint8_t vlan_token[4];
	uint8_t vxlan_token[4], ifbd_vxlan_token[4], mc_token[4];
	uint8_t filter_index[7][4];
	char name[128];
	uint8_t vxlan_vni[4];
	uint8_t vxlan_underlay_rtb_id[4];
	uint8_t vxlan_vlan_insertion, vxlan_option, pad2[2];
	uint8_t vxlan_param[4];
	uint8_t vxlan_addr1[16], vxlan_addr2[16];
	uint8_t vxlan_addr1_len[4], vxlan_addr2_len[4];
	uint8_t pvlan_primary_bd_id[2], pvlan_group_id[2];
	uint8_t vxlan_udp_port[2], pad3[2];
};
static_assert(sizeof(struct bd_msg_pfe) == 276);
static_assert(offsetof(bd_msg_pfe, flags) == 20 && offsetof(bd_msg_pfe, re_token) == 36 &&
    offsetof(bd_msg_pfe, vlan_token) == 40 && offsetof(bd_msg_pfe, filter_index) == 56 &&
    offsetof(bd_msg_pfe, name) == 84 && offsetof(bd_msg_pfe, vxlan_option) == 221 &&
    offsetof(bd_msg_pfe, vxlan_addr1) == 228 && offsetof(bd_msg_pfe, vxlan_addr1_len) == 260 &&
    offsetof(bd_msg_pfe, vxlan_udp_port) == 272);

// Binding attributes of the set and clear masks.
inline constexpr uint32_t IFBD_ATTR_MAX_LEARN = 0x1, IFBD_ATTR_STP = 0x4, IFBD_ATTR_SEQ = 0x8,
			  IFBD_ATTR_PARAM_A = 0x10, IFBD_ATTR_PARAM_B = 0x20, IFBD_ATTR_BDA = 0x40,
			  IFBD_ATTR_VALUE32 = 0x80, IFBD_ATTR_PBN_BD = 0x100, IFBD_ATTR_FLAG7 = 0x400;
struct __attribute__((packed)) ifbd_msg_pfe {
	uint8_t seq[2];
	uint8_t vlan_id[2];
	uint8_t all[4];                     // 0xFFFFFFFF, 0 in a delete
	uint8_t flags[4];                   // the kind's option flags
	uint8_t set_mask[4], clear_mask[4];
	uint8_t max_learn[4];
	uint8_t stp_index[2], pad0[2];
	uint8_t generation[4];
	uint8_t key_word0[4], key_index[4], key_isid[4], key_bd_index[2], key_kind, key_pad;
	uint8_t param_b[8];
	uint8_t op, pad1[3];
	uint8_t param_a[4];
	uint8_t pbn_bd_index[2], pad2[2];
	uint8_t value32[4];
	uint8_t bda[6], pad3[2];
	uint8_t hw_token[4];
};
static_assert(sizeof(struct ifbd_msg_pfe) == 84);
static_assert(offsetof(ifbd_msg_pfe, generation) == 28 && offsetof(ifbd_msg_pfe, key_index) == 36 &&
    offsetof(ifbd_msg_pfe, key_bd_index) == 44 && offsetof(ifbd_msg_pfe, param_b) == 48 &&
    offsetof(ifbd_msg_pfe, op) == 56 && offsetof(ifbd_msg_pfe, pbn_bd_index) == 64 &&
    offsetof(ifbd_msg_pfe, bda) == 72 && offsetof(ifbd_msg_pfe, hw_token) == 80);

// Mesh groups to the engines: major type 9 (route messages), subtypes 22
// add, 23 delete, 24 change; the instance's table id, the group's id and
// the table's type. The family is the engines' code of the group's address
// family (rt_pfe_af_to_proto).
inline constexpr uint16_t MG_MSG_ADD = 22, MG_MSG_DELETE = 23, MG_MSG_CHANGE = 24;
inline constexpr uint32_t MG_MSG_NAMELEN = 33;
struct __attribute__((packed)) mesh_group_msg_add {
	uint8_t rtb_id[2], index[2], rtb_type[2];
	uint8_t name_len[2], zero[2];
	char name[MG_MSG_NAMELEN];
	uint8_t family;
};
static_assert(sizeof(struct mesh_group_msg_add) == 44 && offsetof(mesh_group_msg_add, family) == 43);
struct __attribute__((packed)) mesh_group_msg_change {
	uint8_t family, pad;
	uint8_t rtb_id[2], index[2], rtb_type[2];
};
static_assert(sizeof(struct mesh_group_msg_change) == 8);
struct __attribute__((packed)) mesh_group_msg_delete {
	uint8_t family, pad;
	uint8_t rtb_id[2], index[2];
};
static_assert(sizeof(struct mesh_group_msg_delete) == 6);

// The engines' slot of type 41 (also the interface cards'); 12 when no
// message can be had.
int stp_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
// Type-31 messages from an engine: 45 for another type, else 0.
int stp_pfe_msg_handler(const uint8_t *msg, int slot);

// The engines' slots of types 44, 46 and 47 (12 when no message can be had
// for 46 and 47).
int mesh_group_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int bd_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int ifbd_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
// Type-36 messages from an engine are taken and ignored.
int bd_pfe_msg_handler(const uint8_t *msg, int slot);
int ifbd_pfe_msg_handler(const uint8_t *msg, int slot);

// Ageing queries (next-hop-database subtype 36): the entries, in host
// order, go out in network order in the learning report's layout; as many
// as stay below the transport's message size, their number through `sent`.
int rt_msg_send_l2addr_nhmsg(struct pfe_peer_t *peer, struct vpls_l2addr_entry **entries, int count, int *sent);
// The platform's ageing-query vectors: the engines that were told of the
// unit, and the query to each of them in order (several messages when it is
// long; an engine that takes nothing more is left); the first error ends it.
struct pfe_peer_t **vpls_pfe_fill_peer_array(struct ifl_t *ifl, struct pfe_peer_t **engines, int *count, int size);
int vpls_query_pfe_peers(struct pfe_peer_t **engines, int nengines, struct vpls_l2addr_entry **entries, int nentries);

int stp_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int vlan_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int mesh_group_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int analyzer_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int bd_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int ifbd_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);

#endif
