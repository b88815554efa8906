// The route ifstate type (5): the record of every route in the ifstate
// chain, which client classes see it (daemons always, the backup routing
// engine for replicated routes, the forwarding-engine and interface-card
// peers only for the one forwarding route of a prefix), its order after
// its next hops, its delete identity and delete message.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/nexthop/rt_irb_mnh.h"
#include "sys/net/if/if.h"
#include "sys/netbridge/vlan.h"
#include "sys/netbridge/vpls.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_ackmem.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

// What a route's record keeps only some of the time: the cookie a backup
// stores (the master's), the delete identity from detach on, and the
// sub-structure list and ack mask while they hold something (a route
// queued for an acknowledging client, a delayed unreference). A record
// without one has its own address as its cookie.
struct rts_rt_more {
	uint32_t cookie[2];              // low, high
	klink32<struct rts_rt_del_ident> del;
	struct rts_substruct_head substruct;
	uint8_t cookie_kept;             // cookie is a stored one, not the address
	uint8_t ack_set;                 // ackmask is made
	uint8_t writing;                 // the route's own write holds it
	union rts_client_mask ackmask;
};
static_assert(sizeof(struct rts_rt_more) == 32);

// Every route has one: the common record alone, 64 bytes.
struct rts_rt_ifstate {
	struct rts_ifstate base;
};
static_assert(sizeof(struct rts_rt_ifstate) == 64);

namespace {

constexpr uint32_t RTF_REPLICATED = 0x100;   // the backup routing engine holds the route
constexpr uint32_t MASK_DAEMONS = 1u << IFSTATE_CLIENT_USER_DAEMON;
constexpr uint32_t MASK_RE = 1u << IFSTATE_CLIENT_RE_PEER;
constexpr uint32_t MASK_PEERS = 1u << IFSTATE_CLIENT_PFE_PEER | 1u << IFSTATE_CLIENT_PIC_PEER;

struct rts_rt_more *more_of(const struct rts_rt_ifstate *r)
{
	return static_cast<struct rts_rt_more *>(r->base.rts_ifs_own.get());
}

// The record's side record, made with the cookie the record had; null
// when it cannot be had (never when it may wait).
struct rts_rt_more *more_take(struct rts_rt_ifstate *r, bool wait = false)
{
	struct rts_rt_more *m = more_of(r);
	if (m != nullptr)
		return m;
	m = static_cast<struct rts_rt_more *>(wait ? malloc(sizeof(struct rts_rt_more), M_IFSTATE, M_WAITOK | M_ZERO)
						   : rts_ifstate_malloc(sizeof(struct rts_rt_more), M_IFSTATE));
	if (m == nullptr)
		return nullptr;
	m->cookie[0] = (uint32_t)(uintptr_t)r;
	m->substruct.last = &m->substruct.first;
	r->base.rts_ifs_own = static_cast<void *>(m);
	return m;
}

void more_free(struct rts_rt_ifstate *r, struct rts_rt_more *m)
{
	if (m->ack_set)
		ifs_mask_release(IFS_TYPE_ROUTE, &m->ackmask);
	r->base.rts_ifs_own = nullptr;
	free(m, M_IFSTATE);
}

// Gives the side record back once it holds nothing the record needs.
void more_trim(struct rts_rt_ifstate *r)
{
	struct rts_rt_more *m = more_of(r);
	if (m == nullptr || m->writing || m->cookie_kept || m->del != nullptr || m->substruct.first != nullptr ||
	    (m->ack_set && ifs_mask_any(IFS_TYPE_ROUTE, &m->ackmask)))
		return;
	more_free(r, m);
}

// The side record with its ack mask made.
union rts_client_mask *ack_take(struct rts_rt_ifstate *r, bool wait = false)
{
	struct rts_rt_more *m = more_take(r, wait);
	if (m == nullptr)
		return nullptr;
	if (!m->ack_set) {
		if (ifs_mask_init(IFS_TYPE_ROUTE, &m->ackmask) != 0) {
			more_trim(r);
			return nullptr;
		}
		m->ack_set = 1;
	}
	return &m->ackmask;
}

// The side record a route's write took first stays for the whole write,
// whatever the chain gives back on the way; given back at its end if empty.
struct write_hold {
	struct rts_rt_ifstate *r = nullptr;
	void hold(struct rts_rt_ifstate *rec)
	{
		if (struct rts_rt_more *m = more_of(rec)) {
			m->writing = 1;
			r = rec;
		}
	}
	void release()
	{
		if (r == nullptr)
			return;
		if (struct rts_rt_more *m = more_of(r))
			m->writing = 0;
		more_trim(r);
		r = nullptr;
	}
	~write_hold() { release(); }
};

const struct rts_rt_del_ident *del_of(const struct rts_rt_ifstate *r)
{
	const struct rts_rt_more *m = more_of(r);
	return m != nullptr ? m->del.get() : nullptr;
}

uint64_t cookie_of(const struct rts_rt_ifstate *r)
{
	const struct rts_rt_more *m = more_of(r);
	return m != nullptr ? (uint64_t)m->cookie[1] << 32 | m->cookie[0] : (uint32_t)(uintptr_t)r;
}

int set_cookie(struct rts_rt_ifstate *r, uint64_t c)
{
	struct rts_rt_more *m = more_take(r);
	if (m == nullptr)
		return ENOBUFS;
	m->cookie[0] = (uint32_t)c;
	m->cookie[1] = (uint32_t)(c >> 32);
	m->cookie_kept = 1;
	return 0;
}

struct rts_rt_ifstate *rec_of(struct rts_ifstate *ifs)
{
	return reinterpret_cast<struct rts_rt_ifstate *>(ifs);
}

const struct rts_rt_ifstate *rec_of(const struct rts_ifstate *ifs)
{
	return reinterpret_cast<const struct rts_rt_ifstate *>(ifs);
}

struct rts_rt_ifstate *rec_of(struct rts_ifstate_ident *ident)
{
	return rec_of(rts_ifstate_of_ident(ident));
}

struct rtentry *live_rt(struct rts_ifstate **field)
{
	return field != nullptr ? reinterpret_cast<struct rtentry *>(reinterpret_cast<uint8_t *>(field) -
				      offsetof(struct rtentry, rt_ifstate))
				: nullptr;
}

struct rts_ifstate **field_of(struct rtentry *rt)
{
	return reinterpret_cast<struct rts_ifstate **>(&rt->rt_ifstate);
}

// The record's family: its route's, or its delete identity's once the
// route is gone.
uint8_t af_of(const struct rts_rt_ifstate *r)
{
	if (const struct rts_rt_del_ident *d = del_of(r))
		return d->af;
	return r->base.rts_ifs_ptr != nullptr ? live_rt(r->base.rts_ifs_ptr)->rt_af : 0;
}

struct rts_ifstate *ifs_of(const struct rtentry *rt)
{
	return rt != nullptr ? static_cast<struct rts_ifstate *>(rt->rt_ifstate) : nullptr;
}

// The record's flags: the scope of the route's next hop, and whether a
// later delete leaves the add standing.
uint16_t record_flags(const struct rtentry *rt, uint8_t af)
{
	uint16_t flags = 0;
	if (rt->rt_nh != nullptr)
		set_scope_and_vksid_from_rnh(rt->rt_nh, &flags, nullptr);
	if (rts_is_ifs_no_add_del_cancel(rt, af))
		flags |= IFS_F_PFE_DEL_WINS;
	return flags;
}

constexpr uint32_t RTF_VPLS_LOCAL = 0x20;       // a VPLS route the daemons learnt
constexpr uint16_t RTF2_ALWAYS_REPLICATE = 0x200;
constexpr int TDF_REPLICATING = 0x400;          // the thread replays the master's state
constexpr uint8_t PROTO_VPLS = 27;

// Which classes a route's add, change or delete goes to besides the peers:
// the backup routing engine too when a daemon's request, a process after
// boot or a replicating thread made it and the route is one it holds.
// op 1 attach, 2 change, 3 detach.
uint32_t replication_mask(const struct rtentry *rt, uint8_t af, int op)
{
	if (!rt_re_prefix_is_candidate(rt, af) || ppp_addr_change_context)
		return MASK_DAEMONS;
	routecb_t *r = current_rtcb;
	if (r != nullptr) {
		if (r->rtcb_type == RTS_TYPE_RT || r->rtcb_type == 0 || r->rtcb_type == 13)
			return MASK_DAEMONS | MASK_RE;
		if (op != RT_OP_ADD && af == 50 && (r->rtcb_type == 1 || r->rtcb_type == 7) && rt->rt_proto == PROTO_VPLS &&
		    !(rt->rt_flags & RTF_VPLS_LOCAL) && rt->rt_plen != 25)
			return MASK_DAEMONS | MASK_RE;
	} else {
		struct proc *p = curthread->td_proc;
		if (p != nullptr && p->p_pid != 0 && init_rc_complete)
			return MASK_DAEMONS | MASK_RE;
	}
	if ((curthread->td_flags & TDF_REPLICATING) || (rt->rt_attr & RTF2_ALWAYS_REPLICATE))
		return MASK_DAEMONS | MASK_RE;
	return MASK_DAEMONS;
}

void maybe_expect_ack(struct rtentry *rt, struct rts_ifstate *ifs)
{
	struct proc *p = curthread->td_proc;
	if (p != nullptr && current_rtcb != nullptr && proc_needs_ack(p) && ack_obj_is_for_rt_type(rt))
		set_ack_expected(p, ifs);
}

int rts_rtasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	struct rts_rt_ifstate *r = rec_of(ident);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	struct mbuf *chain = nullptr;
	int error;
	if (op == RT_OP_DELETE) {
		const struct rts_rt_del_ident *del = del_of(r);
		if (del == nullptr)
			return EINVAL;
		if (!lr_rtcb_match(del->lr_id, rtcb))
			return IFS_ASYNC_NOTHING;
		error = rts_rtdelmput(del, del->af, ident->ifs_rtsid, cookie_of(r), &chain);
	} else {
		struct rtentry *rt = live_rt(field);
		if (rt == nullptr)
			return EINVAL;
		if (!lr_rtcb_match(rt->rt_lrid, rtcb))
			return IFS_ASYNC_NOTHING;
		error = rts_rtmputgeneric((uint8_t)op, 0, rt->rt_af, rt->rt_table_id, rt, nullptr, 0, &chain);
	}
	if (error != 0)
		return error;
	return rts_inputifstate_idl(chain, &r->base, rtcb);
}

// Nothing of the record is pending for the client: the chain's check
// would answer none (each engine asks it of a route's table and next hop
// at every route it is handed, where they are long since told).
bool told_all(struct rts_ifstate_client *client, const struct rts_ifstate *ifs)
{
	uint32_t t = ifs->rts_ifs_ident.ifs_type, n = client->rts_ifcl_num;
	return !ifs_mask_test(t, &ifs->rts_ifs_ops[IFS_OP_ADD], n) && !ifs_mask_test(t, &ifs->rts_ifs_ops[IFS_OP_CHG], n) &&
	    !ifs_mask_test(t, &ifs->rts_ifs_ops[IFS_OP_DEL], n);
}

struct rts_ifstate *depend_check(struct rts_ifstate_client *client, void *rec)
{
	auto *ifs = static_cast<struct rts_ifstate *>(rec);
	if (ifs == nullptr || told_all(client, ifs))
		return nullptr;
	return rts_ifstate_chk_if_interesting(client, ifs, 0);
}

struct rts_ifstate *depend_on(struct rts_ifstate_client *client, const struct rnh_t *nh)
{
	return nh != nullptr ? depend_check(client, nh->rnh_ifstate) : nullptr;
}

// A record the client must have had the add of first; what it has only a
// change or delete of pending does not hold the route back.
struct rts_ifstate *depend_added(struct rts_ifstate_client *client, void *rec)
{
	auto *ifs = static_cast<struct rts_ifstate *>(rec);
	if (ifs == nullptr || !ifs_mask_test(ifs->rts_ifs_ident.ifs_type, &ifs->rts_ifs_ops[IFS_OP_ADD],
				 client->rts_ifcl_num))
		return nullptr;
	return rts_ifstate_chk_if_interesting(client, ifs, 1);
}

constexpr uint16_t RTF2_ON_NH_ROUTE = 0x02;    // rests on the route that owns its next hop
constexpr uint16_t RTF2_ON_NH_DEVICE = 0x10;   // rests on its next hop's device
constexpr uint32_t IFD_F_UNIT_DEPEND = 0x08;   // the device's units come with it

struct ifl_t *nh_unit(const struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
}

// What a route of family af names by its value word or prefix: the VLAN,
// unit or family that must reach the client before it.
struct rts_ifstate *family_depend(struct rts_ifstate_client *client, struct rtentry *rt, uint8_t af)
{
	const uint8_t *key = rt_key(rt);
	struct ifl_t *ifl = rt->rt_owner != 0 ? ifl_get_by_index(rt->rt_owner) : nullptr;
	struct rts_ifstate *p = nullptr;
	switch (af) {
	case 55:
		if (rt->rt_plen >= 16)
			if (struct vlan_entry *v = vlan_lookup((uint16_t)(key[0] << 8 | key[1])))
				p = depend_check(client, v->ve_ifstate);
		break;
	case 56:
		if (ifl != nullptr && (p = depend_check(client, ifl->ifl_ifstate)) == nullptr)
			if (struct iff_t *iff = iff_find(ifl, 55))
				p = depend_added(client, iff->iff_ifstate);
		break;
	case 60:
		if (ifl != nullptr)
			p = depend_check(client, ifl->ifl_ifstate);
		break;
	default:
		break;
	}
	return p;
}

// A route after its table, its next hops and what they rest on.
struct rts_ifstate *rts_rt_ifstate_depend(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	struct rtentry *rt = live_rt(field);
	if (rt == nullptr || del_of(rec_of(*field)) != nullptr)
		return nullptr;
	uint8_t af = rt->rt_af;
	struct rts_ifstate *p;
	struct rtb *rtb = rt_table_get(af, rt->rt_table_id);
	if (rtb != nullptr && (p = depend_check(client, rtb->rtb_ifstate)) != nullptr)
		return p;
	struct rnh_t *nh = rt->rt_nh;
	if ((p = depend_on(client, nh)) != nullptr)
		return p;
	if ((rt->rt_attr & RTF2_ON_NH_ROUTE) && nh != nullptr && nh->rnh_rt != nullptr) {
		struct rtentry *dst_rt = nh->rnh_rt;
		if (dst_rt == rt)
			panic("Assertion %s (file %s, line %d) failed!", "dst_rt != rt", "rtsock_rt_ifstate", 5970);
		if ((p = depend_check(client, dst_rt->rt_ifstate)) != nullptr)
			return p;
	}
	if ((rt->rt_attr & RTF2_ON_NH_DEVICE) && nh_unit(nh) != nullptr && nh_unit(nh)->ifl_dev != nullptr) {
		struct ifl_t *ifl = nh_unit(nh);
		if ((p = depend_check(client, ifl->ifl_dev->ifd_ifstate)) != nullptr)
			return p;
		if ((ifl->ifl_dev->ifd_flags & IFD_F_UNIT_DEPEND) && (p = depend_check(client, ifl->ifl_ifstate)) != nullptr)
			return p;
	}
	if ((p = depend_on(client, rt->rt_nhiflist)) != nullptr)
		return p;
	if (rt->rt_type != RTT_CLONE && (rt->rt_flags & (RTF_MOFRR | RTF_PIM_BIDIR)) &&
	    (p = depend_on(client, rt_clone_tun_loop_nh_of(rt))) != nullptr)
		return p;
	if ((p = depend_on(client, rt->rt_fwdnh)) != nullptr)
		return p;
	if ((p = family_depend(client, rt, af)) != nullptr)
		return p;
	// A route of a family its next hop's unit carries apart: that family,
	// and the family of the unit its value word names.
	if ((rt->rt_type == 9 || rt->rt_type == 12) && af >= 1 && af <= 80 && nh != nullptr && nh->rnh_iff != nullptr &&
	    nh->rnh_iff->iff_af != af) {
		struct ifl_t *own = nh->rnh_iff->iff_ifl;
		if (struct iff_t *iff = own != nullptr ? iff_find(own, af) : nullptr)
			if ((p = depend_added(client, iff->iff_ifstate)) != nullptr)
				return p;
		struct ifl_t *named = rt->rt_owner != 0 ? ifl_get_by_index(rt->rt_owner) : nullptr;
		if (named != nullptr && named != own)
			if (struct iff_t *iff = iff_find(named, af))
				if ((p = depend_added(client, iff->iff_ifstate)) != nullptr)
					return p;
	}
	return nullptr;
}

void rts_rt_ifstate_free(struct rts_ifstate *ifs)
{
	struct rts_rt_ifstate *r = rec_of(ifs);
	if (struct rts_rt_more *m = more_of(r)) {
		free(m->del.get(), M_IFSTATE);
		more_free(r, m);
	}
	free(r, M_IFSTATE);
}

int rts_rt_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	if (buffer == nullptr)
		return sizeof(struct rts_rt_info);
	struct rts_rt_ifstate *r = rec_of(ident);
	auto *b = static_cast<struct rts_rt_info *>(buffer);
	memset(b, 0, sizeof(*b));
	b->af = af_of(r);
	uint32_t nhidx = null_nh_idx, value, alt = 0, ifl = 0, attr = 0, flags;
	uint16_t plen, tid, flags2;
	const uint8_t *prefix;
	if (const struct rts_rt_del_ident *d = del_of(r)) {
		b->rt_type = d->rt_type;
		b->proto = d->proto;
		b->nh_kind = d->nh_kind;
		b->lr_id = d->lr_id;
		nhidx = d->nh_index;
		value = d->value;
		plen = d->plen;
		tid = d->tid;
		alt = d->alt_nh_index;
		ifl = d->iflist_nh_index;
		flags = d->flags;
		flags2 = d->flags2;
		prefix = d->prefix;
	} else {
		struct rtentry *rt = live_rt(field);
		if (rt == nullptr)
			return sizeof(*b);
		b->rt_type = rt->rt_type;
		b->proto = rt->rt_proto;
		b->nh_kind = rt->rt_nh != nullptr ? rt->rt_nh->rnh_type : 0;
		b->lr_id = rt->rt_lrid;
		if (rt->rt_nh != nullptr)
			nhidx = rt->rt_nh->rnh_index;
		value = rt->rt_owner;
		plen = rt->rt_plen;
		tid = rt->rt_table_id;
		alt = rt->rt_fwdnh != nullptr ? rt->rt_fwdnh->rnh_index : 0;
		ifl = rt->rt_nhiflist != nullptr ? rt->rt_nhiflist->rnh_index : 0;
		flags = rt->rt_flags;
		flags2 = rt->rt_attr;
		attr = rt->rt_attr;
		prefix = rt_key(rt);
	}
	b->nh_index = nhidx;
	b->value = value;
	b->plen = plen;
	b->tid = tid;
	b->alt_nh_index = alt;
	b->iflist_nh_index = ifl;
	uint32_t n = (plen + 7u) / 8u;
	memcpy(b->prefix, prefix, n < sizeof(b->prefix) ? n : sizeof(b->prefix));
	b->flags = (uint16_t)flags;
	b->flags2 = flags2;
	b->attr = (uint16_t)attr;
	return sizeof(*b);
}

bool is_peer(const struct rts_ifstate_client *c)
{
	return c->rts_ifcl_type == IFSTATE_CLIENT_PFE_PEER || c->rts_ifcl_type == IFSTATE_CLIENT_PIC_PEER;
}

// A newly opened client is not to see what its class does not take.
void rts_rt_retrospect(int op, struct rts_ifstate **field, struct rts_ifstate_ident *ident,
    struct rts_ifstate_client *client)
{
	struct rts_ifstate *ifs = &rec_of(ident)->base;
	struct rtentry *rt = op == RT_OP_ADD ? live_rt(field) : nullptr;
	if (is_peer(client)) {
		if (op == RT_OP_ADD && rt != nullptr && !(rt->rt_flags & RTF_PFE)) {
			rts_ifstate_op_clear(ifs, client, IFS_OP_ADD);
			if (rts_ifstate_client_refs(ifs) == 0)
				ifstate_ack_notify(ifs);
		} else if (op == RT_OP_DELETE && del_of(rec_of(ifs)) != nullptr && !(del_of(rec_of(ifs))->flags & RTF_PFE)) {
			int ops = rts_ifstate_ops(ifs, client);
			if (!(ops & (IFS_OPS_ADD | IFS_OPS_CHG)))
				rts_ifstate_op_clear(ifs, client, IFS_OP_DEL);
		}
	} else if (client->rts_ifcl_type == IFSTATE_CLIENT_RE_PEER && op == RT_OP_ADD && rt != nullptr &&
	    !(rt->rt_flags & RTF_REPLICATED)) {
		rts_ifstate_op_clear(ifs, client, IFS_OP_ADD);
	}
}

uint8_t *rts_rt_lrid(struct rts_ifstate *ifs)
{
	struct rts_rt_more *m = more_of(rec_of(ifs));
	if (m != nullptr && m->del != nullptr)
		return &m->del->lr_id;
	return ifs->rts_ifs_ptr != nullptr ? &live_rt(ifs->rts_ifs_ptr)->rt_lrid : nullptr;
}

void *rts_rt_take(struct rts_ifstate *ifs, int which)
{
	void *p;
	if (which == IFS_HANDLE_SUBSTRUCT) {
		struct rts_rt_more *m = more_take(rec_of(ifs));
		p = m != nullptr ? &m->substruct : nullptr;
	} else {
		p = ack_take(rec_of(ifs));
	}
	return p != nullptr ? p : IFS_PART_NOMEM;
}

void rts_rt_trim(struct rts_ifstate *ifs) { more_trim(rec_of(ifs)); }

void *rts_rt_get_handle(struct rts_ifstate *ifs, int which)
{
	struct rts_rt_more *m = more_of(rec_of(ifs));
	// The chain asks these of every route for every client it hands the
	// route to (a trim at each release): answered here, as the parts below
	// would answer them.
	switch (which) {
	case IFS_HANDLE_SUBSTRUCT:
		return m != nullptr ? &m->substruct : nullptr;
	case IFS_HANDLE_ACKMASK:
		return m != nullptr && m->ack_set ? &m->ackmask : nullptr;
	case IFS_HANDLE_TRIM:
		if (m != nullptr)
			more_trim(rec_of(ifs));
		return nullptr;
	case IFS_HANDLE_SUBSTRUCT_TAKE:
	case IFS_HANDLE_ACKMASK_TAKE:
		// every queueing for an acknowledging engine takes its mask
		return rts_rt_take(ifs, which == IFS_HANDLE_SUBSTRUCT_TAKE ? IFS_HANDLE_SUBSTRUCT : IFS_HANDLE_ACKMASK);
	default:
		break;
	}
	return rts_ifstate_part({nullptr, m != nullptr ? &m->substruct : nullptr, m != nullptr && m->ack_set ? &m->ackmask : nullptr,
				    rts_rt_lrid, rts_rt_take, rts_rt_trim},
	    ifs, which);
}

void rts_rt_log(struct rts_ifstate *ifs, const char *tag, char *buffer, int len, int)
{
	struct rts_rt_ifstate *r = rec_of(ifs);
	uint32_t word = 0, index = 0;
	uint16_t plen = 0;
	if (const struct rts_rt_del_ident *d = del_of(r)) {
		memcpy(&word, d->prefix, (d->plen + 7u) / 8u < 4 ? (d->plen + 7u) / 8u : 4);
		plen = d->plen;
	} else if (ifs->rts_ifs_ptr != nullptr) {
		struct rtentry *rt = live_rt(ifs->rts_ifs_ptr);
		memcpy(&word, rt_key(rt), 4);
		plen = rt->rt_plen;
		index = rt->rt_nh != nullptr ? rt->rt_nh->rnh_index : 0;
	}
	snprintf(buffer, (size_t)len, "%s  ROUTE: af %d prefix %8x/%2d nhidx %u\n", tag != nullptr ? tag : "", af_of(r),
	    word, plen, index);
}

void *rts_rt_filter_object(struct rts_ifstate *ifs, int *kind_out)
{
	*kind_out = RTS_OBJ_ROUTE;
	return del_of(rec_of(ifs)) == nullptr && ifs->rts_ifs_ptr != nullptr ? live_rt(ifs->rts_ifs_ptr) : nullptr;
}

const struct rts_ifstate_methods rts_rt_methods = {
	rts_rtasyncmsg,
	rts_rt_ifstate_depend,
	nullptr,
	rts_rt_ifstate_free,
	rts_rt_ifstate_info,
	rts_rt_retrospect,
	rts_rt_get_handle,
	rts_rt_log,
	rts_rt_filter_object,
};

// ---------------------------------------------------------------------
// The forwarding route of a prefix: the best route of its chain (the
// chain's head) other than one being deleted.

} // namespace

void (*rts_rt_elect_hook)(int op, uint8_t af, struct rtentry *rt, struct rtentry *prev, struct rtentry **new_out,
    struct rtentry **old_out);

namespace {

struct rtentry *best_of(struct rtentry *rt, const struct rtentry *skip)
{
	if (rt->rt_rnode == nullptr)
		return rt == skip ? nullptr : rt;
	for (struct rtentry *r = rt_first(rt); r != nullptr; r = r->rt_next)
		if (r != skip)
			return r;
	return nullptr;
}

struct rtentry *holder_of(struct rtentry *rt)
{
	if (rt->rt_rnode == nullptr)
		return (rt->rt_flags & RTF_PFE) ? rt : nullptr;
	for (struct rtentry *r = rt_first(rt); r != nullptr; r = r->rt_next)
		if (r->rt_flags & RTF_PFE)
			return r;
	return nullptr;
}

// op 1 attach, 2 change (old_rt the replaced route object or the route
// itself), 3 detach.
void elect(int op, struct rtentry *rt, struct rtentry *old_rt, struct rtentry **new_out, struct rtentry **old_out)
{
	*new_out = *old_out = nullptr;
	if (rts_rt_elect_hook != nullptr) {
		rts_rt_elect_hook(op, ifs_of(rt) != nullptr ? rt->rt_af : 0, rt, old_rt, new_out, old_out);
		return;
	}
	struct rtentry *best = best_of(rt, op == RT_OP_DELETE ? rt : nullptr);
	struct rtentry *holder = holder_of(rt);
	if (op == RT_OP_CHANGE && old_rt != nullptr && old_rt != rt && (old_rt->rt_flags & RTF_PFE))
		holder = old_rt;
	if (op == RT_OP_DELETE) {
		if (!(rt->rt_flags & RTF_PFE))
			return;
		*new_out = best;
		*old_out = rt;
		return;
	}
	if (best == nullptr)
		return;
	if (holder == best && !(op == RT_OP_CHANGE && best == rt))
		return;
	*new_out = best;
	*old_out = holder;
}

} // namespace

int ppp_addr_change_context;
// No start-up script runs ahead of the user programs of this system: set
// from boot on. A system whose init runs one clears it until its end.
int init_rc_complete = 1;
SYSCTL_INT(_kern, OID_AUTO, init_rc_complete, CTLFLAG_RW, &init_rc_complete, 0,
    "init's start-up script has completed");

bool rt_re_prefix_is_candidate(const struct rtentry *rt, uint8_t af)
{
	if (rt_is_private(rt))
		return false;
	if (is_lac_rt(rt->rt_owner, rt->rt_flags, rt->rt_plen))
		return true;
	switch (rt->rt_type) {
	case 7:
		return !(af == 50 && (rt->rt_flags & 0x2020) == 0x2020);
	case 1: case 2: case 3: case 5: case 9: case 10: case 12:
		return true;
	case RTT_CLONE:
		return rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_MGROUP;
	default:
		return false;
	}
}

bool rts_is_ifs_no_add_del_cancel(const struct rtentry *rt, uint8_t af)
{
	// a MAC the hardware learnt: its delete must still reach the engines
	return af == 50 && rt->rt_plen == 80 && vpls_hw_mac_learning_on;
}

void rts_ifstate_stamp_sender(struct rts_ifstate_ident *ident)
{
	ident->ifs_pid = rts_ifstate_sender_pid();
	ident->ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

uint64_t rts_rt_cookie(const struct rtentry *rt)
{
	struct rts_ifstate *ifs = ifs_of(rt);
	return ifs != nullptr ? cookie_of(rec_of(ifs)) : 0;
}

void rts_rt_set_cookie(struct rtentry *rt, uint64_t cookie)
{
	struct rts_ifstate *ifs = ifs_of(rt);
	if (ifs != nullptr)
		set_cookie(rec_of(ifs), cookie);
}

uint8_t rts_rt_sender(const struct rtentry *rt)
{
	struct rts_ifstate *ifs = ifs_of(rt);
	return ifs != nullptr ? ifs->rts_ifs_ident.ifs_rtsid : 0;
}

void rts_rt_scrub_ops(struct rtentry *rt)
{
	struct rts_ifstate *ifs = ifs_of(rt);
	if (ifs != nullptr)
		rts_ifstate_selective_clear_ops(ifs, MASK_PEERS);
}

namespace {

// The forwarding route's next hops (its own and its third) go to the
// engines from now on, with what they rest on. Done before the route is
// queued, so a peer reads the next hop ahead of the route that names it.
void engines_take_nexthops(struct rtentry *rt)
{
	struct rnh_pfe_info mark = {0, 0, 0, 1, 0};
	auto set = [](struct rnh_t *m, void *h) { return rnh_set_pfe(m, static_cast<const struct rnh_pfe_info *>(h)); };
	struct rnh_t *const nhs[] = {rt->rt_nh, rt->rt_fwdnh};
	for (struct rnh_t *nh : nhs)
		if (nh != nullptr && nh->rnh_pfe == 0)
			(void)rnh_traverse(nh, &mark, set);
}

} // namespace

int rts_rt_selective_update(struct rtentry *new_rt, struct rtentry *old_rt)
{
	int error = 0;
	if (new_rt != nullptr)
		engines_take_nexthops(new_rt);
	if (new_rt != nullptr && old_rt != nullptr) {
		old_rt->rt_flags &= ~RTF_PFE;
		new_rt->rt_flags |= RTF_PFE;
		struct rts_ifstate *from = ifs_of(old_rt), *to = ifs_of(new_rt);
		if (new_rt != old_rt && from != nullptr && to != nullptr && from != to) {
			rts_ifstate_copy_ifstate_ops(to, from, IFS_OP_ADD, MASK_PEERS);
			rts_rt_scrub_ops(old_rt);
		}
		if (to != nullptr)
			error = rts_ifstate_selective_chg_int(to, nullptr, MASK_PEERS, 0, IFS_TYPE_ROUTE, 0);
	} else if (new_rt != nullptr) {
		new_rt->rt_flags |= RTF_PFE;
		struct rts_ifstate *to = ifs_of(new_rt);
		if (to == nullptr)
			return 0;
		// A peer that still holds the prefix's old route, whose delete is
		// now dropped, gets only the change; the others an add.
		union rts_client_mask del_set, add_set;
		if (ifs_mask_init(IFS_TYPE_ROUTE, &del_set) != 0)
			return ENOBUFS;
		if (ifs_mask_init(IFS_TYPE_ROUTE, &add_set) != 0) {
			ifs_mask_release(IFS_TYPE_ROUTE, &del_set);
			return ENOBUFS;
		}
		for (struct rtentry *r = new_rt->rt_rnode != nullptr ? rt_first(new_rt) : new_rt; r != nullptr;
		     r = r->rt_next) {
			struct rts_ifstate *x = ifs_of(r);
			if (x != nullptr && ifs_mask_any(IFS_TYPE_ROUTE, &x->rts_ifs_ops[IFS_OP_DEL])) {
				ifs_mask_assign(IFS_TYPE_ROUTE, &del_set, &x->rts_ifs_ops[IFS_OP_DEL]);
				ifs_mask_assign(IFS_TYPE_ROUTE, &add_set, &x->rts_ifs_ops[IFS_OP_ADD]);
				break;
			}
			if (new_rt->rt_rnode == nullptr)
				break;
		}
		for (struct rtentry *r = new_rt->rt_rnode != nullptr ? rt_first(new_rt) : new_rt; r != nullptr;
		     r = new_rt->rt_rnode != nullptr ? r->rt_next : nullptr)
			rts_rt_scrub_ops(r);
		error = rts_ifstate_copy_ops(del_set, add_set, to, MASK_PEERS, IFS_TYPE_ROUTE);
		ifs_mask_release(IFS_TYPE_ROUTE, &del_set);
		ifs_mask_release(IFS_TYPE_ROUTE, &add_set);
		if (error == 0)
			error = rts_ifstate_selective_chg_int(to, nullptr, MASK_PEERS, 0, IFS_TYPE_ROUTE, 0);
	} else if (old_rt != nullptr) {
		if (!(old_rt->rt_flags & RTF_PFE))
			panic("Assertion %s (file %s, line %d) failed!", "pfe_del_rt->rt_flags & RTF_PFE", "rtsock_rt_ifstate",
			    4660);
		old_rt->rt_flags &= ~RTF_PFE;
		struct rts_ifstate *from = ifs_of(old_rt);
		if (from != nullptr)
			error = rts_ifstate_selective_del(from, MASK_PEERS, 0);
	}
	return error;
}

const struct rts_rt_del_ident *rts_rt_ifstate_del_ident(const struct rts_ifstate *ifs, uint8_t *af, uint64_t *cookie)
{
	const struct rts_rt_ifstate *r = rec_of(ifs);
	if (af != nullptr)
		*af = af_of(r);
	if (cookie != nullptr)
		*cookie = cookie_of(r);
	return del_of(r);
}

struct rtentry *rts_rt_ifstate_route(const struct rts_ifstate *ifs)
{
	return ifs->rts_ifs_ptr != nullptr ? live_rt(ifs->rts_ifs_ptr) : nullptr;
}

void rts_rt_ifstate_init(void)
{
	int ret = rts_ifstate_register(IFS_TYPE_ROUTE, &rts_rt_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "rtsock_rt_ifstate", 322);
	// IRB multicast routes: changes for one peer type, and replaced
	// forwarding next hops kept until the change has been read.
	rt_irb_change_for_type_hook = rts_rt_ifstate_change_for_type;
	rt_irb_delay_unref_hook = [](struct rtentry *rt, struct rnh_t *nh) { rt_delay_ifs_unref(ifs_of(rt), nh, nullptr); };
}

namespace {

bool acknowledging_client(void)
{
	for (struct rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
		if (cl->rts_ifcl_flags & IFCL_FLAG_ACK)
			return true;
	return false;
}

// A record queued by this request and no further: no client has read it
// (Giant is held throughout), so it goes as though it had never been.
void forget_fresh(struct rtentry *rt, struct rts_ifstate *ifs)
{
	rts_ifstate_selective_clear_ops(ifs, ifstate_all_clients_mask);
	// counted among the orphans, as the release takes it off them
	rts_ifstate_update_stats(ifs, 0);
	rt->rt_ifstate = nullptr;
	ifs->rts_ifs_ptr = nullptr;
	rts_ifstate_update_stats(ifs, 1);
	rts_ifstate_free(ifs);
}

void log_unrecorded(const char *what, const struct rtentry *rt, int error)
{
	log(LOG_ERR, "%s: route /%d of table %u: the engines' record failed (%d)\n", what, (int)rt->rt_plen,
	    (unsigned)rt->rt_table_id, error);
}

} // namespace

int rts_rt_ifstate_attach(struct rtentry *rt, uint8_t af, bool may_refuse)
{
	const bool wait = !may_refuse;
	auto *r = static_cast<struct rts_rt_ifstate *>(malloc(sizeof(struct rts_rt_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	rt->rt_af = af;
	// What the queueings write goes aside: taken first, so that only a
	// queueing as a whole can fail.
	if ((acknowledging_client() && ack_take(r, wait) == nullptr) || (rnh_is_replicated() && more_take(r, wait) == nullptr)) {
		if (struct rts_rt_more *m = more_of(r))
			more_free(r, m);
		free(r, M_IFSTATE);
		return ENOBUFS;
	}
	// A backup's cookie is 0 until the master's is stored.
	if (rnh_is_replicated())
		set_cookie(r, 0);
	write_hold own;
	own.hold(r);
	uint32_t mask = replication_mask(rt, af, RT_OP_ADD);
	struct rts_ifstate_ident *ident = nullptr;
	// The daemons' programs judge the route at both queueings; those whose
	// verdict the election cannot change are not run twice.
	rts_ifstate_verdicts_open(&r->base);
	int error = rts_ifstate_selective_add_with_mode(&r->base, IFS_TYPE_ROUTE, field_of(rt), &ident, mask, 1,
	    record_flags(rt, af), 0);
	rts_ifstate_verdicts_reuse();
	if (error != 0) {
		rts_ifstate_verdicts_close();
		own.r = nullptr;
		if (struct rts_rt_more *m = more_of(r))
			more_free(r, m);
		free(r, M_IFSTATE);
		return error;
	}
	uint32_t replicated_before = rt->rt_flags & RTF_REPLICATED;
	if (mask & MASK_RE)
		rt->rt_flags |= RTF_REPLICATED;
	rts_ifstate_stamp_sender(&r->base.rts_ifs_ident);
	struct rtentry *n, *d;
	elect(RT_OP_ADD, rt, nullptr, &n, &d);
	struct rts_ifstate *delay_on = n != nullptr && d != nullptr && n != d ? ifs_of(n) : nullptr;
	write_hold other;
	if (delay_on != nullptr) {
		// the delayed unreference below hangs on its side record
		if (more_take(rec_of(delay_on), wait) == nullptr) {
			rts_ifstate_verdicts_close();
			rt->rt_flags = (rt->rt_flags & ~RTF_REPLICATED) | replicated_before;
			own.r = nullptr;
			forget_fresh(rt, &r->base);
			return ENOBUFS;
		}
		(delay_on == &r->base ? own : other).hold(rec_of(delay_on));
	}
	uint32_t pfe_before = rt->rt_flags & RTF_PFE;
	error = rts_rt_selective_update(n, d);
	rts_ifstate_verdicts_close();
	if (error != 0 && d == nullptr) {
		// Only this record was written: it goes, and the engines never
		// hear of the route.
		rt->rt_flags = (rt->rt_flags & ~(RTF_PFE | RTF_REPLICATED)) | pfe_before | replicated_before;
		own.r = nullptr;
		forget_fresh(rt, &r->base);
		return ENOBUFS;
	}
	if (error != 0)
		log_unrecorded("rts_rt_ifstate_attach", rt, error);
	maybe_expect_ack(rt, &r->base);
	if (delay_on != nullptr)
		(void)rt_delay_ifs_unref(delay_on, d->rt_nh, nullptr);
	return 0;
}

int rts_rt_ifstate_change(struct rtentry *rt, struct rtentry *old_rt, bool may_refuse)
{
	const bool wait = !may_refuse;
	bool moved = old_rt != nullptr && old_rt != rt;
	struct rts_ifstate *o = moved ? ifs_of(old_rt) : nullptr;
	uint32_t rt_flags = rt->rt_flags;
	if (moved) {
		if (o == nullptr)
			return 0;
		rts_ifstate_replace_parent(o, field_of(rt));
		rt->rt_af = old_rt->rt_af;
		if (old_rt->rt_flags & RTF_REPLICATED)
			rt->rt_flags |= RTF_REPLICATED;
	}
	struct rts_ifstate *ifs = ifs_of(rt);
	if (ifs == nullptr)
		return 0;
	write_hold own;
	// The record goes back to the route it came from, unchanged.
	auto back = [&]() {
		own.release();
		more_trim(rec_of(ifs));
		if (moved) {
			rts_ifstate_replace_parent(o, field_of(old_rt));
			rt->rt_flags = rt_flags;
		}
		return ENOBUFS;
	};
	// The delayed unreferences below hang on the side record: taken first.
	if ((moved && more_take(rec_of(ifs), wait) == nullptr) ||
	    (acknowledging_client() && ack_take(rec_of(ifs), wait) == nullptr)) {
		if (may_refuse)
			return back();
		log_unrecorded("rts_rt_ifstate_change", rt, ENOBUFS);
	}
	own.hold(rec_of(ifs));
	if (int error = rts_ifstate_selective_chg_int(ifs, nullptr, replication_mask(rt, rt->rt_af, RT_OP_CHANGE), 0,
		IFS_TYPE_ROUTE, 0); error != 0) {
		// A caller that cannot put its table back keeps the change as
		// before, the record moved.
		if (may_refuse)
			return back();
		log_unrecorded("rts_rt_ifstate_change", rt, error);
	}
	maybe_expect_ack(rt, ifs);
	rts_ifstate_stamp_sender(&ifs->rts_ifs_ident);
	struct rtentry *n, *d;
	elect(RT_OP_CHANGE, rt, old_rt, &n, &d);
	if (d == old_rt && moved) {
		// The replaced object's flag moves with its record.
		old_rt->rt_flags &= ~RTF_PFE;
		rt->rt_flags |= RTF_PFE;
		d = rt;
	}
	if (int error = rts_rt_selective_update(n, d); error != 0)
		log_unrecorded("rts_rt_ifstate_change", rt, error);
	if (moved) {
		// What the route stopped using stays referenced until every
		// client has read this change.
		if (old_rt->rt_nh != rt->rt_nh)
			(void)rt_delay_ifs_unref(ifs, old_rt->rt_nh, nullptr);
		if (old_rt->rt_nhiflist != rt->rt_nhiflist)
			(void)rt_delay_ifs_unref(ifs, old_rt->rt_nhiflist, nullptr);
		if (old_rt->rt_fwdnh != rt->rt_fwdnh)
			(void)rt_delay_ifs_unref(ifs, old_rt->rt_fwdnh, nullptr);
		if (rt->rt_type != RTT_CLONE && old_rt->rt_type != RTT_CLONE &&
		    rt_clone_tun_loop_nh_of(old_rt) != rt_clone_tun_loop_nh_of(rt) &&
		    (old_rt->rt_flags & (RTF_MOFRR | RTF_PIM_BIDIR)))
			(void)rt_delay_ifs_unref(ifs, rt_clone_tun_loop_nh_of(old_rt), nullptr);
		if (rts_ifs_client_ack_enabled && rts_ifstate_set_ack_expected_for_clients(ifs) != 0)
			log_unrecorded("rts_rt_ifstate_change", rt, ENOBUFS);
	}
	return 0;
}

int rts_rt_ifstate_change_for_typemask(struct rtentry *rt, uint32_t mask)
{
	struct rts_ifstate *ifs = ifs_of(rt);
	if (ifs == nullptr)
		return 0;
	if (!(rt->rt_flags & RTF_REPLICATED))
		mask &= ~MASK_RE;
	if (mask == 0)
		return 0;
	return rts_ifstate_selective_chg_int(ifs, nullptr, mask, 0, IFS_TYPE_ROUTE, 0);
}

int rts_rt_ifstate_change_for_type(struct rtentry *rt, uint32_t cls)
{
	return rts_rt_ifstate_change_for_typemask(rt, 1u << cls);
}

void rts_rt_ifstate_detach(struct rtentry *rt)
{
	struct rts_ifstate *ifs = ifs_of(rt);
	if (ifs == nullptr)
		return;
	struct rts_rt_ifstate *r = rec_of(ifs);
	uint32_t nbytes = (rt->rt_plen + 7u) / 8u;
	// the engines' delete carries the data their add did
	const struct rt_qual_opaque *attr = rt_engine_data(rt);
	uint32_t alen = attr != nullptr ? attr->rqo_len : 0;
	auto *d = static_cast<struct rts_rt_del_ident *>(
	    malloc(sizeof(struct rts_rt_del_ident) + nbytes + alen, M_IFSTATE, M_WAITOK | M_ZERO));
	d->rt_type = rt->rt_type;
	d->proto = rt->rt_proto;
	d->nh_kind = rt->rt_nh != nullptr ? rt->rt_nh->rnh_type : 0;
	d->lr_id = rt->rt_lrid;
	d->nh_index = rt->rt_nh != nullptr ? rt->rt_nh->rnh_index : 0;
	d->value = rt->rt_owner;
	d->plen = rt->rt_plen;
	d->tid = rt->rt_table_id;
	d->flags = rt->rt_flags;
	d->flags2 = rt->rt_attr;
	d->alt_nh_index = rt->rt_fwdnh != nullptr ? rt->rt_fwdnh->rnh_index : 0;
	d->iflist_nh_index = rt->rt_nhiflist != nullptr ? rt->rt_nhiflist->rnh_index : 0;
	d->af = rt->rt_af;
	memcpy(d->prefix, rt_key(rt), nbytes);
	if (attr != nullptr) {
		d->attr_kind = attr->q.rq_key2;
		d->attr_len = attr->rqo_len;
		memcpy(d->prefix + nbytes, rt_qual_opaque_data(attr), alen);
	}
	more_take(r, true)->del = d;
	rts_ifstate_stamp_sender(&ifs->rts_ifs_ident);
	struct rtentry *n, *o;
	elect(RT_OP_DELETE, rt, nullptr, &n, &o);
	rts_rt_selective_update(n, o);
	// The engines are told only of the elected route's delete. When this
	// one is not (a table's routes freed with the table, past the tree's
	// election), an add or change they have not read yet must go: the
	// route never reaches them, and the delete may not leave it pending.
	if (o == nullptr)
		rts_rt_scrub_ops(rt);
	if (n != nullptr && o != nullptr) {
		// Another route of the prefix took over: peers never see this delete.
		d->flags &= ~RTF_PFE;
		rt_delay_ifs_unref(ifs_of(n), rt->rt_nh, nullptr);
	}
	uint32_t mask = replication_mask(rt, rt->rt_af, RT_OP_DELETE);
	if (mask == MASK_DAEMONS && (rt->rt_flags & RTF_REPLICATED))
		rts_ifstate_selective_clear_ops(ifs, MASK_RE);
	rts_ifstate_selective_del(ifs, mask, 1);
}

namespace {

void rts_rt_ifstate_sysinit(void *) { rts_rt_ifstate_init(); }

} // namespace

SYSINIT(rts_rt_ifstate, SI_SUB_IFSTATE, SI_ORDER_ANY, rts_rt_ifstate_sysinit, nullptr);
