// What the inet6 families of tunnel units (GRE, IP-IP, st) do alike: their
// addresses with the destination next hop and route (on st units a second
// address inside a subnet the unit routes shares that route), and the
// outer-header template in front of each packet or fragment.
#include "sys/netinet6/in6_tunnel.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t IN6_TUN_IFL_P2P = 0x10;

// A destination next hop: its own address for a host destination, the
// address record it serves.
struct tun6_nh {
	struct rnh_t common;
	struct sockaddr_in6 addr;
	struct ifa_t *owner;
};

// Another address of the family whose destination next hop is nh.
struct ifa_t *nh_sharer(struct iff_t *iff, const void *nh, const struct ifa_t *skip)
{
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (e != skip && e->ifa_nh[IFA_NH_DEST] == nh)
			return e;
	return nullptr;
}

// The address's own routes and next hops; its destination next hop only
// when no other address shares it (the other then owns it).
void addr6_undo(struct rtb *rtb, struct iff_t *iff, struct in6_ifa *ia)
{
	struct ifa_t *ifa = &ia->ia6_ifa;
	if (ia->ia6_ifroute != nullptr)
		rt_delete(rtb, ia->ia6_ifroute);
	ia->ia6_ifroute = nullptr;
	if (auto *l = static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL]))
		in6_nhfree(l, iff);
	auto *d = reinterpret_cast<struct tun6_nh *>(ifa->ifa_nh[IFA_NH_DEST]);
	if (struct ifa_t *other = d != nullptr ? nh_sharer(iff, d, ifa) : nullptr) {
		if (d->owner == ifa) {
			d->owner = other;
			rnh_selective_change(&d->common, ifstate_all_clients_mask);
		}
	} else {
		in_nh_route_drop(rtb, d != nullptr ? &d->common : nullptr);
	}
	for (int s = 0; s < 4; s++)
		ifa->ifa_nh[s] = nullptr;
}

// A destination next hop of the family's own addresses.
struct tun6_nh *addr_nh(const struct in_tun_ops *ops, struct iff_t *iff, struct rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_iff != iff || (nh->rnh_output != ops->output && nh->rnh_output != in6_reject_output))
		return nullptr;
	auto *d = reinterpret_cast<struct tun6_nh *>(nh);
	return d->owner != nullptr ? d : nullptr;
}

// An address inside a subnet the unit already routes shares that route's
// next hop (multipoint-reject kinds: st); *shared that next hop, null
// none. EADDRINUSE for the local address of an address already sharing
// it, or under a host route of the unit (no tunnel end of an inet6
// family can stand there: it would be another address's).
int find_shared(const struct in_tun_ops *ops, struct iff_t *iff, struct rtb *rtb, const struct in6_ifareq *r,
    struct tun6_nh **shared)
{
	*shared = nullptr;
	if (!ops->multipoint_reject || r->llen == 0 || r->dlen == 0 || r->dlen >= 128)
		return 0;
	struct rtentry *cover = ip6_rtmatch(IP6_MATCH_IF, &r->local, iff->iff_ifl->ifl_index, rtb);
	if (cover == nullptr)
		return 0;
	if (cover->rt_plen >= 128)
		return EADDRINUSE;
	struct tun6_nh *d = addr_nh(ops, iff, cover->rt_nh);
	if (d == nullptr)
		return 0;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (e->ifa_nh[IFA_NH_DEST] == &d->common && e->ifa_nh[IFA_NH_LOCAL] != nullptr &&
		    in6_equal(&ifatoia6(e)->ia6_addr, &r->local))
			return EADDRINUSE;
	*shared = d;
	return 0;
}

struct tun6_nh *dest_nh(const struct in_tun_ops *ops, struct iff_t *iff, const struct in6_addr *dst, uint16_t dlen)
{
	const int scope = ops->public_scope ? RNH_SCOPE_PUBLIC : in_nh_scope(iff, 0);
	auto *nh = reinterpret_cast<struct tun6_nh *>(rnh_alloc2(sizeof(struct tun6_nh), ifa_addi_nhindex(IFA_NH_DEST), scope));
	if (nh == nullptr)
		return nullptr;
	struct rnh_t *c = &nh->common;
	// only a multipoint unit's tunnel ends go into its tunnel
	const bool reject = ops->multipoint_reject && !(iff->iff_ifl->ifl_flags & IN6_TUN_IFL_P2P);
	c->rnh_type = reject ? IN_NH_REJECT : RNH_UNICAST;
	c->rnh_output = reject ? in6_reject_output : ops->output;
	c->rnh_iff = iff;
	c->rnh_af = AF_INET6_FAMILY;
	c->rnh_rtb_index = iff->iff_rtbid;
	c->rnh_ifl_index = iff->iff_ifl->ifl_index;
	c->rnh_pfe = 1;
	if (dlen == 128 || ops->multipoint_reject) {
		nh->addr.sin6_len = sizeof(nh->addr);
		nh->addr.sin6_family = AF_INET6_FAMILY;
		// the prefix's whole bytes
		const uint16_t n = dlen >= 128 ? 16 : (uint16_t)((dlen + 7) / 8);
		memcpy(&nh->addr.sin6_addr, dst, n);
		c->rnh_addr = reinterpret_cast<const uint8_t *>(&nh->addr);
	}
	if (ops->fwd_flags != nullptr)
		ops->fwd_flags(c);
	if (rnh_attach(c) != 0) {
		rnh_free(c);
		return nullptr;
	}
	return nh;
}

// A step of an add failed, logged where the kind asks for it.
void add_failed(const struct in_tun_ops *ops, const struct iff_t *iff, bool alloc, int e)
{
	if (ops->who == nullptr)
		return;
	const struct ifl_t *ifl = iff->iff_ifl;
	const char *dev = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
	if (alloc)
		log(LOG_ERR, "%s : %s.%d : in6_ifa_alloc failed, err: %d\n", ops->who, dev, (int)ifl->ifl_subunit, e);
	else
		log(LOG_ERR, "%s : %s.%d : in6_chkaddrs failed, err: %d\n", ops->who, dev, (int)ifl->ifl_subunit, e);
}

int addr6_add(const struct in_tun_ops *ops, struct iff_t *iff, struct rtb *rtb, const struct in6_ifareq *r, struct ifa_op_arg *arg)
{
	if (in6_ifaget(iff, &r->dst, r->dlen, &r->local, r->llen) != nullptr)
		return EEXIST;
	if (int e = in6_chkaddrs(IN6_IFCLASS_P2P, nullptr, r->dlen, r->dlen, &r->dst, r->llen, &r->local, 0)) {
		add_failed(ops, iff, false, e);
		return e;
	}
	const uint32_t index = iff->iff_ifl->ifl_index;
	// a subnet an address of the unit routes already may be shared
	struct tun6_nh *shared = nullptr;
	if (int e = find_shared(ops, iff, rtb, r, &shared))
		return e;
	if (shared == nullptr && r->dlen != 0 && in_tun_dest_routed(rtb, r->dlen, r->dst.s6_addr, index))
		return EADDRINUSE;
	struct in6_ifa *ia = in6_ifa_alloc();
	if (ia == nullptr) {
		add_failed(ops, iff, true, ENOMEM);
		return ENOMEM;
	}
	struct ifa_t *ifa = &ia->ia6_ifa;
	ia->ia6_addr = r->local;
	ia->ia6_dst = r->dst;
	ia->ia6_dlen = r->dlen;
	ia->ia6_plen = r->dlen;
	ifa->ifa_flags = r->flags & IFAF6_CHANGE_MASK;
	int err = ENOMEM;
	if (shared != nullptr) {
		ifa->ifa_nh[IFA_NH_DEST] = &shared->common;
		ifa->ifa_flags |= shared->owner->ifa_flags & IFAF_SUBNET_ALT;
	} else if (r->dlen != 0) {
		struct tun6_nh *d = dest_nh(ops, iff, &r->dst, r->dlen);
		if (d == nullptr)
			goto undo;
		d->owner = ifa;
		ifa->ifa_nh[IFA_NH_DEST] = &d->common;
		d->common.rnh_rt = rt_add(rtb, r->dlen, r->dst.s6_addr, 0, in_tun_dest_type(iff), index, 0, &d->common, nullptr);
		if (d->common.rnh_rt == nullptr)
			goto undo;
	}
	if (r->llen != 0) {
		struct rnh_t *local = nullptr;
		if ((err = in6_nhlocal(&r->local, iff, &local, ifa, 0)) != 0)
			goto undo;
		ifa->ifa_nh[IFA_NH_LOCAL] = local;
		err = ENOMEM;
		ia->ia6_ifroute = rt_add(rtb, 128, r->local.s6_addr, 0, RTT_IFDEST, index, 0, local, nullptr);
		if (ia->ia6_ifroute == nullptr)
			goto undo;
	}
	(void)in6_ifaadd(iff, ifa);
	arg->result = ifa;
	return 0;
undo:
	addr6_undo(rtb, iff, ia);
	in6_ifa_free(ia);
	return err;
}

} // namespace

int in6_tun_ifarequest(struct iff_t *iff, struct rtb *rtb, void *varg, uint32_t op, const struct in_tun_ops *ops)
{
	struct in6_ifareq r;
	if (int e = in6_ifareq_decode(varg, op, &r))
		return e;
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	if (rtb == nullptr)
		return ENOENT;
	struct ifa_t *ifa =
	    op == IFR_CHANGE || op == IFR_DELETE ? in6_ifaget(iff, &r.dst, r.dlen, &r.local, r.llen) : nullptr;
	switch (op) {
	case IFR_ADD:
		return addr6_add(ops, iff, rtb, &r, arg);
	case IFR_CHANGE:
		if (ifa == nullptr)
			return ENOENT;
		if (((r.flags ^ ifa->ifa_flags) & IFAF6_CHANGE_MASK) != 0) {
			ifa->ifa_flags = (uint16_t)((r.flags & IFAF6_CHANGE_MASK) | (ifa->ifa_flags & ~IFAF6_CHANGE_MASK));
			(void)in6_ifachangef(iff, ifa);
			ifa_changed(ifa);
		}
		arg->result = ifa;
		return 0;
	case IFR_DELETE:
		if (ifa == nullptr)
			return ENOENT;
		(void)in6_ifadelete(iff, ifa);
		addr6_undo(rtb, iff, ifatoia6(ifa));
		in6_ifa_free(ifatoia6(ifa));
		return 0;
	case IFR_GET:
	case IFR_GETNEXT:
		return in6_ifareq_lookup(iff, &r, arg, op);
	default:
		return EOPNOTSUPP;
	}
}

int in6_tun_encap(struct iff_t *iff, struct mbuf *m, uint32_t hdrlen, const uint8_t *hdr, struct mbuf **list)
{
	*list = nullptr;
	uint8_t atomic = 0;
	const uint32_t mtu = ip6_getpmtu(iff, m, &atomic);
	if (atomic || (uint32_t)m->m_pkthdr.len > mtu)
		return ip6_fragment(m, mtu, hdrlen, hdr, list);
	if ((*list = ip_link_prepend(m, hdrlen, hdr)) == nullptr)
		return ENOBUFS;
	(*list)->m_nextpkt = nullptr;
	return 0;
}

uint8_t in6_tun_tclass(const struct mbuf *m)
{
	if (m->m_len < 2)
		return 0;
	const uint8_t *p = mtod(m, const uint8_t *);
	return (uint8_t)((p[0] << 4) | (p[1] >> 4));
}
