// IPv4 on loopback and discard units: addresses that never reach a wire.
// Each address is a local next hop and, with a subnet, a subnet route on
// the unit whose next hop discards.
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_loop.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/systm.h"

namespace {

// Handles address requests for pseudo interfaces and builds the prefix next hops they need.
// in_loop_ifarequest passes its kind to in_pseudo_ifarequest, which decodes the request, applies
// the kind's rules and finds the route table before acting. An add takes the local next hop, then
// the subnet next hop with its route, and puts the address on the interface's list last, so a
// failure on the way has only next hops to give back. A delete goes the other way: off the list
// first, then addr_free.
uint32_t ifl_of(const struct iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0; }

// Loopback units ask for flag 0x1000000 on the host routes of their
// addresses with their option 0x100.

struct rnh_t *subnet_nh(struct rtb *rtb, struct iff_t *iff, struct ifa_t *ifa, uint32_t net, uint16_t plen)
{
	// The prefix is needed in two forms, as the next hop's socket address and as the route's key.
	// This one may live on the stack because in_prefix_nh_alloc copies it.
	struct sockaddr_in sin = {};
	sin.sin_len = sizeof(struct sockaddr_in);
	sin.sin_family = AF_INET_FAMILY;
	be32enc(&sin.sin_addr, net);
	uint8_t key[4];
	be32enc(key, net);
	return in_prefix_nh_alloc(rtb, iff, ifa, &sin, sizeof(sin), key, plen, in_nh_scope(iff, 0), 0, IN_NH_DISCARD,
	    discard_output, ifa_addi_nhindex(IFA_NH_DEST));
}

// The address must not be on the interface's list. Either next hop may be missing, so a half-built
// address can be passed too. ia is freed last, as in_nhfree compares it with the owners and the
// subnet next hop points to it.
void addr_free(struct rtb *rtb, struct iff_t *iff, struct in_ifaddr *ia)
{
	if (auto *d = static_cast<struct rnh_t *>(ia->ia_ifa.ifa_nh[IFA_NH_DEST]))
		in_subnet_discard_free(rtb, d);
	if (auto *l = static_cast<struct rnh_t *>(ia->ia_ifa.ifa_nh[IFA_NH_LOCAL]))
		in_nhfree(l, iff, &ia->ia_ifa);
	free(ia, M_IFADDR);
}

int pseudo_add(struct iff_t *iff, struct rtb *rtb, const struct in_ifareq *r, const struct in_pseudo_kind *k,
    struct ifa_op_arg *arg)
{
	const struct in_addrs *a = &r->a;
	// The same address twice would be a duplicate key of the list.
	if (in_ifafind(iff, a->dst, a->dlen, a->local, a->llen) != nullptr)
		return EADDRINUSE;
	// A discard unit's address is checked as point-to-point. On loopback the prefix length
	// decides: a /32 is checked as a host, a /24 as a broadcast subnet.
	int err = k->discard ? in_chkaddrs(IN_IFCLASS_P2P, nullptr, r->plen, a, nullptr, nullptr)
			     : in_chkaddrs(r->plen == 32 ? IN_IFCLASS_HOST : IN_IFCLASS_BCAST, nullptr, r->plen, a, nullptr,
				   nullptr);
	if (err != 0)
		return err;
	struct in_ifaddr *ia = in_ifaddr_alloc(iff);
	if (ia == nullptr)
		return ENOMEM;
	struct ifa_t *ifa = &ia->ia_ifa;
	if (a->llen != 0) {
		struct rnh_t *local = nullptr;
		uint32_t rtf = IN_RTF_LOCAL;
		if (!k->discard && iff->iff_ifl != nullptr && (loop_ifl_options(iff->iff_ifl) & LOOP_OPT_RTF))
			rtf |= IN_RTF_LOOP_OPT;
		// The route flag takes effect only if this call creates the next hop; an address value
		// already present in the table keeps its route as it is.
		err = in_nhlocal_generic(a->local, iff, &local, ifa, null_ifl_idx, in_local_deliver, 0, rtf, 0);
		if (err != 0) {
			free(ia, M_IFADDR);
			return err;
		}
		// From here on errors must go through addr_free, or the reference just taken would be
		// lost.
		ifa->ifa_nh[IFA_NH_LOCAL] = local;
	}
	ifa->ifa_flags = r->flags & IFAF_CHANGE_MASK;
	ia->ia_plen = r->plen;
	if (a->dlen != 0) {
		uint8_t key[4];
		be32enc(key, a->dst);
		if (!k->discard && rtb->rtb_ops->rn_find(rtb, a->dlen, key, RTT_IF, ifl_of(iff), 0, 0) != nullptr) {
			addr_free(rtb, iff, ia);
			return EADDRINUSE;
		}
		if ((ifa->ifa_nh[IFA_NH_DEST] = subnet_nh(rtb, iff, ifa, a->dst, a->dlen)) == nullptr) {
			addr_free(rtb, iff, ia);
			return ENOMEM;
		}
	}
	(void)in_ifaadd(iff, ifa);
	arg->result = ifa;
	return 0;
}

} // namespace

namespace {

// A prefix's next hop: the common part, then its prefix as a socket address.
struct in_subnet_nh {
	// Must stay first, because the allocated next hop is cast to this structure.
	struct rnh_t common;
	union {
		struct sockaddr_in sin;
		struct sockaddr_in6 sin6;
	} sa;
};

} // namespace

struct rnh_t *in_prefix_nh_alloc(struct rtb *rtb, struct iff_t *iff, struct ifa_t *ifa, const void *sa, uint32_t salen,
    const uint8_t *key, uint16_t plen, int scope, uint8_t pfe, uint8_t type, rnh_output_t output,
    uint32_t index)
{
	// Keeps the copy below within the union, which has room for an IPv4 or an IPv6 socket address.
	if (salen > sizeof(in_subnet_nh::sa))
		return nullptr;
	struct rnh_t *nh = rnh_alloc2(sizeof(struct in_subnet_nh), index, scope);
	if (nh == nullptr)
		return nullptr;
	auto *s = reinterpret_cast<struct in_subnet_nh *>(nh);
	memcpy(&s->sa, sa, salen);
	nh->rnh_type = type;
	// Read through the IPv4 member for both families, since length and family sit at the same
	// place in either socket address.
	nh->rnh_af = s->sa.sin.sin_family;
	nh->rnh_iff = iff;
	nh->rnh_ifl_index = ifl_of(iff);
	nh->rnh_addr = reinterpret_cast<const uint8_t *>(&s->sa);
	// A plain pointer to the address, which therefore has to outlive this next hop.
	nh->rnh_llinfo = ifa;
	nh->rnh_rtb_index = rtb->rtb_id;
	nh->rnh_pfe = pfe;
	nh->rnh_output = output;
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		return nullptr;
	}
	nh->rnh_rt = rt_add(rtb, plen, key, 0, RTT_IF, ifl_of(iff), 0, nh, nullptr);
	if (nh->rnh_rt == nullptr) {
		// The next hop is attached by now, so it needs the full teardown; its null route is
		// skipped there.
		in_subnet_discard_free(rtb, nh);
		return nullptr;
	}
	return nh;
}

void in_subnet_discard_free(struct rtb *rtb, struct rnh_t *nh)
{
	// An extra reference keeps nh valid while the route and the attachment go, as it is still
	// written and used between those steps.
	rnh_ref_take(nh);
	if (nh->rnh_rt != nullptr && rtb != nullptr)
		rt_delete(rtb, nh->rnh_rt);
	nh->rnh_rt = nullptr;
	rnh_detach(nh);
	rnh_ref_drop(nh);
}

int in_pseudo_ifarequest(struct iff_t *iff, void *varg, uint32_t op, const struct in_pseudo_kind *k)
{
	struct in_ifareq r;
	if (iff == nullptr || iff->iff_af != AF_INET_FAMILY)
		return EINVAL;
	if (int err = in_ifareq_decode(varg, op, &r))
		return err;
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	// Changes must name a local address; the two lookups may come without one.
	if (op != IFR_GET && op != IFR_GETNEXT) {
		if (r.a.llen == 0)
			return EINVAL;
		// A discard unit accepts no subnet and no broadcast address: with a 32-bit local address,
		// a destination length of 0 or 32 passes and 24 is refused.
		if (k->discard && ((r.a.dlen != 0 && r.a.dlen != r.a.llen) || r.a.blen != 0))
			return EINVAL;
	}
	// A host address names no subnet of its own.
	if (r.a.dlen == 32 && r.a.dst == r.a.local && !k->discard)
		r.a.dlen = 0, r.a.dst = 0;
	struct rtb *rtb = rt_table_get(AF_INET_FAMILY, iff->iff_rtbid);
	if (rtb == nullptr)
		return ENOENT;
	switch (op) {
	case IFR_ADD:
		return pseudo_add(iff, rtb, &r, k, arg);
	case IFR_CHANGE: {
		struct ifa_t *ifa = in_ifafind(iff, r.a.dst, r.a.dlen, r.a.local, r.a.llen);
		if (ifa == nullptr)
			return ENOENT;
		// Only settable bits count as a change; a request that alters none of them succeeds
		// without an announcement.
		if ((r.flags ^ ifa->ifa_flags) & IFAF_CHANGE_MASK) {
			ifa->ifa_flags = (uint16_t)((r.flags & IFAF_CHANGE_MASK) | (ifa->ifa_flags & IFAF_KEEP_MASK));
			(void)in_ifachangef(iff, ifa);
			ifa_changed(ifa);
		}
		arg->result = ifa;
		return 0;
	}
	case IFR_DELETE: {
		struct ifa_t *ifa = in_ifafind(iff, r.a.dst, r.a.dlen, r.a.local, r.a.llen);
		if (ifa == nullptr)
			return ENOENT;
		(void)in_ifadelete(iff, ifa);
		// ifa is gone after this call. A local next hop shared with another address merely loses
		// one owner.
		addr_free(rtb, iff, ifatoia(ifa));
		return 0;
	}
	case IFR_GET:
	case IFR_GETNEXT:
		return in_ifareq_lookup(iff, &r, arg);
	default:
		return EOPNOTSUPP;
	}
}

int in_loop_ifarequest(struct iff_t *iff, void *arg, uint32_t op)
{
	// With discard false, the subnet checks, the option's route flag and the host-address
	// reduction apply.
	static const struct in_pseudo_kind loop = { false };
	return in_pseudo_ifarequest(iff, arg, op, &loop);
}

constinit const struct iff_procs_t in_loop_procs = iff_procs_make(0, {
	{ IFFP_IFAREQUEST, in_loop_ifarequest },
});
