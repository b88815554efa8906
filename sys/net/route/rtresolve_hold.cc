// Hold next hops: the host route of a destination being resolved, the few
// packets queued on it, and its expiry. One callout serves every hold; the
// expiry list is kept earliest first.
#include "sys/net/route/rtresolve.h"

#include "sys/sys/callout.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

// Head of a doubly linked list whose tail is rtr_timeout_tail; both ends must be updated together.
struct rnh_hold_t *rtr_timeout_list;       // Giant
uint32_t rtr_timeout_time;                 // Giant; 0: callout not armed
uint32_t rtr_nholds;                       // Giant
struct rt_qual rtr_data = { nullptr, rtr_clone_change, 3, 0 };
int sctl_enable_iri_arp;

namespace {

struct callout rtr_thandle;                // Giant
struct rnh_hold_t *rtr_timeout_tail;       // Giant
// Indexed by address family. Packets of a family with an empty slot are refused by rtr_output with
// ENOPROTOOPT.
rtr_key_extract_t key_extract[RT_AF_MAX + 1];

// The destination address of an IPv4 or IPv6 header, cut to plen bits.
int extract_at(const struct mbuf *m, uint32_t off, uint32_t max_bits, uint16_t plen, uint8_t *key)
{
	if (plen > max_bits || m == nullptr)
		return EINVAL;
	// Whole bytes that cover the prefix: 20 bits need 3 bytes, and the mask below then keeps the
	// top four bits of the third (0xf0).
	uint32_t n = (plen + 7u) / 8u;
	// A zero length succeeds without writing the key, so the caller must have cleared it, as
	// rtr_output does.
	if (n == 0)
		return 0;
	if ((m->m_flags & M_PKTHDR) && (uint32_t)m->m_pkthdr.len < off + n)
		return EINVAL;
	if (m_copydata_nopanic(m, (int)off, (int)n, key) != 0)
		return EINVAL;
	if (plen & 7)
		key[n - 1] &= (uint8_t)(0xff << (8 - (plen & 7)));
	return 0;
}

// Bytes 16 and 24 are where the destination address starts in an IPv4 and an IPv6 header, so the
// packet must begin at its IP header.
int inet_key(const struct mbuf *m, uint16_t plen, uint8_t *key) { return extract_at(m, 16, 32, plen, key); }
int inet6_key(const struct mbuf *m, uint16_t plen, uint8_t *key) { return extract_at(m, 24, 128, plen, key); }

uint32_t in_unit_of(const struct mbuf *m)
{
	return m != nullptr && (m->m_flags & M_PKTHDR) ? m->m_pkthdr.rcvidx : null_ifl_idx;
}

// Consumes the packet and hands the error back, so that callers can return its result directly.
// The count rises even for a null packet.
int drop(struct mbuf *m, int error)
{
	if (m != nullptr)
		m_freem(m);
	rtr_hold_discard++;
	return error;
}

// Forwards through a route found for the destination.
int forward(struct rtentry *rt, struct mbuf *m)
{
	// A route tied to an owner takes packets from that input unit only. Others are dropped, yet
	// the sender sees success.
	if ((rt->rt_flags & RTF_OWNER_MATCH) && rt->rt_owner != in_unit_of(m))
		return drop(m, 0);
	return rt->rt_nh->rnh_output(rt->rt_nh, m, RNH_OUT_LOCAL);
}

// Each packet is sent through out_nh if it has an output function, else dropped and counted if
// count is set, else freed uncounted.
void free_queue(struct rnh_hold_t *h, struct rnh_t *out_nh, bool count)
{
	struct mbuf *m = h->hold_head;
	// The queue is taken off the hold before any packet is sent, so output that comes back to this
	// hold finds an empty, consistent queue.
	h->hold_head = h->hold_tail = nullptr;
	h->hold_count = 0;
	while (m != nullptr) {
		struct mbuf *next = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		if (out_nh != nullptr && out_nh->rnh_output != nullptr)
			out_nh->rnh_output(out_nh, m, RNH_OUT_LOCAL);
		else if (count)
			drop(m, 0);
		else
			m_freem(m);
		m = next;
	}
}

// At uptime 100 an expiry of 110 sets the callout ten seconds ahead; one already past fires at
// once. Zero in rtr_timeout_time means unarmed, so an expiry of 0 is recorded as 1.
void arm(uint32_t expire)
{
	uint32_t now = (uint32_t)time_uptime;
	uint32_t secs = expire > now ? expire - now : 0;
	callout_reset(&rtr_thandle, (int)secs * hz, rtr_do_timeout, nullptr);
	rtr_timeout_time = expire != 0 ? expire : 1;
}

void rtr_hold_sysinit(void *)
{
	callout_init(&rtr_thandle, 0);
	key_extract[2] = inet_key;
	key_extract[28] = inet6_key;
}

} // namespace

SYSINIT(rtr_hold, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rtr_hold_sysinit, nullptr);

// Families outside 1 to RT_AF_MAX are ignored without an error; a second registration replaces the
// first.
void rtr_key_extract_register(uint8_t af, rtr_key_extract_t fn)
{
	if (af >= 1 && af <= RT_AF_MAX)
		key_extract[af] = fn;
}

// Takes over the packet whatever happens: on a null return it has already been freed and counted.
// The order is limits, record, queue, host route, expiry.
struct rnh_hold_t *rtr_hold_create(struct rnh_resolve_t *r, const uint8_t *key, uint32_t in_unit, struct mbuf *m)
{
	struct rtb *rtb = r->rtr_rtb;
	bool mc = rtr_key_is_mcast(key);
	if (r->rtr_nholds >= RTR_HOLDS_PER_RESOLVE || rtr_nholds >= RTR_HOLDS_MAX) {
		if (mc)
			rtr_stats[RTR_STAT_HOLD_ALLOC]++;
		if (m != nullptr)
			drop(m, 0);
		return nullptr;
	}
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_hold_t), 0, rnh_get_scope(&r->common));
	if (nh == nullptr) {
		if (mc)
			rtr_stats[RTR_STAT_HOLD_ALLOC]++;
		if (m != nullptr)
			drop(m, 0);
		return nullptr;
	}
	auto *h = reinterpret_cast<struct rnh_hold_t *>(nh);
	nh->rnh_output = rtr_hold_output;
	nh->rnh_iff = iff_get_by_index(rtb->rtb_af, 0);
	nh->rnh_type = RNH_HOLD;
	nh->rnh_flags = 1;
	nh->rnh_rtb_index = rtb->rtb_id;
	// The reference and both counters are taken together, before the first step that can fail,
	// because rtr_hold_release gives all three back.
	rnh_ref_take(&r->common);
	h->hold_rnh = r;
	r->rtr_nholds++;
	rtr_nholds++;
	h->hold_rtb = rtb;
	h->hold_max = r->rtr_params.hold_max;
	if (m != nullptr) {
		// A limit of 0 still makes the host route and lets it expire; only the packets are lost.
		if (h->hold_max == 0) {
			drop(m, 0);
		} else {
			m->m_nextpkt = nullptr;
			h->hold_head = h->hold_tail = m;
			h->hold_count = 1;
		}
	}
	rnh_mark_pfe(nh);
	rnh_attach(nh);
	struct rtentry *rt = rt_add(rtb, r->rtr_params.plen, key, 0, RTT_CLONE, null_ifl_idx, 0, nh, &rtr_data);
	if (rt == nullptr) {
		if (mc)
			rtr_stats[RTR_STAT_HOST_ADD]++;
		// The queue is emptied first, so the release finds nothing to count again. The hold is not
		// yet on the expiry list and needs no unlinking.
		free_queue(h, nullptr, true);
		rtr_hold_release(h, nullptr);
		return nullptr;
	}
	// Set only after rt_add returns; until then rtr_clone_change sees a mismatch and leaves the
	// hold alone.
	h->hold_rt = rt;
	nh->rnh_rt = rt;
	if (rt_route_is_multicast(rtb->rtb_af, rt)) {
		h->hold_units = static_cast<uint32_t *>(
		    malloc(RTR_HOLD_UNITS * sizeof(uint32_t), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
		// Without this memory the hold works as usual but does not track further input units.
		if (h->hold_units != nullptr)
			h->hold_units[0] = in_unit;
	}
	rtr_timeout(h, r->rtr_params.hold_time);
	return h;
}

// Expects the host route to be gone and the hold to be off the expiry list; it does neither
// itself. The caller must not use the hold afterwards.
void rtr_hold_release(struct rnh_hold_t *h, struct rnh_t *out_nh)
{
	free_queue(h, out_nh, out_nh == nullptr);
	if (h->hold_units != nullptr) {
		free(h->hold_units, M_RTNEXTHOP);
		h->hold_units = nullptr;
	}
	// Copied out first, because the hold may not outlive rnh_detach.
	struct rnh_resolve_t *r = h->hold_rnh;
	h->hold_rnh = nullptr;
	rnh_detach(&h->common);
	if (r != nullptr) {
		r->rtr_nholds--;
		rtr_nholds--;
		rnh_ref_drop(&r->common);
	}
}

// Consumes the packet on every path: it is forwarded, queued on a new hold, or dropped with the
// error returned.
int rtr_output(struct rnh_t *rnh, void *mp, int flags)
{
	auto *m = static_cast<struct mbuf *>(mp);
	struct rnh_resolve_t *r = rtr_of(rnh);
	if (r == nullptr)
		return drop(m, EINVAL);
	struct rtb *rtb = r->rtr_rtb;
	rtr_key_extract_t extract = key_extract[rtb->rtb_af];
	if (extract == nullptr)
		return drop(m, ENOPROTOOPT);
	if (rtb->rtb_id == 1 && sctl_enable_iri_arp == 0 && rtb->rtb_af != 55)
		return drop(m, EHOSTUNREACH);
	uint8_t key[16] = {};
	uint16_t plen = r->rtr_params.plen;
	// Keeps a longer configured host length from running past the 16-byte key.
	if (plen > 8 * sizeof(key))
		return drop(m, EINVAL);
	int error = extract(m, plen, key);
	if (error != 0)
		return drop(m, error);
	// Flag 0x2 skips this lookup and goes straight to the resolver. Otherwise a host route already
	// held or resolved takes the packet, and no second hold is made.
	if (!(flags & 0x2)) {
		struct rtentry *rt = rtb->rtb_ops->rn_match(rtb, RN_MATCH_FWD, plen, key, 0);
		if (rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh != rnh)
			return forward(rt, m);
	}
	struct rtentry *res = nullptr;
	if (r->rtr_resolver != nullptr) {
		error = r->rtr_resolver(r->rtr_udata, rnh, in_unit_of(m), plen, key, &res);
		if (error != 0)
			return drop(m, error);
	}
	rtr_resolve_cnt++;
	// A result that points back at this next hop would send the packet round in a loop, so it
	// falls through to a hold.
	if (res != nullptr && res->rt_nh != nullptr && res->rt_nh != rnh)
		return forward(res, m);
	if (rtr_hold_create(r, key, in_unit_of(m), m) == nullptr)
		return ENOMEM;   // the packet is already released and counted
	return 0;
}

int rtr_hold_output(struct rnh_t *nh, void *mp, int flags)
{
	auto *m = static_cast<struct mbuf *>(mp);
	struct rnh_hold_t *h = rtr_hold_of(nh);
	if (h == nullptr)
		return drop(m, 0);
	uint32_t unit = in_unit_of(m);
	// For multicast host routes, a packet from a unit not yet recorded asks the resolver again, so
	// that it learns of each new input unit. The packet is queued below either way.
	if (h->hold_units != nullptr && unit != null_ifl_idx && h->hold_rt != nullptr) {
		bool known = false;
		int empty = -1;
		for (int i = 0; i < RTR_HOLD_UNITS; i++) {
			if (h->hold_units[i] == unit)
				known = true;
			else if (h->hold_units[i] == 0 && empty < 0)
				empty = i;
		}
		if (!known) {
			// With all three slots taken the unit modulo 3 picks the victim: unit 70 overwrites
			// slot 1. A displaced unit asks again with its next packet.
			h->hold_units[empty >= 0 ? empty : (int)(unit % RTR_HOLD_UNITS)] = unit;
			struct rtb *rtb = h->hold_rtb;
			struct rtentry *cover = rtb->rtb_ops->rn_match(rtb, RN_MATCH_CLONABLE, h->hold_rt->rt_plen,
			    rt_key(h->hold_rt), 0);
			struct rnh_resolve_t *r = rtr_of(cover != nullptr ? cover->rt_nh : nullptr);
			struct rtentry *res = nullptr;
			if (r != nullptr && r->rtr_resolver != nullptr &&
			    r->rtr_resolver(r->rtr_udata, &r->common, unit, h->hold_rt->rt_plen, rt_key(h->hold_rt), &res) == 0)
				rtr_resolve_cnt++;
		}
	}
	// Must come before the full-queue test, which would otherwise take a packet from an empty
	// queue.
	if (h->hold_max == 0)
		return drop(m, 0);
	// The oldest packet makes room: with a limit of 3 and A, B, C queued, D drops A and leaves B,
	// C, D.
	if (h->hold_count >= h->hold_max) {
		struct mbuf *old = h->hold_head;
		h->hold_head = old->m_nextpkt;
		if (h->hold_head == nullptr)
			h->hold_tail = nullptr;
		old->m_nextpkt = nullptr;
		h->hold_count--;
		drop(old, 0);
	}
	m->m_nextpkt = nullptr;
	if (h->hold_tail != nullptr)
		h->hold_tail->m_nextpkt = m;
	else
		h->hold_head = m;
	h->hold_tail = m;
	h->hold_count++;
	return 0;
}

// The hold must not be on the list already, since its links are overwritten.
void rtr_timeout(struct rnh_hold_t *h, uint32_t seconds)
{
	h->hold_expire = (uint32_t)time_uptime + seconds;
	if (rtr_timeout_time == 0 || rtr_timeout_list == nullptr) {
		h->hold_prev = nullptr;
		h->hold_next = rtr_timeout_list;
		if (rtr_timeout_list != nullptr)
			rtr_timeout_list->hold_prev = h;
		else
			rtr_timeout_tail = h;
		rtr_timeout_list = h;
		arm(h->hold_expire);
		return;
	}
	// From the latest backwards: after the first that expires no later.
	struct rnh_hold_t *after = rtr_timeout_tail;
	// Equal expiries keep their order of arrival, because the search stops at the first that is
	// not later.
	while (after != nullptr && after->hold_expire > h->hold_expire)
		after = after->hold_prev;
	h->hold_prev = after;
	h->hold_next = after != nullptr ? after->hold_next : rtr_timeout_list;
	if (h->hold_next != nullptr)
		h->hold_next->hold_prev = h;
	else
		rtr_timeout_tail = h;
	if (after != nullptr) {
		after->hold_next = h;
		return;
	}
	rtr_timeout_list = h;
	// The callout is moved only for an expiry more than a second earlier. Armed for 110, a hold
	// due at 108 rearms it, while one due at 109 waits for 110.
	if (h->hold_expire + 1 < rtr_timeout_time)
		arm(h->hold_expire);
}

void rtr_timeout_unlink(struct rnh_hold_t *h)
{
	// The head has no predecessor, so it is recognised by the list pointer. A hold that is not
	// listed is left alone, and the callout stays armed; rtr_do_timeout copes with finding nothing
	// due.
	bool listed = h->hold_prev != nullptr || rtr_timeout_list == h;
	if (!listed)
		return;
	if (h->hold_prev != nullptr)
		h->hold_prev->hold_next = h->hold_next;
	else
		rtr_timeout_list = h->hold_next;
	if (h->hold_next != nullptr)
		h->hold_next->hold_prev = h->hold_prev;
	else
		rtr_timeout_tail = h->hold_prev;
	h->hold_prev = h->hold_next = nullptr;
}

void rtr_do_timeout(void *)
{
	uint32_t now = (uint32_t)time_uptime;
	struct rnh_hold_t *h;
	while ((h = rtr_timeout_list) != nullptr && h->hold_expire <= now) {
		struct rtentry *rt = h->hold_rt;
		// As in rtr_clone_change, cleared first so that the deletion cannot release this hold from
		// within.
		h->hold_rt = nullptr;
		if (rt != nullptr) {
			if (rtr_key_is_mcast(rt_key(rt)))
				rtr_stats[RTR_STAT_EXPIRED]++;
			rt_delete(h->hold_rtb, rt);
		}
		rtr_timeout_unlink(h);
		// Emptied here without counting, so expired packets do not show in rtr_hold_discard; the
		// release below would count them.
		free_queue(h, nullptr, false);
		rtr_hold_release(h, nullptr);
		// Read again because deleting routes takes time, and further holds may have come due.
		now = (uint32_t)time_uptime;
	}
	if (rtr_timeout_list == nullptr) {
		callout_stop(&rtr_thandle);
		// Zero makes the next rtr_timeout arm the callout again.
		rtr_timeout_time = 0;
		return;
	}
	uint32_t at = rtr_timeout_list->hold_expire;
	if (at < now + 1)
		at = now + 1;
	arm(at);
}

void rtr_holds_flush(struct rnh_resolve_t *r)
{
	struct rnh_hold_t *next;
	for (struct rnh_hold_t *h = rtr_timeout_list; h != nullptr; h = next) {
		// Saved now, because the hold is unlinked and released before the loop moves on.
		next = h->hold_next;
		if (h->hold_rnh != r)
			continue;
		struct rtentry *rt = h->hold_rt;
		h->hold_rt = nullptr;
		if (rt != nullptr)
			rt_delete(h->hold_rtb, rt);
		rtr_timeout_unlink(h);
		// Unlike at expiry, the queued packets are counted as discarded.
		rtr_hold_release(h, nullptr);
	}
}

// Ends one hold early in the way its expiry would, with its packets freed uncounted. A route that
// is not the hold's own host route is left untouched.
void rtr_delete_before_timeout(void *, struct rtentry *rt)
{
	struct rnh_hold_t *h = rtr_hold_of(rt != nullptr ? rt->rt_nh : nullptr);
	if (h == nullptr || h->hold_rt != rt)
		return;
	// The hold keeps the table its host route was added to.
	h->hold_rt = nullptr;
	rt_delete(h->hold_rtb, rt);
	rtr_timeout_unlink(h);
	free_queue(h, nullptr, false);
	rtr_hold_release(h, nullptr);
}
