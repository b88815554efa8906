// The host side of IGMP versions 1 and 2 for the groups local sockets
// joined: unsolicited reports on join, delayed answers to queries with
// suppression when another member reports, leaves, the fallback to
// version-1 reports while a version-1 querier is present. One callout
// serves every interface; deadlines are tenths of a second of uptime.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_var.h"
#include "sys/netinet/in_mcast.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/raw_ip.h"
#include "sys/sys/callout.h"
#include "sys/sys/endian.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

// Drives group membership from two levels of sorted lists. Each interface record keeps its entries
// either on a pending list, ascending by deadline, or on an idle list, and in_ifmulti_active holds
// scheduled records in the order of their own deadlines. Joins and queries give entries a
// deadline, record_schedule moves the record and the callout to match, and igmp_timeout sends what
// is due and returns those entries to idle. An entry's ige_timer tells which list it is on, so it
// must be unlinked before that field changes. igmp_init has to run before the callout is first
// armed.
struct igmpstat_t igmpstat;

namespace {

constexpr uint8_t IGMP_QUERY = 0x11, IGMP_V1_REPORT = 0x12, IGMP_V2_REPORT = 0x16, IGMP_LEAVE = 0x17,
		  IGMP_MTRACE_RESP = 0x14;
constexpr uint32_t IGMP_UNSOL_DELAY = 100;   // tenths
// Stands in for the response time that a version-1 query leaves at 0: 100 tenths, or 10 seconds.
constexpr uint32_t IGMP_V1_MAXRESP = 100;
// 5400 tenths are 9 minutes, counted again from each version-1 query.
constexpr uint32_t IGMP_V1_ROUTER_HOLD = 5400;
constexpr uint32_t IGMP_REARM_SLACK = 2;
constexpr uint32_t ALL_HOSTS = 0xe0000001u, ALL_ROUTERS = 0xe0000002u;
constexpr int ALL_HOSTS_NH_SLOT = 0;
constexpr int IGMP_MINLEN = 8;

struct igmp_hdr {
	uint8_t igmp_type;
	uint8_t igmp_code;
	uint8_t igmp_cksum[2];
	uint8_t igmp_group[4];
};
static_assert(sizeof(struct igmp_hdr) == IGMP_MINLEN, "an IGMP message is 8 bytes");

// What igmp_sendmsg puts on the wire: a header with the router-alert
// option, and the message.
struct igmp_packet {
	struct ip ip;
	uint8_t ra[4];
	struct igmp_hdr igmp;
};
static_assert(sizeof(struct igmp_packet) == 32, "an IGMP report is 32 bytes");

struct callout igmp_timeout_thandle;
bool igmp_callout_ready;
// The deadline the callout is armed for, in tenths; 0 when none is armed.
uint32_t igmp_next_time;
uint32_t igmp_timer_fudge;

// The test for 0 keeps the remainder from dividing by zero, as with a timer fudge of 0 when hz is
// below 10.
uint32_t rand_below(uint32_t n) { return n != 0 ? (uint32_t)random() % n : 0; }

// A deadline of 0 means idle: one that would fall on 0 moves on by one.
uint32_t deadline(uint32_t t) { return t != 0 ? t : 1; }

// Tests only for non-zero; v1_router_expire is what clears a deadline that has passed.
bool v1_router(struct in_ifmulti *inm) { return inm->inm_rti_timer != 0; }

uint16_t unit_refs(uint32_t ifl_index)
{
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	return ifl != nullptr ? ifl->ifl_in_mcast_refs : 0;
}

// The caller sets ige_timer first, and e must be on neither list. Entries with equal deadlines
// stay in the order they were inserted.
void timer_insert(struct in_ifmulti *inm, struct in_mgentry *e)
{
	struct in_mgentry **pp = &inm->inm_timers, *prev = nullptr;
	while (*pp != nullptr && (*pp)->ige_timer <= e->ige_timer) {
		prev = *pp;
		pp = &(*pp)->ige_next;
	}
	e->ige_next = *pp;
	e->ige_prev = prev;
	if (*pp != nullptr)
		(*pp)->ige_prev = e;
	*pp = e;
}

void entry_unlink(struct in_ifmulti *inm, struct in_mgentry *e)
{
	// The head is chosen by the current ige_timer. Changing the timer before the unlink would pick
	// the wrong list and leave its head pointing at e.
	struct in_mgentry **head = e->ige_timer != 0 ? &inm->inm_timers : &inm->inm_idle;
	if (e->ige_timer == 0 && inm->inm_idle_count > 0)
		inm->inm_idle_count--;
	if (e->ige_prev != nullptr)
		e->ige_prev->ige_next = e->ige_next;
	else if (*head == e)
		*head = e->ige_next;
	if (e->ige_next != nullptr)
		e->ige_next->ige_prev = e->ige_prev;
	e->ige_next = e->ige_prev = nullptr;
}

// Zeroing ige_timer is what marks the entry idle, so the caller must already have unlinked it from
// the pending list.
void idle_push(struct in_ifmulti *inm, struct in_mgentry *e)
{
	e->ige_timer = 0;
	e->ige_prev = nullptr;
	e->ige_next = inm->inm_idle;
	if (inm->inm_idle != nullptr)
		inm->inm_idle->ige_prev = e;
	inm->inm_idle = e;
	inm->inm_idle_count++;
}

// Into the active list at its deadline, in ascending order.
void record_activate_at(struct in_ifmulti *inm, uint32_t when)
{
	inm->inm_timer = when;
	struct in_ifmulti **pp = &in_ifmulti_active, *prev = nullptr;
	while (*pp != nullptr && (*pp)->inm_timer <= when) {
		prev = *pp;
		pp = &(*pp)->inm_next;
	}
	inm->inm_next = *pp;
	inm->inm_prev = prev;
	if (*pp != nullptr)
		(*pp)->inm_prev = inm;
	*pp = inm;
}

// Declared ahead because igmp_timeout re-arms through it, while it in turn hands igmp_timeout to
// the callout.
void igmp_timer_set(uint32_t when);

// The record follows its earliest pending report; the callout with it.
void record_schedule(struct in_ifmulti *inm)
{
	if (inm->inm_timers == nullptr)
		return;
	uint32_t first = inm->inm_timers->ige_timer;
	// A record scheduled too early may stay where it is: igmp_timeout finds nothing due and puts
	// it back at its first entry's deadline.
	if (inm->inm_timer != 0 && inm->inm_timer <= first)
		return;
	in_ifmulti_unlink(inm);
	record_activate_at(inm, first);
	// The callout is moved only for a gain of more than 2 tenths: armed for 1000, a deadline of
	// 998 leaves it alone and 997 re-arms it.
	if (igmp_next_time == 0 || first + IGMP_REARM_SLACK < igmp_next_time)
		igmp_timer_set(first);
}

int igmp_sendmsg(uint32_t ifl_index, uint32_t dst, uint8_t type, uint32_t group)
{
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_INET_FAMILY) : nullptr;
	struct rtb *rtb = ip_iff_rtb(iff);
	iff_proc_t send = iff != nullptr ? iffp_slot(iff, IFFP_MOUTPUT) : nullptr;
	struct rnh_t *allhosts = rtb != nullptr ? *rtb_perm_nh_slot(rtb, ALL_HOSTS_NH_SLOT) : nullptr;
	// An interface without IPv4 output or an all-hosts next hop sends nothing, and that is not
	// treated as an error.
	if (send == nullptr || allhosts == nullptr)
		return 0;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return ENOBUFS;
	// The message sits at the end of the buffer, which leaves the space in front free for headers
	// prepended further down.
	m->m_data = m->m_pktdat + MHLEN - sizeof(struct igmp_packet);
	m->m_len = m->m_pkthdr.len = sizeof(struct igmp_packet);
	m->m_pkthdr.fwdidx = ifl_index;
	auto *p = mtod(m, struct igmp_packet *);
	memset(p, 0, sizeof(*p));
	// The header length counts the router-alert option: (20 + 4) >> 2 is 6 words, making the byte
	// 0x46.
	p->ip.ip_vhl = (IPVERSION << 4) | ((sizeof(struct ip) + sizeof(p->ra)) >> 2);
	p->ip.ip_tos = 0xc0;
	be16enc(&p->ip.ip_len, sizeof(struct igmp_packet));
	be16enc(&p->ip.ip_id, ip_id);
	ip_id++;
	// A time to live of 1 keeps the message on the local link.
	p->ip.ip_ttl = 1;
	p->ip.ip_p = IPPROTO_IGMP;
	be32enc(&p->ip.ip_src, in_primary(rtb, nullptr, ifl_index, 0, 1));
	be32enc(&p->ip.ip_dst, dst);
	p->ra[0] = IPOPT_RA;
	p->ra[1] = 4;
	be16enc(&p->ip.ip_sum, in_cksum_buf(&p->ip, sizeof(p->ip) + sizeof(p->ra)));
	p->igmp.igmp_type = type;
	be32enc(p->igmp.igmp_group, group);
	be16enc(p->igmp.igmp_cksum, in_cksum_buf(&p->igmp, sizeof(p->igmp)));
	struct iffp_moutput_args a = { m, allhosts };
	(void)send(iff, &a, 0);
	igmpstat.c[IGPS_SND_REPORTS]++;
	return 0;
}

uint32_t group_of(const struct in_mgentry *e) { return be32dec(&e->ige_gnh->gnh_sin.sin_addr); }

// The report is addressed to the group itself, so that other members hear it and can suppress
// their own.
void report(struct in_ifmulti *inm, struct in_mgentry *e)
{
	(void)igmp_sendmsg(inm->inm_ifl_index, group_of(e), v1_router(inm) ? IGMP_V1_REPORT : IGMP_V2_REPORT,
	    group_of(e));
}

void v1_router_expire(struct in_ifmulti *inm, uint32_t now)
{
	if (inm->inm_rti_timer != 0 && inm->inm_rti_timer <= now)
		inm->inm_rti_timer = 0;
}

void igmp_timeout(void *)
{
	uint32_t now = igmp_now();
	while (in_ifmulti_active != nullptr) {
		struct in_ifmulti *inm = in_ifmulti_active;
		if (inm->inm_timer > now) {
			// Must be cleared first: the armed deadline may already have passed, and
			// igmp_timer_set would then return without arming the callout.
			igmp_next_time = 0;
			igmp_timer_set(inm->inm_timer);
			return;
		}
		// The record leaves the active list while its entries change and is put back under its new
		// first deadline, which lies after now, so the outer loop ends.
		in_ifmulti_unlink(inm);
		v1_router_expire(inm, now);
		while (inm->inm_timers != nullptr && inm->inm_timers->ige_timer <= now) {
			struct in_mgentry *e = inm->inm_timers;
			entry_unlink(inm, e);
			report(inm, e);
			idle_push(inm, e);
		}
		if (inm->inm_timers != nullptr)
			record_activate_at(inm, inm->inm_timers->ige_timer);
		else
			in_ifmulti_park(inm);
	}
	igmp_next_time = 0;
}

void igmp_timer_set(uint32_t when)
{
	uint32_t now = igmp_now();
	if (igmp_next_time != 0 && igmp_next_time <= now)
		return;   // about to run
	if (igmp_next_time != 0)
		callout_stop(&igmp_timeout_thandle);
	igmp_next_time = when;
	// Tenths become ticks: with hz at 1000, a deadline 30 tenths away gives 3000 ticks plus a
	// random 0 to 99. A deadline already reached runs on the next tick.
	int t = when <= now ? 1 : (int)((when - now) * (uint32_t)hz / 10 + rand_below(igmp_timer_fudge));
	callout_reset(&igmp_timeout_thandle, t > 0 ? t : 1, igmp_timeout, nullptr);
}

// Every entry gets a deadline below the limit; the idle ones join the
// pending ones.
void answer_general(struct in_ifmulti *inm, uint32_t now, uint32_t maxresp)
{
	uint32_t limit = now + maxresp;
	struct in_mgentry *moved = nullptr;
	for (struct in_mgentry *e = inm->inm_timers, *next; e != nullptr; e = next) {
		next = e->ige_next;
		// A report already due within the limit answers this query too, so it keeps its earlier
		// deadline.
		if (e->ige_timer <= limit)
			continue;
		entry_unlink(inm, e);
		// With now at 1000 and maxresp 100 this falls in 1001 to 1100.
		e->ige_timer = deadline(limit - rand_below(maxresp));
		e->ige_otherreported = 0;
		// Collected on a private list rather than reinserted at once, since the walk could
		// otherwise meet the same entry again.
		e->ige_next = moved;
		moved = e;
	}
	while (inm->inm_idle != nullptr) {
		struct in_mgentry *e = inm->inm_idle;
		entry_unlink(inm, e);
		e->ige_timer = deadline(limit - rand_below(maxresp));
		e->ige_otherreported = 0;
		e->ige_next = moved;
		moved = e;
	}
	inm->inm_idle_count = 0;
	while (moved != nullptr) {
		struct in_mgentry *e = moved;
		moved = e->ige_next;
		timer_insert(inm, e);
	}
}

void answer_group(struct in_ifmulti *inm, struct in_mgentry *e, uint32_t now, uint32_t maxresp)
{
	// A report pending within the response time already answers the query and is not put off.
	if (e->ige_timer != 0 && e->ige_timer <= now + maxresp)
		return;
	entry_unlink(inm, e);
	e->ige_timer = deadline(now + 1 + rand_below(maxresp));
	e->ige_otherreported = 0;
	timer_insert(inm, e);
}

} // namespace

uint32_t igmp_now(void)
{
	struct timeval tv;
	getmicrouptime(&tv);
	uint32_t us = (uint32_t)tv.tv_usec;
	// The shifts multiply by 1.3125, so one step is 131072 / 1.3125, about 99864 microseconds:
	// 500000 gives 656250 >> 17 = 5. The last 1.4 milliseconds of a second give 10, the same value
	// as the start of the next second, so the clock does not step back there.
	return (uint32_t)tv.tv_sec * 10 + ((us + us / 4 + us / 16) >> 17);
}

void igmp_init(void)
{
	igmp_next_time = 0;
	igmp_timer_fudge = (uint32_t)hz / 10;
	if (!igmp_callout_ready) {
		wcallout_init(&igmp_timeout_thandle);
		igmp_callout_ready = true;
	}
}

void igmp_joingroup(struct in_ifmulti *inm, struct in_mgentry *e)
{
	// While the unit has multicast references the entry waits idle and unreported; igmp_ifchange
	// starts it once they are gone.
	if (unit_refs(inm->inm_ifl_index) != 0) {
		idle_push(inm, e);
		return;
	}
	uint32_t now = igmp_now();
	v1_router_expire(inm, now);
	// One report goes out at once below, and this deadline, up to 99 tenths away, brings a second
	// in case the first is lost.
	e->ige_timer = deadline(now + rand_below(IGMP_UNSOL_DELAY));
	timer_insert(inm, e);
	record_schedule(inm);
	report(inm, e);
}

void igmp_leavegroup(struct in_ifmulti *inm, struct in_mgentry *e)
{
	// If another member reported last, the group still has a listener as far as this host knows,
	// so no leave is sent. Version 1 has no leave message.
	if (unit_refs(inm->inm_ifl_index) == 0 && !e->ige_otherreported && !v1_router(inm))
		(void)igmp_sendmsg(inm->inm_ifl_index, ALL_ROUTERS, IGMP_LEAVE, group_of(e));
	// The record's schedule is left alone: igmp_timeout copes with a record that has nothing due,
	// moving it to its next deadline or parking it.
	entry_unlink(inm, e);
}

void igmp_ifchange(struct iff_t *iff)
{
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return;
	struct in_ifmulti *inm = in_ifmulti_find(iff->iff_ifl->ifl_index);
	if (inm == nullptr)
		return;
	if (iff->iff_ifl->ifl_in_mcast_refs != 0) {
		// Reporting stops: the version-1 state is forgotten and pending entries become idle, ready
		// to be started afresh.
		inm->inm_rti_timer = 0;
		while (inm->inm_timers != nullptr) {
			struct in_mgentry *e = inm->inm_timers;
			entry_unlink(inm, e);
			e->ige_otherreported = 0;
			idle_push(inm, e);
		}
		return;
	}
	uint32_t now = igmp_now();
	// Entries that waited idle are treated like new joins, each with a report now and another
	// later. Scheduling follows the loop, when the earliest deadline is known.
	while (inm->inm_idle != nullptr) {
		struct in_mgentry *e = inm->inm_idle;
		entry_unlink(inm, e);
		e->ige_timer = deadline(now + rand_below(IGMP_UNSOL_DELAY));
		timer_insert(inm, e);
		report(inm, e);
	}
	record_schedule(inm);
}

void igmp_input(struct mbuf *m, int hlen)
{
	igmpstat.c[IGPS_RCV_TOTAL]++;
	int len = m->m_pkthdr.len - hlen;
	if (len < IGMP_MINLEN) {
		igmpstat.c[IGPS_RCV_TOOSHORT]++;
		m_freem(m);
		return;
	}
	if (m->m_len < hlen + IGMP_MINLEN && (m = m_pullup(m, hlen + IGMP_MINLEN)) == nullptr) {
		igmpstat.c[IGPS_RCV_TOOSHORT]++;
		return;
	}
	struct igmp_hdr igmp;
	memcpy(&igmp, mtod(m, uint8_t *) + hlen, sizeof(igmp));
	bool sum_ok = in_cksum_mbuf(m, hlen, IGMP_MINLEN) == 0;
	// A message longer than 8 bytes must normally sum correctly over its full length, whatever the
	// first 8 gave. The exception is a trace response with code 1, for which a good sum over the
	// first 8 is enough.
	if (len > IGMP_MINLEN && !(igmp.igmp_type == IGMP_MTRACE_RESP && igmp.igmp_code == 1 && sum_ok))
		sum_ok = in_cksum_mbuf(m, hlen, len) == 0;
	if (!sum_ok) {
		igmpstat.c[IGPS_RCV_BADSUM]++;
		m_freem(m);
		return;
	}
	// Taken after the pull-up, which may have moved the header to another mbuf.
	const struct ip *ip = mtod(m, const struct ip *);
	uint32_t group = be32dec(igmp.igmp_group);
	struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.rcvidx);
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_INET_FAMILY) : nullptr;
	struct in_ifmulti *inm = ifl != nullptr ? in_ifmulti_find(ifl->ifl_index) : nullptr;
	bool handled = igmp.igmp_type == IGMP_QUERY || igmp.igmp_type == IGMP_V1_REPORT ||
	    igmp.igmp_type == IGMP_V2_REPORT;
	// The block that follows gives its variables their own scope, as C++ does not let this jump
	// pass their initialisation.
	if (!handled || inm == nullptr || iff == nullptr)
		goto to_raw;
	{
		struct rtb *rtb = ip_iff_rtb(iff);
		struct in_mgentry *e = nullptr;
		if (group != 0) {
			struct in_addr g;
			be32enc(&g, group);
			e = in_mgroup_entry(in_mgroup_lookup(rtb, g), ifl->ifl_index);
		}
		uint32_t now = igmp_now();
		if (igmp.igmp_type != IGMP_QUERY) {
			igmpstat.c[IGPS_RCV_REPORTS]++;
			if (e == nullptr) {
				if ((group >> 28) != 0xe)
					igmpstat.c[IGPS_RCV_BADREPORTS]++;
				goto to_raw;
			}
			// A report from this interface's own address is our own message come back and must not
			// suppress anything.
			if (be32dec(&ip->ip_src) != in_primary(rtb, nullptr, ifl->ifl_index, 0, 1)) {
				igmpstat.c[IGPS_RCV_OURREPORTS]++;
				e->ige_otherreported = 1;
				if (e->ige_timer != 0) {
					entry_unlink(inm, e);
					idle_push(inm, e);
				}
			}
			goto to_raw;
		}
		igmpstat.c[IGPS_RCV_QUERIES]++;
		uint32_t maxresp = igmp.igmp_code;
		// A response time of 0 marks a version-1 query, accepted only as a general query sent to
		// 224.0.0.1.
		if (maxresp == 0) {
			if (group != 0 || be32dec(&ip->ip_dst) != ALL_HOSTS) {
				igmpstat.c[IGPS_RCV_BADQUERIES]++;
				goto to_raw;
			}
			inm->inm_rti_timer = deadline(now + IGMP_V1_ROUTER_HOLD);
			maxresp = IGMP_V1_MAXRESP;
		} else if (group != 0 && (group >> 28) != 0xe) {
			igmpstat.c[IGPS_RCV_BADQUERIES]++;
			goto to_raw;
		}
		if (group == 0)
			answer_general(inm, now, maxresp);
		else if (e != nullptr)
			answer_group(inm, e, now, maxresp);
		record_schedule(inm);
	}
to_raw:
	// Raw sockets get the message whatever was decided above, a badly formed query included; only
	// short packets and bad checksums stop earlier.
	rip_input(m, hlen);
}

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, IPPROTO_IGMP, igmp, CTLFLAG_RW, nullptr, "IGMP");
SYSCTL_OPAQUE(_net_inet_igmp, OID_AUTO, stats, CTLFLAG_RD, &igmpstat, sizeof(igmpstat), "S,igmpstat", "");
