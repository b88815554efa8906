// The next-hop ifstate type (6): the record of every next hop in the
// ifstate chain, its delete identity, the delete message, and the release
// that returns the next-hop index only once every client has consumed the
// delete.
#include "sys/net/if/iflist.h"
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
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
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

uint16_t scope_flags(const struct rnh_t *nh)
{
	return rnh_is_private(nh) ? IFS_F_PRIVATE : rnh_is_chassis_local(nh) ? IFS_F_CHASSIS_LOCAL : 0;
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

struct rts_ifstate *rts_rnh_ifstate_depend(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	struct rnh_t *nh = live_nh(field);
	if (nh == nullptr)
		return nullptr;
	// The family and the unit it rests on, before the next hop.
	struct iff_t *iff = nh->rnh_iff;
	struct rts_ifstate *p;
	if (iff != nullptr && iff->iff_ifstate != nullptr &&
	    (p = rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(iff->iff_ifstate), 1)))
		return p;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl != nullptr && ifl->ifl_ifstate != nullptr &&
	    (p = rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(ifl->ifl_ifstate), 1)))
		return p;
	// The address whose subnet the next hop sits on (a neighbour entry and
	// the gateways over it): a peer taking a whole download after the
	// address changed, and so moved behind its neighbours, gets it first.
	if ((p = local_address_depend(client, nh)) != nullptr)
		return p;
	// An indirect next hop's forwarding next hop before it.
	struct rnh_t *fwd = rnhindr_get_fwdnh(nh);
	if (fwd != nullptr && fwd->rnh_ifstate != nullptr &&
	    (p = rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(fwd->rnh_ifstate), 1)))
		return p;
	// A composite's, a unilist's, an indexed, a sample and a service next
	// hop's members before them.
	for (uint32_t i = 0; nh->rnh_type == RNH_COMPOSITE || nh->rnh_type == RNH_UNILIST || nh->rnh_type == RNH_INDEXED ||
	     nh->rnh_type == RNH_SAMPLE || nh->rnh_type == RNH_SERVICE;
	     i++) {
		struct rnh_t *m = nh->rnh_type == RNH_COMPOSITE ? rnh_comp_get_nth_component(nh, i)
		    : nh->rnh_type == RNH_SAMPLE ? rnh_sample_member(nh, i)
		    : nh->rnh_type == RNH_SERVICE ? rnh_service_member(nh, i)
		    : nh->rnh_type == RNH_INDEXED ? (i < rnhidxd_of(nh)->rnhx_count ? rnhidxd_of(nh)->rnhx_ent[i].nh : nullptr)
		    : i < rnhlist_of(nh)->rnhl_nhops ? rnhlist_members(rnhlist_of(nh))[i].nh
						     : nullptr;
		if (m == nullptr)
			break;
		if (m->rnh_ifstate != nullptr &&
		    (p = rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(m->rnh_ifstate), 1)))
			return p;
	}
	return nullptr;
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
		free(r->del, M_IFSTATE);
	}
	rts_rnh_resolve_list_free(ifs);
	rts_rnh_replace_entry_free(ifs);
	ifs_mask_release(IFS_TYPE_NEXTHOP, &r->ackmask);
	free(r, M_IFSTATE);
}

int rts_rnh_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	struct rts_rnh_ifstate *r = rec_of(ident);
	struct rnh_t *nh = r->del == nullptr ? live_nh(field) : nullptr;
	if (buffer == nullptr)
		return sizeof(struct rts_rnh_info);
	auto *b = static_cast<struct rts_rnh_info *>(buffer);
	memset(b, 0, sizeof(*b));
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
	}
	b->rec_word = r->rec_word;
	return sizeof(*b);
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
	int error = rts_ifstate_new(&r->base, IFS_TYPE_NEXTHOP, field_of(nh), &ident, scope_flags(nh), 0);
	if (error != 0) {
		ifs_mask_release(IFS_TYPE_NEXTHOP, &r->ackmask);
		free(r, M_IFSTATE);
		return error;
	}
	rts_ifstate_stamp_sender(&r->base.rts_ifs_ident);
	return 0;
}

int rts_rnh_ifstate_selective_change(struct rnh_t *nh, uint32_t mask)
{
	auto *ifs = static_cast<struct rts_ifstate *>(nh->rnh_ifstate);
	if (ifs == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "rnh->rnh_ifstate", "rtsock_rt_ifstate", 1403);
	struct rts_ifstate_ident *ident = nullptr;
	int error = rts_ifstate_selective_chg_int(ifs, &ident, mask, 0, IFS_TYPE_NEXTHOP, 0);
	if (error == 0)
		rts_ifstate_stamp_sender(&ifs->rts_ifs_ident);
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
