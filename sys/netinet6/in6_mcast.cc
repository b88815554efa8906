// IPv6 multicast groups: the group next hop and /128 route of each group
// and table (made by a daemon or by the first socket join), the entries of
// the interfaces that joined, their membership records, and the outputs
// of group, multicast-discard and multicast permanent next hops.
//
// Locks: the routing-table serialisation for requests and joins; the
// records are shared with MLD's callout under Giant.
#include "sys/netinet6/in6_mcast.h"

#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_var.h"
#include "sys/net/if/iflist.h"
#include "sys/net/tree/itable.h"
#include "sys/netinet/in_mcast.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_IN6IFMULTI, "in6ifmulti", "IPv6 interface memberships");
MALLOC_DEFINE(M_IN6GRENTRY, "in6grentry", "IPv6 group entries");

struct itable32 *in6_mtable;
int (*in6_platform_mgroup_hook)(struct mbuf *m);
uint32_t in6_mgroup_nh_duplicate_delete;

namespace {

constexpr uint8_t NH_RESOLVE = 7, NH_RECEIVE = 9, NH_BCAST = 11, NH_MCAST_RE = 12;

PATNODE_TO_STRUCT(node_to_entry, struct in6_multi, in6m_node)

struct itable32 *mtable(void)
{
	if (in6_mtable == nullptr) {
		struct itable_params p;
		memset(&p, 0, sizeof(p));
		in6_mtable = itable32_create(&p);
	}
	return in6_mtable;
}

struct iff_t *local_family(uint16_t tid) { return in_mgroup_local_family(tid, AF_INET6_FAMILY); }

// The group as the log lines print it: eight pairs of bytes.
struct grp_text {
	char s[48];
};
grp_text grp_of(const struct in6_addr *g)
{
	grp_text t;
	const uint8_t *b = g->s6_addr;
	snprintf(t.s, sizeof(t.s), "%02x%02x:%02x%02x %02x%02x:%02x%02x %02x%02x:%02x%02x %02x%02x:%02x%02x", b[0], b[1],
	    b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
	return t;
}

void target_drop(struct in6_mgroup_nh *g) { in_mgroup_target_drop(g); }

// The route layer's change of a group route.
int mgroup_change(struct rtb *, int, struct rtentry *rt, struct rnh_t *target)
{
	return in_mgroup_route_change<struct in6_mgroup_nh>(rt, target, IN6_NH_MGROUP, IN6_NH_MDISCARD);
}

struct in6_mgroup_nh *gnh_alloc(struct iff_t *scope_iff, struct iff_t *local, struct rtb *rtb,
    const struct in6_addr *group, uint32_t index = 0)
{
	struct rnh_t *nh = rnh_alloc2(sizeof(struct in6_mgroup_nh), index, rt_iff_scope(scope_iff));
	if (nh == nullptr)
		return nullptr;
	auto *g = reinterpret_cast<struct in6_mgroup_nh *>(nh);
	nh->rnh_type = IN6_NH_MGROUP;
	nh->rnh_af = AF_INET6_FAMILY;
	nh->rnh_iff = local;
	nh->rnh_output = in6_mgroup_output;
	nh->rnh_rtb_index = rtb->rtb_id;
	nh->rnh_flags |= 0x10;
	g->gnh_sin6.sin6_len = sizeof(struct sockaddr_in6);
	g->gnh_sin6.sin6_family = AF_INET6;
	g->gnh_sin6.sin6_addr = *group;
	nh->rnh_addr = reinterpret_cast<const uint8_t *>(&g->gnh_sin6);
	g->gnh_qual.rq_change = mgroup_change;
	g->gnh_qual.rq_key1 = IN6_RTQ_MGROUP;
	patricia_root_init(&g->gnh_entries, false, 4, 0);
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		return nullptr;
	}
	rtb->rtb_mgroups++;
	return g;
}

bool gnh_add_route(struct rtb *rtb, struct in6_mgroup_nh *g)
{
	g->gnh.rnh_rt = rt_add(rtb, 128, g->gnh_sin6.sin6_addr.s6_addr, 0, RTT_CLONE, null_ifl_idx, 0, &g->gnh,
	    &g->gnh_qual);
	g->gnh_qual.rq_rt = g->gnh.rnh_rt;
	if (g->gnh.rnh_rt != nullptr)
		rt_rts_hooks.mgrreport(RT_OP_ADD, AF_INET6_FAMILY, g->gnh.rnh_rt);
	return g->gnh.rnh_rt != nullptr;
}

// The group next hop goes with its route.
void gnh_release(struct rtb *rtb, struct in6_mgroup_nh *g, const char *fn)
{
	struct rnh_t *nh = &g->gnh;
	rnh_ref_take(nh);
	if (nh->rnh_rt != nullptr && rtb != nullptr) {
		if (ipv6_mgroup_logs)
			log(LOG_DEBUG, "%s: IPV6 MG %c DROP (nh deleted) RTB = %s,%d nhid=%d\n", fn, in_mgroup_role(),
			    rtb->rtb_name, rtb->rtb_id, nh->rnh_index);
		rt_rts_hooks.mgrreport(RT_OP_DELETE, AF_INET6_FAMILY, nh->rnh_rt);
		rt_delete(rtb, nh->rnh_rt);
	}
	nh->rnh_rt = nullptr;
	g->gnh_qual.rq_rt = nullptr;
	target_drop(g);
	rnh_detach(nh);
	rnh_ref_drop(nh);
}

void key_of(uint32_t iflidx, uint8_t key[4]) { be32enc(key, iflidx); }

struct in6_mgroup_nh *as_group(struct rtentry *rt)
{
	if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != IN6_NH_MGROUP)
		return nullptr;
	return reinterpret_cast<struct in6_mgroup_nh *>(rt->rt_nh.get());
}

// The group route among the routes of a /128 prefix.
struct rtentry *group_route_of(struct rtentry *head)
{
	for (struct rtentry *r = head; r != nullptr; r = r->rt_next)
		if (r->rt_type == RTT_CLONE && r->rt_qual != nullptr && r->rt_qual->rq_key1 == IN6_RTQ_MGROUP)
			return r;
	return nullptr;
}

struct rtentry *group_getnext(struct rtb *rtb, uint32_t plen, const struct in6_addr *group)
{
	static const uint8_t all_groups[16] = { 0xff };
	const uint8_t *start = plen == 0 ? all_groups : group->s6_addr;
	uint16_t from = plen == 0 ? 8 : 128;
	// a type past every chain position: the walk starts at the next prefix
	struct rtentry *rt = rtb->rtb_ops->rn_findnext(rtb, from, start, 0xff, 0, 0, 0);
	for (; rt != nullptr; rt = rtb->rtb_ops->rn_getnext(rtb, rt, 1))
		if (rt->rt_plen == 128)
			if (struct rtentry *g = group_route_of(rt))
				return g;
	return nullptr;
}

int mgroup_add(struct rtb *rtb, const struct in6_addr *group, struct rtentry **out)
{
	if (!in6_is_multicast(group))
		return EADDRNOTAVAIL;
	if (ipv6_mgroup_logs)
		log(LOG_DEBUG, "%s: IPV6 MG %c ADD grp=%s proc=%s,%d RTB = %s,%d\n", "in6_add_mgroup", in_mgroup_role(),
		    grp_of(group).s, in_cur_comm(), in_cur_pid(), rtb->rtb_name, rtb->rtb_id);
	if (struct rtentry *rt = ip6_rtfind(group, RTT_CLONE, null_ifl_idx, IN6_RTQ_MGROUP, 0, rtb)) {
		*out = rt;
		return 0;
	}
	struct iff_t *local = local_family(rtb->rtb_id);
	if (local == nullptr)
		return ENOENT;
	struct in6_mgroup_nh *g =
	    gnh_alloc(local, local, rtb, group, rnh_is_replicated() ? in_mgroup_request_index() : 0);
	if (g == nullptr)
		return ENOBUFS;
	if (!gnh_add_route(rtb, g)) {
		gnh_release(rtb, g, "in6_add_mgroup");
		return ENOBUFS;
	}
	if (ipv6_mgroup_logs)
		log(LOG_DEBUG, "%s: IPV6 MG %c ADDED RNH grp=%s proc=%s,%d nhid=%d\n", "in6_add_mgroup", in_mgroup_role(),
		    grp_of(group).s, in_cur_comm(), in_cur_pid(), g->gnh.rnh_index);
	*out = g->gnh.rnh_rt;
	return 0;
}

} // namespace

struct in6_ifmulti *in6_ifmulti_find(uint32_t iflidx)
{
	return in6_mtable != nullptr ? static_cast<struct in6_ifmulti *>(itable32_lookup(in6_mtable, &iflidx)) : nullptr;
}

struct in6_mgroup_nh *in6_mgroup_lookup(struct rtb *rtb, const struct in6_addr *group)
{
	return rtb != nullptr ? as_group(ip6_rtfind(group, RTT_CLONE, null_ifl_idx, IN6_RTQ_MGROUP, 0, rtb)) : nullptr;
}

struct in6_multi *in6_mgroup_entry(struct in6_mgroup_nh *g, uint32_t iflidx)
{
	if (g == nullptr)
		return nullptr;
	uint8_t key[4];
	key_of(iflidx, key);
	return node_to_entry(patricia_get(&g->gnh_entries, 4, key));
}

int in6_mgroup(struct rtb *rtb, int op, uint32_t plen, const struct in6_addr *group, struct rtentry **out)
{
	*out = nullptr;
	if (rtb == nullptr || group == nullptr)
		return EINVAL;
	int error = 0;
	switch (op) {
	case RT_OP_GET:
		if (plen != 128)
			return EINVAL;
		*out = ip6_rtfind(group, RTT_CLONE, null_ifl_idx, IN6_RTQ_MGROUP, 0, rtb);
		return *out != nullptr ? 0 : ENOENT;
	case RT_OP_GETNEXT:
		if (plen != 0 && plen != 128)
			return EINVAL;
		*out = group_getnext(rtb, plen, group);
		return *out != nullptr ? 0 : ENOENT;
	case RT_OP_ADD:
	case RT_OP_DELETE:
		break;
	default:
		return EOPNOTSUPP;
	}
	if (plen != 128)
		error = EINVAL;
	if (error == 0 && ipv6_mgroup_logs)
		log(LOG_DEBUG, "%s: IPV6 MG %c ADD/DROP grp=%s proc=%s,%d op=%d\n", "in6_mgroup", in_mgroup_role(),
		    grp_of(group).s, in_cur_comm(), in_cur_pid(), op);
	if (error == 0 && op == RT_OP_ADD) {
		error = mgroup_add(rtb, group, out);
	} else if (error == 0) {
		struct in6_mgroup_nh *g = in6_mgroup_lookup(rtb, group);
		error = g != nullptr ? in6_rem_mgroup(g) : EADDRNOTAVAIL;
	}
	if (error != 0 && ipv6_mgroup_logs)
		log(LOG_ERR, "%s: IPV6 MG %c ADD/DROP ERROR! grp=%s proc=%s,%d error=%d op=%d\n", "in6_mgroup",
		    in_mgroup_role(), grp_of(group).s, in_cur_comm(), in_cur_pid(), error, op);
	return error;
}

int in6_mgroup_proc(struct rtb *rtb, int op, uint16_t plen, const uint8_t *prefix, struct rtentry **out)
{
	struct in6_addr group = {};
	if (prefix != nullptr)
		memcpy(&group, prefix, plen >= 128 ? 16 : (plen + 7u) / 8);
	return in6_mgroup(rtb, op, plen, &group, out);
}

int in6_rem_mgroup(struct in6_mgroup_nh *g)
{
	if (g->gnh_nentries != 0)
		return EADDRINUSE;
	gnh_release(rt_table_get(AF_INET6_FAMILY, g->gnh.rnh_rtb_index), g, "in6_rem_mgroup");
	return 0;
}

void in6_remove_stale_mgroup(struct rtb *rtb, struct in6_mgroup_nh *g)
{
	uint32_t id = g->gnh.rnh_index;
	int error = in6_rem_mgroup(g);
	if (ipv6_mgroup_logs)
		log(LOG_DEBUG, "%s: IPV6 MG %c nhid=%u... error=%d\n", "in6_remove_stale_mgroup", in_mgroup_role(), id,
		    error);
	(void)rtb;
}

void in6_mgroup_free(struct rnh_t *nh)
{
	auto *g = reinterpret_cast<struct in6_mgroup_nh *>(nh);
	if (g->gnh_nentries != 0)
		return;
	target_drop(g);
	rnh_free(nh);
}

bool in6_dud_mgroup(const struct rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_type != IN6_NH_MGROUP)
		return false;
	const struct rnh_t *t = reinterpret_cast<const struct in6_mgroup_nh *>(nh)->gnh_target;
	return t != nullptr && t->rnh_type == NH_RESOLVE;
}

int in6_mcast_check_iff(struct iff_t *iff, struct ifl_t *ifl)
{
	if (iff == nullptr || ifl == nullptr || iff->iff_af != AF_INET6_FAMILY)
		return 0;
	struct in6_ifmulti *r = in6_ifmulti_find(ifl->ifl_index);
	return r != nullptr && r->m6if_rtbid != iff->iff_rtbid ? EEXIST : 0;
}

namespace {

void log_join(const char *fn, const char *what, const struct in6_multi *e, const struct in6_mgroup_nh *g)
{
	if (ipv6_mgroup_logs)
		log(LOG_DEBUG, "%s: IPV6 MG %c %s grp=%s proc=%s,%d iflidx=%d nhid=%d nentries=%d\n", fn, in_mgroup_role(),
		    what, grp_of(&g->gnh_sin6.sin6_addr).s, in_cur_comm(), in_cur_pid(), (int)e->in6m_iflidx,
		    g->gnh.rnh_index, (int)g->gnh_nentries);
}

int mfilter(struct iff_t *iff, const struct in6_addr *group, uint32_t op)
{
	iff_proc_t filter = iff != nullptr ? iffp_slot(iff, IFFP_MFILTER) : nullptr;
	if (filter == nullptr)
		return 0;
	struct ip_mfilter_args a = { 128, group->s6_addr };
	return filter(iff, &a, op);
}

void record_free(struct in6_ifmulti *r)
{
	uint32_t idx = r->m6if_iflidx;
	mld6_record_unlink(r);
	itable32_remove(in6_mtable, &idx);
	if (r->m6if_held)
		ifl_index_unref(idx);
	free(r, M_IN6IFMULTI);
}

} // namespace

int in6_addgroup(const struct in6_addr *group, uint32_t iflidx, struct in6_multi **out)
{
	*out = nullptr;
	if (!in6_is_multicast(group))
		return EADDRNOTAVAIL;
	struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, iflidx);
	if (iff == nullptr)
		return EDESTADDRREQ;
	struct rtb *rtb = rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid);
	struct iff_t *local = rtb != nullptr ? local_family(rtb->rtb_id) : nullptr;
	if (local == nullptr || mtable() == nullptr)
		return ENOENT;
	mld6_init();
	if (ipv6_mgroup_logs)
		log(LOG_DEBUG, "%s: IPV6 MG %c ADD grp=%s proc=%s,%d iflidx=%d, RTB = %s,%d\n", "in6_addgroup",
		    in_mgroup_role(), grp_of(group).s, in_cur_comm(), in_cur_pid(), (int)iflidx, rtb->rtb_name,
		    rtb->rtb_id);
	struct in6_mgroup_nh *g = in6_mgroup_lookup(rtb, group);
	if (struct in6_multi *e = in6_mgroup_entry(g, iflidx)) {
		e->in6m_refcount++;
		if (ipv6_mgroup_logs)
			log(LOG_DEBUG, "%s: IPV6 MG - ADD REFERENCE ref_cnt=%d\n", "in6_addgroup", e->in6m_refcount);
		*out = e;
		return 0;
	}
	struct in6_ifmulti *r = in6_ifmulti_find(iflidx);
	bool new_g = g == nullptr, new_r = r == nullptr;
	struct in6_multi *e = nullptr;
	int error = ENOBUFS;
	if (new_g && (g = gnh_alloc(iff, local, rtb, group)) == nullptr)
		return ENOBUFS;
	if (new_r) {
		r = static_cast<struct in6_ifmulti *>(malloc(sizeof(*r), M_IN6IFMULTI, M_NOWAIT | M_ZERO));
		if (r == nullptr)
			goto undo;
		r->m6if_iflidx = iflidx;
		r->m6if_rtbid = iff->iff_rtbid;
	}
	e = static_cast<struct in6_multi *>(malloc(sizeof(*e), M_IN6GRENTRY, M_NOWAIT | M_ZERO));
	if (e == nullptr)
		goto undo;
	e->in6m_iflidx = iflidx;
	key_of(iflidx, e->in6m_key);
	e->in6m_refcount = 1;
	e->in6m_gnh = g;
	e->in6m_addr = *group;
	e->in6m_rec = r;
	if (new_r) {
		if (itable32_insert(in6_mtable, r, &iflidx) != 0)
			goto undo;
		r->m6if_held = ifl_index_ref(iflidx) == 0;
		mld6_record_park(r);
	}
	if (new_g && !gnh_add_route(rtb, g))
		goto undo;
	if ((error = mfilter(iff, group, IF_OP_ADD)) != 0)
		goto undo;
	patricia_node_init_length(&e->in6m_node, 4);
	if (!patricia_add(&g->gnh_entries, &e->in6m_node)) {
		(void)mfilter(iff, group, IF_OP_DELETE);
		error = ENOBUFS;
		goto undo;
	}
	g->gnh_nentries++;
	e->in6m_next = r->m6if_entries;
	r->m6if_entries = e;
	r->m6if_idle++;
	mld6_start_listening(r, e);
	log_join("in6_addgroup", new_g ? "ADDED RNH" : "ADDED ENTRY", e, g);
	*out = e;
	return 0;
undo:
	if (new_r && r != nullptr) {
		if (in6_ifmulti_find(iflidx) == r)
			record_free(r);
		else
			free(r, M_IN6IFMULTI);
	}
	free(e, M_IN6GRENTRY);
	if (new_g)
		gnh_release(rtb, g, "in6_addgroup");
	return error;
}

void in6_remgroup(struct in6_multi *e)
{
	if (e == nullptr)
		return;
	struct in6_mgroup_nh *g = e->in6m_gnh;
	if (e->in6m_refcount >= 2) {
		e->in6m_refcount--;
		if (ipv6_mgroup_logs)
			log(LOG_DEBUG, "%s: IPV6 MG %c DEREFERRED grp=%s proc=%s,%d iflidx=%d, nhid=%d ref_cnt=%d\n",
			    "in6_remgroup", in_mgroup_role(), grp_of(&e->in6m_addr).s, in_cur_comm(), in_cur_pid(),
			    (int)e->in6m_iflidx, g->gnh.rnh_index, e->in6m_refcount);
		return;
	}
	struct in6_ifmulti *r = in6_ifmulti_find(e->in6m_iflidx);
	if (r == nullptr)
		panic("in6_remgroup no m6if");
	log_join("in6_remgroup", "DROP", e, g);
	mld6_stop_listening(r, e);
	(void)mfilter(iff_get_by_index(AF_INET6_FAMILY, e->in6m_iflidx), &e->in6m_addr, IF_OP_DELETE);
	if (!patricia_delete(&g->gnh_entries, &e->in6m_node))
		panic("in6_remgroup no entry");
	if (g->gnh_nentries > 0)
		g->gnh_nentries--;
	if (g->gnh_nentries == 0)
		gnh_release(rt_table_get(AF_INET6_FAMILY, g->gnh.rnh_rtb_index), g, "in6_remgroup");
	struct in6_multi **pp = &r->m6if_entries;
	while (*pp != nullptr && *pp != e)
		pp = &(*pp)->in6m_next;
	if (*pp != nullptr)
		*pp = e->in6m_next;
	r->m6if_idle--;
	free(e, M_IN6GRENTRY);
	if (r->m6if_entries == nullptr)
		record_free(r);
}

struct in6_multi *in6_multi_find(uint32_t iflidx, const struct in6_addr *group)
{
	struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, iflidx);
	struct rtb *rtb = iff != nullptr ? rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid) : nullptr;
	return in6_mgroup_entry(in6_mgroup_lookup(rtb, group), iflidx);
}

bool in6_multi_joined(uint32_t iflidx, const struct in6_addr *group) { return in6_multi_find(iflidx, group) != nullptr; }

bool in6_multi_recorded(uint32_t iflidx) { return in6_ifmulti_find(iflidx) != nullptr; }

int ip6_ifmulticast(struct rtb *, struct iff_t *iff, int op)
{
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return EINVAL;
	uint16_t &refs = iff->iff_ifl->ifl_in6_mcast_refs;
	iff_proc_t filter = iffp_slot(iff, IFFP_MFILTER);
	if (op == IF_OP_DELETE) {
		if (refs == 0)
			panic("ip6_ifmulticast no references");
		if (refs > 1 || filter == nullptr) {
			refs--;
			return 0;
		}
	} else if (refs != 0 || filter == nullptr) {
		refs++;
		return 0;
	}
	static const uint8_t classd_prefix[16] = { 0xff };
	struct ip_mfilter_args a = { 8, classd_prefix };
	if (int e = filter(iff, &a, (uint32_t)op))
		return e;
	refs = op == IF_OP_DELETE ? 0 : 1;
	mld6_ifchange(iff);
	return 0;
}

// ---- Output ----

namespace {

int moutput(struct iff_t *iff, struct mbuf *m, struct rnh_t *nh)
{
	iff_proc_t send = iff != nullptr ? iffp_slot(iff, IFFP_MOUTPUT) : nullptr;
	if (send == nullptr) {
		m_freem(m);
		return iff == nullptr ? EDESTADDRREQ : EHOSTUNREACH;
	}
	if (m->m_pkthdr.fwdidx == 0 && iff->iff_ifl != nullptr)
		m->m_pkthdr.fwdidx = iff->iff_ifl->ifl_index;
	struct iffp_moutput_args a = { m, nh };
	return send(iff, &a, 0);
}

// A locally sent group packet leaves by the multicast output of the
// interface it names.
int send_local(struct mbuf *m, struct rnh_t *nh)
{
	uint32_t out = m->m_pkthdr.fwdidx;
	struct ifl_t *ifl = out != 0 ? ifl_get_by_index(out) : nullptr;
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_INET6_FAMILY) : nullptr;
	if (iff == nullptr || !in_mcast_usable(ifl)) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	return moutput(iff, m, nh);
}

int deliver(struct rnh_t *nh, struct mbuf *m)
{
	m->m_flags |= M_MCAST6;
	return ip6_input(nh, m, 0) == 0 ? 0 : EHOSTUNREACH;
}

bool delivers(const struct rnh_t *nh)
{
	return nh != nullptr && (nh->rnh_type == NH_RECEIVE || nh->rnh_type == NH_BCAST || nh->rnh_type == NH_MCAST_RE);
}

} // namespace

int in6_mgroup_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	if (m == nullptr)
		return EHOSTUNREACH;
	auto *g = reinterpret_cast<struct in6_mgroup_nh *>(nh);
	if (g->gnh_target != nullptr && g->gnh_target->rnh_output != nullptr)
		return g->gnh_target->rnh_output(g->gnh_target, m, flags);
	if (m->m_pkthdr.rcvidx != 0) {
		if (in6_platform_mgroup_hook != nullptr && in6_platform_mgroup_hook(m) != 1) {
			log(LOG_INFO, "%s: membership check skipped by the platform: grp=%s iflidx=%u\n", "in6_mgroup_output",
			    grp_of(&g->gnh_sin6.sin6_addr).s, m->m_pkthdr.rcvidx);
			return deliver(nh, m);
		}
		if (in6_mgroup_entry(g, m->m_pkthdr.rcvidx) != nullptr)
			return deliver(nh, m);
		m_freem(m);
		return EHOSTUNREACH;
	}
	return send_local(m, nh);
}

int in6_mdiscard_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	if (m == nullptr)
		return EHOSTUNREACH;
	if (m->m_pkthdr.rcvidx != 0) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	return send_local(m, nh);
}

int in6_mcast_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	if (m == nullptr)
		return EHOSTUNREACH;
	int need = m->m_pkthdr.len < 48 ? m->m_pkthdr.len : 48;
	if (m->m_len < need && (m = m_pullup(m, need)) == nullptr)
		return ENOBUFS;
	struct rtentry *rt = nh->rnh_rt;
	uint32_t rcv = m->m_pkthdr.rcvidx, out = m->m_pkthdr.fwdidx;
	if (rcv != 0) {
		if (rt == nullptr || rt->rt_owner == 0 || rt->rt_owner == rcv)
			return deliver(nh, m);
		// the same prefix's route on the receiving interface
		for (struct rtentry *r = rt_first(rt); r != nullptr; r = r->rt_next)
			if (r->rt_owner == rcv && delivers(r->rt_nh))
				return deliver(r->rt_nh, m);
		m_freem(m);
		return EHOSTUNREACH;
	}
	struct iff_t *iff = nullptr;
	struct iff_t *own = nh->rnh_iff;
	if (own != nullptr && own->iff_ifl != nullptr && own->iff_ifl->ifl_index != 0 && own->iff_ifl->ifl_dev != nullptr) {
		iff = own;
	} else if (rt != nullptr && rt->rt_owner != 0) {
		iff = iff_get_by_index(AF_INET6_FAMILY, rt->rt_owner);
	} else if (out != 0) {
		iff = iff_get_by_index(AF_INET6_FAMILY, out);
	}
	if (iff != nullptr && out != 0 && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_index != out) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	return moutput(iff, m, nh);
}

namespace {

void in6_mcast_sysinit(void *)
{
	(void)mtable();
	struct if_svc_ops h = {};
	h.in6_mcast_check_iff = in6_mcast_check_iff;
	if_svc_ops_register(&h);
}

} // namespace

SYSINIT(in6_mcast, SI_SUB_CONFIGURE_POST, SI_ORDER_ANY, in6_mcast_sysinit, nullptr);
