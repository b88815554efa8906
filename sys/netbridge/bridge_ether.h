#ifndef _NETBRIDGE_BRIDGE_ETHER_H_
#define _NETBRIDGE_BRIDGE_ETHER_H_

// The bridge family (55) on an Ethernet unit: its switching options (the
// service-VLAN TPID, the learning switch), its unicast next hops with the
// egress VLAN tag they may rewrite to, and the index of those next hops by
// unit, through which a family that goes away finds its own.
#include "sys/net/if/if.h"
#include "sys/net/tree/patricia.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

struct iff_req;
struct iff_info_builder;
struct mbuf;

inline constexpr uint32_t IF_INFO_ESWITCHING = 247;
inline constexpr uint32_t ESW_OPT_SVLAN = 0;
inline constexpr uint32_t ESW_OPT_IFF_FLAGS = 1;
inline constexpr uint32_t BIFF_NO_LEARN = 0x1;
inline constexpr uint64_t BRIDGE_NH_TAGGED_EGRESS = 0x1000;   // rnh_fwd_flags
inline constexpr uint16_t BRIDGE_NHREQ_TAGGED = 0x40;

struct bridge_iff {
	struct iff_t common;
	uint64_t biff_esw_bitmap;
	uint16_t biff_svlan_etype;
	uint64_t biff_esw_iff_flags;
};

// The decoded switching information of an item of type 247: a header,
// then count entries of {selector, 8 data bytes}.
struct esw_info_hdr {
	uint32_t bitmap[2];
	uint32_t options;                  // the entries' address (not read)
	uint32_t count;
};
struct esw_option {
	uint32_t selector;
	uint8_t data[8];
};
static_assert(sizeof(struct esw_info_hdr) == 16);
static_assert(sizeof(struct esw_option) == 12);

// A bridge unicast next hop: the common record and its rewrite block
// {count, length L, 4 unset bytes, copy of the L-byte link record}.
struct bridge_nh {
	struct rnh_t common;
	uint8_t *bnh_rewrite;
};
inline constexpr uint32_t BRIDGE_RW_HDR = 8;
inline constexpr uint32_t BRIDGE_RW_DATA = BRIDGE_RW_HDR + 2;

struct fdbnh {
	struct patnode fdbnh_node;
	uint8_t fdbnh_key[8];              // unit index, next-hop index (host order)
	struct rnh_t *fdbnh_nh;
};

MALLOC_DECLARE(M_FDBNH);
extern const struct iff_procs_t bridge_etherprocs;

int bridge_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *req,
    struct iff_t **out);
int bridge_handle_iff_tlv(struct bridge_iff *b, const struct iff_req *req, int *changed);
struct bridge_iff *bridge_get_bridge_iff(struct iff_t *iff);
uint16_t bridge_get_svlan_etype(struct iff_t *iff);
int bridge_iff_learning_supported(struct iff_t *iff);
void bridge_iff_disable_learning(struct iff_t *iff);
int bridge_fillup_eswitching_info(const struct bridge_iff *b, uint8_t *out, uint32_t room);
uint32_t bridge_get_num_options(uint64_t bitmap);
// Item 247 of an interface reply: the family's switching information.
int bridge_ether_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
// The family's switching information IDR-encoded for the engines' family
// messages into out (room bytes); with out null only its size. 0 for a
// unit that carries none.
uint32_t bridge_iff_msg_add(uint8_t *out, uint32_t room, struct iff_t *iff);
// Switching information IDR-encoded into out (room bytes), or with out
// null only its size; 0 when it does not fit.
struct eswitching_info_rec;
uint32_t eswitching_info_encode(const struct eswitching_info_rec *e, uint8_t *out, uint32_t room);

// link_record: {length L, family, L-2 data bytes} or null.
int bridge_ether_nhrequest(struct iff_t *iff, uint8_t kind, uint16_t flags, const uint8_t *link_record,
    uint8_t addr_kind, struct rnh_t **out);
void bridge_ether_nhfree(struct rnh_t *nh);
uint32_t bridge_ether_getrewrite(struct rnh_t *nh, int type, const uint8_t **out);
int bridge_ether_output(struct rnh_t *nh, void *m, int flags);

void bridge_nh_init(void);
int bridge_nh_pat_add_proc(struct rnh_t *nh);
struct fdbnh *bridge_nh_pat_find(struct rnh_t *nh);
void bridge_nh_pat_free(struct rnh_t *nh);
void bridge_iff_nhdelete(struct iff_t *iff);

#endif
