// The ISO part of route tables (family 7): permanent next hops, the
// primary-address record, the route procedures; the local next hops of
// ISO addresses; the address requests of media families and of a table's
// local family; family and table primaries; the unit address requests of
// ISO sockets.
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/if/if_ifamsg.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/ip_var.h"
#include "sys/netiso/clnp.h"
#include "sys/netiso/iso_var.h"
#include "sys/net/tree/itable.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DECLARE(M_IFADDR);

namespace {

constexpr uint16_t ISO_KEY_BITS = ISO_NSAP_MAXLEN * 8;
constexpr uint16_t IFA_F_MASK = 0x4d03, IFA_F_PREFERRED = 0x0001, IFA_F_PRIMARY = 0x0080, IFA_F_RTB_PRIMARY = 0x0020;

// Nothing is sent to a receive next hop; a packet that comes is dropped.
int iso_recv_output(struct rnh_t *, void *m, int)
{
	log(LOG_ERR, "%s: packet to a receive next hop dropped\n", "iso_recv_output");
	m_freem(static_cast<struct mbuf *>(m));
	return EHOSTUNREACH;
}

int iso_reject_output(struct rnh_t *, void *m, int flags)
{
	if (flags & 1)
		clnp_discard(static_cast<struct mbuf *>(m), ADDR_DESTUNKNOWN);
	else
		m_freem(static_cast<struct mbuf *>(m));
	return EHOSTUNREACH;
}

const rnh_output_t perm_output[RTB_PERM_NHS] = {
	nullptr, nullptr, iso_recv_output, discard_output, nullptr, iso_reject_output, nullptr, nullptr,
};

// The table's key lies 0, 4 or 2 bytes before the destination (the lookup
// adds the kind to the key's position).
constexpr int8_t iso_table_kinds[3] = { 0, 4, -2 };

int iso_null_output(struct iff_t *, void *varg, uint32_t)
{
	m_freem(static_cast<struct iso_output_args *>(varg)->m);
	return 0;
}

int iso_null_sdl(struct iff_t *, void *, uint32_t) { return 0; }

int clnp_nhrequest(struct iff_t *, void *varg, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(varg);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->nh_flags & 0xff)
		return EINVAL;
	return iso_getnh(a->rtb, a->type, a->index, a->rtb != nullptr ? a->rtb->rtb_id : 0, a->out);
}

int clnp_nhfree(struct iff_t *iff, void *nh, uint32_t flags) { return ip_nhfree(iff, nh, flags); }

int iso_ifalrequest(struct iff_t *iff, void *varg, uint32_t op);

constinit const struct iff_procs_t isonull_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, clnp_nhrequest }, { IFFP_IFAREQUEST, iso_ifalrequest }, { IFFP_NHFREE, clnp_nhfree },
	{ ISOFP_OUTPUT, iso_null_output }, { ISOFP_SDL, iso_null_sdl },
});

const struct route_procs iso_route_procs = {
	nullptr, nullptr, nullptr, iso_getnh, rtb_tlv_info, nullptr, nullptr,
	(uint16_t)(ISO_SOCKADDR_NSAP_OFF + 1), ISO_KEY_BITS, nullptr, nullptr,
};

const struct ip_rtb_family iso_family = {
	AF_ISO_FAMILY, "iso_rttable_op", "%s: %d routes left in table %s; permanent routes: %d\n", iso_table_kinds, 3,
	perm_output, nullptr, 0, 0, sizeof(struct iso_rtb_ctx), &iso_route_procs, &isonull_procs, iso_getnh,
	"iso_getnh", nullptr,
};

// ---- Addresses ----

struct iso_nhlocal_t *as_local(void *p)
{
	auto *nh = static_cast<struct rnh_t *>(p);
	return nh != nullptr && nh->rnh_type == RNH_ISO_LOCAL && nh->rnh_af == AF_ISO_FAMILY
	    ? reinterpret_cast<struct iso_nhlocal_t *>(nh)
	    : nullptr;
}

const struct iso_nsap *addr_of(const struct ifa_t *ifa)
{
	const struct iso_nhlocal_t *l = as_local(ifa->ifa_nh[IFA_NH_LOCAL_ISO]);
	return l != nullptr ? &l->lnh_siso.siso_addr : nullptr;
}

// Bytes over the shorter length; equal there, the shorter is smaller.
int nsap_cmp(const struct iso_nsap *a, const struct iso_nsap *b, bool lengths)
{
	const int n = a->isoa_len < b->isoa_len ? a->isoa_len : b->isoa_len;
	if (int c = memcmp(a->isoa_genaddr, b->isoa_genaddr, (size_t)n); c != 0)
		return c;
	return lengths ? (int)a->isoa_len - (int)b->isoa_len : 0;
}

struct iso_rtb_ctx *ctx_of(struct rtb *rtb) { return static_cast<struct iso_rtb_ctx *>(rtb->rtb_af_data); }

struct iso_nsap *rtb_record(struct rtb *rtb)
{
	struct iso_rtb_ctx *c = ctx_of(rtb);
	return c != nullptr ? &c->rec.siso_addr : nullptr;
}

struct ifa_t *table_primary(struct rtb *rtb)
{
	struct iso_rtb_ctx *c = ctx_of(rtb);
	return c != nullptr ? c->primary : nullptr;
}

bool on_loopback(const struct iff_t *iff)
{
	const struct ifl_t *ifl = iff->iff_ifl;
	return ifl != nullptr && ifl->ifl_dev != nullptr && strncmp(ifl->ifl_dev->ifd_name, "lo0", 4) == 0;
}

void take_table_primary(struct rtb *rtb, struct ifa_t *ifa)
{
	struct iso_rtb_ctx *c = ctx_of(rtb);
	if (c == nullptr)
		return;
	if (c->primary != nullptr)
		c->primary->ifa_flags &= (uint16_t)~IFA_F_RTB_PRIMARY;
	c->primary = ifa;
	c->on_lo = ifa != nullptr && on_loopback(ifa->ifa_iff);
	if (ifa == nullptr) {
		c->rec.siso_addr.isoa_len = 0;
		return;
	}
	ifa->ifa_flags |= IFA_F_RTB_PRIMARY;
	if (addr_of(ifa) != nullptr)
		c->rec.siso_addr = *addr_of(ifa);
}

bool attached(const struct iff_t *iff) { return iff->iff_ifl != nullptr && iff->iff_ifl->ifl_index != 0; }

void iso_ifaadd(struct iff_t *iff, struct ifa_t *ifa)
{
	const struct iso_nsap *a = addr_of(ifa);
	struct ifa_t **pp = &iff->iff_addrs;
	for (; *pp != nullptr; pp = &(*pp)->ifa_next) {
		const struct iso_nsap *b = addr_of(*pp);
		if (a == nullptr) {
			if (b != nullptr)
				break;
			continue;
		}
		if (b == nullptr)
			continue;
		int c = nsap_cmp(b, a, true);
		if (c == 0)
			printf("duplicate iso_ifaadd\n");
		if (c >= 0)
			break;
	}
	ifa->ifa_next = *pp;
	*pp = ifa;
	ifa->ifa_iff = iff;
	struct ifa_t *old_fp = iff->iff_primary_ifa;
	bool became = false;
	if (a != nullptr) {
		struct ifa_t *p = old_fp;
		if (p == nullptr) {
			became = true;
		} else if (!(p->ifa_flags & IFA_F_PREFERRED) && (ifa->ifa_flags & IFA_F_PREFERRED)) {
			became = true;
		} else if ((p->ifa_flags & IFA_F_PREFERRED) == (ifa->ifa_flags & IFA_F_PREFERRED) && addr_of(p) != nullptr) {
			became = nsap_cmp(a, addr_of(p), false) < 0;
		}
		if (became) {
			if (p != nullptr)
				p->ifa_flags &= (uint16_t)~IFA_F_PRIMARY;
			ifa->ifa_flags |= IFA_F_PRIMARY;
			iff->iff_primary_ifa = ifa;
		}
	}
	struct rtb *rtb = rt_table_get(AF_ISO_FAMILY, iff->iff_rtbid);
	struct ifa_t *old_tp = rtb != nullptr ? table_primary(rtb) : nullptr;
	if (became && rtb != nullptr && ctx_of(rtb) != nullptr) {
		const struct iso_rtb_ctx &c = *ctx_of(rtb);
		bool take = on_loopback(iff) || c.primary == nullptr || c.primary->ifa_iff == iff;
		if (!take && !c.on_lo && c.primary->ifa_iff != rtb->rtb_ifprimary) {
			const struct ifl_t *mine = iff->iff_ifl, *theirs = c.primary->ifa_iff->iff_ifl;
			take = iff == rtb->rtb_ifprimary ||
			    (mine != nullptr && theirs != nullptr && mine->ifl_index <= theirs->ifl_index);
		}
		if (take)
			take_table_primary(rtb, ifa);
	}
	if (old_fp != nullptr && old_fp != ifa)
		ifa_changed_secondary(old_fp);
	if (old_tp != nullptr && old_tp != old_fp && old_tp != ifa)
		ifa_changed_secondary(old_tp);
	if (attached(iff))
		ifa_attached(ifa);
}

struct ifa_t *first_with_local(struct iff_t *iff, bool preferred)
{
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (addr_of(e) != nullptr && (!preferred || (e->ifa_flags & IFA_F_PREFERRED)))
			return e;
	return nullptr;
}

struct ifa_t *other_family_primary(struct rtb *rtb)
{
	if (rtb->rtb_ifprimary != nullptr && rtb->rtb_ifprimary->iff_primary_ifa != nullptr)
		return rtb->rtb_ifprimary->iff_primary_ifa;
	uint32_t prev = 0, at = 0;
	bool first = true;
	for (;;) {
		auto *ifl = static_cast<struct ifl_t *>(
		    itable32_getnext(iftable[0], first ? nullptr : &prev, &at, ITABLE_MASK_ALL));
		if (ifl == nullptr)
			return nullptr;
		first = false;
		prev = at;
		struct iff_t *f = iff_find(ifl, AF_ISO_FAMILY);
		if (f != nullptr && f->iff_primary_ifa != nullptr && attached(f) && f->iff_rtbid == rtb->rtb_id)
			return f->iff_primary_ifa;
	}
}

int iso_ifadelete(struct iff_t *iff, struct ifa_t *ifa)
{
	struct ifa_t **pp = &iff->iff_addrs;
	while (*pp != nullptr && *pp != ifa)
		pp = &(*pp)->ifa_next;
	if (*pp == nullptr)
		return EINVAL;
	if (attached(iff))
		ifa_detaching(ifa);
	*pp = ifa->ifa_next;
	ifa->ifa_next = nullptr;
	if (iff->iff_primary_ifa == ifa) {
		ifa->ifa_flags &= (uint16_t)~IFA_F_PRIMARY;
		struct ifa_t *n = nullptr;
		if (ifa->ifa_flags & IFA_F_PREFERRED)
			n = first_with_local(iff, true);
		if (n == nullptr)
			n = first_with_local(iff, false);
		iff->iff_primary_ifa = n;
		if (n != nullptr)
			n->ifa_flags |= IFA_F_PRIMARY;
	}
	struct rtb *rtb = rt_table_get(AF_ISO_FAMILY, iff->iff_rtbid);
	if (rtb != nullptr && table_primary(rtb) == ifa) {
		ifa->ifa_flags &= (uint16_t)~IFA_F_RTB_PRIMARY;
		ctx_of(rtb)->primary = nullptr;
		struct ifa_t *n = iff->iff_primary_ifa;
		if (n == nullptr)
			n = other_family_primary(rtb);
		take_table_primary(rtb, n);
	}
	if (iff->iff_primary_ifa != nullptr)
		ifa_changed_secondary(iff->iff_primary_ifa);
	if (rtb != nullptr && table_primary(rtb) != nullptr && table_primary(rtb) != iff->iff_primary_ifa)
		ifa_changed_secondary(table_primary(rtb));
	return 0;
}

struct ifa_t *iso_ifaget(struct iff_t *iff, const struct iso_nsap *a, uint16_t plen)
{
	const int n = plen / 8;
	if (n == 0)
		return nullptr;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		const struct iso_nsap *b = addr_of(e);
		if (b != nullptr && b->isoa_len == n && memcmp(b->isoa_genaddr, a->isoa_genaddr, (size_t)n) == 0)
			return e;
	}
	return nullptr;
}

struct ifa_t *iso_ifagetnext(struct iff_t *iff, const struct iso_nsap *a, uint16_t plen)
{
	if (plen == 0 || a == nullptr)
		return iff->iff_addrs;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		const struct iso_nsap *b = addr_of(e);
		if (b != nullptr && b->isoa_len == plen / 8 && nsap_cmp(b, a, false) == 0)
			return e->ifa_next;
	}
	return nullptr;
}

struct iff_t *local_family(uint16_t tid)
{
	struct ifl_t *ifl = ifl_local_find(tid);
	return ifl != nullptr ? iff_find(ifl, AF_ISO_FAMILY) : nullptr;
}

// The local next hop of a prefix in the family's table: the existing one
// with one more reference, or a new one with its address-list entry and
// local route.
struct rnh_t *iso_nhlocal(struct rtb *rtb, const struct iso_nsap *a, struct iff_t *iff)
{
	const uint16_t plen = (uint16_t)(a->isoa_len * 8);
	struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, plen, a->isoa_genaddr, RTT_IF, RN_NO_OWNER, 0, 0);
	if (rt != nullptr && rt->rt_nh != nullptr) {
		struct iso_nhlocal_t *l = as_local(rt->rt_nh);
		if (l == nullptr)
			panic("iso_nhlocal not local!");
		l->lnh_refs++;
		return rt->rt_nh;
	}
	struct iff_t *lf = local_family(rtb->rtb_id);
	if (lf == nullptr)
		panic("%s(): local ISO iff not found for rt-table %s, index %u\n", "iso_nhlocal", rtb->rtb_name,
		    (unsigned)rtb->rtb_id);
	auto *e = static_cast<struct ifa_t *>(malloc(sizeof(struct ifa_t), M_IFADDR, M_NOWAIT | M_ZERO));
	struct rnh_t *nh = e != nullptr ? rnh_alloc2(sizeof(struct iso_nhlocal_t), ifa_addi_nhindex(IFA_NH_LOCAL_ISO),
					      rt_iff_scope(iff))
					: nullptr;
	if (nh == nullptr) {
		free(e, M_IFADDR);
		return nullptr;
	}
	auto *l = reinterpret_cast<struct iso_nhlocal_t *>(nh);
	nh->rnh_type = RNH_ISO_LOCAL;
	nh->rnh_af = AF_ISO_FAMILY;
	nh->rnh_iff = lf;
	nh->rnh_output = clnp_input;
	nh->rnh_rtb_index = rtb->rtb_id;
	nh->rnh_ifl_index = null_ifl_idx;
	nh->rnh_llinfo = e;
	l->lnh_refs = 1;
	l->lnh_ifa = e;
	l->lnh_siso = blank_siso;
	l->lnh_siso.siso_tlen = 1;
	l->lnh_siso.siso_addr = *a;
	nh->rnh_addr = reinterpret_cast<const uint8_t *>(&l->lnh_siso);
	e->ifa_iff = lf;
	e->ifa_nh[IFA_NH_LOCAL_ISO] = nh;
	e->ifa_rtbid = rtb->rtb_id;
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		free(e, M_IFADDR);
		return nullptr;
	}
	nh->rnh_rt = rt_add(rtb, plen, a->isoa_genaddr, 0, RTT_IF, RN_NO_OWNER, 0, nh, nullptr);
	if (nh->rnh_rt == nullptr) {
		rnh_ref_take(nh);
		rnh_detach(nh);
		rnh_ref_drop(nh);
		free(e, M_IFADDR);
		return nullptr;
	}
	iso_ifaadd(lf, e);
	ifal_attached(e);
	return nh;
}

void iso_nhlocal_free(struct rnh_t *nh)
{
	struct iso_nhlocal_t *l = as_local(nh);
	if (l == nullptr)
		return;
	if (--l->lnh_refs > 0)
		return;
	struct ifa_t *e = l->lnh_ifa;
	if (e == nullptr || e->ifa_nh[IFA_NH_LOCAL_ISO] != nh)
		panic("iso_nhfree: ifa/rnh mismatch");
	ifal_detaching(e);
	(void)iso_ifadelete(e->ifa_iff, e);
	free(e, M_IFADDR);
	struct rtb *rtb = rt_table_get(AF_ISO_FAMILY, nh->rnh_rtb_index);
	rnh_ref_take(nh);
	if (rtb != nullptr && nh->rnh_rt != nullptr)
		rt_delete(rtb, nh->rnh_rt);
	nh->rnh_rt = nullptr;
	rnh_detach(nh);
	rnh_ref_drop(nh);
}

struct iso_ifareq {
	struct iso_nsap local;
	uint16_t llen, dlen, blen;
	uint16_t flags;
	bool has_msg;
};

int decode(void *varg, uint32_t op, struct iso_ifareq *r)
{
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	*r = {};
	if (arg == nullptr || arg->req == nullptr)
		return EINVAL;
	arg->result = nullptr;
	const auto *m = static_cast<const ifa_msg_rec *>(arg->req->addr);
	if (m == nullptr)
		return op == IFR_GETNEXT ? 0 : EINVAL;
	r->has_msg = true;
	if (m->v17.len != 0 || m->ppp_data.len != 0)
		return EINVAL;
	uint8_t b[ISO_NSAP_MAXLEN];
	if (!ifa_msg_prefix(m->local, ISO_KEY_BITS, r->local.isoa_genaddr, ISO_NSAP_MAXLEN, &r->llen) ||
	    !ifa_msg_prefix(m->dst, ISO_KEY_BITS, b, sizeof(b), &r->dlen) ||
	    !ifa_msg_prefix(m->bcast, ISO_KEY_BITS, b, sizeof(b), &r->blen))
		return EINVAL;
	r->local.isoa_len = (uint8_t)(r->llen / 8);
	r->flags = (uint16_t)arg->req->flags;
	return 0;
}

int lookup(struct iff_t *iff, const struct iso_ifareq &r, struct ifa_op_arg *arg, uint32_t op)
{
	arg->result = op == IFR_GETNEXT ? iso_ifagetnext(iff, r.llen ? &r.local : nullptr, r.llen)
					: iso_ifaget(iff, &r.local, r.llen);
	return arg->result != nullptr ? 0 : ENOENT;
}

struct rtentry *if_route(struct rtb *rtb, const struct iso_nsap *a, uint32_t ifl_index)
{
	return rtb->rtb_ops->rn_find(rtb, (uint16_t)(a->isoa_len * 8), a->isoa_genaddr, RTT_IFDEST, ifl_index, 0, 0);
}

int iso_ifalrequest(struct iff_t *iff, void *varg, uint32_t op)
{
	struct iso_ifareq r;
	if (int e = decode(varg, op, &r))
		return e;
	if (iff == nullptr)
		return ENOENT;
	if (op != IFR_GET && op != IFR_GETNEXT)
		return EOPNOTSUPP;
	return lookup(iff, r, static_cast<struct ifa_op_arg *>(varg), op);
}

// A unit's new address record with its local next hop; null without memory.
struct ifa_t *local_ifa_new(struct rtb *rtb, struct iff_t *iff, const struct iso_ifareq &r)
{
	auto *ifa = static_cast<struct ifa_t *>(malloc(sizeof(struct ifa_t), M_IFADDR, M_NOWAIT | M_ZERO));
	if (ifa == nullptr)
		return nullptr;
	ifa->ifa_flags = (uint16_t)(r.flags & IFA_F_MASK);
	ifa->ifa_rtbid = iff->iff_rtbid;
	struct rnh_t *nh = iso_nhlocal(rtb, &r.local, iff);
	if (nh == nullptr) {
		free(ifa, M_IFADDR);
		return nullptr;
	}
	ifa->ifa_nh[IFA_NH_LOCAL_ISO] = nh;
	return ifa;
}

// Frees an address record and its share of the local next hop (listed:
// it was on the family's list).
void local_ifa_free(struct iff_t *iff, struct ifa_t *ifa, bool listed)
{
	if (listed)
		(void)iso_ifadelete(iff, ifa);
	iso_nhlocal_free(static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL_ISO]));
	ifa->ifa_nh[IFA_NH_LOCAL_ISO] = nullptr;
	free(ifa, M_IFADDR);
}

// An address request's first checks: the request, the family, its table.
int request_table(struct iff_t *iff, void *varg, uint32_t op, struct iso_ifareq *r, struct rtb **rtb)
{
	if (int e = decode(varg, op, r))
		return e;
	if (iff == nullptr)
		return ENOENT;
	*rtb = rt_table_get(AF_ISO_FAMILY, iff->iff_rtbid);
	return *rtb != nullptr && (*rtb)->rtb_ops != nullptr ? 0 : ENOENT;
}

} // namespace

const struct iso_nsap *iso_ifa_addr(const struct ifa_t *ifa) { return addr_of(ifa); }

int iso_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	struct iso_ifareq r;
	struct rtb *rtb = nullptr;
	if (int e = request_table(iff, varg, op, &r, &rtb))
		return e;
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	const uint32_t ifl_index = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
	switch (op) {
	case IFR_ADD: {
		if (r.llen % 8 != 0 || r.llen == 0)
			return r.llen % 8 != 0 ? EADDRNOTAVAIL : EINVAL;
		if (r.dlen != 0) {
			log(LOG_INFO, "iso dest - doesn't make sense\n");
			return EINVAL;
		}
		if (r.blen != 0) {
			log(LOG_INFO, "iso bcast doesn't make sense\n");
			return EINVAL;
		}
		if (if_route(rtb, &r.local, ifl_index) != nullptr)
			return EADDRINUSE;
		struct ifa_t *ifa = local_ifa_new(rtb, iff, r);
		if (ifa == nullptr)
			return ENOMEM;
		struct rnh_t *nh = static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL_ISO]);
		if (rt_add(rtb, r.llen, r.local.isoa_genaddr, 0, RTT_IFDEST, ifl_index, RTF_OWNER_MATCH, nh, nullptr) ==
		    nullptr) {
			local_ifa_free(iff, ifa, false);
			return ENOMEM;
		}
		ifa->ifa_gen = 0;
		iso_ifaadd(iff, ifa);
		arg->result = ifa;
		return 0;
	}
	case IFR_CHANGE:
		return EOPNOTSUPP;
	case IFR_DELETE: {
		if (r.llen == 0)
			return EINVAL;
		struct rtentry *rt = if_route(rtb, &r.local, ifl_index);
		struct ifa_t *ifa = iso_ifaget(iff, &r.local, r.llen);
		if (rt == nullptr || ifa == nullptr)
			return EINVAL;
		rt_delete(rtb, rt);
		local_ifa_free(iff, ifa, true);
		return 0;
	}
	case IFR_GET:
	case IFR_GETNEXT:
		return lookup(iff, r, arg, op);
	default:
		return EOPNOTSUPP;
	}
}

// The loopback's addresses: the router's own, with no interface route
// (nothing is reached through the loopback).
int iso_loop_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	struct iso_ifareq r;
	struct rtb *rtb = nullptr;
	if (int e = request_table(iff, varg, op, &r, &rtb))
		return e;
	if (op != IFR_GET && op != IFR_GETNEXT && (r.dlen != 0 || r.llen == 0))
		return EINVAL;
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	switch (op) {
	case IFR_ADD: {
		if (r.llen % 8 != 0)
			return EADDRNOTAVAIL;
		if (iso_ifaget(iff, &r.local, r.llen) != nullptr)
			return EADDRINUSE;
		struct ifa_t *ifa = local_ifa_new(rtb, iff, r);
		if (ifa == nullptr)
			return ENOMEM;
		ifa->ifa_gen = 0;
		iso_ifaadd(iff, ifa);
		arg->result = ifa;
		return 0;
	}
	case IFR_DELETE: {
		struct ifa_t *ifa = iso_ifaget(iff, &r.local, r.llen);
		if (ifa == nullptr)
			return ENOENT;
		local_ifa_free(iff, ifa, true);
		return 0;
	}
	case IFR_CHANGE:
	case IFR_GET:
		return lookup(iff, r, arg, IFR_GET);
	case IFR_GETNEXT:
		return lookup(iff, r, arg, op);
	default:
		return EOPNOTSUPP;
	}
}

constinit const struct iff_procs_t iso_loop_procs = iff_procs_make(0, {
	{ IFFP_IFAREQUEST, iso_loop_ifarequest }, { ISOFP_OUTPUT, iso_null_output }, { ISOFP_SDL, iso_null_sdl },
});

int iso_rtrequest(struct iff_t *, void *, uint32_t) { return EOPNOTSUPP; }

// The media without neighbour next hops of their own have none to give; a
// family that is not ISO's is a caller's broken invariant.
int iso_nhrequest(struct iff_t *iff, void *, uint32_t)
{
	if (iff != nullptr && iff->iff_af != AF_ISO_FAMILY)
		panic("iso_nhrequest");
	return EOPNOTSUPP;
}

int iso_nhfree(struct iff_t *, void *nh, uint32_t)
{
	iso_nhlocal_free(static_cast<struct rnh_t *>(nh));
	return 0;
}

void iso_ifaddrchange(struct iff_t *) {}
int iso_mfilter(struct iff_t *, void *, uint32_t) { return EOPNOTSUPP; }

int iso_iffchange(struct iff_t *iff, uint32_t mtu, uint64_t flags)
{
	iff->iff_mtu = mtu;
	iff->iff_flags = flags;
	iff_change(iff);
	return 0;
}

int iso_media_change(struct iff_t *iff, uint32_t mtu, uint64_t flags, const struct iffilter_rec *filters,
    uint32_t indicator)
{
	int fchanged = 0;
	if (int e = iff_copy_filter_rec(iff, filters, &fchanged))
		return e;
	if (!fchanged && indicator == 0 && mtu == iff->iff_mtu && flags == iff->iff_flags)
		return 0;
	return iso_iffchange(iff, mtu, flags);
}

void iso_media_free(struct iff_t *f)
{
	iff_free_filter(f);
	free(f, M_IFFAMILY);
}

int iso_getnh(struct rtb *rtb, uint8_t type, uint32_t index, uint16_t tid, struct rnh_t **out)
{
	return ip_rtb_getnh(&iso_family, rtb, type, index, tid, out);
}

int iso_rttable_op(struct rtb *rtb, int op, uint8_t flags, uint8_t def_nh_type)
{
	switch (op) {
	case IF_OP_ADD:
		return ip_rttable_family_add(&iso_family, rtb, flags, def_nh_type);
	case IF_OP_DELETE:
		return ip_rttable_family_delete(&iso_family, rtb);
	default:
		return EOPNOTSUPP;
	}
}

void iso_rtb_init(void)
{
	if (rt_table_ops[AF_ISO_FAMILY].alloc != nullptr)
		return;
	rt_table_register(AF_ISO_FAMILY, rt_table_alloc, iso_rttable_op, nullptr, nullptr);
	struct rt_table_req r;
	memset(&r, 0, sizeof(r));
	r.af = AF_ISO_FAMILY;
	r.name = "default";
	r.namelen = sizeof("default");
	struct rtb *t = nullptr;
	if (int e = rt_table_request(IF_OP_ADD, &r, &t, nullptr); e != 0 || t == nullptr)
		panic("iso_init(): table init failed err=%d\n", e);
}

namespace {

struct iso_nsap no_rtb_addr;

// The default table once the tables and the local units exist.
void iso_tables_sysinit(void *) { iso_rtb_init(); }

} // namespace

SYSINIT(iso_tables, SI_SUB_CONFIGURE_POST, SI_ORDER_MIDDLE, iso_tables_sysinit, nullptr);

const struct iso_nsap *iso_primary(struct rtb *rtb)
{
	const struct iso_nsap *rec = rtb != nullptr ? rtb_record(rtb) : nullptr;
	if (rec != nullptr)
		return rec;
	no_rtb_addr = {};
	no_rtb_addr.isoa_len = 1;
	return &no_rtb_addr;
}

struct rtb *iso_rtb_lookup(uint32_t ifl_index, uint16_t tid, uint16_t bound_tid, const struct socket *so)
{
	if (ifl_index != 0) {
		struct iff_t *f = iso_iff_of(ifl_index);
		return f != nullptr ? rt_table_get(AF_ISO_FAMILY, f->iff_rtbid) : nullptr;
	}
	if (tid != 0)
		return rt_table_get(AF_ISO_FAMILY, tid);
	if (bound_tid != 0)
		return rt_table_get(AF_ISO_FAMILY, bound_tid);
	if (so != nullptr && so->so_lrid != 255 && lr_find(so->so_lrid) != nullptr)
		return lr_get_default_rtb(so->so_lrid, AF_ISO_FAMILY);
	return lr_get_default_rtb(0, AF_ISO_FAMILY);
}

int iso_control(struct socket *, uint32_t cmd, char *data, struct ifl_t *ifl, struct thread *)
{
	if (ifl == nullptr)
		return ENXIO;
	struct iff_t *iff = iff_find(ifl, AF_ISO_FAMILY);
	if (iff == nullptr)
		return ENOPROTOOPT;
	const struct ifa_t *ifa = iff->iff_addrs;
	auto *out = reinterpret_cast<uint8_t *>(data) + ISO_IFREQ_NAMELEN;
	switch ((uint32_t)cmd) {
	case SIOCGIFADDR_ISO: {
		const struct iso_nhlocal_t *l = ifa != nullptr ? as_local(ifa->ifa_nh[IFA_NH_LOCAL_ISO]) : nullptr;
		if (l == nullptr)
			return EADDRNOTAVAIL;
		memcpy(out, &l->lnh_siso, sizeof(l->lnh_siso));
		return 0;
	}
	case SIOCGIFDSTADDR_ISO:
		if (!(ifl->ifl_flags & 0x10))
			return EINVAL;
		// ISO addresses have no destination here
		return EADDRNOTAVAIL;
	default:
		return EOPNOTSUPP;
	}
}
