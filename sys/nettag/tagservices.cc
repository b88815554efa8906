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
		int e = 0;
		struct iff_t *f = ats_family_alloc(ifl, mtu, &e);
		if (f == nullptr)
			return e;
		if ((e = tag_common_media_alloc(f, items, nitems)) != 0) {
			free(f, M_IFFAMILY);
			return e;
		}
		f->iff_procs = &tag_ats_procs;
		f->iff_flags = iff_flags_settable(flags);
		f->iff_af = AF_MPLS_FAMILY;
		f->iff_rtbid = rtbid;
		if ((e = iff_attach(ifl, f)) != 0) {
			free(f->iff_media, M_IFFAMILY);
			free(f, M_IFFAMILY);
			return e;
		}
		if ((e = ats_family_attached("tag_ats_unnum_nexthop", f, ifl->ifl_index)) == 0)
			*result = f;
		return e;
	}
	case IFR_CHANGE:
		if (result != nullptr)
			*result = iff;
		return 0;
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		ats_family_delete("tag_ats_iffconfig", iff);
		if (result != nullptr)
			*result = nullptr;
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

SYSINIT(tag_ats, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tag_ats_sysinit, nullptr);
