// A family's own changes as neighbour discovery sees them: a new station
// address reaches the resolved entries (whose link header takes it as its
// source) and the neighbours (an unsolicited advertisement of each usable
// address); the family going down or up retypes its interface routes and
// the host routes under them.
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/if_unnum.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

extern int ip6_unsolicited_na;   // nd6_dad.cc

namespace {

uint32_t unit_of(const struct iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0; }

void announce(struct iff_t *iff, const struct in6_addr *a)
{
	(void)nd6_na_output(iff, &in6addr_linklocal_allnodes, a,
	    (uint8_t)(ND_NA_FLAG_OVERRIDE | (ip6_forwarding ? ND_NA_FLAG_ROUTER : 0)), true, nullptr, nullptr);
}

// The address an interface route's first address owns, when it is the
// first of the family's addresses on that route (addresses of one subnet
// share it: the walk under it is made once).
bool owns_prefix(const struct iff_t *iff, const struct ifa_t *ifa)
{
	const void *dest = ifa->ifa_nh[IFA_NH_DEST];
	const auto *nh = static_cast<const struct rnh_t *>(dest);
	if (nh == nullptr || nh->rnh_rt == nullptr || nh->rnh_rt->rt_owner != unit_of(iff))
		return false;
	for (const struct ifa_t *e = iff->iff_addrs; e != ifa; e = e->ifa_next)
		if (e->ifa_nh[IFA_NH_DEST] == dest)
			return false;
	return true;
}

void newaddr_cb(void *arg, struct rtentry *rt) { nd6_newaddr(static_cast<struct iff_t *>(arg), rt); }

// Host routes are taken a batch at a time: a callback may reshape the tree.
inline constexpr int STATE_BATCH = 64;
struct state_walk {
	struct rtentry *rts[STATE_BATCH];
	int n;
	bool more;
	uint8_t want;
};

void collect_host(void *arg, struct rtentry *rt)
{
	auto *w = static_cast<struct state_walk *>(arg);
	if (rt->rt_plen != 128 || (rt->rt_type != RTT_IFDEST && rt->rt_type != RTT_IFDEST_DOWN) || rt->rt_type == w->want)
		return;
	if (w->n == STATE_BATCH) {
		w->more = true;
		return;
	}
	w->rts[w->n++] = rt;
}

// Every host route under prefix on the unit takes the mode's type; each
// pass starts over, as an entry that goes takes its route with it.
void change_under(struct rtb *rtb, struct rtentry *prefix, uint32_t unit, int mode)
{
	for (;;) {
		struct state_walk w = {};
		w.want = mode != 0 ? RTT_IFDEST_DOWN : RTT_IFDEST;
		rtb->rtb_ops->rn_walk(rtb, prefix, RN_WALK_IF, unit, 0, collect_host, &w, 0);
		for (int i = 0; i < w.n; i++)
			nd6_change_state(mode, w.rts[i]);
		if (!w.more)
			return;
	}
}

// A family without a subnet keeps its neighbours under its addresses: the
// family's entries are visited directly.
void change_entries(struct iff_t *iff, int mode)
{
	const uint8_t want = mode != 0 ? RTT_IFDEST_DOWN : RTT_IFDEST;
	struct ndnh *next = nullptr;
	for (struct ndnh *nn = nd6_first_entry(); nn != nullptr; nn = next) {
		next = nn->nn_next;
		struct rtentry *rt = nn->nn_rnh.rnh_rt;
		if (nn->nn_rnh.rnh_iff == iff && rt != nullptr && rt->rt_type != want &&
		    (rt->rt_type == RTT_IFDEST || rt->rt_type == RTT_IFDEST_DOWN))
			nd6_change_state(mode, rt);
	}
}

// An unnumbered family's neighbours hear of the donor's preferred address
// (or the donor unit's primary one) unless the family announces it itself.
void announce_donor(struct iff_t *iff)
{
	struct iff_t *donor = iff->iff_unnum != nullptr ? iff_get_by_index(AF_INET6_FAMILY, iff->iff_unnum->iff_un_donor_idx)
	                                                : nullptr;
	if (donor == nullptr || !ip6_unsolicited_na)
		return;
	struct ifa_t *pref = iff->iff_unnum->iff_un_pref_src;
	for (struct ifa_t *e = donor->iff_addrs; pref == nullptr && e != nullptr; e = e->ifa_next)
		if (e->ifa_flags & IFAF_PRIMARY)
			pref = e;
	if (pref == nullptr)
		pref = donor->iff_addrs;
	if (pref == nullptr || pref->ifa_nh[IFA_NH_LOCAL] == nullptr)
		return;
	const struct in6_addr *a = &ifatoia6(pref)->ia6_addr;
	if (in6_ifa_of(iff, a) == nullptr)
		announce(iff, a);
}

} // namespace

void nd6_newaddr(struct iff_t *iff, struct rtentry *rt)
{
	struct rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	if (iff == nullptr || nh == nullptr)
		return;
	if (nh->rnh_type == RNH_UNICAST && nd6_is_entry(nh) && nh->rnh_iff == iff) {
		iff_proc_t setlocal = iffp6_slot(iff, IFFP6_SETLOCAL);
		const uint8_t *mac = in6_ether_mac(iff);
		if (setlocal != nullptr && mac != nullptr) {
			struct in_ether_setlocal_args a = { nh, mac };
			(void)setlocal(iff, &a, 0);
		}
		if (iff_proc_t drv = iffp6_slot(iff, IFFP6_DRIVER_NH))
			(void)drv(iff, nh, RNH_OP_CHANGE);
		rnh_selective_change(nh, ifstate_all_clients_mask);
		if (nd6_tag_event != nullptr)
			nd6_tag_event(ND6_TAG_RESOLVED, nh->rnh_index);
		return;
	}
	if (nh->rnh_type != IN_NH_LOCAL || !ip6_unsolicited_na)
		return;
	// An address still on trial, or another node's, is not claimed.
	struct in6_addr a;
	memcpy(a.s6_addr, rt_key(rt), sizeof(a.s6_addr));
	const struct in6_ifa *ia = in6_ifa_of(iff, &a);
	if (ia != nullptr && (ia->ia6_state & (IN6A_TENTATIVE | IN6A_DUPLICATED)))
		return;
	announce(iff, &a);
}

void nd6_ifaddrchange(struct iff_t *iff)
{
	struct rtb *rtb = iff != nullptr && iff->iff_af == AF_INET6_FAMILY ? nd6_family_rtb(iff) : nullptr;
	if (rtb == nullptr)
		return;
	const bool unnum = (iff->iff_flags & IFF_F_UNNUMBERED) != 0;
	const bool subnetted = !unnum && nd6_non_subnetted(iff) == 0;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		struct in6_ifa *ia = ifatoia6(e);
		if (subnetted) {
			if (owns_prefix(iff, e))
				rtb->rtb_ops->rn_walk(rtb, static_cast<struct rnh_t *>(e->ifa_nh[IFA_NH_DEST])->rnh_rt, RN_WALK_IF,
				    unit_of(iff), 0, newaddr_cb, iff, 0);
			continue;
		}
		if (!(ia->ia6_state & (IN6A_TENTATIVE | IN6A_DUPLICATED)) && ia->ia6_ifroute != nullptr)
			nd6_newaddr(iff, ia->ia6_ifroute);
	}
	if (unnum) {
		announce_donor(iff);
		if (int err = unnum_walk_host_plen_routes(iff, 3, unit_of(iff), newaddr_cb, iff))
			log(LOG_ERR, "%s: host route walk failed (%d)\n", "nd6_ifaddrchange", err);
		return;
	}
	if (!subnetted)
		for (struct ndnh *nn = nd6_first_entry(); nn != nullptr; nn = nn->nn_next)
			if (nn->nn_rnh.rnh_iff == iff && nn->nn_rnh.rnh_rt != nullptr)
				nd6_newaddr(iff, nn->nn_rnh.rnh_rt);
}

void nd6_iffchange(struct iff_t *iff, uint32_t mtu, uint64_t flags)
{
	const uint64_t old = iff->iff_flags;
	iff->iff_mtu = mtu;
	iff->iff_flags = flags;
	struct rtb *rtb = nd6_family_rtb(iff);
	if (((old ^ flags) & IFF_F_DOWN_BITS) != 0 && rtb != nullptr && rtb->rtb_ops != nullptr) {
		int mode = 0;
		if (flags & IFF_F_DOWN_BITS) {
			const struct ifl_t *ifl = iff->iff_ifl;
			const struct ifd_t *ifd = ifl != nullptr ? ifl_get_phy_ifd(const_cast<struct ifl_t *>(ifl)) : nullptr;
			const uint32_t link = (ifl != nullptr ? ifl->ifl_flags : 0) | (ifd != nullptr ? ifd->ifd_flags : 0);
			mode = (link & IFX_F_DOWN) ? 2 : 1;
		}
		const bool unnum = (iff->iff_flags & IFF_F_UNNUMBERED) != 0;
		const bool subnetted = !unnum && nd6_non_subnetted(iff) == 0;
		for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
			auto *dest = static_cast<struct rnh_t *>(e->ifa_nh[IFA_NH_DEST]);
			if (unnum) {
				// a borrowed address's route is the donor's; the walk under
				// it takes this unit's neighbours
				if (dest != nullptr && dest->rnh_rt != nullptr)
					if (int err = unnum_non_subnetted_route_update(iff, dest->rnh_rt))
						log(LOG_ERR, "%s: unnumbered route update failed: %d\n", "nd6_iffchange", err);
				continue;
			}
			if (!subnetted || !owns_prefix(iff, e))
				continue;
			rt_retype(rtb, dest->rnh_rt, mode != 0 ? RTT_IF_DOWN : RTT_IF);
			change_under(rtb, dest->rnh_rt, unit_of(iff), mode);
		}
		if (!unnum && !subnetted)
			change_entries(iff, mode);
	}
	iff_change(iff);
}
