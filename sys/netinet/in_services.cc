// IPv4 on services units: the family record with its service next-hop
// list and L2TP next hop, the unnumbered next hop (flag byte 0) and the
// service next hops (flag byte 5) of its next-hop request, and their
// release. What leaves by these next hops is the services card's.
#include "sys/netinet/in_services.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_service.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_services.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"

MALLOC_DECLARE(M_IFFAMILY);

namespace {

constexpr uint8_t AF_SERVICES_INET = 2;
constexpr uint32_t MTU_MIN = 64;
constexpr uint32_t RNHK_FAMILY = 0x8;
constexpr uint8_t SEL_UNNUM = 0, SEL_SERVICE = 5;
constexpr uint16_t DEV_T71 = 71, PT_L2TP_SESSIONS = 146;
constexpr uint64_t IFF_F_DOWN = 0x4;
constexpr uint32_t IFD_DOWN_BITS = 0x1 | 0x2 | 0x8, IFD_F_DROP = 0x200, IFL_DOWN_BITS = 0x3;

bool replica() { return if_platform()->is_rep != 0; }

uint32_t dev_mtu(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0xffffffffu;
}

bool l2tp_session_unit(const struct ifl_t *ifl)
{
	return ifl != nullptr && (ifl->ifl_flags & SVC_IFL_PPP_SESSION) && ifl->ifl_dev != nullptr &&
	    ifl->ifl_dev->ifd_media.ifm_porttype == PT_L2TP_SESSIONS;
}

void list_unlink(struct in_services_nh *s)
{
	if (s->prev == nullptr)
		return;
	*s->prev = s->next;
	if (s->next != nullptr)
		s->next->prev = s->prev;
	s->next = nullptr;
	s->prev = nullptr;
}

bool on_list(const struct in_services_iff *f, const struct rnh_t *nh)
{
	for (const struct in_services_nh *s = f->svc_list; s != nullptr; s = s->next)
		if (&s->nh == nh)
			return true;
	return false;
}

int nhrequest(struct iff_t *iff, void *varg, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(varg);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->type != RNH_UNICAST)
		return EOPNOTSUPP;
	if (a->selector != SEL_UNNUM && a->selector != SEL_SERVICE)
		return EINVAL;
	struct in_services_iff *f = in_services_of(iff);
	if (f == nullptr || iff->iff_ifl == nullptr || iff->iff_ifl->ifl_dev == nullptr)
		return EOPNOTSUPP;
	if (a->selector == SEL_UNNUM && iff->iff_nh != nullptr) {
		if (l2tp_session_unit(iff->iff_ifl))
			rnh_selective_change(iff->iff_nh, ifstate_all_clients_mask);
		*a->out = iff->iff_nh;
		return 0;
	}
	auto *s = reinterpret_cast<struct in_services_nh *>(
	    rnh_alloc2(sizeof(struct in_services_nh), a->index, in_nh_scope(iff, 0)));
	if (s == nullptr)
		return ENOMEM;
	struct rnh_t *nh = &s->nh;
	nh->rnh_output = in_services_rnhoutput;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_iff = iff;
	nh->rnh_af = iff->iff_af;
	nh->rnh_rtb_index = iff->iff_rtbid;
	nh->rnh_ifl_index = iff->iff_ifl->ifl_index;
	(void)rnh_services_save_opaque_data(nh);
	if (a->selector == SEL_UNNUM) {
		nh->rnh_kflags |= RNHK_FAMILY;
		return rnh_iff_own_nh_keep(iff, nh, a->out);
	}
	nh->rnh_flags |= RNHF_RELEASED;
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		return ENOMEM;
	}
	s->next = f->svc_list;
	if (s->next != nullptr)
		s->next->prev = &s->next;
	s->prev = &f->svc_list;
	f->svc_list = s;
	*a->out = nh;
	return 0;
}

int nhfree(struct iff_t *, void *nhp, uint32_t)
{
	auto *nh = static_cast<struct rnh_t *>(nhp);
	if (nh == nullptr)
		return 0;
	struct in_services_iff *f = in_services_of(nh->rnh_iff);
	if (f != nullptr && f->lns_nh == nh) {
		f->lns_nh = nullptr;
		rnh_detach(nh);
		return 0;
	}
	if (f != nullptr && f->l2tp_nh == nh) {
		f->l2tp_nh = nullptr;
		rnh_detach(nh);
		return 0;
	}
	if (f != nullptr && f->iff.iff_nh == nh) {
		rnh_iff_own_nh_release(&f->iff);
		return 0;
	}
	if (f != nullptr && on_list(f, nh))
		list_unlink(reinterpret_cast<struct in_services_nh *>(nh));
	rnh_detach(nh);
	return 0;
}

// The unnumbered next hop and the L2TP next hop a new family gets on the
// master: unit 1 of a type-71 device, unit 0 of any other.
void family_nexthops(struct iff_t *iff)
{
	struct ifl_t *ifl = iff->iff_ifl;
	const bool t71 = ifl->ifl_dev->ifd_media.ifm_type == DEV_T71;
	if (ifl->ifl_subunit != (t71 ? 1u : 0u))
		return;
	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args a = {};
	a.type = RNH_UNICAST;
	a.index = 0;
	a.ifl_index = null_ifl_idx;
	a.selector = SEL_UNNUM;
	a.out = &nh;
	(void)nhrequest(iff, &a, 0);
	if (!t71)
		(void)in_l2tp_service_unnum_nexthop(iff, 0);
}

void family_free(struct in_services_iff *f)
{
	iff_remove(&f->iff);
	iff_detach(&f->iff);
	iff_free_filter(&f->iff);
	free(f->iff.iff_media, M_IFFAMILY);
	free(f, M_IFFAMILY);
}

void family_delete(struct in_services_iff *f)
{
	if (struct rnh_t *nh = f->l2tp_nh) {
		f->l2tp_nh = nullptr;
		rnh_detach(nh);
		rnh_ref_drop(nh);
	}
	if (struct rnh_t *nh = f->lns_nh) {
		f->lns_nh = nullptr;
		rnh_detach(nh);
	}
	rnh_iff_own_nh_release(&f->iff);
	// The service next hops live on until their last reference.
	while (struct in_services_nh *s = f->svc_list) {
		list_unlink(s);
		s->svc_link = nullptr;
		rnh_detach(&s->nh);
	}
	family_free(f);
}

} // namespace

constinit const struct iff_procs_t in_services_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, nhrequest }, { IFFP_NHFREE, nhfree },
});

struct in_services_iff *in_services_of(struct iff_t *iff)
{
	return iff != nullptr && iff->iff_procs == &in_services_procs ? reinterpret_cast<struct in_services_iff *>(iff)
								       : nullptr;
}

struct rnh_t *in_services_l2tp_rnh(struct iff_t *iff)
{
	struct in_services_iff *f = in_services_of(iff);
	return f != nullptr ? f->l2tp_nh : nullptr;
}

int in_l2tp_service_unnum_nexthop(struct iff_t *iff, uint32_t index)
{
	struct in_services_iff *f = in_services_of(iff);
	if (f == nullptr || iff->iff_ifl == nullptr)
		return ENOENT;
	if (iff->iff_ifl->ifl_subunit != 0)
		return EINVAL;
	if (f->l2tp_nh != nullptr)
		return 0;
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), index, in_nh_scope(iff, 0));
	if (nh == nullptr)
		return ENOMEM;
	nh->rnh_output = in_services_rnhoutput;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_kflags |= RNHK_FAMILY;
	nh->rnh_iff = iff;
	nh->rnh_af = iff->iff_af;
	nh->rnh_rtb_index = iff->iff_rtbid;
	nh->rnh_ifl_index = iff->iff_ifl->ifl_index;
	rnh_ref_take(nh);
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		return ENOMEM;
	}
	f->l2tp_nh = nh;
	return 0;
}

int in_services_rnhoutput(struct rnh_t *nh, void *vm, int)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || (ifd->ifd_flags & IFD_DOWN_BITS) || (ifl->ifl_flags & IFL_DOWN_BITS)) {
		m_freem(m);
		return ENETDOWN;
	}
	if (ifd->ifd_flags & IFD_F_DROP) {
		m_freem(m);
		return ENOBUFS;
	}
	// The services header and the card's output are not built: the host
	// sends nothing into the card.
	m_freem(m);
	return ENETDOWN;
}

int in_services_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	const uint32_t mtu = r != nullptr ? r->mtu : 0;
	switch (op) {
	case IFR_ADD: {
		if (ifl == nullptr || arg == nullptr)
			return EINVAL;
		arg->result = nullptr;
		if (mtu != 0 && (mtu < MTU_MIN || mtu > dev_mtu(ifl)))
			return EINVAL;
		auto *f = static_cast<struct in_services_iff *>(
		    malloc(sizeof(struct in_services_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		struct iff_t *n = &f->iff;
		n->iff_mtu = mtu != 0 ? mtu : dev_mtu(ifl);
		n->iff_flags = iff_flags_settable(r != nullptr ? r->iff_flags : 0);
		if (l2tp_session_unit(ifl) && !replica())
			n->iff_flags |= IFF_F_DOWN;
		n->iff_procs = &in_services_procs;
		n->iff_af = AF_SERVICES_INET;
		n->iff_rtbid = r != nullptr ? r->rtbid : 0;
		int changed = 0;
		if (int e = iff_copy_filter_rec(n, static_cast<const struct iffilter_rec *>(arg->arg), &changed)) {
			free(f, M_IFFAMILY);
			return e;
		}
		if (int e = iff_attach(ifl, n)) {
			iff_free_filter(n);
			free(f, M_IFFAMILY);
			return e;
		}
		arg->result = n;
		if (!replica())
			family_nexthops(n);
		return 0;
	}
	case IFR_CHANGE: {
		if (iff == nullptr)
			return EINVAL;
		if (arg != nullptr)
			arg->result = iff;
		if (mtu != 0 && (mtu < MTU_MIN || mtu > dev_mtu(iff->iff_ifl)))
			return EINVAL;
		int changed = 0;
		int e = iff_copy_filter_rec(iff, static_cast<const struct iffilter_rec *>(arg != nullptr ? arg->arg : nullptr),
		    &changed);
		const uint32_t nm = mtu != 0 ? mtu : dev_mtu(iff->iff_ifl);
		const uint64_t nf = iff_flags_settable(r != nullptr ? r->iff_flags : 0) | iff_flags_kept(iff->iff_flags);
		if (!changed && nm == iff->iff_mtu && nf == iff->iff_flags)
			return e;
		iff->iff_mtu = nm;
		iff->iff_flags = nf;
		iff_change(iff);
		return e;
	}
	case IFR_DELETE: {
		struct in_services_iff *f = in_services_of(iff);
		if (f == nullptr)
			return EINVAL;
		family_delete(f);
		if (arg != nullptr)
			arg->result = nullptr;
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}
