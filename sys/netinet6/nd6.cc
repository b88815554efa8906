// Neighbour entries: cloning from a subnet's resolve route, learning from
// received messages, the held packets of unresolved neighbours, the
// one-second timer of the reachability states, and the ND option parser.
#include <initializer_list>

#include "sys/netinet6/nd6.h"

#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/if/if_unnum.h"
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rnh_rusage.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "sys/net/route/rtresolve.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/arp/if_arp_input.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet6/in6_dfw.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6_snd.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/sys/malloc.h"
#include "sys/sys/callout.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"

int nd6_prune = 1, nd6_delay = 5, nd6_umaxtries = 3, nd6_mmaxtries = 3, nd6_gctimer = 1200, nd6_holdpkts = 5,
    nd6_maxndopt = 10, nd6_debug;
int nd6_reachable_time = 30;
int nd6_onlink_subnet_only;
int nd6_recalc_reachtm_interval = 7200;
int nd6_retrans = 1000;
int ip6_forwarding = 1;

namespace {

void watch(int op, struct ndnh *nn);
void tag_event(int ev, const struct ndnh *nn);
struct ndnh *nd6_list;
struct callout nd6_timer_ch;
bool nd6_started;

void list_add(struct ndnh *nn)
{
	if (nn->nn_listed)
		return;
	nn->nn_prev = nullptr;
	nn->nn_next = nd6_list;
	if (nd6_list != nullptr)
		nd6_list->nn_prev = nn;
	nd6_list = nn;
	nn->nn_listed = 1;
}

void list_remove(struct ndnh *nn)
{
	if (!nn->nn_listed)
		return;
	if (nn->nn_prev != nullptr)
		nn->nn_prev->nn_next = nn->nn_next;
	else
		nd6_list = nn->nn_next;
	if (nn->nn_next != nullptr)
		nn->nn_next->nn_prev = nn->nn_prev;
	nn->nn_next = nn->nn_prev = nullptr;
	nn->nn_listed = 0;
}

struct mbuf *dequeue(struct ndnh *nn)
{
	struct mbuf *m = nn->nn_hold;
	if (m == nullptr)
		return nullptr;
	nn->nn_hold = m->m_nextpkt;
	if (nn->nn_hold == nullptr)
		nn->nn_hold_tail = nullptr;
	m->m_nextpkt = nullptr;
	nn->nn_hold_count--;
	return m;
}

} // namespace

int nd6_flush(struct ndnh *nn, int drop)
{
	int sent = 0;
	while (struct mbuf *m = dequeue(nn)) {
		if (drop) {
			m_freem(m);
			continue;
		}
		(void)nn->nn_rnh.rnh_output(&nn->nn_rnh, m, RNH_OUT_LOCAL);
		sent = 1;
	}
	return sent;
}

namespace {

int driver(struct ndnh *nn, uint32_t op);

// The driver hears of an entry's end once.
void driver_release(struct ndnh *nn)
{
	if (nn->nn_driver_told) {
		nn->nn_driver_told = 0;
		(void)driver(nn, RNH_OP_DELETE);
	}
}

// The last holder gone: the entry's own state goes with it.
void entry_free(struct rnh_t *nh)
{
	struct ndnh *nn = ndnh_of(nh);
	// a dropped entry told the watcher already, while its family was sure
	if (nn->nn_listed)
		watch(RNH_OP_DELETE, nn);
	tag_event(ND6_TAG_FREED, nn);
	list_remove(nn);
	(void)nd6_flush(nn, 1);
	driver_release(nn);
	nd6_entry_release_extras(nn);
	rnh_free(nh);
}

// Held while unresolved: the oldest goes when the queue is full.
int nd6_wait_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct ndnh *nn = ndnh_of(nh);
	if (m == nullptr)
		return 0;
	// a forwarded packet meets the outgoing family's filter before it
	// waits: once held it leaves as the neighbour's own traffic
	uint8_t consumed = 0;
	if ((flags & RNH_OUT_FORWARD) && ip6_output_features(nh->rnh_iff, m, flags, &consumed) != 0)
		return 0;
	if (nd6_holdpkts <= 0) {
		m_freem(m);
		return 0;
	}
	while (nn->nn_hold_count >= nd6_holdpkts && nn->nn_hold != nullptr)
		m_freem(dequeue(nn));
	m->m_nextpkt = nullptr;
	if (nn->nn_hold_tail != nullptr)
		nn->nn_hold_tail->m_nextpkt = m;
	else
		nn->nn_hold = m;
	nn->nn_hold_tail = m;
	nn->nn_hold_count++;
	return 0;
}

int resolved_output(struct rnh_t *nh, void *vm, int flags)
{
	struct ndnh *nn = ndnh_of(nh);
	auto *m = static_cast<struct mbuf *>(vm);
	if (!nn->nn_have_mac) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	// Forwarded packets meet the outgoing family's filter here; the
	// system's own met it in ip6_output.
	uint8_t consumed = 0;
	if ((flags & RNH_OUT_FORWARD) && ip6_output_features(nh->rnh_iff, m, flags, &consumed) != 0)
		return 0;
	// Traffic to an unconfirmed neighbour starts the wait for a confirmation.
	if (nn->nn_state == ND6_LLINFO_STALE) {
		nn->nn_state = ND6_LLINFO_DELAY;
		nn->nn_expire = nd6_uptime() + (uint32_t)nd6_delay;
	}
	// the family's link output builds the header (a VLAN unit's is its own)
	if (iff_proc_t out = iffp6_slot(nh->rnh_iff, IFFP6_OUTPUT)) {
		struct iffp_output_args a = { nh, m };
		return out(nh->rnh_iff, &a, (uint32_t)flags);
	}
	return in6_ether_output_to(nh->rnh_iff, m, nn->nn_mac, nn->nn_src_set ? nn->nn_src : nullptr);
}

// The family's reachable time, as advertisements set it.
uint32_t reachable_of(const struct iff_t *iff)
{
	const struct nd_ifinfo *ndi = nd6_ifinfo(iff);
	return ndi != nullptr && ndi->reachable != 0 ? ndi->reachable : (uint32_t)nd6_reachable_time;
}

// Seconds between the solicitations of a round: the family's
// retransmission time (below a second, the next timer tick).
uint32_t retrans_of(const struct iff_t *iff)
{
	const struct nd_ifinfo *ndi = nd6_ifinfo(iff);
	return (ndi != nullptr ? ndi->retrans : (uint32_t)nd6_retrans) / 1000;
}

} // namespace

bool nd6_send_ns(struct ndnh *nn, bool unicast)
{
	struct iff_t *iff = nn->nn_rnh.rnh_iff;
	if (iff == nullptr || !nd6_runs_on(iff->iff_ifl) || (iff->iff_flags & IFF_F_NO_LEARN) || ipnoneighborlearn)
		return false;
	if (nn->nn_state < ND6_LLINFO_INCOMPLETE)
		nn->nn_state = ND6_LLINFO_INCOMPLETE;
	const uint32_t now = nd6_uptime();
	if (nn->nn_asked >= (unicast ? nd6_umaxtries : nd6_mmaxtries) || nn->nn_expire > now)
		return false;
	nn->nn_asked++;
	nn->nn_expire = now + retrans_of(iff);
	const struct in6_addr *a = &nn->nn_sin6.sin6_addr;
	if (unicast)
		(void)nd6_ns_output(iff, a, a, true, nn->nn_mac);
	else
		(void)nd6_ns_output(iff, nullptr, a, false, nullptr);
	return true;
}

bool nd6_need_cache(const struct rnh_t *nh)
{
	const struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl == nullptr || (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_porttype == ND6_NOCACHE_DEVTYPE))
		return false;
	const struct ifd_t *phy = ifl_get_phy_ifd(ifl);
	if (phy == nullptr || (nh->rnh_kflags & RNHKF_IS_TAG))
		return false;
	return phy->ifd_media.ifm_type == 3 || phy->ifd_media.ifm_type == 33;
}

int nd6_output(struct iff_t *iff, struct rnh_t *nh, struct mbuf *m, int flags)
{
	if (nh == nullptr || nh->rnh_output == nullptr) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	if (iff == nullptr || iff->iff_af != AF_INET6_FAMILY || nh->rnh_type == RNH_RESOLVE)
		return nh->rnh_output(nh, m, flags);
	if (nh->rnh_type == RNH_UNILIST) {
		struct rnh_t *member = rnhlist_get_fwd_nh(nh);
		if (member == nullptr || member->rnh_output == nullptr)
			return ifoutput_discard(nh, m, flags);
		member->rnh_pkts++;
		member->rnh_bytes += (uint64_t)m->m_pkthdr.len;
		nh = member;
	}
	if (nd6_is_entry(nh) && nd6_need_cache(nh)) {
		struct ndnh *nn = ndnh_of(nh);
		if (nn->nn_state == ND6_LLINFO_STALE) {
			nn->nn_state = ND6_LLINFO_DELAY;
			nn->nn_expire = nd6_uptime() + (uint32_t)nd6_delay;
		} else if (nn->nn_state <= ND6_LLINFO_INCOMPLETE) {
			// Not (or no longer) resolved: the packet waits for the
			// answer and the neighbour is asked again when its round
			// allows.
			(void)nd6_wait_output(nh, m, flags);
			(void)nd6_send_ns(nn, false);
			return 0;
		}
	}
	return nh->rnh_output(nh, m, flags);
}

namespace {

struct rtb *family_rtb(const struct iff_t *iff)
{
	return iff != nullptr ? rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid) : nullptr;
}

void set_unicast(struct ndnh *nn)
{
	nn->nn_rnh.rnh_type = RNH_UNICAST;
	nn->nn_rnh.rnh_output = resolved_output;
}

// The family's driver hook (its hardware token); 0 without one.
int driver(struct ndnh *nn, uint32_t op)
{
	const struct iff_t *iff = nn->nn_rnh.rnh_iff;
	if (iff == nullptr || iff->iff_procs == nullptr || (iff->iff_procs->flags & IFFP_F_IPV4_LINK))
		return 0;
	iff_proc_t fn = iff->iff_procs->slot[IFFP6_DRIVER_NH];
	return fn != nullptr ? fn(const_cast<struct iff_t *>(iff), &nn->nn_rnh, op) : 0;
}

void watch(int op, struct ndnh *nn)
{
	if (nd6_nh_watcher != nullptr)
		nd6_nh_watcher(op, &nn->nn_rnh);
}

void tag_event(int ev, const struct ndnh *nn)
{
	if (nd6_tag_event != nullptr)
		nd6_tag_event(ev, nn->nn_rnh.rnh_index);
}

// A change the driver refuses keeps the state the clients last heard of.
// The label next hops over the entry follow it: sending while it is
// resolved, discarding while it is not.
void report(struct ndnh *nn, bool route = false)
{
	if (driver(nn, RNH_OP_CHANGE) == 0) {
		if (route)
			rt_ifstate_mark_changed(nn->nn_rnh.rnh_rt, 3);
		rnh_selective_change(&nn->nn_rnh, ifstate_all_clients_mask);
	}
	watch(RNH_OP_CHANGE, nn);
	tag_event(nn->nn_rnh.rnh_type == RNH_UNICAST ? ND6_TAG_RESOLVED : ND6_TAG_TIMEOUT, nn);
}

// A listed entry that is not permanent, of a kind resolution made (the
// discard, reject, unicast and hold kinds).
bool nn_listed_learnt(const struct ndnh *nn)
{
	const struct rnh_t *nh = &nn->nn_rnh;
	return nn->nn_listed && !(nh->rnh_flags & ND6_NHF_PERM) &&
	    (nh->rnh_type == RNH_DISCARD || nh->rnh_type == IN_NH_REJECT || nh->rnh_type == RNH_UNICAST ||
	        nh->rnh_type == RNH_HOLD);
}


// A new entry with its /128 host route; held (kind 6) without an address.
struct ndnh *clone(struct rnh_t *base, struct iff_t *iff, const struct in6_addr *a, const uint8_t *mac,
    uint32_t index = 0)
{
	int e = 0;
	return nd6_rtclone(base, iff, a, mac, 0, false, RTT_IFDEST, true, &e, index);
}

// The subnet's resolve next hop of an address on a family, or null.
struct rnh_t *subnet_of(struct iff_t *iff, const struct in6_addr *a)
{
	struct rtb *rtb = family_rtb(iff);
	uint32_t ifl = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
	struct rtentry *rt = rtb != nullptr ? ip6_rtmatch(IP6_MATCH_IF, a, ifl, rtb) : nullptr;
	return rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_RESOLVE && rt->rt_nh->rnh_iff == iff
	    ? rt->rt_nh
	    : nullptr;
}

// Whether no interface route of the family's unit covers a.
bool no_route(struct iff_t *iff, const struct in6_addr *a)
{
	struct rtb *rtb = family_rtb(iff);
	uint32_t ifl = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
	return rtb != nullptr && ip6_rtmatch(IP6_MATCH_IF, a, ifl, rtb) == nullptr;
}

// A fresh entry that asks for its neighbour at once; none while the next
// hops that wait on a neighbour are too many (the resource check says so).
struct ndnh *start_resolution(struct rnh_t *base, struct iff_t *iff, const struct in6_addr *a, uint32_t index = 0)
{
	struct ndnh *nn = clone(base, iff, a, nullptr, index);
	if (nn == nullptr)
		return nullptr;
	if (nd6_mark(nn)) {
		nd6_drop(nn);
		return nullptr;
	}
	nn->nn_asked = 0;
	(void)nd6_send_ns(nn, false);
	return nn;
}

// Resolution failed for good: the entry rejects until it is asked again.
void fail(struct ndnh *nn)
{
	(void)nd6_flush(nn, 1);
	nn->nn_state = ND6_LLINFO_FAILED;
	nn->nn_asked = 0;
	nn->nn_expire = nd6_uptime() + (uint32_t)nd6_delay;
	if (nn->nn_rnh.rnh_type != IN_NH_REJECT) {
		nn->nn_rnh.rnh_type = IN_NH_REJECT;
		nn->nn_rnh.rnh_output = ifoutput_discard;
		// the host route's change carries the new kind to a mirroring
		// backup, whose own timer leaves the entry to the master
		report(nn, true);
	}
}

void timer_callout(void *)
{
	callout_reset(&nd6_timer_ch, hz * (nd6_prune > 0 ? nd6_prune : 1), timer_callout, nullptr);
	nd6_timer();
}

} // namespace

struct ndnh *nd6_rtclone(struct rnh_t *base, struct iff_t *iff, const struct in6_addr *a, const uint8_t *mac,
    uint16_t nhflags, bool local_mac, uint8_t rt_type, bool add_route, int *error, uint32_t index)
{
	nd6_init();
	*error = ENOMEM;
	struct rtb *rtb = family_rtb(iff);
	if (rtb == nullptr)
		return nullptr;
	if (int e = vm_map_veto(); e != 0) {
		*error = e;
		return nullptr;
	}
	int scope = base != nullptr ? rnh_get_scope(base) : RNH_SCOPE_PUBLIC;
	struct rnh_t *nh = rnh_alloc2(sizeof(struct ndnh), index, scope);
	if (nh == nullptr)
		return nullptr;
	struct ndnh *nn = ndnh_of(nh);
	nh->rnh_iff = iff;
	nh->rnh_af = AF_INET6_FAMILY;
	nh->rnh_ifl_index = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
	nh->rnh_rtb_index = iff->iff_rtbid;
	nh->rnh_nhfree = entry_free;
	// every entry, learnt or asked for, as ARP's: a replica makes from a
	// route request what the master learnt, and both must read the same
	nh->rnh_flags = (uint16_t)(nhflags | ND6_NHF_ENTRY);
	nn->nn_sin6.sin6_len = sizeof(struct sockaddr_in6);
	nn->nn_sin6.sin6_family = AF_INET6_FAMILY;
	nn->nn_sin6.sin6_addr = *a;
	nh->rnh_addr = reinterpret_cast<const uint8_t *>(&nn->nn_sin6);
	// secure mode 2 holds a link-local neighbour to secured messages
	nn->nn_secure = nd6_secure_mode == 2 && in6_is_linklocal(a) ? 1 : 0;
	nh->rnh_llinfo = base != nullptr ? base->rnh_llinfo : nullptr;
	if (mac != nullptr && local_mac) {
		// the system answers for this MAC: the port must take frames to it
		memcpy(nn->nn_mac, mac, 6);
		nn->nn_have_mac = 1;
		nn->nn_state = ND6_LLINFO_REACHABLE;
		nh->rnh_type = RNH_DISCARD;
		nh->rnh_output = ifoutput_discard;
		struct ifl_t *ifl = iff->iff_ifl;
		if (int err = nd6_add_mac(ifl != nullptr ? ifl->ifl_dev : nullptr, mac, ifl)) {
			nd6_nh_free(nh);
			*error = err;
			return nullptr;
		}
		nn->nn_mac_accepted = 1;
	} else if (mac != nullptr) {
		memcpy(nn->nn_mac, mac, 6);
		nn->nn_have_mac = 1;
		nn->nn_state = ND6_LLINFO_STALE;
		nn->nn_expire = nd6_uptime() + (uint32_t)nd6_gctimer;
		set_unicast(nn);
	} else {
		nn->nn_state = ND6_LLINFO_INCOMPLETE;
		nh->rnh_type = RNH_HOLD;
		nh->rnh_output = nd6_wait_output;
	}
	if (int err = driver(nn, RNH_OP_ADD)) {
		nd6_nh_free(nh);
		*error = err;
		return nullptr;
	}
	nn->nn_driver_told = 1;
	if (rnh_attach(nh) != 0) {
		driver_release(nn);
		nd6_nh_free(nh);
		return nullptr;
	}
	if (!add_route) {
		list_add(nn);
		*error = 0;
		return nn;
	}
	uint32_t rflags = (local_mac ? 0x80 : 0) | (nhflags & ND6_NHF_PERM ? 0x10 : 0) |
	    (in6_is_linklocal(a) ? 0x400 : 0);
	uint8_t host_type = rt_type == RTT_USER ? RTT_IFDEST : rt_type;
	// a family that is down makes its neighbours' routes down too
	if (host_type == RTT_IFDEST && (iff->iff_flags & IFF_F_DOWN_BITS))
		host_type = RTT_IFDEST_DOWN;
	nh->rnh_rt = rt_add(rtb, 128, a->s6_addr, 0, host_type, nh->rnh_ifl_index, rflags, nh, nullptr);
	struct rtentry *user = nullptr;
	if (nh->rnh_rt != nullptr && rt_type == RTT_USER) {
		user = rt_add(rtb, 128, a->s6_addr, 0, RTT_USER, nh->rnh_ifl_index,
		    rflags | ((iff->iff_flags & IFF_F_UNNUMBERED) ? 0 : 0x2), nh, nullptr);
		if (user == nullptr) {
			rt_delete(rtb, nh->rnh_rt);
			nh->rnh_rt = nullptr;
		}
	}
	if (nh->rnh_rt == nullptr) {
		rnh_ref_take(nh);
		nd6_entry_release_extras(nn);
		rnh_detach(nh);
		rnh_ref_drop(nh);
		return nullptr;
	}
	list_add(nn);
	*error = 0;
	return nn;
}

bool nd6_carries_state(const struct rnh_t *nh)
{
	return nh != nullptr && (nh->rnh_type == RNH_DISCARD || nh->rnh_type == IN_NH_REJECT ||
				    nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_HOLD);
}

void nd6_free(struct ndnh *nn, int flags)
{
	struct rnh_t *nh = &nn->nn_rnh;
	watch(RNH_OP_DELETE, nn);
	tag_event(ND6_TAG_FREED, nn);
	list_remove(nn);
	(void)nd6_flush(nn, 1);
	// A route that still holds the entry sends nothing through a family
	// that may be going.
	nh->rnh_output = ifoutput_discard;
	rnh_ref_take(nh);
	driver_release(nn);
	nd6_entry_release_extras(nn, (flags & ND6_FREE_KEEP_LEARNT) != 0);
	if (flags & ND6_FREE_ROUTE) {
		struct rtb *rtb = family_rtb(nh->rnh_iff);
		// a daemon's user route to the neighbour goes with it; so do
		// routes that carry route data
		for (uint8_t type : { RTT_USER, RTT_IFDEST, RTT_IFDEST_DOWN }) {
			struct rtentry *rt = ip6_rtfind(&nn->nn_sin6.sin6_addr, type, nh->rnh_ifl_index, 0, 0, rtb);
			if (rt != nullptr && rt->rt_nh == nh)
				rt_delete(rtb, rt);
		}
		nh->rnh_rt = nullptr;
	}
	rnh_detach(nh);
	rnh_ref_drop(nh);
}

void nd6_drop(struct ndnh *nn)
{
	list_remove(nn);
	nd6_free(nn, ND6_FREE_ROUTE);
}

int nd6_rnh_cleanup(struct rnh_t *nh)
{
	if (nh != nullptr && nd6_is_entry(nh) && nd6_carries_state(nh))
		nd6_drop(ndnh_of(nh));
	return 0;
}

void nd6_nh_free(struct rnh_t *nh)
{
	if (nd6_carries_state(nh)) {
		const struct iff_t *iff = nh->rnh_iff;
		if (iff != nullptr && irb_family_hooks.is_irb(iff->iff_ifl) && !(nh->rnh_kflags & RNHKF_IS_TAG))
			(void)nd6_set_underlying_iflindex(nh, 0);
		nd6_entry_release_extras(ndnh_of(nh));
	}
	rnh_free(nh);
}

struct rnh_t *nd6_nhalloc(uint8_t kind, struct iff_t *iff, const struct in6_addr *a, uint16_t plen,
    uint32_t msg_type, int slot)
{
	if (kind != IN_NH_RECV && kind != ND6_NH_DISCARD_OUT) {
		if (kind == RNH_UNICAST)
			log(LOG_ERR, "%s: tried to allocate nexthop of type RNH_UNICAST", "nd6_nhalloc");
		return nullptr;
	}
	if (iff == nullptr || a == nullptr)
		return nullptr;
	// a replica numbers it as the master's request says
	struct rnh_t *nh = rnh_alloc2(sizeof(struct nd6_ownnh), if_addi_nhindex(msg_type, slot), rt_iff_scope(iff));
	if (nh == nullptr)
		return nullptr;
	auto *own = reinterpret_cast<struct nd6_ownnh *>(nh);
	nh->rnh_type = kind;
	nh->rnh_output = kind == IN_NH_RECV ? in6_recv_output : discard_output;
	nh->rnh_iff = iff;
	nh->rnh_af = AF_INET6_FAMILY;
	nh->rnh_ifl_index = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
	nh->rnh_rtb_index = iff->iff_rtbid;
	own->sin6.sin6_len = sizeof(struct sockaddr_in6);
	own->sin6.sin6_family = AF_INET6_FAMILY;
	memcpy(own->sin6.sin6_addr.s6_addr, a->s6_addr, (size_t)((plen > 128 ? 128 : plen) + 7) / 8);
	nh->rnh_addr = reinterpret_cast<const uint8_t *>(&own->sin6);
	int err = 0;
	if (iff_proc_t drv = iffp6_slot(iff, IFFP6_DRIVER_NH))
		err = drv(iff, nh, RNH_OP_ADD);
	if (err != 0 || rnh_attach(nh) != 0) {
		rnh_free(nh);
		return nullptr;
	}
	return nh;
}

void nd6_mbufdump(const struct mbuf *m)
{
	log(LOG_INFO, "%s(): pkt (%u)\n", "nd6_mbufdump", m != nullptr && (m->m_flags & M_PKTHDR) ? (unsigned)m->m_pkthdr.len : 0u);
	int left = m != nullptr && (m->m_flags & M_PKTHDR) ? m->m_pkthdr.len : -1;
	for (; m != nullptr && left != 0; m = m->m_next) {
		int n = left >= 0 && m->m_len > left ? left : m->m_len;
		if (left > 0)
			left -= n;
		size_t size = (size_t)(3 * n + 3 * (n / 8) + 2);
		auto *text = static_cast<char *>(malloc(size, M_TEMP, M_NOWAIT));
		if (text == nullptr) {
			log(LOG_INFO, "%s: no memory\n", "nd6_hexdump");
			continue;
		}
		size_t at = 0;
		text[at++] = '\t';
		const uint8_t *p = mtod(m, const uint8_t *);
		for (int i = 0; i < n; i++) {
			at += (size_t)snprintf(text + at, size - at, "%x ", p[i]);
			if ((i + 1) % 16 == 0 && at + 2 < size) {
				text[at++] = '\n';
				text[at++] = '\t';
			} else if ((i + 1) % 8 == 0 && at + 1 < size)
				text[at++] = ' ';
		}
		text[at < size ? at : size - 1] = '\0';
		log(LOG_INFO, "%s\n", text);
		free(text, M_TEMP);
	}
}

// A daemon's change: its host route carries the new link-level address or
// flags to a mirroring backup, which takes neighbour entries from routes.
void nd6_report(struct ndnh *nn) { report(nn, true); }

void nd6_fail(struct ndnh *nn) { fail(nn); }

struct ndnh *nd6_first_entry(void) { return nd6_list; }

void nd6_setrewrite(struct ndnh *nn, const uint8_t *mac)
{
	struct iff_t *iff = nn->nn_rnh.rnh_iff;
	iff_proc_t fn = iff != nullptr ? iffp6_slot(iff, IFFP6_SETREWRITE) : nullptr;
	if (fn != nullptr) {
		struct in_ether_setrewrite_args a = {};
		a.nh = &nn->nn_rnh;
		a.lladdr = mac;
		(void)fn(iff, &a, 0);
	}
	memcpy(nn->nn_mac, mac, 6);
	nn->nn_have_mac = 1;
}

void nd6_set_mac(struct ndnh *nn, const uint8_t *mac)
{
	memcpy(nn->nn_mac, mac, 6);
	nn->nn_have_mac = 1;
	set_unicast(nn);
}

struct rnh_t *nd6_subnet_of(struct iff_t *iff, const struct in6_addr *a) { return subnet_of(iff, a); }

int nd6_non_subnetted(const struct iff_t *iff)
{
	if (iff == nullptr || (iff->iff_flags & IFF_F_UNNUMBERED))
		return 0;
	int n = 0;
	for (const struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (!nd6_unnum_borrowed(e) && ifatoia6(const_cast<struct ifa_t *>(e))->ia6_plen == 128)
			n++;
	return n;
}

struct rtb *nd6_family_rtb(const struct iff_t *iff) { return family_rtb(iff); }

uint32_t nd6_uptime(void)
{
	struct timeval tv;
	getmicrouptime(&tv);
	return (uint32_t)tv.tv_sec;
}

int nd6_mark(const struct ndnh *nn)
{
	return nn->nn_rnh.rnh_type == RNH_HOLD && nn->nn_rnh.rnh_refcnt <= 1 && nn->nn_listed &&
	    rnh_rusage_red_mark(RNH_HOLD) != 0;
}

const uint8_t *nd6_entry_mac(const struct rnh_t *nh)
{
	return nd6_is_entry(nh) && reinterpret_cast<const struct ndnh *>(nh)->nn_have_mac
	    ? reinterpret_cast<const struct ndnh *>(nh)->nn_mac
	    : nullptr;
}

int nd6_getrewrite(struct rnh_t *nh, int kind, const uint8_t **out)
{
	// One string for every entry: valid until the next call.
	static uint8_t rewrite[IN_ETHER_UNIT_HDR_MAX];
	*out = nullptr;
	const uint8_t *dst = nd6_entry_mac(nh);
	if (dst == nullptr || (nh->rnh_type != RNH_UNICAST && nh->rnh_type != RNH_DISCARD))
		return 0;
	// A port without a station address of its own sends from zeros; a
	// tagged unit's header carries its tags.
	const struct ndnh *nn = ndnh_of(nh);
	const uint8_t *src = nn->nn_src_set ? nn->nn_src : in6_ether_mac(nh->rnh_iff);
	const int len = (int)in_ether_unit_header(nh->rnh_iff, rewrite, dst, src, ETHERTYPE_IPV6);
	const struct ifl_t *ifl = nh->rnh_iff->iff_ifl;
	const struct ifd_t *dev = ifl != nullptr ? ifl->ifl_dev : nullptr;
	// a logical tunnel unit's string starts with its tunnel header: the
	// engines take it whole
	const bool whole = lt_unit(const_cast<struct ifl_t *>(ifl)) != nullptr;
	switch (kind) {
	case 0:
		*out = rewrite;
		return len;
	case 2:
		// the engines take the destination alone, unless the medium needs all
		*out = rewrite;
		return whole || (dev != nullptr && dev->ifd_media.ifm_type == 9) ? len : ETHER_ADDR_LEN;
	default:
		return 0;
	}
}

bool nd6_is_entry(const struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_nhfree == entry_free && nh->rnh_size >= sizeof(struct ndnh);
}

namespace {

struct callout nd6_slowtimo_ch;

void slowtimo_unit(void *, struct ifl_t *ifl)
{
	struct iff_t *iff = iff_find(ifl, AF_INET6_FAMILY);
	struct nd_ifinfo *ndi = iff != nullptr ? nd6_ifinfo(iff) : nullptr;
	if (ndi == nullptr || ndi->basereachable == 0)
		return;
	ndi->recalctm -= ND6_SLOWTIMO_S;
	if (ndi->recalctm <= 0) {
		ndi->recalctm = nd6_recalc_reachtm_interval;
		ndi->reachable = nd6_compute_reachable(ndi->basereachable);
	}
}

void slowtimo_dev(void *, struct ifd_t *ifd) { ifl_walk(ifd, slowtimo_unit, nullptr); }

} // namespace

void nd6_slowtimo(void *)
{
	callout_reset(&nd6_slowtimo_ch, hz * ND6_SLOWTIMO_S, nd6_slowtimo, nullptr);
	ifd_walk(slowtimo_dev, nullptr);
}

void nd6_init(void)
{
	if (nd6_started)
		return;
	nd6_started = true;
	nd6_unnum_register();
	callout_init(&nd6_timer_ch, 0);
	callout_reset(&nd6_timer_ch, hz * (nd6_prune > 0 ? nd6_prune : 1), timer_callout, nullptr);
	callout_init(&nd6_slowtimo_ch, 0);
	callout_reset(&nd6_slowtimo_ch, hz * ND6_SLOWTIMO_S, nd6_slowtimo, nullptr);
}

struct ndnh *nd6_lookup(struct iff_t *iff, const struct in6_addr *a)
{
	struct rtb *rtb = family_rtb(iff);
	if (rtb == nullptr)
		return nullptr;
	uint32_t ifl = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
	struct rtentry *rt = ip6_rtmatch(IP6_MATCH_IF, a, ifl, rtb);
	if (rt == nullptr || rt->rt_plen != 128 || !nd6_is_entry(rt->rt_nh))
		return nullptr;
	return ndnh_of(rt->rt_nh);
}

bool nd6_is_addr_neighbor(const struct in6_addr *a, struct iff_t *iff, struct rtentry **out)
{
	if (out != nullptr)
		*out = nullptr;
	if (iff == nullptr)
		return false;
	if (out == nullptr && in6_ifa_of(iff, a) != nullptr)
		return true;
	struct rtb *rtb = family_rtb(iff);
	uint32_t ifl = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
	// An unnumbered family's neighbours sit under its donor's subnets.
	if ((iff->iff_flags & IFF_F_UNNUMBERED) && iff->iff_unnum != nullptr) {
		struct iff_t *donor = iff_get_by_index(AF_INET6_FAMILY, iff->iff_unnum->iff_un_donor_idx);
		if (donor == nullptr || donor->iff_ifl == nullptr) {
			if (nd6_debug)
				log(LOG_DEBUG,
				    "nd6_is_addr_neighbor: Donor IFF not found for\t\t       unnumbered interface with ifidx %x\n",
				    ifl);
			return false;
		}
		ifl = donor->iff_ifl->ifl_index;
	}
	struct rtentry *rt = rtb != nullptr ? ip6_rtmatch(IP6_MATCH_IF, a, ifl, rtb) : nullptr;
	if (out != nullptr)
		*out = rt;
	return rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type != RNH_RESOLVE;
}

int nd6_resolve(void *, struct rnh_t *rnh, uint32_t, uint16_t plen, const uint8_t *key, struct rtentry **result)
{
	if (plen != 128 || key == nullptr || rnh == nullptr || rnh->rnh_iff == nullptr)
		return EINVAL;
	struct in6_addr a;
	memcpy(a.s6_addr, key, 16);
	if (in6_is_multicast(&a) || in6_is_unspecified(&a))
		return EOPNOTSUPP;
	struct ndnh *nn = start_resolution(rnh, rnh->rnh_iff, &a);
	if (nn == nullptr)
		return ENOMEM;
	*result = nn->nn_rnh.rnh_rt;
	return 0;
}

int (*nd6_tag_nhresolve)(struct rtb *, struct rnh_t *, uint16_t, const uint8_t *, struct rnh_t **, const uint8_t *,
    uint32_t);
void (*nd6_tag_event)(int, uint32_t);

int nd6_nhresolve(struct iff_t *, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_resolve_args *>(args);
	if (a == nullptr || a->nh == nullptr || a->nh->rnh_iff == nullptr || a->out == nullptr)
		return EINVAL;
	if (a->tag != nullptr)
		return nd6_tag_nhresolve != nullptr ? nd6_tag_nhresolve(a->rtb, a->nh, a->plen, a->addr, a->out, a->tag, a->index)
		                                    : EOPNOTSUPP;
	if (a->plen != 128)
		return EINVAL;
	struct in6_addr addr;
	memcpy(addr.s6_addr, a->addr, 16);
	if (in6_is_multicast(&addr) || in6_is_unspecified(&addr))
		return EINVAL;
	// A replica makes the gateway's entry under the master's index only.
	if (rnh_is_replicated() && a->index == 0 && rnh_get_scope(a->nh) != RNH_SCOPE_PRIVATE)
		return EINVAL;
	struct ndnh *nn = start_resolution(a->nh, a->nh->rnh_iff, &addr, a->index);
	if (nn == nullptr)
		return ENOMEM;
	*a->out = &nn->nn_rnh;
	return 0;
}

namespace {

// In mode 2 only a secured message speaks for a secured entry; mode 1
// marks an entry a secured message confirms, mode 0 keeps no mark.
bool secure_refuses(const struct ndnh *nn, uint8_t secure) { return nd6_secure_mode == 2 && nn->nn_secure && !secure; }

void secure_mark(struct ndnh *nn, uint8_t secure)
{
	if (nd6_secure_mode == 1 && !nn->nn_secure)
		nn->nn_secure = secure;
	else if (nd6_secure_mode == 0)
		nn->nn_secure = 0;
}

} // namespace

namespace {

struct ndnh *cache_lladdr(struct iff_t *iff, const struct in6_addr *from, const uint8_t *mac, uint8_t secure,
    bool *refused, const struct in6_addr *to)
{
	struct ndnh *nn = nd6_lookup(iff, from);
	if (nn == nullptr) {
		struct rnh_t *base = subnet_of(iff, from);
		if (base == nullptr && to != nullptr && mac != nullptr && no_route(iff, from)) {
			// off every route of the unit: learnt towards the address it asked
			if (in6_is_multicast(to)) {
				log(LOG_ERR, "nd6_cache_lladdr: no route to src %s dst=%s received on ifl %u\n", ip6_sprintf(from),
				    ip6_sprintf(to), iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0);
				return nullptr;
			}
			if (struct ndnh *nn = nd6_intf_rt_nh_add(iff, from, mac, to))
				return nn;
			log(LOG_ERR, "nd6_cache_lladdr: NS with no route to source: src=%s received on ifl %u\n",
			    ip6_sprintf(from), iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0);
			return nullptr;
		}
		if (base == nullptr || mac == nullptr)
			return nullptr;
		return clone(base, iff, from, mac);
	}
	// a daemon's static entry is left alone
	if (mac == nullptr || (nn->nn_rnh.rnh_flags & ND6_NHF_PERM) || nn->nn_rnh.rnh_type == RNH_DISCARD)
		return nn;
	if (secure_refuses(nn, secure)) {
		if (refused != nullptr)
			*refused = true;
		return nullptr;
	}
	secure_mark(nn, secure);
	bool changed = !nn->nn_have_mac || memcmp(nn->nn_mac, mac, 6) != 0;
	if (!changed && nn->nn_rnh.rnh_type == RNH_UNICAST)
		return nn;
	nd6_setrewrite(nn, mac);
	nn->nn_state = ND6_LLINFO_STALE;
	nn->nn_expire = nd6_uptime() + (uint32_t)nd6_gctimer;
	nn->nn_asked = 0;
	bool was_unicast = nn->nn_rnh.rnh_type == RNH_UNICAST;
	set_unicast(nn);
	if (changed || !was_unicast)
		report(nn);
	// What waited on the neighbour leaves now.
	(void)nd6_flush(nn, 0);
	return nn;
}

} // namespace

struct ndnh *nd6_cache_lladdr(struct iff_t *iff, const struct in6_addr *from, const uint8_t *mac, uint8_t type,
    uint8_t secure, bool *refused, const struct in6_addr *to)
{
	if (refused != nullptr)
		*refused = false;
	if (iff == nullptr || from == nullptr) {
		log(LOG_ERR, iff == nullptr ? "%s: iff argument is NULL" : "%s: from argument is NULL", "nd6_cache_lladdr");
		return nullptr;
	}
	// a family without neighbour discovery, or learning switched off
	if ((iff->iff_flags & IFF_F_NO_LEARN) || ipnoneighborlearn || in6_is_unspecified(from) ||
	    in6_is_multicast(from))
		return nullptr;
	const bool fresh = nd6_lookup(iff, from) == nullptr;
	struct ndnh *nn = cache_lladdr(iff, from, mac, secure, refused, to);
	if (nn == nullptr)
		return nullptr;
	// What the message says of the sender being a router.
	switch (type) {
	case ND_ROUTER_SOLICIT:
		nn->nn_isrouter = 0;
		break;
	case ND_ROUTER_ADVERT:
		if (nn->nn_have_mac)
			nn->nn_isrouter = 1;
		break;
	case ND_NEIGHBOR_SOLICIT:
		if (fresh)
			nn->nn_isrouter = 0;
		break;
	default:
		break;
	}
	return nn;
}

void nd6_timer(void)
{
	uint32_t now = nd6_uptime();
	struct ndnh *next = nullptr;
	for (struct ndnh *nn = nd6_list; nn != nullptr; nn = next) {
		next = nn->nn_next;
		struct iff_t *iff = nn->nn_rnh.rnh_iff;
		if (nn->nn_expire > now || (nn->nn_rnh.rnh_flags & ND6_NHF_PERM))
			continue;
		// The master's entries go when the master deletes them.
		if (rnh_replica_owned(iff))
			continue;
		if (nd6_mark(nn)) {
			nd6_drop(nn);
			continue;
		}
		const struct in6_addr *a = &nn->nn_sin6.sin6_addr;
		switch (nn->nn_state) {
		case ND6_LLINFO_INCOMPLETE:
			// a neighbour that cannot be asked for (no ND on the family)
			// fails at once: nothing would ever answer for it
			if (nd6_send_ns(nn, false))
				break;
			// The oldest waiting packet learns why; the rest go quietly.
			if (struct mbuf *m = dequeue(nn))
				icmp6_error(m, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADDR, 0);
			if (nn->nn_rnh.rnh_refcnt <= 1)
				nd6_drop(nn);
			else
				fail(nn);
			break;
		case ND6_LLINFO_FAILED:
			// Nobody else uses it: it goes. Otherwise asked once more every
			// nd6_delay seconds, still rejecting until answered.
			if (nn->nn_rnh.rnh_refcnt <= 1) {
				nd6_drop(nn);
				break;
			}
			nn->nn_expire = now + (uint32_t)nd6_delay;
			(void)nd6_ns_output(iff, nullptr, a, false, nullptr);
			break;
		case ND6_LLINFO_REACHABLE:
			nn->nn_state = ND6_LLINFO_STALE;
			nn->nn_expire = now + (uint32_t)nd6_gctimer;
			break;
		case ND6_LLINFO_STALE:
		case ND6_LLINFO_DELAY:
			nn->nn_state = ND6_LLINFO_PROBE;
			nn->nn_asked = 0;
			(void)nd6_send_ns(nn, true);
			break;
		case ND6_LLINFO_PROBE:
			if (nd6_send_ns(nn, true))
				break;
			if (nn->nn_rnh.rnh_refcnt <= 1) {
				nd6_drop(nn);
			} else {
				fail(nn);
			}
			break;
		default:
			break;
		}
	}
}

void nd6_all_due(void)
{
	for (struct ndnh *nn = nd6_list; nn != nullptr; nn = nn->nn_next)
		nn->nn_expire = 0;
}

int nd6_entries_over(int limit)
{
	int n = 0;
	for (struct ndnh *nn = nd6_list; nn != nullptr; nn = nn->nn_next)
		n += nn->nn_hold_count > limit;
	return n;
}

void nd6_purge(struct iff_t *iff)
{
	struct ndnh *next = nullptr;
	for (struct ndnh *nn = nd6_list; nn != nullptr; nn = next) {
		next = nn->nn_next;
		if (nn->nn_rnh.rnh_iff == iff)
			nd6_drop(nn);
	}
}

void nd6_change_state(int mode, struct rtentry *rt)
{
	const uint8_t type = mode != 0 ? RTT_IFDEST_DOWN : RTT_IFDEST;
	if (rt == nullptr || rt->rt_type == type)
		return;
	struct rnh_t *nh = rt->rt_nh;
	// The link is down as well: what was learnt of it no longer holds.
	if (mode > 1 && nd6_is_entry(nh) && nh->rnh_rt == rt && nn_listed_learnt(ndnh_of(nh))) {
		struct ndnh *nn = ndnh_of(nh);
		if (nh->rnh_refcnt < 2) {
			nd6_drop(nn);
			return;
		}
		nh->rnh_sec_ifl_index = 0;
		nn->nn_have_mac = 0;
		if (nh->rnh_type != IN_NH_REJECT) {
			fail(nn);
		} else {
			nn->nn_state = ND6_LLINFO_FAILED;
			if (nh->rnh_output != ifoutput_discard)
				log(LOG_DEBUG, "%s: L2 hdr is null: unexpected nn_output\n", "nd6_change_state");
		}
	}
	struct rtb *rtb = nh != nullptr ? family_rtb(nh->rnh_iff) : nullptr;
	if (rtb == nullptr)
		panic("nd6_change_state: NULL route table obtained \n");
	rt_retype(rtb, rt, type);
}

// ---- Advertisements: the entry update ----

// The advertisement's news for the entry of its target (the entry exists
// and the message passed its checks).
void nd6_na_update(struct ndnh *nn, const uint8_t *tlla, uint8_t flags, uint8_t secure)
{
	if ((nn->nn_rnh.rnh_flags & ND6_NHF_PERM) || nn->nn_rnh.rnh_type == RNH_DISCARD)
		return;
	uint32_t now = nd6_uptime();
	bool solicited = flags & ND_NA_FLAG_SOLICITED, override = flags & ND_NA_FLAG_OVERRIDE;
	// a solicited answer for a secured entry must itself be secured
	if (solicited && secure_refuses(nn, secure))
		return;
	bool changed = tlla != nullptr && (!nn->nn_have_mac || memcmp(nn->nn_mac, tlla, 6) != 0);
	bool was_unicast = nn->nn_rnh.rnh_type == RNH_UNICAST;
	if (nn->nn_state == ND6_LLINFO_INCOMPLETE || !was_unicast) {
		if (tlla == nullptr && !nn->nn_have_mac)
			return;
		if (tlla != nullptr)
			nd6_setrewrite(nn, tlla);
		if (solicited) {
			secure_mark(nn, secure);
			nn->nn_byhint = 0;
		}
		nn->nn_state = solicited ? ND6_LLINFO_REACHABLE : ND6_LLINFO_STALE;
		nn->nn_expire = now + (uint32_t)(solicited ? reachable_of(nn->nn_rnh.rnh_iff) : nd6_gctimer);
	} else {
		if (!override && changed) {
			if (nn->nn_state == ND6_LLINFO_REACHABLE) {
				nn->nn_state = ND6_LLINFO_STALE;
				nn->nn_expire = now + (uint32_t)nd6_gctimer;
			}
			return;
		}
		if (tlla != nullptr)
			nd6_setrewrite(nn, tlla);
		if (solicited) {
			secure_mark(nn, secure);
			nn->nn_byhint = 0;
			nn->nn_state = ND6_LLINFO_REACHABLE;
			nn->nn_expire = now + (uint32_t)reachable_of(nn->nn_rnh.rnh_iff);
		} else if (changed) {
			nn->nn_state = ND6_LLINFO_STALE;
			nn->nn_expire = now + (uint32_t)nd6_gctimer;
		}
	}
	nn->nn_asked = 0;
	nn->nn_isrouter = (flags & ND_NA_FLAG_ROUTER) ? 1 : 0;
	set_unicast(nn);
	if (!was_unicast || changed)
		report(nn);
	while (struct mbuf *m = dequeue(nn))
		(void)nn->nn_rnh.rnh_output(&nn->nn_rnh, m, RNH_OUT_LOCAL);
}

int nd6_maxnudhint;

void nd6_nud_hint(struct rtentry *rt, const struct in6_addr *dst, int force)
{
	if (rt == nullptr) {
		struct rtb *rtb = dst != nullptr ? rt_table_get(AF_INET6_FAMILY, 0) : nullptr;
		if (rtb == nullptr || (rt = ip6_rtmatch(IP6_MATCH_ANY, dst, 0, rtb)) == nullptr)
			return;
	}
	struct rnh_t *nh = rt->rt_nh;
	if (nh == nullptr || !nd6_is_entry(nh) || !in6_ether_family(nh->rnh_iff))
		return;
	struct ndnh *nn = ndnh_of(nh);
	if (nn->nn_state <= ND6_LLINFO_INCOMPLETE || (nh->rnh_flags & ND6_NHF_PERM))
		return;
	if (!force && ++nn->nn_byhint > (uint32_t)nd6_maxnudhint)
		return;
	nn->nn_state = ND6_LLINFO_REACHABLE;
	nn->nn_expire = nd6_uptime() + reachable_of(nh->rnh_iff);
}

// ---- Options ----

void nd6_option_init(const void *start, int len, struct nd6_opts *t)
{
	*t = {};
	t->cur = static_cast<const uint8_t *>(start);
	t->end = t->cur + (len > 0 ? len : 0);
	if (len <= 0) {
		t->done = true;
		t->cur = nullptr;
	}
}

const struct nd_opt_hdr *nd6_option(struct nd6_opts *t)
{
	if (t == nullptr) {
		log(LOG_ERR, "%s: ndopts argument is NULL", "nd6_option");
		return nullptr;
	}
	if (t->end == nullptr) {
		log(LOG_ERR, "%s: uninitialized ndopts argument", "nd6_option");
		return nullptr;
	}
	if (t->cur == nullptr || t->done)
		return nullptr;
	auto *o = reinterpret_cast<const struct nd_opt_hdr *>(t->cur);
	if (t->end - t->cur < 2 || o->nd_opt_len == 0 || t->end - t->cur < 8 * (int)o->nd_opt_len) {
		*t = {};
		return nullptr;
	}
	t->cur += 8 * o->nd_opt_len;
	if (t->cur == t->end) {
		t->done = true;
		t->cur = nullptr;
	}
	return o;
}

int nd6_options(struct nd6_opts *t)
{
	if (t == nullptr || t->end == nullptr) {
		log(LOG_ERR, "%s: %s ndopts argument", "nd6_options", t == nullptr ? "NULL" : "uninitialized");
		return -1;
	}
	int n = 0;
	while (t->cur != nullptr && !t->done) {
		const struct nd_opt_hdr *o = nd6_option(t);
		if (o == nullptr) {
			icmp6stat.c[ICMP6S_ND_BADOPT]++;
			*t = {};
			return -1;
		}
		uint8_t type = o->nd_opt_type;
		switch (type) {
		case 1: case 2: case 3: case 4: case 5: case 15: case 16:
			if (t->opt[type] == nullptr)
				t->opt[type] = o;
			else if (nd6_debug)
				log(LOG_INFO, "duplicated ND6 option found (type=%d)\n", type);
			break;
		case 11: case 12: case 13: case 14:
			t->secured = true;
			break;
		default:
			if (nd6_debug)
				log(LOG_DEBUG, "nd6_options: unsupported option %d - option ignored\n", type);
			break;
		}
		if (++n > nd6_maxndopt) {
			icmp6stat.c[ICMP6S_ND_TOOMANYOPT]++;
			if (nd6_debug)
				log(LOG_INFO, "too many loop in nd opt\n");
			break;
		}
	}
	return 0;
}

SYSCTL_DECL(_net_inet6);
SYSCTL_NODE(_net_inet6, OID_AUTO, icmp6, CTLFLAG_RW, nullptr, "");
SYSCTL_INT(_net_inet6_icmp6, OID_AUTO, nd6_prune, CTLFLAG_RW, &nd6_prune, 0, "");
SYSCTL_INT(_net_inet6_icmp6, OID_AUTO, nd6_delay, CTLFLAG_RW, &nd6_delay, 0, "");
SYSCTL_INT(_net_inet6_icmp6, OID_AUTO, nd6_umaxtries, CTLFLAG_RW, &nd6_umaxtries, 0, "");
SYSCTL_INT(_net_inet6_icmp6, OID_AUTO, nd6_mmaxtries, CTLFLAG_RW, &nd6_mmaxtries, 0, "");
SYSCTL_INT(_net_inet6_icmp6, OID_AUTO, nd6_gctimer, CTLFLAG_RW, &nd6_gctimer, 0, "");
SYSCTL_INT(_net_inet6_icmp6, OID_AUTO, nd6_maxndopt, CTLFLAG_RW, &nd6_maxndopt, 0, "");
SYSCTL_INT(_net_inet6_icmp6, OID_AUTO, nd6_debug, CTLFLAG_RW, &nd6_debug, 0, "");
SYSCTL_INT(_net_inet6_icmp6, OID_AUTO, nd6_maxnudhint, CTLFLAG_RW, &nd6_maxnudhint, 0, "");
SYSCTL_INT(_net_inet6, OID_AUTO, nd6_onlink_subnet_only, CTLFLAG_RW, &nd6_onlink_subnet_only, 0, "");

uint32_t nd6_compute_reachable(uint32_t base)
{
	uint32_t whole = 1024 * (base / 1024);
	return (512 * (base / 1024) + ((uint32_t)random() & whole)) / 1000;
}

struct nd_ifinfo *nd6_ifinfo_alloc(void)
{
	auto *ndi = static_cast<struct nd_ifinfo *>(malloc(sizeof(struct nd_ifinfo), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (ndi == nullptr)
		return nullptr;
	ndi->basereachable = (uint32_t)nd6_reachable_time * 1000;
	ndi->reachable = nd6_compute_reachable(ndi->basereachable);
	ndi->recalctm = 0;   // the first hourly run draws it again
	ndi->retrans = (uint32_t)nd6_retrans;
	ndi->chlim = (uint8_t)ip6_defhlim;
	ndi->chlim_cfg = (uint32_t)ip6_defhlim;
	return ndi;
}

struct nd_ifinfo *nd6_ifinfo(const struct iff_t *iff)
{
	return in6_ether_family(iff) ? static_cast<struct nd_ifinfo *>(iff->iff_media) : nullptr;
}
