// The next-hop ifstate type (6): the record of every next hop in the
// ifstate chain, its delete identity, the delete message, and the release
// that returns the next-hop index only once every client has consumed the
// delete.
#include "sys/net/dfw/dfw.h"
#include "sys/net/fab_mc_grp.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/iflist.h"
#include "sys/net/composite/rnh_comp_token.h"
#include "sys/net/composite/rnh_mc_comp.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/vlan.h"
#include "sys/net/media/if_vlan.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/nettag/tag.h"
#include "sys/sys/syslog.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh_iflt.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/nexthop/rnh_sample.h"
#include "sys/net/nexthop/rnh_service.h"
#include "sys/net/nexthop/rnh_li.h"
#include "sys/net/nexthop/rtnhidxd.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "sys/netinet/in_var.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/netrtsock/nh/rtsock_nhc.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/info.h"
#include "schema/rnhinfo.h"
#include "sys/net/if/if.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_ack.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_ackmem.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sys/proc.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"

struct rts_rnh_nhack_hooks rts_rnh_nhack_hooks;

namespace {

constexpr uint32_t RNH_NFLAGS = 1;

struct rts_rnh_ifstate *rec_of(struct rts_ifstate_ident *ident)
{
	return reinterpret_cast<struct rts_rnh_ifstate *>(rts_ifstate_of_ident(ident));
}

struct rnh_t *live_nh(struct rts_ifstate **field)
{
	// The owner's field is the next hop's rnh_ifstate word.
	return field != nullptr ? reinterpret_cast<struct rnh_t *>(reinterpret_cast<uint8_t *>(field) -
				      offsetof(struct rnh_t, rnh_ifstate))
				: nullptr;
}

struct rts_ifstate **field_of(struct rnh_t *nh)
{
	return reinterpret_cast<struct rts_ifstate **>(&nh->rnh_ifstate);
}


int rts_rnhasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	struct rts_rnh_ifstate *r = rec_of(ident);
	struct mbuf *chain = nullptr;
	int error;
	if (op == RTM_DELETE) {
		if (r->del == nullptr)
			return EINVAL;
		error = rts_rnhdelmput(r->del, &chain);
	} else {
		struct rnh_t *nh = live_nh(field);
		if (nh == nullptr)
			return EINVAL;
		// The stream is a report too: no lawful-intercept details in it.
		if (nh->rnh_type == RNH_COMPOSITE)
			error = rts_nhc_mput(op, 0, 0, nh, 0, &chain);
		else
			error = rts_rnhmputgeneric(op, 0, nh, 0, &chain);
	}
	if (error != 0)
		return error;
	return rts_inputifstate_idl(chain, &r->base, rtcb);
}

// Whether the next hop is one of its family's addresses' own (their
// subnet, local, broadcast and network next hops go before them).
bool address_owned(const struct rnh_t *nh)
{
	for (const struct ifa_t *e = nh->rnh_iff->iff_addrs; e != nullptr; e = e->ifa_next)
		for (const void *own : e->ifa_nh)
			if (own == nh)
				return true;
	return false;
}

struct rts_ifstate *local_address_depend(struct rts_ifstate_client *client, struct rnh_t *nh)
{
	const struct rtentry *rt = nh->rnh_rt;
	if (nh->rnh_iff == nullptr || rt == nullptr || rnh_kind_hooks.rt_pfe_agg_child_nh(nh) || address_owned(nh))
		return nullptr;
	struct ifa_t *ifa = ifa_covering(nh->rnh_iff, rt_key(rt), rt->rt_plen);
	if (ifa == nullptr || ifa->ifa_ifstate == nullptr)
		return nullptr;
	return rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(ifa->ifa_ifstate), 1);
}

// Whether the client has the record still to read (adds only, or adds
// and changes).
struct rts_ifstate *dep(struct rts_ifstate_client *client, void *ifstate, int adds_only)
{
	return ifstate != nullptr ? rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(ifstate),
					adds_only)
				  : nullptr;
}
constexpr int DEP_ADD = 1, DEP_ANY = 0;
constexpr uint8_t AF_VPLS_FAMILY = 50, AF_LABEL_FAMILY = 37, AF_AE_MEMBER = 45, AF_AGG_MEMBER = 59;
constexpr uint8_t MEDIA_VPLS_A = 20, MEDIA_VPLS_B = 31;
// A virtual device whose unicast next hops name a second unit whose family
// they depend on.
constexpr uint16_t PORTTYPE_SEC_FAMILY = 163;

uint16_t porttype_of(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_porttype : 0;
}

bool vpls_media(const struct ifl_t *ifl)
{
	uint8_t t = ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_type : 0;
	return t == MEDIA_VPLS_A || t == MEDIA_VPLS_B;
}

// A VPLS unit's interface next hop.
struct rts_ifstate *dep_vpls_nh(struct rts_ifstate_client *client, const struct ifl_t *ifl)
{
	struct vpls_iff_aux *aux = vpls_iff_aux_lookup(ifl->ifl_index);
	struct rnh_t *vnh = nullptr;
	if (aux == nullptr || vpls_iff_get_interface_nh(aux, &vnh, nullptr) != 0 || vnh == nullptr)
		return nullptr;
	return dep(client, vnh->rnh_ifstate, DEP_ANY);
}

struct irb_walk {
	struct rts_ifstate_client *client;
	struct rts_ifstate *found;
};

int irb_ifbd_chk_if_interesting(struct ifbd *b, void *arg)
{
	auto *w = static_cast<struct irb_walk *>(arg);
	if (b->ifbd_key.kind != 1)
		return 0;
	struct ifl_t *ifl = ifl_get_by_index(le32dec(b->ifbd_key.index));
	if (ifl == nullptr)
		return 0;
	struct rts_ifstate *p = dep(w->client, ifl->ifl_ifstate, DEP_ANY);
	struct iff_t *vf = p == nullptr ? iff_find(ifl, AF_VPLS_FAMILY) : nullptr;
	if (p == nullptr && vf != nullptr)
		p = dep(w->client, vf->iff_ifstate, DEP_ANY);
	if (p == nullptr && !(b->ifbd_kflags & 0x100))
		p = dep(w->client, b->ifbd_ifstate, DEP_ANY);
	if (p == nullptr && vpls_media(ifl))
		p = dep_vpls_nh(w->client, ifl);
	if (p == nullptr)
		return 0;
	w->found = p;
	return 1;
}

// An IRB unit's bridge domain, its members before it.
struct rts_ifstate *rt_irb_check_dependency(struct rts_ifstate_client *client, struct ifl_t *irb)
{
	uint16_t bdi = irb_ifl_get_bd(irb);
	struct bridge_domain *bd = bdi != IRB_BD_NONE ? bd_lookup_index(bdi) : nullptr;
	if (bd == nullptr)
		return nullptr;
	struct irb_walk w{ client, nullptr };
	bd_walk_all_members(bdi, irb_ifbd_chk_if_interesting, &w);
	if (w.found != nullptr)
		return w.found;
	uint16_t tid = irb_ifl_get_table(irb);
	if (tid != 0xFFFF) {
		struct rtb *rtb = rt_table_get(AF_VPLS_FAMILY, tid);
		return rtb != nullptr ? dep(client, rtb->rtb_ifstate, DEP_ADD) : nullptr;
	}
	return dep(client, bd->bd_ifstate, DEP_ADD);
}

// An aggregate unit, its member links' devices, units and member families.
struct rts_ifstate *rnh_multirt_agg_ifl_get_dependents(struct rts_ifstate_client *client, struct ifl_t *agg)
{
	struct rts_ifstate *p = dep(client, agg->ifl_ifstate, DEP_ANY);
	if (p != nullptr || rts_rnh_nhack_hooks.agg_members == nullptr)
		return p;
	uint8_t g = is_aggregate_ether_ifl(agg) ? AF_AE_MEMBER : is_container_ifl(agg) ? get_container_ifl_af(agg) : AF_AGG_MEMBER;
	struct ifl_t *members[RTS_RNH_AGG_LINKS];
	uint32_t n = rts_rnh_nhack_hooks.agg_members(agg, members, RTS_RNH_AGG_LINKS);
	for (uint32_t i = 0; i < n; i++) {
		struct ifl_t *m = members[i];
		struct iff_t *mf = g >= 1 && g <= 80 ? iff_find(m, g) : nullptr;
		if ((m->ifl_dev != nullptr && (p = dep(client, m->ifl_dev->ifd_ifstate, DEP_ANY)) != nullptr) ||
		    (p = dep(client, m->ifl_ifstate, DEP_ANY)) != nullptr ||
		    (mf != nullptr && (p = dep(client, mf->iff_ifstate, DEP_ADD)) != nullptr))
			return p;
	}
	return nullptr;
}

// The units of an interface list (kind 19's rule, also a multicast next
// hop's without a secondary next hop).
struct rts_ifstate *dep_iflist(struct rts_ifstate_client *client, const struct iflist *l)
{
	for (uint32_t i = 0; l != nullptr && i < l->count; i++) {
		struct ifl_t *ifl = ifl_get_by_index(l->members[i]);
		if (ifl == nullptr)
			continue;
		struct rts_ifstate *p = dep(client, ifl->ifl_ifstate, DEP_ANY);
		if (p == nullptr && is_aggregate_ifl(ifl))
			p = rnh_multirt_agg_ifl_get_dependents(client, ifl);
		else if (p == nullptr && porttype_of(ifl) == IRB_PORTTYPE)
			p = rt_irb_check_dependency(client, ifl);
		else if (p == nullptr && vpls_media(ifl)) {
			struct iff_t *vf = iff_find(ifl, AF_VPLS_FAMILY);
			if (vf == nullptr || (p = dep(client, vf->iff_ifstate, DEP_ANY)) == nullptr)
				p = dep_vpls_nh(client, ifl);
		}
		if (p != nullptr)
			return p;
	}
	return nullptr;
}

struct depend_walk {
	struct rts_ifstate_client *client;
	struct rts_ifstate *found;
	struct rnh_t *top;
};

// The walk hands each sub-next-hop its parent as arg; the walk record
// rides in out.
int rnh_ifstate_depend_traversal_post(struct rnh_t *sub, void *, void *out)
{
	auto *w = static_cast<struct depend_walk *>(out);
	if (sub == w->top || sub->rnh_ifstate == nullptr)
		return 0;
	auto *ifs = static_cast<struct rts_ifstate *>(sub->rnh_ifstate);
	w->found = sub->rnh_type == RNH_UNICAST || sub->rnh_type == RNH_HOLD
	    ? rts_ifstate_chk_if_interesting_recurse(w->client, ifs, DEP_ANY)
	    : rts_ifstate_chk_if_interesting(w->client, ifs, DEP_ANY);
	return w->found != nullptr ? 4 : 0;
}

struct rts_ifstate *rts_rnh_ifstate_depend_traversal(struct rnh_t *nh, struct rts_ifstate_client *client)
{
	struct depend_walk w{ client, nullptr, nh };
	int error = rnh_traversal(nh, nullptr, &w, nullptr, rnh_ifstate_depend_traversal_post);
	if (error == 1)
		log(LOG_ERR, "%s: composite dependency traversal failed: %d\n", "rts_rnh_ifstate_depend_traversal", error);
	return w.found;
}

constexpr uint8_t GENCFG_VXLAN_KEY[4] = { 0xF0, 0x0D, 0xF0, 0x0D };

// A composite: its linked multicast next hop, members, derived next hops,
// token list, component units, VXLAN blob and filter. Null: none pending;
// *stop set: no filter rule either.
struct rts_ifstate *rts_rnh_comp_depend(struct rts_ifstate_client *client, struct rnh_t *nh, bool *stop)
{
	struct rts_ifstate *p;
	// A multicast composite being replaced or activated: the other record
	// of the pair first.
	if (rnh_is_composition_mcast(nh)) {
		const struct rnh_mc_comp_part *m = rnh_mc_comp_of(nh);
		if (m != nullptr && (m->state & (MCC_ACTIVE | MCC_CHANGE_UNDER_WAY | MCC_ACTIVATING)) &&
		    m->linked != nullptr && (p = dep(client, m->linked->rnh_ifstate, DEP_ADD)) != nullptr) {
			if (client->rts_ifcl_type == 1)
				log(LOG_DEBUG, "%s: Sending parent for indr %u mcnh %u linked %u link_st %#x\n",
				    "rts_mcast_comp_depend", m->linked->rnh_index, nh->rnh_index, nh->rnh_index,
				    (unsigned)m->state);
			return p;
		}
	}
	struct rnh_comp_base *cb = rnh_comp_get_variable_loc_start(nh);
	if (cb == nullptr)
		return nullptr;
	// A composite may have no function: it then waits for its parts.
	uint16_t func = cb->rnh_comp_func != nullptr ? *cb->rnh_comp_func : 0;
	if (func == NHC_FUNC_KERNEL3 || func == NHC_FUNC_KERNEL4) {
		*stop = true;
		return nullptr;
	}
	if ((p = rts_rnh_ifstate_depend_traversal(nh, client)) != nullptr)
		return p;
	// A derived or token-list next hop already gone holds nothing back.
	const struct rnh_comp_block *d = cb->rnh_comp_derived_nh_list;
	for (uint32_t i = 0; d != nullptr && i < d->count; i++) {
		auto *c = static_cast<struct rnh_t *>(nhid_lookup_idx(rnh_comp_ids(d)[i]));
		if (c != nullptr && (p = dep(client, c->rnh_ifstate, DEP_ANY)) != nullptr)
			return p;
	}
	if ((nh->rnh_kflags & RNHKF_TOKEN_ASSOC) && cb->rnh_comp_token_list != nullptr) {
		struct comp_token_list *tl = cb->rnh_comp_token_list;
		for (uint32_t i = 0; i < tl->count; i++) {
			auto *f = static_cast<struct rnh_t *>(nhid_lookup_idx(ctl_entries(tl)[i].fwdnh_idx));
			if (f != nullptr && (p = dep(client, f->rnh_ifstate, DEP_ADD)) != nullptr)
				return p;
		}
	}
	if (func == NHC_FUNC_MCAST) {
		for (uint32_t i = 0;; i++) {
			struct rnh_t *c = rnh_comp_get_nth_component(nh, i);
			if (c == nullptr)
				break;
			struct ifl_t *cu = c->rnh_iff != nullptr ? c->rnh_iff->iff_ifl : nullptr;
			if (porttype_of(cu) == IRB_PORTTYPE && (p = rt_irb_check_dependency(client, cu)) != nullptr)
				return p;
			if ((p = dep(client, c->rnh_ifstate, DEP_ADD)) != nullptr)
				return p;
		}
	}
	if (cb->rnh_comp_vxlan != nullptr) {
		struct rts_ifstate *g = rts_gencfg_get_ifstate(5, 1, 0, 0, GENCFG_VXLAN_KEY, sizeof(GENCFG_VXLAN_KEY));
		log(LOG_DEBUG, "%s: Gencfg ifstate is %p\n", "rts_rnh_vxlan_depend", static_cast<void *>(g));
		if (g != nullptr) {
			p = rts_ifstate_chk_if_interesting(client, g, DEP_ADD);
			log(LOG_DEBUG, "%s: Parent ifstate is %p\n", "rts_rnh_vxlan_depend", static_cast<void *>(p));
			if (p != nullptr)
				return p;
		}
	}
	// The platform's own object for the composite (its fabric group).
	const struct hw_token_procs_t *hp = hw_token_procs;
	if (hp != nullptr && hp->fabric_mc_grp_get != nullptr) {
		auto *g = static_cast<struct fab_mc_grp *>(hp->fabric_mc_grp_get(nh));
		if (g != nullptr && (p = dep(client, g->fmg_ifstate, DEP_ANY)) != nullptr)
			return p;
	}
	return nullptr;
}

struct rts_ifstate *rts_rnh_ifstate_depend(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	struct rnh_t *nh = live_nh(field);
	if (nh == nullptr)
		return nullptr;
	struct rts_ifstate *p;
	// The family and the unit it rests on, before the next hop.
	struct iff_t *iff = nh->rnh_iff;
	if (iff != nullptr && (p = dep(client, iff->iff_ifstate, DEP_ADD)) != nullptr)
		return p;
	uint8_t f = nh->rnh_af;
	struct ifl_t *named = nh->rnh_ifl_index != null_ifl_idx ? ifl_get_by_index(nh->rnh_ifl_index) : nullptr;
	struct iff_t *a = iff;
	if (f == 0) {
		if (named != nullptr && (p = dep(client, named->ifl_ifstate, DEP_ADD)) != nullptr)
			return p;
	} else if (f <= 80) {
		if (a != nullptr && a->iff_af != f) {
			a = a->iff_ifl != nullptr ? iff_find(a->iff_ifl, f) : nullptr;
			if (a != nullptr && (p = dep(client, a->iff_ifstate, DEP_ADD)) != nullptr)
				return p;
		}
		if (named != nullptr && (a == nullptr || a->iff_ifl != named)) {
			a = iff_find(named, f);
			if (a != nullptr && (p = dep(client, a->iff_ifstate, DEP_ADD)) != nullptr)
				return p;
		}
	}
	struct ifl_t *aunit = a != nullptr ? a->iff_ifl : nullptr;
	if (aunit != nullptr && (p = dep(client, aunit->ifl_ifstate, DEP_ADD)) != nullptr)
		return p;
	// The address whose subnet the next hop sits on (a neighbour entry and
	// the gateways over it): a peer taking a whole download after the
	// address changed, and so moved behind its neighbours, gets it first.
	if ((p = local_address_depend(client, nh)) != nullptr)
		return p;
	// A VLAN unit's VLAN.
	bool on_vlan = porttype_of(aunit) == IFDP_VLAN;
	if (on_vlan) {
		uint16_t vidx = vlan_ifl_vidx(aunit);
		struct vlan_entry *ve = vidx != VLAN_INVAL_IDX ? vlan_lookup(vidx) : nullptr;
		if (ve != nullptr && (p = dep(client, ve->ve_ifstate, DEP_ANY)) != nullptr)
			return p;
	}
	// Its IP next hop, or else its layer-2 next hop.
	struct rnh_t *ipnh = tag_ipnhfind(nh);
	if (ipnh == nullptr && rnh_nbr_hooks.bridge_l2nhfind != nullptr)
		ipnh = rnh_nbr_hooks.bridge_l2nhfind(nh);
	if (ipnh != nullptr && ipnh != nh && (p = dep(client, ipnh->rnh_ifstate, on_vlan ? DEP_ANY : DEP_ADD)) != nullptr)
		return p;
	// A label next hop's label family.
	if (rnh_has_valid_tag(nh) && iff != nullptr && iff->iff_ifl != nullptr &&
	    tag_valid_pe_ce_op(reinterpret_cast<const struct tagt *>(rnh_get_tag(nh)))) {
		struct iff_t *lf = iff_find(iff->iff_ifl, AF_LABEL_FAMILY);
		if (lf != nullptr && lf != iff && (p = dep(client, lf->iff_ifstate, DEP_ADD)) != nullptr)
			return p;
	}
	struct ifl_t *own = iff != nullptr ? iff->iff_ifl : nullptr;
	switch (nh->rnh_type) {
	case RNH_UNICAST: {
		if (own != nullptr && (p = dep(client, own->ifl_ifstate, DEP_ANY)) != nullptr)
			return p;
		struct ifl_t *sec = nh->rnh_sec_ifl_index != 0 ? ifl_get_by_index(nh->rnh_sec_ifl_index) : nullptr;
		if (sec != nullptr && porttype_of(own) == IRB_PORTTYPE) {
			struct iff_t *vf = iff_find(sec, AF_VPLS_FAMILY);
			if (vf != nullptr && (p = dep(client, vf->iff_ifstate, DEP_ADD)) != nullptr)
				return p;
			if (vf != nullptr && vf->iff_ifl != nullptr && vpls_media(vf->iff_ifl) &&
			    (p = dep_vpls_nh(client, vf->iff_ifl)) != nullptr)
				return p;
		} else if (sec != nullptr && porttype_of(own) == PORTTYPE_SEC_FAMILY && f >= 1 && f <= 80) {
			// Over this virtual device the second unit's own family.
			struct iff_t *sf = iff_find(sec, f);
			if (sf != nullptr && (p = dep(client, sf->iff_ifstate, DEP_ANY)) != nullptr)
				return p;
		}
		// Over a bundle: its member links (and an aggregate's children).
		auto bundle_rule = use_agg_nh ? rts_rnh_nhack_hooks.agg_dependents : rts_rnh_nhack_hooks.cont_dependents;
		if (bundle_rule != nullptr && (p = bundle_rule(nh, client)) != nullptr)
			return p;
		break;
	}
	case RNH_DISCARD:
	case RNH_CONTAINER: {
		if (!use_agg_nh && rts_rnh_nhack_hooks.cont_dependents != nullptr &&
		    (p = rts_rnh_nhack_hooks.cont_dependents(nh, client)) != nullptr)
			return p;
		// The unit its route names.
		const struct rtentry *rt = nh->rnh_rt;
		if (rt == nullptr || !(nh->rnh_flags & (RNHF_ROUTE_FAMILY | RNHF_ROUTE_UNIT)))
			break;
		struct ifl_t *ru = ifl_get_by_index(rt_value_of(rt));
		if (ru == nullptr)
			break;
		struct iff_t *rf = (nh->rnh_flags & RNHF_ROUTE_FAMILY) && f >= 1 && f <= 80 ? iff_find(ru, f) : nullptr;
		if ((p = dep(client, rf != nullptr ? rf->iff_ifstate : ru->ifl_ifstate, DEP_ADD)) != nullptr)
			return p;
		break;
	}
	case RNH_UNILIST:
		for (uint32_t i = 0; i < rnhlist_of(nh)->rnhl_nhops; i++)
			if ((p = dep(client, rnhlist_members(rnhlist_of(nh))[i].nh->rnh_ifstate, DEP_ADD)) != nullptr)
				return p;
		break;
	case RNH_INDEXED:
		for (uint32_t i = 0; i < rnhidxd_of(nh)->rnhx_count; i++) {
			struct rnh_t *m = rnhidxd_of(nh)->rnhx_ent[i].nh;
			if (m != nullptr && (p = dep(client, m->rnh_ifstate, DEP_ADD)) != nullptr)
				return p;
		}
		break;
	case RNH_INDR: {
		struct rnh_t *fwd = rnhindr_get_fwdnh(nh);
		if (fwd != nullptr && fwd->rnh_type == RNH_COMPOSITE)
			p = rts_rnh_ifstate_depend_traversal(fwd, client);
		if (p == nullptr && fwd != nullptr)
			p = dep(client, fwd->rnh_ifstate, DEP_ANY);
		if (p != nullptr)
			return p;
		break;
	}
	case RNH_MULTIRT: {
		const struct rnh_mnh_t *m = mnh_of(nh);
		if (m == nullptr)
			break;
		struct rnh_t *linked = m->mnh_linked;
		const struct rnh_mnh_t *lm = linked != nullptr ? mnh_of(linked) : nullptr;
		if (lm != nullptr && (lm->mnh_state & MNH_ACTIVE)) {
			struct rnh_t *ll = lm->mnh_linked;
			if (ll != nullptr && ll != nh && (p = dep(client, ll->rnh_ifstate, DEP_ADD)) != nullptr)
				return p;
			if ((p = dep(client, linked->rnh_ifstate, DEP_ADD)) != nullptr)
				return p;
		}
		// No secondary next hop here (the indirect next hop over it
		// depends on it): its units.
		if ((p = dep_iflist(client, mnh_iflist(nh))) != nullptr)
			return p;
		break;
	}
	case RNH_IFLIST:
		if ((p = dep_iflist(client, rnh_iflt_list(nh))) != nullptr)
			return p;
		break;
	case RNH_SAMPLE:
		// A sample next hop without members waits for nothing.
		if (rnh_sample_member(nh, 0) == nullptr)
			return nullptr;
		for (uint32_t i = 0; (p = nullptr, rnh_sample_member(nh, i) != nullptr); i++)
			if ((p = dep(client, rnh_sample_member(nh, i)->rnh_ifstate, DEP_ADD)) != nullptr)
				return p;
		break;
	case RNH_SERVICE:
		for (uint32_t i = 0; rnh_service_member(nh, i) != nullptr; i++)
			if ((p = dep(client, rnh_service_member(nh, i)->rnh_ifstate, DEP_ADD)) != nullptr)
				return p;
		break;
	case RNH_COMPOSITE: {
		bool stop = false;
		if ((p = rts_rnh_comp_depend(client, nh, &stop)) != nullptr || stop)
			return p;
		// Its filter last.
		const uint16_t *fi = rnh_comp_get_variable_loc_start(nh)->rnh_comp_filter_idx;
		struct dfw_filter *flt = fi != nullptr ? dfw_filter_lookup(*fi) : nullptr;
		return flt != nullptr ? dep(client, flt->ifstate, DEP_ADD) : nullptr;
	}
	case RNH_LINH:
	case RNH_LIMD:
	case RNH_LINH2: {
		struct ifl_t *u = own;
		if (u != nullptr && u->ifl_dev != nullptr && (p = dep(client, u->ifl_dev->ifd_ifstate, DEP_ANY)) != nullptr)
			return p;
		if (u == nullptr && nh->rnh_ifl_index == null_ifl_idx) {
			log(LOG_ERR, "%s: LITAP - LAC - IFF=ANY failed to set ifl\n", "rts_rnh_ifstate_depend");
			break;
		}
		if (u == nullptr)
			u = named;
		if (u == nullptr)
			break;
		if ((p = dep(client, u->ifl_ifstate, DEP_ANY)) != nullptr)
			return p;
		struct ifl_t *under = ifl_is_stacked(u) ? ifl_get_uifl(u) : nullptr;
		if (under != nullptr && (p = dep(client, under->ifl_ifstate, DEP_ANY)) != nullptr)
			return p;
		break;
	}
	case RNH_LE: {
		const struct rnh_le_t *le = rnh_le_of(nh);
		struct ifd_t *dev = ifd_get_by_index(le->rnhle_dev_index);
		if (dev != nullptr && dev->ifd_media.ifm_porttype == RNH_LE_DEVTYPE && dev->ifd_gen == le->rnhle_dev_gen &&
		    (p = dep(client, dev->ifd_ifstate, DEP_ADD)) != nullptr)
			return p;
		break;
	}
	default:
		break;
	}
	// The firewall filter it names.
	struct dfw_filter *flt = nh->rnh_filter_index != 0 ? dfw_filter_lookup(nh->rnh_filter_index) : nullptr;
	return flt != nullptr ? dep(client, flt->ifstate, DEP_ADD) : nullptr;
}

void rts_rnh_ifstate_free(struct rts_ifstate *ifs)
{
	auto *r = reinterpret_cast<struct rts_rnh_ifstate *>(ifs);
	if (r->del != nullptr) {
		uint32_t index = r->del->index;
		int deferred = rts_rnh_nhack_hooks.master_check_in_use != nullptr &&
		    rts_rnh_nhack_hooks.master_check_in_use(index);
		if (deferred)
			rts_ifstate_log_producer(8, &ifs->rts_ifs_ident, "Res Idx:\tDeferring free of nh idx: %d\n",
			    (int)index);
		else
			rnh_ifstate_freed(index, nullptr);
		// Every peer has let the next hop go: its hardware token may be
		// handed out again. Only these kinds hold a next-hop token; the
		// word of a multicast next hop is a multicast token.
		bool nh_token = r->del->kind == RNH_UNICAST || r->del->kind == RNH_HOLD || r->del->kind == IN_NH_BCAST;
		if (nh_token && !rnh_is_replicated())
			rnh_kind_hooks.hw_token_release(index, r->del->hw_id, r->del->hw_tunnel);
		if (rts_rnh_nhack_hooks.cont_record_freed != nullptr)
			rts_rnh_nhack_hooks.cont_record_freed(index, deferred);
		if (!(r->del->kflags & (RNHKF_PRIVATE | RNHKF_NEVER_PARK)) && rts_rnh_nhack_hooks.backup_idx_free != nullptr)
			rts_rnh_nhack_hooks.backup_idx_free(index);
		if (r->del->list != nullptr && r->del->kind == RNH_UNILIST)
			rnhlist_rm_node_and_free(r->del->list);
		else if (r->del->list != nullptr)
			rnhidxd_rm_node_and_free(r->del->list);
		if (r->del->kind == RNH_LE)
			rnh_le_platform_delete(index);
		free(r->del->members, M_IFSTATE);
		free(r->del, M_IFSTATE);
	}
	rts_rnh_resolve_list_free(ifs);
	rts_rnh_replace_entry_free(ifs);
	ifs_mask_release(IFS_TYPE_NEXTHOP, &r->ackmask);
	free(r, M_IFSTATE);
}

// The block's size by kind: the deleted identity's kind once there is one.
int rnh_info_size(uint8_t kind, uint16_t func)
{
	if (kind == RNH_INDR)
		return sizeof(struct rts_rnh_info_indr);
	if (kind == RNH_MULTIRT || kind == RNH_COMPOSITE)
		return sizeof(struct rts_rnh_info_members);
	(void)func;
	return sizeof(struct rts_rnh_info);
}

// A multicast next hop's members in slot order (0 for an empty slot), a
// multicast composite's components; the count. out may be a packed
// block's field at any address: each index goes in through memcpy, as the
// board's word stores ignore an address's low bits.
uint32_t live_members(struct rnh_t *nh, void *out)
{
	auto put = [out](uint32_t i, uint32_t v) { memcpy(static_cast<uint8_t *>(out) + i * sizeof(v), &v, sizeof(v)); };
	uint32_t n = 0;
	if (nh->rnh_type == RNH_MULTIRT) {
		const struct rnh_mnh_t *m = mnh_of(nh);
		n = m != nullptr && m->mnh_nchildren > 0 ? (uint32_t)m->mnh_nchildren : 0;
		if (n > RTS_RNH_INFO_MEMBERS)
			n = RTS_RNH_INFO_MEMBERS;
		for (uint32_t i = 0; i < n; i++)
			put(i, m->mnh_children[i] != nullptr ? m->mnh_children[i]->rnh_index : 0);
	} else if (nh->rnh_type == RNH_COMPOSITE && rnh_comp_get_func(nh) == NHC_FUNC_MCAST) {
		const struct rnh_comp_block *l = rnh_comp_get_nh_list(nh);
		n = l != nullptr ? l->count : 0;
		if (n > RTS_RNH_INFO_MEMBERS)
			n = RTS_RNH_INFO_MEMBERS;
		for (uint32_t i = 0; i < n; i++)
			put(i, rnh_comp_ids(l)[i]);
	}
	return n;
}

int rts_rnh_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	struct rts_rnh_ifstate *r = rec_of(ident);
	struct rnh_t *nh = r->del == nullptr ? live_nh(field) : nullptr;
	uint8_t kind = r->del != nullptr ? r->del->kind : nh != nullptr ? nh->rnh_type : 0;
	int size = rnh_info_size(kind, 0);
	if (buffer == nullptr)
		return size;
	auto *b = static_cast<struct rts_rnh_info *>(buffer);
	memset(b, 0, (size_t)size);
	auto *mb = reinterpret_cast<struct rts_rnh_info_members *>(b);
	if (r->del != nullptr) {
		const struct rts_rnh_del_ident *d = r->del;
		b->kind = d->kind;
		b->pfe = d->pfe;
		b->af = d->af;
		b->flags = d->flags;
		b->kflags = d->kflags;
		b->index = d->index;
		b->msg_word = d->msg_words[0];
		b->lr_id = d->lr_id;
		b->uflags = d->uflags;
		if (kind == RNH_INDR)
			reinterpret_cast<struct rts_rnh_info_indr *>(b)->version = d->version;
		if (size == (int)sizeof(*mb) && d->members != nullptr) {
			memcpy(mb->members, d->members, d->nmembers * sizeof(uint32_t));
			mb->count = d->nmembers;
		}
	} else if (nh != nullptr) {
		b->kind = nh->rnh_type;
		b->pfe = nh->rnh_pfe;
		b->af = nh->rnh_af;
		b->flags = nh->rnh_flags;
		b->kflags = nh->rnh_kflags;
		b->index = nh->rnh_index;
		b->msg_word = nh->rnh_msg_words[0];
		b->refcnt = nh->rnh_refcnt;
		b->pattern = rnh_get_pattern_from_idx(nh->rnh_adder_pattern);
		b->fwd_flags = nh->rnh_fwd_flags;
		b->ifl_index = nh->rnh_ifl_index;
		b->lr_id = nh->rnh_lr_id;
		b->uflags = nh->rnh_uflags;
		if (kind == RNH_INDR) {
			const uint32_t *v = get_version_id_from_rnh(nh);
			reinterpret_cast<struct rts_rnh_info_indr *>(b)->version = v != nullptr ? *v : 0;
		}
		if (size == (int)sizeof(*mb))
			mb->count = live_members(nh, mb->members);
	}
	b->rec_word = r->rec_word;
	return size;
}

uint8_t *rts_rnh_lrid(struct rts_ifstate *ifs)
{
	auto *r = reinterpret_cast<struct rts_rnh_ifstate *>(ifs);
	if (r->del != nullptr)
		return &r->del->lr_id;
	return ifs->rts_ifs_ptr != nullptr ? &live_nh(ifs->rts_ifs_ptr)->rnh_lr_id : nullptr;
}

void *rts_rnh_get_handle(struct rts_ifstate *ifs, int which)
{
	auto *r = reinterpret_cast<struct rts_rnh_ifstate *>(ifs);
	// No aggregate next hops: no per-flag vector.
	return rts_ifstate_part({nullptr, &r->substruct, &r->ackmask, rts_rnh_lrid}, ifs, which);
}

void rts_rnh_log(struct rts_ifstate *ifs, const char *tag, char *buffer, int len, int)
{
	auto *r = reinterpret_cast<struct rts_rnh_ifstate *>(ifs);
	uint8_t af = 0, kind = 0;
	uint32_t index = 0;
	if (r->del != nullptr) {
		af = r->del->af;
		kind = r->del->kind;
		index = r->del->index;
	} else if (ifs->rts_ifs_ptr != nullptr) {
		struct rnh_t *nh = live_nh(ifs->rts_ifs_ptr);
		af = nh->rnh_af;
		kind = nh->rnh_type;
		index = nh->rnh_index;
	}
	snprintf(buffer, (size_t)len, "%s  NHOP: af %d idx %u type %d\n", tag != nullptr ? tag : "", af, index, kind);
}

void *rts_rnh_filter_object(struct rts_ifstate *ifs, int *kind_out)
{
	*kind_out = 6;
	auto *r = reinterpret_cast<struct rts_rnh_ifstate *>(ifs);
	return r->del == nullptr && ifs->rts_ifs_ptr != nullptr ? live_nh(ifs->rts_ifs_ptr) : nullptr;
}

const struct rts_ifstate_methods rts_rnh_methods = {
	rts_rnhasyncmsg,
	rts_rnh_ifstate_depend,
	nullptr,
	rts_rnh_ifstate_free,
	rts_rnh_ifstate_info,
	nullptr,
	rts_rnh_get_handle,
	rts_rnh_log,
	rts_rnh_filter_object,
};

} // namespace

namespace {

// The gate's question: which kind of next hop a record is (composite next
// hops go to the subscribers of bit 39).
int rnh_ifstate_kind(struct rts_ifstate *ifs)
{
	auto *r = reinterpret_cast<struct rts_rnh_ifstate *>(ifs);
	if (r->del != nullptr)
		return r->del->kind;
	return ifs->rts_ifs_ptr != nullptr ? live_nh(ifs->rts_ifs_ptr)->rnh_type : 0;
}

} // namespace

void rts_rnh_ifstate_init(void)
{
	rts_ifstate_register(IFS_TYPE_NEXTHOP, &rts_rnh_methods, RNH_NFLAGS);
	rts_nh_ifstate_kind = rnh_ifstate_kind;
}

namespace {

// The requester asked for an acknowledgement of this next hop: its
// process gets an entry that turns acknowledged once the peers have it.
// ENOENT when no entry could be had, -1 when none was asked for.
int nh_expect_ack(struct rnh_t *nh, struct rts_ifstate *ifs)
{
	struct proc *p = curthread->td_proc;
	if (p == nullptr || current_rtcb == nullptr || !proc_needs_ack(p) || !ack_obj_is_for_rnh_type(nh))
		return -1;
	return set_ack_expected(p, ifs);
}

} // namespace

int rts_rnh_ifstate_attach(struct rnh_t *nh)
{
	auto *r = static_cast<struct rts_rnh_ifstate *>(
	    malloc(sizeof(struct rts_rnh_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	if (ifs_mask_init(IFS_TYPE_NEXTHOP, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		return ENOBUFS;
	}
	r->substruct.last = &r->substruct.first;
	struct rts_ifstate_ident *ident = nullptr;
	uint16_t flags = 0;
	set_scope_and_vksid_from_rnh(nh, &flags, nullptr);
	int error = rts_ifstate_new(&r->base, IFS_TYPE_NEXTHOP, field_of(nh), &ident, flags, 0);
	if (error != 0) {
		ifs_mask_release(IFS_TYPE_NEXTHOP, &r->ackmask);
		free(r, M_IFSTATE);
		return error;
	}
	(void)nh_expect_ack(nh, &r->base);
	rts_ifstate_stamp_sender(&r->base.rts_ifs_ident);
	return 0;
}

int rts_rnh_ifstate_selective_change(struct rnh_t *nh, uint32_t mask)
{
	auto *ifs = static_cast<struct rts_ifstate *>(nh->rnh_ifstate);
	if (ifs == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "rnh->rnh_ifstate", "rtsock_rt_ifstate", 1403);
	struct rts_ifstate_ident *id = &ifs->rts_ifs_ident;
	bool had = id->ack_offset != 0;
	int asked = nh_expect_ack(nh, ifs);
	struct rts_ifstate_ident *ident = nullptr;
	int error = rts_ifstate_selective_chg_int(ifs, &ident, mask, 0, IFS_TYPE_NEXTHOP, 0);
	if (error == 0) {
		// An entry another process holds keeps its process: the
		// acknowledgement is looked up there.
		uint32_t pid = id->ifs_pid;
		rts_ifstate_stamp_sender(id);
		if (had && asked != 0 && id->ack_offset != 0)
			id->ifs_pid = pid;
	}
	return error;
}

// A next hop that becomes of interest to the engines after its add (its
// forwarding-engine byte set later) is queued again as an add for the
// classes of the mask, at the tail: the peers skipped it so far.
int rts_rnh_ifstate_add_with_mode(struct rnh_t *nh, int type, int typemask)
{
	auto *ifs = static_cast<struct rts_ifstate *>(nh->rnh_ifstate);
	if (ifs == nullptr || ifs->rts_ifs_ptr == nullptr)
		return 0;
	int error = rts_ifstate_selective_add_with_mode(ifs, (uint32_t)type, nullptr, nullptr, (uint32_t)typemask, 0, 0, 0);
	if (error == 0)
		rts_ifstate_stamp_sender(&ifs->rts_ifs_ident);
	return error;
}

int rts_rnh_ifstate_change_for_type(struct rnh_t *nh, uint32_t cls)
{
	if (cls == IFSTATE_CLIENT_RE_PEER && (nh->rnh_kflags & RNHKF_NEVER_PARK))
		return 0;
	if (cls == IFSTATE_CLIENT_PFE_PEER && !(nh->rnh_kflags & 0x4000))
		return 0;
	return rts_rnh_ifstate_selective_change(nh, 1u << cls);
}

void rts_rnh_ifstate_detach(struct rnh_t *nh)
{
	auto *ifs = static_cast<struct rts_ifstate *>(nh->rnh_ifstate);
	if (ifs == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "rnh->rnh_ifstate", "rtsock_rt_ifstate", 1168);
	auto *r = reinterpret_cast<struct rts_rnh_ifstate *>(ifs);
	// A delete ends what its process waits for: the entry is acknowledged
	// and let go.
	if (ifs->rts_ifs_ident.ack_offset != 0 && ifs->rts_ifs_ident.ifs_pid != 0) {
		struct ku_ack_ident ack = { ifs->rts_ifs_ident.ifs_pid, ifs->rts_ifs_ident.ack_offset };
		if (ku_ackentry_clear(&ack) == 0) {
			ifs->rts_ifs_ident.ack_offset = 0;
			if (ku_acks_debug_enable) {
				log(LOG_DEBUG, "%s: RNH Ifstate %p DELETED pid %d  nhid %d ACKED\n", "rts_rnh_ifstate_detach",
				    (void *)ifs, (int)ack.pid, (int)nh->rnh_index);
				log(LOG_DEBUG, "%s: No of NH requests DELETED and  ACKED is  %d\n", "rts_rnh_ifstate_detach",
				    (int)ku_ack_stats.del);
			}
		}
	}
	auto *d = static_cast<struct rts_rnh_del_ident *>(
	    malloc(sizeof(struct rts_rnh_del_ident), M_IFSTATE, M_WAITOK | M_ZERO));
	d->kind = nh->rnh_type;
	if (nh->rnh_type == RNH_UNILIST || nh->rnh_type == RNH_INDEXED)
		d->list = nh;
	d->pfe = nh->rnh_pfe;
	d->af = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : nh->rnh_af;
	d->lr_id = nh->rnh_lr_id;
	d->index = nh->rnh_index;
	d->gen = nh->rnh_gen;
	d->msg_words[0] = nh->rnh_msg_words[0];
	d->msg_words[1] = nh->rnh_msg_words[1];
	d->flags = nh->rnh_flags;
	d->kflags = nh->rnh_kflags;
	d->uflags = nh->rnh_uflags;
	d->hw_id = nh->rnh_hw_id;
	d->hw_tunnel = rnh_has_valid_tag(nh) ? 1 : 0;
	d->list_id = 0xffffffff;
	d->list_kind = RTS_RNH_NO_LIST;
	const struct iflist *l = nh->rnh_type == RNH_MULTIRT ? mnh_iflist_own(nh) : rnh_iflt_list(nh);
	if (l != nullptr) {
		d->list_id = l->index;
		d->list_kind = l->kind;
	}
	if (const struct rnh_le_t *le = rnh_le_of(nh)) {
		d->le_index = le->rnhle_dev_index;
		d->le_word = le->rnhle_dev_gen;
	}
	if (nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr)
		d->ifl_index = nh->rnh_iff->iff_ifl->ifl_index;
	if (nh->rnh_addr != nullptr && !rts_rnh_is_li(nh))
		memcpy(d->gw, nh->rnh_addr, nh->rnh_addr[0] < sizeof(d->gw) ? nh->rnh_addr[0] : sizeof(d->gw));
	if (nh->rnh_type == RNH_INDR) {
		const uint32_t *v = get_version_id_from_rnh(nh);
		d->version = v != nullptr ? *v : 0;
	}
	if (nh->rnh_type == RNH_COMPOSITE)
		d->comp_func = rnh_comp_get_func(nh);
	uint32_t members[RTS_RNH_INFO_MEMBERS];
	uint32_t nmembers = live_members(nh, members);
	if (nh->rnh_type == RNH_MULTIRT || d->comp_func == NHC_FUNC_MCAST) {
		// Without memory the deleted block shows no members.
		d->members = static_cast<uint32_t *>(malloc(sizeof(members), M_IFSTATE, M_NOWAIT | M_ZERO));
		if (d->members != nullptr) {
			memcpy(d->members, members, nmembers * sizeof(uint32_t));
			d->nmembers = nmembers;
		}
	}
	r->del = d;
	rts_rnh_resolve_list_free(ifs);
	rts_ifstate_stamp_sender(&ifs->rts_ifs_ident);
	// The index stays taken, as deleted, until the record is released:
	// marked here, before a record that no client holds is released at
	// once below.
	if (nh->rnh_index != 0 && nhid_lookup_idx(nh->rnh_index) == nh) {
		nhid_invalidate_idx(NHID_INV_DELETED, nh->rnh_index);
		if (!(nh->rnh_kflags & (RNHKF_PRIVATE | RNHKF_NEVER_PARK)))
			rnh_kind_hooks.nhack_backup_idx_invalidate(nh->rnh_index, 1);
	}
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

int rts_rnh_ifstate_change_pending(struct rnh_t *nh)
{
	auto *ifs = static_cast<struct rts_ifstate *>(nh->rnh_ifstate);
	if (ifs == nullptr)
		return 0;
	return ifs_mask_any(IFS_TYPE_NEXTHOP, &ifs->rts_ifs_ops[IFS_OP_ADD]) ||
	    ifs_mask_any(IFS_TYPE_NEXTHOP, &ifs->rts_ifs_ops[IFS_OP_CHG]);
}

uint32_t rts_rnhdelmlen(const struct rts_rnh_del_ident *del)
{
	return del->kind == RNH_COMPOSITE ? 80 : RTS_RNH_RECSIZE;
}

int rts_rnhdelmput(const struct rts_rnh_del_ident *d, struct mbuf **list)
{
	struct mbuf *chain;
	if (d->kind == RNH_COMPOSITE) {
		auto *c = static_cast<rnhc_msg_rec *>(
		    rts_msg_new_hdr(&chain, RTS_TYPE_NHC, RTS_NHC_VERSION, sizeof(rnhc_msg_rec), RTM_DELETE, 0));
		if (c == nullptr)
			return ENOBUFS;
		c->nh_index.index = d->index;
		c->af = d->af;
		c->nh_flags = d->flags;
		c->kflags = d->kflags;
		c->uflags = d->uflags;
		c->lr_id = d->lr_id;
		rts_rnh_msg_push(list, chain);
		return 0;
	}
	auto *m = static_cast<rnh_msg_rec *>(
	    rts_msg_new_hdr(&chain, RTS_TYPE_RNH, RTS_RNH_VERSION, sizeof(rnh_msg_rec), RTM_DELETE, 0));
	if (m == nullptr)
		return ENOBUFS;
	m->nh_index.index = d->index;
	m->ifl_index.index = d->ifl_index;
	m->af = d->af;
	m->nh_type = d->kind;
	m->nh_flags = d->flags;
	m->fwd_nh_type = d->fwd_kind;
	m->lr_id = d->lr_id;
	m->kflags = d->kflags;
	m->uflags = d->uflags;
	m->agg_child_ifl_index.index = d->msg_words[0];
	m->cont_ifl_index.index = d->msg_words[1];
	m->nh_info.sel = 0;
	m->nh_info_len = 0;
	int error = 0;
	if (d->gw[0] != 0) {
		auto *e = static_cast<sockaddr_idl_rec *>(rts_idl_alloc(sizeof(sockaddr_idl_rec), &chain));
		auto *copy = static_cast<uint8_t *>(rts_idl_alloc(d->gw[0], &chain));
		if (e == nullptr || copy == nullptr) {
			error = ENOMEM;
		} else {
			memset(e, 0, sizeof(*e));
			memcpy(copy, d->gw, d->gw[0]);
			if (!e->sa.set(copy) || !m->gw_addrs.ptr.set(e))
				error = ENOMEM;
			m->gw_addrs.count = 1;
		}
	}
	rts_msg_info_rec *it = error == 0 ? rts_rnh_info_add(&m->hdr, &chain, RNH_TLV_GEN) : nullptr;
	if (it == nullptr) {
		m_freem(chain);
		return ENOMEM;
	}
	it->u.rnhtlv_nh_generation.generation = d->gen;
	if (d->kind == RNH_LE) {
		if ((it = rts_rnh_info_add(&m->hdr, &chain, RNH_TLV_PIP_GEN)) == nullptr) {
			m_freem(chain);
			return ENOMEM;
		}
		it->u.rnhtlv_pip_generation.pip_generation = d->le_word;
		if ((it = rts_rnh_info_add(&m->hdr, &chain, RNH_TLV_PIP_INDEX)) == nullptr) {
			m_freem(chain);
			return ENOMEM;
		}
		it->u.rnhtlv_pip_index.pip_index = (uint16_t)d->le_index;
	}
	m->has_info = 1;
	rts_rnh_msg_push(list, chain);
	return 0;
}

namespace {

// The next-hop code gets its hooks with the record type: the tables' own
// next hops are made at boot, before the socket serves messages, and each
// needs a record of its own.
void rts_rnh_ifstate_sysinit(void *)
{
	rts_rnh_ifstate_init();
	rts_rnh_hooks_register();
}

} // namespace

SYSINIT(rts_rnh_ifstate, SI_SUB_IFSTATE, SI_ORDER_ANY, rts_rnh_ifstate_sysinit, nullptr);

int set_scope_and_vksid_from_rnh(const struct rnh_t *nh, uint16_t *flags, uint16_t *vksid)
{
	// 1 private to this engine, 2 local to this member of the stack
	int scope = rnh_is_private(nh) ? 1 : rnh_is_chassis_local(nh) ? 2 : 0;
	if (vksid != nullptr)
		*vksid = scope == 2;
	if (scope == 1)
		*flags |= IFS_F_PRIVATE;
	else if (scope == 2)
		*flags |= IFS_F_CHASSIS_LOCAL;
	return scope;
}
