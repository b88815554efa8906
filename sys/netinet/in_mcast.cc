// IPv4 multicast groups that local sockets join: the group next hop and
// route of each group and table, the membership entries of the units in
// it, the interface multicast records IGMP reports from, and the output
// routines of group and multicast-discard next hops.
#include "sys/netinet/in_mcast.h"

#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_var.h"
#include "sys/net/if/iflist.h"
#include "sys/net/tree/itable.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// An entry is allocated at a unit's first join of a group and freed when its last reference goes.
MALLOC_DEFINE(M_INGRENTRY, "ingrentry", "IPv4 group memberships");
// One record serves the groups of a unit together, so it outlives single entries and is freed once
// both of its entry lists are empty.
MALLOC_DEFINE(M_INIFMULTI, "inifmulti", "IPv4 interface multicast records");

// A record with a nonzero inm_timer belongs to the active list, one with 0 to the inactive list;
// in_ifmulti_unlink picks the head by that test.
struct in_ifmulti *in_ifmulti_active, *in_ifmulti_inactive;
unsigned ipv4_mgroup_logs;
uint32_t in_mgroup_nh_duplicate_delete;

namespace {

constexpr uint32_t ALL_HOSTS = 0xe0000001u;
constexpr uint32_t IFL_F_UNUSABLE = 0x40, IFD_F_UNUSABLE = 0x40;

PATNODE_TO_STRUCT(node_to_entry, struct in_mgentry, ige_node)

bool is_group(uint32_t host) { return (host >> 28) == 0xe; }

// The tree compares key bytes, so storing and looking up must use this same encoding: index 70
// becomes 00 00 00 46.
void key_of(uint32_t ifl_index, uint8_t key[4]) { be32enc(key, ifl_index); }

struct iff_t *local_family(uint16_t tid) { return in_mgroup_local_family(tid, AF_INET_FAMILY); }

void log_group(int pri, const char *fmt_fn, const char *what, uint32_t g, int ifl, const struct in_mgroup_nh *gnh)
{
	if (!ipv4_mgroup_logs)
		return;
	log(pri, "%s: IPV4 MG %c %s grp=%u.%u.%u.%u proc=%s,%d iflidx=%d nhid=%u nentries=%u\n", fmt_fn,
	    in_mgroup_role(), what, g >> 24, (g >> 16) & 0xff, (g >> 8) & 0xff, g & 0xff, in_cur_comm(), in_cur_pid(), ifl,
	    gnh != nullptr ? gnh->gnh.rnh_index : 0, gnh != nullptr ? gnh->gnh_nentries : 0);
}

void target_drop(struct in_mgroup_nh *g) { in_mgroup_target_drop(g); }

// The route layer's change of a group route.
int mgroup_change(struct rtb *, int, struct rtentry *rt, struct rnh_t *target)
{
	// A target of the discard kind is not kept as a target: gnh_target becomes null, and
	// in_mgroup_output goes back to delivering to members and sending local packets itself.
	return in_mgroup_route_change<struct in_mgroup_nh>(rt, target, IN_NH_MGROUP, IN_NH_MDISCARD);
}

// Makes a group next hop and attaches it, but adds no route; the caller does that and then fills
// in rnh_rt and rq_rt. Returns null with nothing left behind when allocation or attachment fails.
struct in_mgroup_nh *gnh_alloc(struct iff_t *iff, struct rtb *rtb, uint32_t group_n, uint32_t index = 0)
{
	struct rnh_t *nh = rnh_alloc2(sizeof(struct in_mgroup_nh), index, in_nh_scope(iff, 0));
	if (nh == nullptr)
		return nullptr;
	auto *g = reinterpret_cast<struct in_mgroup_nh *>(nh);
	nh->rnh_type = IN_NH_MGROUP;
	nh->rnh_af = AF_INET_FAMILY;
	nh->rnh_iff = iff;
	nh->rnh_output = in_mgroup_output;
	nh->rnh_nhfree = in_mgroup_free;
	nh->rnh_rtb_index = rtb->rtb_id;
	g->gnh_sin.sin_len = sizeof(struct sockaddr_in);
	g->gnh_sin.sin_family = AF_INET;
	g->gnh_sin.sin_addr.s_addr = group_n;
	// The address points into the next hop's own record, so it lives exactly as long as the next
	// hop.
	nh->rnh_addr = reinterpret_cast<const uint8_t *>(&g->gnh_sin);
	g->gnh_qual.rq_change = mgroup_change;
	g->gnh_qual.rq_key1 = IN_RTQ_MGROUP;
	patricia_root_init(&g->gnh_entries, false, 4, 0);
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		return nullptr;
	}
	rtb->rtb_mgroups++;
	return g;
}

// The next hop goes with its route.
void gnh_release(struct rtb *rtb, struct in_mgroup_nh *g, const char *fn = "in_remgroup")
{
	struct rnh_t *nh = &g->gnh;
	// Held to the end of the function, since deleting the route may give up the use that kept the
	// next hop alive, and it is still read and detached below.
	rnh_ref_take(nh);
	if (nh->rnh_rt != nullptr && rtb != nullptr) {
		// Reported before the deletion, while the route can still be read. A next hop whose rt_add
		// failed has no route, so this whole block is passed over and no deletion is reported for
		// an addition that was not.
		rt_rts_hooks.mgrreport(IN_MGROUP_DELETE, AF_INET_FAMILY, nh->rnh_rt);
		if (nh->rnh_rt->rt_type == RTT_CLONE)
			(void)rt_clone_change(rtb, nh->rnh_rt, nullptr);
		rt_delete(rtb, nh->rnh_rt);
		if (ipv4_mgroup_logs)
			log(LOG_DEBUG, "%s: IPV4 MG %c DROP (nh deleted) RTB = %s,%d nhid=%d\n", fn,
			    in_mgroup_role(), rtb->rtb_name, rtb->rtb_id, nh->rnh_index);
	}
	nh->rnh_rt = nullptr;
	target_drop(g);
	rnh_detach(nh);
	rnh_ref_drop(nh);
}

} // namespace

char in_mgroup_role(void) { return rnh_is_replicated() ? 'B' : 'M'; }

int in_cur_pid(void)
{
	// Without a current thread or process the id is 0 and the name is empty, so the log lines can
	// be written from such a context too.
	struct thread *td = curthread;
	return td != nullptr && td->td_proc != nullptr ? (int)td->td_proc->p_pid : 0;
}

const char *in_cur_comm(void)
{
	struct thread *td = curthread;
	return td != nullptr && td->td_proc != nullptr ? td->td_proc->p_comm : "";
}

// Expects inm_timer to be as it was when the record was linked; clearing it first would select the
// wrong head.
void in_ifmulti_unlink(struct in_ifmulti *inm)
{
	struct in_ifmulti **head = inm->inm_timer != 0 ? &in_ifmulti_active : &in_ifmulti_inactive;
	// A record without a predecessor moves the head only when it is the head, so unlinking one
	// that is on no list leaves both lists alone.
	if (inm->inm_prev != nullptr)
		inm->inm_prev->inm_next = inm->inm_next;
	else if (*head == inm)
		*head = inm->inm_next;
	if (inm->inm_next != nullptr)
		inm->inm_next->inm_prev = inm->inm_prev;
	inm->inm_next = inm->inm_prev = nullptr;
}

// The record must already be off its list: the links are overwritten here without repairing any
// neighbours. The walk to the tail takes time in proportion to the inactive list.
void in_ifmulti_park(struct in_ifmulti *inm)
{
	inm->inm_timer = 0;
	inm->inm_next = nullptr;
	struct in_ifmulti **pp = &in_ifmulti_inactive, *prev = nullptr;
	while (*pp != nullptr) {
		prev = *pp;
		pp = &(*pp)->inm_next;
	}
	inm->inm_prev = prev;
	*pp = inm;
}

struct iff_t *in_mgroup_local_family(uint16_t tid, uint8_t af)
{
	struct ifl_t *l = ifl_local_find(tid);
	return l != nullptr ? iff_find(l, af) : nullptr;
}

// A unit without a device is judged by its own flags alone.
bool in_mcast_usable(const struct ifl_t *ifl)
{
	return ifl != nullptr && !(ifl->ifl_flags & IFL_F_UNUSABLE) &&
	    (ifl->ifl_dev == nullptr || !(ifl->ifl_dev->ifd_flags & IFD_F_UNUSABLE));
}

struct in_ifmulti *in_ifmulti_find(uint32_t ifl_index)
{
	return in_mtable != nullptr ? static_cast<struct in_ifmulti *>(itable32_lookup(in_mtable, &ifl_index)) : nullptr;
}

// The kind is checked before the cast, because the cast is right only for a next hop embedded at
// the start of an in_mgroup_nh. Null stands for both no route and a route to another kind of next
// hop.
struct in_mgroup_nh *in_mgroup_lookup(struct rtb *rtb, struct in_addr group)
{
	struct rtentry *rt = ip_rtfind(group, RTT_CLONE, null_ifl_idx, IN_RTQ_MGROUP, 0, rtb);
	if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != IN_NH_MGROUP)
		return nullptr;
	return reinterpret_cast<struct in_mgroup_nh *>(rt->rt_nh.get());
}

struct in_mgentry *in_mgroup_entry(struct in_mgroup_nh *g, uint32_t ifl_index)
{
	if (g == nullptr)
		return nullptr;
	uint8_t key[4];
	key_of(ifl_index, key);
	return node_to_entry(patricia_get(&g->gnh_entries, 4, key));
}

// Joins a unit to a group, or adds a reference when it is already in. Whatever is missing, be it
// next hop, interface record or entry, is made on the way, and a failure goes to undo, which takes
// back what this call made. On failure *out stays null.
int in_addgroup(struct in_addr group, uint32_t ifl_index, struct in_mgentry **out)
{
	*out = nullptr;
	uint32_t g = be32dec(&group);
	if (!is_group(g))
		return EADDRNOTAVAIL;
	if (g == ALL_HOSTS)
		return EADDRINUSE;
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_INET_FAMILY) : nullptr;
	// No such unit and a unit without IPv4 give the same answer.
	if (iff == nullptr)
		return EDESTADDRREQ;
	struct rtb *rtb = rt_table_get(AF_INET_FAMILY, iff->iff_rtbid);
	if (rtb == nullptr)
		return ENOENT;
	if (ipv4_mgroup_logs)
		log(LOG_DEBUG, "%s: IPV4 MG %c ADD grp=%u.%u.%u.%u  proc=%s,%d iflidx=%u RTB = %s,%d\n", "in_addgroup",
		    in_mgroup_role(), g >> 24, (g >> 16) & 0xff, (g >> 8) & 0xff, g & 0xff, in_cur_comm(), in_cur_pid(),
		    ifl_index, rtb->rtb_name, rtb->rtb_id);
	if (local_family(rtb->rtb_id) == nullptr)
		return ENOENT;
	struct in_mgroup_nh *gnh = in_mgroup_lookup(rtb, group);
	if (struct in_mgentry *e = in_mgroup_entry(gnh, ifl_index)) {
		// A further join touches neither the filter nor IGMP; in_remgroup has to be called once
		// for each successful join.
		e->ige_refcnt++;
		if (ipv4_mgroup_logs)
			log(LOG_DEBUG, "%s: IPV4 MG - ADD REFERENCE ref_cnt=%d\n", "in_addgroup", e->ige_refcnt);
		*out = e;
		return 0;
	}
	struct in_ifmulti *inm = in_ifmulti_find(ifl_index);
	// These remember what this call created, so that undo leaves alone a next hop or record that
	// other memberships already use.
	bool new_inm = inm == nullptr, new_gnh = gnh == nullptr;
	struct in_mgentry *e = nullptr;
	// Covers the allocation and insertion failures from here on; the filter call below overwrites
	// it.
	int error = ENOBUFS;
	if (new_gnh && (gnh = gnh_alloc(iff, rtb, group.s_addr)) == nullptr)
		return ENOBUFS;
	if (new_inm) {
		inm = static_cast<struct in_ifmulti *>(malloc(sizeof(*inm), M_INIFMULTI, M_NOWAIT | M_ZERO));
		if (inm == nullptr)
			goto undo;
		inm->inm_ifl_index = ifl_index;
		inm->inm_rtbid = iff->iff_rtbid;
	}
	// Memory for the entry is obtained before the table and the route are touched, so running out
	// of it here leaves less to take back.
	e = static_cast<struct in_mgentry *>(malloc(sizeof(*e), M_INGRENTRY, M_NOWAIT | M_ZERO));
	if (e == nullptr)
		goto undo;
	e->ige_ifl_index = ifl_index;
	key_of(ifl_index, e->ige_key);
	e->ige_refcnt = 1;
	e->ige_gnh = gnh;
	if (new_inm) {
		if (itable32_insert(in_mtable, inm, &ifl_index) != 0)
			goto undo;
		// The record holds a reference on the unit's index while it is in the table; undo and
		// in_remgroup give it back after taking the record out.
		ifl_index_ref(ifl_index);
		in_ifmulti_park(inm);
	}
	// The group's bytes are already in network order and serve directly as the /32 route key.
	if (new_gnh) {
		uint8_t key[4];
		memcpy(key, &group, 4);
		gnh->gnh.rnh_rt = rt_add(rtb, 32, key, 0, RTT_CLONE, null_ifl_idx, 0, &gnh->gnh, &gnh->gnh_qual);
		if (gnh->gnh.rnh_rt == nullptr)
			goto undo;
		gnh->gnh_qual.rq_rt = gnh->gnh.rnh_rt;
		rt_rts_hooks.mgrreport(IN_MGROUP_ADD, AF_INET_FAMILY, gnh->gnh.rnh_rt);
	}
	// A unit whose family has this slot must accept the group address first; its error becomes the
	// result of the join.
	if (iff_proc_t filter = iffp_slot(iff, IFFP_MFILTER)) {
		uint8_t gb[4];
		memcpy(gb, &group, 4);
		struct ip_mfilter_args a = { 32, gb };
		if ((error = filter(iff, &a, IF_OP_ADD)) != 0)
			goto undo;
		if (new_gnh)
			gnh->gnh.rnh_rt->rt_flags |= RTF_GROUP_JOINED;
	}
	patricia_node_init_length(&e->ige_node, 4);
	if (!patricia_add(&gnh->gnh_entries, &e->ige_node)) {
		// Set again because a successful filter call has left error at 0, and undo would otherwise
		// report success.
		error = ENOBUFS;
		goto undo;
	}
	gnh->gnh_nentries++;
	*out = e;
	// IGMP learns of the entry last, when nothing after it can fail and undo never has to withdraw
	// it.
	igmp_joingroup(inm, e);
	log_group(LOG_DEBUG, "in_addgroup", new_gnh ? "ADDED RNH" : "ADDED ENTRY", g, (int)ifl_index, gnh);
	return 0;
undo:
	if (new_inm && inm != nullptr) {
		// The lookup tells how far the record came: found means it was inserted, referenced and
		// parked, not found means it is merely allocated memory.
		if (in_ifmulti_find(ifl_index) == inm) {
			in_ifmulti_unlink(inm);
			itable32_remove(in_mtable, &ifl_index);
			ifl_index_unref(ifl_index);
		}
		free(inm, M_INIFMULTI);
	}
	free(e, M_INGRENTRY);
	if (new_gnh)
		gnh_release(rtb, gnh);
	return error;
}

// Gives up one reference. The last one leaves the group at IGMP and at the unit's filter, then
// removes the entry, and with it the next hop and the interface record if nothing else uses them.
void in_remgroup(struct in_mgentry *e)
{
	if (e == nullptr)
		return;
	struct in_mgroup_nh *gnh = e->ige_gnh;
	uint32_t g = be32dec(&gnh->gnh_sin.sin_addr);
	if (e->ige_refcnt > 1) {
		e->ige_refcnt--;
		log_group(LOG_DEBUG, "in_remgroup", "DEREFERRED", g, (int)e->ige_ifl_index, gnh);
		return;
	}
	struct in_ifmulti *inm = in_ifmulti_find(e->ige_ifl_index);
	// A live entry implies an interface record for its unit, since in_addgroup makes both; a
	// missing one means the state is corrupt.
	if (inm == nullptr)
		panic("in_remgroup no mif");
	log_group(LOG_DEBUG, "in_remgroup", "DROP", g, (int)e->ige_ifl_index, gnh);
	igmp_leavegroup(inm, e);
	// The unit or its IPv4 family may be gone by now; the filter is then skipped and the rest is
	// still cleaned up.
	struct ifl_t *ifl = ifl_get_by_index(e->ige_ifl_index);
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_INET_FAMILY) : nullptr;
	if (iff_proc_t filter = iff != nullptr ? iffp_slot(iff, IFFP_MFILTER) : nullptr) {
		uint8_t gb[4];
		memcpy(gb, &gnh->gnh_sin.sin_addr, 4);
		struct ip_mfilter_args a = { 32, gb };
		(void)filter(iff, &a, IF_OP_DELETE);
	}
	if (!patricia_delete(&gnh->gnh_entries, &e->ige_node))
		panic("in_remgroup no entry");
	if (gnh->gnh_nentries > 0)
		gnh->gnh_nentries--;
	// The count has to reach 0 before the release, because in_mgroup_free keeps a next hop that
	// still has entries.
	if (gnh->gnh_nentries == 0)
		gnh_release(rt_table_get(AF_INET_FAMILY, gnh->gnh.rnh_rtb_index), gnh);
	free(e, M_INGRENTRY);
	if (inm->inm_timers == nullptr && inm->inm_idle == nullptr) {
		in_ifmulti_unlink(inm);
		uint32_t idx = inm->inm_ifl_index;
		itable32_remove(in_mtable, &idx);
		ifl_index_unref(idx);
		free(inm, M_INIFMULTI);
	}
}

// A group with no target is not counted here, since it still delivers by its own entries.
bool in_dud_mgroup(const struct rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_type != IN_NH_MGROUP)
		return false;
	const struct rnh_t *t = reinterpret_cast<const struct in_mgroup_nh *>(nh)->gnh_target;
	return t != nullptr && t->rnh_type == 7;
}

namespace {

// A locally sent group packet leaves by the multicast output of the unit
// it names.
int send_local(struct mbuf *m, struct rnh_t *nh)
{
	uint32_t out = m->m_pkthdr.fwdidx;
	struct ifl_t *ifl = out != 0 ? ifl_get_by_index(out) : nullptr;
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_INET_FAMILY) : nullptr;
	iff_proc_t send = iff != nullptr && in_mcast_usable(ifl) ? iffp_slot(iff, IFFP_MOUTPUT) : nullptr;
	if (send == nullptr) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	struct iffp_moutput_args a = { m, nh };
	return send(iff, &a, 0);
}

} // namespace

// A target, once set, takes the packet whether it was received or sent locally. Without one, a
// received packet is delivered only if the receiving unit has an entry in the group, and a local
// one goes out by the unit it names.
int in_mgroup_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	if (m == nullptr)
		return EHOSTUNREACH;
	auto *g = reinterpret_cast<struct in_mgroup_nh *>(nh);
	if (g->gnh_target != nullptr && g->gnh_target->rnh_output != nullptr)
		return g->gnh_target->rnh_output(g->gnh_target, m, flags);
	if (m->m_pkthdr.rcvidx != 0) {
		if (in_mgroup_entry(g, m->m_pkthdr.rcvidx) != nullptr)
			return ip_input(nh, m, flags) == 0 ? 0 : EHOSTUNREACH;
		m_freem(m);
		return EHOSTUNREACH;
	}
	return send_local(m, nh);
}

// Received packets are dropped, but a locally sent one still leaves, so a group nobody here has
// joined can be sent to.
int in_mdiscard_output(struct rnh_t *nh, void *vm, int flags)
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

namespace {

bool delivers_bmcast(const struct rnh_t *nh) { return nh != nullptr && (nh->rnh_type == 9 || nh->rnh_type == 11 || nh->rnh_type == 12); }

// Sends a locally originated broadcast or group packet by a family's
// multicast output.
int bmcast_send(struct iff_t *iff, struct mbuf *m, struct rnh_t *nh)
{
	iff_proc_t send = iff != nullptr ? iffp_slot(iff, IFFP_MOUTPUT) : nullptr;
	if (send == nullptr) {
		m_freem(m);
		// The two errors separate having no family to send by from a family without a multicast
		// output.
		return iff == nullptr ? EDESTADDRREQ : EHOSTUNREACH;
	}
	// A packet that named no unit gets the chosen one, so the output routine sees a unit index
	// when the family has a unit.
	if (m->m_pkthdr.fwdidx == 0 && iff->iff_ifl != nullptr)
		m->m_pkthdr.fwdidx = iff->iff_ifl->ifl_index;
	struct iffp_moutput_args a = { m, nh };
	return send(iff, &a, 0);
}

} // namespace

// Received packets go to local input, by this next hop or by that of the receiving unit's route
// for the same prefix. Locally sent ones go out by the first unit found in the order tested below.
int in_bmcast_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	if (m == nullptr)
		return EHOSTUNREACH;
	struct rtentry *rt = nh->rnh_rt;
	uint32_t rcv = m->m_pkthdr.rcvidx, out = m->m_pkthdr.fwdidx;
	if (rcv != 0) {
		// An owner of 0 matches a packet from any unit. With owner 70 and a packet received on 71,
		// the loop below looks for a route owned by 71 instead.
		if (rt == nullptr || rt->rt_owner == 0 || rt->rt_owner == rcv)
			return ip_input(nh, m, flags) == 0 ? 0 : EHOSTUNREACH;
		// the same prefix's route on the receiving unit
		for (struct rtentry *r = rt_first(rt); r != nullptr; r = r->rt_next)
			if (r->rt_owner == rcv && delivers_bmcast(r->rt_nh))
				return ip_input(r->rt_nh, m, flags) == 0 ? 0 : EHOSTUNREACH;
		m_freem(m);
		return EHOSTUNREACH;
	}
	// The next hop's own unit comes first, then the route's owner, then the unit the packet names,
	// and last the loopback family of the default table.
	struct iff_t *iff = nullptr;
	if (nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr && nh->rnh_iff->iff_ifl->ifl_index != 0) {
		iff = nh->rnh_iff;
	} else if (rt != nullptr && rt->rt_owner != 0) {
		iff = iff_get_by_index(AF_INET_FAMILY, rt->rt_owner);
	} else if (out != 0) {
		iff = iff_get_by_index(AF_INET_FAMILY, out);
	} else {
		struct rtb *def = lr_get_default_rtb(0, AF_INET_FAMILY);
		struct in_rtb_state *t = def != nullptr ? in_rtb_state_get(def->rtb_id, false) : nullptr;
		iff = t != nullptr ? t->loop_iff : nullptr;
	}
	// A packet that names a unit must leave by that one: if it names 71 and the choice fell on 70,
	// it is dropped and not sent out of the wrong unit.
	if (iff != nullptr && out != 0 && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_index != out) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	return bmcast_send(iff, m, nh);
}

namespace {

// The arguments are fixed, so a format must take them in this order: function name, role, four
// address bytes, process name and id, then a and b. A format may leave the last ones out, as the
// one in in_mgroup does with b.
void mg_log(int pri, const char *fmt, uint32_t g, int a, int b)
{
	if (ipv4_mgroup_logs)
		log(pri, fmt, "in_mgroup", in_mgroup_role(), g >> 24, (g >> 16) & 0xff, (g >> 8) & 0xff, g & 0xff,
		    in_cur_comm(), in_cur_pid(), a, b);
}

bool is_group_route(const struct rtentry *rt)
{
	return rt != nullptr && rt->rt_type == RTT_CLONE && rt->rt_qual != nullptr && rt->rt_qual->rq_key1 == IN_RTQ_MGROUP;
}

// The master's index for a new or deleted group next hop, carried by a
// replica's request; 0 when the request carries none.
uint32_t request_index_of(void)
{
	// A request that does carry an index must be of the group type; anything else panics, as its
	// value would be misread.
	struct rnh_rtcb *cb = rnh_addi_request();
	if (cb == nullptr || !cb->rtcb_addi_present)
		return 0;
	if (cb->rtcb_addi == nullptr || cb->rtcb_type != IN_RTCB_MGROUP)
		panic("Assertion %s failed!", "addi && current_rtcb->rtcb_type == 13");
	return cb->rtcb_addi[ADDI_NHINDEX_FIRST].value;
}

// A route type past every real one: find-next leaves the prefix.
constexpr uint8_t PAST_PREFIX = 14;

int mgroup_get_next(struct rtb *rtb, uint16_t plen, uint32_t g, struct rtentry **out)
{
	uint8_t key[4];
	be32enc(key, plen == 0 ? 0xe0000000u : g);
	struct rtentry *rt = rtb->rtb_ops->rn_findnext(rtb, plen == 0 ? 4 : 32, key, PAST_PREFIX, 0, 0, 0);
	for (; rt != nullptr; rt = rtb->rtb_ops->rn_getnext(rtb, rt, 1)) {
		if (rt->rt_plen != 32)
			continue;
		// Several routes can share one /32 prefix, so the whole chain is searched for the group
		// route.
		for (struct rtentry *r = rt; r != nullptr; r = r->rt_next) {
			if (is_group_route(r)) {
				*out = r;
				return 0;
			}
		}
	}
	return ENOENT;
}

int mgroup_add(struct rtb *rtb, struct in_addr group, uint32_t g, struct rtentry **out)
{
	if (!is_group(g))
		return EADDRNOTAVAIL;
	if (g == ALL_HOSTS)
		return EADDRINUSE;
	if (rtb == nullptr)
		return ENOENT;
	if (ipv4_mgroup_logs)
		log(LOG_DEBUG, "%s: IPV4 MG %c ADD grp=%u.%u.%u.%u  proc=%s,%d RTB = %s,%d\n", "in_add_mgroup",
		    in_mgroup_role(), g >> 24, (g >> 16) & 0xff, (g >> 8) & 0xff, g & 0xff, in_cur_comm(), in_cur_pid(),
		    rtb->rtb_name, rtb->rtb_id);
	struct rtentry *rt = ip_rtfind(group, RTT_CLONE, null_ifl_idx, IN_RTQ_MGROUP, 0, rtb);
	// Adding a group that already has its route succeeds and hands back that route, so repeated
	// requests are harmless.
	if (rt != nullptr) {
		*out = rt;
		return 0;
	}
	// Here no unit is joining, so the next hop is tied to the table's local unit, where
	// in_addgroup uses the joining unit's family.
	struct iff_t *lf = local_family(rtb->rtb_id);
	if (lf == nullptr)
		return ENOENT;
	// On a replica the next hop takes the index carried by the request, which mgroup_delete later
	// compares against.
	struct in_mgroup_nh *gnh = gnh_alloc(lf, rtb, group.s_addr, rnh_is_replicated() ? request_index_of() : 0);
	if (gnh == nullptr)
		return ENOBUFS;
	uint8_t key[4];
	memcpy(key, &group, 4);
	gnh->gnh.rnh_rt = rt_add(rtb, 32, key, 0, RTT_CLONE, null_ifl_idx, 0, &gnh->gnh, &gnh->gnh_qual);
	if (gnh->gnh.rnh_rt == nullptr) {
		gnh_release(rtb, gnh, "in_add_mgroup");
		return ENOBUFS;
	}
	gnh->gnh_qual.rq_rt = gnh->gnh.rnh_rt;
	rt_rts_hooks.mgrreport(IN_MGROUP_ADD, AF_INET_FAMILY, gnh->gnh.rnh_rt);
	if (ipv4_mgroup_logs)
		log(LOG_DEBUG, "%s: IPV4 MG %c ADDED RNH grp=%u.%u.%u.%u  proc=%s,%d nhid=%d\n", "in_add_mgroup",
		    in_mgroup_role(), g >> 24, (g >> 16) & 0xff, (g >> 8) & 0xff, g & 0xff, in_cur_comm(), in_cur_pid(),
		    gnh->gnh.rnh_index);
	*out = gnh->gnh.rnh_rt;
	return 0;
}

int mgroup_delete(struct rtb *rtb, struct in_addr group)
{
	struct rtentry *rt = rtb != nullptr ? ip_rtfind(group, RTT_CLONE, null_ifl_idx, IN_RTQ_MGROUP, 0, rtb) : nullptr;
	if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != IN_NH_MGROUP)
		return EADDRNOTAVAIL;
	// If the request names index 600 while the group's next hop is now 612, the newer one stays,
	// the counter goes up and the caller sees success.
	if (rnh_is_replicated() && request_index_of() != rt->rt_nh->rnh_index) {
		// a delete for another (an older) next hop of the group
		in_mgroup_nh_duplicate_delete++;
		return 0;
	}
	return in_rem_mgroup(rt->rt_nh);
}

} // namespace

// Get and get-next answer from the table directly; add and delete share the length check and the
// logging below. *out is null on return unless a route was found or added.
int in_mgroup(struct rtb *rtb, int op, uint16_t plen, struct in_addr group, struct rtentry **out)
{
	*out = nullptr;
	uint32_t g = be32dec(&group);
	switch (op) {
	case IN_MGROUP_GET: {
		if (plen != 32)
			return EINVAL;
		struct rtentry *rt = rtb != nullptr ? ip_rtfind(group, RTT_CLONE, null_ifl_idx, IN_RTQ_MGROUP, 0, rtb) : nullptr;
		if (rt == nullptr)
			return ENOENT;
		*out = rt;
		return 0;
	}
	case IN_MGROUP_GETNEXT:
		// Only the start of a walk, 0, and a full group address, 32, are meaningful here.
		if (plen != 0 && plen != 32)
			return EINVAL;
		return rtb != nullptr ? mgroup_get_next(rtb, plen, g, out) : ENOENT;
	case IN_MGROUP_ADD:
	case IN_MGROUP_DELETE:
		break;
	default:
		return EOPNOTSUPP;
	}
	if (plen != 32)
		return EINVAL;
	mg_log(LOG_DEBUG, "%s: IPV4 MG %c ADD/DROP grp=%u.%u.%u.%u proc=%s,%d op=%d\n", g, op, 0);
	int error = op == IN_MGROUP_ADD ? mgroup_add(rtb, group, g, out) : mgroup_delete(rtb, group);
	if (error != 0 && ipv4_mgroup_logs)
		log(LOG_ERR, "%s: IPV4 MG %c ADD/DROP ERROR! grp=%u.%u.%u.%u proc=%s,%d error=%d op=%d\n", "in_mgroup",
		    in_mgroup_role(), g >> 24, (g >> 16) & 0xff, (g >> 8) & 0xff, g & 0xff, in_cur_comm(), in_cur_pid(), error,
		    op);
	return error;
}

uint32_t in_mgroup_request_index(void) { return request_index_of(); }

int in_mgroup_proc(struct rtb *rtb, int op, uint16_t plen, const uint8_t *prefix, struct rtentry **out)
{
	struct in_addr group = {};
	// Copies just the bytes the prefix length covers and leaves the rest 0: length 4 takes 1 byte,
	// 20 takes 3, and 32 or more takes 4. The length is passed on unchanged, so in_mgroup still
	// judges it.
	if (prefix != nullptr)
		memcpy(&group, prefix, plen >= 32 ? 4 : (plen + 7u) / 8);
	return in_mgroup(rtb, op, plen, group, out);
}

int in_rem_mgroup(struct rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_type != IN_NH_MGROUP)
		return EINVAL;
	auto *g = reinterpret_cast<struct in_mgroup_nh *>(nh);
	// Entries point back at the next hop through ige_gnh, so it must stay while a unit is still in
	// the group.
	if (g->gnh_nentries != 0)
		return EADDRINUSE;
	gnh_release(rt_table_get(AF_INET_FAMILY, nh->rnh_rtb_index), g, "in_rem_mgroup");
	return 0;
}

void in_remove_stale_mgroup(struct rtb *, struct rnh_t *nh)
{
	// A group that still has members stays in place; the refusal is at most logged.
	int error = in_rem_mgroup(nh);
	if (error != 0 && ipv4_mgroup_logs)
		log(LOG_DEBUG, "%s: IPV4 MG %c nhid=%u... error=%d\n", "in_remove_stale_mgroup", in_mgroup_role(),
		    nh != nullptr ? nh->rnh_index : 0, error);
}

// The release routine installed by gnh_alloc. Dropping the target a second time after gnh_release
// does nothing, because the first drop cleared the pointer.
void in_mgroup_free(struct rnh_t *nh)
{
	auto *g = reinterpret_cast<struct in_mgroup_nh *>(nh);
	if (g->gnh_nentries != 0)
		return;
	target_drop(g);
	rnh_free(nh);
}

int in_mcast_check_iff(struct iff_t *iff, struct ifl_t *ifl)
{
	if (iff == nullptr || ifl == nullptr || iff->iff_af != AF_INET_FAMILY)
		return 0;
	// The record keeps the table it was created for, and its groups hang on that table's routes. A
	// unit without a record may therefore take a family of any table.
	struct in_ifmulti *inm = in_ifmulti_find(ifl->ifl_index);
	return inm != nullptr && inm->inm_rtbid != iff->iff_rtbid ? EEXIST : 0;
}

SYSCTL_DECL(_debug);
SYSCTL_DECL(_net_inet_ip);
SYSCTL_UINT(_net_inet_ip, OID_AUTO, mgroup_nh_duplicate_delete, CTLFLAG_RD, &in_mgroup_nh_duplicate_delete, 0,
    "Deletes of group next hops ignored as duplicates");
// Writable at run time; the group log lines in the code above are printed only while this is
// nonzero.
SYSCTL_UINT(_debug, OID_AUTO, ipv4_mgroup_logs, CTLFLAG_RW, &ipv4_mgroup_logs, 0,
    "Indicates disable(0)/enable(1) of ipv4 mgroup NH related logs. \n");
