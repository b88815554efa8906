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
#include "sys/net/if_req.h"
#include "sys/netinet6/in6_ether.h"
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

MALLOC_DEFINE(M_IN6IFMULTI, "in6ifmulti", "IPv6 interface memberships");
MALLOC_DEFINE(M_IN6GRENTRY, "in6grentry", "IPv6 group entries");

struct in6_multi {
	struct in6_multi *in6m_next;       // the record's entries
	struct in6_addr in6m_addr;
	uint32_t in6m_iflidx;
	uint16_t in6m_state;               // another listener reported last
	uint16_t in6m_refcount;            // joins
	uint32_t in6m_timer;               // report deadline, tenths of uptime; 0 idle
	struct in6_ifmulti *in6m_rec;
};

struct in6_ifmulti {
	struct in6_ifmulti *m6if_next, **m6if_prev;   // in mld6_active (by deadline) or mld6_inactive
	uint32_t m6if_iflidx;
	uint16_t m6if_idle;                // entries without a deadline
	uint32_t m6if_timer;               // the earliest entry deadline; 0 inactive
	uint16_t m6if_rtbid;
	struct in6_multi *m6if_entries;
};

namespace {

struct in6_ifmulti *mld6_active, *mld6_inactive;
uint32_t mld6_next_time;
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

uint32_t tenths(void)
{
	struct timeval tv;
	getmicrouptime(&tv);
	return (uint32_t)tv.tv_sec * 10 + (uint32_t)tv.tv_usec / 100000;
}

uint32_t random_below(uint32_t n) { return n != 0 ? (uint32_t)random() % n : 0; }

void mld6_timeout(void *);

void mld6_timer_set(uint32_t deadline)
{
	uint32_t now = tenths();
	if (mld6_next_time != 0 && mld6_next_time <= now)
		return;
	callout_stop(&mld6_timeout_thandle);
	mld6_next_time = deadline;
	int ticks = deadline <= now
	    ? 1
	    : (int)((deadline - now) * (uint32_t)hz / 10) + (int)random_below((uint32_t)mld6_timer_fudge);
	callout_reset(&mld6_timeout_thandle, ticks, mld6_timeout, nullptr);
}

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
		list_insert(&mld6_inactive, r);
		return;
	}
	struct in6_ifmulti **pp = &mld6_active;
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
	list_unlink(r);
	r->m6if_timer = deadline;
	place(r);
	if (mld6_next_time == 0 || deadline + 2 < mld6_next_time)
		mld6_timer_set(deadline);
}

void set_timer(struct in6_multi *e, uint32_t deadline)
{
	if (e->in6m_timer == 0 && deadline != 0)
		e->in6m_rec->m6if_idle--;
	else if (e->in6m_timer != 0 && deadline == 0)
		e->in6m_rec->m6if_idle++;
	e->in6m_timer = deadline;
}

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
	be16enc(p->ip6.ip6_plen, (uint16_t)(sizeof(p->hbh) + sizeof(p->mld)));
	p->ip6.ip6_nxt = IPPROTO_HOPOPTS;
	p->ip6.ip6_hlim = 1;
	p->ip6.ip6_src = *src;
	p->ip6.ip6_dst = *dst;
	memcpy(p->hbh, hbh6, sizeof(hbh6));
	p->mld.mld_icmp6.icmp6_type = type;
	p->mld.mld_addr = *group;
	int off = (int)offsetof(struct mld_packet, mld);
	be16enc(p->mld.mld_icmp6.icmp6_cksum, in6_cksum(m, IPPROTO_ICMPV6, off, (int)sizeof(p->mld)));
	icmp6stat.c[ICMP6S_OUT + type]++;
	uint8_t mac[6];
	in6_multicast_mac(dst, mac);
	(void)in6_ether_output_to(iff, m, mac);
}

struct in6_ifmulti *record_of(uint32_t iflidx)
{
	struct in6_ifmulti *const heads[2] = { mld6_active, mld6_inactive };
	for (struct in6_ifmulti *r : heads)
		for (; r != nullptr; r = r->m6if_next)
			if (r->m6if_iflidx == iflidx)
				return r;
	return nullptr;
}

struct in6_multi *entry_of(struct in6_ifmulti *r, const struct in6_addr *g)
{
	for (struct in6_multi *e = r != nullptr ? r->m6if_entries : nullptr; e != nullptr; e = e->in6m_next)
		if (in6_equal(&e->in6m_addr, g))
			return e;
	return nullptr;
}

uint32_t earliest(const struct in6_ifmulti *r)
{
	uint32_t t = 0;
	for (const struct in6_multi *e = r->m6if_entries; e != nullptr; e = e->in6m_next)
		if (e->in6m_timer != 0 && (t == 0 || e->in6m_timer < t))
			t = e->in6m_timer;
	return t;
}

void mld6_start_listening(struct in6_ifmulti *r, struct in6_multi *e)
{
	uint32_t deadline = tenths() + random_below(MLD_UNSOLICITED_DELAY);
	set_timer(e, deadline != 0 ? deadline : 1);
	reschedule(r, e->in6m_timer);
	mld6_sendpkt(r->m6if_iflidx, &e->in6m_addr, MLD_LISTENER_REPORT, &e->in6m_addr);
}

void mld6_stop_listening(struct in6_ifmulti *r, struct in6_multi *e)
{
	if (!e->in6m_state)
		mld6_sendpkt(r->m6if_iflidx, &all_routers, MLD_LISTENER_DONE, &e->in6m_addr);
	set_timer(e, 0);
}

void mld6_timeout(void *)
{
	uint32_t now = tenths();
	while (struct in6_ifmulti *r = mld6_active) {
		if (r->m6if_timer > now) {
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
		r->m6if_timer = earliest(r);
		place(r);
	}
	mld6_next_time = 0;
}

// The family's own address, which no other listener has.
bool own_address(struct iff_t *iff, const struct in6_addr *a) { return in6_ifa_of(iff, a) != nullptr; }

} // namespace

void mld6_init(void)
{
	if (mld6_started)
		return;
	mld6_started = true;
	mld6_next_time = 0;
	mld6_timer_fudge = hz / 10;
	wcallout_init(&mld6_timeout_thandle);
}

int in6_addgroup(const struct in6_addr *group, uint32_t iflidx, struct in6_multi **out)
{
	*out = nullptr;
	if (!in6_is_multicast(group))
		return EADDRNOTAVAIL;
	struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, iflidx);
	if (iff == nullptr)
		return EDESTADDRREQ;
	if (rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid) == nullptr || ifl_local_find(iff->iff_rtbid) == nullptr)
		return ENOENT;
	mld6_init();
	struct in6_ifmulti *r = record_of(iflidx);
	if (struct in6_multi *e = entry_of(r, group)) {
		e->in6m_refcount++;
		*out = e;
		return 0;
	}
	bool new_record = r == nullptr;
	if (new_record) {
		r = static_cast<struct in6_ifmulti *>(malloc(sizeof(struct in6_ifmulti), M_IN6IFMULTI, M_NOWAIT | M_ZERO));
		if (r == nullptr)
			return ENOBUFS;
		r->m6if_iflidx = iflidx;
		r->m6if_rtbid = iff->iff_rtbid;
	}
	auto *e = static_cast<struct in6_multi *>(malloc(sizeof(struct in6_multi), M_IN6GRENTRY, M_NOWAIT | M_ZERO));
	if (e == nullptr) {
		if (new_record)
			free(r, M_IN6IFMULTI);
		return ENOBUFS;
	}
	e->in6m_addr = *group;
	e->in6m_iflidx = iflidx;
	e->in6m_refcount = 1;
	e->in6m_rec = r;
	// The interface passes the group's frames up.
	if (iff->iff_procs != nullptr && iff->iff_procs->slot[IFFP_MFILTER] != nullptr) {
		struct ip_mfilter_args a = { 128, group->s6_addr };
		if (int err = iff->iff_procs->slot[IFFP_MFILTER](iff, &a, IFR_ADD)) {
			free(e, M_IN6GRENTRY);
			if (new_record)
				free(r, M_IN6IFMULTI);
			return err;
		}
	}
	if (new_record)
		place(r);
	e->in6m_next = r->m6if_entries;
	r->m6if_entries = e;
	r->m6if_idle++;
	mld6_start_listening(r, e);
	*out = e;
	return 0;
}

void in6_remgroup(struct in6_multi *e)
{
	if (e->in6m_refcount >= 2) {
		e->in6m_refcount--;
		return;
	}
	struct in6_ifmulti *r = e->in6m_rec;
	if (r == nullptr)
		panic("in6_remgroup no m6if");
	mld6_stop_listening(r, e);
	struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, r->m6if_iflidx);
	if (iff != nullptr && iff->iff_procs != nullptr && iff->iff_procs->slot[IFFP_MFILTER] != nullptr) {
		struct ip_mfilter_args a = { 128, e->in6m_addr.s6_addr };
		(void)iff->iff_procs->slot[IFFP_MFILTER](iff, &a, IFR_DELETE);
	}
	struct in6_multi **pp = &r->m6if_entries;
	while (*pp != nullptr && *pp != e)
		pp = &(*pp)->in6m_next;
	if (*pp == nullptr)
		panic("in6_remgroup no entry");
	*pp = e->in6m_next;
	r->m6if_idle--;
	free(e, M_IN6GRENTRY);
	if (r->m6if_entries == nullptr) {
		list_unlink(r);
		free(r, M_IN6IFMULTI);
	}
}

bool in6_multi_joined(uint32_t iflidx, const struct in6_addr *group) { return in6_multi_find(iflidx, group) != nullptr; }

struct in6_multi *in6_multi_find(uint32_t iflidx, const struct in6_addr *group)
{
	return entry_of(record_of(iflidx), group);
}

bool in6_multi_recorded(uint32_t iflidx) { return record_of(iflidx) != nullptr; }

void mld6_input(struct mbuf *m, int off)
{
	if (m->m_len < off + (int)sizeof(struct mld_hdr)) {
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
	struct in6_addr src = ip6->ip6_src, group = mld->mld_addr;
	uint8_t type = mld->mld_icmp6.icmp6_type;
	uint16_t delay = be16dec(mld->mld_icmp6.icmp6_data);
	if (!in6_is_linklocal(&src)) {
		log(LOG_ERR, "mld6_input: src %s is not link-local (grp=%s)\n", ip6_sprintf(&src), ip6_sprintf(&group));
		m_freem(m);
		return;
	}
	if ((int)be16dec(ip6->ip6_plen) + (int)sizeof(struct ip6_hdr) < off + (int)sizeof(struct mld_hdr)) {
		icmp6stat.c[ICMP6S_BAD_LEN]++;
		m_freem(m);
		return;
	}
	uint32_t iflidx = m->m_pkthdr.rcvidx;
	m_freem(m);
	struct in6_ifmulti *r = record_of(iflidx);
	struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, iflidx);
	if (r == nullptr || iff == nullptr)
		return;
	if (type == MLD_LISTENER_QUERY) {
		if ((iff->iff_flags & 0x8) || !(in6_is_unspecified(&group) || in6_is_multicast(&group)))
			return;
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
	if (e->in6m_timer != 0)
		set_timer(e, 0);
}
