// The MPLS family on PPP and Cisco HDLC units: the family record with its
// maximum labels and the MTU rule of the serial link, the user-space PPP
// steps on PPP units (the family waits down until MPLSCP opens), and the
// label next hops of a labelled route over the unit, which ride on the
// inet family's one next hop and leave through tag_output.
#include "sys/nettag/tag.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"

namespace {

constexpr uint32_t LINK_HDR = 4;
constexpr uint64_t IFF_MASK = 0xD17E41FE29FFF93Bull, IFF_MASK_REP = 0xD17E41FE29FFF93Full;
constexpr uint64_t IFF_F_DOWN = 0x4, IFF_F_EXPLICIT_MTU = 0x800;

bool replica() { return if_platform()->is_rep != 0; }
uint64_t flag_mask() { return replica() ? IFF_MASK_REP : IFF_MASK; }

// PPP units negotiate in user space; Cisco HDLC units do not.
bool uppp_unit(struct ifl_t *ifl) { return !is_cisco_ifl(ifl) && is_ppp_ifl(ifl) && uppp_ifl_of(ifl) != nullptr; }

uint32_t dev_room(const struct ifl_t *ifl)
{
	const uint32_t d = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0;
	return d > LINK_HDR ? d - LINK_HDR : 0;
}

// A configured MTU capped at the device's less the link header; else that
// less the labels' room (when it leaves more than the room). A change
// without one takes the negotiated MRU on a PPP unit whose MTU is not
// configured.
uint32_t family_mtu(struct ifl_t *ifl, uint32_t mtu, uint64_t flags, uint32_t labels, bool add)
{
	const uint32_t room = dev_room(ifl);
	if (mtu != 0)
		return mtu < room ? mtu : room;
	if (!add && !(flags & IFF_F_EXPLICIT_MTU)) {
		const struct uppp_ifl *u = uppp_ifl_of(ifl);
		if (u != nullptr && u->ppp_mtu != 0)
			return u->ppp_mtu < room ? u->ppp_mtu : room;
	}
	return room > 4 * labels ? room - 4 * labels : room;
}

void family_free(struct iff_t *f)
{
	iff_free_filter(f);
	free(f->iff_media, M_IFFAMILY);
	free(f, M_IFFAMILY);
}

int family_add(struct ifl_t *ifl, const struct iff_req *r, const struct iffilter_rec *filters,
    struct iff_config_arg *arg)
{
	auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (f == nullptr)
		return ENOMEM;
	if (tag_common_media_alloc(f, r->items, r->nitems) != 0) {
		free(f, M_IFFAMILY);
		return ENOMEM;
	}
	f->iff_procs = &tag_pppprocs;
	f->iff_flags = r->iff_flags & flag_mask();
	// down until the PPP support opens MPLSCP
	if (uppp_unit(ifl) && !replica())
		f->iff_flags |= IFF_F_DOWN;
	f->iff_mtu = family_mtu(ifl, r->mtu, f->iff_flags, (uint32_t)tag_common_get_max_labels(f, nullptr, 0), true);
	f->iff_af = AF_MPLS_FAMILY;
	f->iff_rtbid = r->rtbid;
	int changed = 0;
	if (int e = iff_copy_filter_rec(f, filters, &changed)) {
		family_free(f);
		return e;
	}
	if (int e = iff_attach(ifl, f)) {
		family_free(f);
		return e;
	}
	if (uppp_unit(ifl))
		if (int e = uppp_iff_add_handle_tlvs(ifl, f, r)) {
			iff_detach(f);
			family_free(f);
			return e;
		}
	arg->result = f;
	return 0;
}

int family_change(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *r, const struct iffilter_rec *filters,
    struct iff_config_arg *arg)
{
	arg->result = iff;
	uint32_t indicator = 0;
	if (uppp_unit(ifl)) {
		if (int e = uppp_iff_change(ifl, iff, r, &indicator))
			return e;
		if (r->flags & IFFR_F_POINTCHANGE) {
			if (indicator != 0)
				iff_change(iff);
			return 0;
		}
	}
	const bool lchanged = tag_change_common_max_labels(iff, r->items, r->nitems) != 0;
	const uint64_t mask = flag_mask();
	const uint64_t flags = (iff->iff_flags & ~mask) | (r->iff_flags & mask);
	const uint32_t mtu = family_mtu(ifl, r->mtu, flags, (uint32_t)tag_common_get_max_labels(iff, nullptr, 0), false);
	int fchanged = 0;
	if (int e = iff_copy_filter_rec(iff, filters, &fchanged))
		return e;
	if (!lchanged && !fchanged && indicator == 0 && mtu == iff->iff_mtu && flags == iff->iff_flags)
		return 0;
	return tag_iffchange(iff, mtu, (uint32_t)flags, (uint32_t)(flags >> 32));
}

int tag_sppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	const auto *filters = arg != nullptr ? static_cast<const struct iffilter_rec *>(arg->arg) : nullptr;
	if (arg != nullptr)
		arg->result = nullptr;
	if ((op == IFR_ADD || op == IFR_CHANGE) && r != nullptr && r->mtu >= 1 && r->mtu <= 63)
		return EINVAL;
	switch (op) {
	case IFR_ADD:
		if (ifl == nullptr || r == nullptr || arg == nullptr)
			return EINVAL;
		return family_add(ifl, r, filters, arg);
	case IFR_CHANGE:
		if (ifl == nullptr || iff == nullptr || r == nullptr || arg == nullptr)
			return EINVAL;
		return family_change(ifl, iff, r, filters, arg);
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		tag_iff_nhdelete(iff);
		if (uppp_unit(iff->iff_ifl))
			uppp_iff_cleanup(iff);
		iff_remove(iff);
		iff_detach(iff);
		family_free(iff);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

// A label next hop over the unit's inet next hop (the media's label
// request): the one that exists for the key, or a new one sending through
// tag_output.
int tag_pppnhrequest(struct rnh_t *ip, const uint8_t *tag, struct rnh_t **out)
{
	*out = nullptr;
	if (ip == nullptr || tag == nullptr || ip->rnh_type != RNH_UNICAST || rnh_has_valid_tag(ip))
		return EINVAL;
	struct rnh_t *old_nh = nullptr, *new_nh = nullptr;
	if (int e = tag_nhalloc(ip, reinterpret_cast<const struct tagt *>(tag), 0, 0, TAG_NH_MIN_SIZE, &old_nh, &new_nh,
		    nullptr, 0))
		return e;
	if (old_nh != nullptr) {
		*out = old_nh;
		return 0;
	}
	new_nh->rnh_type = RNH_UNICAST;
	new_nh->rnh_output = tag_output;
	if (int e = rnh_attach(new_nh); e != 0) {
		tag_nhfree1(new_nh);
		return e;
	}
	*out = new_nh;
	return 0;
}

// Slot 1 of the inet and MPLS families: a labelled route whose gateway the
// unit's interface route covers.
int tag_pppnhresolve(struct iff_t *, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_resolve_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->plen != 32 && a->plen != 0)
		return EINVAL;
	return tag_pppnhrequest(a->nh, a->tag, a->out);
}

// Slot 2: the table's own next hops first, else the inet family's request
// with the label request, which comes back through tag_pppnhrequest.
int tag_pppnhR(struct iff_t *iff, void *args, uint32_t v)
{
	if (tag_nhrequest(iff, args, v) == 0)
		return 0;
	struct iff_t *in = iff != nullptr && iff->iff_ifl != nullptr ? iff_find(iff->iff_ifl, AF_INET_FAMILY) : nullptr;
	iff_proc_t p = in != nullptr ? iffp_slot(in, IFFP_NHREQUEST) : nullptr;
	if (p == nullptr)
		return EINVAL;
	return p(in, args, v);
}

int tag_ppp_nhfree(struct iff_t *iff, void *nh, uint32_t v) { return tag_nhfree(iff, nh, v); }

void labelled_nhfree(struct rnh_t *nh) { tag_nhfree1(nh); }

void tag_ppp_sysinit(void *)
{
	sppp_family_hooks.tag_iffconfig = tag_sppp_iffconfig;
	sppp_family_hooks.tag_iffinfo = tag_common_iffinfo;
	sppp_family_hooks.tag_nhresolve = tag_pppnhresolve;
	sppp_family_hooks.tag_nhrequest = tag_pppnhrequest;
	sppp_family_hooks.tag_nhfree = labelled_nhfree;
	sppp_input_hooks.tag_input = tag_recv_input;
	fr_input_hooks.tag_input = tag_recv_input;
}

} // namespace

constinit const struct iff_procs_t tag_pppprocs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, tag_pppnhresolve }, { IFFP_NHREQUEST, tag_pppnhR }, { IFFP_NHFREE, tag_ppp_nhfree },
	{ IFFP_GET_MAX_LABELS, tag_common_get_max_labels },
});

SYSINIT(tag_ppp, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tag_ppp_sysinit, nullptr);
