// IRB multicast expansion of layer-3 multicast routes: the paired
// component list, the kernel-made indirect next hop over its composite,
// the acknowledgement lists that hold a route on its old forwarding next
// hop until the new one reached every peer, the replica's flight list,
// the delayed release of replaced next hops and the consistency check.
#include "sys/net/nexthop/rt_irb_mnh.h"

#include "sys/net/if/hw_token.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/composite/rnh_mc_comp.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/irb.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/socket.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Turns a layer-3 multicast route's component list into one in which members on IRB units are
// paired with the bridge domain's own multicast next hop, and keeps the route on a forwarding next
// hop built from that list. rt_expand_comp_oif is the entry for add, change and delete; a bridge
// route that comes or goes reaches the layer-3 route through rt_expand_bridge and is handled as a
// change of one pair. The result sits in rt_fwdnh, which owns a reference, while a replacement
// that still expects an acknowledgement is parked in rt_nhiflist and the route is entered on that
// next hop's list. rt_irb_indr_ack later moves the waiting routes over and releases what they used
// before. A replica builds nothing itself: it looks up the indexes it is given and records the
// waiting next hops on indr_flight_list for rt_irb_ack_in_flight.
int debug_irb_rt;         // Giant
int debug_irb_rt_panic;   // Giant
int rt_irb_platform_expand;
// Finds the bridge next hop for one member of a layer-3 list. A null hook counts as EOPNOTSUPP in
// expand_add, which then gives up the whole expansion and keeps the old forwarding next hop.
int (*rt_irb_bridge_comp_hook)(uint16_t, struct rtentry *, struct rnh_t *, uint32_t *, bool *) = get_irb_bridge_comp_nh;
int (*rt_irb_change_for_type_hook)(struct rtentry *, uint32_t);
void (*rt_irb_delay_unref_hook)(struct rtentry *, struct rnh_t *);

SYSCTL_DECL(_net);
SYSCTL_INT(_net, OID_AUTO, debug_irb_rt, CTLFLAG_RW, &debug_irb_rt, 0, "IRB multicast route debug level");
SYSCTL_INT(_net, OID_AUTO, debug_irb_rt_panic, CTLFLAG_RW, &debug_irb_rt_panic, 0,
    "Panic on an inconsistent IRB multicast acknowledgement list");

#define IRB_DEBUG(...)                         \
	do {                                   \
		if (debug_irb_rt)              \
			log(LOG_DEBUG, __VA_ARGS__); \
	} while (0)

namespace {

// An indirect next hop whose acknowledgement list is not empty, on a
// replica: replayed after a switchover.
struct irb_flight {
	struct irb_flight *next;
	// Address of the pointer that leads to this entry, either the list head or the previous
	// entry's next, so an entry can be unlinked without knowing where it stands. The
	// acknowledgement entries use the same scheme.
	struct irb_flight **prevp;
	struct rnh_t *indr;
};
// A next hop enters when its acknowledgement list gets its first route and leaves when the last
// one deregisters, so it has at most one entry however many routes wait on it.
struct irb_flight *indr_flight_list;

struct rt_irb_mcrt **mcrt_head(struct rnh_t *indr)
{
	// Null for a next hop that has no indirect part, so callers that have not yet checked the type
	// must test the result before reading the list.
	struct rnh_indr_t *x = rnhindr_of(indr);
	return x != nullptr ? &x->rnhi_mcrt : nullptr;
}

uint32_t idx(const struct rnh_t *nh) { return nh != nullptr ? nh->rnh_index : 0; }

// The next hop an indirect chain ends in.
struct rnh_t *final_nh(struct rnh_t *nh)
{
	// The depth limit ends the walk even if the chain loops. A chain deeper than RNH_MAX_NEST
	// yields a next hop that is still RNH_INDR, which the type checks in expand_add and
	// rt_expand_comp_change turn into EINVAL.
	for (uint32_t d = 0; nh != nullptr && nh->rnh_type == RNH_INDR && d < RNH_MAX_NEST; d++)
		nh = rnhindr_get_fwdnh(nh);
	return nh;
}

// Looks one level down and accepts a composite of whatever function, unlike rnh_is_indr_multirt,
// which insists on the multicast function but also takes a multicast next hop.
bool is_indr_comp(struct rnh_t *nh)
{
	struct rnh_t *f = rnhindr_get_fwdnh(nh);
	return f != nullptr && f->rnh_type == RNH_COMPOSITE;
}

bool over_mnh(struct rnh_t *indr)
{
	struct rnh_t *f = rnhindr_get_fwdnh(indr);
	return f != nullptr && f->rnh_type == RNH_MULTIRT;
}

const struct rnh_comp_block *mnh_get_comp_list(struct rnh_t *nh)
{
	const struct rnh_mnh_t *m = mnh_of(nh);
	return m != nullptr && m->mnh_comp != nullptr ? rnh_comp_get_nh_list(m->mnh_comp) : nullptr;
}

// The component list of a final next hop: a composite's own, a multicast
// next hop's composite's.
const struct rnh_comp_block *final_list(struct rnh_t *f)
{
	if (f == nullptr)
		return nullptr;
	if (f->rnh_type == RNH_COMPOSITE)
		return rnh_comp_get_nh_list(f);
	return mnh_get_comp_list(f);
}

uint32_t pfx_word(const struct rtentry *rt, int i)
{
	uint32_t w = 0;
	// Words beyond the prefix length read as 0, so the log lines can ask for two words of a short
	// prefix without reading past its end.
	if ((uint32_t)i < rt_prefix_words(rt->rt_plen))
		memcpy(&w, &rt->rt_prefix[i], sizeof(w));
	return w;
}

void report_change(struct rtentry *rt, uint32_t type)
{
	if (rt_irb_change_for_type_hook != nullptr)
		rt_irb_change_for_type_hook(rt, type);
}

// The master's indexes of a replica's route: both must name next hops.
int replica_nhs(const char *who, uint32_t fwd_index, uint32_t iflist_index, struct rnh_t **f, struct rnh_t **l)
{
	*f = *l = nullptr;
	// Index 0 means that the master has no next hop for that slot: the result stays null and the
	// call succeeds. Both indexes are resolved before the callers touch the route, so a bad second
	// index leaves the route as it was.
	if (fwd_index != 0 && (*f = rnh_lookup_check(fwd_index)) == nullptr) {
		log(LOG_ERR, "%s: invalid fwdnh index (%d)\n", who, (int)fwd_index);
		return EINVAL;
	}
	if (iflist_index != 0 && (*l = rnh_lookup_check(iflist_index)) == nullptr) {
		log(LOG_ERR, "%s: invalid nhiflist index (%d)\n", who, (int)iflist_index);
		return EINVAL;
	}
	return 0;
}

void flight_remove(struct irb_flight *f)
{
	*f->prevp = f->next;
	if (f->next != nullptr)
		f->next->prevp = f->prevp;
	free(f, M_RTNEXTHOP);
}

void mcrt_remove(struct rt_irb_mcrt *e)
{
	*e->prevp = e->next;
	if (e->next != nullptr)
		e->next->prevp = e->prevp;
	free(e, M_RTNEXTHOP);
}

} // namespace

// ---- Predicates ----

bool rt_irb_expansion_enabled(void) { return rt_irb_platform_expand != 0 || hw_token_procs != nullptr; }

bool ifl_is_irb(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_porttype == IRB_PORTTYPE;
}

bool rtb_is_bridge(const struct rtb *rtb) { return rtb != nullptr && (rtb->rtb_options & RTB_OPT_BRIDGE) != 0; }

// True for an indirect next hop over a multicast next hop or over a composite with the multicast
// function. This is the gate for acknowledgement lists: rt_irb_indr_set_mcrt and the flight list
// ignore next hops that fail it.
bool rnh_is_indr_multirt(const struct rnh_t *nh)
{
	struct rnh_t *f = rnhindr_get_fwdnh(const_cast<struct rnh_t *>(nh));
	if (f == nullptr)
		return false;
	return f->rnh_type == RNH_MULTIRT || (f->rnh_type == RNH_COMPOSITE && rnh_comp_get_func(f) == NHC_FUNC_MCAST);
}

bool rt_irb_nh_expands(const struct rnh_t *nh)
{
	// The empty multicast next hop counts although it has no members, in line with
	// get_irb_bridge_comp_nh, which accepts a bridge route that points at one.
	return nh != nullptr && (rnh_is_indr_multirt(nh) || nh->rnh_type == RNH_MCAST_EMPTY);
}

// ---- Kernel-made next hops ----

void rnh_chk_unref_kernel_alloc_nh(uint32_t prev_count, struct rnh_t *nh)
{
	// prev_count is the reference count before the caller's own drop. Only 2 qualifies: the count
	// went from 2 to 1, and with the flag still set the remaining reference is the one the kernel
	// took when it made the next hop. From 3 to 2 another user remains and nothing happens.
	if (nh == nullptr || prev_count != 2 || !(nh->rnh_kflags & RNHKF_KERNEL_ALLOC))
		return;
	// Once only: the flag goes with the reference it stands for.
	nh->rnh_kflags &= ~RNHKF_KERNEL_ALLOC;
	rnh_ref_drop(nh);
}

void rnh_indr_delay_unref_op_done(struct rnh_t *nh)
{
	// The reference about to be dropped must still exist; a count of 0 here means that somebody
	// released it twice, and going on would corrupt the count.
	if (nh->rnh_refcnt < 1)
		panic("Assertion %s (file %s, line %d) failed!", "refcnt >= 1", __FILE__, __LINE__);
	rt_nh_unref(nh);
}

void rt_irb_change_rt_deref_oldnh(struct rtentry *rt, struct rnh_t *old)
{
	// The change is announced before the old next hop is released, and callers have already stored
	// the new one in the route, so whoever handles the report sees the new state while the old
	// next hop still exists. Type 1 is reported for every route, types 2 and 0 depend on the
	// route's flags.
	report_change(rt, 1);
	if (rt->rt_flags & RTF_PFE)
		report_change(rt, 2);
	if (rt->rt_flags & 0x1000000u)
		report_change(rt, 0);
	// A route that had no forwarding next hop before has nothing to release, but its change has
	// been reported above all the same.
	if (old == nullptr)
		return;
	// The routing socket keeps its own hold until every peer has read
	// the change; the route's goes now.
	if (rt_irb_delay_unref_hook != nullptr)
		rt_irb_delay_unref_hook(rt, old);
	rnh_indr_delay_unref_op_done(old);
}

// ---- Acknowledgement lists and the flight list ----

uint32_t rt_irb_mcrt_count(const struct rnh_t *indr)
{
	uint32_t n = 0;
	struct rt_irb_mcrt **h = mcrt_head(const_cast<struct rnh_t *>(indr));
	for (struct rt_irb_mcrt *e = h != nullptr ? *h : nullptr; e != nullptr; e = e->next)
		n++;
	return n;
}

uint32_t rt_irb_flight_count(void)
{
	uint32_t n = 0;
	for (struct irb_flight *f = indr_flight_list; f != nullptr; f = f->next)
		n++;
	return n;
}

void indr_ack_enqueue_in_flight(struct rnh_t *indr, int enqueue)
{
	// Other next hops carry no acknowledgement list that would need replaying, so both directions
	// are a no-op for them.
	if (!rnh_is_indr_multirt(indr))
		return;
	IRB_DEBUG("%s: nh_idx = %d, refcnt = %d, enqueue = %d\n", "indr_ack_enqueue_in_flight", (int)indr->rnh_index,
	    (int)indr->rnh_refcnt, enqueue);
	if (enqueue) {
		// The allocation does not sleep and may fail. The next hop is then logged and left off the
		// list, and rt_irb_ack_in_flight will not see it; the routes stay on its acknowledgement
		// list.
		auto *f = static_cast<struct irb_flight *>(malloc(sizeof(struct irb_flight), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
		if (f == nullptr) {
			log(LOG_ERR, "%s: can not allocate mem for nh (%d)\n", "indr_ack_enqueue_in_flight", (int)indr->rnh_index);
			return;
		}
		f->indr = indr;
		f->next = indr_flight_list;
		f->prevp = &indr_flight_list;
		if (f->next != nullptr)
			f->next->prevp = &f->next;
		indr_flight_list = f;
		return;
	}
	for (struct irb_flight *f = indr_flight_list; f != nullptr; f = f->next) {
		if (f->indr == indr) {
			flight_remove(f);
			return;
		}
	}
}

// Enters (reg != 0) or removes a route on the next hop's list of routes waiting for its
// acknowledgement. Entering takes no reference on the next hop, and removing the last route can
// release it, so callers must clear or replace their own pointer first and not use the next hop
// afterwards.
int rt_irb_indr_set_mcrt(struct rnh_t *indr, struct rtentry *rt, int reg)
{
	// Success without an entry: expand_add_replica and change_replica rely on this 0 to store a
	// next hop in rt_nhiflist that needs no acknowledgement, such as an interface list.
	if (!rnh_is_indr_multirt(indr))
		return 0;
	IRB_DEBUG("%s: nh_idx = %d, refcnt = %d, mcrt = %p, register = %d\n", "rt_irb_indr_set_mcrt",
	    (int)indr->rnh_index, (int)indr->rnh_refcnt, (void *)rt, reg);
	struct rt_irb_mcrt **head = mcrt_head(indr);
	if (reg) {
		auto *e = static_cast<struct rt_irb_mcrt *>(malloc(sizeof(struct rt_irb_mcrt), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
		if (e == nullptr)
			return ENOMEM;
		// The test for an empty list has to come before the new entry is linked, since afterwards
		// the head is set and the first waiting route could no longer be told from later ones.
		if (rnh_is_replicated() && *head == nullptr)
			indr_ack_enqueue_in_flight(indr, 1);
		e->rt = rt;
		e->next = *head;
		e->prevp = head;
		if (e->next != nullptr)
			e->next->prevp = &e->next;
		*head = e;
		return 0;
	}
	struct rt_irb_mcrt *e = *head;
	while (e != nullptr && e->rt != rt)
		e = e->next;
	// The route was not waiting here. That contradicts the caller's view, so the consistency check
	// gets the chance to log the state, but the removal still reports success.
	if (e == nullptr) {
		rt_irb_check_indr_mcrt(rt);
		return 0;
	}
	mcrt_remove(e);
	if (*head != nullptr)
		return 0;
	// The last waiting route has gone. A replica takes the next hop off the flight list. Elsewhere
	// a count of 1 means that no route forwards through it, so the kernel's hold goes too; with a
	// count of 2 or more it stays, and the kernel's hold with it.
	if (rnh_is_replicated()) {
		indr_ack_enqueue_in_flight(indr, 0);
	} else if (indr->rnh_refcnt == 1) {
		// No route waits for it any more: only the kernel's own hold is left.
		indr->rnh_kflags &= ~RNHKF_KERNEL_ALLOC;
		rnh_ref_drop(indr);
	}
	return 0;
}

void rt_irb_indr_ack(struct rnh_t *indr)
{
	if (indr == nullptr)
		return;
	IRB_DEBUG("%s: nh index %d acked.\n", "rt_irb_indr_ack", (int)indr->rnh_index);
	// The expectation is cleared on a replica as well, although the routes are not moved there.
	// After a switchover rt_irb_ack_in_flight reads this flag to tell which next hops had already
	// been acknowledged.
	set_indr_exp_ack(indr, 0);
	if (rnh_is_replicated())
		return;
	struct rt_irb_mcrt **head = mcrt_head(indr);
	if (head == nullptr)
		return;
	// Decides which slot of the route receives the next hop: rt_nhiflist over a multicast next
	// hop, rt_fwdnh over a composite. It is a property of the next hop, so it is read once for all
	// routes on the list.
	bool mnh = over_mnh(indr);
	// Each route waiting on it switches over; rnh_ref_take masks
	// interrupts for the packet paths that read the count.
	while (struct rt_irb_mcrt *e = *head) {
		struct rtentry *rt = e->rt;
		// The entry is taken off before the route is changed, and the loop reads the head afresh
		// each time, so it ends when the list is empty.
		mcrt_remove(e);
		IRB_DEBUG("%s: nh index %d acked. mcast route = %p\n", "rt_irb_indr_ack", (int)indr->rnh_index, (void *)rt);
		// The route's new reference is taken before the old next hop is released. For a
		// kernel-made next hop that nobody else uses, the count goes from 1 to 2 here, the
		// kernel's hold plus this route's.
		rnh_ref_take(indr);
		struct rnh_t *old;
		if (mnh) {
			old = rt->rt_nhiflist;
			rt->rt_nhiflist = indr;
			rt->rt_fwdnh = nullptr;
		} else {
			// Normal end of the wait: the parked next hop moves from rt_nhiflist to rt_fwdnh, and
			// the next hop that carried the traffic meanwhile is handed to the delayed release.
			old = rt->rt_fwdnh;
			rt->rt_fwdnh = indr;
			rt->rt_nhiflist = nullptr;
		}
		rt_irb_change_rt_deref_oldnh(rt, old);
	}
}

// Replays acknowledgements after a switchover. It has to run once rnh_is_replicated() is false,
// because rt_irb_indr_ack moves no routes before that, and the flight entries are used up here in
// either case.
void rt_irb_ack_in_flight(void)
{
	while (struct irb_flight *f = indr_flight_list) {
		struct rnh_t *indr = f->indr;
		// Unlinked before any check, so that a bad entry cannot keep the loop on the same head.
		flight_remove(f);
		if (!rnh_is_indr_multirt(indr)) {
			log(LOG_ERR, "%s: nh(%p) index(%d), type (%d) Wrong nh on flight list\n", "rt_irb_ack_in_flight",
			    (void *)indr, (int)idx(indr), indr != nullptr ? (int)indr->rnh_type : 0);
			continue;
		}
		IRB_DEBUG("%s: nh_idx = %d, refcnt = %d, need ack = %d\n", "rt_irb_ack_in_flight", (int)indr->rnh_index,
		    (int)indr->rnh_refcnt, (int)is_indr_need_ack(indr));
		// A next hop that still expects its acknowledgement keeps its waiting routes; they switch
		// when rt_irb_indr_ack is called for it later.
		if (!is_indr_need_ack(indr))
			rt_irb_indr_ack(indr);
	}
}

// Cuts the ties between a next hop that is going away and the routes on its list: the route's slot
// is cleared and the entry freed. No reference is dropped for the routes, because waiting did not
// take one.
void rt_irb_mcrt_info_free(struct rnh_t *indr)
{
	struct rt_irb_mcrt **head = mcrt_head(indr);
	if (head == nullptr)
		return;
	bool mnh = over_mnh(indr);
	while (struct rt_irb_mcrt *e = *head) {
		IRB_DEBUG("%s: mcrt = %p, rnh index = %d\n", "rt_irb_mcrt_info_free", (void *)e->rt, (int)indr->rnh_index);
		if (mnh)
			e->rt->rt_fwdnh = nullptr;
		else
			e->rt->rt_nhiflist = nullptr;
		mcrt_remove(e);
	}
	// A freed next hop may not stay in the flight list.
	for (struct irb_flight *f = indr_flight_list; f != nullptr; f = f->next) {
		if (f->indr == indr) {
			flight_remove(f);
			// One match is enough, as a next hop is put in the flight list only when its
			// acknowledgement list turns from empty to non-empty.
			break;
		}
	}
}

// ---- Consistency check and dump ----

int rt_irb_check_indr_mcrt(struct rtentry *rt)
{
	const char *who = "rt_irb_check_indr_mcrt";
	if (rt == nullptr) {
		log(LOG_CRIT, "%s: %s\n", who, "Route is null");
		return EINVAL;
	}
	struct rnh_t *l = rt->rt_nhiflist;
	if (l == nullptr) {
		log(LOG_CRIT, "%s: %s\n", who, "Indirect iflist nexthop is NULL");
		return EINVAL;
	}
	// The list is read through rt_nhiflist below, so the type is settled first. These early
	// failures return without a dump or panic; debug_irb_rt_panic applies only to an empty list or
	// a missing entry.
	if (!is_indr_comp(l)) {
		log(LOG_CRIT, "%s: Iflist nexthop (idx=%u, type=%u) is not an indirect composite\n", who, l->rnh_index,
		    (unsigned)l->rnh_type);
		return EINVAL;
	}
	IRB_DEBUG("%s: nh(idx=%u), mcrt = %p pfx[0x%x, 0x%x] pfx len = %u\n", who, l->rnh_index, (void *)rt,
	    pfx_word(rt, 0), pfx_word(rt, 1), (unsigned)rt->rt_plen);
	struct rt_irb_mcrt *e = *mcrt_head(l);
	if (e == nullptr) {
		log(LOG_CRIT,
		    "%s: Inconsistent state!!! Multicast route ack list for indirect nh (idx=%u) is empty. Route %p "
		    "(pfx[0x%x, 0x%x] pfx len = %u) is in a bad state.\n",
		    who, l->rnh_index, (void *)rt, pfx_word(rt, 0), pfx_word(rt, 1), (unsigned)rt->rt_plen);
	} else {
		while (e != nullptr && e->rt != rt)
			e = e->next;
		if (e != nullptr)
			return 0;
		log(LOG_CRIT,
		    "%s: Inconsistent state!!! Multicast route %p (pfx[0x%x, 0x%x] pfx len = %u) is missing from the ack "
		    "list of indirect nh (idx=%u) \n",
		    who, (void *)rt, pfx_word(rt, 0), pfx_word(rt, 1), (unsigned)rt->rt_plen, l->rnh_index);
	}
	rt_irb_dump_indr_mcrt_info(rt, LOG_CRIT);
	if (debug_irb_rt_panic)
		panic("%s Multicast route %p is in inconsistent state", who, (void *)rt);
	return EINVAL;
}

namespace {

int show_member(struct rnh_t *nh, void *arg)
{
	int level = *static_cast<int *>(arg);
	// Indirect and composite next hops are mere containers in the walk, so only the members inside
	// them are printed.
	if (nh->rnh_type != RNH_INDR && nh->rnh_type != RNH_COMPOSITE)
		log(level, "  nh (idx=%u, type=%u)\n", nh->rnh_index, (unsigned)nh->rnh_type);
	return 0;
}

void dump_fwd(const char *what, struct rnh_t *nh, int level, bool none_is_no_downstream)
{
	// The caller passes null when it has already written a label of its own, as for rt_nhiflist.
	if (what != nullptr)
		log(level, "%s (idx=%u) ", what, idx(nh));
	struct rnh_t *f = rnhindr_get_fwdnh(nh);
	struct rnh_mc_comp_part *m = rnh_mc_comp_of(f);
	if (f == nullptr) {
		log(level, none_is_no_downstream ? "fwd nh is NULL; no downstream interface\n" : "fwd nh is NULL\n");
		return;
	}
	log(level, "fwd nh (idx=%u) ack exp 0x%x\n", f->rnh_index, m != nullptr ? (unsigned)m->state : 0u);
	if (rnh_traverse(nh, &level, show_member) != 0)
		log(level, "No downstream interface\n");
}

} // namespace

void rt_irb_dump_indr_mcrt_info(struct rtentry *rt, int level)
{
	const char *who = "rt_irb_dump_indr_mcrt_info";
	if (rt == nullptr) {
		log(LOG_ERR, "%s: Multicast route is NULL\n", who);
		return;
	}
	struct rnh_t *nh = rt->rt_nh;
	// Only rt_nh decides whether anything is dumped. A route over a multicast next hop ends here
	// with an error line, even if its other two slots are filled.
	if (!is_indr_comp(nh)) {
		log(LOG_ERR, "%s: Nexthop (idx=%u, type=%u) is not an indirect composite\n", who, idx(nh),
		    nh != nullptr ? (unsigned)nh->rnh_type : 0u);
		return;
	}
	// Routes carry no upstream unit in this kernel.
	log(level, "%s: Upstream interface is NULL\n", who);
	log(level, "%s: Downstream nexthops/interfaces\n", who);
	log(level, "%s: Forwarding Nexthop (added by rtpd):\n", who);
	dump_fwd("rt_nh", nh, level, false);
	if (rt->rt_nhiflist != nullptr) {
		log(level, "%s: rt_nhiflist (idx=%u) ", who, rt->rt_nhiflist->rnh_index);
		dump_fwd(nullptr, rt->rt_nhiflist, level, false);
	} else {
		log(level, "%s: rt_nhiflist is NULL\n", who);
	}
	log(level, "%s: Forwarding Nexthop (added by kernel):\n", who);
	if (rt->rt_fwdnh != nullptr)
		dump_fwd("rt_fwdnh", rt->rt_fwdnh, level, true);
	else
		log(level, "%s: rt_fwdnh is NULL\n", who);
}

// ---- Bridge composites ----

int get_irb_bridge_comp_nh(uint16_t, struct rtentry *rt, struct rnh_t *member, uint32_t *out, bool *found)
{
	*found = false;
	struct iff_t *iff = member->rnh_iff;
	// expand_add drops a member from the new list on an error such as this one. A return of 0 with
	// *found false is different: the member stays and is paired with the discard next hop.
	if (iff == nullptr)
		return EINVAL;
	struct ifl_t *ifl = iff->iff_ifl;
	if (!ifl_is_irb(ifl))
		return 0;
	if (iff->iff_af != AF_INET && iff->iff_af != AF_INET6) {
		log(LOG_ERR, "%s: Unsupported af; af %d, ifl %s.%d, l3_nh %d\n", "get_irb_bridge_comp_nh", (int)iff->iff_af,
		    ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "unknown", (int)ifl->ifl_subunit,
		    (int)member->rnh_index);
		return EAFNOSUPPORT;
	}
	uint16_t tid = irb_ifl_get_table(ifl);
	uint16_t bd = irb_ifl_get_bd(ifl);
	// An IRB unit not yet tied to a bridge table or domain is no error. The member stays unpaired,
	// and rt_expand_bridge can fill in its half when a matching bridge route is added.
	if (tid == RTB_ID_NONE || bd == IRB_BD_NONE)
		return 0;
	struct rtb *brtb = rt_table_get(iff->iff_af, tid);
	// The length limit keeps the copy below within the 16 bytes that the key reserves for the
	// prefix.
	if (brtb == nullptr || rt->rt_plen > 128)
		return 0;
	// Key: bridge domain, 1, two zero bytes, then the group's prefix.
	uint8_t key[6 + 16] = {};
	key[0] = (uint8_t)(bd >> 8);
	key[1] = (uint8_t)bd;
	key[3] = 1;
	memcpy(key + 6, rt->rt_prefix, rt->rt_plen / 8u);
	struct rtentry *brt = brtb->rtb_ops->rn_match(brtb, RN_MATCH_FWD, (uint16_t)(rt->rt_plen + 48), key, RN_NO_OWNER);
	if (brt == nullptr || brt->rt_nh == nullptr)
		return 0;
	// The match may return a less specific bridge route; what counts is that its next hop is
	// multicast or the empty multicast one. A route with another kind of next hop is treated as if
	// there were none.
	if (!rnh_is_indr_multirt(brt->rt_nh) && brt->rt_nh->rnh_type != RNH_MCAST_EMPTY)
		return 0;
	*found = true;
	*out = brt->rt_nh->rnh_index;
	IRB_DEBUG("%s: [%d: %s.%d], rt = %p, nh_index = %d\n", "get_irb_bridge_comp_nh", (int)brtb->rtb_af,
	    brtb->rtb_name, (int)brtb->rtb_id, (void *)brt, (int)*out);
	return 0;
}

// ---- The kernel-made forwarding next hop ----

struct rnh_t *rt_comp_get_new_fwdnh(struct rtb *rtb, struct rtentry *rt, int *err, bool paired, uint8_t subtype,
    const uint32_t *list, uint32_t n)
{
	const char *who = "rt_alloc_new_indr_comp";
	*err = 0;
	struct rnh_t *rnh = rt->rt_nh;
	// Some next hops carry no family; the table's is used then, both for the lookup and for the
	// new next hop.
	uint8_t af = rnh->rnh_af != 0 ? rnh->rnh_af : rtb->rtb_af;
	uint16_t fn = NHC_FUNC_MCAST;
	// An empty list has no composite to search for and goes straight to the creation of an
	// indirect next hop over the empty multicast one.
	if (n != 0 && (af == AF_INET || af == AF_INET6)) {
		struct rnh_comp_parms p = {};
		p.func = &fn;
		p.nh_ids = list;
		p.num_nhs = n;
		p.has_nh_list = true;
		if (struct rnh_t *c = rnh_mc_comp_get(af, &p)) {
			bool rebuild = false;
			const struct hw_token_procs_t *hp = hw_token_procs;
			if (hp != nullptr && hp->fmgrp_changing != nullptr) {
				int changed = 0;
				int e = hp->fmgrp_changing(rt, c, &changed);
				struct rnh_t *cur = rt->rt_nhiflist != nullptr ? rt->rt_nhiflist : rt->rt_fwdnh;
				if (e != 0)
					log(LOG_ERR, "%s: fmgrp changing err %d for rnh %u\n", "rt_locate_inh_from_comp_tlv", e,
					    idx(rnhindr_get_fwdnh(cur)));
				else if (changed) {
					// The hardware reports that the group behind this composite is changing.
					// Taking it out of the hash keeps later lookups from finding it, and a new
					// next hop is made below. If the query itself fails, the existing one is used.
					rnh_mc_delete_cnh_hnode(c);
					rebuild = true;
				}
			}
			if (!rebuild) {
				// A reused next hop keeps its acknowledgement state: if it is still
				// unacknowledged, the route joins those already waiting, otherwise it can forward
				// through it at once. A composite without an indirect next hop falls through to
				// creation.
				if (struct rnh_t *i = rnh_mc_comp_get_indr_nh(c)) {
					IRB_DEBUG("%s: new_fwd_nh = %d\n", "rt_comp_get_new_fwdnh", (int)i->rnh_index);
					return i;
				}
			}
		}
	}
	// Next hops are created on the master alone. A replica takes its indexes through
	// expand_add_replica and change_replica and must not get this far.
	if (rnh_is_replicated())
		panic("Assertion %s (file %s, line %d) failed!", "!IS_REPLICATED()", __FILE__, __LINE__);
	struct rnh_msg_item items[2];
	memset(items, 0, sizeof(items));
	items[0].id = NHC_ITEM_FUNC;
	items[0].value = NHC_FUNC_MCAST;
	items[1].id = NHC_ITEM_NH_LIST;
	items[1].data = list;
	items[1].aux = n;
	// Length in bytes, 4 for each index: a list of 6 indexes gives 24.
	items[1].len = n * 4;
	struct rnh_msg msg = {rnh->rnh_lr_id, 0, (uint8_t)(n != 0 ? 2 : 0), n != 0 ? items : nullptr};
	struct rnh_t *out = nullptr;
	struct rnh_req_t req;
	memset(&req, 0, sizeof(req));
	req.rnh_req_op = RNH_OP_ADD;
	req.rnh_req_type = RNH_INDR;
	req.rnh_req_af = af;
	req.rnh_req_rtb_index = rtb->rtb_id;
	req.rnh_req_ifl_index = rnh->rnh_iff != nullptr && rnh->rnh_iff->iff_ifl != nullptr ? rnh->rnh_iff->iff_ifl->ifl_index
	                                                                                     : null_ifl_idx;
	req.rnh_req_flags = rnh->rnh_flags;
	// With n == 0 the message carries no items and the indirect next hop points at the empty
	// multicast one, which has no members to describe.
	req.rnh_req_fwd_type = n != 0 ? RNH_COMPOSITE : RNH_MCAST_EMPTY;
	if (n != 0)
		req.rnh_req_uflags |= RNHUF_IRB_COMP;
	req.rnh_req_subtype = subtype;
	if (paired) {
		req.rnh_req_adder = 1;   // made inside the kernel: its kernel flags apply
		req.rnh_req_kflags = RNHKF_COMP_PAIRED;
	}
	// The engines that take the route's own next hop take this one too.
	req.rnh_req_pfe = rnh->rnh_pfe != 0 ? 1 : 0;
	req.rnh_req_msg = &msg;
	req.rnh_req_result = &out;
	int e = rnhindr_request(&req, nullptr);
	*err = e;
	if (e != 0) {
		log(LOG_ERR, "%s: indirect nexthop creation failed\n", who);
		out = nullptr;
	}
	if (out == nullptr) {
		log(LOG_ERR, "%s: can't get indirect nexthop\n", who);
		return nullptr;
	}
	// Marks the reference from creation as the kernel's own. It is given back when the last
	// waiting route leaves, when expand_add finds no user, or through
	// rnh_chk_unref_kernel_alloc_nh; each of them clears the flag so that it is dropped once.
	out->rnh_kflags |= RNHKF_KERNEL_ALLOC | (rnh->rnh_kflags & RNHKF_PFE_INTEREST);
	// From here on the next hop counts as unacknowledged, which makes install_fwdnh and
	// rt_expand_comp_change park it instead of using it right away. The empty multicast next hop
	// fails the test and is usable at once.
	if (rnh_is_indr_multirt(out))
		set_indr_exp_ack(out, 1);
	IRB_DEBUG("%s: new_fwd_nh = %d\n", "rt_comp_get_new_fwdnh", (int)out->rnh_index);
	return out;
}

// ---- Expansion ----

namespace {

// Gives a newly added route its forwarding next hop f, which may be null, and takes over from the
// route it replaces. A reference is either moved from old_rt, whose slot is then cleared, or newly
// taken; whatever old_rt still holds afterwards remains its own to release.
void install_fwdnh(struct rtentry *rt, struct rtentry *old_rt, struct rnh_t *f)
{
	struct rnh_t *oldf = old_rt != nullptr ? old_rt->rt_fwdnh : nullptr;
	// An RPF interface list keeps its slot: the route forwards at once.
	bool rpf = rt->rt_nhiflist != nullptr && rt->rt_nhiflist->rnh_type == RNH_IFLIST;
	// Waiting makes sense only with something to forward through meanwhile. Without an old
	// forwarding next hop, an unacknowledged f is used immediately, since holding it back would
	// leave the route with none.
	if (f == nullptr || !is_indr_need_ack(f) || oldf == nullptr || rpf) {
		if (!rpf)
			rt->rt_nhiflist = nullptr;
		// Same next hop in the old and the new route: clearing the old slot hands its reference
		// over, so the count does not change.
		if (f != nullptr && f == oldf)
			old_rt->rt_fwdnh = nullptr;   // the reference moves
		else if (f != nullptr)
			rnh_ref_take(f);
		rt->rt_fwdnh = f;
	} else {
		// Forward through the old one until the new one is acknowledged.
		if (oldf != f && rt_irb_indr_set_mcrt(f, rt, 1) == 0)
			rt->rt_nhiflist = f;
		// The old next hop and its reference move to the new route, and rt_nhiflist names the one
		// being waited for. If the entry could not be allocated, the route simply stays on the old
		// next hop.
		rt->rt_fwdnh = oldf;
		old_rt->rt_fwdnh = nullptr;
	}
	IRB_DEBUG("%s:l3_rt = %p, nh %d: fwdnh= %d: nhiflist %d\n", "rt_expand_comp_add", (void *)rt, (int)idx(rt->rt_nh),
	    (int)idx(rt->rt_fwdnh), (int)idx(rt->rt_nhiflist));
}

void log_list(const char *title, const uint32_t *l, uint32_t n)
{
	if (!debug_rnh_comp)
		return;
	log(LOG_DEBUG, "%s", title);
	for (uint32_t i = 0; i < n; i++)
		log(LOG_DEBUG, "%u, ", l[i]);
	log(LOG_DEBUG, "\n");
}

int expand_add_replica(struct rtentry *rt, uint32_t fwd_index, struct rtentry *old_rt, uint32_t iflist_index)
{
	const char *who = "rt_expand_comp_add_rep";
	IRB_DEBUG("%s: l3_rt = %p, nh= %d, fwd_nh = %d,iflist = %d\n", who, (void *)rt, (int)idx(rt->rt_nh),
	    (int)fwd_index, (int)iflist_index);
	if (old_rt != nullptr)
		IRB_DEBUG("%s: old_rt = %p, nh= %d, fwd_nh = %d,iflist = %d\n", who, (void *)old_rt,
		    (int)idx(old_rt->rt_nh), (int)idx(old_rt->rt_fwdnh), (int)idx(old_rt->rt_nhiflist));
	struct rnh_t *f, *l;
	if (int e = replica_nhs(who, fwd_index, iflist_index, &f, &l); e != 0)
		return e;
	if (f != nullptr) {
		// The master has already put this next hop in use as the forwarding one, so no
		// acknowledgement is expected for it here.
		set_indr_exp_ack(f, 0);
		if (old_rt != nullptr && old_rt->rt_fwdnh == f)
			old_rt->rt_fwdnh = nullptr;
		else
			rnh_ref_take(f);
		rt->rt_fwdnh = f;
	}
	// Entering the route also puts the next hop on the flight list if it is the first to wait,
	// which is what lets a later switchover finish the change.
	if (l != nullptr && rt_irb_indr_set_mcrt(l, rt, 1) == 0)
		rt->rt_nhiflist = l;
	IRB_DEBUG("%s:l3_rt = %p, nh %d: fwdnh= %d: nhiflist %d\n", who, (void *)rt, (int)idx(rt->rt_nh),
	    (int)idx(rt->rt_fwdnh), (int)idx(rt->rt_nhiflist));
	return 0;
}

// The expansion of the route's outgoing next hops at add (master).
int expand_add(struct rtb *rtb, struct rtentry *rt, struct rtentry *old_rt)
{
	const struct hw_token_procs_t *hp = hw_token_procs;
	struct rnh_t *f = nullptr;
	if (hp != nullptr && hp->irb_extra_nhs) {
		// The platform names the extra next hops later.
		install_fwdnh(rt, old_rt, old_rt != nullptr ? old_rt->rt_fwdnh : nullptr);
		return 0;
	}
	bool upstream = hp != nullptr && hp->irb_vlan_iif_nhs;
	const uint32_t *old_ids = nullptr;
	uint32_t n = 0;
	uint8_t subtype = 0;
	if (rt->rt_nh->rnh_type == RNH_MCAST_EMPTY) {
		// Routes carry no upstream unit here: nothing to expand.
		install_fwdnh(rt, old_rt, nullptr);
		return 0;
	}
	struct rnh_t *fin = final_nh(rt->rt_nh);
	if (fin == nullptr || (fin->rnh_type != RNH_COMPOSITE && fin->rnh_type != RNH_MULTIRT)) {
		log(LOG_ERR, "%s: final nh %u of kind %d is not multicast\n", "rt_expand_l3_to_l2_cnh", idx(fin),
		    fin != nullptr ? (int)fin->rnh_type : -1);
		return EINVAL;
	}
	// The next hop asks not to be expanded. The route's slots are left alone, and the route
	// forwards through rt_nh.
	if (fin->rnh_uflags & RNHUF_NO_IRB_EXPAND)
		return 0;
	const struct rnh_comp_block *ol = final_list(fin);
	if (ol != nullptr) {
		old_ids = rnh_comp_ids(ol);
		n = ol->count;
	}
	if (fin->rnh_type == RNH_COMPOSITE)
		subtype = rnh_comp_get_nhsubtype(fin);
	if (ol == nullptr && !upstream) {
		// A multicast next hop without its composite: it forwards as it is.
		IRB_DEBUG("%s: no component list for nh %u\n", "rt_expand_l3_to_l2_cnh", idx(fin));
		install_fwdnh(rt, old_rt, nullptr);
		return 0;
	}
	struct rnh_t *discard = nullptr;
	// The discard next hop is the partner of every member without a bridge next hop; without it no
	// paired list can be built.
	if (rt_table_getnh(rtb, RNH_DISCARD, &discard) != 0 || discard == nullptr) {
		install_fwdnh(rt, old_rt, nullptr);
		return 0;
	}
	uint32_t total = n + (upstream ? 1u : 0u);
	bool paired = upstream;
	// Room for two halves of total entries each, second starting at first + total. The 4 extra
	// bytes keep the size above zero when the list is empty.
	auto *first = static_cast<uint32_t *>(malloc(2 * total * sizeof(uint32_t) + 4, M_TEMP, M_WAITOK | M_ZERO));
	uint32_t *second = first + total;
	uint32_t kept = 0;
	bool abandon = false;
	for (uint32_t i = 0; i < n && !abandon; i++) {
		struct rnh_t *m = rnh_lookup_check(old_ids[i]);
		// A member that no longer resolves ends the expansion: a list built without it would
		// silently lose a receiver.
		if (m == nullptr) {
			abandon = true;
			break;
		}
		// Discard members lead nowhere and are left out. That alone makes kept differ from total,
		// so the shorter list is installed even if no member was paired.
		if (m->rnh_type == RNH_DISCARD)
			continue;
		uint32_t b = 0;
		bool found = false;
		int e = rt_irb_bridge_comp_hook != nullptr ? rt_irb_bridge_comp_hook(rtb->rtb_id, rt, m, &b, &found)
		                                           : EOPNOTSUPP;
		if (e == EOPNOTSUPP) {
			abandon = true;
			break;
		}
		if (e != 0)
			continue;
		// Example with discard index 7: member 10 has bridge next hop 50 and member 11 has none.
		// Then first is {10, 11} and second is {50, 7}, and because one partner was found the list
		// becomes paired.
		first[kept] = old_ids[i];
		second[kept] = found ? b : discard->rnh_index;
		if (found)
			paired = true;
		kept++;
	}
	if (abandon) {
		free(first, M_TEMP);
		// The route keeps forwarding as it did.
		install_fwdnh(rt, old_rt, old_rt != nullptr ? old_rt->rt_fwdnh : nullptr);
		return 0;
	}
	if (upstream) {
		// Routes carry no upstream unit here: its entry is the discard next hop.
		first[kept] = discard->rnh_index;
		second[kept] = discard->rnh_index;
		kept++;
	}
	// If all members were kept and none has a partner, the new list would equal the old one. The
	// route then needs no forwarding next hop of its own and uses rt_nh.
	bool changed = kept != total || paired;
	uint32_t count = kept;
	if (kept != 0 && paired) {
		// Closes the gap between the halves when members were dropped. With total 4 and kept 3 the
		// second half moves from positions 4..6 to 3..5; the ranges overlap, hence memmove. The
		// result has 2 * 3 = 6 entries.
		memmove(first + kept, second, kept * sizeof(uint32_t));
		count = 2 * kept;
	}
	IRB_DEBUG("%s: changed = %d, num_nhs = %d, paired = %d\n", "rt_expand_l3_to_l2_cnh", (int)changed, (int)count,
	    (int)paired);
	log_list("Old_list: ", old_ids, n);
	if (kept == 0 || !changed) {
		free(first, M_TEMP);
		install_fwdnh(rt, old_rt, nullptr);
		return 0;
	}
	log_list("New_list: ", first, count);
	int err = 0;
	f = rt_comp_get_new_fwdnh(rtb, rt, &err, paired, subtype, first, count);
	free(first, M_TEMP);
	if (f == nullptr)
		return 0;
	IRB_DEBUG("%s: new = %d, fwd_nh's [new = %d, old = %d]\n", "rt_expand_l3_to_l2_cnh", 1, (int)f->rnh_index,
	    (int)idx(old_rt != nullptr ? old_rt->rt_fwdnh : nullptr));
	install_fwdnh(rt, old_rt, f);
	// After parking, the route must be on the new next hop's acknowledgement list; this catches a
	// mismatch while the cause is still near.
	if (rt->rt_nhiflist != nullptr && rt->rt_nhiflist->rnh_type != RNH_IFLIST)
		rt_irb_check_indr_mcrt(rt);
	// A new indirect next hop no route took stays only while a route waits.
	if (f->rnh_refcnt == 1 && rt_irb_mcrt_count(f) == 0 && (f->rnh_kflags & RNHKF_KERNEL_ALLOC)) {
		f->rnh_kflags &= ~RNHKF_KERNEL_ALLOC;
		rnh_ref_drop(f);
	}
	return 0;
}

int expand_delete(struct rtb *rtb, struct rtentry *rt)
{
	// A deleted bridge route has no expansion of its own; it is the layer-3 route over the same
	// bridge domain that loses its bridge partner.
	if (rtb_is_bridge(rtb)) {
		if (!rnh_is_replicated())
			rt_expand_bridge(RNH_OP_DELETE, rtb, rt);
		return 0;
	}
	IRB_DEBUG("%s: rt = %p, nh %d: fwdnh= %d: nhiflist %d\n", "rt_expand_comp_delete", (void *)rt, (int)idx(rt->rt_nh),
	    (int)idx(rt->rt_fwdnh), (int)idx(rt->rt_nhiflist));
	if (struct rnh_t *f = rt->rt_fwdnh) {
		// The slot is emptied before the reference goes, so the route does not point at a next hop
		// that may be released.
		rt->rt_fwdnh = nullptr;
		rt_nh_unref(f);
	}
	// An interface list in this slot is not a parked next hop and stays. Otherwise the route
	// leaves the acknowledgement list, which can release the next hop, so the slot is cleared
	// first.
	if (struct rnh_t *l = rt->rt_nhiflist; l != nullptr && l->rnh_type != RNH_IFLIST) {
		rt->rt_nhiflist = nullptr;
		rt_irb_indr_set_mcrt(l, rt, 0);
	}
	return 0;
}

} // namespace

int rt_expand_comp_oif(int op, struct rtb *rtb, struct rtentry *rt, uint32_t fwd_index, uint8_t kind,
    const struct rt_irb_extra *extra, struct rtentry *old_rt, uint32_t iflist_index)
{
	// Other address families and missing arguments are accepted and ignored, so callers need not
	// sort out which routes can be expanded.
	if (rtb == nullptr || rt == nullptr || (rtb->rtb_af != AF_INET && rtb->rtb_af != AF_INET6))
		return 0;
	switch (op) {
	case RNH_OP_ADD:
		if (rtb_is_bridge(rtb)) {
			// The outcome for the layer-3 route is not passed on: adding the bridge route succeeds
			// either way. A replica skips this, since it is given the resulting indexes for the
			// layer-3 route.
			if (!rnh_is_replicated())
				rt_expand_bridge(RNH_OP_ADD, rtb, rt);
			return 0;
		}
		IRB_DEBUG("%s: [%d: %s.%d] rt = %p, nh index = %d\n", "rt_expand_comp_add", (int)rtb->rtb_af, rtb->rtb_name,
		    (int)rtb->rtb_id, (void *)rt, (int)idx(rt->rt_nh));
		if (rnh_is_replicated())
			return expand_add_replica(rt, fwd_index, old_rt, iflist_index);
		return expand_add(rtb, rt, old_rt);
	case RNH_OP_CHANGE:
		return rt_expand_comp_change(rtb, rt, fwd_index, kind, extra, iflist_index);
	case RNH_OP_DELETE:
		return expand_delete(rtb, rt);
	default:
		return EINVAL;
	}
}

// ---- Re-expansion ----

namespace {

// The first member of a list whose family lies on the unit, else -1.
int member_on_unit(const uint32_t *ids, uint32_t n, uint32_t ifl)
{
	for (uint32_t i = 0; i < n; i++) {
		struct rnh_t *m = rnh_lookup_check(ids[i]);
		if (m != nullptr && m->rnh_iff != nullptr && m->rnh_iff->iff_ifl != nullptr &&
		    m->rnh_iff->iff_ifl->ifl_index == ifl)
			return (int)i;
	}
	return -1;
}

int change_replica(struct rtentry *rt, uint32_t fwd_index, uint32_t iflist_index)
{
	const char *who = "rt_expand_comp_change_rep";
	IRB_DEBUG("%s:l3_rt = %p, nh %d: fwdnh= %d: nhiflist %d, new_fwdnh = %d, new_iflist = %d\n", who, (void *)rt,
	    (int)idx(rt->rt_nh), (int)idx(rt->rt_fwdnh), (int)idx(rt->rt_nhiflist), (int)fwd_index, (int)iflist_index);
	struct rnh_t *f, *l;
	if (int e = replica_nhs(who, fwd_index, iflist_index, &f, &l); e != 0)
		return e;
	// Index 0 or the index already in use leaves the slot alone, so a repeated message neither
	// takes a second reference nor reports a change.
	if (f != nullptr && f != rt->rt_fwdnh) {
		struct rnh_t *old = rt->rt_fwdnh;
		rnh_ref_take(f);
		rt->rt_fwdnh = f;
		rt_irb_change_rt_deref_oldnh(rt, old);
	}
	if (l != nullptr && l != rt->rt_nhiflist) {
		// The route leaves the old list before it joins the new one. If joining fails, the slot is
		// set to null, so that it does not name a next hop the route is not waiting for.
		if (rt->rt_nhiflist != nullptr)
			rt_irb_indr_set_mcrt(rt->rt_nhiflist, rt, 0);
		rt->rt_nhiflist = rt_irb_indr_set_mcrt(l, rt, 1) == 0 ? l : nullptr;
		report_change(rt, 1);
	}
	return 0;
}

} // namespace

int rt_expand_comp_change(struct rtb *rtb, struct rtentry *rt, uint32_t fwd_index, uint8_t kind,
    const struct rt_irb_extra *extra, uint32_t iflist_index)
{
	const char *who = "rt_expand_comp_change";
	if (rnh_is_replicated())
		return change_replica(rt, fwd_index, iflist_index);
	// The two arrays are read in parallel, entry k of nhs belonging to unit ifls[k], so their
	// lengths must match.
	if (kind != RT_EXPAND_EXTRA || extra == nullptr || extra->nifls != extra->nnhs)
		return EINVAL;
	const struct hw_token_procs_t *hp = hw_token_procs;
	bool extra_method = hp != nullptr && hp->irb_extra_nhs;
	IRB_DEBUG("%s: [%d: %s.%d] l3_rt = %p, nh= %d, fwd_nh = %d\n",
	    extra_method ? "rt_expand_comp_change_w_extra_nhs" : who, (int)rtb->rtb_af, rtb->rtb_name, (int)rtb->rtb_id,
	    (void *)rt, (int)idx(rt->rt_nh), (int)idx(rt->rt_fwdnh));
	struct rnh_t *discard = nullptr;
	if (rt_table_getnh(rtb, RNH_DISCARD, &discard) != 0 || discard == nullptr)
		return ENOENT;
	struct rnh_t *start = rt->rt_nh;
	if (!extra_method) {
		// The parked next hop is the newest list, ahead of rt_fwdnh. If a second bridge domain
		// changes before the first change is acknowledged, starting from rt_fwdnh would lose the
		// first one.
		struct rnh_t *s = rt->rt_nhiflist != nullptr ? rt->rt_nhiflist : rt->rt_fwdnh;
		if (s != nullptr && is_indr_comp(s))
			start = s;
	}
	struct rnh_t *fin = final_nh(start);
	const struct rnh_comp_block *ol = nullptr;
	if (fin != nullptr && fin->rnh_type == RNH_COMPOSITE)
		ol = rnh_comp_get_nh_list(fin);
	else if (fin != nullptr && fin->rnh_type == RNH_MULTIRT && !extra_method)
		ol = mnh_get_comp_list(fin);
	else if (!(extra_method && fin != nullptr && fin->rnh_type == RNH_MCAST_EMPTY))
		return EINVAL;
	if (ol == nullptr && !extra_method) {
		log(LOG_ERR, "%s: no composite nh list \n", who);
		return ENOENT;
	}
	IRB_DEBUG("%s: fwd_nh type = %d, index = %d\n", who, fin != nullptr ? (int)fin->rnh_type : 0, (int)idx(fin));
	bool was_paired = fin != nullptr && (fin->rnh_kflags & RNHKF_COMP_PAIRED) != 0;
	uint32_t n = ol != nullptr ? ol->count : 0;
	// In a paired composite the second half holds bridge partners, not members. A count of 4 means
	// 2 members with partners at positions 2 and 3.
	if (was_paired)
		n /= 2;
	const uint32_t *ids = ol != nullptr ? rnh_comp_ids(ol) : nullptr;
	uint32_t count = extra_method ? 2 * extra->nifls : 2 * n;
	if (count == 0)
		return ENOENT;
	auto *l = static_cast<uint32_t *>(malloc(count * sizeof(uint32_t), M_TEMP, M_WAITOK | M_ZERO));
	if (!extra_method) {
		for (uint32_t i = 0; i < n; i++) {
			l[i] = ids[i];
			// Existing partners carry over; a list that was not paired yet starts with discard in
			// every partner position, to be replaced for the units named below.
			l[n + i] = was_paired ? ids[n + i] : discard->rnh_index;
		}
		// Example: {10, 11, 50, 7} with next hop 60 for the unit of member 11 finds position 1 and
		// writes position 2 + 1, giving {10, 11, 50, 60}. A unit with no member in the list
		// changes nothing.
		for (uint32_t k = 0; k < extra->nifls; k++) {
			int i = member_on_unit(ids, n, extra->ifls[k]);
			if (i >= 0)
				l[n + (uint32_t)i] = extra->nhs[k];
		}
	} else {
		uint32_t h = extra->nifls;
		for (uint32_t k = 0; k < h; k++) {
			// Here each extra entry makes one pair. An unknown next hop, a unit of 0 or a unit
			// without a member becomes discard, so positions k and h + k stay matched.
			l[h + k] = rnh_lookup_check(extra->nhs[k]) != nullptr ? extra->nhs[k] : discard->rnh_index;
			int i = extra->ifls[k] != 0 && ids != nullptr ? member_on_unit(ids, n, extra->ifls[k]) : -1;
			l[k] = i >= 0 ? ids[i] : discard->rnh_index;
		}
	}
	log_list("New_list: ", l, count);
	int err = 0;
	uint8_t subtype = fin != nullptr && fin->rnh_type == RNH_COMPOSITE ? rnh_comp_get_nhsubtype(fin) : 0;
	struct rnh_t *f = rt_comp_get_new_fwdnh(rtb, rt, &err, true, subtype, l, count);
	free(l, M_TEMP);
	if (err != 0)
		return err;
	// An interface list in rt_nhiflist does not count as waiting and must not be deregistered.
	struct rnh_t *waiting = rt->rt_nhiflist != nullptr && rt->rt_nhiflist->rnh_type != RNH_IFLIST ? rt->rt_nhiflist
	                                                                                             : nullptr;
	// The new next hop can be used now, or is the one already in use. Any earlier change still
	// waiting is overtaken and has to be cancelled, or its late acknowledgement would bring the
	// older list back.
	if (f == nullptr || !is_indr_need_ack(f) || f == rt->rt_fwdnh) {
		if (waiting != nullptr)
			rt->rt_nhiflist = nullptr;
		if (f != rt->rt_fwdnh) {
			struct rnh_t *old = rt->rt_fwdnh;
			if (f != nullptr)
				rnh_ref_take(f);
			rt->rt_fwdnh = f;
			rt_irb_change_rt_deref_oldnh(rt, old);
		} else if (waiting != nullptr) {
			report_change(rt, 1);
		}
		// Done last, as leaving the list can release the next hop. If f and waiting are the same,
		// the reference taken above has raised the count to at least 2, so it survives.
		if (waiting != nullptr)
			rt_irb_indr_set_mcrt(waiting, rt, 0);
	} else if (f != waiting) {
		if (rt_irb_indr_set_mcrt(f, rt, 1) == 0)
			rt->rt_nhiflist = f;
		report_change(rt, 1);
		if (waiting != nullptr)
			rt_irb_indr_set_mcrt(waiting, rt, 0);
	}
	IRB_DEBUG("%s:l3_rt = %p, nh %d: fwdnh= %d: nhiflist %d\n", who, (void *)rt, (int)idx(rt->rt_nh),
	    (int)idx(rt->rt_fwdnh), (int)idx(rt->rt_nhiflist));
	return 0;
}

// Carries the add or delete of a bridge multicast route over to the layer-3 route with the same
// prefix. Together with the lookup in get_irb_bridge_comp_nh this makes the order of arrival
// irrelevant: whichever route comes second completes the pair.
int rt_expand_bridge(int op, struct rtb *brtb, struct rtentry *brt)
{
	const char *who = "rt_irb_get_vrf_rt";
	IRB_DEBUG("%s: op = %d, irb_rt = %p [%d: %s.%d]\n", "rt_expand_bridge", op, (void *)brt, (int)brtb->rtb_af,
	    brtb->rtb_name, (int)brtb->rtb_id);
	uint8_t af = brtb->rtb_af;
	uint32_t irb_index = 0;
	struct rtentry *l3 = nullptr;
	struct rtb *vrf = nullptr;
	uint32_t klen = af == AF_INET ? 8 : 32;
	const uint8_t *key = rt_key(brt);
	// The first 16 bits of the key are the bridge domain, so a shorter prefix does not identify
	// one.
	if ((af == AF_INET || af == AF_INET6) && brt->rt_plen >= 16) {
		struct bridge_domain *bd = bd_lookup_index((uint16_t)((key[0] << 8) | key[1]));
		struct ifl_t *irb = bd != nullptr && bd->bd_irb_ifl_index != 0 ? ifl_get_by_index(bd->bd_irb_ifl_index)
		                                                               : nullptr;
		if (bd == nullptr) {
			log(LOG_ERR, "%s Could not locate the BD\n", who);
		} else if (struct iff_t *iff = irb != nullptr ? iff_find(irb, af) : nullptr; iff == nullptr) {
			IRB_DEBUG("%s no %d family on this irb ifl name = %s,idx = %d \n", who, (int)af,
			    irb != nullptr && irb->ifl_dev != nullptr ? irb->ifl_dev->ifd_name : "unknown",
			    irb != nullptr ? (int)irb->ifl_index : 0);
		} else if ((vrf = rt_table_get(af, iff->iff_rtbid)) == nullptr) {
			log(LOG_ERR, "%s Could not locate VRF for irb ifl %d\n", who, (int)irb->ifl_index);
		} else {
			irb_index = irb->ifl_index;
			// Removes the 6 leading bytes of the bridge key: a length of 80 becomes 32. The cap is
			// 64 bits for IPv4 and 256 for IPv6, the address part's full size.
			uint16_t plen = brt->rt_plen > 48 ? (uint16_t)(brt->rt_plen - 48) : 0;
			if (plen > klen * 8)
				plen = (uint16_t)(klen * 8);
			l3 = vrf->rtb_ops->rn_match(vrf, RN_MATCH_HEAD, plen, key + 6, RN_NO_OWNER);
			// The match can return a shorter covering prefix. Changing that route would affect
			// other groups too, so only an exact length is accepted.
			if (l3 != nullptr && l3->rt_plen != plen)
				l3 = nullptr;
			if (l3 == nullptr || (!rnh_is_indr_multirt(l3->rt_nh) && !rnh_is_indr_multirt(l3->rt_fwdnh))) {
				IRB_DEBUG("%s route does not exist in vrf\n", who);
				l3 = nullptr;
			}
		}
	}
	// No matching layer-3 route is a normal case and not an error; if one is added later, its own
	// expansion looks up the bridge route.
	if (l3 == nullptr) {
		IRB_DEBUG("%s Could not find l3_rt for the irb(%d)\n", who, (int)irb_index);
		return 0;
	}
	uint32_t nh;
	if (op == RNH_OP_ADD) {
		nh = idx(brt->rt_nh);
	} else if (op == RNH_OP_DELETE) {
		// On delete the partner is replaced by discard rather than the pair being removed, so the
		// layer-3 member itself goes on forwarding and the positions of the other pairs hold.
		struct rnh_t *d = nullptr;
		int e = rt_table_getnh(vrf, RNH_DISCARD, &d);
		if (e != 0 || d == nullptr)
			return e != 0 ? e : ENOENT;
		nh = d->rnh_index;
	} else {
		log(LOG_ERR, "%s: shouldn't come here\n", "rt_expand_bridge");
		return EINVAL;
	}
	IRB_DEBUG(" %s: route change, irb ifl = %d,composite nh = %d\n", "rt_expand_bridge", (int)irb_index, (int)nh);
	// A single pair: the IRB unit selects the member, nh becomes its partner. The structure points
	// at local variables and is valid just for the call below.
	struct rt_irb_extra x = {&irb_index, 1, &nh, 1};
	return rt_expand_comp_change(vrf, l3, 0, RT_EXPAND_EXTRA, &x, 0);
}
