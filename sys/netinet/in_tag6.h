#ifndef _NETINET_IN_TAG6_H_
#define _NETINET_IN_TAG6_H_

// Label next hops over the inet6 next hops of point-to-point and tunnel
// media, made by the label layer once it is there (its start-up fills the
// hooks); without it a label request is refused.
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"

struct in6_tag_hooks {
	// Slot 1 of the inet6 tables: a labelled route whose gateway the unit's
	// routes cover (arguments struct rt_iff_resolve_args).
	int (*frame_nhresolve)(struct iff_t *iff, void *args, uint32_t v);
	int (*atm_nhresolve)(struct iff_t *iff, void *args, uint32_t v);
	int (*if_nhresolve)(struct iff_t *iff, void *args, uint32_t v);
	// A labelled request without a gateway over the family's next hop nh
	// (ctx the request's struct rt_iff_nhreq_args).
	int (*frame_nhrequest)(void *ctx, struct rnh_t *nh, struct rnh_t **out, const uint8_t *tag);
	int (*atm_nhrequest)(void *ctx, struct rnh_t *nh, struct rnh_t **out, const uint8_t *tag);
	int (*if_nhrequest)(void *ctx, struct rnh_t *nh, struct rnh_t **out, const uint8_t *tag);
	void (*nhfree)(struct rnh_t *nh);
	// Those made over a family that goes.
	void (*nhdelete)(struct iff_t *iff);
};
extern struct in6_tag_hooks in6_tag_hooks;

// Slot 1 of the Frame Relay, ATM and the other point-to-point and tunnel
// inet6 tables: the hooks' resolvers, EOPNOTSUPP without them.
int in6_frame_tag_nhresolve(struct iff_t *iff, void *args, uint32_t v);
int in6_atm_tag_nhresolve(struct iff_t *iff, void *args, uint32_t v);
int in6_if_tag_nhresolve(struct iff_t *iff, void *args, uint32_t v);
// The labelled tail of a slot-2 request whose own part gave e: the
// family's next hop *args->out handed to the hook with the request's label
// request, the answer the label next hop; the request as it was without
// one (or without a next hop).
int in6_frame_tag_nhrequest(void *args, int e);
int in6_atm_tag_nhrequest(void *args, int e);
int in6_if_tag_nhrequest(void *args, int e);
// A slot-2 request of the inet family's kind (which takes no label request
// for inet6) made with the label request left out, then its labelled tail.
int in6_if_tag_nhrequest_by(int (*plain)(struct iff_t *, void *, uint32_t), struct iff_t *iff, void *args,
    int (*tail)(void *, int));
// The slot-2 requests of the inet6 tables of ATM, PPP and Cisco HDLC,
// multilink PPP, MFR, GRE and vt units.
int in6_atm_nhrequest(struct iff_t *iff, void *args, uint32_t v);
int in6_sppp_unnum_nexthop(struct iff_t *iff, void *args, uint32_t v);
int in6_mlppp_unnum_nexthop(struct iff_t *iff, void *args, uint32_t v);
int in6_mfr_unnum_nexthop(struct iff_t *iff, void *args, uint32_t v);
int in6_gre_nhrequest(struct iff_t *iff, void *args, uint32_t v);
int in6_vt_nhrequest(struct iff_t *iff, void *args, uint32_t v);
// Slot 7 of those tables: true when nh was a label next hop, now freed.
bool in6_tag_nhfree(struct rnh_t *nh);
// On an inet6 family's delete, before its own next hop goes.
void in6_tag_nhdelete(struct iff_t *iff);

#endif
