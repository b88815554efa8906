// IP-IP decapsulation routes: each family of a unit holds one route
// (local, remote, inner protocol) in the unit's destination table, whose
// next hop hands an arriving packet to the unit, or rejects it while the
// unit or its device is down.
#include "sys/net/tunnel/if_ipip.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t IFL_F_DOWN = 0x2;
constexpr uint8_t RNH_DECAP = 8;
constexpr uint8_t NH_PROTO_DECAP = 8;

// A decapsulating or reject next hop: the unit it serves.
struct ipip_decap_nh {
	struct rnh_t common;
	struct ipip_ifl *owner;
	uint8_t proto;
};

bool unit_down(const struct ipip_ifl *u)
{
	return (u->ifl.ifl_flags & IFL_F_DOWN) || (u->ifl.ifl_dev != nullptr && (u->ifl.ifl_dev->ifd_flags & IFD_F_DOWN));
}

uint8_t carrier_af(uint8_t carrier) { return carrier == IPIP_CARRIER6 ? AF_INET6_FAMILY : AF_INET_FAMILY; }

int reject4(struct rnh_t *nh, void *m, int flags) { return in_reject_nh_output(nh, m, flags); }

int nh_make(struct rtb *rtb, struct ipip_ifl *u, uint32_t index, uint8_t carrier, uint8_t type, rnh_output_t output,
    struct rnh_t **out)
{
	const char *who = type == RNH_DECAP ? "ipip_alloc_next_hop" : "ipip_alloc_reject_next_hop";
	struct rnh_t *c = nullptr;
	if (int e = tun_nh_alloc(sizeof(struct ipip_decap_nh), index, tun_nh_class(&u->ifl), &u->ifl, who, &c)) {
		if (e == ENOMEM)
			log(LOG_ERR, "rnh_alloc failed in %s\n", who);
		return e;
	}
	auto *nh = reinterpret_cast<struct ipip_decap_nh *>(c);
	c->rnh_type = type;
	c->rnh_output = output;
	c->rnh_rtb_index = rtb->rtb_id;
	struct ifl_t *lu = ifl_local_find(rtb->rtb_id);
	c->rnh_iff = lu != nullptr ? iff_find(lu, carrier_af(carrier)) : nullptr;
	c->rnh_af = carrier_af(carrier);
	c->rnh_ifl_index = u->ifl.ifl_index;
	nh->owner = u;
	nh->proto = NH_PROTO_DECAP;
	if (rnh_attach(c) != 0) {
		rnh_free(c);
		return ENOMEM;
	}
	*out = c;
	return 0;
}

int ipip_alloc_next_hop(struct rtb *rtb, struct ipip_ifl *u, uint8_t carrier, uint32_t index, struct rnh_t **out)
{
	return nh_make(rtb, u, index, carrier, RNH_DECAP, ipip_nhinput, out);
}

int ipip_alloc_reject_next_hop(struct rtb *rtb, struct ipip_ifl *u, uint32_t index, uint8_t carrier, struct rnh_t **out)
{
	return nh_make(rtb, u, index, carrier, IN_NH_REJECT, carrier == IPIP_CARRIER6 ? in6_reject_output : reject4, out);
}

bool is_reject(const struct rnh_t *nh) { return nh == nullptr || nh->rnh_type == IN_NH_REJECT; }

} // namespace

uint16_t ipip_decap_key(const struct ipip_ifl *u, uint8_t proto, uint8_t key[33])
{
	const uint32_t alen = u->carrier == IPIP_CARRIER6 ? 16 : 4;
	const uint8_t *src = u->hdr + (u->carrier == IPIP_CARRIER6 ? offsetof(struct ip6_hdr, ip6_src) : 12);
	const uint8_t *dst = src + alen;   // the destination follows the source in both headers
	memcpy(key, src, alen);
	memcpy(key + alen, dst, alen);
	key[2 * alen] = proto;
	return (uint16_t)((2 * alen + 1) * 8);
}

int ipip_decaps_add(struct ipip_ifl *u, struct iff_t *iff, uint16_t keybits, const uint8_t *key, uint32_t nhindex,
    uint8_t carrier)
{
	if (u == nullptr || iff == nullptr || u->dst_rtb == nullptr)
		return ENOMEM;
	struct rtentry **decap = ipip_decap_slot(u, iff);
	const uint32_t addrs = carrier == IPIP_CARRIER6 ? 32 : 8;
	struct rnh_t *nh = nullptr;
	if (*decap != nullptr) {
		if (memcmp(rt_key(*decap), key, addrs) == 0)
			return -1;
		nh = (*decap)->rt_nh;
	}
	const bool made = nh == nullptr;
	if (made) {
		if (int e = unit_down(u) ? ipip_alloc_reject_next_hop(u->dst_rtb, u, nhindex, carrier, &nh)
					 : ipip_alloc_next_hop(u->dst_rtb, u, carrier, nhindex, &nh))
			return e;
	}
	struct rtentry *rt = rt_add(u->dst_rtb, keybits, key, 0, RTT_IFDEST, u->ifl.ifl_index, 0, nh, nullptr);
	if (rt == nullptr) {
		if (made)
			tun_nh_release(nh);
		return ENOMEM;
	}
	nh->rnh_rt = rt;
	struct rtentry *old = *decap;
	*decap = rt;
	if (old != nullptr)
		rt_delete(u->dst_rtb, old);
	return 0;
}

void ipip_decaps_delete(struct ipip_ifl *u, struct iff_t *iff)
{
	struct rtentry **decap = ipip_decap_slot(u, iff);
	if (*decap != nullptr)
		in_nh_route_drop(u->dst_rtb, (*decap)->rt_nh);
	*decap = nullptr;
}

int ipip_decaps_enable_route(struct ipip_ifl *u, struct iff_t *iff, uint32_t nhindex, uint8_t carrier)
{
	struct rtentry **decap = ipip_decap_slot(u, iff);
	if (*decap == nullptr || !is_reject((*decap)->rt_nh))
		return 0;
	struct rnh_t *nh = nullptr;
	if (int e = ipip_alloc_next_hop(u->dst_rtb, u, carrier, nhindex, &nh)) {
		log(LOG_ERR, "Could not get forwarding nexthop for ipipifl %d rtb id %d\n", (int)u->ifl.ifl_index,
		    (int)u->dst_rtb->rtb_id);
		return e;
	}
	return tun_repoint(u->dst_rtb, decap, nh);
}

int ipip_decaps_disable_route(struct ipip_ifl *u, struct iff_t *iff, uint32_t nhindex, uint8_t carrier)
{
	struct rtentry **decap = ipip_decap_slot(u, iff);
	if (*decap == nullptr || is_reject((*decap)->rt_nh))
		return 0;
	struct rnh_t *nh = nullptr;
	if (int e = ipip_alloc_reject_next_hop(u->dst_rtb, u, nhindex, carrier, &nh)) {
		log(LOG_ERR, "Could not get reject nexthop for ipipifl %d rtb id %d\n", (int)u->ifl.ifl_index,
		    (int)u->dst_rtb->rtb_id);
		return e;
	}
	return tun_repoint(u->dst_rtb, decap, nh);
}

int ipip_decaps_change(struct ipip_ifl *u, struct iff_t *iff, uint32_t nhindex, uint8_t carrier)
{
	struct rtentry **decap = ipip_decap_slot(u, iff);
	if (*decap != nullptr && (*decap)->rt_nh != nullptr && nhindex != 0 && (*decap)->rt_nh->rnh_index == nhindex)
		return 0;
	if (unit_down(u)) {
		if (int e = ipip_decaps_disable_route(u, iff, nhindex, carrier)) {
			log(LOG_ERR, "Error %d while disabling route for ifl %d nh_index %d\n", e, (int)u->ifl.ifl_index,
			    (int)nhindex);
			return e;
		}
	} else if (int e = ipip_decaps_enable_route(u, iff, nhindex, carrier)) {
		log(LOG_ERR, "Error %d while enabling route for ifl %d nh_index %d\n", e, (int)u->ifl.ifl_index, (int)nhindex);
		return e;
	}
	return 0;
}

void ipip_decaps_enable_routes_on_ifl(struct ipip_ifl *u)
{
	if (unit_down(u))
		return;
	for (struct iff_t *f = u->ifl.ifl_family; f != nullptr; f = f->iff_next) {
		if (!ipip_decap_family(f))
			continue;
		const struct rtentry *was = *ipip_decap_slot(u, f);
		if (ipip_decaps_enable_route(u, f, 0, u->carrier) == 0 && *ipip_decap_slot(u, f) != was)
			iff_change(f);
	}
}

void ipip_decaps_disable_routes_on_ifl(struct ipip_ifl *u)
{
	for (struct iff_t *f = u->ifl.ifl_family; f != nullptr; f = f->iff_next) {
		if (!ipip_decap_family(f))
			continue;
		const struct rtentry *was = *ipip_decap_slot(u, f);
		if (ipip_decaps_disable_route(u, f, 0, u->carrier) == 0 && *ipip_decap_slot(u, f) != was)
			iff_change(f);
	}
}

struct ipip_ifl *ipip_nh_owner(const struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_DECAP && nh->rnh_output == ipip_nhinput
	    ? reinterpret_cast<const struct ipip_decap_nh *>(nh)->owner
	    : nullptr;
}
