#ifndef _NET_RTNHLIST_H_
#define _NET_RTNHLIST_H_

// Unilist next hops: up to 64 weighted members, immutable once built.
// Identical requests share one unilist through a keyed tree; a freed one
// waits in a second tree until its ifstate record is released.
//
// Locks: none of its own (routing-socket request path); member reference
// counts are changed with interrupts disabled. The forwarding-side
// choices only read the record.
#include "sys/net/tree/patricia.h"
#include "sys/net/nexthop/rnh.h"

inline constexpr uint32_t RNHLIST_MAX_NHOPS = 64;
inline constexpr uint32_t RNHLIST_INFO_SIZE = 196;   // one request element

inline constexpr uint8_t RNHLIST_MF_NOT_CANDIDATE = 0x1;

inline constexpr uint32_t RNH_ITEM_SEC_IFL = 0x200000a;
inline constexpr uint32_t RNH_ITEM_NH_FLAGS = 0x200000d;
inline constexpr uint32_t RNH_ITEM_KEY_FLAGS = 0x2000012;

// Request flag of a unilist that may have fewer than two or no active
// members (local-VPN tables).
inline constexpr uint32_t RNHLIST_REQF_LOCAL_VPN = 0x400000;
inline constexpr uint32_t RNHLIST_REQF_0X80000 = 0x80000;
inline constexpr uint32_t RNHLIST_REQF_FIND_MASK = 0x400028;

inline constexpr uint64_t RNHLIST_FWDF_PAIR = 0x1000000;
inline constexpr uint64_t RNHLIST_FWDF_0X80000 = 0x40000000;

struct rnhlist_member {
	struct rnh_t *nh;
	uint16_t weight;
	uint16_t value;
	uint8_t flags;
	uint8_t pad[3];
};
static_assert(sizeof(struct rnhlist_member) == sizeof(void *) + 8);

struct rnhlist_key_head {
	uint32_t sec_ifl;
	uint8_t key_flags;
	uint8_t pad[3];
};
static_assert(sizeof(struct rnhlist_key_head) == 8);

// The unilist record: the common part, the list part, then rnhl_nhops + 1
// members (the last one zeroed). The tree key runs from rnhl_key through
// the spare member.
struct rnh_list_t {
	struct rnh_t rnhl_nh;
	uint16_t rnhl_nhops;
	uint8_t rnhl_freeing;              // rnhlist_free runs: removal waits
	uint8_t rnhl_remove_pending;       // the ifstate record went meanwhile
	uint8_t rnhl_depth;                // rnh_nest_depth
	struct rnh_list_t *rnhl_deleted_next;
	// Freed: the members' indexes as they were (its key names them by
	// address, and a member released meanwhile can come back as another
	// next hop at the same address). Null: not kept, the key alone.
	uint32_t *rnhl_gone_index;
	struct patnode_ext rnhl_node;
	const uint8_t *rnhl_keyp;          // &rnhl_key
	// Last, and on the record's alignment, so that the members follow it
	// with no gap on either data model.
	alignas(8) struct rnhlist_key_head rnhl_key;
};
static_assert(__builtin_offsetof(struct rnh_list_t, rnhl_key) + sizeof(struct rnhlist_key_head) ==
    sizeof(struct rnh_list_t));

static inline struct rnhlist_member *rnhlist_members(struct rnh_list_t *l)
{
	return reinterpret_cast<struct rnhlist_member *>(l + 1);
}
static inline const struct rnhlist_member *rnhlist_members(const struct rnh_list_t *l)
{
	return reinterpret_cast<const struct rnhlist_member *>(l + 1);
}
static inline struct rnh_list_t *rnhlist_of(struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_UNILIST ? reinterpret_cast<struct rnh_list_t *>(nh)
							     : nullptr;
}
static inline const struct rnh_list_t *rnhlist_of(const struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_UNILIST ? reinterpret_cast<const struct rnh_list_t *>(nh)
							     : nullptr;
}
uint32_t rnhlist_key_len(uint32_t nhops);

extern struct patroot rnhlist_root, rnhlist_deleted_root;
extern uint8_t rnhlist_root_initialized;

struct rtb;
// A member of a list as a request names it: by index (taken as it is when
// the element is of full length), else found or made by the route table.
// A private next hop is refused (EPERM) unless routing on private next
// hops is allowed.
struct rnhlist_member_req {
	uint32_t index;
	bool full_length;
	uint32_t ifl_index;
	const uint8_t *gateway;
	uint16_t flags;
};
// The local family of a list or indirect next hop: for family 50 or a
// local-VPN request with a table, the family on the local device's unit
// numbered by the table id (*table_unit then true); else the family of
// unit index 0.
struct iff_t *rnh_local_iff(struct rtb *rtb, uint8_t af, uint16_t rtb_id, uint32_t req_flags, bool *table_unit);
int rnhlist_member_find(struct rtb *rtb, const struct rnhlist_member_req *e, struct rnh_t **out);
int rnh_unilist_request(struct rnh_req_t *req, struct rnh_t *existing);
int rnhlist_request(struct rtb *rtb, uint8_t sel, uint32_t len, const void *info, uint32_t index,
    uint8_t af, uint16_t rtb_id, struct rnh_t **result, uint32_t sec_ifl, uint8_t nh_flags,
    uint32_t req_flags, uint8_t key_flags, uint32_t adder);
void rnhlist_free(struct rnh_t *nh);
void rnhlist_rm_node_and_free(struct rnh_t *nh);
struct rnh_list_t *rnhlist_from_patnode_ext(struct patnode_ext *node);
int rnhlist_members_walk(struct rnh_t *nh, int (*fn)(struct rnh_t *, void *), void *arg);

// Forwarding side.
void rnhlist_get_low_weights(const struct rnh_t *nh, uint16_t *low, uint32_t *count);
struct rnh_t *rnhlist_get_fwd_nh(struct rnh_t *nh);
int rnhlist_output(struct rnh_t *nh, void *m, int flags);
struct rtentry;
struct rnh_t *rnhlist_get_final_nh(const struct rtentry *rt, struct rnh_t *nh, int *several,
    const struct rtb *rtb);
uint8_t poly_table(uint8_t b, uint16_t *t1, uint16_t *t2);
struct rnh_t *rnhlist_get_minmtu_rnh(struct rnh_t *nh, int *depth);
uint32_t rnh_list_get_max_agg_children(struct rnh_t *nh);
int rtnhlist_traverse(struct rnh_t *nh, void *arg, int (*cb)(struct rnh_t *, void *));

#endif
