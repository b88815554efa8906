// IPv6 on loopback units: addresses that never reach a wire. Each address
// is a local next hop and, with a subnet, a subnet route on the unit whose
// next hop discards.
#include "sys/netinet6/in6_loop.h"

#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_loop.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/libkern.h"
#include "sys/systm.h"

namespace {

uint32_t ifl_of(const struct iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0; }

// The prefix of the subnet, as the next hop's socket address.
struct rnh_t *subnet_nh(struct rtb *rtb, struct iff_t *iff, struct ifa_t *ifa, const struct in6_addr *net,
    uint16_t plen)
{
	struct sockaddr_in6 sin6 = {};
	sin6.sin6_len = sizeof(struct sockaddr_in6);
	sin6.sin6_family = AF_INET6_FAMILY;
	memcpy(sin6.sin6_addr.s6_addr, net->s6_addr, (plen + 7u) / 8u);
	return in_prefix_nh_alloc(rtb, iff, ifa, &sin6, sizeof(sin6), net->s6_addr, plen, rt_iff_scope(iff), 1,
	    IN_NH_DISCARD, discard_output, ifa_addi_nhindex(IFA_NH_DEST));
}

void addr_free(struct rtb *rtb, struct iff_t *iff, struct in6_ifa *ia)
{
	if (auto *d = static_cast<struct rnh_t *>(ia->ia6_ifa.ifa_nh[IFA_NH_DEST]))
		in_subnet_discard_free(rtb, d);
	ia->ia6_ifa.ifa_nh[IFA_NH_DEST] = nullptr;
	if (auto *l = static_cast<struct rnh_t *>(ia->ia6_ifa.ifa_nh[IFA_NH_LOCAL]))
		in6_nhfree(l, iff);
	ia->ia6_ifa.ifa_nh[IFA_NH_LOCAL] = nullptr;
	in6_ifa_free(ia);
}

int loop_add(struct iff_t *iff, struct rtb *rtb, const struct in6_ifareq *r, struct ifa_op_arg *arg)
{
	if (in6_ifaget(iff, &r->dst, r->dlen, &r->local, r->llen) != nullptr)
		return EADDRINUSE;
	bool host = r->dlen == 0;
	if (int err = in6_chkaddrs(host ? IN6_IFCLASS_HOST : IN6_IFCLASS_BCAST, nullptr, r->dlen, r->dlen, &r->dst,
	        r->llen, &r->local, in_iff_on_lodev(iff) ? 1 : 0))
		return err;
	struct in6_ifa *ia = in6_ifa_alloc();
	if (ia == nullptr)
		return ENOMEM;
	struct ifa_t *ifa = &ia->ia6_ifa;
	ia->ia6_addr = r->local;
	struct rnh_t *local = nullptr;
	if (int err = in6_nhlocal(&r->local, iff, &local, ifa, 0)) {
		in6_ifa_free(ia);
		return err;
	}
	ifa->ifa_nh[IFA_NH_LOCAL] = local;
	ifa->ifa_flags = r->flags & IFAF6_CHANGE_MASK;
	ia->ia6_plen = r->dlen;
	if (!host) {
		ia->ia6_dst = r->dst;
		ia->ia6_dlen = r->dlen;
		if (rtb->rtb_ops->rn_find(rtb, r->dlen, r->dst.s6_addr, RTT_IF, ifl_of(iff), 0, 0) != nullptr) {
			addr_free(rtb, iff, ia);
			return EADDRINUSE;
		}
		if ((ifa->ifa_nh[IFA_NH_DEST] = subnet_nh(rtb, iff, ifa, &r->dst, r->dlen)) == nullptr) {
			addr_free(rtb, iff, ia);
			return ENOMEM;
		}
	}
	(void)in6_ifaadd(iff, ifa);
	arg->result = ifa;
	return 0;
}

} // namespace

int in6_loop_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	if (iff == nullptr || iff->iff_af != AF_INET6_FAMILY)
		return EINVAL;
	struct in6_ifareq r;
	if (int err = in6_ifareq_decode(varg, op, &r))
		return err;
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	if (op != IFR_GET && op != IFR_GETNEXT && r.llen == 0)
		return EINVAL;
	// A host address names no subnet of its own.
	if (r.dlen == 128)
		r.dlen = 0, r.dst = {};
	struct rtb *rtb = rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid);
	if (rtb == nullptr)
		return ENOENT;
	switch (op) {
	case IFR_ADD:
		return loop_add(iff, rtb, &r, arg);
	case IFR_CHANGE: {
		struct ifa_t *ifa = in6_ifaget(iff, &r.dst, r.dlen, &r.local, r.llen);
		if (ifa == nullptr)
			return ENOENT;
		if ((r.flags ^ ifa->ifa_flags) & IFAF6_CHANGE_MASK) {
			ifa->ifa_flags = (uint16_t)((r.flags & IFAF6_CHANGE_MASK) | (ifa->ifa_flags & IFAF6_KEEP_MASK));
			(void)in6_ifachangef(iff, ifa);
			ifa_changed(ifa);
		}
		arg->result = ifa;
		return 0;
	}
	case IFR_DELETE: {
		struct ifa_t *ifa = in6_ifaget(iff, &r.dst, r.dlen, &r.local, r.llen);
		if (ifa == nullptr)
			return ENOENT;
		(void)in6_ifadelete(iff, ifa);
		addr_free(rtb, iff, ifatoia6(ifa));
		return 0;
	}
	case IFR_GET:
	case IFR_GETNEXT: {
		struct ifa_t *ifa = op == IFR_GET ? in6_ifaget(iff, &r.dst, r.dlen, &r.local, r.llen)
						  : in6_ifagetnext(iff, &r.dst, r.dlen, &r.local, r.llen);
		arg->result = ifa;
		return ifa != nullptr ? 0 : ENOENT;
	}
	default:
		return EOPNOTSUPP;
	}
}

constinit const struct iff_procs_t in6_loop_procs = iff_procs_make(0, {
	{ IFFP_IFAREQUEST, in6_loop_ifarequest },
});
