// IPv4 and IPv6 on aggregated tunnel-services units: a family on unit 0
// only, whose one next hop discards on the routing engine (the services
// cards do the work). The master makes that next hop with the family; a
// replica makes it when the master's request for it arrives.
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_ats.h"
#include "sys/netinet/in_loop.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

#include "sys/net/if/if_family.h"

MALLOC_DECLARE(M_IFFAMILY);

namespace {

constexpr uint32_t ATS_MTU_MIN = 64;

// Twelve zero address bytes and the family's ether type.
const uint8_t ether_rewrite_bytes[ATS_REWRITE_LEN] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00 };
const uint8_t ether6_rewrite_bytes[ATS_REWRITE_LEN] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x86, 0xdd };

bool is_rep() { return if_platform()->is_rep != 0; }

uint32_t dev_mtu(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0xffffffffu;
}

} // namespace

uint32_t ats_ifl_index(const struct iff_t *iff)
{
	return iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
}

int ats_unnum_nexthop(const char *who, struct iff_t *iff, struct rt_iff_nhreq_args *a)
{
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	if (a->type != RNH_UNICAST || iff == nullptr || iff->iff_ifl == nullptr)
		return EOPNOTSUPP;
	if (a->selector != 0)
		return EINVAL;
	log(LOG_DEBUG, "%s-%u: rnh_id %d, ifl %d\n", who, (unsigned)__LINE__, (int)a->index, (int)a->ifl_index);
	if (iff->iff_nh != nullptr) {
		*a->out = iff->iff_nh;
		return 0;
	}
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), a->index, in_nh_scope(iff, 0));
	if (nh == nullptr)
		return ENOMEM;
	nh->rnh_output = discard_output;
	nh->rnh_iff = iff;
	nh->rnh_af = iff->iff_af;
	nh->rnh_rtb_index = iff->iff_rtbid;
	nh->rnh_ifl_index = ats_ifl_index(iff);
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_kflags |= RNHKF_REP_ADD_OK;
	return rnh_iff_own_nh_keep(iff, nh, a->out);
}

int ats_nhrequest(const char *who, const char *maker, struct iff_t *iff, void *varg)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(varg);
	if (a == nullptr)
		return EINVAL;
	if (!is_rep()) {
		log(LOG_ERR, "%s-%u: not expected to be called in master RE, CHECK LOGIC, rnh_id %d, ifl %d\n", who,
		    (unsigned)__LINE__, (int)a->index, (int)a->ifl_index);
		return EINVAL;
	}
	log(LOG_DEBUG, "%s-%u: rnh_id %d, ifl %d\n", who, (unsigned)__LINE__, (int)a->index, (int)a->ifl_index);
	return ats_unnum_nexthop(maker, iff, a);
}

int ats_nhfree(const char *who, void *nh)
{
	auto *n = static_cast<struct rnh_t *>(nh);
	log(LOG_DEBUG, "%s-%u: rnh_id %d NOT SUPPORTED\n", who, (unsigned)__LINE__, n != nullptr ? (int)n->rnh_index : 0);
	return 0;
}

int ats_getrewrite(const char *who, void *args, uint32_t kind, const uint8_t *bytes)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	log(LOG_DEBUG, "%s-%u: rnh_id %d\n", who, (unsigned)__LINE__,
	    a != nullptr && a->nh != nullptr ? (int)a->nh->rnh_index : 0);
	if (kind != 2 || a == nullptr || a->nh == nullptr || a->nh->rnh_iff == nullptr || a->buf == nullptr)
		return 0;
	memcpy(a->buf, bytes, a->cap < ATS_REWRITE_LEN ? a->cap : ATS_REWRITE_LEN);
	return ATS_REWRITE_LEN;
}

namespace {

int in_ats_nhrequest(struct iff_t *iff, void *a, uint32_t)
{
	return ats_nhrequest("in_ats_nhrequest", "in_ats_unnum_nexthop", iff, a);
}
int in6_ats_nhrequest(struct iff_t *iff, void *a, uint32_t)
{
	return ats_nhrequest("in6_ats_nhrequest", "in6_ats_unnum_nexthop", iff, a);
}
int in_ats_nhfree(struct iff_t *, void *nh, uint32_t) { return ats_nhfree("in_ats_nhfree", nh); }
int in6_ats_nhfree(struct iff_t *, void *nh, uint32_t) { return ats_nhfree("in6_ats_nhfree", nh); }
int in_ats_getrewrite(struct iff_t *, void *a, uint32_t kind)
{
	return ats_getrewrite("in_ats_getrewrite", a, kind, ether_rewrite_bytes);
}
int in6_ats_getrewrite(struct iff_t *, void *a, uint32_t kind)
{
	return ats_getrewrite("in6_ats_getrewrite", a, kind, ether6_rewrite_bytes);
}

} // namespace

constinit const struct iff_procs_t in_ats_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, in_ats_nhrequest }, { IFFP_NHFREE, in_ats_nhfree }, { IFFP_GETREWRITE, in_ats_getrewrite },
});
constinit const struct iff_procs_t in6_ats_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, in6_ats_nhrequest }, { IFFP_NHFREE, in6_ats_nhfree }, { IFFP_GETREWRITE, in6_ats_getrewrite },
});

struct iff_t *ats_family_alloc(struct ifl_t *ifl, uint32_t mtu, int *err)
{
	*err = 0;
	if (ifl->ifl_subunit != 0) {
		*err = EOPNOTSUPP;
		return nullptr;
	}
	if (mtu >= 1 && mtu < ATS_MTU_MIN) {
		*err = EINVAL;
		return nullptr;
	}
	auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (f == nullptr) {
		*err = ENOMEM;
		return nullptr;
	}
	f->iff_mtu = mtu != 0 ? mtu : dev_mtu(ifl);
	return f;
}

namespace {

// What an attached family holds goes with it.
void ats_family_free(struct iff_t *f)
{
	iff_remove(f);
	iff_detach(f);
	iff_free_filter(f);
	free(f->iff_media, M_IFFAMILY);
	free(f, M_IFFAMILY);
}

} // namespace

int ats_family_attached(const char *maker, struct iff_t *f, uint32_t ifl_index)
{
	if (is_rep())
		return 0;
	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args a = {};
	a.type = RNH_UNICAST;
	a.ifl_index = ifl_index;
	a.out = &nh;
	int e = ats_unnum_nexthop(maker, f, &a);
	// a family without its next hop is not left behind
	if (e != 0)
		ats_family_free(f);
	return e;
}

void ats_family_delete(const char *who, struct iff_t *iff)
{
	if (iff->iff_nh != nullptr)
		log(LOG_DEBUG, "%s-%u: RTM_DELETE rnh_id %d, ifl %d\n", who, (unsigned)__LINE__, (int)iff->iff_nh->rnh_index,
		    (int)ats_ifl_index(iff));
	rnh_iff_own_nh_release(iff);
	ats_family_free(iff);
}

int in_ats_family_config(uint8_t af, struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *r,
    const void *filters, struct iff_t **out)
{
	const bool v6 = af == AF_INET6_FAMILY;
	const uint32_t mtu = r != nullptr ? r->mtu : 0;
	switch (op) {
	case IFR_ADD: {
		if (ifl == nullptr || out == nullptr)
			return EINVAL;
		*out = nullptr;
		int e = 0;
		struct iff_t *f = ats_family_alloc(ifl, mtu, &e);
		if (f == nullptr)
			return e;
		f->iff_procs = v6 ? &in6_ats_procs : &in_ats_procs;
		f->iff_flags = iff_flags_settable(r != nullptr ? r->iff_flags : 0);
		f->iff_af = af;
		f->iff_rtbid = r != nullptr ? r->rtbid : 0;
		int changed = 0;
		e = iff_copy_filter_rec(f, static_cast<const struct iffilter_rec *>(filters), &changed);
		if (e == 0)
			e = iff_attach(ifl, f);
		if (e != 0) {
			iff_free_filter(f);
			free(f, M_IFFAMILY);
			return e;
		}
		// IPv6's is made with no index and no unit asked for
		e = ats_family_attached(v6 ? "in6_ats_unnum_nexthop" : "in_ats_unnum_nexthop", f, v6 ? 0 : ifl->ifl_index);
		if (e == 0)
			*out = f;
		return e;
	}
	case IFR_CHANGE: {
		if (iff == nullptr)
			return EINVAL;
		if (out != nullptr)
			*out = iff;
		const uint32_t dev = dev_mtu(iff->iff_ifl);
		if (mtu != 0 && (mtu < ATS_MTU_MIN || mtu > dev))
			return EINVAL;
		in_pseudo_family_change(iff, mtu != 0 ? mtu : dev, r, filters);
		return 0;
	}
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		ats_family_delete(v6 ? "in6_ats_iffconfig" : "in_ats_iffconfig", iff);
		if (out != nullptr)
			*out = nullptr;
		return 0;
	default:
		return EOPNOTSUPP;
	}
}
