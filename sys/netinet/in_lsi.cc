// IPv4 and IPv6 on label-switched units: families with no procedures at
// all. What reaches such a unit comes by its label and is routed in the
// family's table; nothing is routed out of it and it holds no addresses.
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/in_loop.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"

MALLOC_DECLARE(M_IFFAMILY);

namespace {

// The request's MTU when below the device's, else the device's: no link
// header is taken off.
uint32_t lsi_mtu(const struct ifl_t *ifl, uint32_t mtu)
{
	const uint32_t dev = ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0;
	return mtu != 0 && mtu < dev ? mtu : dev;
}

} // namespace

// Every slot empty.
constinit const struct iff_procs_t in_lsi_procs = {};
constinit const struct iff_procs_t in6_lsi_procs = {};

void in_pseudo_family_change(struct iff_t *iff, uint32_t mtu, const struct iff_req *r, const void *filters)
{
	int changed = 0;
	(void)iff_copy_filter_rec(iff, static_cast<const struct iffilter_rec *>(filters), &changed);
	const uint64_t nf = iff_flags_settable(r != nullptr ? r->iff_flags : 0) | iff_flags_kept(iff->iff_flags);
	if (!changed && mtu == iff->iff_mtu && nf == iff->iff_flags)
		return;
	iff->iff_mtu = mtu;
	iff->iff_flags = nf;
	iff_change(iff);
}

int in_lsi_family_config(uint8_t af, struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *r,
    const void *filters, struct iff_t **out)
{
	const uint32_t mtu = r != nullptr ? r->mtu : 0;
	switch (op) {
	case IFR_ADD: {
		if (ifl == nullptr || out == nullptr)
			return EINVAL;
		*out = nullptr;
		if (mtu >= 1 && mtu <= 63)
			return EINVAL;
		auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->iff_procs = af == AF_INET_FAMILY ? &in_lsi_procs : &in6_lsi_procs;
		f->iff_mtu = lsi_mtu(ifl, mtu);
		f->iff_flags = iff_flags_settable(r != nullptr ? r->iff_flags : 0);
		f->iff_af = af;
		f->iff_rtbid = r != nullptr ? r->rtbid : 0;
		int changed = 0;
		int e = iff_copy_filter_rec(f, static_cast<const struct iffilter_rec *>(filters), &changed);
		if (e == 0)
			e = iff_attach(ifl, f);
		if (e != 0) {
			iff_free_filter(f);
			free(f, M_IFFAMILY);
			return e;
		}
		*out = f;
		return 0;
	}
	case IFR_CHANGE: {
		if (iff == nullptr)
			return EINVAL;
		if (out != nullptr)
			*out = iff;
		if (mtu >= 1 && mtu <= 63)
			return EINVAL;
		in_pseudo_family_change(iff, lsi_mtu(iff->iff_ifl, mtu), r, filters);
		return 0;
	}
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		iff_remove(iff);
		iff_detach(iff);
		iff_free_filter(iff);
		free(iff, M_IFFAMILY);
		if (out != nullptr)
			*out = nullptr;
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int in_lsi_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *r, const void *filters,
    struct iff_t **out)
{
	return in_lsi_family_config(AF_INET_FAMILY, ifl, iff, op, r, filters, out);
}

int in6_lsi_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *r, const void *filters,
    struct iff_t **out)
{
	return in_lsi_family_config(AF_INET6_FAMILY, ifl, iff, op, r, filters, out);
}
