// MPLS on aggregated tunnel-services units: the family on unit 0 with its
// one unnumbered label next hop, which discards on the routing engine (the
// services cards label and forward).
#include "sys/nettag/tag.h"

#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/tunnel/if_ats.h"
#include "sys/netinet/in_ats.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

MALLOC_DECLARE(M_IFFAMILY);

namespace {

constexpr uint32_t ATS_MTU_MIN = 64;

// Twelve zero address bytes and the label ether type.
const uint8_t tag_ats_rewrite_bytes[ATS_REWRITE_LEN] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x47 };

int tag_ats_nhrequest(struct iff_t *iff, void *a, uint32_t)
{
	return ats_nhrequest("tag_ats_nhrequest", "tag_ats_unnum_nexthop", iff, a);
}
int tag_ats_nhfree(struct iff_t *, void *nh, uint32_t) { return ats_nhfree("tag_ats_nhfree", nh); }
int tag_ats_getrewrite(struct iff_t *, void *a, uint32_t kind)
{
	return ats_getrewrite("tag_ats_getrewrite", a, kind, tag_ats_rewrite_bytes);
}

bool is_rep() { return if_platform()->is_rep != 0; }

void tag_ats_sysinit(void *) { ats_tag_iffconfig = tag_ats_iffconfig; }

} // namespace

constinit const struct iff_procs_t tag_ats_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, tag_ats_nhrequest }, { IFFP_NHFREE, tag_ats_nhfree }, { IFFP_GETREWRITE, tag_ats_getrewrite },
	{ IFFP_GET_MAX_LABELS, tag_common_get_max_labels },
});

int tag_ats_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    const void *items, uint32_t nitems, struct iff_t **result)
{
	switch (op) {
	case IFR_ADD: {
		if (ifl == nullptr || result == nullptr)
			return EINVAL;
		*result = nullptr;
		if (ifl->ifl_subunit != 0)
			return EOPNOTSUPP;
		if (mtu >= 1 && mtu < ATS_MTU_MIN)
			return EINVAL;
		auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		if (int e = tag_common_media_alloc(f, items, nitems); e != 0) {
			free(f, M_IFFAMILY);
			return e;
		}
		f->iff_procs = &tag_ats_procs;
		f->iff_mtu = mtu != 0 ? mtu : ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0xffffffffu;
		f->iff_flags = iff_flags_settable(flags);
		f->iff_af = AF_MPLS_FAMILY;
		f->iff_rtbid = rtbid;
		if (int e = iff_attach(ifl, f); e != 0) {
			free(f->iff_media, M_IFFAMILY);
			free(f, M_IFFAMILY);
			return e;
		}
		*result = f;
		if (is_rep())
			return 0;
		struct rnh_t *nh = nullptr;
		struct rt_iff_nhreq_args a = {};
		a.type = RNH_UNICAST;
		a.ifl_index = ifl->ifl_index;
		a.out = &nh;
		if (int e = ats_unnum_nexthop("tag_ats_unnum_nexthop", f, &a); e != 0) {
			// a family without its next hop is not left behind
			*result = nullptr;
			iff_remove(f);
			iff_detach(f);
			free(f->iff_media, M_IFFAMILY);
			free(f, M_IFFAMILY);
			return e;
		}
		return 0;
	}
	case IFR_CHANGE:
		if (result != nullptr)
			*result = iff;
		return 0;
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		if (iff->iff_nh != nullptr)
			log(LOG_DEBUG, "%s-%u: RTM_DELETE rnh_id %d, ifl %d\n", "tag_ats_iffconfig", (unsigned)__LINE__,
			    (int)iff->iff_nh->rnh_index, (int)ats_ifl_index(iff));
		rnh_iff_own_nh_release(iff);
		iff_remove(iff);
		iff_detach(iff);
		free(iff->iff_media, M_IFFAMILY);
		free(iff, M_IFFAMILY);
		if (result != nullptr)
			*result = nullptr;
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

SYSINIT(tag_ats, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tag_ats_sysinit, nullptr);
