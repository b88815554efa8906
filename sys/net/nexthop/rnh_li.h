#ifndef _NET_RNH_LI_H_
#define _NET_RNH_LI_H_

// Records the forwarding engines read: the li kinds (LINH 28 and 30,
// LIMD 29) bound to a logical unit, and the le kind (31) of a route table
// bound to a device of type 141. The routing engine drops what is sent
// to them.
#include "sys/net/nexthop/rnh.h"

inline constexpr uint8_t RNH_LINH = 28;
inline constexpr uint8_t RNH_LIMD = 29;
inline constexpr uint8_t RNH_LINH2 = 30;

inline constexpr uint32_t RNH_LI_UF_COPY = 0x2000;
inline constexpr uint16_t RNH_LE_DEVTYPE = 141;
inline constexpr uint32_t RNH_ITEM_SEQ_NO = 0x200000b;
inline constexpr uint32_t RNH_ITEM_PIP_INDEX = 0x2000010;
inline constexpr uint32_t RNH_ITEM_PIP_GEN = 0x2000011;
inline constexpr uint32_t RNH_ADDR_IMAGE = 16;
// Selectors of the request information of the LIMD and le kinds.
inline constexpr uint8_t RNH_INFO_SEL_LIMD = 13;
inline constexpr uint8_t RNH_INFO_SEL_LE = 15;

struct rnh_li_args {
	uint8_t kind;
	int32_t op;
	uint8_t af;
	uint32_t index;
	uint32_t ifl_index;
	const void *info;                  // the LIMD information (rnh_limd_info_rec)
	uint8_t info_sel;
	uint8_t info_len;
	uint32_t li_value;
	uint32_t reserved;
	uint32_t adder;
	struct rnh_t *existing;
	struct rnh_t **result;
	const struct rnh_msg *msg;
	uint32_t uflags;
};

// The mediation-device encapsulation of a LIMD next hop.
struct rnh_limd_encap {
	uint8_t flags;                     // bit 0: send inside IPv4/UDP
	uint8_t af;
	uint16_t dst_port;
	uint16_t src_port;
	uint8_t header[8];
	uint8_t header_len;
	uint8_t src[RNH_ADDR_IMAGE];       // first byte: length
	uint8_t dst[RNH_ADDR_IMAGE];
	uint8_t ttl;                       // 0: 64
};

struct rnh_li_t {
	struct rnh_t rnhli_nh;
	struct rnh_iff_link rnhli_link;    // the family's next-hop list
	struct rnh_limd_encap rnhli_encap; // LIMD only
};

struct rnh_le_t {
	struct rnh_t rnhle_nh;
	uint8_t rnhle_addr[RNH_ADDR_IMAGE];
	uint32_t rnhle_seq;
	uint32_t rnhle_value;
	uint16_t rnhle_dev_index;
	uint32_t rnhle_dev_gen;
};

// The LI value of an li next hop.
static inline uint32_t rnh_li_value(const struct rnh_t *nh) { return nh->rnh_kind_word0; }
static inline const struct rnh_limd_encap *rnh_limd_encap_of(const struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_LIMD ? &reinterpret_cast<const struct rnh_li_t *>(nh)->rnhli_encap
							 : nullptr;
}
static inline struct rnh_le_t *rnh_le_of(struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_LE ? reinterpret_cast<struct rnh_le_t *>(nh) : nullptr;
}
static inline const struct rnh_le_t *rnh_le_of(const struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_LE ? reinterpret_cast<const struct rnh_le_t *>(nh) : nullptr;
}

// The layer-2 code's handlers of le next hops: one registration, never
// withdrawn.
struct rnh_le_handlers {
	void (*op)(struct rnh_t *nh, int op);          // 1 add, 3 delete
	int (*index_alloc)(uint32_t *platform_index);  // wanted or 0 in, given out
	void (*index_release)(uint32_t *platform_index);
};
extern const struct rnh_le_handlers *rnh_le_procs;

int rnh_li_request(struct rnh_li_args *args);
void rnh_li_iff_nhdelete(struct rnh_t *nh);
void rnh_li_nh_free(struct rnh_t *nh);
int rnh_le_request(struct rnh_req_t *req, struct rnh_t *existing);
int rnh_le_register_callback(const struct rnh_le_handlers *procs);
int rnh_le_nh_alloc(struct rnh_t *nh, uint32_t index, uint8_t range);
void rnh_le_platform_delete(uint32_t index);
void rnh_le_nh_free(struct rnh_t *nh);
int rnh_le_get_seq_no_tlv(const struct rnh_msg *msg, uint32_t *seq);
// Next-hop index and platform index of an le next hop (0 stays 0).
uint32_t rnh_le_platform_index(uint32_t index);
uint32_t rnh_le_nh_index(uint32_t platform_index);
// The dispatcher's entry of the li kinds: fills the li arguments.
int rnh_li_kind_request(struct rnh_req_t *req, struct rnh_t *existing);

#endif
