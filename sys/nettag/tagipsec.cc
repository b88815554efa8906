// The MPLS family on IPsec tunnel units, and the label next hops of a
// labelled route over the unit: they ride on an inet next hop of the
// tunnel family and take its type, so the engines discard through them
// until an encrypt SA is installed and encrypt after. The host sends
// nothing through them; the engines take the rewrite of the next hop under.
#include "sys/nettag/tag.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ipsec/if_ipsec.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"

namespace {

struct __attribute__((packed)) ipsec_label_part {
	uint8_t gw[28];                   // sockaddr_in
};

int tag_ipsec_check(const struct ifl_t *ifl) { return ipsec_unit(const_cast<struct ifl_t *>(ifl)) ? 0 : EINVAL; }

// The unit's MTU less the tunnel's overhead.
uint32_t tag_ipsec_mtu(const struct ifl_t *ifl, uint32_t, uint64_t, uint32_t, bool)
{
	const struct ipsec_ifl *u = ipsec_unit(const_cast<struct ifl_t *>(ifl));
	return u != nullptr && u->unit_mtu > IPSEC_FAM_OVERHEAD ? u->unit_mtu - IPSEC_FAM_OVERHEAD : 0;
}

int ipsec_label_nh(struct rnh_t *ip, const struct tagt *t, const uint8_t *gw, struct rnh_t **out)
{
	*out = nullptr;
	if (ip->rnh_af != AF_INET_FAMILY)
		return EINVAL;
	if (int e = tag_valid_pe_ce_op(t))
		return e;
	struct rnh_t *old_nh = nullptr, *new_nh = nullptr;
	if (int e = tag_nhalloc(ip, t, 0, 0, TAG_NH_MIN_SIZE + (uint32_t)sizeof(struct ipsec_label_part), &old_nh,
		    &new_nh, nullptr, 0))
		return e;
	if (old_nh != nullptr) {
		*out = old_nh;
		return 0;
	}
	new_nh->rnh_type = ip->rnh_type;
	new_nh->rnh_output = discard_output;
	auto *p = reinterpret_cast<struct ipsec_label_part *>(reinterpret_cast<uint8_t *>(new_nh) + TAG_NH_SIZE);
	return tag_label_nh_publish_addr(new_nh, p->gw, gw, false, out);
}

// Slot 1 of the tunnel family: a labelled route over one of its next hops,
// which discard (type 0) while no encrypt SA is installed.
int tag_ipsec_nhresolve(struct iff_t *, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_resolve_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	struct rnh_t *ip = a->nh;
	if (a->tag == nullptr || ip == nullptr || (ip->rnh_type != RNH_UNICAST && ip->rnh_type != 0) ||
	    rnh_has_valid_tag(ip))
		return EINVAL;
	if ((a->plen != 32 && a->plen != 0) || (a->plen != 0 && a->addr == nullptr))
		return EINVAL;
	return ipsec_label_nh(ip, reinterpret_cast<const struct tagt *>(a->tag), a->plen != 0 ? a->addr : nullptr,
	    a->out);
}

int tag_ipsec_nhrequest(struct rnh_t *ip, const uint8_t *tag, struct rnh_t **out)
{
	if (ip == nullptr || tag == nullptr || out == nullptr || rnh_has_valid_tag(ip))
		return EINVAL;
	return ipsec_label_nh(ip, reinterpret_cast<const struct tagt *>(tag), nullptr, out);
}

void tag_ipsec_nhfree(struct rnh_t *nh) { tag_nhfree1(nh); }

void retype_one(struct rnh_t *nh, void *arg)
{
	const uint8_t type = *static_cast<const uint8_t *>(arg);
	if (nh->rnh_type == type)
		return;
	nh->rnh_type = type;
	(void)rnh_selective_change(nh, ifstate_all_clients_mask);
}

void tag_ipsec_update_rnh(uint32_t index, uint8_t type) { tag_nh_foreach_child(index, retype_one, &type); }

// The engines' rewrite of a label next hop: that of the tunnel family's
// next hop under it, while it forwards.
int tag_ipsec_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr || a->nh == nullptr || a->nh->rnh_type == 0 || !rnh_has_valid_tag(a->nh))
		return 0;
	struct rnh_t *ip = rnh_lookup_check(tag_nh_parent(a->nh));
	if (ip == nullptr || ip == a->nh || ip->rnh_iff == nullptr || rnh_has_valid_tag(ip))
		return 0;
	iff_proc_t rw = iffp_slot(ip->rnh_iff, IFFP_GETREWRITE);
	if (rw == nullptr)
		return 0;
	struct iff_rewrite_args b = { ip, a->buf, a->cap };
	return rw(ip->rnh_iff, &b, kind);
}

// The unit's MTU moved: the family follows it.
int if_ipsec_ifchange_slot(struct iff_t *iff, void *, uint32_t bits)
{
	if (!(bits & 0x8000))
		return 0;
	const uint32_t mtu = tag_ipsec_mtu(iff->iff_ifl, 0, 0, 0, false);
	if (mtu != iff->iff_mtu) {
		iff->iff_mtu = mtu;
		iff_change(iff);
	}
	return 0;
}

int tag_ipsec_nhfree_slot(struct iff_t *iff, void *nh, uint32_t v) { return tag_nhfree(iff, nh, v); }

} // namespace

// Slot 2 of the MPLS family: the label table's own next hops, else the
// request of the unit's tunnel family, handed the label request itself.
int tag_ipsec_nhR(struct iff_t *iff, void *args, uint32_t v)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	if (a->tag != nullptr)
		if (int e = tag_valid_pe_ce_op(reinterpret_cast<const struct tagt *>(a->tag)))
			return e;
	if (tag_nhrequest(iff, args, v) == 0)
		return 0;
	struct iff_t *in = iff != nullptr && iff->iff_ifl != nullptr ? iff_find(iff->iff_ifl, AF_INET_FAMILY) : nullptr;
	iff_proc_t p = in != nullptr ? iffp_slot(in, IFFP_NHREQUEST) : nullptr;
	*a->out = nullptr;
	if (p == nullptr || p(in, args, v) != 0 || *a->out == nullptr)
		return EINVAL;
	return 0;
}

extern constinit const struct iff_procs_t tag_ipsec_procs;
constinit const struct iff_procs_t tag_ipsec_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, tag_ipsec_nhresolve }, { IFFP_NHREQUEST, tag_ipsec_nhR },
	{ IFFP_NHFREE, tag_ipsec_nhfree_slot }, { IFFP_GETREWRITE, tag_ipsec_getrewrite },
	{ IFFP_IFCHANGE, if_ipsec_ifchange_slot }, { IFFP_GET_MAX_LABELS, tag_common_get_max_labels },
});

namespace {

// The unit's MTU set for the family's request (3900 without one, room for
// the tunnel's 100 bytes added up to 3800), the family's 100 below it.
uint32_t ipsec_config_mtu(const struct ifl_t *ifl, uint32_t mtu, uint64_t, uint32_t, bool)
{
	struct ipsec_ifl *u = ipsec_unit(const_cast<struct ifl_t *>(ifl));
	if (u == nullptr)
		return 0;
	(void)ipsec_set_mtu(u, nullptr, mtu == 0 ? 3900 : mtu <= 3800 ? mtu + IPSEC_FAM_OVERHEAD : mtu, false);
	return tag_ipsec_mtu(ifl, 0, 0, 0, false);
}

const struct tag_family_rules ipsec_rules = { &tag_ipsec_procs, tag_ipsec_check, ipsec_config_mtu };

int tag_ipsec_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	if (op != IFR_DELETE && (r == nullptr || ifl == nullptr))
		return EINVAL;
	if (op == IFR_ADD && r->mtu >= 1 && r->mtu <= 67)
		return EINVAL;
	struct iff_t *out = iff;
	const int e = tag_family_iffconfig(&ipsec_rules, ifl, iff, op, r != nullptr ? r->mtu : 0,
	    r != nullptr ? r->iff_flags : 0, r != nullptr ? r->rtbid : 0, r != nullptr ? r->items : nullptr,
	    r != nullptr ? r->nitems : 0, &out);
	if (arg != nullptr)
		arg->result = out;
	return e;
}

void tag_ipsec_sysinit(void *)
{
	ipsec_tag_hooks.iffconfig = tag_ipsec_iffconfig;
	ipsec_tag_hooks.nhresolve = tag_ipsec_nhresolve;
	ipsec_tag_hooks.nhrequest = tag_ipsec_nhrequest;
	ipsec_tag_hooks.nhfree = tag_ipsec_nhfree;
	ipsec_tag_hooks.update_rnh = tag_ipsec_update_rnh;
	ipsec_tag_hooks.nhdelete = tag_iff_nhdelete;
}

} // namespace

int tag_ipsec_config_mtu(struct ifl_t *ifl, struct iff_t *iff, uint32_t mtu)
{
	const uint32_t was = iff->iff_mtu;
	iff->iff_mtu = ipsec_config_mtu(ifl, mtu, iff->iff_flags, 0, false);
	return iff->iff_mtu != was ? 1 : 0;
}

SYSINIT(tag_ipsec, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tag_ipsec_sysinit, nullptr);
