// The prefixes of an address, read from its records: every record is a next
// hop standing on the route of its prefix, so the route's key and length are
// the prefix. Messages to daemons and to the forwarding engines take them
// from here.
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/sys/libkern.h"

namespace {

bool route_prefix(const struct rtentry *rt, struct ifa_prefix *out)
{
	if (rt == nullptr)
		return false;
	out->plen = rt->rt_plen;
	out->addr = rt_key(rt);
	return true;
}

// A route of the chain that resolves for family af.
const struct rtentry *resolving(const struct rtentry *rt, uint8_t af)
{
	for (; rt != nullptr; rt = rt->rt_next) {
		const struct rnh_t *nh = rt->rt_nh;
		if (nh != nullptr && nh->rnh_type == RNH_RESOLVE && nh->rnh_iff != nullptr && nh->rnh_iff->iff_af == af)
			return rt;
	}
	return nullptr;
}

} // namespace

bool ifa_prefix_get(const struct ifa_t *ifa, int slot, struct ifa_prefix *out)
{
	*out = {};
	if (ifa == nullptr || slot < 0 || slot >= 4)
		return false;
	auto *nh = static_cast<const struct rnh_t *>(ifa->ifa_nh[slot]);
	return nh != nullptr && route_prefix(nh->rnh_rt, out);
}

bool ifa_subnet_get(const struct ifa_t *ifa, struct ifa_prefix *out)
{
	*out = {};
	struct ifa_prefix local;
	if (!ifa_prefix_get(ifa, IFA_NH_LOCAL, &local) || ifa->ifa_iff == nullptr)
		return false;
	uint8_t af = ifa->ifa_iff->iff_af;
	struct rtb *rtb = rt_table_get(af, ifa->ifa_iff->iff_rtbid);
	if (rtb == nullptr || rtb->rtb_ops == nullptr)
		return false;
	// Up the covering prefixes, shorter each round, to the first that resolves.
	int len = local.plen;
	while (len >= 0) {
		const struct rtentry *head = rtb->rtb_ops->rn_match(rtb, RN_MATCH_HEAD, (uint16_t)len, local.addr,
		    RN_NO_OWNER);
		if (head == nullptr || head->rt_plen > len)
			return false;
		if (const struct rtentry *rt = resolving(head, af))
			return route_prefix(rt, out);
		len = (int)head->rt_plen - 1;
	}
	return false;
}

struct ifa_t *ifa_covering(const struct iff_t *iff, const uint8_t *key, uint16_t plen)
{
	if (iff == nullptr || key == nullptr)
		return nullptr;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		struct ifa_prefix p;
		if (!ifa_prefix_get(e, IFA_NH_DEST, &p) || p.addr == nullptr || p.plen > plen)
			continue;
		uint16_t whole = p.plen / 8, rest = p.plen % 8;
		if (memcmp(p.addr, key, whole) != 0)
			continue;
		uint8_t mask = (uint8_t)(0xff00u >> rest);
		if (rest == 0 || ((p.addr[whole] ^ key[whole]) & mask) == 0)
			return e;
	}
	return nullptr;
}
