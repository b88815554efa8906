#ifndef _NET_RTNHIDXD_H_
#define _NET_RTNHIDXD_H_

// Indexed next hops: one forwarding next hop per forwarding class (a plain
// next hop, or a unilist of the class's elements). Identical requests share
// one record through a tree keyed by the (class, next-hop index) pairs; a
// freed record stays there, marked deleted, until its ifstate record goes.
//
// Locks: none of its own (routing-socket request path).
#include "sys/net/tree/patricia.h"
#include "sys/net/nexthop/rnh.h"

inline constexpr uint32_t RNHIDXD_MAX_CLASSES = 16;
inline constexpr uint32_t RNHIDXD_INFO_SIZE = 208;    // one request element
inline constexpr uint32_t RNHIDXD_DEFAULT_CLASS = 0x7fff;
inline constexpr uint32_t RNHIDXD_MAX_ELEMENTS = 64;  // per class
inline constexpr uint32_t RNHIDXD_PLATFORM_FC = 4;    // mode 0's class count

struct rnhidxd_entry {
	struct rnh_t *nh;
	uint16_t weight;
};

// Key: the class count, then per class (class id << 32 | next-hop index),
// all big-endian 64-bit words.
inline constexpr uint32_t RNHIDXD_KEY_LEN = 8 * (1 + RNHIDXD_MAX_CLASSES);

struct rnh_idxd_t {
	struct rnh_t rnhx_nh;
	struct patnode_ext rnhx_node;
	const uint8_t *rnhx_keyp;          // rnhx_key
	uint16_t rnhx_count;
	uint8_t rnhx_mode;
	uint8_t rnhx_depth;                // rnh_nest_depth
	uint32_t rnhx_class[RNHIDXD_MAX_CLASSES];
	struct rnhidxd_entry rnhx_ent[RNHIDXD_MAX_CLASSES];
	uint8_t rnhx_key[RNHIDXD_KEY_LEN];
};

static inline struct rnh_idxd_t *rnhidxd_of(struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_INDEXED ? reinterpret_cast<struct rnh_idxd_t *>(nh) : nullptr;
}
static inline const struct rnh_idxd_t *rnhidxd_of(const struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_INDEXED ? reinterpret_cast<const struct rnh_idxd_t *>(nh)
							     : nullptr;
}

extern struct patroot rnh_idxd_root;

int rnh_idxd_handle_request(struct rnh_req_t *req, struct rnh_t *existing);
int rnhidxd_request(uint16_t rtb_id, uint8_t sel, uint32_t len, const void *info, uint32_t index, uint8_t af,
    struct rnh_t **result, uint32_t req_flags);
void rnhidxd_free(struct rnh_t *nh);
void rnhidxd_rm_node_and_free(struct rnh_t *nh);
struct rtentry;
struct rtb;
struct rnh_t *rtnhidxd_get_default_fwd_nh(const struct rtentry *rt, struct rnh_t *nh, const struct rtb *rtb);
int rnhidxd_output(struct rnh_t *nh, void *m, int flags);
int rtnhidxd_traverse(struct rnh_t *nh, void *arg, int (*cb)(struct rnh_t *, void *));

#endif
