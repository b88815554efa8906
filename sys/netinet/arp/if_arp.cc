// ARP entries as next hops: the record, the four deadline queues, the
// expire and retry timers, the hold queue, release and purge, the knobs
// and the dumps.
#include "sys/netinet/arp/if_arp.h"

#include "sys/net/bridge_pkthdr.h"
#include "sys/net/if/if_unnum.h"
#include "sys/net/nexthop/rnh_rusage.h"
#include "sys/netinet/arp/if_arp_var.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/callout.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

#include <climits>

struct arp_stats_t arp_stats;
uint32_t arpt_timeouts[ARPT_Q_MAX] = { 0, 12000, 150, 8 };
int arp_maxtries = 4;
int arp_holdpkts = 5;
int arp_timer_maxexetime = 5;
int arp_cache_size_threshold;
int arp_purging;
int arp_cache_size, arp_cache_qsize[ARPT_Q_MAX];
int arp_same_expire, arp_bad_remove, arp_sibling_remove_fail, arp_sibling_add_fail;
uint32_t arpt_expire_time, arpt_retry_time;
struct patroot arpnh_roots[ARPT_Q_MAX];
int zvf_arp_debug;

namespace {

struct callout arp_expire_thandle, arp_retry_thandle;
bool arp_started;

inline constexpr int ARP_DEBUG_SLOTS = 512;
inline constexpr int ARP_DEBUG_SLOT = 256;
char debug_buf[ARP_DEBUG_SLOTS][ARP_DEBUG_SLOT];
int debug_idx;

PATNODE_TO_STRUCT(an_of_node, struct arpnh, arp_patnode)

[[noreturn]] void arp_assert_failed(const char *what, int line)
{
	panic("Assertion %s (file %s, line %d) failed!", what, "sys/netinet/if_arp", line);
}
#define ARP_ASSERT(c)                                                          \
	do {                                                                   \
		if (!(c))                                                      \
			arp_assert_failed(#c, __LINE__);                       \
	} while (0)

int to_ticks(uint32_t tenths)
{
	if (tenths > (uint32_t)(INT_MAX / hz) * 10u)
		return INT_MAX;
	return (int)(tenths * (uint32_t)hz / 10u);
}

void expire_callout(void *) { arp_expire_timer(); }
void retry_callout(void *) { arp_retry_timer(); }

// Arms a callout for the deadline it serves unless an earlier one is armed.
void arm(struct callout *c, uint32_t *armed, uint32_t deadline, uint32_t delay, void (*fn)(void *))
{
	if (*armed != 0 && *armed <= deadline)
		return;
	if (*armed != 0)
		callout_stop(c);
	*armed = deadline;
	callout_reset(c, to_ticks(delay), fn, nullptr);
}

void arm_for_queue(uint8_t q, uint32_t deadline, uint32_t delay)
{
	if (q == ARPT_Q_RETRY)
		arm(&arp_retry_thandle, &arpt_retry_time, deadline, delay, retry_callout);
	else
		arm(&arp_expire_thandle, &arpt_expire_time, deadline, delay, expire_callout);
}

bool first_of(uint8_t q, struct arpnh *an)
{
	return arp_node_get_next_expiry_node(&arpnh_roots[q], nullptr) == an;
}

// ARP state of a public family on a mirroring engine follows the master.
bool replica_owned(const struct arpnh *an) { return rnh_replica_owned(an->an_rnh.rnh_iff); }

// The next-hop layer's random early refusal of HOLD next hops.
bool hold_nhs_red(void)
{
	return rnh_rusage_red_mark(RNH_HOLD) != 0;
}

bool if_down(const struct iff_t *iff)
{
	const struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return true;
	return (ifl->ifl_flags & 0x3) || (ifl->ifl_dev->ifd_flags & 0x3);
}

void format_addr(char *buf, size_t len, uint32_t a)
{
	snprintf(buf, len, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

void debug_moved(const char *who, struct arpnh *an)
{
	if (zvf_arp_debug == 0)
		return;
	char a[16], line[96];
	format_addr(a, sizeof(a), arp_addr(an));
	snprintf(line, sizeof(line), "%s: ARP addr %s, Moved to onq: %u\n", who, a, an->an_onq);
	arp_log(line);
}

// Takes a HOLD conversion of an entry whose retries ran out.
void to_hold(struct arpnh *an)
{
	struct iff_t *iff = an->an_rnh.rnh_iff;
	an->an_rnh.rnh_type = RNH_HOLD;
	an->an_rnh.rnh_output = arp_wait_nh_output;
	memset(an->an_l2rewrite, 0, an->an_l2len);
	an->an_l2len = 0;
	if (arp_driver_nh(iff, ARP_DRV_CHANGE, &an->an_rnh) != 0)
		return;   // the driver keeps its copy; nothing is reported
	arp_reset_underlying_iflindex(an);
	rnh_selective_change(&an->an_rnh, ifstate_all_clients_mask);
	arp_rt_mark_changed(an->an_rnh.rnh_rt, 3);
	if (arp_tag_event != nullptr)
		arp_tag_event(ARP_TAG_TIMEOUT, an->an_rnh.rnh_index);
}

void sched_on(struct arpnh *an, uint8_t q, uint32_t deadline)
{
	an->an_expire = deadline;
	an->an_onq = q;
	arp_node_insert(&arpnh_roots[q], an);
}

} // namespace

uint32_t arp_addr(const struct arpnh *an)
{
	return be32dec(an->an_sin.sin_addr);
}

int arp_driver_nh(struct iff_t *iff, int op, struct rnh_t *nh)
{
	iff_proc_t fn = iffp_slot(iff, IFFP_DRIVER_NH);
	return fn != nullptr ? fn(iff, nh, (uint32_t)op) : 0;
}

uint32_t arp_l2len(struct iff_t *iff)
{
	iff_proc_t fn = iffp_slot(iff, IFFP_GETL2LEN);
	int n = fn != nullptr ? fn(iff, nullptr, 0) : 0;
	return n > 0 ? (uint32_t)n : 0;
}

void arp_rt_mark_changed(struct rtentry *rt, uint32_t mask) { rt_ifstate_mark_changed(rt, (int)mask); }

uint32_t arp_time(void)
{
	struct timeval tv;
	getmicrouptime(&tv);
	uint32_t us = (uint32_t)tv.tv_usec;
	return (uint32_t)tv.tv_sec * 10u + ((us + us / 4 + us / 16) >> 17);
}

uint32_t arp_jitter(uint32_t t)
{
	uint32_t j = t / 2 > 0 ? (uint32_t)(random() % (t / 2)) : 0;
	return t / 4 + (t + 1) / 2 + j;
}

namespace {

// ARP's part of unnumbered families: a borrower's next hops that must go,
// route state changes, and the donors' dependents.
int unnum_rnh_cleanup(struct rnh_t *nh)
{
	if (nh == nullptr || !RNH_IS_ARP(nh->rnh_type))
		return 0;
	arp_rnh_cleanup(arpnh_of(nh));
	return 0;
}

void unnum_change_state(void *state, struct rtentry *rt)
{
	arp_change_state((int)(intptr_t)state, rt);
}

int unnum_table_remove(struct unnum_donor *rec, struct iff_t *b, struct unnum_af_callbacks *)
{
	return donor_ifa_dependent_table_remove(rec, b);
}

const struct unnum_af_callbacks arp_unnum_callbacks = {
	.unnum_attach = nullptr,
	.unnum_detach = nullptr,
	.route_add = nullptr,
	.route_delete = nullptr,
	.rnh_cleanup = unnum_rnh_cleanup,
	.unnum_iffinfo = nullptr,
	.change_state = unnum_change_state,
	.dependents_table = unnum_create_donor_ifa_dependents_table,
	.table_insert = donor_ifa_dependent_table_insert,
	.table_remove = unnum_table_remove,
	.ifa_get_parent = nullptr,
};

} // namespace

void arp_init(void)
{
	if (arp_started)
		return;
	arp_started = true;
	iff_unnum_af_register_cb(&arp_unnum_callbacks, AF_INET_FAMILY);
	for (int q = 0; q < ARPT_Q_MAX; q++)
		patricia_root_init(&arpnh_roots[q], false, 4, 0);
	callout_init(&arp_expire_thandle, 0);
	callout_init(&arp_retry_thandle, 0);
}

// ---- Queues ----

void arp_node_insert(struct patroot *root, struct arpnh *an)
{
	be32enc(an->an_key, an->an_expire);
	an->an_next = an->an_prev = nullptr;
	struct arpnh *member = an_of_node(patricia_get(root, 4, an->an_key));
	if (member != nullptr) {
		// same deadline: chained behind the tree member
		an->an_next = member->an_next;
		if (member->an_next != nullptr)
			member->an_next->an_prev = an;
		member->an_next = an;
		an->an_prev = member;
		arp_same_expire++;
	} else {
		patricia_node_init_length(&an->arp_patnode, 4);
		if (!patricia_add(root, &an->arp_patnode))
			arp_assert_failed("patricia_add(root, &an->arp_patnode)", __LINE__);
	}
	arp_cache_size++;
	if (an->an_onq != ARPT_Q_NONE)
		arp_cache_qsize[an->an_onq]++;
}

void arp_node_remove(struct patroot *root, struct arpnh *an)
{
	struct arpnh *member = an_of_node(patricia_get(root, 4, an->an_key));
	if (member == an) {
		if (!patricia_delete(root, &an->arp_patnode))
			arp_assert_failed("patricia_delete(root, &an->arp_patnode)", __LINE__);
		struct arpnh *next_an = an->an_next;
		if (next_an != nullptr) {
			patricia_node_init_length(&next_an->arp_patnode, 4);
			if (!patricia_add(root, &next_an->arp_patnode))
				arp_assert_failed("patricia_add(root, &next_an->arp_patnode)", __LINE__);
			next_an->an_prev = nullptr;
			arp_same_expire--;
		}
	} else {
		if (an->an_prev == nullptr) {
			// not where its key says: leave everything as it is
			arp_sibling_remove_fail++;
			arp_bad_remove++;
			return;
		}
		an->an_prev->an_next = an->an_next;
		if (an->an_next != nullptr)
			an->an_next->an_prev = an->an_prev;
		arp_same_expire--;
	}
	an->an_next = an->an_prev = nullptr;
	arp_cache_size--;
	if (an->an_onq != ARPT_Q_NONE)
		arp_cache_qsize[an->an_onq]--;
}

void arp_q_remove(struct arpnh *an)
{
	if (an->an_onq != ARPT_Q_NONE) {
		arp_node_remove(&arpnh_roots[an->an_onq], an);
		an->an_onq = ARPT_Q_NONE;
	}
	an->an_expire = 0;
}

void arp_nh_remove_from_q(struct arpnh *an)
{
	ARP_ASSERT(RNH_IS_ARP(an->an_rnh.rnh_type));
	if (an->an_onq != ARPT_Q_NONE) {
		arp_node_remove(&arpnh_roots[an->an_onq], an);
		an->an_onq = ARPT_Q_NONE;
	}
}

void arp_nh_insert_to_specific_q(struct arpnh *an, uint8_t onq)
{
	ARP_ASSERT(onq < ARPT_Q_MAX);
	if (an->an_rnh.rnh_flags & ARPF_PERM)
		return;
	ARP_ASSERT(RNH_IS_ARP(an->an_rnh.rnh_type));
	if (an->an_onq == onq)
		return;
	arp_nh_remove_from_q(an);
	sched_on(an, onq, 0);
}

void arp_nh_remove_from_specific_q(struct arpnh *an, uint8_t onq)
{
	ARP_ASSERT(RNH_IS_ARP(an->an_rnh.rnh_type));
	ARP_ASSERT(onq < ARPT_Q_MAX);
	if (an->an_onq != onq)
		return;
	arp_nh_remove_from_q(an);
	arp_expire(an, ARPT_Q_TIMO);
}

uint32_t arp_get_timeout(struct arpnh *an, uint8_t q)
{
	if (q >= ARPT_Q_MAX)
		return 0;
	// A family with ARP settings may age its entries on its own time.
	const struct iff_t *iff = an != nullptr ? an->an_rnh.rnh_iff : nullptr;
	if (q == ARPT_Q_TIMO && iff != nullptr && (iff->iff_state & IFF_STATE_ETHER) && iff->iff_media != nullptr) {
		uint32_t own = static_cast<const struct in_ether_media *>(iff->iff_media)->arp_aging;
		if (own != 0)
			return own;
	}
	return arpt_timeouts[q];
}

void arp_expire(struct arpnh *an, uint8_t q)
{
	arp_init();
	uint32_t delta = arp_jitter(arp_get_timeout(an, q));
	sched_on(an, q, arp_time() + delta);
	if (!first_of(q, an))
		return;
	uint32_t delay = delta;
	if (rnh_is_replicated() && q == ARPT_Q_REARP)
		delay = 900 + (uint32_t)(random() % 600);
	arm_for_queue(q, an->an_expire, delay);
}

struct arpnh *arp_node_get_next_expiry_node(struct patroot *root, struct arpnh *an)
{
	if (an == nullptr)
		return an_of_node(patricia_find_next(root, nullptr));
	if (an->an_next != nullptr)
		return an->an_next;
	struct arpnh *head = an;
	while (head->an_prev != nullptr)
		head = head->an_prev;
	return an_of_node(patricia_find_next(root, &head->arp_patnode));
}

int arpnh_find_in_arp_q(struct arpnh *an)
{
	for (int q = 0; q < ARPT_Q_MAX; q++)
		for (struct arpnh *e = arp_node_get_next_expiry_node(&arpnh_roots[q], nullptr); e != nullptr;
		     e = arp_node_get_next_expiry_node(&arpnh_roots[q], e))
			if (e == an)
				return 1;
	return 0;
}

// ---- Entries ----

int arp_mark(struct arpnh *an)
{
	return an->an_rnh.rnh_type == RNH_HOLD && an->an_rnh.rnh_refcnt <= 1 && an->an_onq >= ARPT_Q_TIMO &&
	    an->an_onq <= ARPT_Q_RETRY && hold_nhs_red();
}

int an_hold_chg_allowed(struct arpnh *an)
{
	const struct iff_t *iff = an->an_rnh.rnh_iff;
	const struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	return !(ifl != nullptr && ifl->ifl_dev != nullptr && (ifl->ifl_dev->ifd_kflags & IFD_KF_AGGREGATE));
}

int arp_set_underlying_iflindex(struct arpnh *an, uint32_t l2ifl)
{
	return irb_nh_set_l2ifl(&an->an_rnh, l2ifl, rnh_has_valid_tag(&an->an_rnh));
}

void arp_reset_underlying_iflindex(struct arpnh *an)
{
	const struct iff_t *iff = an->an_rnh.rnh_iff;
	const struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_type == 80 &&
	    !rnh_has_valid_tag(&an->an_rnh))
		(void)arp_set_underlying_iflindex(an, 0);
}

int arp_wait_output(struct arpnh *an, struct mbuf *m, int)
{
	// Forwarding checks of held transit packets belong to the forwarding
	// path, which hands them here only once they passed.
	m->m_nextpkt = nullptr;
	// The count is 8 bits wide: a larger setting must not let it wrap
	// and the queue grow without end.
	int limit = arp_holdpkts < ARP_HOLD_MAX ? arp_holdpkts : ARP_HOLD_MAX;
	if (limit <= 0) {
		m_freem(m);
		return 0;
	}
	// Room first (oldest out), so the count never passes the limit.
	while (an->an_hold_count >= limit && an->an_hold != nullptr) {
		struct mbuf *old = an->an_hold;
		an->an_hold = old->m_nextpkt;
		if (an->an_hold == nullptr)
			an->an_hold_tail = nullptr;
		old->m_nextpkt = nullptr;
		m_freem(old);
		an->an_hold_count--;
		arp_stats.c[ARPS_DROP_HELD]++;
	}
	if (an->an_hold_tail != nullptr)
		an->an_hold_tail->m_nextpkt = m;
	else
		an->an_hold = m;
	an->an_hold_tail = m;
	an->an_hold_count++;
	return 0;
}

int arp_wait_nh_output(struct rnh_t *nh, void *m, int flags)
{
	return arp_wait_output(arpnh_of(nh), static_cast<struct mbuf *>(m), 2);
}

void arp_flush(struct arpnh *an, int drop)
{
	struct mbuf *m = an->an_hold;
	an->an_hold = an->an_hold_tail = nullptr;
	an->an_hold_count = 0;
	while (m != nullptr) {
		struct mbuf *next = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		if (drop || an->an_rnh.rnh_output == nullptr || an->an_rnh.rnh_output == arp_wait_nh_output) {
			m_freem(m);
			arp_stats.c[ARPS_DROP_HELD]++;
		} else {
			an->an_rnh.rnh_output(&an->an_rnh, m, RNH_OUT_LOCAL);
			arp_stats.c[ARPS_SENT_HELD]++;
		}
		m = next;
	}
}

// ---- Allocation and release ----

struct arpnh *arp_nh_alloc(uint32_t size, uint32_t index_hint, int scope)
{
	return arpnh_of(rnh_alloc2_with_tag(size, index_hint, scope, 0));
}

void arp_nh_free(struct rnh_t *nh)
{
	if (RNH_IS_ARP(nh->rnh_type))
		arp_reset_underlying_iflindex(arpnh_of(nh));
	rnh_free(nh);
}

struct rtb *arp_iff_rtb(struct iff_t *iff)
{
	if (iff == nullptr)
		return nullptr;
	if (iff->iff_rtbid != RTB_ID_NONE)
		return rt_table_get(iff->iff_af, iff->iff_rtbid);
	return lr_get_default_rtb(iff->iff_ifl ? iff->iff_ifl->ifl_lrid : 0, iff->iff_af);
}

struct rtentry *arp_host_route(struct rtb *rtb, uint32_t addr, uint32_t ifl_index)
{
	if (rtb == nullptr || rtb->rtb_ops == nullptr)
		return nullptr;
	// with any route data: a fabric neighbour's host route carries some
	struct in_addr a;
	be32enc(&a.s_addr, addr);
	return ip_rtfind(a, (uint8_t)(RTT_IFDEST | RTT_IFDEST_DOWN << 4), ifl_index, 0, 0, rtb);
}

namespace {

// The MAC filter an owned entry took on its device goes with it.
void release_mac(struct arpnh *an)
{
	struct rnh_t *nh = &an->an_rnh;
	if (!(nh->rnh_kflags & RNHKF_ARP_MACFILTER))
		return;
	nh->rnh_kflags &= ~RNHKF_ARP_MACFILTER;
	struct ifl_t *ifl = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	if (ifl != nullptr && an->an_l2len >= an->an_mac_offset + 6)
		arp_delete_mac(ifl->ifl_dev, an->an_l2rewrite + an->an_mac_offset, ifl);
}

} // namespace

int arp_process_l2ifl_up(struct arpnh *an)
{
	return an != nullptr && (an->an_rnh.rnh_flags & ARPF_PERM) ? 1 : 0;
}

int arp_process_l2ifl_down(struct arpnh *an, int report)
{
	if (an == nullptr)
		panic("NH ptr is NULL\n");
	if (an->an_rnh.rnh_flags & ARPF_PERM)
		return 1;
	arp_reset_underlying_iflindex(an);
	if (report)
		rnh_selective_change(&an->an_rnh, ifstate_all_clients_mask);
	return arp_process_mac_move(an);
}

int arp_process_mac_move(struct arpnh *an)
{
	if (an->an_onq != ARPT_Q_TIMO)
		return 0;
	// Neighbours behind a lost bridge port, or whose MAC moved, are asked
	// for again soon.
	uint32_t soon = arp_time() + 3 + ((uint32_t)random() & 1);
	if (an->an_expire > soon) {
		arp_node_remove(&arpnh_roots[ARPT_Q_TIMO], an);
		sched_on(an, ARPT_Q_TIMO, soon);
	}
	return 0;
}

void arp_l2ifl_down_post_process(void)
{
	struct arpnh *first = arp_node_get_next_expiry_node(&arpnh_roots[ARPT_Q_TIMO], nullptr);
	if (first == nullptr || (arpt_expire_time != 0 && arpt_expire_time <= first->an_expire))
		return;
	if (arpt_expire_time != 0)
		callout_stop(&arp_expire_thandle);
	uint32_t now = arp_time();
	arpt_expire_time = first->an_expire > now ? first->an_expire : now + 4;
	callout_reset(&arp_expire_thandle, to_ticks(arpt_expire_time - now), expire_callout, nullptr);
}

int arp_free(struct arpnh *an, int delete_route, int notify_driver)
{
	struct rnh_t *nh = &an->an_rnh;
	struct iff_t *iff = nh->rnh_iff;
	int deleted = 0;
	if (notify_driver)
		arp_driver_nh(iff, ARP_DRV_DELETE, nh);
	if (delete_route && nh->rnh_rt != nullptr) {
		struct rtb *rtb = arp_iff_rtb(iff);
		if (rtb == nullptr)
			panic("%s(): rtb is NULL\n", "arp_free");
		rt_delete(rtb, nh->rnh_rt);
		deleted = 1;
	}
	if (RNH_IS_ARP(nh->rnh_type)) {
		arp_flush(an, 1);
		arp_nh_remove_from_q(an);
		arp_reset_underlying_iflindex(an);
	}
	release_mac(an);
	rnh_detach(nh);
	return deleted;
}

int arp_drop(struct arpnh *an, int reason, int notify_driver)
{
	if (reason >= 1 && reason <= 3)
		arp_stats.c[ARPS_DROP_REASON1 + reason - 1]++;
	if (RNH_IS_ARP(an->an_rnh.rnh_type))
		arp_nh_remove_from_q(an);
	return arp_free(an, 1, notify_driver);
}

void arp_rnh_cleanup(struct arpnh *an)
{
	arp_drop(an, 3, 0);
}

void arp_rtdelete(void *, struct rtentry *rt)
{
	if (rt->rt_nh != nullptr)
		arp_free(arpnh_of(rt->rt_nh), 1, 1);
}

namespace {

// A next hop in the arpnh shape: its socket address is its own.
bool is_arp_entry(const struct rnh_t *nh)
{
	return nh != nullptr && RNH_IS_ARP(nh->rnh_type) && nh->rnh_addr != nullptr &&
	    nh->rnh_addr == reinterpret_cast<const uint8_t *>(&arpnh_of(const_cast<struct rnh_t *>(nh))->an_sin);
}

struct purge_walk {
	struct iff_t *iff;
	struct rtentry *victims[64];
	int n;
};

void collect(void *arg, struct rtentry *rt)
{
	auto *w = static_cast<struct purge_walk *>(arg);
	if (w->n < 64 && (rt->rt_type == RTT_IFDEST || rt->rt_type == RTT_IFDEST_DOWN) && rt->rt_plen == 32 &&
	    rt->rt_nh != nullptr && rt->rt_nh->rnh_iff == w->iff && is_arp_entry(rt->rt_nh))
		w->victims[w->n++] = rt;
}

// A route over each entry of the family, one for each entry.
void collect_entry(void *arg, struct rtentry *rt)
{
	auto *w = static_cast<struct purge_walk *>(arg);
	struct rnh_t *nh = rt->rt_nh;
	if (w->n >= 64 || nh == nullptr || nh->rnh_iff != w->iff || !is_arp_entry(nh))
		return;
	for (int i = 0; i < w->n; i++)
		if (w->victims[i]->rt_nh == nh)
			return;
	w->victims[w->n++] = rt;
}

// One walk of the family's table: true when the callback took a route.
bool collect_pass(struct iff_t *iff, void (*pick)(void *, struct rtentry *), struct purge_walk *w)
{
	*w = {};
	w->iff = iff;
	struct rtb *rtb = arp_iff_rtb(iff);
	if (rtb == nullptr || rtb->rtb_ops == nullptr)
		return false;
	rtb->rtb_ops->rn_walk(rtb, nullptr, RN_WALK_ALL, RN_NO_OWNER, 0, pick, w, 0);
	return w->n != 0;
}

} // namespace

bool arp_is_entry(const struct rnh_t *nh)
{
	return is_arp_entry(nh);
}

void arp_purge_one(void *, struct rtentry *rt)
{
	struct rnh_t *nh = rt->rt_nh;
	if (!is_arp_entry(nh))
		return;
	struct arpnh *an = arpnh_of(nh);
	if (an->an_onq == ARPT_Q_PERM || an->an_onq == ARPT_Q_NONE)
		return;
	if (nh->rnh_refcnt <= 1) {
		rt->rt_flags |= 0x200;
		arp_free(an, 1, 1);
	} else if (an->an_onq == ARPT_Q_TIMO) {
		arp_nh_remove_from_q(an);
		arp_expire(an, ARPT_Q_REARP);
	}
}

void arp_purge(struct iff_t *iff)
{
	if (rnh_is_replicated())
		return;
	// Routes are collected first: freeing one changes the tree the walk is on.
	struct purge_walk w;
	while (collect_pass(iff, collect, &w)) {
		int freed = 0;
		for (int i = 0; i < w.n; i++) {
			struct arpnh *an = arpnh_of(w.victims[i]->rt_nh);
			bool goes = an->an_onq != ARPT_Q_PERM && an->an_onq != ARPT_Q_NONE && an->an_rnh.rnh_refcnt <= 1;
			arp_purge_one(nullptr, w.victims[i]);
			freed += goes;
		}
		if (w.n < 64 || freed == 0)
			return;
	}
}

void arp_flush_family(struct iff_t *iff)
{
	// A freed entry no longer names the family (or is gone), so each pass
	// finds only entries not yet freed.
	struct purge_walk w;
	while (collect_pass(iff, collect_entry, &w)) {
		// Freeing an entry deletes its own host route only, never the
		// route found for another entry.
		for (int i = 0; i < w.n; i++) {
			struct arpnh *an = arpnh_of(w.victims[i]->rt_nh);
			arp_free(an, an->an_rnh.rnh_rt != nullptr, 1);
		}
	}
}

void arp_change_state(int state, struct rtentry *rt)
{
	uint8_t type = state != 0 ? RTT_IFDEST_DOWN : RTT_IFDEST;
	if (rt->rt_type == type)
		return;
	struct rnh_t *nh = rt->rt_nh;
	if (state > 1 && is_arp_entry(nh)) {
		struct arpnh *an = arpnh_of(nh);
		if (an->an_onq >= ARPT_Q_TIMO && an->an_onq <= ARPT_Q_RETRY) {
			if (nh->rnh_refcnt <= 1) {
				arp_free(an, 1, 1);
				return;
			}
			if (an->an_onq == ARPT_Q_TIMO) {
				arp_nh_remove_from_q(an);
				arp_expire(an, ARPT_Q_REARP);
			}
		}
	}
	struct rtb *rtb = nh != nullptr ? arp_iff_rtb(nh->rnh_iff) : nullptr;
	if (rtb == nullptr)
		panic("%s(): NULL route table obtained \n", "arp_change_state");
	rt_retype(rtb, rt, type);
}

// ---- Timers ----

namespace {

// A timer run re-queues an entry at least one tick of ARP time on: with
// an interval of 0 it would otherwise be due again in the same run, and
// the run would spin asking for it.
uint32_t later(uint32_t delta)
{
	return delta != 0 ? delta : 1;
}

// Takes a due entry off its queue; false when it was shed instead
// (HOLD next hops under pressure).
bool take_due(struct arpnh *an, uint8_t q, bool *rep)
{
	*rep = replica_owned(an);
	if (!*rep && arp_mark(an)) {
		arp_drop(an, 2, 1);
		return false;
	}
	ARP_ASSERT(an->an_onq == q);
	arp_node_remove(&arpnh_roots[q], an);
	an->an_onq = ARPT_Q_NONE;
	return true;
}

} // namespace

void arp_expire_timer(void)
{
	uint32_t start = arp_time(), next = 0;
	bool out_of_time = false;
	for (uint8_t q = ARPT_Q_TIMO; q <= ARPT_Q_REARP && !out_of_time; q++) {
		struct arpnh *an;
		while ((an = arp_node_get_next_expiry_node(&arpnh_roots[q], nullptr)) != nullptr) {
			if (arp_time() - start > (uint32_t)arp_timer_maxexetime) {
				next = start + 1;
				out_of_time = true;
				break;
			}
			if (an->an_expire > start) {
				if (next == 0 || an->an_expire < next)
					next = an->an_expire;
				break;
			}
			bool rep;
			if (!take_due(an, q, &rep))
				continue;
			if (!rep && an->an_rnh.rnh_refcnt == 0) {
				arp_free(an, 1, 1);
				continue;
			}
			uint8_t to;
			uint32_t deadline;
			if (rep) {
				to = ARPT_Q_REARP;
				deadline = start + 900 + (uint32_t)(random() % 600);
			} else {
				if (!if_down(an->an_rnh.rnh_iff))
					arprequest(an, an->an_rnh.rnh_iff);
				if (an->an_rnh.rnh_refcnt == 1 || (q == ARPT_Q_TIMO && an_hold_chg_allowed(an))) {
					to = ARPT_Q_RETRY;
					deadline = start + later(arp_jitter(arpt_timeouts[ARPT_Q_RETRY]));
					an->an_retries = (uint16_t)arp_maxtries;
				} else {
					to = ARPT_Q_REARP;
					deadline = start + later(arp_jitter(arpt_timeouts[ARPT_Q_REARP]));
				}
			}
			sched_on(an, to, deadline);
			debug_moved("arp_expire_timer", an);
			if (to == ARPT_Q_RETRY && first_of(ARPT_Q_RETRY, an))
				arm_for_queue(ARPT_Q_RETRY, an->an_expire, arp_jitter(arpt_timeouts[ARPT_Q_RETRY]));
		}
	}
	arpt_expire_time = next;
	if (next != 0)
		callout_reset(&arp_expire_thandle, to_ticks(next - start), expire_callout, nullptr);
}

void arp_retry_timer(void)
{
	uint32_t start = arp_time(), rearp_next = 0, retry_next = 0;
	struct arpnh *an;
	while ((an = arp_node_get_next_expiry_node(&arpnh_roots[ARPT_Q_RETRY], nullptr)) != nullptr) {
		if (an->an_expire > start) {
			retry_next = an->an_expire;
			break;
		}
		bool rep;
		if (!take_due(an, ARPT_Q_RETRY, &rep))
			continue;
		uint8_t to;
		uint32_t delta;
		if (an->an_retries > 0) {
			an->an_retries--;
			delta = arp_jitter(arpt_timeouts[ARPT_Q_RETRY]);
			to = ARPT_Q_RETRY;
			if (!rep)
				arprequest(an, an->an_rnh.rnh_iff);
		} else {
			if (!rep && an->an_rnh.rnh_refcnt == 1) {
				arp_free(an, 1, 1);
				continue;
			}
			delta = arp_jitter(arpt_timeouts[ARPT_Q_REARP]);
			to = ARPT_Q_REARP;
			if (!rep) {
				if (an->an_rnh.rnh_type == RNH_UNICAST && an_hold_chg_allowed(an))
					to_hold(an);
				arprequest(an, an->an_rnh.rnh_iff);
			}
		}
		sched_on(an, to, start + later(delta));
		debug_moved("arp_retry_timer", an);
		if (to == ARPT_Q_REARP && first_of(ARPT_Q_REARP, an) &&
		    (rearp_next == 0 || an->an_expire < rearp_next))
			rearp_next = an->an_expire;
		if (arp_time() - start > (uint32_t)arp_timer_maxexetime) {
			retry_next = rearp_next = start + 1;
			break;
		}
	}
	if (rearp_next != 0 && !(arpt_expire_time != 0 && arpt_expire_time <= rearp_next + 1)) {
		callout_stop(&arp_expire_thandle);
		arpt_expire_time = rearp_next;
		callout_reset(&arp_expire_thandle, to_ticks(rearp_next - start), expire_callout, nullptr);
	}
	arpt_retry_time = retry_next;
	if (retry_next != 0)
		callout_reset(&arp_retry_thandle, to_ticks(retry_next - start), retry_callout, nullptr);
}

// ---- Debug ring and dumps ----

void arp_log(const char *text)
{
	if (zvf_arp_debug == 0)
		return;
	snprintf(debug_buf[debug_idx], ARP_DEBUG_SLOT, "%u: %s", arp_time(), text);
	debug_idx = (debug_idx + 1) % ARP_DEBUG_SLOTS;
}

namespace {

int out_line(struct sysctl_req *req, const char *s)
{
	return SYSCTL_OUT(req, s, strlen(s));
}

int sysctl_arp_dump_h(SYSCTL_HANDLER_ARGS)
{
	return sysctl_arp_dump(req);
}

int sysctl_arp_debug_dump(SYSCTL_HANDLER_ARGS)
{
	if (zvf_arp_debug == 0)
		return 0;
	for (int i = 0; i < ARP_DEBUG_SLOTS; i++) {
		const char *s = debug_buf[(debug_idx + i) % ARP_DEBUG_SLOTS];
		if (s[0] == '\0')
			continue;
		int e = out_line(req, s);
		if (e != 0)
			return e;
	}
	return 0;
}

int sysctl_arp_aging_timer(SYSCTL_HANDLER_ARGS)
{
	int v = (int)(arpt_timeouts[ARPT_Q_TIMO] / 600);
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v < 0)
		return EINVAL;
	arpt_timeouts[ARPT_Q_TIMO] = (uint32_t)v * 600u;
	return 0;
}

} // namespace

int sysctl_arp_dump(struct sysctl_req *req)
{
	uint32_t now = arp_time();
	char line[96 + 3 * 52];
	snprintf(line, sizeof(line), "CURR %u EXPIRE %u RETRY %u\n", now, arpt_expire_time ? arpt_expire_time - now : 0,
	    arpt_retry_time ? arpt_retry_time - now : 0);
	int e = out_line(req, line);
	for (int q = 0; q < ARPT_Q_MAX && e == 0; q++) {
		snprintf(line, sizeof(line), "QUEUE %d\n=======\n", q);
		e = out_line(req, line);
		if (!arp_started)
			continue;
		for (struct arpnh *an = arp_node_get_next_expiry_node(&arpnh_roots[q], nullptr); an != nullptr && e == 0;
		     an = arp_node_get_next_expiry_node(&arpnh_roots[q], an)) {
			char a[16], l2[3 * 52 + 1];
			format_addr(a, sizeof(a), arp_addr(an));
			l2[0] = '\0';
			int n = an->an_l2len < 52 ? an->an_l2len : 52;
			for (int i = 0; i < n; i++)
				snprintf(l2 + 3 * i, 4, "%02x:", an->an_l2rewrite[i]);
			snprintf(line, sizeof(line), "Addr %s Expire %d Ref %d Retry %d l2 ifl %d L2[%d]%s %d %d\n", a,
			    (int)(an->an_expire - now), (int)an->an_rnh.rnh_refcnt, (int)an->an_retries,
			    (int)an->an_rnh.rnh_sec_ifl_index, (int)an->an_l2len, l2, (int)an->an_vrrp_resolved,
			    (int)an->an_vrrp_group);
			e = out_line(req, line);
		}
	}
	return e;
}

SYSCTL_NODE(_net, 18, link, CTLFLAG_RW, nullptr, "link layers");
SYSCTL_NODE(_net_link, 6, ether, CTLFLAG_RW, nullptr, "Ethernet");
SYSCTL_NODE(_net_link_ether, 2, inet, CTLFLAG_RW, nullptr, "IPv4 on Ethernet");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, max_age, CTLFLAG_RW, &arpt_timeouts[ARPT_Q_TIMO], 0, "");
SYSCTL_PROC(_net_link_ether_inet, OID_AUTO, arp_aging_timer, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_arp_aging_timer, "I", "");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, rearp_intvl, CTLFLAG_RW, &arpt_timeouts[ARPT_Q_REARP], 0, "");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, retrans_intvl, CTLFLAG_RW, &arpt_timeouts[ARPT_Q_RETRY], 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, maxtries, CTLFLAG_RW, &arp_maxtries, 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, holdpkts, CTLFLAG_RW, &arp_holdpkts, 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_timer_maxexetime, CTLFLAG_RW, &arp_timer_maxexetime, 0,
    "ARP timer fn max execution time - unit 100 ms");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_cache_size_threshold, CTLFLAG_RW, &arp_cache_size_threshold, 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_purging, CTLFLAG_RW, &arp_purging, 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_cache_size, CTLFLAG_RD, &arp_cache_size, 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_cache_perm_size, CTLFLAG_RD, &arp_cache_qsize[0], 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_cache_timeout_size, CTLFLAG_RD, &arp_cache_qsize[1], 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_cache_rearp_size, CTLFLAG_RD, &arp_cache_qsize[2], 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_cache_retry_size, CTLFLAG_RD, &arp_cache_qsize[3], 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_same_expire, CTLFLAG_RD, &arp_same_expire, 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_bad_remove, CTLFLAG_RD, &arp_bad_remove, 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_sibling_remove_fail, CTLFLAG_RD, &arp_sibling_remove_fail, 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_sibling_add_fail, CTLFLAG_RD, &arp_sibling_add_fail, 0, "");
SYSCTL_PROC(_net_link_ether_inet, OID_AUTO, arp_dump, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_arp_dump_h,
    "S", "dump arp entries");
SYSCTL_PROC(_net_link_ether_inet, OID_AUTO, arp_debug_dump, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    sysctl_arp_debug_dump, "A", "dump arp debug info");
