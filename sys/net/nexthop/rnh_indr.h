#ifndef _NET_RNH_INDR_H_
#define _NET_RNH_INDR_H_

// Indirect next hops: a stable handle over one forwarding next hop of
// another kind, which daemons replace beneath it with change requests.
//
// Locks: none of its own (routing-socket request path).
#include "sys/net/nexthop/rnh.h"

struct rnh_indr_t {
	struct rnh_t rnhi_nh;
	struct rnh_t *rnhi_fwdnh;          // held by one reference
	uint32_t rnhi_tunnel_ifl;
	uint32_t rnhi_version_id;
	uint32_t rnhi_depth;               // rnh_nest_depth when last set
	uint16_t rnhi_opaque_len;
	uint8_t *rnhi_opaque;              // private copy of the request's opaque data
	uint8_t *rnhi_no_create;           // flag byte of the no-create item, on demand
	struct rt_irb_mcrt *rnhi_mcrt;     // routes waiting for its acknowledgement
};

inline constexpr uint32_t RNH_ITEM_TARGET_TABLE = 0x2000013;
inline constexpr uint32_t RNH_ITEM_NO_FWDNH_CREATE = 0x2000021;
inline constexpr uint32_t RNH_INDR_MAX_DEPTH = 4;

static inline struct rnh_indr_t *rnhindr_of(struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_INDR ? reinterpret_cast<struct rnh_indr_t *>(nh) : nullptr;
}

// The old forwarding next hop of a change is released once every reader of
// the indirect next hop has seen the change (the routing socket's delayed
// release); without the hook, at once.
extern void (*rnhindr_delay_unref)(struct rnh_t *indr, struct rnh_t *old);

int rnhindr_request(struct rnh_req_t *req, struct rnh_t *existing);
struct rtb;
int rnhindr_get_nhs(struct rtb *rtb, struct rnh_req_t *req, struct rnh_t *existing, struct rnh_t **out);
int rnhindr_get_ucst_fwd_nhs(struct rtb *rtb, struct rnh_req_t *req, struct rnh_t **out);
struct rnh_t *rnhindr_set_fwdnh(struct rnh_t *indr, struct rnh_t *fwd);
struct rnh_t *rnhindr_get_fwdnh(struct rnh_t *nh);
void rnhindr_free(struct rnh_t *nh);
int rnhindr_output(struct rnh_t *nh, void *m, int flags);
struct rnh_t *rnhindr_get_minmtu_rnh(struct rnh_t *nh, int *depth);
int rnhindr_dup_check(struct rnh_t *nh, void *indr);
// The acknowledgement the peers owe for an indirect next hop over a
// multicast or multicast composite next hop (kept by the forwarding one).
bool is_indr_need_ack(const struct rnh_t *nh);
void set_indr_exp_ack(struct rnh_t *nh, int on);

#endif
