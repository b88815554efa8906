// Neighbour entries on a daemon's request: static and permanent entries,
// entries this system answers solicitations for on another node's behalf
// (proxy entries, with the receive route of their solicited-node group)
// and local-MAC entries, changed and deleted through the family's route
// slot.
#include <initializer_list>

#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/if/if_unnum.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rtresolve.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/in_loop.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/nd6_platform.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

// The proxy record of a route (nd6_ndproxy_handler): it holds the receive
// route of its prefix's solicited-node group, as proxy entries do.
struct nd6_ndrtd {
	struct rt_qual q;                  // ordering key RT_QUAL_NDPROXY
	struct rnh_t *recv_nh;
	struct iff_t *iff;
	struct nd6_ndrtd *next;
};

namespace {

bool sdl_type_ok(uint8_t t) { return (t >= 6 && t <= 9) || t == 15 || t == 37; }

uint32_t ifl_of(const struct iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0; }

bool nd_kind(uint8_t t) { return t == RNH_UNICAST || t == RNH_DISCARD || t == IN_NH_REJECT || t == RNH_HOLD; }

// The neighbour's host route (types 9 to 12) on the unit, with or without
// route data.
struct rtentry *host_route_of(struct rtb *rtb, const uint8_t *addr, uint32_t ifl)
{
	struct in6_addr a;
	memcpy(a.s6_addr, addr, sizeof(a.s6_addr));
	for (uint8_t type : { RTT_IFDEST, RTT_IFDEST_DOWN })
		if (struct rtentry *rt = ip6_rtfind(&a, type, ifl, 0, 0, rtb))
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

struct nd6_ndrtd *ndrtd_list;

// On a replica, the master's index of a proxy's group receive next hop:
// slot 72 of the request's information, or slot 40 when 72 is not there.
constexpr uint32_t ADDI_NDPROXY_RECV = 72;
constexpr uint32_t ADDI_NDPROXY_RECV_ALT = 40;
uint32_t group_index()
{
	struct rnh_rtcb *cb = rnh_addi_current();
	if (cb == nullptr)
		return 0;
	const struct rtcb_addi_entry &e = cb->rtcb_addi[ADDI_NDPROXY_RECV];
	return e.id == ADDI_NDPROXY_RECV ? e.value : cb->rtcb_addi[ADDI_NDPROXY_RECV_ALT].value;
}

// The receive route of the group a of the family: the one there, or a new
// one; with join the port takes the group's frames (a route that cannot
// have them is not made).
struct rnh_t *group_take(struct iff_t *iff, const struct in6_addr *a, bool join)
{
	struct rtb *rtb = nd6_family_rtb(iff);
	if (rtb == nullptr)
		return nullptr;
	struct in6_addr g;
	in6_solicited_node(a, &g);
	struct rnh_t *nh = group_route_nh(rtb, iff, &g);
	bool made = false;
	if (nh == nullptr) {
		struct sockaddr_in6 sin6 = {};
		sin6.sin6_len = sizeof(sin6);
		sin6.sin6_family = AF_INET6_FAMILY;
		sin6.sin6_addr = g;
		nh = in_prefix_nh_alloc(rtb, iff, nullptr, &sin6, sizeof(sin6), g.s6_addr, 128, rt_iff_scope(iff), 0,
		    IN_NH_RECV, in6_recv_output, group_index());
		if (nh != nullptr && nh->rnh_rt != nullptr)
			nh->rnh_rt->rt_flags |= 0x40;
		made = nh != nullptr;
	}
	if (nh != nullptr && join && nh->rnh_rt != nullptr && !(nh->rnh_rt->rt_flags & RTF_GROUP_JOINED)) {
		if (nd6_mfilter(iff, IF_OP_ADD, 128, &g) == 0) {
			nh->rnh_rt->rt_flags |= RTF_GROUP_JOINED;
		} else if (made) {
			in_subnet_discard_free(rtb, nh);
			return nullptr;
		}
	}
	return nh;
}

// A user let go of a group's receive route; it goes with its last one,
// and its filter with it unless noleave.
void group_give(struct iff_t *iff, struct rnh_t *nh, bool noleave = false)
{
	for (struct ndnh *o = nd6_first_entry(); o != nullptr; o = o->nn_next)
		if (o->nn_proxy == nh)
			return;
	for (struct nd6_ndrtd *r = ndrtd_list; r != nullptr; r = r->next)
		if (r->recv_nh == nh)
			return;
	if (nh->rnh_rt != nullptr && (nh->rnh_rt->rt_flags & RTF_GROUP_JOINED) && !noleave) {
		struct in6_addr g;
		memcpy(g.s6_addr, rt_key(nh->rnh_rt), sizeof(g.s6_addr));
		(void)nd6_mfilter(iff, IF_OP_DELETE, 128, &g);
	}
	in_subnet_discard_free(nd6_family_rtb(iff), nh);
}

int proxy_attach(struct ndnh *nn)
{
	if (nn->nn_proxy != nullptr)
		return 0;
	nn->nn_proxy = group_take(nn->nn_rnh.rnh_iff, &nn->nn_sin6.sin6_addr, true);
	return nn->nn_proxy != nullptr ? 0 : ENOMEM;
}

// The entry stops being a proxy.
void proxy_detach(struct ndnh *nn)
{
	struct rnh_t *nh = nn->nn_proxy;
	if (nh == nullptr)
		return;
	nn->nn_proxy = nullptr;
	group_give(nn->nn_rnh.rnh_iff, nh);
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

// A request starts a fresh round of multicast solicitations.
void solicit(struct iff_t *, struct ndnh *nn)
{
	nn->nn_asked = 0;
	nn->nn_expire = 0;
	(void)nd6_send_ns(nn, false);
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
			nd6_drop(dn);
			return ENOMEM;
		}
		// the old entry may go with the route's hold on it
		rnh_ref_take(nh);
		struct rtentry *nrt = rt_change(rtb, rt, &dn->nn_rnh);
		if (nrt == nullptr) {
			rnh_ref_drop(nh);
			nd6_drop(dn);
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
		(void)nd6_flush(nn, 0);
	return 0;
}

// The local address the request being handled names in its
// interface-address item (a whole IPv6 address), through the accessor.
bool request_local(int (*item)(const uint8_t **, uint32_t *), struct in6_addr *out)
{
	const uint8_t *p = nullptr;
	uint32_t len = 0;
	if (!item(&p, &len) || p == nullptr || len != sizeof(out->s6_addr))
		return false;
	memcpy(out->s6_addr, p, sizeof(out->s6_addr));
	return !in6_is_multicast(out) && !in6_is_unspecified(out);
}

struct iff_t *unnum_donor(const struct iff_t *iff)
{
	return iff->iff_unnum != nullptr ? iff_get_by_index(AF_INET6_FAMILY, iff->iff_unnum->iff_un_donor_idx) : nullptr;
}

// What an unnumbered family's neighbour hangs off: for a link-local one
// the family's own link-local address (its first), else the borrower's
// preferred donor address or the donor's first global one.
struct rnh_t *unnum_parent(struct rtb *rtb, struct iff_t *iff, const struct in6_addr *a, int *err)
{
	*err = ENOENT;
	struct iff_t *donor = unnum_donor(iff);
	if (donor == nullptr)
		return nullptr;
	if (in6_is_linklocal(a)) {
		struct ifa_t *first = iff->iff_addrs;
		while (first != nullptr && nd6_unnum_borrowed(first))
			first = first->ifa_next;
		if (first == nullptr || !in6_is_linklocal(&ifatoia6(first)->ia6_addr)) {
			*err = EADDRNOTAVAIL;
			return nullptr;
		}
		struct rtentry *rt = host_route_of(rtb, ifatoia6(first)->ia6_addr.s6_addr, ifl_of(iff));
		return rt != nullptr ? rt->rt_nh : nullptr;
	}
	struct ifa_t *src = iff->iff_unnum->iff_un_pref_src;
	for (struct ifa_t *e = donor->iff_addrs; src == nullptr && e != nullptr; e = e->ifa_next) {
		const struct in6_addr *da = &ifatoia6(e)->ia6_addr;
		if (!in6_is_linklocal(da) && !in6_is_loopback(da) && e->ifa_nh[IFA_NH_LOCAL] != nullptr)
			src = e;
	}
	return src != nullptr ? static_cast<struct rnh_t *>(src->ifa_nh[IFA_NH_LOCAL]) : nullptr;
}

// What a neighbour of a family without a subnet hangs off: for a
// link-local one the family's first address, which must be link-local;
// else its first whole-length address other than the loopback one.
struct rnh_t *nonsub_parent(struct rtb *rtb, struct iff_t *iff, const struct in6_addr *a, int *err)
{
	*err = ENOENT;
	struct ifa_t *first = iff->iff_addrs;
	while (first != nullptr && nd6_unnum_borrowed(first))
		first = first->ifa_next;
	struct ifa_t *parent = nullptr;
	if (in6_is_linklocal(a)) {
		if (first == nullptr || !in6_is_linklocal(&ifatoia6(first)->ia6_addr)) {
			*err = EADDRNOTAVAIL;
			return nullptr;
		}
		parent = first;
	} else {
		for (struct ifa_t *e = first; parent == nullptr && e != nullptr; e = e->ifa_next) {
			const struct in6_ifa *ia = ifatoia6(e);
			if (!nd6_unnum_borrowed(e) && ia->ia6_plen == 128 && !in6_is_linklocal(&ia->ia6_addr) &&
			    !in6_is_loopback(&ia->ia6_addr))
				parent = e;
		}
	}
	if (parent == nullptr)
		return nullptr;
	struct rtentry *rt = host_route_of(rtb, ifatoia6(parent)->ia6_addr.s6_addr, ifl_of(iff));
	return rt != nullptr ? rt->rt_nh : nullptr;
}

int request_new(struct rtb *rtb, struct iff_t *iff, const uint8_t *addr, uint8_t rt_type, uint8_t nhtype,
    uint16_t nhflags, const uint8_t *mac, uint32_t index, struct rtentry **out_rt)
{
	struct in6_addr a;
	memcpy(a.s6_addr, addr, 16);
	if (in6_is_multicast(&a) || in6_is_unspecified(&a))
		return EINVAL;
	if (nhtype == RNH_DISCARD && rtb->rtb_ops->rn_find(rtb, 128, addr, RTT_USER, 0, 0, 0) != nullptr)
		return EADDRNOTAVAIL;
	bool rep = rnh_is_replicated();
	const bool unnum = (iff->iff_flags & IFF_F_UNNUMBERED) != 0;
	const bool nonsub = nd6_non_subnetted(iff) != 0;
	int perr = 0;
	struct rnh_t *base = unnum ? unnum_parent(rtb, iff, &a, &perr)
			   : nonsub ? nonsub_parent(rtb, iff, &a, &perr)
				    : nd6_subnet_of(iff, &a);
	struct in6_addr local;
	if (base == nullptr && rep && request_local(rnh_rts_hooks.ifaddr_rt, &local)) {
		// the master learnt it off its unit's routes, under that address
		struct ndnh *nn = nd6_intf_rtadd(iff, &a, mac, &local, index);
		if (nn == nullptr) {
			log(LOG_ERR, "%s:interface route add failed\n", "nd6_rtrequest");
			return EADDRNOTAVAIL;
		}
		*out_rt = nn->nn_rnh.rnh_rt;
		return 0;
	}
	if (base == nullptr)
		return EADDRNOTAVAIL;
	if (mac == nullptr && !rep && !unnum && !nonsub)
		return EDESTADDRREQ;
	int e = 0;
	struct ndnh *nn = nd6_rtclone(base, iff, &a, mac, (uint16_t)(nhflags & ND6_NHF_REQ_MASK), nhtype == RNH_DISCARD,
	    rt_type, true, &e, rep ? index : 0);
	if (nn == nullptr)
		return e;
	if (mac != nullptr && (nhflags & ND6_NHF_PROXY)) {
		if (proxy_attach(nn) != 0) {
			nd6_drop(nn);
			return ENOMEM;
		}
	}
	if (nn->nn_rnh.rnh_flags & ND6_NHF_PERM) {
		make_permanent(nn);
		if (nhtype == RNH_DISCARD)
			announce(iff, nn);
	} else if (mac != nullptr || !unnum) {
		solicit(iff, nn);
	}
	*out_rt = nn->nn_rnh.rnh_rt;
	return 0;
}

// An unnumbered family's add over an existing neighbour: the requested
// route type beside the one there (9 and 12 count alike); a second user
// route is refused.
int unnum_route_beside(struct rtb *rtb, struct rtentry *rt, uint8_t rt_type, uint32_t ifl_index)
{
	if (rt_type == rt->rt_type || (rt_type != RTT_USER && rt->rt_type != RTT_USER))
		return rt_type == RTT_USER ? EEXIST : 0;
	if (rt_type == RTT_USER && rtb->rtb_ops->rn_find(rtb, 128, rt_key(rt), RTT_USER, ifl_index, 0, 0) != nullptr)
		return EEXIST;
	if (rt_add(rtb, 128, rt_key(rt), 0, rt_type, ifl_index, rt_type == RTT_USER ? 0x2 : 0, rt->rt_nh, nullptr) ==
	    nullptr)
		return ENOMEM;
	return 0;
}

int request_delete(struct iff_t *iff, struct rtentry *rt)
{
	if (rt == nullptr || !nd6_is_entry(rt->rt_nh))
		return EADDRNOTAVAIL;
	struct ndnh *nn = ndnh_of(rt->rt_nh);
	struct rnh_t *nh = &nn->nn_rnh;
	if (nh->rnh_refcnt <= 1 || nh->rnh_type == RNH_DISCARD) {
		nd6_drop(nn);
		return 0;
	}
	// Other routes still go through the neighbour: it is asked for again,
	// a permanent one from the start.
	bool tell = (nh->rnh_flags & (ND6_NHF_PROXY | ND6_NHF_PERM)) != 0;
	if (nh->rnh_flags & ND6_NHF_PERM) {
		nn->nn_state = ND6_LLINFO_INCOMPLETE;
		nn->nn_expire = 0;
	}
	proxy_detach(nn);
	nh->rnh_flags &= (uint16_t)~(ND6_NHF_PROXY | ND6_NHF_PERM);
	if (nn->nn_state == ND6_LLINFO_STALE)
		nn->nn_expire = nd6_uptime();
	solicit(iff, nn);
	if (tell)
		nd6_report(nn);
	return 0;
}

} // namespace

void nd6_entry_release_extras(struct ndnh *nn, bool keep_learnt)
{
	proxy_detach(nn);
	if (!keep_learnt)
		nd6_intf_forget(nn);
	if (nn->nn_mac_accepted) {
		nn->nn_mac_accepted = 0;
		struct ifl_t *ifl = nn->nn_rnh.rnh_iff != nullptr ? nn->nn_rnh.rnh_iff->iff_ifl : nullptr;
		nd6_delete_mac(ifl != nullptr ? ifl->ifl_dev : nullptr, nn->nn_mac, ifl);
	}
}

namespace {

int remote_route_delete(struct rtb *rtb, const struct in6_addr *a, uint32_t local_ifl, uint16_t extra);

int rtrequest(struct rtb *rtb, int op, uint16_t plen, const uint8_t *addr, uint8_t rt_type, uint32_t ifl_index,
    uint8_t nhtype, uint16_t nhflags, const uint8_t *l2addr, uint32_t index, struct rtentry **out_rt)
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
		if (unnum_donor(iff) == nullptr)
			return ENOENT;
	}
	if (nhtype == RNH_DISCARD && !(op == RT_OP_DELETE && rep) &&
	    (nhflags & (ND6_NHF_PROXY | ND6_NHF_PERM)) != (ND6_NHF_PROXY | ND6_NHF_PERM))
		return EINVAL;
	nd6_init();
	struct rtentry *rt = host_route_of(rtb, addr, ifl_index);
	if (op == RT_OP_DELETE && rt == nullptr) {
		// not ours: the fabric's mirror of it may be
		struct in6_addr a;
		memcpy(a.s6_addr, addr, sizeof(a.s6_addr));
		return remote_route_delete(rtb, &a, ifl_index, 0x01);
	}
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
	if (rt != nullptr && op == RT_OP_ADD && ((iff->iff_flags & IFF_F_UNNUMBERED) || nd6_non_subnetted(iff) != 0) &&
	    nd6_is_entry(rt->rt_nh))
		if (int e = unnum_route_beside(rtb, rt, rt_type, ifl_index))
			return e;
	int e = rt != nullptr ? request_existing(rtb, iff, rt, nhtype, nhflags, mac, out_rt)
			      : request_new(rtb, iff, addr, rt_type, nhtype, nhflags, mac, index, out_rt);
	if (e == 0) {
		// the neighbour is local now: the fabric's route for it goes
		struct in6_addr a;
		memcpy(a.s6_addr, addr, sizeof(a.s6_addr));
		nd6_remote_route_drop(rtb, &a, ifl_index);
	}
	return e;
}

} // namespace

struct ifl_t *nd6_get_torlix_ifl(void) { return if_fabric_ifl(); }

const struct iff_procs_t *nd6_get_torlix_iffprocs(void) { return if_fabric_iffprocs(AF_INET6_FAMILY); }

struct rtentry *nd6_find_remote_route(const struct in6_addr *a, struct rtb *rtb)
{
	struct ifl_t *ifl = nd6_get_torlix_ifl();
	if (ifl == nullptr || rtb == nullptr || rtb->rtb_ops == nullptr || a == nullptr)
		return nullptr;
	return host_route_of(rtb, a->s6_addr, ifl->ifl_index);
}

namespace {

// The fabric unit's family is asked to delete its route for the address:
// its result, or EADDRNOTAVAIL when there is no such route to hand over.
int remote_route_delete(struct rtb *rtb, const struct in6_addr *a, uint32_t local_ifl, uint16_t extra)
{
	if (rnh_is_replicated() || !nd6_fabric_mode())
		return EADDRNOTAVAIL;
	struct ifl_t *ifl = nd6_get_torlix_ifl();
	if (ifl == nullptr || ifl->ifl_index == local_ifl)
		return EADDRNOTAVAIL;
	struct rtentry *rt = nd6_find_remote_route(a, rtb);
	const struct iff_procs_t *procs = nd6_get_torlix_iffprocs();
	if (rt == nullptr || rt->rt_nh == nullptr || procs == nullptr || procs->slot[IFFP_RTREQUEST] == nullptr)
		return EADDRNOTAVAIL;
	// A route request's information names the fabric route's static
	// neighbour value for the delete it brings about.
	rt_addi_record(ADDI_RT_SENDER, rt_static_nbr_value(rt));
	struct rtentry *out = nullptr;
	struct rt_iff_route_args args = { rtb, RT_OP_DELETE, rt->rt_plen, a->s6_addr, rt->rt_type, ifl->ifl_index,
		rt->rt_nh->rnh_type, rt->rt_nh->rnh_flags, nullptr, &out, rt->rt_nh->rnh_index,
		(uint16_t)(RTF_PFE | (rt->rt_flags & 0xffff) | extra) };
	return procs->slot[IFFP_RTREQUEST](iff_find(ifl, AF_INET6_FAMILY), &args, 0);
}

} // namespace

void nd6_remote_route_drop(struct rtb *rtb, const struct in6_addr *a, uint32_t local_ifl)
{
	(void)remote_route_delete(rtb, a, local_ifl, 0);
}

int nd6_rtrequest(struct rtb *rtb, int op, uint16_t plen, const uint8_t *addr, uint8_t rt_type, uint32_t ifl_index,
    uint8_t nhtype, uint16_t nhflags, const uint8_t *l2addr, struct rtentry **out_rt)
{
	return rtrequest(rtb, op, plen, addr, rt_type, ifl_index, nhtype, nhflags, l2addr, 0, out_rt);
}

// A replica's request names the master's index of the entry.
int nd6_slot_rtrequest(struct iff_t *, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_route_args *>(args);
	const uint8_t *l2 = nullptr;
	if (int e = ether_route_l2gw(a->gateway, &l2))
		return e;
	return rtrequest(a->rtb, a->op, a->plen, a->prefix, a->type, a->ifl_index, a->nh_type, a->nh_flags, l2, a->index,
	    a->out);
}

namespace {

// The family's interface next hop: kernel flags 8 and 0x40000.
constexpr uint32_t ND6_INTF_NH_KFLAGS = 0x8 | 0x40000;
// A request's IPv6 socket address holds a whole address from this length.
constexpr uint8_t SIN6_ADDR_END = 24;

// A neighbour of an unnumbered family asked for by address: a link-local
// one hangs off the family's own link-local address; a global one (only a
// mirroring engine is given those) off the donor's subnet.
int unnum_neighbour(struct rtb *rtb, struct iff_t *iff, const struct in6_addr *a, uint16_t flags, struct ndnh **out)
{
	if (!in6_is_linklocal(a) && !rnh_is_replicated())
		return EOPNOTSUPP;
	struct iff_t *donor =
	    iff->iff_unnum != nullptr ? iff_get_by_index(AF_INET6_FAMILY, iff->iff_unnum->iff_un_donor_idx) : nullptr;
	if (donor == nullptr)
		return ENOENT;
	struct rnh_t *base = nullptr;
	if (in6_is_linklocal(a)) {
		struct ifa_t *first = iff->iff_addrs;
		while (first != nullptr && nd6_unnum_borrowed(first))
			first = first->ifa_next;
		if (first == nullptr || !in6_is_linklocal(&ifatoia6(first)->ia6_addr))
			return EADDRNOTAVAIL;
		struct rtentry *rt = host_route_of(rtb, ifatoia6(first)->ia6_addr.s6_addr, ifl_of(iff));
		if (rt == nullptr || rt->rt_nh == nullptr)
			return ENOENT;
		base = rt->rt_nh;
	} else if ((base = nd6_subnet_of(donor, a)) == nullptr) {
		return ENOENT;
	}
	int e = 0;
	struct ndnh *nn = nd6_rtclone(base, iff, a, nullptr, (uint16_t)(flags & ND6_NHF_REQ_MASK), false, RTT_IFDEST,
	    true, &e);
	if (nn == nullptr)
		return e != 0 ? e : ENOMEM;
	*out = nn;
	return 0;
}

} // namespace

int nd6_nhrequest(struct rtb *rtb, struct iff_t *iff, uint8_t nhtype, uint16_t nhflags, uint16_t reqflags,
    const uint8_t *addr, uint32_t index, struct rnh_t **out)
{
	if (iff == nullptr || iff->iff_af != AF_INET6_FAMILY)
		panic("nd6_nhrequest");
	struct in6_addr local;
	if (rnh_is_replicated() && request_local(rnh_rts_hooks.ifaddr_nh, &local)) {
		struct in6_addr a;
		if (addr == nullptr || addr[0] < SIN6_ADDR_END || addr[1] != AF_INET6_FAMILY)
			return EINVAL;
		memcpy(a.s6_addr, addr + 8, 16);
		if (in6_is_multicast(&a) || in6_is_unspecified(&a))
			return EINVAL;
		// the master's entry says where the neighbour is in its rewrite,
		// which starts with the neighbour's MAC
		const uint8_t *rw = nullptr;
		const uint8_t *mac = rnh_rts_hooks.rewrite_nh(&rw) >= 6 ? rw : nullptr;
		struct ndnh *nn = nd6_intf_rt_nh_add(iff, &a, mac, &local, index);
		if (nn == nullptr) {
			log(LOG_ERR, "%s:interface nexthop %d add failed\n", "nd6_nhrequest", (int)index);
			return ENOENT;
		}
		*out = &nn->nn_rnh;
		return 0;
	}
	if (reqflags & ND6_REQ_INTF_NH) {
		if (nhtype != RNH_UNICAST) {
			log(LOG_ERR, "%s: nhtype is %d\n", "nd6_nhrequest", (int)nhtype);
			return EOPNOTSUPP;
		}
		return rnh_iff_intf_nh(rtb, iff, reqflags, ND6_INTF_NH_KFLAGS, 0, false, "nd6_nhrequest", out);
	}
	if (rtb == nullptr || rtb->rtb_ops == nullptr || addr == nullptr)
		return EINVAL;
	// a numbered family's neighbours are cloned from its subnets' routes
	const bool nonsub = nd6_non_subnetted(iff) != 0;
	if (!(iff->iff_flags & IFF_F_UNNUMBERED) && !nonsub)
		return EOPNOTSUPP;
	if (addr[0] < SIN6_ADDR_END || addr[1] != AF_INET6_FAMILY)
		return EINVAL;
	struct in6_addr a;
	memcpy(a.s6_addr, addr + 8, 16);
	if (in6_is_multicast(&a) || in6_is_unspecified(&a))
		return EINVAL;
	nd6_init();
	if (struct rtentry *rt = host_route_of(rtb, a.s6_addr, ifl_of(iff)); rt != nullptr && nd6_is_entry(rt->rt_nh)) {
		*out = rt->rt_nh;
		return 0;
	}
	struct ndnh *nn = nullptr;
	if (nonsub) {
		int e = 0;
		struct rnh_t *base = nonsub_parent(rtb, iff, &a, &e);
		if (base == nullptr)
			return e;
		nn = nd6_rtclone(base, iff, &a, nullptr, (uint16_t)(nhflags & ND6_NHF_REQ_MASK), false, RTT_IFDEST, true, &e);
		if (nn == nullptr)
			return e != 0 ? e : ENOMEM;
	} else if (int e = unnum_neighbour(rtb, iff, &a, nhflags, &nn)) {
		return e;
	}
	if (!rnh_is_replicated()) {
		if (nn->nn_rnh.rnh_flags & ND6_NHF_PERM)
			make_permanent(nn);
		else
			solicit(iff, nn);
	}
	*out = &nn->nn_rnh;
	return 0;
}

int nd6_slot_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	// the route layer's one flag word carries both the entry's flags and the ask for the family's next hop
	return nd6_nhrequest(a->rtb, iff, a->type, a->nh_flags, a->nh_flags, a->gateway, a->index, a->out);
}

int nd6_nhfree(struct iff_t *iff, void *nh, uint32_t)
{
	auto *n = static_cast<struct rnh_t *>(nh);
	if (iff != nullptr && iff->iff_nh == n)
		rnh_iff_own_nh_release(iff);
	else if (n != nullptr)
		rnh_detach(n);
	return 0;
}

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

// ---- Proxy records of routes ----

namespace {

constexpr uint32_t RT_NDPROXY_GROUP = 0x40;   // the receive route of a proxy group

void ndrtd_unlink(struct nd6_ndrtd *r)
{
	for (struct nd6_ndrtd **p = &ndrtd_list; *p != nullptr; p = &(*p)->next)
		if (*p == r) {
			*p = r->next;
			return;
		}
}

int ndproxy_handler(struct rtentry *old_rt, struct rtentry *new_rt, int op, struct rtb *rtb, const uint8_t *prefix,
    uint32_t, uint16_t flags)
{
	if (op < RT_OP_ADD || op > RT_OP_DELETE)
		return EOPNOTSUPP;
	auto *old_rec = old_rt != nullptr && old_rt->rt_qual != nullptr && old_rt->rt_qual->rq_key1 == RT_QUAL_NDPROXY
	    ? reinterpret_cast<struct nd6_ndrtd *>(old_rt->rt_qual.get())
	    : nullptr;
	bool old_proxy = old_rt != nullptr && (old_rt->rt_flags & RTF_NDPROXY);
	if (op == RT_OP_DELETE) {
		if (old_rec != nullptr) {
			old_rt->rt_qual = nullptr;
			nd6_ndrtd_free(old_rec, true);
		}
		if (old_rt != nullptr)
			old_rt->rt_flags &= ~RTF_NDPROXY;
		return 0;
	}
	if (new_rt == nullptr)
		return EINVAL;
	bool want = (flags & RTF_NDPROXY) != 0;
	if (old_rec != nullptr && old_proxy == want) {
		// the record moves to the route that takes the old one's place
		old_rt->rt_qual = nullptr;
		old_rt->rt_flags &= ~RTF_NDPROXY;
		old_rec->q.rq_rt = new_rt;
		new_rt->rt_qual = &old_rec->q;
		new_rt->rt_flags |= RTF_NDPROXY;
		return 0;
	}
	if (old_rec != nullptr) {
		old_rt->rt_qual = nullptr;
		old_rt->rt_flags &= ~RTF_NDPROXY;
		nd6_ndrtd_free(old_rec, true);
		return 0;
	}
	if (!want)
		return 0;
	struct ifl_t *local = ifl_local_find(rtb->rtb_id);
	struct iff_t *iff = local != nullptr ? iff_find(local, AF_INET6_FAMILY) : nullptr;
	struct in6_addr a = {};
	memcpy(a.s6_addr, prefix, 16);
	struct nd6_ndrtd *rec = iff != nullptr ? nd6_ndrtd_alloc(rtb, iff, &a, true) : nullptr;
	if (rec == nullptr)
		return ENOMEM;
	rec->q.rq_rt = new_rt;
	new_rt->rt_qual = &rec->q;
	new_rt->rt_flags |= RTF_NDPROXY;
	return 0;
}

struct rnh_t *ndproxy_recv_nh(const struct rtentry *rt)
{
	if (rt->rt_qual != nullptr && rt->rt_qual->rq_key1 == RT_QUAL_NDPROXY)
		return reinterpret_cast<const struct nd6_ndrtd *>(rt->rt_qual.get())->recv_nh;
	// a neighbour entry keeps its proxy's group on itself
	if (rt->rt_nh != nullptr && nd6_is_entry(rt->rt_nh))
		return ndnh_of(rt->rt_nh)->nn_proxy;
	return nullptr;
}

void ndproxy_sysinit(void *)
{
	rt_ndproxy_handler = ndproxy_handler;
	rt_ndproxy_recv_nh = ndproxy_recv_nh;
}

} // namespace

SYSINIT(nd6_ndproxy, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, ndproxy_sysinit, nullptr);

struct nd6_ndrtd *nd6_ndrtd_alloc(struct rtb *rtb, struct iff_t *iff, const struct in6_addr *a, bool nojoin)
{
	if (rtb == nullptr || iff == nullptr)
		return nullptr;
	auto *r = static_cast<struct nd6_ndrtd *>(malloc(sizeof(struct nd6_ndrtd), M_RTDATA, M_NOWAIT | M_ZERO));
	if (r == nullptr)
		return nullptr;
	r->q.rq_key1 = RT_QUAL_NDPROXY;
	r->iff = iff;
	if ((r->recv_nh = group_take(iff, a, !nojoin)) == nullptr) {
		free(r, M_RTDATA);
		return nullptr;
	}
	if (r->recv_nh->rnh_rt != nullptr)
		r->recv_nh->rnh_rt->rt_flags |= RT_NDPROXY_GROUP;
	r->next = ndrtd_list;
	ndrtd_list = r;
	return r;
}

void nd6_ndrtd_free(struct nd6_ndrtd *r, bool noleave)
{
	if (r == nullptr)
		return;
	ndrtd_unlink(r);
	if (r->q.rq_rt != nullptr && r->q.rq_rt->rt_qual == &r->q)
		r->q.rq_rt->rt_qual = nullptr;
	group_give(r->iff, r->recv_nh, noleave);
	free(r, M_RTDATA);
}

int nd6_ndproxy_handler(struct rtentry *old_rt, struct rtentry *new_rt, int op, struct rtb *rtb, const uint8_t *prefix,
    uint32_t owner, uint16_t flags)
{
	return ndproxy_handler(old_rt, new_rt, op, rtb, prefix, owner, flags);
}

bool nd6_ndproxy_route(struct iff_t *iff, const struct in6_addr *target)
{
	struct rtb *rtb = nd6_family_rtb(iff);
	struct rtentry *rt = rtb != nullptr ? ip6_rtmatch(IP6_MATCH_FWD, target, ifl_of(iff), rtb) : nullptr;
	return rt != nullptr && (rt->rt_flags & RTF_NDPROXY);
}
