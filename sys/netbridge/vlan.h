#ifndef _NETBRIDGE_VLAN_H_
#define _NETBRIDGE_VLAN_H_

// VLANs of the bridge: one entry per VLAN, named by its 16-bit index, with
// its 802.1Q tag, bridge table, spanning-tree instance, hardware token,
// layer-3 unit and the data the switching daemon relays through the
// kernel. The VLAN-member route table (family 56) says which VLAN a
// received frame belongs to.
//
// Locks: none; requests run under Giant, lookups read without locks.
#include "sys/net/tree/patricia.h"
#include "sys/netbridge/bridge_rt_wire.h"
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

MALLOC_DECLARE(M_VLAN);

struct ifl_t;
struct iff_t;
struct rtb;
struct rtentry;

inline constexpr uint16_t VLAN_INVAL_IDX = 0;
inline constexpr uint8_t AF_BRIDGE = 55;
inline constexpr uint8_t AF_VMEMBER = 56;

// ve_flags
inline constexpr uint32_t VLAN_F_NO_LEARN = 0x10;
inline constexpr uint32_t VLAN_F_INTERNAL = 0x20;
inline constexpr uint32_t VLAN_F_NO_HW_TOKEN = 0x40;
inline constexpr uint32_t VLAN_F_MGMT = 0x80;
inline constexpr uint32_t VLAN_F_IGMP_SNOOP = 0x100;
inline constexpr uint32_t VLAN_F_MLD_SNOOP = 0x200;
inline constexpr uint32_t VLAN_F_DELETE_PENDING = 0x1000;
inline constexpr uint32_t VLAN_F_PRIVATE = 0x2000;
inline constexpr uint32_t VLAN_F_SECONDARY = 0x400000;
// ve_flags2
inline constexpr uint32_t VLAN_F2_MCAE = 0x4;

inline constexpr uint32_t VLAN_KEY_LEN = 136;
inline constexpr uint32_t VLAN_NAME_LEN = 134;
inline constexpr uint32_t VLAN_REQ_NAME_LEN = 129;
// a get by name without exact match compares this much of the key
inline constexpr uint32_t VLAN_KEY_PREFIX_BITS = 1056;

struct vlan_entry {
	struct patnode ve_node;            // in vlan_name_root
	uint8_t ve_key[VLAN_KEY_LEN];      // table id (host order), then the name
	uint16_t ve_table_id;
	uint32_t ve_cfg;                   // MAC ageing time, relayed
	uint32_t ve_flags;
	uint32_t ve_flags2;
	uint32_t ve_hw_token;
	int32_t ve_refcnt;                 // bridge routes that name the VLAN
	uint32_t ve_l3_ifl_index;
	uint32_t ve_l3_ifl_gen;
	uint32_t ve_attr1, ve_attr2;
	uint16_t ve_msti;
	uint16_t ve_index;
	uint16_t ve_primary;
	uint16_t ve_tag;
	uint32_t ve_resolve_nh;
	uint8_t ve_data1_len, ve_data2_len, ve_data3_len, ve_data4_len;
	uint8_t *ve_data1, *ve_data2, *ve_data3, *ve_data4;
	uint8_t ve_opt1, ve_opt2;
	uint8_t ve_list1_count, ve_list2_count;
	uint32_t *ve_list1, *ve_list2;
	void *ve_ifstate;
};

struct vlan_req {
	uint32_t vr_word0;
	uint32_t vr_cfg;
	uint32_t vr_flags, vr_flags2;
	uint32_t vr_change_mask;           // bit 0: filters only; bit 1: with the lists
	uint32_t vr_exact;
	uint32_t vr_l3_ifl_index;
	uint32_t vr_attr1, vr_attr2;
	uint16_t vr_table_id;
	uint16_t vr_index;
	uint16_t vr_primary;
	uint16_t vr_tag;
	uint16_t vr_msti;
	uint32_t vr_resolve_nh;
	uint8_t vr_msg_type, vr_msg_flags;
	char vr_name[VLAN_REQ_NAME_LEN];
	uint8_t vr_data1_len;
	const uint8_t *vr_data1;
	uint8_t vr_data2_len;
	const uint8_t *vr_data2;
	uint8_t vr_data3_len;
	const uint8_t *vr_data3;
	uint8_t vr_opt1, vr_opt2;
	uint8_t vr_list1_count, vr_list2_count;
	const uint32_t *vr_list1, *vr_list2;
	uint8_t vr_data4_len;
	const uint8_t *vr_data4;
};

// What the VLAN devices and the message layer give the VLAN table; an
// empty slot binds nothing and reports nothing.
struct vlan_ops {
	// op 1 bind, 3 unbind a VLAN device unit to a VLAN index
	int (*ifl_vlanop)(int op, uint32_t ifl_index, uint16_t vidx);
	// a listener report of an add (1), change (2) or delete (3)
	void (*report)(int op, struct vlan_entry *);
	// the entry's ifstate record: 1 attach, 2 change, 3 detach; a detach
	// keeps a deletion copy (vlan_deletion_copy) and gives the index back
	// with vlan_remove_table_entry once every reader has the delete
	void (*ifstate)(int op, struct vlan_entry *);
};
extern struct vlan_ops vlan_hooks;

// Platform property: the resolve route of a learning VLAN holds a
// reference on it.
extern int vlan_resolve_route_ref;
// Platform property: VLAN hardware tokens map to VLAN indexes, and frames
// sent into a VLAN carry its token. The platform module sets it and then
// calls vlan_hwtoken2vid_map_init.
extern int vlan_token_map;

struct vlan_hwtoken_vid_mapping {
	struct patnode vhm_node;
	uint8_t vhm_key[4];                // vhm_token big-endian: the tree's order
	uint32_t vhm_token;
	uint16_t vhm_index;
};
void vlan_hwtoken2vid_map_init(void);
// 0 and the new mapping, EINVAL for token 0, EEXIST when the token is
// mapped already.
int vlan_create_hwtoken_vid_mapping(struct vlan_hwtoken_vid_mapping **out, uint32_t token, uint16_t index);
void vlan_delete_hwtoken_vid_mapping(struct vlan_hwtoken_vid_mapping *rec);
struct vlan_hwtoken_vid_mapping *vlan_get_hwtoken_vid_mapping(uint32_t token);
// 0 and the VLAN index of a token, or ENOENT.
int vlan_hwtoken_to_idx(uint32_t token, uint16_t *out);

void vlan_init(void);
int vlan_add_req(struct vlan_req *req, struct vlan_entry **out);
int vlan_change_req(struct vlan_req *req, struct vlan_entry **out);
int vlan_delete_req(struct vlan_req *req);
int vlan_get_req(struct vlan_req *req, struct vlan_entry **out);
struct vlan_entry *vlan_get_req_by_name(struct vlan_req *req);
int vlan_getnext_req(struct vlan_req *req, struct vlan_entry **out);
// The deletion copy of an entry that goes: its relayed data move to the
// copy, and its name stays reserved until the copy is released.
struct vlan_entry *vlan_deletion_copy(struct vlan_entry *ve);
void vlan_remove_table_entry(struct vlan_entry *copy);
// The name part of an entry's key.
const char *vlan_name(const struct vlan_entry *ve);

struct vlan_entry *vlan_lookup(uint16_t index);
int vlanidx2tag(uint16_t index, uint16_t *out);
int vlanidx2tid(uint16_t index, uint16_t *out);
int vlanidx2msti(uint16_t index, uint16_t *out);
int vlanidx2hwtoken(uint16_t index, uint32_t *out);
struct ifl_t *vlan_get_ifl(uint16_t index);
int vlan_change_l3ifl_index(uint16_t index, uint32_t ifl_index);
int vlan_learning_supported(const struct vlan_entry *ve);
int vlan_is_mgmt_vlan(uint16_t index);
int vlan_is_internal_vlan(uint16_t index);
int vlan_has_no_hw_token(uint16_t index);
int vlan_has_mcae_interface(uint16_t index);
// take 1: a bridge route names the VLAN (1 when refused: delete pending);
// take 0: it no longer does (may complete a deferred delete)
int vlan_upd_br_rt_refcnt(uint16_t index, int take);

// ---- VLAN-member table (family 56) ----
// keys and values: bridge_rt_wire.h

inline constexpr int VMEMBER_RING = 10;
struct vmember_lookup_rec {
	uint16_t ifl_index;
	uint16_t vlan_id;
	uint16_t vidx;
};
extern struct vmember_lookup_rec vmember_debug[VMEMBER_RING];
extern uint32_t vmember_lookup_index;

void vmembers_init(void);
int vmember_getkey(struct vmbr_key *key, uint32_t ifl_index, uint16_t vlan_id, const uint8_t *mac);
struct rtentry *vmember_lookup_rt(struct rtb *table, uint32_t ifl_index, uint16_t vlan_id, const uint8_t *mac);
int vmember_get_rt_info(struct rtentry *rt, uint16_t *out_index, int *out_qinq, uint32_t *out_flags);
int vmember_qinq_access_route(struct rtentry *rt);
uint16_t vmember_lookup_vidx(uint32_t ifl_index, uint16_t vlan_id, const uint8_t *mac);
void vmember_log_lookup_result(uint32_t ifl_index, uint16_t vlan_id, uint16_t vidx);
int vmbr_iff_delete(struct iff_t *iff);

#endif
