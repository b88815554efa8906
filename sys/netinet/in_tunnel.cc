// What the inet families of the point-to-point tunnel units (GRE, IP-IP)
// do alike: their next hops, the address requests with the destination
// and local routes, the retyping of destination routes when the family
// goes down or up, and ICMP path-MTU reports about tunnel packets.
#include "sys/netinet/in_tunnel.h"

#include <initializer_list>

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/in_dfw.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_IFFAMILY);

int in_bmcast_output(struct rnh_t *nh, void *m, int flags);

namespace {

constexpr uint64_t IFF_F_DOWN = 0x8;
constexpr uint32_t NH_KF_SINGLE = 0x8;

// A tunnel family's next hop: the common part, its own address (host
// prefixes and the broadcast and network next hops) and the address
// record it serves.
struct in_tun_nh {
	struct rnh_t common;
	uint8_t addr[16];
	struct ifa_t *owner;
};

// A next hop of the family, not yet attached.
struct in_tun_nh *nhmake(const struct in_tun_ops *ops, uint8_t type, struct iff_t *iff, uint32_t index)
{
	rnh_output_t out = nullptr;
	switch (type) {
	case RNH_UNICAST: out = ops->output; break;
	case IN_NH_BCAST: out = in_bmcast_output; break;
	case IN_NH_RECV: out = in_recv_nh_output; break;
	default: return nullptr;
	}
	const int scope = ops->public_scope ? RNH_SCOPE_PUBLIC : in_nh_scope(iff, 0);
	auto *nh = reinterpret_cast<struct in_tun_nh *>(rnh_alloc2(sizeof(struct in_tun_nh), index, scope));
	if (nh == nullptr)
		return nullptr;
	struct rnh_t *c = &nh->common;
	c->rnh_type = type;
	c->rnh_output = out;
	c->rnh_iff = iff;
	c->rnh_af = ops->af;
	c->rnh_rtb_index = iff->iff_rtbid;
	c->rnh_ifl_index = iff->iff_ifl->ifl_index;
	return nh;
}

struct in_tun_nh *nhalloc(const struct in_tun_ops *ops, uint8_t type, struct iff_t *iff, uint32_t addr, bool own_addr, uint32_t index)
{
	struct in_tun_nh *nh = nhmake(ops, type, iff, index);
	if (nh == nullptr)
		return nullptr;
	struct rnh_t *c = &nh->common;
	if (own_addr) {
		nh->addr[0] = sizeof(struct sockaddr_in);
		nh->addr[1] = AF_INET_FAMILY;
		be32enc(nh->addr + 4, addr);
		c->rnh_addr = nh->addr;
	}
	if (type == RNH_UNICAST && ops->fwd_flags != nullptr)
		ops->fwd_flags(c);
	if (rnh_attach(c) != 0) {
		rnh_free(c);
		return nullptr;
	}
	return nh;
}

struct rnh_t *special(const struct in_tun_ops *ops, struct rtb *rtb, struct iff_t *iff, struct ifa_t *ifa, uint8_t type, uint32_t addr, int slot)
{
	struct in_tun_nh *nh = nhalloc(ops, type, iff, addr, true, ifa_addi_nhindex(slot));
	if (nh == nullptr)
		return nullptr;
	nh->owner = ifa;
	uint8_t k[4];
	be32enc(k, addr);
	nh->common.rnh_rt = rt_add(rtb, 32, k, 0, RTT_IFDEST, iff->iff_ifl->ifl_index, 0, &nh->common, nullptr);
	if (nh->common.rnh_rt == nullptr) {
		in_nh_route_drop(rtb, &nh->common);
		return nullptr;
	}
	return &nh->common;
}

void addr_undo(struct rtb *rtb, struct iff_t *iff, struct in_ifaddr *ia)
{
	struct ifa_t *ifa = &ia->ia_ifa;
	in_tun_local_undo(rtb, iff, ia);
	for (int s : { IFA_NH_NET, IFA_NH_BCAST, IFA_NH_DEST })
		in_nh_route_drop(rtb, static_cast<struct rnh_t *>(ifa->ifa_nh[s]));
	for (int s = 0; s < 4; s++)
		ifa->ifa_nh[s] = nullptr;
}

int addr_add(const struct in_tun_ops *ops, struct iff_t *iff, struct rtb *rtb, const struct in_ifareq *r, struct ifa_op_arg *arg)
{
	const struct in_addrs *a = &r->a;
	if (in_ifafind(iff, a->dst, a->dlen, a->local, a->llen) != nullptr)
		return EEXIST;
	uint32_t bcast = 0, net = 0;
	if (int e = in_chkaddrs(IN_IFCLASS_P2P, nullptr, r->plen, a, &bcast, &net))
		return e;
	const uint32_t index = iff->iff_ifl->ifl_index;
	if (a->dlen != 0) {
		uint8_t key[4];
		be32enc(key, a->dst);
		if (in_tun_dest_routed(rtb, a->dlen, key, index))
			return EADDRINUSE;
	}
	struct in_ifaddr *ia = in_tun_ifa_alloc(iff, r);
	if (ia == nullptr)
		return ENOMEM;
	struct ifa_t *ifa = &ia->ia_ifa;
	if (ops->ifa_add_mask != 0)
		ifa->ifa_flags = r->flags & ops->ifa_add_mask;
	int err = ENOMEM;
	uint8_t k[4];
	if (a->dlen != 0) {
		struct in_tun_nh *d = nhalloc(ops, RNH_UNICAST, iff, a->dst, a->dlen == 32, ifa_addi_nhindex(IFA_NH_DEST));
		if (d == nullptr)
			goto undo;
		d->owner = ifa;
		ifa->ifa_nh[IFA_NH_DEST] = &d->common;
		be32enc(k, a->dst);
		d->common.rnh_rt = rt_add(rtb, a->dlen, k, 0, in_tun_dest_type(iff), index, 0, &d->common, nullptr);
		if (d->common.rnh_rt == nullptr)
			goto undo;
		if (ops->subnet_nhs && a->blen != 0 && a->dlen >= 1 && a->dlen <= 30) {
			if ((ifa->ifa_nh[IFA_NH_BCAST] = special(ops, rtb, iff, ifa, IN_NH_BCAST, bcast, IFA_NH_BCAST)) == nullptr ||
			    (ifa->ifa_nh[IFA_NH_NET] = special(ops, rtb, iff, ifa, IN_NH_RECV, net, IFA_NH_NET)) == nullptr)
				goto undo;
		}
	}
	if (a->llen != 0) {
		struct rnh_t *local = nullptr;
		err = ops->local_nh != nullptr ? ops->local_nh(a->local, iff, &local, ifa) : in_nhlocal(a->local, iff, &local, ifa, 0);
		if (err != 0)
			goto undo;
		ifa->ifa_nh[IFA_NH_LOCAL] = local;
		err = ENOMEM;
	}
	if (in_tun_ifa_finish(rtb, iff, ia, a, arg) == 0)
		return 0;
undo:
	addr_undo(rtb, iff, ia);
	free(ia, M_IFADDR);
	return err;
}

} // namespace

void in_tun_local_undo(struct rtb *rtb, struct iff_t *iff, struct in_ifaddr *ia)
{
	struct ifa_t *ifa = &ia->ia_ifa;
	if (ia->ia_ifroute != nullptr)
		rt_delete(rtb, ia->ia_ifroute);
	ia->ia_ifroute = nullptr;
	if (auto *l = static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL]))
		in_nhfree(l, iff, ifa);
	ifa->ifa_nh[IFA_NH_LOCAL] = nullptr;
}

int in_tun_ifa_finish(struct rtb *rtb, struct iff_t *iff, struct in_ifaddr *ia, const struct in_addrs *a,
    struct ifa_op_arg *arg)
{
	struct ifa_t *ifa = &ia->ia_ifa;
	if (a->llen != 0) {
		uint8_t k[4];
		be32enc(k, a->local);
		ia->ia_ifroute = rt_add(rtb, 32, k, 0, RTT_IFDEST, iff->iff_ifl->ifl_index, 0,
		    static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL]), nullptr);
		if (ia->ia_ifroute == nullptr)
			return ENOMEM;
	}
	(void)in_ifaadd(iff, ifa);
	arg->result = ifa;
	return 0;
}

struct in_ifaddr *in_tun_ifa_alloc(struct iff_t *iff, const struct in_ifareq *r)
{
	struct in_ifaddr *ia = in_ifaddr_alloc(iff);
	if (ia != nullptr) {
		ia->ia_plen = r->plen;
		ia->ia_ifa.ifa_flags = r->flags & IFAF_CHANGE_MASK;
	}
	return ia;
}

void in_tun_ifa_change(struct iff_t *iff, const struct in_ifareq *r, struct ifa_t *ifa)
{
	if (((r->flags ^ ifa->ifa_flags) & IFAF_CHANGE_MASK) == 0)
		return;
	ifa->ifa_flags = (uint16_t)((r->flags & IFAF_CHANGE_MASK) | (ifa->ifa_flags & IFAF_KEEP_MASK));
	(void)in_ifachangef(iff, ifa);
	ifa_changed(ifa);
}

bool in_tun_dest_routed(struct rtb *rtb, uint16_t plen, const uint8_t *key, uint32_t ifl_index)
{
	if (rtb == nullptr || rtb->rtb_ops == nullptr || rtb->rtb_ops->rn_find == nullptr)
		return false;
	const struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, plen, key, 0xA7, ifl_index, 0, 0);
	return rt != nullptr && rt->rt_plen == plen;
}

uint8_t in_tun_dest_type(const struct iff_t *iff) { return (iff->iff_flags & IFF_F_DOWN) ? RTT_IF_DOWN : RTT_IF; }

int in_tun_nhrequest(struct iff_t *iff, void *args, const struct in_tun_ops *ops)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	if (a->type != RNH_UNICAST)
		return EPFNOSUPPORT;
	if (a->nh_flags & 0xff)
		return EINVAL;
	if (iff->iff_nh == nullptr) {
		struct in_tun_nh *nh = nhmake(ops, RNH_UNICAST, iff, a->index);
		if (nh == nullptr)
			return ENOMEM;
		struct rnh_t *c = &nh->common;
		c->rnh_kflags |= NH_KF_SINGLE;
		if (ops->fwd_flags != nullptr)
			ops->fwd_flags(c);
		struct rnh_t *kept = nullptr;
		if (int e = rnh_iff_own_nh_keep(iff, c, &kept))
			return e;
	}
	*a->out = iff->iff_nh;
	return 0;
}

int in_tun_tag_nhrequest(struct iff_t *iff, void *args, const struct in_tun_ops *ops,
    const struct tun_tag_hooks_t *h, bool uflags)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	const uint8_t *tag = a->tag;
	a->tag = nullptr;
	int e = in_tun_nhrequest(iff, a, ops);
	a->tag = tag;
	if (e == 0 && tag != nullptr) {
		struct rnh_t *base = *a->out;
		*a->out = nullptr;
		e = h->nhrequest != nullptr ? h->nhrequest(base, tag, 0, a->out) : EOPNOTSUPP;
	}
	if (e == 0 && uflags && *a->out != nullptr)
		(*a->out)->rnh_uflags |= a->value;
	return e;
}

int in_tun_tag_nhfree(struct iff_t *iff, struct rnh_t *nh, const struct tun_tag_hooks_t *h,
    int (*release)(struct iff_t *, void *, uint32_t))
{
	if (nh != nullptr && rnh_has_valid_tag(nh) && h->nhfree != nullptr)
		return h->nhfree(iff, nh);
	// label next hops over it would go on sending through a gone next hop
	if (nh != nullptr && h->nh_detach != nullptr)
		h->nh_detach(nh->rnh_index);
	return release(iff, nh, 0);
}

int in_tun_ifarequest(struct iff_t *iff, struct rtb *rtb, void *varg, uint32_t op, const struct in_tun_ops *ops)
{
	struct in_ifareq r;
	if (int e = in_ifareq_decode(varg, op, &r))
		return e;
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	if (rtb == nullptr)
		return EINVAL;
	struct ifa_t *ifa = op == IFR_ADD || op == IFR_CHANGE || op == IFR_DELETE
	    ? in_ifafind(iff, r.a.dst, r.a.dlen, r.a.local, r.a.llen)
	    : nullptr;
	switch (op) {
	case IFR_ADD:
		return addr_add(ops, iff, rtb, &r, arg);
	case IFR_CHANGE:
		if (ifa == nullptr)
			return ENOENT;
		in_tun_ifa_change(iff, &r, ifa);
		arg->result = ifa;
		return 0;
	case IFR_DELETE:
		if (ifa == nullptr)
			return ENOENT;
		in_tun_ifa_delete(rtb, iff, ifa);
		return 0;
	case IFR_GET:
	case IFR_GETNEXT:
		return in_ifareq_lookup(iff, &r, arg);
	default:
		return EOPNOTSUPP;
	}
}


void in_tun_ifa_delete(struct rtb *rtb, struct iff_t *iff, struct ifa_t *ifa)
{
	(void)in_ifadelete(iff, ifa);
	addr_undo(rtb, iff, ifatoia(ifa));
	free(ifatoia(ifa), M_IFADDR);
}

void in_tun_retype_dests(struct iff_t *iff, struct rtb *rtb)
{
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr && rtb != nullptr; e = e->ifa_next)
		if (auto *d = static_cast<struct rnh_t *>(e->ifa_nh[IFA_NH_DEST]); d != nullptr && d->rnh_rt != nullptr)
			rt_retype(rtb, d->rnh_rt, in_tun_dest_type(iff));
}

struct if_tunnel_dest *in_tunnel_report_dest(struct rtentry *rt)
{
	if (rt == nullptr || (rt->rt_nh != nullptr && rt->rt_nh->rnh_type == 8))
		return nullptr;
	if (rt->rt_qual == nullptr || rt->rt_qual->rq_change != if_tunnel_rtchange)
		return nullptr;
	auto *d = reinterpret_cast<struct if_tunnel_dest *>(rt->rt_qual.get());
	for (struct if_tunnel_data *t = d->iftd_head; t != nullptr; t = t->iftun_next)
		if (t->iftun_ifl->ifl_index != d->iftd_ifindex && (t->iftun_options & IFTUN_OPT_NO_PMTU))
			return nullptr;
	return d;
}

void in_tunnel_ctlinput(int cmd, struct sockaddr *sa, void *arg, bool enabled, uint32_t floor)
{
	if (cmd != PRC_MSGSIZE || !enabled || sa == nullptr || sa->sa_family != AF_INET)
		return;
	const auto *p = static_cast<const struct icmp_ctlparam *>(arg);
	struct rtb *rtb = p != nullptr && p->ic_rtb != nullptr ? p->ic_rtb : rt_table_get(AF_INET_FAMILY, 0);
	if (rtb == nullptr || rtb->rtb_ops == nullptr || rtb->rtb_ops->rn_find == nullptr)
		return;
	const struct in_addr dst = reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr;
	uint8_t key[4];
	memcpy(key, &dst, 4);
	struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, 32, key, RTT_CLONE, 0, IFTUN_KIND_DEST, 0);
	struct if_tunnel_dest *d = in_tunnel_report_dest(rt);
	if (d == nullptr)
		return;
	uint32_t mtu = p != nullptr ? p->ic_nextmtu : 0;
	if (mtu == 0)
		mtu = (uint32_t)ip_next_mtu((int)(d->iftd_mtu == IFTUN_NO_MTU ? 65535 : d->iftd_mtu), 0);
	if (mtu < floor)
		mtu = floor;
	char a[16];
	const uint32_t v = be32dec(&dst);
	snprintf(a, sizeof(a), "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
	log(LOG_NOTICE, "MTU for %s reduced to %d\n", a, (int)mtu);
	if_tunnel_pmtu(rt, mtu);
}


int in_tun_encap(struct iff_t *iff, struct mbuf *m, int frag_flags, uint32_t hdrlen, const uint8_t *hdr,
    struct mbuf **list)
{
	*list = nullptr;
	uint8_t consumed = 0;
	if (int e = ip_output_features(iff, m, frag_flags & 0xff, &consumed); e != 0 || consumed)
		return e;
	if (iff->iff_mtu != IFTUN_NO_MTU && iff->iff_mtu < (uint32_t)m->m_pkthdr.len)
		return ip_fragment(m, frag_flags, iff->iff_mtu, (int)hdrlen, hdr, list);
	if ((*list = ip_link_prepend(m, (int)hdrlen, hdr)) == nullptr)
		return ENOBUFS;
	(*list)->m_nextpkt = nullptr;
	return 0;
}

int in_tun_family_config(const struct in_tun_family_kind *k, struct ifl_t *ifl, struct iff_t *iff, int op,
    void *varg, uint8_t af)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	const auto *filters = arg != nullptr ? static_cast<const struct iffilter_rec *>(arg->arg) : nullptr;
	if (arg != nullptr)
		arg->result = nullptr;
	switch (op) {
	case IFR_ADD: {
		if (ifl == nullptr || r == nullptr)
			return EINVAL;
		const uint32_t size = k->rec_size > sizeof(struct iff_t) ? k->rec_size : (uint32_t)sizeof(struct iff_t);
		auto *f = static_cast<struct iff_t *>(malloc(size, M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->iff_procs = af == AF_INET_FAMILY ? k->procs4 : k->procs6;
		f->iff_flags = iff_flags_settable(r->iff_flags);
		f->iff_af = af;
		f->iff_rtbid = r->rtbid;
		f->iff_mtu = k->add_mtu(ifl, r);
		int changed = 0;
		int e = iff_copy_filter_rec(f, filters, &changed);
		if (e == 0)
			e = iff_attach(ifl, f);
		if (e != 0) {
			iff_free_filter(f);
			free(f, M_IFFAMILY);
			return e;
		}
		arg->result = f;
		return 0;
	}
	case IFR_CHANGE: {
		if (iff == nullptr || r == nullptr)
			return EINVAL;
		// a refused filter changes nothing
		int fchanged = 0;
		if (int e = iff_copy_filter_rec(iff, filters, &fchanged))
			return e;
		bool changed = false;
		const uint64_t settable = iff_flags_settable(r->iff_flags);
		const uint64_t flags = k->replace_flags ? settable : settable | iff_flags_kept(iff->iff_flags);
		if (flags != iff->iff_flags) {
			iff->iff_flags = flags;
			changed = true;
		}
		if (k->change_mtu && r->mtu != 0 && r->mtu != iff->iff_mtu) {
			iff->iff_mtu = r->mtu;
			changed = true;
		}
		if (changed || fchanged)
			iff_change(iff);
		arg->result = iff;
		return 0;
	}
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		rnh_iff_own_nh_release(iff);
		iff_remove(iff);
		iff_detach(iff);
		iff_free_filter(iff);
		free(iff, M_IFFAMILY);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}
