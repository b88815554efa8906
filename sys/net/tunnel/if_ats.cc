// The family hook of aggregated tunnel-services devices.
#include "sys/net/tunnel/if_ats.h"

#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/in_loop.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/errno.h"

// Sends a family request on an aggregated tunnel-services unit to the handler of its address
// family. Inet and inet6 share in_ats_family_config, while MPLS goes through this pointer, which
// is null until it is filled and then makes MPLS requests fail.
int (*ats_tag_iffconfig)(struct ifl_t *, struct iff_t *, int, uint32_t, uint64_t, uint16_t, const void *, uint32_t,
    struct iff_t **);

namespace {
constexpr uint8_t AF_INET_ATS = 2, AF_MPLS_ATS = 37;
static_assert(AF_INET6_FAMILY == 28);
} // namespace

int ats_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	if (arg == nullptr)
		return EINVAL;
	const struct iff_req *fr = arg->freq;
	// An existing family supplies its own number and unit. The request is read for them only when
	// iff is null.
	const uint8_t af = iff != nullptr ? iff->iff_af : fr != nullptr ? fr->af : 0;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg->ifl;
	if (af == AF_INET_ATS || af == AF_INET6_FAMILY)
		return in_ats_family_config(af, ifl, iff, op, fr, arg->arg, &arg->result);
	if (af == AF_MPLS_ATS) {
		if (ats_tag_iffconfig == nullptr)
			return EPROTONOSUPPORT;
		return ats_tag_iffconfig(ifl, iff, op, fr != nullptr ? fr->mtu : 0, fr != nullptr ? fr->iff_flags : 0,
		    fr != nullptr ? fr->rtbid : 0, fr != nullptr ? fr->items : nullptr, fr != nullptr ? fr->nitems : 0,
		    &arg->result);
	}
	return EPFNOSUPPORT;
}
