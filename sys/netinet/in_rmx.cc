// Cloned host routes of sockets and their path-MTU metrics. A record is in
// use (on its family's live list with users), idle (on the timeout list
// with an expiry) or gone; it is freed with its clone. Route deletion
// re-enters the route layer, so rmx_mtx is released around it.
#include "sys/netinet/in_rmx.h"

#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/callout.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/ratelimit.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

// Gives each socket that looks up a destination a host route of its own kind and counts the
// sockets sharing it. in_rtlookup finds or clones the route and links the pcb to its record;
// in_rtfree undoes this, and the last user leaving moves the record to the timeout list, where
// in_rttimo deletes it. in6_adjust_mtu lowers a record's MTU and in6_age_pmtus later puts it back.
// Deletion that starts in the route layer arrives through proto_clone_change, which frees the
// record itself, so destroy first cuts the link between clone and record. Both timer handlers
// rearm themselves and need one direct call to start.
MALLOC_DEFINE(M_METRICS, "metrics", "cloned-route metrics");

uint32_t rtclone_system_cnt;
int ip6_pmtu_timeout = 10;
int ipv6_allow_atomic_fragments = 0;

namespace {

constexpr uint32_t PMTU_AGE_PERIOD = 60;   // seconds between IPv6 ageing runs
constexpr uint16_t TABLE_PRIVATE = 1;      // clones of this table are never evicted or cleaned

// The tail holds the address of the pointer that ends the list: &head when it is empty, otherwise
// the last record's rmx_next. That lets list_append work without a case for the empty list.
struct rmx_list {
	struct rt_metrics_t *head;
	struct rt_metrics_t **tail;
};
struct rmx_list rmx_livelist = { nullptr, &rmx_livelist.head };
struct rmx_list rmx_v6_livelist = { nullptr, &rmx_v6_livelist.head };
struct rmx_list rmx_timolist = { nullptr, &rmx_timolist.head };

struct callout rttimo_callout, pmtu_callout;
bool rttimo_ready, pmtu_ready;
// The record whose clone the timer is deleting right now.
struct rt_metrics_t *rttimo_deleting;

// One message a second after a burst of ten.
struct ratelimit_state soft_rl = { 0, 0, 10000, 10000, 1, 0, 0, 0 };
struct ratelimit_state expired_rl = { 0, 0, 10000, 10000, 1, 0, 0, 0 };
struct ratelimit_state denied_rl = { 0, 0, 10000, 10000, 1, 0, 0, 0 };

uint32_t now_s() { return (uint32_t)time_uptime; }

// A timer's callout is set up by its first run. It runs under Giant unless
// the stack is multiprocessor-safe: the clone it deletes goes through the
// route layer.
void timer_ready(struct callout *c, bool *ready)
{
	if (!*ready) {
		callout_init(c, debug_mpsafenet ? CALLOUT_MPSAFE : 0);
		*ready = true;
	}
}

// IPv6 records have a list of their own because in6_age_pmtus walks it and depends on its order by
// rmx_time.
struct rmx_list *live_list(uint8_t af) { return af == AF_INET6 ? &rmx_v6_livelist : &rmx_livelist; }

// The record must be off every list beforehand, since its links are overwritten. Appending at the
// tail is what keeps the timeout list in order of expiry and the IPv6 list in order of refresh.
void list_append(struct rmx_list *l, struct rt_metrics_t *r)
{
	r->rmx_next = nullptr;
	r->rmx_prev = l->tail;
	*l->tail = r;
	l->tail = &r->rmx_next;
}

// Unlinks the record from whichever list it is on.
void list_remove(struct rt_metrics_t *r)
{
	// A null rmx_prev means the record is on no list, so a second removal does nothing.
	// in6_age_pmtus relies on this: it unlinks a record and then calls to_timolist, which unlinks
	// again.
	if (r->rmx_prev == nullptr)
		return;
	// The record does not say which list it is on. That matters just when it is the last one, and
	// then the list whose tail points at its rmx_next is the owner and must have its tail moved
	// back.
	struct rmx_list *lists[] = { &rmx_livelist, &rmx_v6_livelist, &rmx_timolist };
	for (struct rmx_list *l : lists)
		if (l->tail == &r->rmx_next)
			l->tail = r->rmx_prev;
	*r->rmx_prev = r->rmx_next;
	if (r->rmx_next != nullptr)
		r->rmx_next->rmx_prev = r->rmx_prev;
	r->rmx_next = nullptr;
	r->rmx_prev = nullptr;
}

// Adds the pcb at the end of the record's chain and caches the clone in inp_rt, which later
// lookups return directly. The user count is the caller's business, not this function's.
void pcb_link(struct rt_metrics_t *r, struct inpcb *inp)
{
	inp->inp_rtnext = nullptr;
	inp->inp_rtprev = r->rmx_pcbtail;
	*r->rmx_pcbtail = inp;
	r->rmx_pcbtail = &inp->inp_rtnext;
	inp->inp_rt = r->rmx_q.rq_rt;
}

// Clearing inp_rt makes the socket's next in_rtlookup search again instead of returning a clone
// that may be gone. The user count is left alone, so in_rtfree lowers it separately.
void pcb_unlink(struct rt_metrics_t *r, struct inpcb *inp)
{
	if (inp->inp_rtprev != nullptr) {
		// The last pcb's inp_rtnext is about to stop being part of the chain, so the tail moves
		// back to whatever pointed at this pcb, which is rmx_pcbs itself if it was the sole one.
		if (r->rmx_pcbtail == &inp->inp_rtnext)
			r->rmx_pcbtail = inp->inp_rtprev;
		*inp->inp_rtprev = inp->inp_rtnext;
		if (inp->inp_rtnext != nullptr)
			inp->inp_rtnext->inp_rtprev = inp->inp_rtprev;
	}
	inp->inp_rtnext = nullptr;
	inp->inp_rtprev = nullptr;
	inp->inp_rt = nullptr;
}

struct rtb *table_of(const struct rtentry *rt, uint8_t af)
{
	return rt != nullptr ? rt_table_get(af == AF_INET6 ? AF_INET6 : AF_INET_FAMILY, rt->rt_table_id) : nullptr;
}

// A record without a route is not evictable, nor is a clone of the private table or one with a
// private next hop. in_rtlookup at the hard limit and cleanup_list both choose their victims by
// this test.
bool evictable(const struct rt_metrics_t *r)
{
	const struct rtentry *rt = r->rmx_q.rq_rt;
	return rt != nullptr && rt->rt_table_id != TABLE_PRIVATE && !rnh_is_private(rt->rt_nh);
}

// Takes the record off its list, deletes its clone and frees it; called
// with rmx_mtx held, which is dropped around the deletion.
void destroy(struct rt_metrics_t *r)
{
	// Unlinking and uncounting come before the mutex is dropped, so nobody walking the lists
	// meanwhile can find the record and destroy it a second time.
	list_remove(r);
	if (rtclone_system_cnt > 0)
		rtclone_system_cnt--;
	struct rtentry *rt = r->rmx_q.rq_rt;
	struct rtb *rtb = table_of(rt, r->rmx_af);
	if (rt != nullptr) {
		// With rt_qual cleared, rt_metrics gives null for this clone, so proto_clone_change
		// returns early and the record is freed once, here.
		rt->rt_qual = nullptr;   // the route layer must not call back for it
		r->rmx_q.rq_rt = nullptr;
	}
	// Since the mutex is down during rt_delete, callers must not keep list positions across this
	// call: in_rttimo rereads the head and cleanup_list starts over.
	mtx_unlock(&rmx_mtx);
	if (rt != nullptr && rtb != nullptr)
		rt_delete(rtb, rt);
	mtx_lock(&rmx_mtx);
	free(r, M_METRICS);
}

// Each record gets the same 120 seconds from now and goes to the tail, so the list stays sorted by
// expiry and its head is the next to go. A record parked at uptime 300 expires at 420.
void to_timolist(struct rt_metrics_t *r)
{
	list_remove(r);
	r->rmx_users = 0;
	r->rmx_expire = now_s() + RMX_EXPIRE_TIME;
	list_append(&rmx_timolist, r);
}

// Clean-up of one list: every clone but those of the private table and
// those with private next hops.
void cleanup_list(struct rmx_list *l, const char *who)
{
	mtx_lock(&rmx_mtx);
	for (struct rt_metrics_t *r = l->head; r != nullptr; r = r->rmx_next)
		if (r->rmx_q.rq_rt == nullptr)
			log(7, "%s: rmx has no route\n", who);
	// The list may change while the mutex is down: start over each time.
	for (;;) {
		struct rt_metrics_t *r = l->head;
		while (r != nullptr && !evictable(r))
			r = r->rmx_next;
		if (r == nullptr)
			break;
		// Pcbs still linked must let go before the record is freed, or their inp_rt would point at
		// a deleted clone.
		while (struct inpcb *p = r->rmx_pcbs)
			pcb_unlink(r, p);
		destroy(r);
	}
	mtx_unlock(&rmx_mtx);
}

// The clone's address from a socket address of its family.
const uint8_t *dst_key(const struct sockaddr *dst, struct rtb *rtb)
{
	// Without table procedures the offset is 4, where an IPv4 socket address keeps its address
	// after length, family and port.
	uint16_t off = rtb->rtb_procs != nullptr ? rtb->rtb_procs->addr_offset : 4;
	return reinterpret_cast<const uint8_t *>(dst) + off;
}

bool unspecified(const uint8_t *a, int n)
{
	for (int i = 0; i < n; i++)
		if (a[i] != 0)
			return false;
	return true;
}

} // namespace

// Returns the clone for dst with one more user counted, or null when there is no usable address,
// no memory or no room under the hard limit. A pcb that already holds a clone gets it back at once
// with no new count, so one in_rtfree matches it. A null inp is allowed: the user is counted but
// no pcb is linked.
struct rtentry *in_rtlookup(struct inpcb *inp, const struct sockaddr *dst, struct rtb *rtb, struct iff_t *iff)
{
	if (inp != nullptr && inp->inp_rt != nullptr)
		return inp->inp_rt;
	if (rtb == nullptr || dst == nullptr || (dst->sa_family != AF_INET && dst->sa_family != AF_INET6))
		return nullptr;
	uint8_t af = dst->sa_family;
	uint16_t plen = af == AF_INET6 ? 128 : 32;
	const uint8_t *key = dst_key(dst, rtb);
	if (unspecified(key, plen / 8))
		return nullptr;
	// The clone is looked up without an interface unless one of the two cases below ties it to a
	// unit.
	uint8_t type = RTT_CLONE;
	uint32_t ifl = 0;
	// The socket's do-not-route option, read as it stands now: it may have
	// changed since the block was made, and an accepted block's socket
	// took it from its listener.
	if (inp != nullptr && inp->inp_socket != nullptr && (inp->inp_socket->so_options & SO_DONTROUTE)) {
		type = RTT_IFCLONE;
		ifl = inp->inp_ifl_idx;
		if (ifl == 0) {
			// the unit of the interface route that covers it
			struct rtentry *ifrt;
			if (af == AF_INET) {
				struct in_addr a;
				memcpy(&a, key, 4);
				ifrt = ip_rtmatch(IP_MATCH_IF, a, 0, rtb);
			} else {
				struct in6_addr a6;
				memcpy(a6.s6_addr, key, 16);
				ifrt = ip6_rtmatch(IP6_MATCH_IF, &a6, 0, rtb);
			}
			if (ifrt == nullptr || ifrt->rt_owner == 0)
				return nullptr;
			ifl = ifrt->rt_owner;
		}
	} else if (af == AF_INET6 && key[0] == 0xfe && (key[1] & 0xc0) == 0x80 && inp != nullptr &&
	    inp->inp_ip6_outifl != 0) {
		// The test matches fe80::/10, the link-local range: a second byte of 0xbf masks to 0x80
		// and matches, 0xc0 does not. Such an address means something just on one link, so the
		// clone is bound to the socket's outgoing unit.
		type = RTT_IFCLONE;
		ifl = inp->inp_ip6_outifl;
	}
	mtx_lock(&rmx_mtx);
	// The keys passed here are the ones stored in rq_key1 and rq_key2 further down; if they
	// differed, a clone would not be found again and each lookup would try to add another.
	struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, plen, key, type, ifl, RMX_KIND_SOCKET, 0);
	if (rt != nullptr) {
		struct rt_metrics_t *r = rt_metrics(rt);
		// destroy clears rt_qual and then drops the mutex to delete the clone, so a clone found in
		// that window has no record and cannot be shared.
		if (r == nullptr) {
			mtx_unlock(&rmx_mtx);
			return nullptr;
		}
		r->rmx_users++;
		// A nonzero expiry means the record is on the timeout list. It must leave before the mutex
		// is dropped, or in_rttimo could delete a clone that has a user again.
		if (r->rmx_expire != 0) {
			// back from idle: the path MTU starts over
			list_remove(r);
			r->rmx_expire = 0;
			r->rmx_mtu = r->rmx_basemtu;
			r->rmx_flags &= (uint8_t)~RMXF_PMTU_LOWERED;
			r->rmx_time = now_s();
			list_append(live_list(r->rmx_af), r);
		}
		if (inp != nullptr)
			pcb_link(r, inp);
		mtx_unlock(&rmx_mtx);
		return rt;
	}
	// At the hard limit one old clone must go for each new one. The idle list is tried first, from
	// the record nearest its expiry, then IPv6 live records without users, which in6_adjust_mtu
	// creates when it takes a record off the timeout list.
	if (rtclone_system_cnt >= rtclone_max_limit) {
		struct rt_metrics_t *victim = nullptr;
		for (struct rt_metrics_t *r = rmx_timolist.head; r != nullptr && victim == nullptr; r = r->rmx_next)
			if (evictable(r))
				victim = r;
		for (struct rt_metrics_t *r = rmx_v6_livelist.head; r != nullptr && victim == nullptr; r = r->rmx_next)
			if (evictable(r) && r->rmx_users == 0)
				victim = r;
		if (victim == nullptr) {
			mtx_unlock(&rmx_mtx);
			if (qzv_ratelimit_throttle_allows(&denied_rl))
				log(3, "RT clone hard limit reached: New entry denied because unable to expire old metrics\n");
			return nullptr;
		}
		destroy(victim);
		if (qzv_ratelimit_throttle_allows(&expired_rl))
			log(4, "RT clone hard limit reached: Expired old metrics\n");
	} else if (rtclone_system_cnt >= rtclone_soft_limit) {
		if (qzv_ratelimit_throttle_allows(&soft_rl))
			log(4, "RT clone soft limit reached\n");
	}
	// The allocation may not sleep because the mutex is held. Zeroed memory matters: the empty pcb
	// chain, the zero expiry and the null list links are all taken from it.
	auto *r = static_cast<struct rt_metrics_t *>(malloc(sizeof(struct rt_metrics_t), M_METRICS, M_NOWAIT | M_ZERO));
	if (r == nullptr) {
		mtx_unlock(&rmx_mtx);
		return nullptr;
	}
	r->rmx_q.rq_change = proto_clone_change;
	r->rmx_q.rq_key1 = RMX_KIND_SOCKET;
	r->rmx_q.rq_key2 = 0;
	r->rmx_pcbtail = &r->rmx_pcbs;
	r->rmx_users = 1;
	r->rmx_af = af;
	r->rmx_time = now_s();
	struct iff_t *mf = iff;
	if (mf == nullptr && ifl != 0) {
		struct ifl_t *l = ifl_get_by_index(ifl);
		mf = l != nullptr ? iff_find(l, af == AF_INET6 ? AF_INET6 : AF_INET_FAMILY) : nullptr;
	}
	// The starting MTU is that of the given family, or else of the bound unit's family. Failing
	// both it is 1280 for IPv6 and 0 for IPv4. rmx_basemtu keeps this value for the later resets.
	r->rmx_mtu = mf != nullptr ? mf->iff_mtu : af == AF_INET6 ? IPV6_MMTU : 0;
	r->rmx_basemtu = r->rmx_mtu;
	rt = rt_clone_add(rtb, plen, key, type, ifl, &r->rmx_q);
	if (rt == nullptr) {
		mtx_unlock(&rmx_mtx);
		free(r, M_METRICS);
		return nullptr;
	}
	// The back pointer is set before the record is listed or linked: pcb_link copies it into
	// inp_rt, and in_rtfree panics if the two disagree.
	r->rmx_q.rq_rt = rt;
	rtclone_system_cnt++;
	list_append(live_list(af), r);
	if (inp != nullptr)
		pcb_link(r, inp);
	mtx_unlock(&rmx_mtx);
	return rt;
}

// Drops the pcb's hold on its clone. While other users remain nothing else happens; the last one
// either deletes the clone at once or parks it for 120 seconds, during which in_rtlookup can take
// it back. Calling it for a pcb without a clone does nothing.
void in_rtfree(struct inpcb *inp, int delete_now)
{
	if (inp == nullptr || inp->inp_rt == nullptr)
		return;
	mtx_lock(&rmx_mtx);
	struct rtentry *rt = inp->inp_rt;
	struct rt_metrics_t *r = rt_metrics(rt);
	if (r == nullptr || r->rmx_q.rq_rt != rt)
		panic("Assertion %s failed!", "rmx->rmx_rt == inp->inp_route");
	struct rtb *rtb = table_of(rt, r->rmx_af);
	if (rtb == nullptr || rtb->rtb_id != rt->rt_table_id)
		panic("Assertion %s failed!", "rtb->rtb_id == rt->rt_table_id");
	pcb_unlink(r, inp);
	if (r->rmx_users > 0)
		r->rmx_users--;
	if (r->rmx_users == 0) {
		if (delete_now) {
			r->rmx_expire = now_s() + RMX_EXPIRE_TIME;
			destroy(r);
		} else {
			to_timolist(r);
		}
	}
	mtx_unlock(&rmx_mtx);
}

void in_rttimo(void *)
{
	mtx_lock(&rmx_mtx);
	timer_ready(&rttimo_callout, &rttimo_ready);
	uint32_t now = now_s();
	// The list is sorted by expiry, so the first record still in the future ends the loop. The
	// head is read anew each time because destroy drops the mutex.
	while (rmx_timolist.head != nullptr && rmx_timolist.head->rmx_expire <= now) {
		struct rt_metrics_t *r = rmx_timolist.head;
		rttimo_deleting = r;
		destroy(r);
		rttimo_deleting = nullptr;
	}
	// The same now is used as in the loop, so a remaining head is later than it and the
	// subtraction cannot wrap. A head expiring at 500 with now at 440 gives a wait of 60 seconds.
	uint32_t wait = rmx_timolist.head != nullptr ? rmx_timolist.head->rmx_expire - now : RMX_EXPIRE_TIME;
	mtx_unlock(&rmx_mtx);
	callout_reset(&rttimo_callout, (int)(wait ? wait : 1) * hz, in_rttimo, nullptr);
}

// The route layer's callback for a socket clone. For an add or change it returns 1 once it has put
// the table's reject next hop in place and 0 when it leaves the clone alone. That part does not
// touch rmx_mtx, which in_rtlookup holds while it adds a clone. For a delete it frees the record
// and returns 0.
int proto_clone_change(struct rtb *rtb, int op, struct rtentry *clone, struct rnh_t *nh)
{
	if (op == RT_OP_ADD || op == RT_OP_CHANGE) {
		if (!rnh_is_replicated() || rtb == nullptr || rtb->rtb_id == TABLE_PRIVATE || rnh_is_private(nh))
			return 0;
		struct rnh_t *reject = nullptr;
		if (rtb->rtb_procs == nullptr || rtb->rtb_procs->getnh == nullptr ||
		    rtb->rtb_procs->getnh(rtb, IN_NH_REJECT, 0, 0, &reject) != 0 || reject == nullptr)
			return 0;
		rt_clone_change_rnh(rtb, clone, reject, op);
		return 1;
	}
	if (op != RT_OP_DELETE)
		return 0;
	struct rt_metrics_t *r = rt_metrics(clone);
	if (r == nullptr)
		return 0;
	mtx_lock(&rmx_mtx);
	// destroy, called by the timer, frees this record itself once the deletion returns.
	if (r == rttimo_deleting) {
		mtx_unlock(&rmx_mtx);
		return 0;
	}
	if (r->rmx_users > 0) {
		// Each socket using the clone loses its cached route here and will look up again.
		while (struct inpcb *p = r->rmx_pcbs) {
			if (p->inp_rt != clone)
				panic("%s: route on inpcb is different from that on rmx\n", "proto_clone_change");
			pcb_unlink(r, p);
		}
	} else if (r->rmx_pcbs != nullptr) {
		panic("%s(): Got an inp %p when on rmx with zero refcnt\n", "proto_clone_change", (void *)r->rmx_pcbs);
	}
	list_remove(r);
	if (rtclone_system_cnt > 0)
		rtclone_system_cnt--;
	clone->rt_qual = nullptr;
	free(r, M_METRICS);
	mtx_unlock(&rmx_mtx);
	return 0;
}

// Takes a smaller path MTU into the record and returns 1 if it did, 0 if nothing changed. With a
// record at 1500, a report of 1400 is stored and 1600 is ignored. A report of 1000 is below the
// IPv6 minimum: it is ignored unless atomic fragments are allowed, in which case both the record
// and *mtu become 1280.
int in6_adjust_mtu(struct rtentry *clone, uint32_t *mtu, int flag)
{
	struct rt_metrics_t *r = rt_metrics(clone);
	if (r == nullptr || mtu == nullptr || (clone->rt_nh != nullptr && clone->rt_nh->rnh_type == IN_NH_LOCAL))
		return 0;
	mtx_lock(&rmx_mtx);
	if (*mtu >= r->rmx_mtu) {
		mtx_unlock(&rmx_mtx);
		return 0;
	}
	if (*mtu >= IPV6_MMTU) {
		r->rmx_mtu = *mtu;
		r->rmx_flags &= (uint8_t)~RMXF_ATOMIC_FRAG;
	} else if (ipv6_allow_atomic_fragments) {
		r->rmx_mtu = IPV6_MMTU;
		*mtu = IPV6_MMTU;
		if (flag == 0)
			r->rmx_flags |= RMXF_ATOMIC_FRAG;
	} else {
		mtx_unlock(&rmx_mtx);
		return 0;
	}
	r->rmx_time = now_s();
	r->rmx_flags |= RMXF_PMTU_LOWERED;
	// An idle record goes back to the live list with no users, so the timer leaves it and the
	// learnt MTU outlasts the 120 seconds. in6_age_pmtus returns it to the timeout list in time.
	if (r->rmx_expire != 0) {
		r->rmx_expire = 0;
		r->rmx_users = 0;
	}
	// Moving the record to the tail along with its new rmx_time keeps the list oldest first, which
	// the ageing run needs in order to stop early.
	list_remove(r);
	list_append(&rmx_v6_livelist, r);
	mtx_unlock(&rmx_mtx);
	return 1;
}

// Restores the starting MTU of records not refreshed for the timeout, 10 minutes or 600 seconds by
// default. Records without pcbs go idle; the others return to the tail with a new time. A timeout
// of zero or less makes each record due on each run.
void in6_age_pmtus(void *)
{
	mtx_lock(&rmx_mtx);
	timer_ready(&pmtu_callout, &pmtu_ready);
	uint32_t now = now_s();
	uint32_t age = ip6_pmtu_timeout > 0 ? (uint32_t)ip6_pmtu_timeout * 60u : 0;
	// Records go to the tail as they are refreshed: at most one pass.
	for (struct rt_metrics_t *stop = nullptr, *r = rmx_v6_livelist.head; r != nullptr && r != stop;
	     r = rmx_v6_livelist.head) {
		if (now - r->rmx_time < age)
			break;
		r->rmx_mtu = r->rmx_basemtu;
		r->rmx_time = now;
		r->rmx_flags &= (uint8_t)~RMXF_ATOMIC_FRAG;
		list_remove(r);
		if (r->rmx_pcbs == nullptr) {
			to_timolist(r);
		} else {
			list_append(&rmx_v6_livelist, r);
			// The first record put back marks the end of the pass. Without it a timeout of zero
			// would keep the loop going round the same records for good.
			if (stop == nullptr)
				stop = r;
		}
	}
	mtx_unlock(&rmx_mtx);
	callout_reset(&pmtu_callout, (int)PMTU_AGE_PERIOD * hz, in6_age_pmtus, nullptr);
}

void in_cleanup_rttimo_list(void) { cleanup_list(&rmx_timolist, "in_cleanup_rttimo_list"); }
void in_cleanup_v6_livelist(void) { cleanup_list(&rmx_v6_livelist, "in_cleanup_v6_livelist"); }

namespace {

// Reads or sets the hard limit and derives the soft one as 80 percent of it, so 1000 gives 800.
// The product is taken in 64 bits because a limit above 53687091 times 80 no longer fits in 32.
// Lowering the limit below the present count evicts nothing here; in_rtlookup then removes one
// clone for each it adds.
int sysctl_handle_rtclone_max_limit(SYSCTL_HANDLER_ARGS)
{
	int v = (int)rtclone_max_limit;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v < 0)
		return EINVAL;
	rtclone_max_limit = (uint32_t)v;
	rtclone_soft_limit = (uint32_t)((uint64_t)rtclone_max_limit * 80 / 100);
	return 0;
}

} // namespace

SYSCTL_DECL(_net_inet);
SYSCTL_PROC(_net_inet, OID_AUTO, rtclone_max_limit, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_handle_rtclone_max_limit, "I", "Max system clone route limit");
// Read-only, since the handler above computes it from the hard limit.
SYSCTL_UINT(_net_inet, OID_AUTO, rtclone_soft_limit, CTLFLAG_RD, &rtclone_soft_limit, 0, "Clone soft limit");
SYSCTL_UINT(_net_inet, OID_AUTO, rtclone_system_cnt, CTLFLAG_RD, &rtclone_system_cnt, 0, "Clone route usage");
SYSCTL_NODE(_net, OID_AUTO, inet6, CTLFLAG_RW, nullptr, "");
SYSCTL_NODE(_net_inet6, OID_AUTO, ip6, CTLFLAG_RW, nullptr, "");
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, ip6_pmtu_timeout, CTLFLAG_RW, &ip6_pmtu_timeout, 0, "Default Path MTU Timeout");
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, allow_atomic_fragments, CTLFLAG_RW, &ipv6_allow_atomic_fragments, 0, "");
