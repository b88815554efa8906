// The generic tunnel layer: every tunnel unit's record, the destination
// records with their clone routes (kind 13), whose changes reach the units
// through their notify hooks, path-MTU ageing, the encapsulating unit, and
// the tunnel parts of information replies.
#include "sys/net/tunnel/if_tunnel.h"

#include "schema/info.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/net/tunnel/if_ps.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/route/route.h"
#include "sys/sys/callout.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/time.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

// Ties tunnel units to shared destination records. Units with the same remote key in one routing
// table hang on one record, which is reached from its clone route through the route's qualifier.
// When that route changes, if_tunnel_rtchange works out a new MTU, interface index and state,
// stores them in the record and passes them to the units through their notify hooks. A learned
// path MTU lowers the record's MTU for a while, during which the record waits on a timeout list
// served by a single callout. The record goes when its last unit is deleted or moves elsewhere.
MALLOC_DECLARE(M_RTDATA);

int debug_tunnels;
SYSCTL_INT(_net, OID_AUTO, debug_tunnels, CTLFLAG_RW, &debug_tunnels, 0, "Debug tunnels");

// Uptime in seconds at which the callout is due, or 0 when none is pending. if_tunnel_pmtu arms
// the callout only at 0.
uint32_t if_tunnel_nexttime;

namespace {

struct if_tunnel_dest *if_tunnel_to_head;
// Points at the link the next record goes into: the head while the list is empty, else the last
// record's iftd_to_next. Appending thus needs no special case.
struct if_tunnel_dest **if_tunnel_to_tail = &if_tunnel_to_head;
struct callout if_tunnel_thandle;
// Until this is set, arm and if_tunnel_untimeout leave the callout alone.
bool if_tunnel_thandle_ready;

void if_tunnel_timer_init(void *)
{
	wcallout_init(&if_tunnel_thandle);
	if_tunnel_thandle_ready = true;
}

bool replica() { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }

struct if_tunnel_dest *dest_of(struct rtentry *rt)
{
	// The change hook's address is what marks a qualifier as a tunnel destination. Once
	// if_tunnel_abort has cleared it, the route is no longer taken for one.
	if (rt == nullptr || rt->rt_qual == nullptr || rt->rt_qual->rq_change != if_tunnel_rtchange)
		return nullptr;
	return reinterpret_cast<struct if_tunnel_dest *>(rt->rt_qual.get());
}

// The next hop a chain of indirect next hops ends in.
struct rnh_t *final_nh(struct rnh_t *nh)
{
	// Eight steps at most, so a ring of indirect next hops can't hang the walk.
	for (int i = 0; nh != nullptr && nh->rnh_type == RNH_INDR && i < 8; i++)
		nh = rnhindr_get_fwdnh(nh);
	return nh;
}

bool unicast_like(const struct rnh_t *f) { return f != nullptr && f->rnh_type >= 2 && f->rnh_type <= 7; }
// An indirect next hop over a multicast one: a multicast daemon's group route.
bool indirect_multi(const struct rnh_t *nh)
{
	const struct rnh_t *f = nh != nullptr && nh->rnh_type == RNH_INDR ? final_nh(const_cast<struct rnh_t *>(nh)) : nullptr;
	return f != nullptr && f->rnh_type == RNH_MULTIRT;
}
bool multicast_like(const struct rnh_t *nh)
{
	return nh != nullptr && ((nh->rnh_type >= 10 && nh->rnh_type <= 14) || indirect_multi(nh));
}
// The MTU a multicast destination has: its members' smallest for an
// indirect one (none when 0).
uint32_t multicast_mtu(const struct rnh_t *nh)
{
	const uint32_t m = indirect_multi(nh) ? mnh_minmtu(final_nh(const_cast<struct rnh_t *>(nh))) : 0;
	return m != 0 ? m : IFTUN_NO_MTU;
}

uint32_t ifl_index_of(const struct rnh_t *f)
{
	if (f == nullptr)
		return 0;
	// The unit of the next hop's family is preferred, and the index kept in the next hop is the
	// fallback. 0 stands for no interface.
	if (f->rnh_iff != nullptr && f->rnh_iff->iff_ifl != nullptr)
		return f->rnh_iff->iff_ifl->ifl_index;
	return f->rnh_ifl_index;
}

// The MTU of the family of the route's minimum-MTU next hop; none: -1.
uint32_t route_mtu(struct rtentry *rt, struct rtb *rtb)
{
	struct rnh_t *m = rt != nullptr ? rt_get_minmtu_nexthop(rt, rt->rt_nh, rtb) : nullptr;
	if (m == nullptr)
		m = final_nh(rt != nullptr ? rt->rt_nh : nullptr);
	uint32_t mtu = m != nullptr && m->rnh_iff != nullptr ? m->rnh_iff->iff_mtu : 0;
	// An MTU of 0 counts as unset. Turned into the largest value, it never looks smaller than a
	// real one when compared.
	return mtu == 0 ? IFTUN_NO_MTU : mtu;
}

void unit_append(struct if_tunnel_dest *d, struct if_tunnel_data *rec)
{
	rec->iftun_next = nullptr;
	// iftun_prev holds the address of the link that points at this record, so unit_unlink can take
	// it out without walking the list.
	rec->iftun_prev = d->iftd_tail;
	*d->iftd_tail = rec;
	d->iftd_tail = &rec->iftun_next;
	rec->iftun_dest = d;
}

// The record must be on a list. An emptied destination is not freed here, so callers check
// iftd_head and call if_tunnel_abort, having saved the destination pointer first because it is
// cleared below.
void unit_unlink(struct if_tunnel_data *rec)
{
	struct if_tunnel_dest *d = rec->iftun_dest;
	*rec->iftun_prev = rec->iftun_next;
	if (rec->iftun_next != nullptr)
		rec->iftun_next->iftun_prev = rec->iftun_prev;
	else
		d->iftd_tail = rec->iftun_prev;
	rec->iftun_next = nullptr;
	rec->iftun_prev = nullptr;
	rec->iftun_dest = nullptr;
}

// The notify hook and the unit are later used without a test, so an incomplete record stops the
// system here rather than at some later route change.
void require_filled(const struct if_tunnel_data *rec, const char *msg)
{
	if (rec == nullptr || rec->iftun_ifl == nullptr || rec->iftun_notify == nullptr)
		panic("%s", msg);
}

void to_unlink(struct if_tunnel_dest *d)
{
	*d->iftd_to_prev = d->iftd_to_next;
	if (d->iftd_to_next != nullptr)
		d->iftd_to_next->iftd_to_prev = d->iftd_to_prev;
	else
		if_tunnel_to_tail = d->iftd_to_prev;
	d->iftd_to_next = nullptr;
	d->iftd_to_prev = nullptr;
	// An expiry of 0 means "not on the timeout list", and the other functions rely on that before
	// they unlink.
	d->iftd_expire = 0;
}

// Records join at the tail with a fresh expiry, so while the timeout stays the same the head is
// the first to run out. if_tunnel_do_timeout depends on this and looks no further than the first
// record still in force.
void to_append(struct if_tunnel_dest *d)
{
	d->iftd_to_next = nullptr;
	d->iftd_to_prev = if_tunnel_to_tail;
	*if_tunnel_to_tail = d;
	if_tunnel_to_tail = &d->iftd_to_next;
}

void arm(uint32_t secs)
{
	// A wait of 0 seconds is raised to 1.
	if (if_tunnel_thandle_ready)
		callout_reset(&if_tunnel_thandle, hz * (int)(secs ? secs : 1), if_tunnel_do_timeout, nullptr);
}

void notify_all_but(struct if_tunnel_dest *d, uint32_t skip_index, uint32_t mtu)
{
	for (struct if_tunnel_data *u = d->iftd_head; u != nullptr;) {
		// Fetched before the hook runs, since the hook may take the unit off this list.
		struct if_tunnel_data *next = u->iftun_next;
		if (u->iftun_ifl->ifl_index != skip_index)
			u->iftun_notify(u, mtu, IFTUN_UP);
		u = next;
	}
}

struct loop_walk {
	uint32_t ifl_index;
};

int if_tunnel_check_ifl_index(struct rnh_t *nh, void *arg)
{
	auto *w = static_cast<struct loop_walk *>(arg);
	// EINVAL is no failure here but the sign that the tunnel's own unit was found among the next
	// hops.
	return ifl_index_of(nh) == w->ifl_index ? EINVAL : 0;
}

// Whether the request being served is a replayed one carrying the
// master's information; its entry {4, id} in *value.
bool addi_value(uint32_t id, uint32_t *value)
{
	struct if_req_ctx *c = if_req_current();
	if (c == nullptr || !c->addi_valid || c->addi == nullptr)
		return false;
	for (uint32_t i = 0; i < c->addi_count; i++)
		if (c->addi[i].type == 4 && c->addi[i].id == id) {
			*value = c->addi[i].value;
			return true;
		}
	return false;
}

} // namespace

SYSINIT(if_tunnel_timer, 0xed00000, 0x1000000, if_tunnel_timer_init, nullptr);

struct if_tunnel_data *if_tunnel_ptr_from_ifl_ptr(struct ifl_t *ifl)
{
	if (ifl == nullptr)
		return nullptr;
	switch (ifl->ifl_linktype) {
	case IFL_LT_IPIP: case IFL_LT_IPIP6: case IFL_LT_GRE: case IFL_LT_PIME: case IFL_LT_PIMD: case IFL_LT_PIMD6:
	case IFL_LT_VT: case IFL_LT_UT: case IFL_LT_XT: case IFL_LT_UDPT:
		// the kind's part begins with the record
		return reinterpret_cast<struct if_tunnel_data *>(ifl + 1);
	case IFL_LT_LT:
		// behind the unit's link-level state
		return lt_tunnel_data(ifl);
	case IFL_LT_PS: {
		// a transport unit keeps its record behind its link state; service
		// units own none
		struct ps_ifl *u = ps_transport_of(ifl);
		return u != nullptr ? &u->tun : nullptr;
	}
	default:
		return nullptr;
	}
}

uint8_t if_tunnel_down_flag_from_ifl_ptr(struct ifl_t *ifl)
{
	if (ifl == nullptr)
		return 0;
	switch (ifl->ifl_linktype) {
	case IFL_LT_GRE: case IFL_LT_IPIP: case IFL_LT_IPIP6: case IFL_LT_PIME:
		// the byte that follows the record in each of these kinds
		return *reinterpret_cast<const uint8_t *>(if_tunnel_ptr_from_ifl_ptr(ifl) + 1);
	default:
		return 0;
	}
}

bool if_is_tunnel_ifl(const struct ifl_t *ifl)
{
	if (ifl == nullptr)
		return false;
	// a pseudo-service device's service units share the transport's link
	// type but are no tunnel
	if (ifl->ifl_linktype == IFL_LT_UT || ifl->ifl_linktype == IFL_LT_LT || ifl->ifl_linktype == IFL_LT_XT ||
	    ps_transport_of(const_cast<struct ifl_t *>(ifl)) != nullptr)
		return true;
	// For the remaining kinds the encapsulation decides, not the link type.
	switch (ifl->ifl_encaps) {
	case 20: case 21: case 22: case 24: case 40: case 78: return true;
	default: return false;
	}
}

struct rnh_t *if_tunnel_clone_nh(const struct if_tunnel_data *rec)
{
	if (rec == nullptr || rec->iftun_dest == nullptr || iftd_rt(rec->iftun_dest) == nullptr)
		return nullptr;
	return iftd_rt(rec->iftun_dest)->rt_nh;
}

// Finds or makes the destination for a key. A new one has no units yet, so a caller that doesn't
// attach one has to give it to if_tunnel_abort, or it stays in the table.
struct if_tunnel_dest *if_tunnel_new(struct rtb *rtb, const uint8_t *key, uint16_t keylen)
{
	if (rtb == nullptr || rtb->rtb_ops == nullptr || rtb->rtb_ops->rn_find == nullptr)
		return nullptr;
	// A clone route that exists already brings its record along, so that tunnels to one remote end
	// share MTU and state.
	if (struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, keylen, key, RTT_CLONE, 0, IFTUN_KIND_DEST, 0))
		if (struct if_tunnel_dest *d = dest_of(rt))
			return d;
	auto *d = static_cast<struct if_tunnel_dest *>(malloc(sizeof(struct if_tunnel_dest), M_RTDATA, M_NOWAIT | M_ZERO));
	if (d == nullptr)
		return nullptr;
	d->iftd_q.rq_change = if_tunnel_rtchange;
	d->iftd_q.rq_key1 = IFTUN_KIND_DEST;
	d->iftd_rtb = rtb;
	d->iftd_tail = &d->iftd_head;
	d->iftd_af = rtb->rtb_af;
	d->iftd_mtu = IFTUN_NO_MTU;
	struct rtentry *rt = rt_clone_add(rtb, keylen, key, RTT_CLONE, 0, &d->iftd_q);
	if (rt == nullptr) {
		// No route took the record, so it is still owned here.
		free(d, M_RTDATA);
		return nullptr;
	}
	d->iftd_q.rq_rt = rt;
	struct rnh_t *nh = rt->rt_nh, *f = final_nh(nh);
	// A destination that can't be reached is still made, only marked down. Its clone route stays
	// in the table, and a later change of that route can bring the tunnels up.
	if (!(unicast_like(f) || multicast_like(nh))) {
		d->iftd_down = IFTUN_DOWN;
		d->iftd_mtu = IFTUN_NO_MTU;
		d->iftd_ifindex = 0;
		return d;
	}
	d->iftd_ifindex = ifl_index_of(f);
	d->iftd_mtu = unicast_like(f) ? route_mtu(rt, rtb) : multicast_mtu(nh);
	return d;
}

// On ENOMEM the record is not linked and neither output is written.
int if_tunnel_add(struct rtb *rtb, struct if_tunnel_data *rec, const uint8_t *key, uint16_t keylen, uint32_t *mtu,
    uint8_t *down)
{
	require_filled(rec, "if_tunnel_add cookie not filled in");
	struct if_tunnel_dest *d = if_tunnel_new(rtb, key, keylen);
	if (d == nullptr)
		return ENOMEM;
	unit_append(d, rec);
	*mtu = d->iftd_mtu;
	*down = d->iftd_down;
	// Comes after *down has been set, because on a replica the master's loop state may replace it.
	if_tunnel_looped_rep(iftd_rt(d), rtb, nullptr, RT_OP_CHANGE, down);
	return 0;
}

void if_tunnel_change(struct if_tunnel_dest *dest, struct if_tunnel_data *rec, uint32_t *mtu, uint8_t *down)
{
	require_filled(rec, "if_tunnel_add cookie not filled in");
	// Nothing is written to *mtu or *down in this case, so callers must set them beforehand.
	if (rec->iftun_dest == dest)
		return;
	if (struct if_tunnel_dest *old = rec->iftun_dest) {
		// Done while the record is still linked to its old destination, which unit_unlink clears.
		if_tunnel_set_encap_ifl(rec, IF_OP_DELETE, iftd_rt(old) != nullptr ? iftd_rt(old)->rt_nh : nullptr);
		unit_unlink(rec);
		if (old->iftd_head == nullptr)
			if_tunnel_abort(old);
	}
	unit_append(dest, rec);
	// Must follow the append: for several link types the lookup takes the routing table from the
	// record's destination.
	if_tunnel_set_encap_ifl(rec, IF_OP_ADD, iftd_rt(dest) != nullptr ? iftd_rt(dest)->rt_nh : nullptr);
	*mtu = dest->iftd_mtu;
	*down = dest->iftd_down;
}

void if_tunnel_delete(struct if_tunnel_data *rec)
{
	if (rec == nullptr || rec->iftun_dest == nullptr)
		panic("if_tunnel_delete no tunnel");
	struct if_tunnel_dest *d = rec->iftun_dest;
	unit_unlink(rec);
	if (d->iftd_head == nullptr)
		if_tunnel_abort(d);
}

void if_tunnel_abort(struct if_tunnel_dest *d)
{
	// Does nothing while a unit still uses the record, so it may be called on a shared one.
	if (d == nullptr || d->iftd_head != nullptr)
		return;
	// The record has to leave the timeout list before it is freed, or the callout would walk into
	// freed memory.
	if (d->iftd_expire != 0)
		if_tunnel_untimeout(d);
	if (struct rtentry *rt = iftd_rt(d)) {
		// the route's delete must not come back to a record being freed
		d->iftd_q.rq_change = nullptr;
		rt_delete(d->iftd_rtb, rt);
	}
	free(d, M_RTDATA);
}

// Lets a replica take over the master's finding that a tunnel is looped. It acts only while a
// replayed request with entry 6 is being served, and any value but IFTUN_LOOPED leaves *down as it
// was.
void if_tunnel_looped_rep(struct rtentry *clone, struct rtb *rtb, struct rnh_t *nh, int op, uint8_t *down)
{
	uint32_t v = 0;
	if (!replica() || !addi_value(6, &v))
		return;
	if (v == IFTUN_LOOPED) {
		if_tunnel_set_clone_nh(clone, rtb, nh, op, true);
		*down = IFTUN_LOOPED;
	}
}

// Brings a destination and its units into line with a change of its route. Returns 1 when the
// change was dealt with here, and 0 when the route is no tunnel destination or the operation is
// none of its concern.
int if_tunnel_rtchange(struct rtb *rtb, int op, struct rtentry *clone, struct rnh_t *nh)
{
	struct if_tunnel_dest *d = dest_of(clone);
	if (d == nullptr)
		return 0;
	if (op == RT_OP_DELETE) {
		if (clone->rt_type != RTT_CLONE)
			return 0;
		for (struct if_tunnel_data *u = d->iftd_head; u != nullptr; u = u->iftun_next)
			if_tunnel_cookie_free(u);
		if_tunnel_set_clone_nh(clone, rtb, nullptr, RT_OP_DELETE, false);
		return 1;
	}
	if (op != RT_OP_CHANGE)
		return 0;
	struct rnh_t *f = final_nh(nh);
	if (debug_tunnels) {
		log(LOG_DEBUG, "%s: fwd_nh idx %d rnh ifl index %d name %s\n", "if_tunnel_rtchange",
		    f != nullptr ? (int)f->rnh_index : -1, (int)ifl_index_of(f), rtb->rtb_name);
		log(LOG_DEBUG, "%s: rnh idx %d old iftd->iftd_ifindex is %d\n", "if_tunnel_rtchange",
		    nh != nullptr ? (int)nh->rnh_index : -1, (int)d->iftd_ifindex);
	}
	const uint32_t old_index = d->iftd_ifindex;
	bool unicast = unicast_like(f);
	// Outside the default table, a list or indirect next hop must end in a plain unicast one. If
	// it doesn't, a single unit that is not PIME is enough to have the destination treated as
	// down.
	if (unicast && !lr_rtb_is_default(rtb) && nh != nullptr && (nh->rnh_type == RNH_UNILIST || nh->rnh_type == RNH_INDR)) {
		bool non_pime = false;
		for (struct if_tunnel_data *u = d->iftd_head; u != nullptr; u = u->iftun_next)
			non_pime = non_pime || u->iftun_ifl->ifl_linktype != IFL_LT_PIME;
		if (non_pime && f->rnh_type != RNH_UNICAST) {
			log(LOG_WARNING,
			    "%s: Tunnel route in route-table %s resolved through a non-unicast next hop (NH-id %d); not "
			    "bringing up the tunnel.",
			    "if_tunnel_rtchange", rtb->rtb_name, (int)nh->rnh_index);
			unicast = false;
		}
	}
	bool changed = false;
	// These starting values are the result for a route with no usable next hop.
	uint32_t mtu = IFTUN_NO_MTU, index = 0;
	uint8_t down = IFTUN_DOWN;
	if (unicast) {
		index = ifl_index_of(f);
		mtu = route_mtu(clone, rtb);
		// A larger route MTU does not override a learned one whose timer still runs. With 1400
		// learned, a route MTU of 1500 leaves 1400 in force, while 1300 stops the timer and is
		// taken at once.
		if (mtu > d->iftd_mtu) {
			if (d->iftd_expire != 0)
				mtu = d->iftd_mtu;   // a learned path MTU is still in force
			else
				changed = true;
		} else {
			if (d->iftd_expire != 0)
				if_tunnel_untimeout(d);
			changed = mtu != d->iftd_mtu;
		}
		// Coming back from down or looped counts as a change even at the same MTU.
		changed = changed || d->iftd_down != 0;
		down = 0;
	} else if (multicast_like(nh)) {
		index = ifl_index_of(f);
		mtu = multicast_mtu(nh);
		changed = mtu != d->iftd_mtu || d->iftd_down != 0;
		down = 0;
	} else {
		changed = d->iftd_down == 0;
		if (d->iftd_expire != 0)
			if_tunnel_untimeout(d);
	}
	// The record is brought up to date before the hooks run, so a hook that reads it sees the new
	// state.
	d->iftd_ifindex = index;
	d->iftd_mtu = mtu;
	d->iftd_down = down;
	if (debug_tunnels)
		log(LOG_DEBUG, "%s: new ifindex is %d\n", "if_tunnel_rtchange", (int)index);
	// The clone's own next hop must match as well. Otherwise it still has to be moved, though the
	// units would notice no difference.
	if (!changed && index == old_index && clone->rt_nh == nh)
		return 1;
	// With no units there is nobody to notify and no loop to find, and only the clone follows the
	// route.
	if (d->iftd_head == nullptr) {
		if_tunnel_set_clone_nh(clone, rtb, nh, op, false);
		return 1;
	}
	bool looped = false;
	for (struct if_tunnel_data *u = d->iftd_head; u != nullptr;) {
		struct if_tunnel_data *next = u->iftun_next;
		struct loop_walk w = { u->iftun_ifl->ifl_index };
		// A tunnel is looped when the way to its remote end leads out through the tunnel itself.
		// For a unit with index 70 that is so if the route now resolves to index 70, or if the
		// traversal meets 70 anywhere in the next hop.
		if (u->iftun_ifl->ifl_index == index || (nh != nullptr && rnh_traverse(nh, &w, if_tunnel_check_ifl_index) != 0)) {
			u->iftun_notify(u, IFTUN_NO_MTU, IFTUN_LOOPED);
			looped = true;
		} else if (changed || old_index != index || (down == 0 && old_index == u->iftun_ifl->ifl_index)) {
			u->iftun_notify(u, mtu, down);
			// A discard next hop sends nothing anywhere, so the unit loses its encapsulating unit
			// just as it does when down.
			if (down == 0 && nh != nullptr && nh->rnh_type != RNH_DISCARD) {
				if (debug_tunnels)
					log(LOG_DEBUG, "%s: Chg encaps ifl rnh %d\n", "if_tunnel_rtchange", (int)nh->rnh_index);
				if_tunnel_set_encap_ifl(u, IF_OP_CHANGE, nh);
			} else {
				if_tunnel_set_encap_ifl(u, IF_OP_DELETE, nh);
			}
		}
		u = next;
	}
	// One looped unit marks the whole destination, and the clone, shared by its units, is then set
	// to discard. As the state is no longer 0, the next usable route counts as a change and
	// notifies the units again.
	if (looped)
		d->iftd_down = IFTUN_LOOPED;
	if_tunnel_set_clone_nh(clone, rtb, nh, op, looped);
	if (looped)
		log(LOG_ERR, "%s tunnel ifl:%d is looped, marked down\n", "if_tunnel_rtchange", (int)index);
	return 1;
}

namespace {

// Forgets the next hop kept while the clone was looped and gives back the reference
// if_tunnel_set_clone_nh took on it. The clone must still be on its discard next hop.
void if_tunnel_remove_clone_loop_nh(struct rtb *, struct rtentry *rt)
{
	struct rnh_t *kept = rt_clone_tun_loop_nh_of(rt);
	if (kept == nullptr)
		return;
	if (rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_DISCARD)
		panic("Assertion %s failed!", "rt->rt_nh->rnh_type == RNH_DISCARD");
	if (kept->rnh_type != RNH_INDR)
		panic("Assertion %s failed!", "rt->rt_clone_tun_loop_nh->rnh_type == RNH_INDR");
	// The route's pointer is cleared before the reference is dropped, so it never points at a next
	// hop that may be gone.
	rt_set_clone_tun_loop_nh(rt, nullptr);
	rnh_ref_drop(kept);
}

} // namespace

void if_tunnel_set_clone_nh(struct rtentry *clone, struct rtb *rtb, struct rnh_t *nh, int op, bool looped)
{
	if (clone == nullptr)
		return;
	struct rnh_t *remember = nullptr;
	if (looped) {
		// Only an indirect next hop is remembered. For any other type the clone simply discards.
		remember = nh != nullptr && nh->rnh_type == RNH_INDR ? nh : nullptr;
		struct rnh_t *discard = nullptr;
		if (rtb != nullptr && rtb->rtb_procs != nullptr && rtb->rtb_procs->getnh != nullptr)
			rtb->rtb_procs->getnh(rtb, RNH_DISCARD, 0, 0, &discard);
		nh = discard;
		log(LOG_ERR, "%s tunnel ifl is looped, discarding the clone\n", "if_tunnel_set_clone_nh");
	}
	// Has to come before the clone is changed, because the test relies on its old next hop still
	// being the discard one.
	if (rt_clone_tun_loop_nh_of(clone) != nullptr && clone->rt_nh != nullptr && clone->rt_nh->rnh_type == RNH_DISCARD)
		if_tunnel_remove_clone_loop_nh(rtb, clone);
	rt_clone_change_rnh(rtb, clone, nh, op);
	if (remember != nullptr) {
		// Without it the clone keeps discarding until its tunnel changes.
		if (rt_set_clone_tun_loop_nh(clone, remember) != 0) {
			log(LOG_ERR, "%s: no memory to keep the loop next hop\n", "if_tunnel_set_clone_nh");
			return;
		}
		// Taken only once the pointer is stored, so each kept next hop has exactly one reference
		// to give back.
		rnh_ref_take(remember);
	}
}

void if_tunnel_pmtu(struct rtentry *clone, uint32_t mtu)
{
	struct if_tunnel_dest *d = dest_of(clone);
	if (d == nullptr || d->iftd_q.rq_key1 != IFTUN_KIND_DEST)
		panic("if_tunnel_pmtu not my route");
	// A path MTU can only lower the value. With 1400 in force, a report of 1400 or more neither
	// changes it nor extends its timer.
	if (d->iftd_down != 0 || mtu >= d->iftd_mtu)
		return;
	d->iftd_mtu = mtu;
	// A record already waiting is moved to the tail with its new expiry, which keeps the list in
	// order.
	if (d->iftd_expire != 0)
		to_unlink(d);
	d->iftd_expire = (uint32_t)time_uptime + if_tunnel_pmtu_timeout;
	to_append(d);
	// A callout already pending is left alone. It is due for an earlier record and, when it fires,
	// sets itself again for the next one.
	if (if_tunnel_nexttime == 0) {
		if_tunnel_nexttime = d->iftd_expire;
		arm(if_tunnel_pmtu_timeout);
	}
	notify_all_but(d, d->iftd_ifindex, mtu);
}

void if_tunnel_do_timeout(void *)
{
	const uint32_t now = (uint32_t)time_uptime;
	while (struct if_tunnel_dest *d = if_tunnel_to_head) {
		// The first record still in force ends the run. With an expiry of 1600 at uptime 1500, the
		// callout is set again for 100 seconds.
		if (d->iftd_expire > now) {
			if_tunnel_nexttime = d->iftd_expire;
			arm(d->iftd_expire - now);
			return;
		}
		// Also clears the expiry, so from here on a route change may raise the MTU again.
		to_unlink(d);
		struct rtentry *rt = iftd_rt(d);
		struct rnh_t *f = rt != nullptr ? final_nh(rt->rt_nh) : nullptr;
		if (!unicast_like(f))
			continue;
		const uint32_t mtu = route_mtu(rt, d->iftd_rtb), index = ifl_index_of(f);
		// A destination that is down is left to if_tunnel_rtchange, which sets its MTU when the
		// route comes back.
		if ((mtu == d->iftd_mtu && index == d->iftd_ifindex) || d->iftd_down != 0)
			continue;
		const bool moved = index != d->iftd_ifindex;
		d->iftd_mtu = mtu;
		d->iftd_ifindex = index;
		for (struct if_tunnel_data *u = d->iftd_head; u != nullptr;) {
			struct if_tunnel_data *next = u->iftun_next;
			// The unit the route itself goes out by never gets the new MTU. It is told of a loop,
			// and only if the route has just moved to it.
			if (u->iftun_ifl->ifl_index != index)
				u->iftun_notify(u, mtu, IFTUN_UP);
			else if (moved)
				u->iftun_notify(u, IFTUN_NO_MTU, IFTUN_LOOPED);
			u = next;
		}
	}
	// Reached only with the list empty. Back at 0, it lets the next learned MTU arm the callout.
	if_tunnel_nexttime = 0;
}

void if_tunnel_untimeout(struct if_tunnel_dest *d)
{
	if (d->iftd_expire == 0)
		return;
	to_unlink(d);
	// While other records wait, the callout keeps running. If it then fires early,
	// if_tunnel_do_timeout finds the head still in force and sets it again.
	if (if_tunnel_to_head == nullptr) {
		if (if_tunnel_thandle_ready)
			callout_stop(&if_tunnel_thandle);
		if_tunnel_nexttime = 0;
	}
}

// Records the unit that a tunnel's encapsulated packets belong to, then announces the tunnel unit.
// The link type decides where it comes from: the local unit of the destination's routing table,
// the tunnel unit itself, or the unit of the final next hop.
void if_tunnel_set_encap_ifl(struct if_tunnel_data *rec, int op, struct rnh_t *nh)
{
	struct ifl_t *ifl = rec != nullptr ? rec->iftun_ifl : nullptr;
	if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_media.ifm_porttype == 0)
		return;
	struct ifl_t *found = nullptr;
	switch (ifl->ifl_linktype) {
	case IFL_LT_GRE: case IFL_LT_IPIP: case IFL_LT_IPIP6: case IFL_LT_UDPT:
		if (rec->iftun_dest != nullptr && rec->iftun_dest->iftd_rtb != nullptr)
			found = ifl_local_find(rec->iftun_dest->iftd_rtb->rtb_id);
		break;
	case IFL_LT_PIME:
		found = ifl;
		break;
	case IFL_LT_IPSEC:
		return;
	default:
		if (nh != nullptr && final_nh(nh) != nullptr)
			found = ifl_get_by_index(ifl_index_of(final_nh(nh)));
		break;
	}
	// A change with nothing to replace is an add. Both store the same pointer and differ only in
	// the debug line.
	if (op == IF_OP_CHANGE && rec->iftun_encaps_ifl == nullptr)
		op = IF_OP_ADD;
	switch (op) {
	case IF_OP_ADD:
	case IF_OP_CHANGE:
		if (debug_tunnels)
			log(LOG_DEBUG, op == IF_OP_ADD ? "%s: add op, new encaps ifl index %d\n" : "%s: change op, new encaps ifl idx %d\n",
			    "if_tunnel_set_encap_ifl", found != nullptr ? (int)found->ifl_index : -1);
		rec->iftun_encaps_ifl = found;
		break;
	case IF_OP_DELETE:
		if (debug_tunnels)
			log(LOG_DEBUG, "%s: delete op, old encaps ifl idx %d\n", "if_tunnel_set_encap_ifl",
			    rec->iftun_encaps_ifl != nullptr ? (int)rec->iftun_encaps_ifl->ifl_index : -1);
		rec->iftun_encaps_ifl = nullptr;
		break;
	default:
		log(LOG_ERR, "Unexpected op-type %d in %s\n", op, "if_tunnel_set_encap_ifl");
		break;
	}
	// Announced after each operation, even if the pointer is the same as before.
	ifl_change(ifl, 0x1);
}

// Goes on only if both units are the ones registered under their indexes. encaps serves just for
// that test, as the unit to store is looked up again from the tunnel's link type and clone route.
// The result is 1 in either case.
int if_tunnel_update_encapifl(struct ifl_t *tun, struct ifl_t *encaps)
{
	if (tun == nullptr || encaps == nullptr || ifl_get_by_index(tun->ifl_index) != tun ||
	    ifl_get_by_index(encaps->ifl_index) != encaps)
		return 1;
	struct if_tunnel_data *rec = if_tunnel_ptr_from_ifl_ptr(tun);
	if (rec != nullptr && rec->iftun_dest != nullptr)
		if_tunnel_set_encap_ifl(rec, IF_OP_CHANGE, if_tunnel_clone_nh(rec));
	return 1;
}

// Writes two entries from index on and returns the next free index, so the caller must have room
// for both. A unit without a record adds none.
uint32_t if_tunnel_iflinfo(void *, struct ifl_t *ifl, struct if_obj_entry *items, uint32_t index)
{
	struct if_tunnel_data *rec = if_tunnel_ptr_from_ifl_ptr(ifl);
	if (rec == nullptr || items == nullptr)
		return index;
	// The cookie is reported as its distance from the base, taken in 16 bits and cut to 13. The
	// distance survives a wrap: base 0xfffe and cookie 0x0003 give 5.
	items[index] = { 4, 0, (uint32_t)((uint16_t)(rec->iftun_encap_cookie - rec->iftun_cookie_base) & 0x1fff) };
	items[index + 1] = { 4, 1, (uint32_t)((uint16_t)(rec->iftun_decap_cookie - rec->iftun_cookie_base) & 0x1fff) };
	return index + 2;
}

int if_tunnel_set_tlv_info(struct if_tunnel_data *rec, const struct if_info_item *items, uint32_t n, uint32_t *changes)
{
	for (uint32_t i = 0; items != nullptr && i < n; i++) {
		// The upper eight bits of the type are ignored. The first options item settles the matter,
		// and later ones are not looked at.
		if ((items[i].type & 0xffffff) != IFTUN_TLV_OPTIONS)
			continue;
		if (items[i].data == nullptr || items[i].len < 4)
			return 0;
		// the routing socket decoded the item into its record, host order
		uint32_t v;
		// Copied rather than read through a cast, as the item's data need not be aligned for a
		// 32-bit load.
		memcpy(&v, items[i].data, sizeof(v));
		// Just the path-MTU bit is taken from the request. Other bits in it are ignored, and those
		// already in the record stay.
		if ((v & IFTUN_OPT_NO_PMTU) != (rec->iftun_options & IFTUN_OPT_NO_PMTU)) {
			rec->iftun_options = (uint16_t)((rec->iftun_options & ~IFTUN_OPT_NO_PMTU) | (v & IFTUN_OPT_NO_PMTU));
			if (changes != nullptr)
				(*changes)++;
		}
		return 0;
	}
	return 0;
}

int if_tunnel_get_tlv_info(const struct if_tunnel_data *rec, struct iff_info_builder *b)
{
	// Other kinds of builder get nothing, which is no error.
	if (rec == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS)
		return 0;
	rts_msg_info_rec *it = b->add(b->ctx, IFTUN_TLV_OPTIONS);
	if (it == nullptr)
		return ENOMEM;
	it->u.tunnel_options_struct.tunnel_options = rec->iftun_options;
	return 0;
}

// Writes 8 bytes to out, which must have room for them, and returns that length. Unit 5 with
// encapsulation cookie 0x1234 gives 43 e2 00 05 00 40 12 34.
int if_tunnel_set_gsp_cookie(struct ifl_t *ifl, uint8_t *out)
{
	struct if_tunnel_data *rec = if_tunnel_ptr_from_ifl_ptr(ifl);
	const uint16_t encap = rec != nullptr ? rec->iftun_encap_cookie : 0;
	// This board's platform has no GSP property: always the 8-byte form.
	out[0] = 0x43;
	out[1] = 0xe2;
	// Two bytes hold only the low 16 bits of the unit number.
	be16enc(out + 2, (uint16_t)ifl->ifl_subunit);
	out[4] = 0x00;
	out[5] = 0x40;
	be16enc(out + 6, encap);
	return 8;
}
