// IPv4 on the discard unit: every route out of the family takes the
// family's one discard next hop; addresses are local next hops and subnet
// routes that discard.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_loop.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/libkern.h"
#include "sys/systm.h"

// Configuration requests create, change or delete the IPv4 family of a unit, and creation installs
// in_dsc_procs, whose slots then answer the family's address and next hop requests. A next hop
// held in iff_nh is shared by later requests, and deletion releases it before the family is freed.
int in_dsc_ifarequest(struct iff_t *iff, void *arg, uint32_t op)
{
	static const struct in_pseudo_kind dsc = { true };
	return in_pseudo_ifarequest(iff, arg, op, &dsc);
}

int in_dsc_nhrequest(struct iff_t *iff, void *varg, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(varg);
	if (iff == nullptr || a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	// The output is already null, so a refused type or selector leaves the caller no stale next
	// hop.
	if (a->type != RNH_UNICAST)
		return EPFNOSUPPORT;
	if (a->selector != 0)
		return EINVAL;
	// An existing next hop is returned whatever a->index holds.
	if (iff->iff_nh != nullptr) {
		*a->out = iff->iff_nh;
		return 0;
	}
	return rnh_iff_own_nh(iff, a->index, in_nh_scope(iff, 0), IN_NH_DISCARD, discard_output, a->out);
}

int in_dsc_nhfree(struct iff_t *, void *nh, uint32_t)
{
	if (nh != nullptr)
		rnh_free(static_cast<struct rnh_t *>(nh));
	return 0;
}

constinit const struct iff_procs_t in_dsc_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, in_dsc_nhrequest }, { IFFP_IFAREQUEST, in_dsc_ifarequest },
	{ IFFP_NHFREE, in_dsc_nhfree },
});

int in_dsc_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint64_t flags, uint16_t rtbid,
    struct iff_t **out)
{
	switch (op) {
	case IFR_ADD: {
		if (ifl == nullptr || out == nullptr)
			return EINVAL;
		*out = nullptr;
		// Zeroed memory leaves iff_nh null, so the first next hop request goes on to
		// rnh_iff_own_nh.
		auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->iff_procs = &in_dsc_procs;
		f->iff_flags = iff_flags_settable(flags);
		f->iff_mtu = 0xffffffffu;
		f->iff_af = AF_INET_FAMILY;
		f->iff_rtbid = rtbid;
		// On failure the family is still owned here: it is freed and *out stays null.
		if (int err = iff_attach(ifl, f)) {
			free(f, M_IFFAMILY);
			return err;
		}
		*out = f;
		return 0;
	}
	case IFR_CHANGE: {
		if (iff == nullptr)
			return EINVAL;
		uint64_t set = iff_flags_settable(flags);
		if (out != nullptr)
			*out = iff;
		if ((uint32_t)iff->iff_flags == (uint32_t)set && (uint32_t)(iff->iff_flags >> 32) == (uint32_t)(set >> 32))
			return 0;
		// Bits picked by iff_flags_kept survive the change.
		iff->iff_flags = set | iff_flags_kept(iff->iff_flags);
		iff_change(iff);
		return 0;
	}
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		// All three calls need the family's memory, so the free comes last.
		rnh_iff_own_nh_release(iff);
		iff_remove(iff);
		iff_detach(iff);
		free(iff, M_IFFAMILY);
		if (out != nullptr)
			*out = nullptr;
		return 0;
	default:
		return EOPNOTSUPP;
	}
}
