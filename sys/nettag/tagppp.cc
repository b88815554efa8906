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
#include "sys/net/media/if_uppp_fam.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"

namespace {

constexpr uint32_t LINK_HDR = 4;
constexpr uint64_t IFF_F_EXPLICIT_MTU = 0x800;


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


const struct iff_procs_t *procs(struct ifl_t *) { return &tag_pppprocs; }


uint32_t labels_of(struct iff_t *f) { return (uint32_t)tag_common_get_max_labels(f, nullptr, 0); }

void add_mtu(struct iff_t *f, struct ifl_t *ifl, uint32_t requested)
{
	f->iff_mtu = family_mtu(ifl, requested, f->iff_flags, labels_of(f), true);
}

int family_change(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *r, const struct iffilter_rec *filters,
    uint32_t indicator)
{
	const bool lchanged = tag_change_common_max_labels(iff, r->items, r->nitems) != 0;
	const uint64_t mask = tag_iff_flag_mask();
	const uint64_t flags = (iff->iff_flags & ~mask) | (r->iff_flags & mask);
	const uint32_t mtu = family_mtu(ifl, r->mtu, flags, labels_of(iff), false);
	return tag_family_change_commit(iff, filters, indicator, lchanged, mtu, flags);
}


constexpr struct uppp_fam_ops tag_sppp_fam = [] {
	struct uppp_fam_ops o = tag_uppp_fam_ops(uppp_unit, procs, add_mtu, family_change);
	o.mtu_floor = 64;
	return o;
}();


void labelled_nhfree(struct rnh_t *nh) { tag_nhfree1(nh); }

int hook_nhrequest(struct rnh_t *ip, const uint8_t *tag, struct rnh_t **out)
{
	return tag_pppnhrequest(nullptr, ip, out, tag);
}

void tag_ppp_sysinit(void *)
{
	sppp_family_hooks.tag_iffconfig = tag_sppp_iffconfig;
	sppp_family_hooks.tag_iffinfo = tag_sppp_iffinfo;
	sppp_family_hooks.tag_nhresolve = tag_pppnhresolve;
	sppp_family_hooks.tag_nhrequest = hook_nhrequest;
	sppp_family_hooks.tag_nhfree = labelled_nhfree;
	sppp_input_hooks.tag_input = tag_recv_input;
	fr_input_hooks.tag_input = tag_recv_input;
}

} // namespace

// A label next hop over the unit's inet next hop (the media's label
// request): the one that exists for the key, or a new one sending through
// tag_output.
int tag_pppnhrequest(void *, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag)
{
	return tag_label_nh_over(ip, tag, nullptr, tag_output, nullptr, out);
}

int tag_p2p_nhresolve(struct iff_t *, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_resolve_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->plen != 32 && a->plen != 0)
		return EINVAL;
	return tag_label_nh_over(a->nh, a->tag, nullptr, tag_output, a->plen != 0 ? a->addr : nullptr, a->out);
}

// Slot 1 of the inet and MPLS families: a labelled route whose gateway the
// unit's interface route covers.
int tag_pppnhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return tag_p2p_nhresolve(iff, args, v);
}

// Slot 2: the table's own next hops first, else the inet family's request
// with the label request, which comes back through the media's label
// request.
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

int tag_sppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return uppp_fam_config(&tag_sppp_fam, ifl, iff, op, varg);
}

int tag_ppp_nhfree(struct iff_t *iff, void *nh, uint32_t v) { return tag_nhfree(iff, nh, v); }
int tag_ppp_get_max_labels(struct iff_t *iff, void *p, uint32_t v) { return tag_common_get_max_labels(iff, p, v); }
int tag_change_ppp_max_labels(struct iff_t *iff, const struct iff_req *r, int *changed)
{
	return tag_change_max_labels_req(iff, r, changed);
}
int tag_sppp_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b) { return tag_common_iffinfo(op, iff, b); }

constinit const struct iff_procs_t tag_pppprocs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, tag_pppnhresolve }, { IFFP_NHREQUEST, tag_pppnhR }, { IFFP_NHFREE, tag_ppp_nhfree },
	{ IFFP_GET_MAX_LABELS, tag_ppp_get_max_labels },
});

SYSINIT(tag_ppp, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tag_ppp_sysinit, nullptr);
