// Neighbour entries on a daemon's request: static and permanent entries,
// entries this system answers solicitations for on another node's behalf
// (proxy entries, with the receive route of their solicited-node group)
// and local-MAC entries, changed and deleted through the family's route
// slot.
#include <initializer_list>

#include "sys/mbuf.h"
#include "sys/net/if.h"
#include "sys/net/if_ether.h"
#include "sys/net/route.h"
#include "sys/net/rtresolve.h"
#include "sys/netinet/if_arp.h"
#include "sys/netinet/in_loop.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

bool sdl_type_ok(uint8_t t) { return (t >= 6 && t <= 9) || t == 15 || t == 37; }

uint32_t ifl_of(const struct iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0; }

bool nd_kind(uint8_t t) { return t == RNH_UNICAST || t == RNH_DISCARD || t == IN_NH_REJECT || t == RNH_HOLD; }

// The neighbour's host route (types 9 to 12) on the unit.
struct rtentry *host_route_of(struct rtb *rtb, const uint8_t *addr, uint32_t ifl)
{
	for (uint8_t type : { RTT_IFDEST, RTT_IFDEST_DOWN })
		if (struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, 128, addr, type, ifl, 0, 0))
			return rt;
	return nullptr;
}

// The receive route of a proxied address's solicited-node group, shared by
// every proxy entry of the family whose address maps to the same group.
struct rnh_t *group_route_nh(struct rtb *rtb, struct iff_t *iff, const struct in6_addr *g)
{
	struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, 128, g->s6_addr, RTT_IF, ifl_of(iff), 0, 0);
	return rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == IN_NH_RECV ? rt->rt_nh : nullptr;
}

int proxy_attach(struct ndnh *nn)
{
	if (nn->nn_proxy != nullptr)
		return 0;
	struct iff_t *iff = nn->nn_rnh.rnh_iff;
	struct rtb *rtb = nd6_family_rtb(iff);
	if (rtb == nullptr)
		return ENOMEM;
	struct in6_addr g;
	in6_solicited_node(&nn->nn_sin6.sin6_addr, &g);
	struct rnh_t *nh = group_route_nh(rtb, iff, &g);
	if (nh == nullptr) {
		struct sockaddr_in6 sin6 = {};
		sin6.sin6_len = sizeof(sin6);
		sin6.sin6_family = AF_INET6_FAMILY;
		sin6.sin6_addr = g;
		nh = in_prefix_nh_alloc(rtb, iff, nullptr, &sin6, sizeof(sin6), g.s6_addr, 128, rt_iff_scope(iff), 0,
		    IN_NH_RECV, in6_recv_output);
		if (nh == nullptr)
			return ENOMEM;
		if (nh->rnh_rt != nullptr)
			nh->rnh_rt->rt_flags |= 0x40;
	}
	nn->nn_proxy = nh;
	return 0;
}

// The entry stops being a proxy; the group's route goes with its last one.
void proxy_detach(struct ndnh *nn)
{
	struct rnh_t *nh = nn->nn_proxy;
	if (nh == nullptr)
		return;
	nn->nn_proxy = nullptr;
	for (struct ndnh *o = nd6_first_entry(); o != nullptr; o = o->nn_next)
		if (o->nn_proxy == nh)
			return;
	in_subnet_discard_free(nd6_family_rtb(nn->nn_rnh.rnh_iff), nh);
}

// The unsolicited advertisement of a local-MAC entry: its MAC for the address.
void announce(struct iff_t *iff, struct ndnh *nn)
{
	// (to the link's all-nodes group: an interface-local group never
	// leaves this system)
	uint8_t flags = (uint8_t)(ND_NA_FLAG_OVERRIDE | (ip6_forwarding ? ND_NA_FLAG_ROUTER : 0));
	(void)nd6_na_output(iff, &in6addr_linklocal_allnodes, &nn->nn_sin6.sin6_addr, flags, true, nn->nn_mac, nullptr);
}

void make_permanent(struct ndnh *nn)
{
	nn->nn_state = ND6_LLINFO_REACHABLE;
	nn->nn_expire = 0;
	nn->nn_asked = 0;
}

void solicit(struct iff_t *iff, struct ndnh *nn)
{
	nn->nn_asked = 1;
	nn->nn_expire = nd6_uptime() + 1;
	(void)nd6_ns_output(iff, nullptr, &nn->nn_sin6.sin6_addr, false, nullptr);
}

// The request's flags on the entry; a proxy flag gained or lost takes or
// gives back the group's receive route.
int store_flags(struct ndnh *nn, uint16_t nhflags)
{
	struct rnh_t *nh = &nn->nn_rnh;
	nh->rnh_flags = (uint16_t)((nh->rnh_flags & ~ND6_NHF_REQ_MASK) | (nhflags & ND6_NHF_REQ_MASK) | ND6_NHF_ENTRY);
	if ((nh->rnh_flags & ND6_NHF_PROXY) && nh->rnh_type == RNH_UNICAST)
		return proxy_attach(nn);
	if (!(nh->rnh_flags & ND6_NHF_PROXY) && nh->rnh_type != RNH_DISCARD)
		proxy_detach(nn);
	return 0;
}

int request_existing(struct rtb *rtb, struct iff_t *iff, struct rtentry *rt, uint8_t nhtype, uint16_t nhflags,
    const uint8_t *mac, struct rtentry **out_rt)
{
	struct rnh_t *nh = rt->rt_nh;
	if (!nd6_is_entry(nh))
		return EADDRNOTAVAIL;
	struct ndnh *nn = ndnh_of(nh);
	if (nhtype == RNH_DISCARD) {
		// A local-MAC entry takes the neighbour's place under its route.
		int e = 0;
		struct ndnh *dn = nd6_rtclone(nh, iff, &nn->nn_sin6.sin6_addr, mac, nhflags, true, RTT_IFDEST, false, &e);
		if (dn == nullptr)
			return e;
		if (proxy_attach(dn) != 0) {
			nd6_entry_drop(dn);
			return ENOMEM;
		}
		// the old entry may go with the route's hold on it
		rnh_ref_take(nh);
		struct rtentry *nrt = rt_change(rtb, rt, &dn->nn_rnh);
		if (nrt == nullptr) {
			rnh_ref_drop(nh);
			nd6_entry_drop(dn);
			return EINVAL;
		}
		nrt->rt_flags |= 0x90;
		dn->nn_rnh.rnh_rt = nrt;
		nd6_entry_release_extras(nn);
		nn->nn_rnh.rnh_rt = nullptr;
		rnh_ref_drop(nh);
		make_permanent(dn);
		announce(iff, dn);
		*out_rt = nrt;
		return 0;
	}
	*out_rt = rt;
	uint16_t d = (uint16_t)((nhflags ^ nh->rnh_flags) & (ND6_NHF_PROXY | ND6_NHF_PERM));
	bool kind_change = nhtype != nh->rnh_type && !(nhtype == RNH_UNICAST && nh->rnh_type == RNH_HOLD);
	if (mac == nullptr && d == 0 && !kind_change) {
		nh->rnh_flags = (uint16_t)((nh->rnh_flags & ~ND6_NHF_STORED) | (nhflags & ND6_NHF_STORED) | ND6_NHF_ENTRY);
		return 0;
	}
	// no longer a local-MAC entry: the port stops taking its MAC
	if (nh->rnh_type == RNH_DISCARD)
		nd6_entry_release_extras(nn);
	bool changed = d != 0;
	if (mac != nullptr) {
		changed |= !nn->nn_have_mac || memcmp(nn->nn_mac, mac, 6) != 0 || nh->rnh_type != RNH_UNICAST;
		nd6_set_mac(nn, mac);
	}
	if (int e = store_flags(nn, nhflags))
		return e;
	if (nh->rnh_flags & ND6_NHF_PERM) {
		make_permanent(nn);
	} else if (mac == nullptr && (kind_change || nhtype == IN_NH_REJECT || !nn->nn_have_mac)) {
		// nothing says where the neighbour is any more: it is asked again
		nn->nn_have_mac = 0;
		nd6_fail(nn);
		changed = true;
		solicit(iff, nn);
	} else {
		nn->nn_state = ND6_LLINFO_REACHABLE;
		nn->nn_expire = nd6_uptime() + (uint32_t)nd6_reachable_time;
	}
	if (changed)
		nd6_report(nn);
	if (mac != nullptr)
		nd6_send_held(nn);
	return 0;
}

int request_new(struct rtb *rtb, struct iff_t *iff, const uint8_t *addr, uint8_t rt_type, uint8_t nhtype,
    uint16_t nhflags, const uint8_t *mac, struct rtentry **out_rt)
{
	struct in6_addr a;
	memcpy(a.s6_addr, addr, 16);
	if (in6_is_multicast(&a) || in6_is_unspecified(&a))
		return EINVAL;
	if (nhtype == RNH_DISCARD && rtb->rtb_ops->rn_find(rtb, 128, addr, RTT_USER, 0, 0, 0) != nullptr)
		return EADDRNOTAVAIL;
	struct rnh_t *base = nd6_subnet_of(iff, &a);
	if (base == nullptr)
		return EADDRNOTAVAIL;
	if (mac == nullptr && !rnh_is_replicated())
		return EDESTADDRREQ;
	int e = 0;
	struct ndnh *nn = nd6_rtclone(base, iff, &a, mac, (uint16_t)(nhflags & ND6_NHF_REQ_MASK), nhtype == RNH_DISCARD,
	    rt_type, true, &e);
	if (nn == nullptr)
		return e;
	if (mac != nullptr && (nhflags & ND6_NHF_PROXY)) {
		if (proxy_attach(nn) != 0) {
			nd6_entry_drop(nn);
			return ENOMEM;
		}
	}
	if (nn->nn_rnh.rnh_flags & ND6_NHF_PERM) {
		make_permanent(nn);
		if (nhtype == RNH_DISCARD)
			announce(iff, nn);
	} else {
		solicit(iff, nn);
	}
	*out_rt = nn->nn_rnh.rnh_rt;
	return 0;
}

int request_delete(struct iff_t *iff, struct rtentry *rt)
{
	if (rt == nullptr || !nd6_is_entry(rt->rt_nh))
		return EADDRNOTAVAIL;
	struct ndnh *nn = ndnh_of(rt->rt_nh);
	struct rnh_t *nh = &nn->nn_rnh;
	if (nh->rnh_refcnt <= 1 || nh->rnh_type == RNH_DISCARD) {
		nd6_entry_drop(nn);
		return 0;
	}
	// Other routes still go through the neighbour: it is asked for again.
	bool tell = (nh->rnh_flags & (ND6_NHF_PROXY | ND6_NHF_PERM)) != 0;
	proxy_detach(nn);
	nh->rnh_flags &= (uint16_t)~(ND6_NHF_PROXY | ND6_NHF_PERM);
	if (nn->nn_state == ND6_LLINFO_REACHABLE || nn->nn_state == ND6_LLINFO_STALE)
		nn->nn_state = ND6_LLINFO_STALE;
	nn->nn_expire = nd6_uptime();
	solicit(iff, nn);
	if (tell)
		nd6_report(nn);
	return 0;
}

} // namespace

void nd6_entry_release_extras(struct ndnh *nn)
{
	proxy_detach(nn);
	if (nn->nn_mac_accepted) {
		nn->nn_mac_accepted = 0;
		struct ifl_t *ifl = nn->nn_rnh.rnh_iff != nullptr ? nn->nn_rnh.rnh_iff->iff_ifl : nullptr;
		arp_delete_mac(ifl != nullptr ? ifl->ifl_dev : nullptr, nn->nn_mac, ifl);
	}
}

int nd6_rtrequest(struct rtb *rtb, int op, uint16_t plen, const uint8_t *addr, uint8_t rt_type, uint32_t ifl_index,
    uint8_t nhtype, uint16_t nhflags, const uint8_t *l2addr, struct rtentry **out_rt)
{
	struct rtentry *dummy = nullptr;
	if (out_rt == nullptr)
		out_rt = &dummy;
	if (plen != 128 || (rt_type != RTT_USER && rt_type != RTT_IFDEST && rt_type != RTT_IFDEST_DOWN) ||
	    (nhtype != RNH_UNICAST && nhtype != RNH_DISCARD && nhtype != IN_NH_REJECT))
		return EADDRNOTAVAIL;
	struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, ifl_index);
	if (iff == nullptr) {
		log(LOG_ERR, "%s: could not find iff corresponding to ifindex %u", "nd6_rtrequest", ifl_index);
		return EINVAL;
	}
	if (rtb == nullptr || rtb->rtb_ops == nullptr || addr == nullptr)
		return EINVAL;
	bool rep = rnh_is_replicated();
	if (!rep && !in6_ether_family(iff))
		return EOPNOTSUPP;
	if (iff->iff_flags & IFF_F_UNNUMBERED) {
		if (op < RT_OP_ADD || op > RT_OP_DELETE)
			return EOPNOTSUPP;
		if (op != RT_OP_DELETE && rt_type != RTT_USER && !rep)
			return EOPNOTSUPP;
		if (op == RT_OP_DELETE && rt_type == RTT_USER)
			return EOPNOTSUPP;
		return ENOENT;   // its neighbours are its donor's
	}
	if (nhtype == RNH_DISCARD && !(op == RT_OP_DELETE && rep) &&
	    (nhflags & (ND6_NHF_PROXY | ND6_NHF_PERM)) != (ND6_NHF_PROXY | ND6_NHF_PERM))
		return EINVAL;
	nd6_init();
	struct rtentry *rt = host_route_of(rtb, addr, ifl_index);
	if (op == RT_OP_DELETE)
		return request_delete(iff, rt);
	if (op != RT_OP_ADD && op != RT_OP_CHANGE)
		return EOPNOTSUPP;
	*out_rt = nullptr;
	const uint8_t *mac = nullptr;
	if (l2addr != nullptr) {
		if (int e = ether_sdl_mac(l2addr, sdl_type_ok, &mac))
			return e;
	} else if ((nhflags & ND6_NHF_PERM) &&
	    !(rt != nullptr && rt->rt_nh != nullptr && nd_kind(rt->rt_nh->rnh_type) && rt->rt_nh->rnh_type != RNH_HOLD)) {
		return EDESTADDRREQ;
	}
	if ((nhflags & ND6_NHF_PROXY) && !(nhflags & (ND6_NHF_PERM | ND6_NHF_STORED)))
		return EINVAL;
	if (nhtype == RNH_DISCARD && mac == nullptr)
		return EDESTADDRREQ;
	if (rt != nullptr)
		return request_existing(rtb, iff, rt, nhtype, nhflags, mac, out_rt);
	return request_new(rtb, iff, addr, rt_type, nhtype, nhflags, mac, out_rt);
}

int nd6_slot_rtrequest(struct iff_t *, void *args, uint32_t) { return ether_nbr_slot_rtrequest(args, nd6_rtrequest); }

bool nd6_proxy_mac(struct iff_t *iff, const struct in6_addr *target, uint8_t mac[6])
{
	struct rtb *rtb = nd6_family_rtb(iff);
	if (rtb == nullptr)
		return false;
	struct rtentry *rt = host_route_of(rtb, target->s6_addr, ifl_of(iff));
	if (rt == nullptr || !nd6_is_entry(rt->rt_nh))
		return false;
	const struct ndnh *nn = ndnh_of(rt->rt_nh);
	bool local = nn->nn_rnh.rnh_type == RNH_DISCARD;
	if (!nn->nn_have_mac || (!local && !(nn->nn_rnh.rnh_flags & ND6_NHF_PROXY)))
		return false;
	memcpy(mac, nn->nn_mac, 6);
	return true;
}
