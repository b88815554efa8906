#ifndef _NET_RNH_SAMPLE_H_
#define _NET_RNH_SAMPLE_H_

// Sample next hops: one packet goes to every member (2 to 16 unicast next
// hops). One sample next hop is shared by all requests with the same member
// set, through a tree keyed by the member array.
//
// Locks: none of its own (routing-socket request path); member reference
// counts are changed with interrupts disabled.
#include "sys/net/tree/patricia.h"
#include "sys/net/nexthop/rnh.h"

inline constexpr uint32_t RNH_SAMPLE_MAX = 16;
inline constexpr uint32_t RNH_SAMPLE_MIN = 2;
inline constexpr uint32_t RNH_SAMPLE_INFO_SIZE = 144;   // one request element
inline constexpr uint8_t RNH_SAMPLE_INFO_SEL = 11;
inline constexpr uint32_t RNH_SAMPLE_NAME_ROOM = 131;
// Names are given in 4-byte words; the longest that fits the room.
inline constexpr uint32_t RNH_SAMPLE_NAME_WORDS = RNH_SAMPLE_NAME_ROOM / 4;

// Member kinds of a request element.
inline constexpr uint8_t RNH_SAMPLE_BY_INDEX = 0;
inline constexpr uint8_t RNH_SAMPLE_DESCRIBED = 2;
inline constexpr uint16_t RNH_SAMPLE_MF_DEAD = 0x2;   // mirrored dead next hop (replica)

struct rnh_sample_t {
	struct rnh_t rnhs_nh;
	uint16_t rnhs_count;
	struct patnode rnhs_node;
	struct rnh_t *rnhs_members[RNH_SAMPLE_MAX];   // the tree key, by ascending index
	uint8_t rnhs_name_len;                       // in 4-byte words
	char rnhs_name[RNH_SAMPLE_NAME_ROOM];
};
static_assert(__builtin_offsetof(struct rnh_sample_t, rnhs_members) ==
    __builtin_offsetof(struct rnh_sample_t, rnhs_node) + sizeof(struct patnode));
inline constexpr uint16_t RNH_SAMPLE_KEY_LEN = sizeof(((struct rnh_sample_t *)nullptr)->rnhs_members);

static inline struct rnh_sample_t *rnh_sample_of(struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_SAMPLE ? reinterpret_cast<struct rnh_sample_t *>(nh) : nullptr;
}
static inline const struct rnh_sample_t *rnh_sample_of(const struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_SAMPLE ? reinterpret_cast<const struct rnh_sample_t *>(nh)
							    : nullptr;
}

extern struct patroot *rnh_sample_root;

struct rtb;
int rnh_sample_request(int op, struct rtb *rtb, uint16_t rtb_id, uint8_t sel, uint32_t len, const void *info,
    uint32_t index, uint8_t af, uint8_t name_words, const void *name, uint32_t name_bytes, struct rnh_t **out);
// The daemon's delete: a sample next hop nothing holds goes at once; one
// that routes or lists still hold is refused (EBUSY) and goes with its last
// reference.
int rnh_sample_delete(struct rnh_t *nh);
void rnh_sample_free(struct rnh_t *nh);
int rnh_sample_output(struct rnh_t *nh, void *m, int flags);
struct rnh_t *rnh_sample_get_minmtu_rnh(struct rnh_t *nh, int *depth);
int rnh_sample_traverse(struct rnh_t *nh, void *arg, int (*fn)(struct rnh_t *, void *));
// The label record a described member is looked up with (M_TEMP, the
// caller frees it), or null; EINVAL for a record too long to count,
// ENOMEM without memory.
struct rnh_sample_list_info_rec;
int rnh_sample_member_tag(const struct rnh_sample_list_info_rec *e, uint8_t **out);
// Member i, or null past the last.
struct rnh_t *rnh_sample_member(const struct rnh_t *nh, uint32_t i);

#endif
