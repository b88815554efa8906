#ifndef _NET_RNH_SERVICE_H_
#define _NET_RNH_SERVICE_H_

// Service next hops: traffic handed to a services interface, named by a
// key (type, flags, family, name, optional block). Up to 16 members are
// built by their units' families; two or more sit under a unilist. The
// service tree finds a service next hop by key.
//
// Locks: none of its own (routing-socket request path, serialised with
// interface configuration).
#include "sys/net/tree/patricia.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_service_info.h"

inline constexpr uint8_t RNH_SERVICE_INFO_SEL = 5;
inline constexpr uint32_t RNH_SERVICE_KEY_LEN = 141;
// Service types that carry type data.
inline constexpr uint8_t RNH_SERVICE_TYPE_TUNNEL = 3;
inline constexpr uint8_t RNH_SERVICE_TYPE_WZP = 5;
// rnh_kflags: the delete request of this service next hop was handled.
inline constexpr uint32_t RNHKF_SERVICE_DELETED = RNHKF_OWNER_DELETED;
// The opaque marker of a services unicast next hop.
inline constexpr uint16_t RNH_OPAQUE_SERVICES = 3;

struct __attribute__((packed)) rnh_service_key {
	uint8_t type;
	uint8_t flags;
	uint8_t af;
	char name[RNH_SERVICE_NAME];
	uint8_t key_flag;
	uint8_t pad[3];
	uint8_t block[RNH_SERVICE_BLOCK];   // the key covers its first 69 bytes
};
static_assert(__builtin_offsetof(struct rnh_service_key, block) + 69 == RNH_SERVICE_KEY_LEN);

struct rnh_service_t {
	struct rnh_t rnhv_nh;
	struct rnh_t *rnhv_fwd;             // the only member, or the unilist over them
	struct rnh_t *rnhv_members[RNH_SERVICE_MAX];
	uint32_t rnhv_count;
	uint32_t rnhv_cookie;
	struct patnode rnhv_node;
	struct rnh_service_key rnhv_key;    // right behind the node
	uint32_t rnhv_param1;
	uint32_t rnhv_param2;
	uint8_t rnhv_local_block[RNH_SERVICE_BLOCK];
	uint8_t rnhv_type_data[12];
};
static_assert(__builtin_offsetof(struct rnh_service_t, rnhv_key) ==
    __builtin_offsetof(struct rnh_service_t, rnhv_node) + sizeof(struct patnode));

static inline struct rnh_service_t *rnh_service_of(struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_SERVICE ? reinterpret_cast<struct rnh_service_t *>(nh) : nullptr;
}
static inline const struct rnh_service_t *rnh_service_of(const struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_SERVICE ? reinterpret_cast<const struct rnh_service_t *>(nh)
							     : nullptr;
}

struct rnh_service_cookie_info {
	uint32_t cookie;
	uint8_t type;
	uint8_t flags;
	const uint8_t *type_data;           // types 3 and 5 only
};

extern struct patroot *rnh_service_root;

struct rtb;
int rnh_service_request(int op, uint16_t rtb_id, uint32_t ifl_index, uint8_t af, uint8_t sel, uint32_t len,
    const void *info, uint32_t index, struct rnh_t *existing, struct rnh_t **result, struct rtb *rtb);
struct rnh_t *rnh_service_find(const char *name, uint8_t type, uint8_t flags, uint8_t af, uint8_t key_flag,
    const uint8_t *block);
void rnh_service_free(struct rnh_t *nh);
int rnh_service_output(struct rnh_t *nh, void *m, int flags);
void rnh_service_get_cookie_info(const struct rnh_t *member, struct rnh_service_cookie_info *out);
void rtnh_service_nh_walk(void (*fn)(struct rnh_t *, void *), void *arg);
struct rnh_opaque *rnh_services_save_opaque_data(struct rnh_t *nh);
int rnh_is_services_discard_nexthop(const struct rnh_t *nh);
// Member i, or null past the last.
struct rnh_t *rnh_service_member(const struct rnh_t *nh, uint32_t i);

#endif
