// Group memberships of logical interfaces and MLD (version 1) as a
// listener: a join reports at once and again after a random delay, a
// query schedules delayed reports, another listener's report suppresses
// ours, a leave says done unless another listener reported last. One
// membership record per interface holds its entries; the records with a
// pending report are kept in deadline order for the one callout.
//
// Locks: Giant, as neighbour discovery (the callout is not
// multiprocessor-safe).
#include "sys/mbuf.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/in6_mcast.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/callout.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

// Drives reports from deadlines at three levels, where 0 means none: each entry has in6m_timer,
// its record has m6if_timer, and mld6_next_time is when the callout runs. A record's time may be
// earlier than its entries need but not later, so a cancelled report costs only an idle wake-up.
// Joins, queries and interface changes set entry deadlines and pass the earliest to reschedule;
// mld6_timeout sends what is due and files the record again. mld6_init has to run before any of
// this.
struct in6_ifmulti *in6_ifmulti_active, *in6_ifmulti_inactive;

namespace {

// In the units of tenths(), with 0 while no callout is pending.
uint32_t mld6_next_time;
// Bound in ticks, a tenth of a second, of the random extra delay added to each callout set for a
// future deadline.
int mld6_timer_fudge;
struct callout mld6_timeout_thandle;
bool mld6_started;

// The hop-by-hop header of every MLD message: PadN of length 0 and the
// router alert for MLD.
const uint8_t hbh6[8] = { IPPROTO_ICMPV6, 0, IP6OPT_PADN, 0, IP6OPT_ROUTER_ALERT, 2, 0, 0 };
const struct in6_addr all_routers = { { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 } };

constexpr uint8_t MLD_LISTENER_QUERY = 130;
constexpr uint8_t MLD_LISTENER_REPORT = 131;
constexpr uint8_t MLD_LISTENER_DONE = 132;
constexpr uint8_t MLDV2_LISTENER_REPORT = 143;
constexpr uint8_t MLD_MTRACE = 206;
constexpr int MLD_UNSOLICITED_DELAY = 100;   // tenths

struct mld_hdr {
	struct icmp6_hdr mld_icmp6;        // data: maximum response delay (ms), reserved
	struct in6_addr mld_addr;
};
static_assert(sizeof(struct mld_hdr) == 24, "an MLD message is 24 bytes");

struct mld_packet {
	struct ip6_hdr ip6;
	uint8_t hbh[8];
	struct mld_hdr mld;
};
static_assert(sizeof(struct mld_packet) == 72, "an MLD packet is 72 bytes");

// Counts from boot, so setting the wall clock does not move deadlines. An uptime of 12.34 seconds
// gives 123.
uint32_t tenths(void)
{
	struct timeval tv;
	getmicrouptime(&tv);
	return (uint32_t)tv.tv_sec * 10 + (uint32_t)tv.tv_usec / 100000;
}

// The result is 0 to n - 1, and a bound of 0 gives 0 without dividing by it.
uint32_t random_below(uint32_t n) { return n != 0 ? (uint32_t)random() % n : 0; }

void mld6_timeout(void *);

void mld6_timer_set(uint32_t deadline)
{
	uint32_t now = tenths();
	// A callout whose time has come is about to run and will look at all records itself, so it is
	// not put off.
	if (mld6_next_time != 0 && mld6_next_time <= now)
		return;
	callout_stop(&mld6_timeout_thandle);
	mld6_next_time = deadline;
	// A deadline 50 tenths ahead with hz at 1000 gives 5000 ticks plus 0 to 99 random ones. A
	// deadline already reached gives one tick.
	int ticks = deadline <= now
	    ? 1
	    : (int)((deadline - now) * (uint32_t)hz / 10) + (int)random_below((uint32_t)mld6_timer_fudge);
	callout_reset(&mld6_timeout_thandle, ticks, mld6_timeout, nullptr);
}

// The back pointer holds the address of whatever points at the record, list head or neighbour, so
// unlinking need not know which list it is on. The record must be on one.
void list_unlink(struct in6_ifmulti *r)
{
	*r->m6if_prev = r->m6if_next;
	if (r->m6if_next != nullptr)
		r->m6if_next->m6if_prev = r->m6if_prev;
	r->m6if_next = nullptr;
	r->m6if_prev = nullptr;
}

void list_insert(struct in6_ifmulti **pp, struct in6_ifmulti *r)
{
	r->m6if_next = *pp;
	if (*pp != nullptr)
		(*pp)->m6if_prev = &r->m6if_next;
	*pp = r;
	r->m6if_prev = pp;
}

// Into the active list at the place of its deadline, or the inactive one.
void place(struct in6_ifmulti *r)
{
	if (r->m6if_timer == 0) {
		list_insert(&in6_ifmulti_inactive, r);
		return;
	}
	struct in6_ifmulti **pp = &in6_ifmulti_active;
	// Passing equal deadlines keeps records with the same time in the order they arrived.
	while (*pp != nullptr && (*pp)->m6if_timer <= r->m6if_timer)
		pp = &(*pp)->m6if_next;
	list_insert(pp, r);
}

// After an entry's deadline was set: the record takes it when earlier,
// and the callout follows.
void reschedule(struct in6_ifmulti *r, uint32_t deadline)
{
	if (deadline == 0 || (r->m6if_timer != 0 && r->m6if_timer <= deadline))
		return;
	// The record leaves the list before its time changes, since its place depends on that time.
	list_unlink(r);
	r->m6if_timer = deadline;
	place(r);
	// A gain of 2 tenths or less is not worth moving the callout. With it set for 120, a deadline
	// of 118 waits for it and 117 moves it.
	if (mld6_next_time == 0 || deadline + 2 < mld6_next_time)
		mld6_timer_set(deadline);
}

// Keeps m6if_idle equal to the number of the record's entries without a deadline, so in6m_timer
// must be changed through here.
void set_timer(struct in6_multi *e, uint32_t deadline)
{
	if (e->in6m_timer == 0 && deadline != 0)
		e->in6m_rec->m6if_idle--;
	else if (e->in6m_timer != 0 && deadline == 0)
		e->in6m_rec->m6if_idle++;
	e->in6m_timer = deadline;
}

// Sends one MLD message if it can and otherwise returns quietly; callers get no result. Without a
// link-local address there is no valid source, so nothing goes out.
void mld6_sendpkt(uint32_t iflidx, const struct in6_addr *dst, uint8_t type, const struct in6_addr *group)
{
	struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, iflidx);
	if (!in6_ether_family(iff) || rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid) == nullptr)
		return;
	const struct in6_addr *src = in6_get_linklocal(iff);
	if (src == nullptr)
		return;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return;
	m_align(m, (int)sizeof(struct mld_packet));
	m->m_len = m->m_pkthdr.len = (int)sizeof(struct mld_packet);
	auto *p = mtod(m, struct mld_packet *);
	memset(p, 0, sizeof(*p));
	p->ip6.ip6_vfc[0] = 0x60;
	// The payload is the 8-byte hop-by-hop header and the 24-byte message, 32 in all.
	be16enc(p->ip6.ip6_plen, (uint16_t)(sizeof(p->hbh) + sizeof(p->mld)));
	p->ip6.ip6_nxt = IPPROTO_HOPOPTS;
	p->ip6.ip6_hlim = 1;
	p->ip6.ip6_src = *src;
	p->ip6.ip6_dst = *dst;
	memcpy(p->hbh, hbh6, sizeof(hbh6));
	p->mld.mld_icmp6.icmp6_type = type;
	p->mld.mld_addr = *group;
	int off = (int)offsetof(struct mld_packet, mld);
	// Computed last, over the finished message, whose checksum field is still zero from the
	// memset.
	be16enc(p->mld.mld_icmp6.icmp6_cksum, in6_cksum(m, IPPROTO_ICMPV6, off, (int)sizeof(p->mld)));
	icmp6stat.c[ICMP6S_OUT + type]++;
	uint8_t mac[6];
	in6_multicast_mac(dst, mac);
	(void)in6_ether_output_to(iff, m, mac);
}

struct in6_multi *entry_of(struct in6_ifmulti *r, const struct in6_addr *g)
{
	for (struct in6_multi *e = r != nullptr ? r->m6if_entries : nullptr; e != nullptr; e = e->in6m_next)
		if (in6_equal(&e->in6m_addr, g))
			return e;
	return nullptr;
}

// Returns 0 when no entry is waiting, which is also the record's value for being inactive.
uint32_t earliest(const struct in6_ifmulti *r)
{
	uint32_t t = 0;
	for (const struct in6_multi *e = r->m6if_entries; e != nullptr; e = e->in6m_next)
		if (e->in6m_timer != 0 && (t == 0 || e->in6m_timer < t))
			t = e->in6m_timer;
	return t;
}

void mld6_timeout(void *)
{
	uint32_t now = tenths();
	while (struct in6_ifmulti *r = in6_ifmulti_active) {
		if (r->m6if_timer > now) {
			// Cleared first, because mld6_timer_set does nothing while the recorded time has
			// already been reached.
			mld6_next_time = 0;
			mld6_timer_set(r->m6if_timer);
			return;
		}
		list_unlink(r);
		for (struct in6_multi *e = r->m6if_entries; e != nullptr; e = e->in6m_next) {
			if (e->in6m_timer == 0 || e->in6m_timer > now)
				continue;
			mld6_sendpkt(r->m6if_iflidx, &e->in6m_addr, MLD_LISTENER_REPORT, &e->in6m_addr);
			set_timer(e, 0);
		}
		// Entries that were due have no deadline now, so the new time is 0 or later than now and
		// the loop does not meet this record again.
		r->m6if_timer = earliest(r);
		place(r);
	}
	mld6_next_time = 0;
}

// The family's own address, which no other listener has.
bool own_address(struct iff_t *iff, const struct in6_addr *a) { return in6_ifa_of(iff, a) != nullptr; }

// While the interface takes all multicast traffic (a multicast-routing
// user of it) it sends no reports.
bool all_multicast(uint32_t iflidx)
{
	struct ifl_t *ifl = ifl_get_by_index(iflidx);
	return ifl != nullptr && ifl->ifl_in6_mcast_refs != 0;
}

} // namespace

void mld6_init(void)
{
	// Setting up the callout again while it is pending would lose its state, so repeated calls do
	// nothing.
	if (mld6_started)
		return;
	mld6_started = true;
	mld6_next_time = 0;
	mld6_timer_fudge = hz / 10;
	wcallout_init(&mld6_timeout_thandle);
}

void mld6_start_listening(struct in6_ifmulti *r, struct in6_multi *e)
{
	if (all_multicast(r->m6if_iflidx)) {
		set_timer(e, 0);
		return;
	}
	uint32_t deadline = tenths() + random_below(MLD_UNSOLICITED_DELAY);
	// At uptime 0 the sum can be 0, which would mean no deadline, so 1 is used instead.
	set_timer(e, deadline != 0 ? deadline : 1);
	reschedule(r, e->in6m_timer);
	mld6_sendpkt(r->m6if_iflidx, &e->in6m_addr, MLD_LISTENER_REPORT, &e->in6m_addr);
}

void mld6_stop_listening(struct in6_ifmulti *r, struct in6_multi *e)
{
	// The message is sent to all routers, while its body names the group being left.
	if (!e->in6m_state && !all_multicast(r->m6if_iflidx))
		mld6_sendpkt(r->m6if_iflidx, &all_routers, MLD_LISTENER_DONE, &e->in6m_addr);
	set_timer(e, 0);
}

// The record must not be on a list when this is called, as place links it without unlinking it
// first.
void mld6_record_park(struct in6_ifmulti *r)
{
	r->m6if_timer = 0;
	place(r);
}

void mld6_record_unlink(struct in6_ifmulti *r) { list_unlink(r); }

void mld6_ifchange(struct iff_t *iff)
{
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct in6_ifmulti *r = ifl != nullptr ? in6_ifmulti_find(ifl->ifl_index) : nullptr;
	if (r == nullptr)
		return;
	// Once the interface takes all multicast, pending reports are dropped and the record goes to
	// the inactive list.
	if (ifl->ifl_in6_mcast_refs != 0) {
		for (struct in6_multi *e = r->m6if_entries; e != nullptr; e = e->in6m_next) {
			set_timer(e, 0);
			e->in6m_state = 0;
		}
		list_unlink(r);
		mld6_record_park(r);
		return;
	}
	uint32_t now = tenths();
	for (struct in6_multi *e = r->m6if_entries; e != nullptr; e = e->in6m_next) {
		// Entries already waiting keep their deadline. The others report at once and again 1 to
		// 100 tenths later.
		if (e->in6m_timer != 0)
			continue;
		set_timer(e, now + random_below(MLD_UNSOLICITED_DELAY) + 1);
		mld6_sendpkt(r->m6if_iflidx, &e->in6m_addr, MLD_LISTENER_REPORT, &e->in6m_addr);
	}
	reschedule(r, earliest(r));
}

void mld6_input(struct mbuf *m, int off)
{
	if (m->m_len < off + (int)sizeof(struct mld_hdr)) {
		// m_pullup can gather at most MHLEN bytes. When it fails it has freed the packet itself,
		// so only the other two cases free m here.
		if (off + (int)sizeof(struct mld_hdr) > MHLEN || m->m_pkthdr.len < off + (int)sizeof(struct mld_hdr) ||
		    (m = m_pullup(m, off + (int)sizeof(struct mld_hdr))) == nullptr) {
			ip6stat.c[IP6S_TOOSHORT]++;
			if (m != nullptr)
				m_freem(m);
			return;
		}
	}
	const struct ip6_hdr *ip6 = mtod(m, const struct ip6_hdr *);
	const auto *mld = reinterpret_cast<const struct mld_hdr *>(mtod(m, uint8_t *) + off);
	// These are copies, because the packet is freed before they are used.
	struct in6_addr src = ip6->ip6_src, group = mld->mld_addr;
	uint8_t type = mld->mld_icmp6.icmp6_type;
	uint16_t delay = be16dec(mld->mld_icmp6.icmp6_data);
	if (!in6_is_linklocal(&src)) {
		log(LOG_ERR, "mld6_input: src %s is not link-local (grp=%s)\n", ip6_sprintf(&src), ip6_sprintf(&group));
		m_freem(m);
		return;
	}
	// The message must also fit the length in the IPv6 header: at offset 48 it ends at byte 72, so
	// the payload must be at least 32.
	if ((int)be16dec(ip6->ip6_plen) + (int)sizeof(struct ip6_hdr) < off + (int)sizeof(struct mld_hdr)) {
		icmp6stat.c[ICMP6S_BAD_LEN]++;
		m_freem(m);
		return;
	}
	uint32_t iflidx = m->m_pkthdr.rcvidx;
	m_freem(m);
	struct in6_ifmulti *r = in6_ifmulti_find(iflidx);
	struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, iflidx);
	if (r == nullptr || iff == nullptr)
		return;
	if (type == MLD_LISTENER_QUERY) {
		if ((iff->iff_flags & 0x8) || !(in6_is_unspecified(&group) || in6_is_multicast(&group)))
			return;
		// The query gives its delay in milliseconds and deadlines are in tenths, so 10000 becomes
		// 100. A delay from 1 to 99 would round to 0 and is raised to 1.
		uint32_t bound = delay / 100;
		if (bound == 0 && delay != 0)
			bound = 1;
		uint32_t now = tenths();
		for (struct in6_multi *e = r->m6if_entries; e != nullptr; e = e->in6m_next) {
			if (!in6_is_unspecified(&group) && !in6_equal(&group, &e->in6m_addr))
				continue;
			// A report already due within the bound stays.
			if (e->in6m_timer != 0 && e->in6m_timer <= now + bound)
				continue;
			// The extra 1 keeps the deadline ahead of now: a bound of 100 gives now + 1 to now +
			// 100. Clearing the state forgets an earlier reporter, so this node says done again
			// unless another listener answers the query.
			set_timer(e, now + random_below(bound) + 1);
			e->in6m_state = 0;
		}
		reschedule(r, earliest(r));
		return;
	}
	if (type != MLD_LISTENER_REPORT && type != MLDV2_LISTENER_REPORT && type != MLD_MTRACE)
		return;
	struct in6_multi *e = in6_is_multicast(&group) ? entry_of(r, &group) : nullptr;
	if (e == nullptr || own_address(iff, &src))
		return;
	// Another listener answered for the group: ours is not needed.
	e->in6m_state = 1;
	// The record keeps its old time. mld6_timeout then finds nothing due for this entry and works
	// out the next time afresh.
	if (e->in6m_timer != 0)
		set_timer(e, 0);
}
