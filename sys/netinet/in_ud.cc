// The IPv4 family of UDP tunnel units: one unicast next hop for every
// route out of the tunnel, which discards. The forwarding engines
// encapsulate; the routing engine never sends traffic of its own into a
// UDP tunnel.
#include "sys/net/tunnel/if_ud.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint16_t INUD_NH_FLAGS = 0x4;
constexpr uint32_t INUD_NH_KFLAGS = 0x8;

int inud_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr || iff == nullptr || ud_unit(iff->iff_ifl) == nullptr)
		return EINVAL;
	if (a->type != RNH_UNICAST) {
		log(LOG_ERR, "%s: nhtype is %d\n", "inud_nhrequest", a->type);
		return EOPNOTSUPP;
	}
	if (iff->iff_nh == nullptr) {
		struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), a->index, in_nh_scope(iff, 0));
		if (nh == nullptr)
			return ENOMEM;
		nh->rnh_type = RNH_UNICAST;
		nh->rnh_flags = INUD_NH_FLAGS;
		nh->rnh_kflags |= INUD_NH_KFLAGS;
		nh->rnh_output = discard_output;
		nh->rnh_iff = iff;
		nh->rnh_af = AF_INET_FAMILY;
		nh->rnh_rtb_index = iff->iff_rtbid;
		nh->rnh_ifl_index = iff->iff_ifl->ifl_index;
		struct rnh_t *kept = nullptr;
		if (int e = rnh_iff_own_nh_keep(iff, nh, &kept))
			return e;
	}
	*a->out = iff->iff_nh;
	return 0;
}

int inud_nhfree(struct iff_t *, void *nhp, uint32_t)
{
	rnh_iff_nhfree(static_cast<struct rnh_t *>(nhp));
	return 0;
}

} // namespace

constinit const struct iff_procs_t inud_iffprocs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, inud_nhrequest }, { IFFP_NHFREE, inud_nhfree },
});
