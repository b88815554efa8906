// The bridge forwarding database: the bridge table family, the route hooks
// that keep VLAN reference counts with MAC routes, MAC lookups, the VLAN
// resolve routes that ask the switching daemon to learn a source MAC, and
// the MAC event messages on raw-interface protocol 13.
#include "sys/netbridge/bridge_fdb.h"

#include "sys/mbuf.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/media/if_vlan.h"
#include "sys/net/tree/itable.h"
#include "sys/net/raw_if.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rtresolve.h"
#include "sys/netbridge/bridge_table.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/vlan.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/pic/pic.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/callout.h"
#include "sys/sys/time.h"

// Keeps bridge routes keyed by [VLAN index][MAC or group], counts the VLAN references they hold,
// and tells the switching daemon about MACs to learn or age. Route adds and changes pass through
// bridge_rt_update, and bridge_rt_free returns a reference when the route is finally freed, so the
// marker bits in rt_aux1 tie the two together. Learn requests come from the VLAN resolve route and
// from interface cards, while a callout walks the tables in slices, with its position held in
// bridge_aging_info. Messages are built by msg_alloc and msg_append, then handed to raw_if_input.
// bridge_init must clear that state before it arms the callout.
struct bridge_stats_t bridge_stat, dbg_ifl_bridge_stat;
struct bridge_aging_info bridge_aging_info;
uint32_t dbg_ifl_idx;
uint32_t bridge_msg_lost;

// Counts an event globally and, when ifl is the unit selected by dbg_ifl_idx, in a second set as
// well. A dbg_ifl_idx of 0 turns the second set off, and an index outside the table is ignored, so
// callers need no check of their own.
void bridge_stat_bump(int idx, const struct ifl_t *ifl)
{
	if (idx < 0 || idx >= BRIDGE_NSTATS)
		return;
	bridge_stat.c[idx]++;
	if (ifl != nullptr && dbg_ifl_idx != 0 && ifl->ifl_index != null_ifl_idx && ifl->ifl_index == dbg_ifl_idx)
		dbg_ifl_bridge_stat.c[idx]++;
}

namespace {

constexpr uint8_t RTT_BRIDGE_RESOLVE = 7;
constexpr uint16_t BRIDGE_NHF_DEAD = 0x2;   // the dead bit of a next hop's flag word
constexpr uint16_t FDB_LEARN_PLEN = BRIDGE_KEY_BITS_MAC;
constexpr uint8_t FDB_HOLD_MAX = 1;
constexpr uint8_t FDB_RESOLVE_TIMEOUT = 10;

// Takes ownership of the frame: it is freed here although the return is an error, so a caller must
// not touch it afterwards.
int bridge_nhrecv_output(struct rnh_t *, void *m, int flags)
{
	log(LOG_ERR, "%s: not properly implemented yet\n", "bridge_nhrecv_output");
	m_freem(static_cast<struct mbuf *>(m));
	return EINVAL;
}

// [VLAN index][source MAC] of a frame held while its MAC is learnt.
int bridge_key_extract(const struct mbuf *m, uint16_t plen, uint8_t *key)
{
	uint16_t vidx = bridge_pkthdr_get_vidx(const_cast<struct mbuf *>(m));
	// The source MAC is bytes 6 to 11 of the frame, so the first 12 bytes must lie in the first
	// mbuf for the copy below to read them through mtod.
	if (plen != FDB_LEARN_PLEN || vidx == BRIDGE_VIDX_NONE || m->m_len < 12)
		return EINVAL;
	be16enc(key, vidx);
	memcpy(key + 2, mtod(m, const uint8_t *) + 6, 6);
	return 0;
}

// Reads the first two key bytes, so it suits only routes of 16 bits or more; the callers that
// count references rely on bridge_vlan_ref_rt to turn away shorter ones such as the root.
uint16_t key_vlan(const struct rtentry *rt) { return be16dec(rt_key(rt)); }

// The VLAN reference a route holds is marked on the route itself: the
// marker moves with a change, so every path of a change (in place, or the
// old route deleted before the new one goes in) and its undo leave the
// VLAN's count as it was.
bool holds_ref(const struct rtentry *rt) { return (rt->rt_aux1 & BRT_VLAN_REF) != 0; }

// Changes the marker alone and leaves the VLAN's count as it is. That lets a reference move from
// one route to another without the count passing through a lower value.
void mark_ref(struct rtentry *rt, bool on)
{
	rt->rt_aux1 = (uint16_t)(on ? rt->rt_aux1 | BRT_VLAN_REF : rt->rt_aux1 & ~BRT_VLAN_REF);
}

// The marker is set only after the count went up, so a failure leaves the route unmarked and a
// later drop_ref gives nothing back.
int take_ref(struct rtentry *rt)
{
	if (int e = vlan_upd_br_rt_refcnt(key_vlan(rt), 1))
		return e;
	mark_ref(rt, true);
	return 0;
}

// Can be called repeatedly on one route: the marker goes with the first call, so an undone add
// followed by bridge_rt_free lowers the count once.
void drop_ref(struct rtentry *rt)
{
	if (!holds_ref(rt))
		return;
	mark_ref(rt, false);
	(void)vlan_upd_br_rt_refcnt(key_vlan(rt), 0);
}

// Moves or takes the VLAN reference for an add or a change, and reverses that when undo is set.
// Example: a change within VLAN index 5 clears the old route's marker, sets its LENT bit and marks
// the new route, with the count untouched; the undo sees LENT and marks the old route again. Had
// the old route held nothing, the new one takes a reference and the undo drops it.
int vlan_refs_update(int op, struct rtentry *rt, struct rtentry *old, int undo)
{
	if (!bridge_vlan_ref_rt(rt->rt_plen))
		return 0;
	if (op == RT_OP_ADD) {
		// a refused add gives back what its hook took
		if (undo) {
			drop_ref(rt);
			return 0;
		}
		// A new route starts out as reported active. If no hit is seen by the time the aging scan
		// reaches it, the two bits differ and the daemon hears that the MAC is idle.
		rt->rt_aux1 |= BRT_ACTIVE_REPORTED;
		return take_ref(rt);
	}
	// A delete changes nothing here, because the reference stays with the route until
	// bridge_rt_free runs.
	if (op != RT_OP_CHANGE || old == nullptr)
		return 0;
	if (undo) {
		// the old route stays: what it lent comes back, what was taken goes
		if (old->rt_aux1 & BRT_VLAN_REF_LENT) {
			old->rt_aux1 &= (uint16_t)~BRT_VLAN_REF_LENT;
			mark_ref(old, true);
			mark_ref(rt, false);
		} else {
			drop_ref(rt);
		}
		return 0;
	}
	// Only a reference on the same VLAN can be lent. If the keys named different VLANs, moving the
	// marker would later lower the count of a VLAN that was never raised.
	if (holds_ref(old) && key_vlan(old) == key_vlan(rt)) {
		mark_ref(old, false);
		old->rt_aux1 |= BRT_VLAN_REF_LENT;
		mark_ref(rt, true);
		return 0;
	}
	// a route that held none (a held frame's route) is replaced by one that does
	return take_ref(rt);
}

// The platform's tokens of group routes (slots 27 to 29 of the token
// table); 0 without the method.
int hw_token_update(int op, struct rtentry *rt, struct rtentry *old)
{
	const struct hw_token_procs_t *hp = hw_token_procs;
	if (hp == nullptr)
		return 0;
	switch (op) {
	case RT_OP_ADD:
		return hp->fabric_mc_grp_alloc != nullptr && rt->rt_nh != nullptr ? hp->fabric_mc_grp_alloc(rt, rt->rt_nh) : 0;
	case RT_OP_CHANGE:
		// The missing method is tested before the next hops, so a platform without it accepts a
		// change that would otherwise get EINVAL for lacking an old or new next hop.
		if (hp->fabric_mc_grp_change == nullptr)
			return 0;
		return rt->rt_nh != nullptr && old != nullptr && old->rt_nh != nullptr ? hp->fabric_mc_grp_change(rt, old)
											: EINVAL;
	case RT_OP_DELETE:
		return hp->fabric_mc_grp_free != nullptr && rt->rt_nh != nullptr ? hp->fabric_mc_grp_free(rt, rt->rt_nh) : 0;
	default:
		return 0;
	}
}

int bridge_rt_update(struct rtb *, int op, struct rtentry *rt, struct rtentry *old, int undo)
{
	if (rt == nullptr)
		return 0;
	if (!undo)
		irb_route_watcher(op, rt);
	// the marker is the kernel's: a daemon's value for a new route never carries one
	if (!undo && (op == RT_OP_ADD || op == RT_OP_CHANGE))
		rt->rt_aux1 &= (uint16_t)~(BRT_VLAN_REF | BRT_VLAN_REF_LENT);
	// References come before tokens because this step can be reversed: if the platform refuses the
	// token, the same function is called again with undo set. An undo call from outside ends here
	// and never reaches the platform's methods.
	if (int e = vlan_refs_update(op, rt, old, undo); e != 0 || undo)
		return e;
	int e = hw_token_update(op, rt, old);
	// a refused route leaves the VLAN's count as it found it
	if (e != 0 && (op == RT_OP_ADD || op == RT_OP_CHANGE))
		(void)vlan_refs_update(op, rt, old, 1);
	return e;
}

// The key of a held frame: [VLAN index][source MAC].
int bridge_prefix(struct rtb *, struct mbuf *m, uint32_t want, uint8_t *key)
{
	uint16_t vidx = m != nullptr ? bridge_pkthdr_get_vidx(m) : BRIDGE_VIDX_NONE;
	// Requires a whole Ethernet header in the first mbuf, which also covers the source MAC copied
	// below. The null test on m works through vidx, which is then BRIDGE_VIDX_NONE, so m_len is
	// not read.
	if (want == 0 || vidx == BRIDGE_VIDX_NONE || m->m_len < ETHER_HDR_LEN)
		return EINVAL;
	be16enc(key, vidx);
	memcpy(key + 2, mtod(m, const uint8_t *) + 6, 6);
	return 0;
}

// Next hops a bridge table made itself.
int bridge_nhfree(struct iff_t *, void *nhp, uint32_t)
{
	auto *nh = static_cast<struct rnh_t *>(nhp);
	if (nh == nullptr)
		return 0;
	// Each type has its own release routine, and a type not listed panics instead of being
	// released by the wrong one.
	switch (nh->rnh_type) {
	case RNH_RESOLVE:
		rnh_free(nh);
		break;
	case RNH_COMPOSITE:
		rnh_comp_free(nh);
		break;
	case RNH_INDR:
		rnhindr_free(nh);
		break;
	default:
		panic("%s: bad next hop %u, type %u", "bridge_nhfree", (unsigned)nh->rnh_index, (unsigned)nh->rnh_type);
	}
	return 0;
}

void bridge_rt_free(struct rtb *, struct rtentry *rt)
{
	// only routes that hold a reference give one back
	drop_ref(rt);
}

int bridge_rt_clonable(struct rtb *, struct rtentry *rt)
{
	if (rt == nullptr || rt->rt_nh == nullptr)
		return 0;
	// Composite next hops are never cloned from, and a discard next hop only when its route is
	// permanent, as the table's default route is.
	if (rt->rt_nh->rnh_type == RNH_COMPOSITE || (rt->rt_nh->rnh_type == RNH_DISCARD && rt->rt_type != RTT_PERM))
		return 0;
	return rt->rt_type <= 9 && rt->rt_type != 2;
}

const struct route_procs bridge_route_procs = {
	nullptr, nullptr, bridge_prefix, nullptr, nullptr, bridge_rt_update, bridge_rt_free, 0, 272, bridge_rt_clonable,
	nullptr,
};

// A bridge table's own next hops: its discard and receive next hops.
int bridge_nhrequest(struct iff_t *iff, void *varg, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(varg);
	if (iff == nullptr || a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->type != RNH_DISCARD && a->type != RNH_RECEIVE)
		return EINVAL;
	// A table named by the caller wins; otherwise the one with the family's table id is used, and
	// ENOENT means that there is none.
	struct rtb *rtb = a->rtb != nullptr ? a->rtb : bridge_table_get(iff->iff_rtbid);
	return rtb != nullptr ? rt_table_getnh(rtb, a->type, a->out) : ENOENT;
}

constinit const struct iff_procs_t bridge_null_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, bridge_nhrequest },
	{ IFFP_NHFREE, bridge_nhfree },
});

int bridge_rttable_op_entry(struct rtb *rtb, int op, uint8_t, uint8_t type)
{
	return bridge_table_setup(rtb, op, type, &bridge_route_procs, &bridge_null_procs, true, "bridge_rttable_op");
}

// A MAC event message: one packet, header then entries.
struct mbuf *msg_alloc(uint32_t kind)
{
	// Does not sleep, so it can be used from the callout. A failed allocation is counted in
	// bridge_msg_lost and the caller gets null.
	struct mbuf *m = m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);
	if (m == nullptr) {
		bridge_msg_lost++;
		return nullptr;
	}
	auto *h = mtod(m, struct fdbmsg_hdr *);
	be32enc(h->fdbmsg_kind, kind);
	be32enc(h->fdbmsg_count, 0);
	m->m_len = m->m_pkthdr.len = sizeof(*h);
	return m;
}

// Appends a zeroed entry and raises the big-endian count in the header. It checks no room: a
// caller that puts several entries in one message must compare m_len with its limit first, as
// aging_entry and bridge_process_mac_info_msg do.
struct fdbmsg_ent *msg_append(struct mbuf *m)
{
	auto *e = reinterpret_cast<struct fdbmsg_ent *>(mtod(m, uint8_t *) + m->m_len);
	memset(e, 0, sizeof(*e));
	m->m_len += sizeof(*e);
	m->m_pkthdr.len = m->m_len;
	auto *h = mtod(m, struct fdbmsg_hdr *);
	be32enc(h->fdbmsg_count, be32dec(h->fdbmsg_count) + 1);
	return e;
}

int send_one(const uint8_t *key, uint16_t key_len, uint32_t ifl_index, uint32_t kind)
{
	if (key == nullptr || key_len < 8)
		return EINVAL;
	uint16_t vidx = be16dec(key);
	uint32_t token;
	// key_len is in bits. A key shorter than VLAN index plus MAC has no full address to report,
	// and a VLAN without a hardware token cannot be named to the receiver, so both give EINVAL.
	if (key_len < BRIDGE_KEY_BITS_MAC || vlanidx2hwtoken(vidx, &token) != 0)
		return EINVAL;
	struct mbuf *m = msg_alloc(kind);
	// Running out of buffers is not an error for the caller; msg_alloc has already counted the
	// loss.
	if (m == nullptr)
		return 0;
	struct fdbmsg_ent *e = msg_append(m);
	uint32_t flags = vlan_is_mgmt_vlan(vidx) ? FDBENT_MGMT_VLAN : 0;
	if (kind == FDBMSG_AGE)
		flags |= FDBENT_AGE_NOW;
	be32enc(e->fdbent_flags, flags);
	be32enc(e->fdbent_ifl_index, ifl_index);
	be32enc(e->fdbent_hw_token, token);
	memcpy(e->fdbent_mac, key + 2, 6);
	// the raw domain names the unit a message is about
	m->m_pkthdr.rcvidx = ifl_index;
	raw_if_input(m, RAWIF_PROTO_MAC_EVENT);
	return 0;
}

uint32_t uptime_tenths()
{
	struct timeval tv;
	microuptime(&tv);
	// Turns microseconds into tenths without a division by 100000: 21/16 followed by a shift of 17
	// equals 21/2097152, or about 1/99864. For 500000 the product is 656250, and the shift leaves
	// 5.
	return (uint32_t)tv.tv_sec * 10 + (uint32_t)(((uint64_t)tv.tv_usec * 21 / 16) >> 17);
}

// The unit a MAC route sends to, for the qualifying unicast routes.
struct ifl_t *aging_unit(struct rtb *rtb, struct rtentry *rt)
{
	if (rt->rt_plen != BRIDGE_KEY_BITS_MAC || (rt->rt_flags & 0x1))
		return nullptr;
	// Follows indirect next hops to the one that really sends, since a MAC route may point at a
	// unit through several levels. A final next hop that is not unicast has no single unit to
	// report and is skipped.
	struct rnh_t *nh = rt_get_final_nexthop(rt, RT_TABLE_NH_DEPTH, 0, rtb, 0);
	if (nh == nullptr || nh->rnh_type != RNH_UNICAST)
		return nullptr;
	struct ifl_t *ifl = nh->rnh_iff && nh->rnh_iff->iff_ifl ? nh->rnh_iff->iff_ifl : ifl_get_by_index(nh->rnh_ifl_index);
	// the forwarding engines age the MACs of their own ports
	if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_media.ifm_fpc_slot != 255)
		return nullptr;
	return ifl;
}

void aging_entry(struct rtentry *rt, struct ifl_t *ifl)
{
	struct bridge_aging_info &ba = bridge_aging_info;
	// Sends the message before an entry would push it over BRIDGE_AGING_MSG_MAX; the flush clears
	// ba_msg, and the code below then allocates a fresh one.
	if (ba.ba_msg != nullptr && (uint32_t)ba.ba_msg->m_len + sizeof(struct fdbmsg_ent) > BRIDGE_AGING_MSG_MAX)
		bridge_flush_buffer();
	uint16_t vidx = be16dec(rt_key(rt));
	uint32_t token;
	if (vlanidx2hwtoken(vidx, &token) == 0 && (ba.ba_msg || (ba.ba_msg = msg_alloc(FDBMSG_AGE)))) {
		// The entry's own interface index stays zero as msg_append left it; the unit is given in
		// the packet header alone.
		struct fdbmsg_ent *e = msg_append(ba.ba_msg);
		uint32_t flags = (rt->rt_aux1 & BRT_HIT) ? FDBENT_ACTIVE : 0;
		if (vlan_is_mgmt_vlan(vidx))
			flags |= FDBENT_MGMT_VLAN;
		be32enc(e->fdbent_flags, flags);
		be32enc(e->fdbent_hw_token, token);
		memcpy(e->fdbent_mac, rt_key(rt) + 2, 6);
		// the raw domain takes messages about a unit that exists
		ba.ba_msg->m_pkthdr.rcvidx = ifl->ifl_index;
	}
	// Copies the hit bit into the reported bit, so the scan stays quiet while the state holds. A
	// busy MAC is thus reported once when it becomes active and once when it goes idle, not on
	// each pass.
	rt->rt_aux1 = (uint16_t)((rt->rt_aux1 & ~BRT_ACTIVE_REPORTED) | ((rt->rt_aux1 & BRT_HIT) ? BRT_ACTIVE_REPORTED : 0));
}

// The table of this id, or the next one after it.
struct rtb *table_at_or_after(uint16_t id)
{
	// The scan remembers a table id between runs, and that table may be gone by then; falling
	// through to the next id lets it carry on.
	if (struct rtb *t = bridge_table_get(id))
		return t;
	struct itable16 *list = rt_table_list[AF_BRIDGE];
	uint16_t next = 0;
	return list ? static_cast<struct rtb *>(itable16_getnext(list, &id, &next, ITABLE_MASK_ALL)) : nullptr;
}

void aging_arm(uint32_t tenths)
{
	bridge_aging_info.ba_next_delay = tenths;
	// Widened to 64 bits so that the product cannot overflow. With hz at 1000, 10 tenths become
	// 1000 ticks, one second.
	callout_reset(&bridge_aging_info.ba_callout, (int)((uint64_t)tenths * (uint32_t)hz / 10), bridge_timer_fnt, nullptr);
}

// Never supplies a route: out is set to null and the result is 0 even if the learn message could
// not be sent.
int bridge_vlan_route_resolve(void *, struct rnh_t *, uint32_t ifl_index, uint16_t key_len, const uint8_t *key,
    struct rtentry **out)
{
	if (out)
		*out = nullptr;
	if (ifl_index != null_ifl_idx && key != nullptr && key_len != 0)
		(void)bridge_send_l2addr_learn_msg(key, key_len, ifl_index);
	return 0;
}

} // namespace

// Gives a new table its permanent next hops, its route hooks and its root route. The table's local
// unit and that unit's family must exist beforehand, because the next hops are created on the
// family. Operations other than an add succeed without doing anything except freeing root_data.
int bridge_table_setup(struct rtb *rtb, int op, uint8_t type, const struct route_procs *procs,
    const struct iff_procs_t *null_procs, bool with_recv, const char *who, struct rt_qual *root_data)
{
	// the root's data is consumed on every path
	auto fail = [root_data](int e) {
		free(root_data, M_RTDATA);
		return e;
	};
	if (op != IF_OP_ADD)
		return fail(0);
	struct ifl_t *l = ifl_local_find(rtb->rtb_id);
	if (l == nullptr) {
		log(LOG_ERR, "%s(): adding a route-table %u (%s) without a local ifl \n", who, rtb->rtb_id, rtb->rtb_name);
		return fail(EINVAL);
	}
	struct iff_t *iff = iff_find(l, rtb->rtb_af);
	if (iff == nullptr) {
		log(LOG_ERR, "%s(): adding a route-table %u (%s) without a local family \n", who, rtb->rtb_id,
		    rtb->rtb_name);
		return fail(EINVAL);
	}
	if (null_procs != nullptr)
		iff->iff_procs = null_procs;
	// Order matters: a caller that wants no receive next hop runs the loop once and gets the
	// discard entry, which the root route needs.
	struct perm {
		int slot;
		rnh_output_t output;
	} perms[2] = { { 3, discard_output }, { 2, bridge_nhrecv_output } };
	for (int i = 0; i < (with_recv ? 2 : 1); i++) {
		struct rnh_t **slot = rtb_perm_nh_slot(rtb, perms[i].slot);
		// A slot that is already filled is kept. On a later failure, though, all the table's
		// permanent next hops are deleted, including such earlier ones.
		if (*slot != nullptr)
			continue;
		*slot = rt_table_rnh_perm_alloc(iff, perms[i].output, rtb_perm_nh_types[perms[i].slot],
		    rtb_perm_nh_index_to_use(rtb, perms[i].slot));
		if (*slot == nullptr) {
			rt_table_delete_all_perm_nh(rtb);
			return fail(ENOMEM);
		}
		(*slot)->rnh_rtb_index = rtb->rtb_id;
		if (rtb->rtb_id == 1)
			(*slot)->rnh_flags |= 0x1;
	}
	rtb->rtb_procs = procs;
	if (root_data == nullptr)
		return rt_table_add_default_route(rtb);
	struct rtentry *def = rt_alloc(0, nullptr, RTT_PERM, 0, 0, rtb->rtb_discard_nh, root_data);
	// Once rt_alloc succeeds the route owns root_data, so rt_free disposes of both; only when the
	// allocation failed is root_data freed directly. Freeing it in both cases would release it
	// twice.
	if (def == nullptr || rn_init(rtb, 1, def) != 0) {
		if (def != nullptr)
			rt_free(def);
		else
			free(root_data, M_RTDATA);
		rt_table_delete_all_perm_nh(rtb);
		return ENOMEM;
	}
	(void)type;
	return 0;
}

namespace {

// A unit's route the master took back: the clients are told its delete at
// once; the table lets it go once every client has read that delete. The
// node names the route by table and key, so a route deleted or a table
// freed meanwhile is never touched.
constexpr uint8_t SUBS_RT_DEFERRED_DELETE = 42;
struct rt_deferred_delete {
	struct rts_substruct_node node;   // first: the chain hands this back and frees it
	// Compared with the routes found in the table and not followed before one matches, as the
	// route may have been freed in the meantime.
	struct rtentry *rt;
	uint16_t tid;
	uint16_t plen;
	uint8_t af;
	uint8_t key[];
};

void bridge_rt_deferred_delete_done(struct rts_substruct_node *n, int, int)
{
	auto *d = reinterpret_cast<struct rt_deferred_delete *>(n);
	struct rtb *t = rt_table_get(d->af, d->tid);
	if (t == nullptr || t->rtb_ops == nullptr)
		return;
	// Looks the key up afresh and walks the routes that share it. Besides the pointer, the deleted
	// flag must be set and the record gone, so a new route that happens to reuse the same memory
	// is not taken for the old one.
	struct rtentry *head = t->rtb_ops->rn_find(t, d->plen, d->key, 0, 0, 0, 0);
	for (struct rtentry *rt = head != nullptr ? rt_first(head) : nullptr; rt != nullptr; rt = rt->rt_next)
		if (rt == d->rt && (rt->rt_flags & BRIDGE_RTF_DELETED) && rt->rt_ifstate == nullptr) {
			rt_delete(t, rt);
			return;
		}
}

// Detaches the route's record and marks the route deleted; false when it
// cannot wait for its clients (no record, no room), and the caller deletes
// it now.
bool bridge_rt_delete_deferred(struct rtb *t, struct rtentry *rt)
{
	auto *ifs = static_cast<struct rts_ifstate *>(rt->rt_ifstate);
	if (ifs == nullptr)
		return false;
	// Rounds the bit length up to whole bytes: 32 bits take 4 bytes, 36 bits take 5.
	uint32_t nbytes = (rt->rt_plen + 7u) / 8u;
	auto *d = static_cast<struct rt_deferred_delete *>(
	    malloc(sizeof(struct rt_deferred_delete) + nbytes, M_IFSTATE, M_NOWAIT | M_ZERO));
	if (d == nullptr)
		return false;
	rts_subs_node_follow_owner(&d->node, SUBS_RT_DEFERRED_DELETE, bridge_rt_deferred_delete_done);
	d->rt = rt;
	d->tid = t->rtb_id;
	d->plen = rt->rt_plen;
	d->af = t->rtb_af;
	memcpy(d->key, rt_key(rt), nbytes);
	// Held across the detach: a delete no client waits for would free the
	// record before the node hangs on it.
	rts_ifstate_increment_client_refcount(ifs);
	rts_rt_ifstate_detach(rt);
	rt->rt_flags |= BRIDGE_RTF_DELETED;
	// On success the chain owns the node. On refusal the node is freed here and the route is
	// deleted at once, since its record is already detached; the result is still true, because
	// false would make the caller delete the route a second time.
	if (rts_ifstate_substruct_request(ifs, &d->node, 3) != 0) {
		free(d, M_IFSTATE);
		(void)rts_ifstate_decrement_client_refcount(ifs);
		rt_delete(t, rt);
		return true;
	}
	(void)rts_ifstate_decrement_client_refcount(ifs);
	return true;
}

} // namespace

// A route waiting for its clients is still in the table, so code that walks the table must ask
// this before treating a route as live or deleting it again.
bool bridge_rt_is_deleted(const struct rtentry *rt) { return (rt->rt_flags & BRIDGE_RTF_DELETED) != 0; }

int bridge_iff_routes_delete(uint8_t af, struct iff_t *iff)
{
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return ENOENT;
	struct rtb *t = rt_table_get(af, iff->iff_rtbid);
	if (t == nullptr || t->rtb_ops == nullptr)
		return ENOENT;
	uint32_t index = iff->iff_ifl->ifl_index;
	uint8_t key[4];
	be32enc(key, index);
	const bool backup = if_platform()->is_rep != 0;
	// Routes of one unit share the big-endian unit index as their first 32 key bits and so lie
	// next to each other. The walk starts at that prefix and stops at the first route with another
	// index.
	struct rtentry *rt = t->rtb_ops->rn_findnext(t, 32, key, 0, RN_NO_OWNER, 0, 0);
	while (rt != nullptr && rt->rt_plen >= 32 && be32dec(rt_key(rt)) == index) {
		// The successor is fetched first, because rt may be freed by the delete below.
		struct rtentry *next = t->rtb_ops->rn_getnext(t, rt, 1);
		if (backup)
			rt_delete(t, rt);
		else if (!bridge_rt_is_deleted(rt) && !bridge_rt_delete_deferred(t, rt))
			rt_delete(t, rt);
		rt = next;
	}
	return 0;
}

void bridge_table_family_init(uint8_t af, rt_table_op_t op, const char *who)
{
	// A family that is already registered is left alone, so a repeated call neither replaces its
	// operations nor adds table 0 twice.
	if (rt_table_ops[af].alloc)
		return;
	rt_table_register(af, rt_table_alloc, op, nullptr, nullptr);
	if (rt_table_add_builtin(af, 0, "default", 0) != 0)
		panic("%s() - table init failed for rtb %d", who, 0);
}

int bridge_rttable_op(struct rtb *rtb, int op, uint8_t a1, uint8_t a2) { return bridge_rttable_op_entry(rtb, op, a1, a2); }

// Tells by key length in bits whether a route counts against its VLAN. The 16-bit key, a VLAN
// index alone, counts only while vlan_resolve_route_ref is set, and the zero-length root never
// does, as it has no VLAN in its key.
int bridge_vlan_ref_rt(uint16_t key_len)
{
	switch (key_len) {
	case 20: case 24: case 48: case 64: case 80: case 144: case 272:
		return 1;
	case 16:
		return vlan_resolve_route_ref != 0;
	default:
		return 0;
	}
}

int bridge_is_snp_rt(const struct rtentry *rt)
{
	return rt != nullptr && (rt->rt_plen == 20 || rt->rt_plen == 24 || rt->rt_plen == 48 || rt->rt_plen == 272);
}

struct rtb *bridge_table_get(uint16_t table_id) { return rt_table_get(AF_BRIDGE, table_id); }

struct rtentry *bridge_find_mac_rt(struct rtb *rtb, int mode, uint16_t key_len, const uint8_t *key)
{
	if (rtb == nullptr || rtb->rtb_ops == nullptr)
		return nullptr;
	struct rtentry *rt = rtb->rtb_ops->rn_match(rtb, mode, key_len, key, RN_NO_OWNER);
	// snooping routes never answer a MAC lookup: take the next shorter one
	while (rt != nullptr && bridge_is_snp_rt(rt))
		rt = rn_up_head(rt_first(rt));
	return rt;
}

struct rtentry *bridge_mac_lookup(struct rtb *rtb, struct mbuf *m, int source, int mode)
{
	uint16_t vidx = bridge_pkthdr_get_vidx(m);
	if (vidx == BRIDGE_VIDX_NONE || m->m_len < 12)
		return nullptr;
	uint8_t key[8];
	be16enc(key, vidx);
	// The destination MAC is at offset 0 and the source at 6, so the 12 bytes checked above cover
	// either choice.
	memcpy(key + 2, mtod(m, const uint8_t *) + (source ? 6 : 0), 6);
	return bridge_find_mac_rt(rtb, mode, BRIDGE_KEY_BITS_MAC, key);
}

int bridge_getnh(struct rtb *rtb, uint8_t kind, struct rnh_t **out)
{
	*out = nullptr;
	if (rtb == nullptr)
		return ENOENT;
	if (kind != 0)
		return EOPNOTSUPP;
	return rt_table_getnh(rtb, kind, out);
}

int bridge_get_layer2_comp(void *, const uint8_t *group, struct rnh_t *nh, uint32_t *out_nh_index, int *out_found)
{
	struct rtb *rtb = bridge_table_get(0);
	struct rnh_t *discard = nullptr;
	if (rtb == nullptr || rt_table_getnh(rtb, RNH_DISCARD, &discard) != 0 || discard == nullptr)
		return ENOENT;
	if (nh == nullptr || nh->rnh_iff == nullptr || out_nh_index == nullptr || out_found == nullptr)
		return EINVAL;
	struct ifl_t *ifl = nh->rnh_iff->iff_ifl;
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	struct rnh_t *found = discard;
	// On a device of any other port type the answer is the discard next hop of table 0, with
	// success.
	if (ifd != nullptr && ifd->ifd_media.ifm_porttype == IFDP_VLAN) {
		// [VLAN index][group]: an IPv6 group's last four bytes only
		uint8_t key[18] = {};
		be16enc(key, vlan_ifl_vidx(ifl));
		// The key starts as the VLAN alone, 16 bits. An IPv4 group adds 32 to make 48, and an IPv6
		// group adds 128 to make 144, filling all 18 bytes; a family of another kind looks up just
		// the VLAN.
		uint16_t bits = BRIDGE_KEY_BITS_VLAN;
		const uint8_t af = nh->rnh_iff->iff_af;
		if (af == 2 && group != nullptr) {
			memcpy(key + 2, group, 4);
			bits = 48;
		} else if (af == 28 && group != nullptr) {
			memcpy(key + 2 + 12, group + 12, 4);
			bits = 144;
		}
		struct rtentry *rt = rtb->rtb_ops->rn_match(rtb, 4, bits, key, RN_NO_OWNER);
		if (af == 28 && rt != nullptr && rt->rt_plen == BRIDGE_KEY_BITS_VLAN) {
			// nothing past the VLAN: the VLAN's all-groups route
			memset(key + 2, 0, sizeof(key) - 2);
			// IPv6 multicast addresses all begin with the byte FF, so VLAN plus this byte, 24
			// bits, stands for every group.
			key[2] = 0xFF;
			rt = rtb->rtb_ops->rn_match(rtb, 4, 24, key, RN_NO_OWNER);
		}
		found = rt != nullptr ? rt->rt_nh : nullptr;
		if (found == nullptr || (found->rnh_type != RNH_DISCARD && found->rnh_type != RNH_COMPOSITE))
			return EINVAL;
	}
	*out_found = 1;
	*out_nh_index = found->rnh_index;
	return 0;
}

int bridge_get_subnh(const uint8_t *mac, int have_mac, uint16_t vlan, uint32_t *out, int resolve)
{
	if (mac == nullptr || out == nullptr)
		return EINVAL;
	*out = 0;
	uint16_t tid;
	if (int e = vlanidx2tid(vlan, &tid))
		return e;
	struct rtb *rtb = bridge_table_get(tid);
	if (rtb == nullptr)
		return ENOENT;
	uint8_t key[8];
	be16enc(key, vlan);
	memcpy(key + 2, mac, 6);
	// Without have_mac the lookup stops at the VLAN bits, yet mac must still point at six readable
	// bytes because they are copied regardless.
	struct rtentry *rt = bridge_find_mac_rt(rtb, 0, have_mac ? BRIDGE_KEY_BITS_MAC : BRIDGE_KEY_BITS_VLAN, key);
	if (rt == nullptr)
		return ENOENT;
	struct rnh_t *nh = rt->rt_nh;
	if (nh == nullptr)
		return EINVAL;
	switch (nh->rnh_type) {
	case RNH_UNICAST:
	case RNH_COMPOSITE:
		break;
	// Without resolve the caller gets the index of the indirect next hop itself, which stays the
	// same when its target changes; with resolve it gets the final one.
	case RNH_INDR:
		if (resolve && (nh = rt_get_final_nexthop(rt, RT_TABLE_NH_DEPTH, 0, rtb, 0)) == nullptr)
			return ENOENT;
		break;
	// The MAC is still being learnt and its next hop only holds frames, so the VLAN's own route
	// supplies the next hop instead.
	case RNH_HOLD:
		rt = bridge_find_mac_rt(rtb, 0, BRIDGE_KEY_BITS_VLAN, key);
		if (rt == nullptr)
			return ENOENT;
		if ((nh = rt->rt_nh) == nullptr)
			return EINVAL;
		break;
	case RNH_RESOLVE:
		if (int e = bridge_getnh(rtb, 0, &nh))
			return e;
		break;
	default:
		log(LOG_WARNING, "%s: got an unknown subnh (type %d, idx %d)\n", "bridge_get_subnh", nh->rnh_type,
		    (int)nh->rnh_index);
		return EINVAL;
	}
	// Applies to whichever next hop the switch settled on: one marked dead is refused, and out
	// keeps the 0 stored at the start.
	if (nh == nullptr || (nh->rnh_flags & BRIDGE_NHF_DEAD))
		return EINVAL;
	*out = nh->rnh_index;
	return 0;
}

int bridge_vlan_add_resolve_route(uint16_t vlan, uint16_t table_id, uint32_t nh_index)
{
	struct vlan_entry *ve = vlan_lookup(vlan);
	if (ve == nullptr)
		return EINVAL;
	struct rtb *rtb = bridge_table_get(table_id);
	if (rtb == nullptr)
		return ENOENT;
	struct ifl_t *l = ifl_local_find(table_id);
	if (l == nullptr)
		return EINVAL;
	uint8_t key[2];
	be16enc(key, vlan);
	struct rtr_param_block blk;
	// The block is laid out by hand: a little-endian key length in bytes 0 and 1, then one byte
	// each for the two limits. bridge_key_extract accepts no length other than FDB_LEARN_PLEN, so
	// the two must stay the same.
	le16enc(blk.params, FDB_LEARN_PLEN);
	blk.params[2] = FDB_HOLD_MAX;
	blk.params[3] = FDB_RESOLVE_TIMEOUT;
	blk.resolver = bridge_vlan_route_resolve;
	blk.udata = nullptr;
	struct rnh_t *nh = nullptr;
	if (int e = rtr_nhrequest(rtb, BRIDGE_KEY_BITS_VLAN, 0, RNH_RESOLVE, 0, 0, nh_index, 2, &blk, &nh))
		return e;
	struct rtentry *rt = rt_add(rtb, BRIDGE_KEY_BITS_VLAN, key, 0, RTT_BRIDGE_RESOLVE, l->ifl_index, 0, nh, nullptr);
	// Until the route exists the next hop belongs to this function, which is why the failure path
	// frees it.
	if (rt == nullptr) {
		rnh_free(nh);
		return ENOMEM;
	}
	nh->rnh_rt = rt;
	ve->ve_resolve_nh = nh->rnh_index;
	if (vlan_resolve_route_ref) {
		rt->rt_aux1 |= BRT_ACTIVE_REPORTED;
		(void)take_ref(rt);
	}
	return 0;
}

int bridge_vlan_delete_resolve_route(uint16_t vlan, uint16_t table_id)
{
	struct vlan_entry *ve = vlan_lookup(vlan);
	if (ve == nullptr)
		return EINVAL;
	struct rtb *rtb = bridge_table_get(table_id);
	if (rtb == nullptr || rtb->rtb_ops == nullptr)
		return ENOENT;
	uint8_t key[2];
	be16enc(key, vlan);
	struct rtentry *rt = rtb->rtb_ops->rn_match(rtb, 4, BRIDGE_KEY_BITS_VLAN, key, RN_NO_OWNER);
	// The match can return a shorter route, such as the root, when the VLAN has none; the length
	// check keeps that one from being deleted.
	if (rt == nullptr || rt->rt_plen != BRIDGE_KEY_BITS_VLAN)
		return ENOENT;
	// Several routes may share the VLAN key, so the one with the resolve next hop is picked out
	// and the others stay.
	while (rt != nullptr && (rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_RESOLVE))
		rt = rt->rt_next;
	if (rt == nullptr)
		return ENOENT;
	rtr_delete(rtb, rt);
	ve->ve_resolve_nh = 0;
	return 0;
}

void bridge_flush_buffer(void)
{
	struct mbuf *m = bridge_aging_info.ba_msg;
	bridge_aging_info.ba_msg = nullptr;
	if (m == nullptr)
		return;
	// A message with a header and no entries is put back for the next entry instead of being sent.
	if ((uint32_t)m->m_len <= sizeof(struct fdbmsg_hdr)) {
		bridge_aging_info.ba_msg = m;
		return;
	}
	// the next one is made when an entry needs it: an idle scan holds
	// no buffer
	raw_if_input(m, RAWIF_PROTO_MAC_EVENT);
}

// Scans at most BRIDGE_AGING_SLICE routes per run, then rearms itself: after 10 tenths while work
// remains, or for the rest of the pass interval once the last table is done.
void bridge_timer_fnt(void *)
{
	struct bridge_aging_info &ba = bridge_aging_info;
	if (ba.ba_table_id == 0)
		ba.ba_pass_start = uptime_tenths();
	struct rtb *rtb = table_at_or_after(ba.ba_table_id);
	if (rtb != nullptr && rtb->rtb_ops != nullptr) {
		// The position is kept as a copy of the key, not as a route pointer, because the route may
		// be freed before the next run.
		struct rtentry *rt = ba.ba_key_len
		    ? rtb->rtb_ops->rn_findnext(rtb, ba.ba_key_len, ba.ba_key, 0, RN_NO_OWNER, 0, 0)
		    : rtb->rtb_ops->rn_getnext(rtb, nullptr, 1);
		int n = 0;
		for (; rt != nullptr && n < BRIDGE_AGING_SLICE; n++) {
			struct rtentry *next = rtb->rtb_ops->rn_getnext(rtb, rt, 0);
			if (struct ifl_t *ifl = aging_unit(rtb, rt)) {
				// Reports only a change. With reported set and no hit, the entry goes out without
				// FDBENT_ACTIVE; with a hit and reported clear, it goes out with it; equal bits
				// send nothing.
				if (((rt->rt_aux1 & BRT_HIT) != 0) != ((rt->rt_aux1 & BRT_ACTIVE_REPORTED) != 0))
					aging_entry(rt, ifl);
				// Cleared at each visit, so the bit means a hit since the previous scan.
				rt->rt_aux1 &= (uint16_t)~BRT_HIT;
			}
			rt = next;
		}
		bridge_flush_buffer();
		if (rt != nullptr) {
			uint16_t bytes = (uint16_t)((rt->rt_plen + 7) / 8);
			memset(ba.ba_key, 0, sizeof(ba.ba_key));
			memcpy(ba.ba_key, rt_key(rt), bytes < sizeof(ba.ba_key) ? bytes : sizeof(ba.ba_key));
			ba.ba_key_len = rt->rt_plen;
			ba.ba_table_id = rtb->rtb_id;
			aging_arm(10);
			return;
		}
		ba.ba_key_len = 0;
		memset(ba.ba_key, 0, sizeof(ba.ba_key));
		// Id 0xffff has no successor: adding 1 would wrap to 0 and begin a new pass without the
		// pause below.
		if (struct rtb *nt = rtb->rtb_id < 0xffff ? table_at_or_after((uint16_t)(rtb->rtb_id + 1)) : nullptr) {
			ba.ba_table_id = nt->rtb_id;
			aging_arm(10);
			return;
		}
	}
	ba.ba_table_id = 0;
	// Unsigned subtraction gives the right interval even if the tenths counter has wrapped in
	// between.
	uint32_t elapsed = uptime_tenths() - ba.ba_pass_start;
	aging_arm(elapsed < BRIDGE_AGING_PASS ? BRIDGE_AGING_PASS - elapsed : 10);
}

int bridge_send_l2addr_learn_msg(const uint8_t *key, uint16_t key_len, uint32_t ifl_index)
{
	int e = send_one(key, key_len, ifl_index, FDBMSG_LEARN);
	if (e == 0)
		bridge_stat_bump(bs_learn_msgs, ifl_get_by_index(ifl_index));
	return e;
}

// The age kind makes send_one set FDBENT_AGE_NOW, which separates this request from the timer's
// entries of the same kind, where that flag stays clear.
int bridge_send_immediate_mac_age(const uint8_t *key, uint16_t key_len, uint32_t ifl_index)
{
	return send_one(key, key_len, ifl_index, FDBMSG_AGE);
}

// ---- interface-card MAC reports ----

namespace {

// One entry of a card's report, big-endian.
struct pmi_entry {
	uint8_t pmi_mac[6];
	uint8_t pmi_kind;                  // 1 age-out, else learnt
	uint8_t pad;
	uint8_t pmi_hw_token[2];
	uint8_t pmi_aux[2];
	uint8_t pmi_ifd_index[2];
};
// Byte arrays throughout give the struct an alignment of 1 and no padding, so it can be laid over
// the message at any offset and step 14 bytes at a time.
static_assert(sizeof(struct pmi_entry) == 14);
constexpr uint32_t PMI_COUNT_LEN = 4;
constexpr uint8_t PMI_KIND_AGE = 1;

// Consumes the message and nulls the caller's pointer, so the next entry allocates anew. A message
// without entries is freed, not sent.
void deliver(struct mbuf **mp)
{
	if (*mp != nullptr && be32dec(mtod(*mp, struct fdbmsg_hdr *)->fdbmsg_count) != 0)
		raw_if_input(*mp, RAWIF_PROTO_MAC_EVENT);
	else
		m_freem(*mp);
	*mp = nullptr;
}

int mac_info_hook(const uint8_t *msg) { return bridge_process_mac_info_msg(msg); }

} // namespace

int bridge_process_mac_info_msg(const uint8_t *msg)
{
	if (msg == nullptr)
		return EINVAL;
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	const uint8_t *body = pfe_msg_body(msg);
	if (h->length < PMI_COUNT_LEN)
		return EINVAL;
	// the count the card gives is only as good as the message it came in
	uint32_t count = be32dec(body), room = (h->length - PMI_COUNT_LEN) / sizeof(struct pmi_entry);
	// For example, a length of 34 leaves 30 bytes after the count, room for 2 entries of 14; a
	// count of 5 is cut to 2 and the 2 bytes left over are ignored.
	if (count > room)
		count = room;
	auto *ents = reinterpret_cast<const struct pmi_entry *>(body + PMI_COUNT_LEN);
	// Indexed directly by message kind, so the learn and age constants must both stay below 2.
	struct mbuf *msgs[2] = {};   // learn, age
	for (uint32_t i = 0; i < count; i++) {
		const struct pmi_entry &p = ents[i];
		// index 0 names no device a card has
		uint16_t dev = be16dec(p.pmi_ifd_index);
		struct ifd_t *ifd = dev != 0 ? ifd_get_by_index(dev) : nullptr;
		struct ifl_t *ifl = ifd != nullptr ? ifl_findnext(ifd, nullptr) : nullptr;
		if (ifl == nullptr)
			continue;
		const uint32_t kind = p.pmi_kind == PMI_KIND_AGE ? FDBMSG_AGE : FDBMSG_LEARN;
		// A reference into msgs, so when deliver nulls it the allocation test that follows sees
		// the change.
		struct mbuf *&m = msgs[kind];
		if (m != nullptr && (uint32_t)m->m_len + sizeof(struct fdbmsg_ent) > MCLBYTES)
			deliver(&m);
		if (m == nullptr) {
			// Only this entry is dropped; the next one of the kind tries to allocate again.
			if ((m = msg_alloc(kind)) == nullptr)
				continue;
			// the raw domain names the unit a message is about: its first entry's
			m->m_pkthdr.rcvidx = ifl->ifl_index;
		}
		struct fdbmsg_ent *e = msg_append(m);
		be32enc(e->fdbent_flags, kind == FDBMSG_AGE ? FDBENT_AGE_NOW : 0);
		be32enc(e->fdbent_ifl_index, ifl->ifl_index);
		// The card reports a hardware token already, so it is only widened to 32 bits and not
		// looked up from a VLAN index as send_one does.
		be32enc(e->fdbent_hw_token, be16dec(p.pmi_hw_token));
		be32enc(e->fdbent_aux, be16dec(p.pmi_aux));
		e->fdbent_origin = FDBENT_ORIGIN_CARD;
		memcpy(e->fdbent_mac, p.pmi_mac, 6);
	}
	deliver(&msgs[FDBMSG_LEARN]);
	deliver(&msgs[FDBMSG_AGE]);
	return 0;
}

void bridge_init(void)
{
	pic_report_hooks.mac_info = mac_info_hook;
	rtr_key_extract_register(AF_BRIDGE, bridge_key_extract);
	bridge_table_family_init(AF_BRIDGE, bridge_rttable_op, "bridge_init");
	// Must come before callout_init, since the callout lives in this struct and would be wiped.
	// The timer is armed last, when the table family it walks has been registered.
	memset(&bridge_aging_info, 0, sizeof(bridge_aging_info));
	callout_init(&bridge_aging_info.ba_callout, 0);
	aging_arm(10);
}

static void bridge_sysinit(void *)
{
	bridge_init();
}
SYSINIT(bridge_fdb, SI_SUB_CONFIGURE_POST, SI_ORDER_MIDDLE, bridge_sysinit, nullptr);
