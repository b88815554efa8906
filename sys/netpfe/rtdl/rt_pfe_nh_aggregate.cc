// Bundle membership messages to the peers: which member links make up a
// bundle, told to each peer once it holds both the bundle unit and the
// member's family, and the leave of a member told to those that were told.
// Then the aggregate next hops: a parent with a child next hop per member.
//
// Locks: Giant (the peers' update slots and the bundle configuration).
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_assoc.h"
#include "sys/net/route/rt_oam.h"
#include "sys/net/if/if_stack.h"
#include "sys/netbridge/irb.h"
#include "sys/net/media/if_ether.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_agg_ptree.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Yields an empty string for a missing unit or device, so a %s in the log calls gets a valid
// pointer without each caller testing both levels.
const char *dev_name(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
}

// Builds and sends one membership message. A peer that peer_need_send turns down counts as success
// (0), so callers go on as if it had been told; ENOMEM means that no message body could be had.
// Fields go out big-endian.
int agg_msg(struct pfe_peer_t *peer, uint16_t subtype, uint32_t bundle, uint32_t member, uint16_t weight)
{
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, subtype, 255, 0, 0))
		return 0;
	auto *b = static_cast<struct if_msg_agg_body *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, subtype, sizeof(struct if_msg_agg_body)));
	if (b == nullptr)
		return ENOMEM;
	be32enc(b->bundle, bundle);
	be32enc(b->member, member);
	be16enc(b->ima_weight, weight);
	return peer_send(peer, b);
}

// Debug logging, switched on per bundle device by its trace flags. A null bundle logs nothing, so
// a leave sent by index alone, as from rt_pfe_agg_remove, leaves no trace line.
void trace(const struct ifl_t *bundle, const char *fmt, uint32_t a, uint32_t c)
{
	if (bundle != nullptr && bundle->ifl_dev != nullptr && (if_pfe_trace_flags(bundle->ifl_dev) & IF_PFE_TRACE_CONFIG))
		log(LOG_DEBUG, fmt, a, c);
}

} // namespace

// Decides whether a link takes part in membership messages. On a stacked bundle a present member
// is enough; otherwise the member needs a first family without IFF_NO_AGG_ANNOUNCE. An empty link
// slot is never announced, so callers may use m->ifl once this returns true.
bool rt_pfe_agg_announced(struct ifl_t *bundle, const struct agg_member *m)
{
	if (m->ifl == nullptr)
		return false;
	const struct iff_t *f = m->ifl->ifl_family;
	return ifl_is_stacked(bundle) || (f != nullptr && (f->iff_flags & IFF_NO_AGG_ANNOUNCE) == 0);
}

// The family kinds that make a unit a bundle member. rt_pfe_agg_add ignores every other kind, so a
// new member kind has to be entered here before its peers get marked.
bool rt_pfe_agg_member_family(uint8_t af)
{
	return af == 52 || af == 46 || af == 45 || af == 59 || af == 62 || af == 72;
}

int if_msg_agg_add(struct ifl_t *bundle, struct ifl_t *member, struct pfe_peer_t *peer)
{
	if (bundle == nullptr || member == nullptr)
		return EINVAL;
	trace(bundle, "if_msg_agg_add(agg = %u, child = %u)", bundle->ifl_index, member->ifl_index);
	// A nonzero answer for the member's device suppresses the message yet returns 0, so the caller
	// keeps the peer's bits as if the member had been announced.
	if (member->ifl_dev != nullptr && if_pfe_msg_ifd_present(member->ifl_dev) != 0)
		return 0;
	// No weight table is kept for stacked bundles here: none is named.
	return agg_msg(peer, IF_MSG_IFL_AGG_ADD, bundle->ifl_index, member->ifl_index, 0xffff);
}

// Live units take precedence over the two index arguments. When a unit is already gone the caller
// passes null and the index saved in the delete record: with a null bundle and bundle_index 70,
// the message names 70.
int if_msg_agg_remove(struct ifl_t *bundle, struct ifl_t *member, struct pfe_peer_t *peer, uint32_t bundle_index,
    uint32_t member_index)
{
	uint32_t bi = bundle != nullptr ? bundle->ifl_index : bundle_index;
	uint32_t mi = member != nullptr ? member->ifl_index : member_index;
	trace(bundle, "if_msg_agg_remove(agg = %u, child = %u)", bi, mi);
	return agg_msg(peer, IF_MSG_IFL_AGG_REMOVE, bi, mi, 0);
}

// Tells a peer of a leave from the delete record, after the live objects may have gone. Both saved
// vectors must hold the peer's bit, the same pair of conditions under which the join was
// announced, so a peer that knew one half hears nothing.
int rt_pfe_agg_remove(struct pfe_peer_t *peer, const struct rts_iff_del_ident *d)
{
	int s = peer_index(peer);
	if (d == nullptr || s < 0 || !agg_peer_isset(d->agg_member_peers, (uint32_t)s) ||
	    !agg_peer_isset(d->agg_bundle_peers, (uint32_t)s))
		return 0;
	return if_msg_agg_remove(nullptr, nullptr, peer, d->agg_bundle_index, d->ifl_index);
}

// The bundle half of a two-sided handshake with rt_pfe_agg_add. Each side records its own bit and
// sends if the other's is already there, so whichever arrives second tells the peer. Family first:
// add sets the member bit and stays silent, then join sends. Bundle first: join finds no member
// bits, then add sends.
int rt_pfe_agg_join(struct pfe_peer_t *peer, struct ifl_t *bundle)
{
	struct agg_bundle *b = is_aggregate_ifl(bundle) ? if_pfe_agg_get_bundle(bundle) : nullptr;
	int s = peer_index(peer);
	if (b == nullptr || s < 0)
		return 0;
	// The bit is set before the links are walked and cleared again on failure. While it is set,
	// rt_pfe_agg_add will send for this bundle directly.
	if (agg_peer_set(&b->peers, (uint32_t)s) != 0)
		return ENOMEM;
	rt_pfe_mark_relayg_dep(&bundle->ifl_ifstate);
	for (uint32_t i = 0; i < AGG_MAX_LINKS; i++) {
		struct agg_member *m = &b->link[i];
		if (!rt_pfe_agg_announced(bundle, m) || !agg_peer_isset(m->peers, (uint32_t)s))
			continue;
		// Three steps per link, in order: the membership message, the unit's activate, then the
		// device's activate. The else-if chain stops at the first failure, and error keeps that
		// step's code for the rollback below.
		int error = if_msg_agg_add(bundle, m->ifl, peer);
		if (error != 0) {
			log(LOG_CRIT, "%s:bundle %s.%d: link[iflidx = %u] addPFE message failed", "rt_pfe_agg_join",
			    dev_name(bundle), (int)bundle->ifl_subunit, m->ifl->ifl_index);
		} else if ((error = if_pfe_cont_ifl_activate_op(m->ifl, peer, 0)) != 0) {
			log(LOG_CRIT, "%s:bundle %s.%d: link[iflidx = %u] add Activate message failed", "rt_pfe_agg_join",
			    dev_name(bundle), (int)bundle->ifl_subunit, m->ifl->ifl_index);
		} else if ((error = if_pfe_cont_ifd_activate_op(m->ifl->ifl_dev, peer)) != 0) {
			log(LOG_CRIT, "%s:bundle %s: link[%s] add Activate message failed", "rt_pfe_agg_join",
			    dev_name(bundle), dev_name(m->ifl));
		}
		if (error == 0)
			continue;
		// Take back what this peer was told.
		for (uint32_t j = 0; j < i; j++) {
			struct agg_member *e = &b->link[j];
			if (rt_pfe_agg_announced(bundle, e) && agg_peer_isset(e->peers, (uint32_t)s))
				if_msg_agg_remove(bundle, e->ifl, peer, 0, 0);
		}
		// Clearing the bit makes the peer count as not holding the bundle, so a later
		// rt_pfe_agg_add for it records the member without sending.
		agg_peer_reset(&b->peers, (uint32_t)s);
		return error;
	}
	// the members' next-hop weights, once the peer holds the bundle
	for (uint32_t i = 0; i < AGG_MAX_LINKS; i++)
		if (b->link[i].ifl != nullptr)
			return if_pfe_cont_send_nexthop_weights(b->link[i].ifl->ifl_dev, peer);
	// Reached when no link has a member. Otherwise the loop above returned at the first occupied
	// link, because a single member's device is enough to send the weights.
	return 0;
}

// The member half of the handshake described at rt_pfe_agg_join: marks the peer in the link's
// vector, then announces the member if the peer already holds the bundle.
int rt_pfe_agg_add(struct iff_t *family, struct pfe_peer_t *peer)
{
	struct ifl_t *member = family != nullptr ? family->iff_ifl : nullptr;
	int s = peer_index(peer);
	if (member == nullptr || s < 0 || !rt_pfe_agg_member_family(family->iff_af))
		return 0;
	uint32_t link;
	struct agg_bundle *b = if_pfe_agg_bundle_of_member(member, &link);
	if (b == nullptr) {
		// Its membership comes with the bundle configuration, later. (A
		// daemon may send the member first: no broken invariant.)
		if (family->iff_af == 59 && strncmp(dev_name(member), "lt", 2) == 0)
			log(LOG_DEBUG, "LT:%s: ifl %s.%d not added to bundle yet", "rt_pfe_agg_add", dev_name(member),
			    (int)member->ifl_subunit);
		else
			log(LOG_DEBUG, "%s: ifl %s.%d not added to bundle yet", "rt_pfe_agg_add", dev_name(member),
			    (int)member->ifl_subunit);
		return 0;
	}
	struct agg_member *m = &b->link[link];
	// Recorded even when nothing is sent below. rt_pfe_agg_join reads this bit later to find the
	// members it still has to announce.
	if (agg_peer_set(&m->peers, (uint32_t)s) != 0)
		return ENOMEM;
	rt_pfe_mark_relayg_dep(&family->iff_ifstate);
	if ((family->iff_flags & IFF_NO_AGG_ANNOUNCE) != 0 || !agg_peer_isset(b->peers, (uint32_t)s))
		return 0;
	int error = if_msg_agg_add(b->ifl, member, peer);
	if (error != 0)
		log(LOG_CRIT, "bundle %s.%d: link[iflidx = %u] addPFE message failed with error %d", dev_name(b->ifl),
		    (int)b->ifl->ifl_subunit, member->ifl_index, error);
	return error;
}

// After a relay-group split the destination group's peer holds what the
// source's held: a member family's bit in its link's vector, a bundle
// unit's in the bundle's. A deleted object's record keeps no vectors here:
// the leave was told from the live ones.
namespace {

// Takes the address of the vector pointer because agg_peer_set may need memory for the new index.
// The old index's bit stays set: the split adds a holder and does not move one. A failure is
// logged and the split carries on.
void copy_peer_bit(struct bit_vector **v, uint32_t old_index, uint32_t new_index)
{
	if (agg_peer_isset(*v, old_index) && agg_peer_set(v, new_index) != 0)
		log(LOG_ERR, "%s: no memory for peer %u\n", "relayg split fixup", new_index);
}

} // namespace

// Works back from the record's identity to the family, its unit and the bundle link that unit
// fills. A record without an object, or a unit in no bundle, is left alone; calling it with
// relaying off or a null identity panics.
void iff_fixup_post_relayg_split(struct rts_ifstate_ident *ident, uint32_t old_index, uint32_t new_index)
{
	if (!pfe_relay_enabled())
		panic("Assertion %s (file %s, line %d) failed!", "pfe_relay_enabled()", __FILE__, __LINE__);
	if (ident == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "iff_ident != NULL", __FILE__, __LINE__);
	struct rts_ifstate *r = rts_ifs_of_ident(ident);
	struct iff_t *iff = r->rts_ifs_ptr != nullptr ? rts_ifs_iff(r->rts_ifs_ptr) : nullptr;
	uint32_t link;
	struct agg_bundle *b = iff != nullptr && iff->iff_ifl != nullptr ? if_pfe_agg_bundle_of_member(iff->iff_ifl, &link) : nullptr;
	if (b != nullptr && link < AGG_MAX_LINKS)
		copy_peer_bit(&b->link[link].peers, old_index, new_index);
}

// The bundle-side counterpart of iff_fixup_post_relayg_split, reached with the unit itself. Both
// vectors have to be copied, since a join or leave is sent only when the member's and the bundle's
// bits are both set.
void if_pfe_agg_fixup_post_relayg_split(void *, struct ifl_t *unit, uint32_t old_index, uint32_t new_index)
{
	if (!pfe_relay_enabled())
		panic("Assertion %s (file %s, line %d) failed!", "pfe_relay_enabled()", __FILE__, __LINE__);
	struct agg_bundle *b = unit != nullptr && is_aggregate_ifl(unit) ? if_pfe_agg_get_bundle(unit) : nullptr;
	if (b != nullptr)
		copy_peer_bit(&b->peers, old_index, new_index);
}

// ---- Aggregate next hops ----
//
// Per bundle an agg_info: the member-link elements in ascending unit
// index, and the prepared parents (nh_list_elem) in ascending next-hop
// index. Each child next hop sits in two lists at once: its parent's and
// its member's. Children are made, refreshed and freed only in the
// parents' pre-operations and the membership changes, so a child's record
// is always queued ahead of the parent's change that names it.

struct agg_child;

// One member link of a bundle. It points to its unit without owning it, and its children list
// threads through agg_child.mnext, so a leaving member finds its children without searching every
// parent.
struct agg_ifl_elem {
	struct agg_ifl_elem *next, *prev;
	struct ifl_t *ifl;
	struct agg_child *children;
};

// One prepared parent. Its presence in nh_table is what "prepared" means to the rest of the code.
// The protocol, rewrite, labels and flags are filled in by agg_send, so they are zero between the
// pre-add and the first send.
struct nh_list_elem {
	struct rnh_t *parent;
	uint8_t proto;
	uint8_t rewrite_len;
	// A copy, not the sender's buffer: the children's sends read it later.
	uint8_t rewrite[255];
	struct rt_msg_nh_label labels[RT_PFE_NH_LABELS];
	uint8_t nlabels;
	uint16_t flag_lo;
	struct agg_child *children;
};

// The crossing of one parent and one member; has_child_on keeps it to one child per pair. It holds
// the next hop that free_child later releases, while owner and member are back pointers that must
// outlive it.
struct agg_child {
	struct agg_child *pnext, *pprev;   // the parent's list
	struct agg_child *mnext, *mprev;   // the member's list
	struct rnh_t *nh;
	struct nh_list_elem *owner;
	struct agg_ifl_elem *member;
};

// On a backup engine the master names each child's index before the
// backup makes the child: a representative child holds it, by parent and
// member, until the backup's own pre-operation or join makes the child.
struct agg_rep_child {
	struct agg_rep_child *next;
	uint32_t member;   // member unit index
	uint32_t child;    // the master's child index
	uint32_t parent;   // parent next-hop index
};

struct agg_info {
	struct agg_ifl_elem *ifl_list;
	// parent next-hop index -> nh_list_elem; walked in ascending index
	struct itable32 *nh_table;
	// Moves in step with nh_table. rt_pfe_nh_agg_info_free refuses with EBUSY while it is above
	// zero, so an insert or removal that bypasses nh_insert or rt_pfe_nh_remove would break that
	// check.
	uint32_t nh_count;
	struct agg_rep_child *reps;
	struct mnh_head mnh;            // multicast next hops over the bundle
};

struct agg_info *if_pfe_agg_get_info(struct ifl_t *bundle)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(bundle);
	return b != nullptr ? b->agg : nullptr;
}

// Returning 0 says that the unit has a bundle record, not that it has aggregate information: *out
// may still be null. Callers that want just the yes or no may pass a null out.
int if_pfe_lag_get_agg_info(struct ifl_t *unit, struct agg_info **out)
{
	if (unit == nullptr || is_container_ifl(unit))
		return EINVAL;
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr)
		return EINVAL;
	if (out != nullptr)
		*out = b->agg;
	return 0;
}

// Tolerates a null info and a table not yet created, so callers can pass the result of
// if_pfe_agg_get_info unchecked and treat null as "not prepared".
struct nh_list_elem *rt_pfe_nh_get(struct agg_info *info, uint32_t index)
{
	if (info == nullptr || info->nh_table == nullptr)
		return nullptr;
	return static_cast<struct nh_list_elem *>(itable32_lookup(info->nh_table, &index));
}

// Takes the element out of the table but does not free it; ownership passes to the caller, which
// here is elem_free.
struct nh_list_elem *rt_pfe_nh_remove(struct agg_info *info, uint32_t index)
{
	struct nh_list_elem *e = rt_pfe_nh_get(info, index);
	if (e != nullptr) {
		itable32_remove(info->nh_table, &index);
		info->nh_count--;
	}
	return e;
}

namespace {

// Shared by the children of every bundle, so a child can be found from its next hop alone. It is
// created by the first child and keyed by the child's own index.
struct itable32 *agg_child_table;   // child next-hop index -> agg_child; Giant

const char *ifd_name_of(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
}

uint16_t porttype_of(struct ifl_t *ifl)
{
	const struct ifd_t *d = ifl_get_phy_ifd(ifl);
	return d != nullptr ? d->ifd_media.ifm_porttype : 0;
}

// A child exists for the engines, not for sending from the host, so a packet given to it is freed
// and refused. The function's address also serves as the mark by which child_of and
// rt_pfe_agg_child_nh recognise a child.
int rt_pfe_nh_agg_child_output(struct rnh_t *, void *m, int flags)
{
	if (m != nullptr)
		m_freem(static_cast<struct mbuf *>(m));
	return EHOSTUNREACH;
}

bool child_table_ready(void)
{
	if (agg_child_table != nullptr)
		return true;
	struct itable_params p;
	bzero(&p, sizeof(p));
	agg_child_table = itable32_create(&p);
	return agg_child_table != nullptr;
}

// The output function is tested before the table is searched, so an ordinary next hop is rejected
// without a lookup.
struct agg_child *child_of(const struct rnh_t *nh)
{
	if (nh == nullptr || agg_child_table == nullptr || nh->rnh_output != rt_pfe_nh_agg_child_output)
		return nullptr;
	uint32_t index = nh->rnh_index;
	return static_cast<struct agg_child *>(itable32_lookup(agg_child_table, &index));
}

// The container information of the bundle a unit belongs to (the unit's
// own, or that of the aggregate unit above a member).
struct cont_info *cont_of(struct ifl_t *unit)
{
	struct agg_bundle *b = unit != nullptr ? if_pfe_agg_get_bundle(unit) : nullptr;
	if (b == nullptr && unit != nullptr) {
		struct ifl_t *ae = ifl_get_aeifl(unit);
		b = ae != nullptr ? if_pfe_agg_get_bundle(ae) : nullptr;
	}
	return b != nullptr ? &b->cont : nullptr;
}

// The table is made at the first parent. The count rises only after the insert has succeeded, and
// on ENOMEM the element still belongs to the caller, which must free it with its children.
int nh_insert(struct agg_info *info, struct nh_list_elem *e)
{
	if (info->nh_table == nullptr) {
		struct itable_params p;
		bzero(&p, sizeof(p));
		if ((info->nh_table = itable32_create(&p)) == nullptr)
			return ENOMEM;
	}
	uint32_t index = e->parent->rnh_index;
	if (itable32_insert(info->nh_table, e, &index) != 0)
		return ENOMEM;
	info->nh_count++;
	return 0;
}

// The prepared parents in ascending index; *key carries the walk, so the
// element just returned may go before the next call.
struct nh_list_elem *nh_first(struct agg_info *info, uint32_t *key)
{
	if (info == nullptr || info->nh_table == nullptr)
		return nullptr;
	return static_cast<struct nh_list_elem *>(itable32_getnext(info->nh_table, nullptr, key, ITABLE_MASK_ALL));
}

struct nh_list_elem *nh_next(struct agg_info *info, uint32_t *key)
{
	if (info == nullptr || info->nh_table == nullptr)
		return nullptr;
	return static_cast<struct nh_list_elem *>(itable32_getnext(info->nh_table, key, key, ITABLE_MASK_ALL));
}

struct agg_ifl_elem *member_elem(struct agg_info *info, const struct ifl_t *member)
{
	for (struct agg_ifl_elem *m = info != nullptr ? info->ifl_list : nullptr; m != nullptr; m = m->next)
		if (m->ifl == member)
			return m;
	return nullptr;
}

// Detaches the element from the bundle's list without freeing it or touching its children. Callers
// do this before they drop the children, for the reason given at rt_pfe_nh_agg_nuke_ifl_nh.
void member_unlink(struct agg_info *info, struct agg_ifl_elem *m)
{
	if (m->prev != nullptr)
		m->prev->next = m->next;
	else
		info->ifl_list = m->next;
	if (m->next != nullptr)
		m->next->prev = m->prev;
	m->next = m->prev = nullptr;
}

// Enters a child in the table first and in the two lists afterwards, so a failed insert has no
// list links to undo. On ENOMEM the next hop stays with the caller. New children go to the head of
// both lists; the zeroed allocation leaves their back links null, which marks the head.
int rt_pfe_chnh_insert(struct nh_list_elem *e, struct agg_ifl_elem *m, struct rnh_t *nh, struct agg_child **out)
{
	auto *c = static_cast<struct agg_child *>(malloc(sizeof(struct agg_child), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (c == nullptr || !child_table_ready())
		return free(c, M_DEVBUF), ENOMEM;
	uint32_t index = nh->rnh_index;
	if (itable32_insert(agg_child_table, c, &index) != 0) {
		free(c, M_DEVBUF);
		return ENOMEM;
	}
	c->nh = nh;
	c->owner = e;
	c->member = m;
	c->pnext = e->children;
	if (e->children != nullptr)
		e->children->pprev = c;
	e->children = c;
	c->mnext = m->children;
	if (m->children != nullptr)
		m->children->mprev = c;
	m->children = c;
	if (out != nullptr)
		*out = c;
	return 0;
}

// Undoes both list links and the table entry but frees nothing. It reads the index from c->nh, so
// it has to run before that next hop is released.
void rt_pfe_chnh_remove(struct agg_child *c)
{
	if (c->pprev != nullptr)
		c->pprev->pnext = c->pnext;
	else
		c->owner->children = c->pnext;
	if (c->pnext != nullptr)
		c->pnext->pprev = c->pprev;
	if (c->mprev != nullptr)
		c->mprev->mnext = c->mnext;
	else
		c->member->children = c->mnext;
	if (c->mnext != nullptr)
		c->mnext->mprev = c->mprev;
	uint32_t index = c->nh->rnh_index;
	itable32_remove(agg_child_table, &index);
}

// A child next hop of a parent on a member link: a unicast next hop of
// the parent's scope that carries the parent's identity and tag.
struct rnh_t *alloc_child(struct rnh_t *parent, struct ifl_t *member, uint32_t index)
{
	if (parent->rnh_iff != nullptr && parent->rnh_iff->iff_af == 7)
		panic("%s: aggregated not supported for ISO", "rt_pfe_alloc_rnh");
	// The child is at least as large as the header plus one tag, because the memcpy below writes
	// RNH_TAG_SIZE bytes right behind the header even when the parent's own size is smaller.
	uint32_t size = parent->rnh_size > sizeof(struct rnh_t) + RNH_TAG_SIZE ? parent->rnh_size
									     : (uint32_t)(sizeof(struct rnh_t) + RNH_TAG_SIZE);
	struct rnh_t *c = rnh_alloc2_with_tag(size, index, rnh_get_scope(parent), 0);
	if (c == nullptr)
		return nullptr;
	memcpy(c + 1, rnh_get_tag(parent), RNH_TAG_SIZE);
	// The tag bytes are copied either way; the flag is cleared here so that the child claims a tag
	// only when its parent does.
	if ((parent->rnh_kflags & RNHKF_IS_TAG) == 0)
		c->rnh_kflags &= ~RNHKF_IS_TAG;
	c->rnh_output = rt_pfe_nh_agg_child_output;
	c->rnh_iff = parent->rnh_iff;
	c->rnh_rt = parent->rnh_rt;
	c->rnh_addr = parent->rnh_addr;
	c->rnh_type = parent->rnh_type;
	c->rnh_fwd_flags = parent->rnh_fwd_flags;
	c->rnh_pfe = parent->rnh_pfe;
	c->rnh_flags = (uint16_t)(parent->rnh_flags | RNHF_AGG_CHILD);
	struct ifl_t *pifl = parent->rnh_iff != nullptr ? parent->rnh_iff->iff_ifl : nullptr;
	// For these kinds of parent unit the child also records its member's index.
	// rt_pfe_irb_cnh_get_agg_pifl relies on it to get from such a child back to the bundle.
	if (pifl != nullptr && (porttype_of(pifl) == 80 || ifl_is_stacked(pifl) || pifl->ifl_encaps == 63))
		c->rnh_sec_ifl_index = member->ifl_index;
	return c;
}

// Make, link and attach a child (of the given index, 0 any); its record
// is queued by the attach.
int make_child(struct nh_list_elem *e, struct agg_ifl_elem *m, uint32_t index = 0)
{
	struct rnh_t *nh = alloc_child(e->parent, m->ifl, index);
	if (nh == nullptr)
		return ENOMEM;
	// Linking comes before attaching, so that child_of already finds the child when its record is
	// queued. If linking fails, the next hop has not been attached and is simply freed.
	int error = rt_pfe_chnh_insert(e, m, nh, nullptr);
	if (error != 0) {
		rnh_free(nh);
		return error;
	}
	rnh_attach(nh);
	return 0;
}

// The child goes; when it was its parent's last, its delete turns the
// parent into a discard at the engines.
void free_child(struct agg_child *c, bool clear)
{
	struct nh_list_elem *e = c->owner;
	rt_pfe_chnh_remove(c);
	struct rnh_t *nh = c->nh;
	free(c, M_DEVBUF);
	// The parent's index is left in the child's own delete record, so the engines learn of the
	// discard together with the delete that causes it. This must be set before rnh_free.
	if (e->children == nullptr && nh->rnh_ifstate != nullptr)
		static_cast<struct rts_rnh_ifstate *>(nh->rnh_ifstate)->discard_parent = e->parent->rnh_index;
	// With clear set, the pointers copied from the parent are dropped before the free. The
	// member-leave paths ask for this, where the parent lives on; the paths that drop the whole
	// parent element do not.
	if (clear) {
		nh->rnh_iff = nullptr;
		nh->rnh_addr = nullptr;
		nh->rnh_rt = nullptr;
		nh->rnh_flags |= 0x2;
	}
	rnh_free(nh);
}

// The element leaves the table before its children go, so a lookup by the parent's index no longer
// finds it meanwhile. The parent next hop itself is not freed, but it must still be valid because
// its index is the key.
void elem_free(struct agg_info *info, struct nh_list_elem *e)
{
	rt_pfe_nh_remove(info, e->parent->rnh_index);
	while (e->children != nullptr)
		free_child(e->children, false);
	free(e, M_DEVBUF);
}

// A parent without a record has not been attached, so there is nothing to change; its first record
// will carry the current children.
void queue_parent(struct rnh_t *parent)
{
	if (parent->rnh_ifstate != nullptr)
		rts_rnh_ifstate_selective_change(parent, ifstate_all_clients_mask);
}

// A 0 argument matches everything. For example (info, 12, 0, 0) finds the first representative of
// parent 12 on whichever member, while (info, 0, 5, 0) finds the first on member 5. It returns the
// link that points at the match, so the caller can unlink it without a second walk.
struct agg_rep_child **rep_find(struct agg_info *info, uint32_t parent, uint32_t member, uint32_t child)
{
	for (struct agg_rep_child **pp = &info->reps; *pp != nullptr; pp = &(*pp)->next) {
		const struct agg_rep_child *r = *pp;
		if ((parent == 0 || r->parent == parent) && (member == 0 || r->member == member) &&
		    (child == 0 || r->child == child))
			return pp;
	}
	return nullptr;
}

void rt_pfe_rep_chnh_remove(struct agg_rep_child **pp)
{
	struct agg_rep_child *r = *pp;
	*pp = r->next;
	free(r, M_DEVBUF);
}

} // namespace

// Null has three causes: no bundle record, a platform without aggregate next hops, or no memory.
// It overwrites b->agg unconditionally, so reach it through rt_pfe_nh_agg_info_alloc_and_set,
// which keeps an existing one.
struct agg_info *rt_pfe_nh_agg_info_alloc(struct ifl_t *bundle)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(bundle);
	if (b == nullptr)
		return nullptr;
	// Without aggregate next hops a bundle keeps none.
	if (!rt_pfe_nh_agg_supported())
		return nullptr;
	auto *info = static_cast<struct agg_info *>(malloc(sizeof(struct agg_info), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (info != nullptr)
		mnh_init(&info->mnh);
	b->agg = info;
	return info;
}

struct agg_info *rt_pfe_nh_agg_info_alloc_and_set(struct ifl_t *bundle)
{
	struct agg_info *info = if_pfe_agg_get_info(bundle);
	return info != nullptr ? info : rt_pfe_nh_agg_info_alloc(bundle);
}

// Adds without looking for an earlier representative of the same parent and member.
// rt_pfe_nh_agg_rep_request searches first, which keeps the pair unique.
struct agg_rep_child *rt_pfe_alloc_cnh_elem(struct agg_info *info, struct ifl_t *member, uint32_t child,
    uint32_t parent_index)
{
	auto *r = static_cast<struct agg_rep_child *>(malloc(sizeof(struct agg_rep_child), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (r == nullptr)
		return nullptr;
	r->member = member->ifl_index;
	r->child = child;
	r->parent = parent_index;
	r->next = info->reps;
	info->reps = r;
	return r;
}

void rt_pfe_clean_rep_cnh_list(struct agg_rep_child **list)
{
	while (*list != nullptr)
		rt_pfe_rep_chnh_remove(list);
}

void rt_pfe_nh_agg_free_rep_ifl(struct agg_info *info)
{
	if (info != nullptr && rt_pfe_nh_agg_supported())
		rt_pfe_clean_rep_cnh_list(&info->reps);
}

// Drops the representatives whose parent is not prepared and keeps the rest. The link pointer
// advances only past an entry that is kept, since a removal already puts the next entry in its
// place.
void rt_pfe_nh_agg_free_rep_mnh(struct agg_info *info)
{
	if (info == nullptr || !rt_pfe_nh_agg_supported())
		return;
	for (struct agg_rep_child **pp = &info->reps; *pp != nullptr;)
		if (rt_pfe_nh_get(info, (*pp)->parent) == nullptr)
			rt_pfe_rep_chnh_remove(pp);
		else
			pp = &(*pp)->next;
}

// Frees every child on one member and queues each parent that lost one. The member must already be
// off ifl_list: on a backup, the refresh runs take_rep_children over that list and could otherwise
// make a new child on the leaving member, and the loop would not empty it.
void rt_pfe_nh_agg_nuke_ifl_nh(struct ifl_t *bundle, struct agg_ifl_elem *m, bool refresh)
{
	while (m->children != nullptr) {
		// Read before the free, because the child that leads to the parent is gone afterwards. The
		// child's delete is also queued ahead of the parent's change.
		struct rnh_t *p = m->children->owner->parent;
		free_child(m->children, true);
		if (refresh)
			rt_pfe_nh_agg_pre_change(p, bundle, 0);
		queue_parent(p);
	}
}

namespace {

// The master's child index of a parent on a member, taken from its
// representative; 0 when the master named none.
uint32_t rep_take(struct agg_info *info, uint32_t parent, const struct ifl_t *member)
{
	struct agg_rep_child **pp = rep_find(info, parent, member->ifl_index, 0);
	if (pp == nullptr)
		return 0;
	uint32_t child = (*pp)->child;
	rt_pfe_rep_chnh_remove(pp);
	return child;
}

bool has_child_on(const struct nh_list_elem *e, const struct agg_ifl_elem *m)
{
	for (const struct agg_child *c = e->children; c != nullptr; c = c->pnext)
		if (c->member == m)
			return true;
	return false;
}

// A backup gives a parent the children the master named for its members.
int take_rep_children(struct agg_info *info, struct nh_list_elem *e)
{
	for (struct agg_ifl_elem *m = info->ifl_list; m != nullptr; m = m->next) {
		if (has_child_on(e, m))
			continue;
		uint32_t index = rep_take(info, e->parent->rnh_index, m->ifl);
		if (index == 0) {
			log(LOG_DEBUG, "No child found for aggregate nexthop %d on ifl %d. Continuing...",
			    (int)e->parent->rnh_index, (int)m->ifl->ifl_index);
			// A missing index is not an error. The master's message may come later, and the next
			// pre-change or join then makes the child.
			continue;
		}
		if (int error = make_child(e, m, index); error != 0)
			return error;
	}
	return 0;
}

// A fabric member's key: its FPC, its PIC and the low byte of its port
// (the last number of its name).
void member_key(const struct ifd_t *d, uint8_t key[3])
{
	bzero(key, 3);
	if (d == nullptr)
		return;
	key[0] = d->ifd_media.ifm_fpc_slot;
	key[1] = d->ifd_media.ifm_pic_slot;
	const char *slash = strrchr(d->ifd_name, '/');
	// Cast to one byte: a name ending in "/11" gives 11, one ending in "/300" gives 44. A name
	// without a slash leaves 0.
	if (slash != nullptr)
		key[2] = (uint8_t)strtol(slash + 1, nullptr, 10);
}

int send_plain(struct pfe_peer_t *peer, bool add, uint8_t proto, struct rnh_t *parent, struct ifl_t *ifl)
{
	return add ? rt_msg_add_nh(peer, proto, parent, 0, ifl, 0, nullptr)
		   : rt_msg_change_nh(peer, proto, parent, 0, ifl, 0, nullptr);
}

// Sends a prepared parent to one peer in two messages: the aggregate next hop that lists the
// children, then the layer-2 part with the rewrite and labels. The add and change entry points
// share it. When the bundle has no information, no element or no children it falls back to a plain
// next hop, except that an add without information fails with EINVAL.
int agg_send(bool add, struct pfe_peer_t *peer, uint8_t proto, uint8_t rewrite_len, const uint8_t *rewrite,
    struct rnh_t *parent, struct ifl_t *bundle, const struct rt_msg_nh_label *labels, uint8_t nlabels,
    uint32_t flag_lo, uint32_t flag_hi)
{
	if (!rt_pfe_nh_agg_supported())
		return 0;
	if (is_container_ifl(bundle))
		return rt_pfe_nh_cont_ifstate_ucast_op(peer, proto, rewrite_len, rewrite, parent, bundle, labels, nlabels,
		    flag_lo, flag_hi, add ? 1 : 2);
	struct agg_info *info = if_pfe_agg_get_info(bundle);
	if (info == nullptr) {
		if (add)
			return EINVAL;
		log(LOG_INFO, "ifd_name %s: agg_info is NULL  for rnh_index %d", ifd_name_of(bundle), (int)parent->rnh_index);
		return rt_msg_change_nh(peer, proto, parent, 0, bundle, 0, nullptr);
	}
	struct nh_list_elem *e = rt_pfe_nh_get(info, parent->rnh_index);
	if (e == nullptr) {
		log(LOG_INFO, add ? "ifd_name %s: Can't find nh_list_elem  for rnh_index %d"
				  : "ifd_name %s: nh_list is NULL  for rnh_index %d",
		    ifd_name_of(bundle), (int)parent->rnh_index);
		return send_plain(peer, add, proto, parent, bundle);
	}
	// Everything the children's own sends will need is kept in the element, where rt_pfe_get_cifl
	// reads the rewrite. It is overwritten at each send, so the latest parent message wins.
	e->proto = proto;
	e->rewrite_len = rewrite != nullptr ? rewrite_len : 0;
	if (e->rewrite_len != 0)
		memcpy(e->rewrite, rewrite, e->rewrite_len);
	bzero(e->labels, sizeof(e->labels));
	// Capped at the array size; the copy below uses the capped count, so surplus labels are
	// dropped.
	e->nlabels = nlabels <= RT_PFE_NH_LABELS ? nlabels : RT_PFE_NH_LABELS;
	if (labels != nullptr)
		memcpy(e->labels, labels, e->nlabels * sizeof(labels[0]));
	e->flag_lo = (uint16_t)flag_lo;

	struct rt_msg_nh_child entries[AGG_NH_MAX_CHILDREN];
	uint32_t children[AGG_NH_MAX_CHILDREN];
	uint16_t weights[AGG_NH_MAX_CHILDREN], balances[AGG_NH_MAX_CHILDREN];
	uint64_t speeds[AGG_NH_MAX_CHILDREN];
	uint8_t keys[AGG_NH_MAX_CHILDREN][3];
	uint16_t pt = porttype_of(bundle);
	bool link_indexed = pt == 187 || pt == 29 || pt == 104;
	bool fabric = pt == 104;
	uint32_t n = 0;
	// Collects one slot per child in parallel arrays, where slot n describes the same child in
	// each of them. Every later reordering has to move all of them together. Children beyond
	// AGG_NH_MAX_CHILDREN are left out.
	for (struct agg_child *c = e->children; c != nullptr && n < AGG_NH_MAX_CHILDREN; c = c->pnext, n++) {
		struct rt_msg_nh_child *x = &entries[n];
		bzero(x, sizeof(*x));
		struct ifl_t *m = c->member->ifl;
		children[n] = x->w0 = c->nh->rnh_index;
		x->w1 = m->ifl_index;
		// On a change the parent's address or type may have moved since the children were made, so
		// they are brought into line before the engines are told.
		if (!add) {
			c->nh->rnh_addr = parent->rnh_addr;
			c->nh->rnh_type = parent->rnh_type;
		}
		// No cluster-link weights here: every member weighs 1.
		weights[n] = x->h0 = 1;
		if (link_indexed) {
			uint32_t link = agg_get_ifl_link_index(bundle, m);
			// The link number goes into a single byte, so an unknown link gets the AGG_NH_NO_LINK
			// mark and not a truncated number. For other port types the byte stays 0.
			x->b[0] = (uint8_t)(link < AGG_MAX_LINKS ? link : AGG_NH_NO_LINK);
		}
		balances[n] = 0;
		const struct ifd_t *d = ifl_get_phy_ifd(m);
		if (fabric)
			member_key(d, keys[n]);
		speeds[n] = d != nullptr ? d->ifd_media.ifm_speed : 0;
	}
	// An aggregate message needs at least one child. An empty bundle gets a plain next hop, with a
	// log line if it has members that should have given children.
	if (n == 0) {
		if (info->ifl_list != nullptr)
			log(LOG_INFO, add ? "ifd_name %s: pre-add error  for rnh_index %d" : "ifd_name %s: ifl_list is NULL  for rnh_index %d",
			    ifd_name_of(bundle), (int)parent->rnh_index);
		// a change goes only for a parent the engines take
		if (!add && !rt_pfe_rnh_interesing_for_pfe(parent))
			return 0;
		struct ifl_t *own = parent->rnh_iff != nullptr ? parent->rnh_iff->iff_ifl : nullptr;
		return send_plain(peer, add, proto, parent, own != nullptr && own->ifl_encaps == 63 ? own : bundle);
	}
	// Not null here: info came from this same record.
	struct agg_bundle *b = if_pfe_agg_get_bundle(bundle);
	// Balances are worked out in the collected order, before the sorts, which then carry each
	// value along with its child. With equal speeds, or without both configuration bits, they stay
	// 0.
	if ((b->lb_flags & 0x10) != 0 && (b->lb_mode & 1) != 0 && agg_is_unequal_speed(speeds, n))
		agg_compute_balances(speeds, n, balances);
	struct ifl_t *own = parent->rnh_iff != nullptr ? parent->rnh_iff->iff_ifl : nullptr;
	// The messages normally name the bundle, but for these kinds of parent unit they name the
	// parent's own unit.
	struct ifl_t *named = own != nullptr && (porttype_of(own) == 80 || ifl_is_stacked(own) || own->ifl_encaps == 63)
	    ? own : bundle;
	const struct platform_props *pp = wpf != nullptr ? wpf->props : nullptr;
	if (pp != nullptr && (pp->flags[2] & 0x2) != 0)
		// the keys follow their children, or the key sort reads another's
		agg_sort_nh_info_by_link_index(entries, children, weights, balances, n, fabric ? keys : nullptr);
	// No bundle here is weighted (no configuration gives the bundle's
	// weight flag and byte), so the weight rewrite never runs.
	if (fabric)
		agg_sort_nh_info_by_ifd_info(entries, children, weights, balances, keys, n);
	uint32_t oam = get_oam_id(parent);
	int error = add ? rt_msg_add_aggregate_nh(peer, parent->rnh_index, n, named->ifl_index, proto, children, balances,
			      weights, entries, oam)
			: rt_msg_change_aggregate_nh(peer, parent->rnh_index, n, named->ifl_index, proto, children,
			      balances, weights, entries, oam);
	if (error != 0)
		return error;
	struct ifl_t *l2 = own != nullptr && own->ifl_encaps == 63 ? own : bundle;
	error = rt_msg_change_l2_nh(peer, proto, e->rewrite_len, e->rewrite, parent, l2, e->labels, e->nlabels, flag_lo,
	    flag_hi, n, entries, 0);
	// A failed second message after an add would leave the peer with half a next hop, so the
	// aggregate is deleted again. After a failed change the next hop existed before, and it is
	// left in place.
	if (error != 0 && add)
		rt_msg_delete_agg_nh(peer, parent->rnh_index, n, children);
	return error;
}

// Swaps slots i and j in the four parallel arrays at once. The three-byte keys are not included; a
// caller that has them also calls swap_key.
void exchange(struct rt_msg_nh_child *entries, uint32_t *children, uint16_t *weights, uint16_t *balances, uint32_t i,
    uint32_t j)
{
	struct rt_msg_nh_child t = entries[i];
	entries[i] = entries[j];
	entries[j] = t;
	uint32_t c = children[i];
	children[i] = children[j];
	children[j] = c;
	uint16_t w = weights[i];
	weights[i] = weights[j];
	weights[j] = w;
	uint16_t bl = balances[i];
	balances[i] = balances[j];
	balances[j] = bl;
}

void swap_key(uint8_t (*keys)[3], uint32_t i, uint32_t j)
{
	uint8_t t[3];
	memcpy(t, keys[i], 3);
	memcpy(keys[i], keys[j], 3);
	memcpy(keys[j], t, 3);
}

// True for aggregate units that are not container units. The container flavour is handed to the
// rt_pfe_nh_cont_ functions or skipped, because its next hops are kept differently.
bool bundle_unit(struct ifl_t *ifl) { return ifl != nullptr && is_aggregate_ifl(ifl) && !is_container_ifl(ifl); }

// The change bit handed to ifl_change after ifl_fwd_state has been written; writing the field
// alone does not queue an update.
constexpr uint32_t IFL_CHANGE_FWD_STATE = 2048;

// Products whose leaving members are told to stand by even with aggregate
// next hops.
bool standby_on_leave(void)
{
	const uint32_t p = qzv_product_type;
	return (p >= 80 && p <= 84) || (p >= 93 && p <= 95) || p == 108 || p == 134 || p == 135 ||
	    (p >= 162 && p <= 164) || p == 176;
}

} // namespace

// The platform gate for this half of the code. While it is false, parents are not prepared and
// members are steered through ifl_fwd_state instead, so both branches of its callers need care in
// a change.
bool rt_pfe_nh_agg_supported(void)
{
	return wpf != nullptr && wpf->props != nullptr && (wpf->props->flags[2] & 0x10) != 0;
}

int rt_pfe_agg_child_nh(const struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_output == rt_pfe_nh_agg_child_output ? 1 : 0;
}

// Returns the first record the client must have before this next hop, or null when nothing is
// outstanding. It stops at the first hit, so a caller learns of one dependency at a time.
struct rts_ifstate *rt_pfe_nh_agg_get_dependents(struct rnh_t *nh, struct rts_ifstate_client *client)
{
	auto dep = [client](void *r, int adds_only) {
		return r != nullptr ? rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(r), adds_only)
				    : nullptr;
	};
	struct ifl_t *unit = rt_pfe_nh_get_underlying_ifl(nh);
	if (unit != nullptr && is_container_ifl(unit))
		return rt_pfe_nh_cont_get_dependents(nh, client);
	// A child waits for its member link's family.
	if (struct agg_child *c = child_of(nh))
		return c->nh->rnh_iff != nullptr ? dep(c->nh->rnh_iff->iff_ifstate, 1) : nullptr;
	struct agg_bundle *b = bundle_unit(unit) ? if_pfe_agg_get_bundle(unit) : nullptr;
	if (b == nullptr)
		return nullptr;
	// With aggregate next hops, a member's family is waited for through the child, in the branch
	// above. Without them there are no children, so the families are checked directly in the loop.
	bool props = rt_pfe_nh_agg_supported();
	struct rts_ifstate *p;
	for (uint32_t i = 0; i < AGG_MAX_LINKS; i++) {
		struct ifl_t *m = b->link[i].ifl;
		if (m == nullptr)
			continue;
		if ((m->ifl_dev != nullptr && (p = dep(m->ifl_dev->ifd_ifstate, 0)) != nullptr) ||
		    (p = dep(m->ifl_ifstate, 0)) != nullptr ||
		    (!props && m->ifl_family != nullptr && (p = dep(m->ifl_family->iff_ifstate, 0)) != nullptr))
			return p;
	}
	// The parent's message names its children by index, so their records have to reach the client
	// first.
	struct nh_list_elem *e = rt_pfe_nh_get(b->agg, nh->rnh_index);
	for (struct agg_child *c = e != nullptr ? e->children : nullptr; c != nullptr; c = c->pnext)
		if ((p = dep(c->nh->rnh_ifstate, 1)) != nullptr)
			return p;
	return nullptr;
}

// Turns speeds into cumulative shares of 65535. Speeds 10, 10 and 40 total 60: the steps are
// 10922, 10922 and 43690, giving 10922, 21844 and 65534, and the last is then set to 65535. Each
// value is thus the upper end of that child's range.
void agg_compute_balances(const uint64_t *speeds, uint32_t n, uint16_t *balances)
{
	if (n == 0)
		return;
	uint64_t total = 0;
	for (uint32_t k = 0; k < n; k++)
		total += speeds[k];
	uint64_t run = 0;
	for (uint32_t k = 0; k < n; k++) {
		// Integer division rounds each step down, so the running sum cannot pass 65535. The 64-bit
		// product holds for speeds up to about 2.8e14. When every speed is 0 the division is
		// skipped and only the last entry is nonzero.
		if (total != 0)
			run += speeds[k] * 65535u / total;
		balances[k] = (uint16_t)run;
	}
	balances[n - 1] = 65535;
}

// Compares every speed with the first, which is enough to find a difference. Zero or one entry
// counts as equal.
int agg_is_unequal_speed(const uint64_t *speeds, uint32_t n)
{
	for (uint32_t k = 1; k < n; k++)
		if (speeds[k] != speeds[0])
			return 1;
	return 0;
}

void agg_sort_nh_info_by_link_index(struct rt_msg_nh_child *entries, uint32_t *children, uint16_t *weights,
    uint16_t *balances, uint32_t n, uint8_t (*keys)[3])
{
	if (n < 2)
		return;
	// An insertion sort by exchanges: after step i the first i + 1 slots are in order. For 3, 1, 2
	// it goes 1, 3, 2 and then 1, 2, 3. If no link numbers were filled in, every byte is 0 and
	// nothing moves.
	for (uint32_t i = 1; i < n; i++)
		for (uint32_t j = 0; j < i; j++)
			if (entries[i].b[0] < entries[j].b[0]) {
				exchange(entries, children, weights, balances, i, j);
				if (keys != nullptr)
					swap_key(keys, i, j);
			}
}

// Orders by the bytes of member_key from left to right: FPC, then PIC, then port. So 0/1/9 comes
// before 1/0/0. memcmp compares unsigned bytes, so port 200 sorts after port 100.
void agg_sort_nh_info_by_ifd_info(struct rt_msg_nh_child *entries, uint32_t *children, uint16_t *weights,
    uint16_t *balances, uint8_t (*keys)[3], uint32_t n)
{
	if (n < 2)
		return;
	for (uint32_t i = 1; i < n; i++)
		for (uint32_t j = 0; j < i; j++)
			if (memcmp(keys[i], keys[j], 3) < 0) {
				exchange(entries, children, weights, balances, i, j);
				swap_key(keys, i, j);
			}
}

// Moves the entries whose weight has a nonzero high byte behind the others, then replaces every
// high byte with the two group sizes. Weights 0x0101, 0x0001, 0x0002 become 0x0002, 0x0001,
// 0x0101; two in the first group and one in the second give 0x12, so the result is 0x1202, 0x1201,
// 0x1201.
void agg_sort_nh_and_rewrite_weight(struct rt_msg_nh_child *entries, uint32_t *children, uint16_t *weights,
    uint16_t *balances, uint32_t n)
{
	uint32_t back = n;
	for (uint32_t j = 0; j < back; j++) {
		if ((weights[j] >> 8) == 0)
			continue;
		// Skips entries at the end that already belong there. If that leaves nothing between j and
		// back, entry j is itself at the boundary and the partition is done.
		while (back > j + 1 && (weights[back - 1] >> 8) != 0)
			back--;
		if (back <= j + 1)
			break;
		back--;
		exchange(entries, children, weights, balances, j, back);
	}
	uint32_t node1 = 0;
	for (uint32_t k = 0; k < n; k++)
		if ((weights[k] >> 8) == 0)
			node1++;
	// More than 15 on a node spill into the other nibble, as engines expect.
	uint8_t high = (uint8_t)(node1 | (n - node1) << 4);
	for (uint32_t k = 0; k < n; k++) {
		weights[k] = (uint16_t)(high << 8 | (weights[k] & 0xff));
		entries[k].h0 = weights[k];
	}
}

// Prepares a parent: one element with a child on every member, or on a backup with the children
// the master named. Calling it again for a prepared parent does nothing. It returns 0 when the
// unit has no bundle record, and ENOMEM for any failure inside.
int rt_pfe_nh_agg_pre_add(struct rnh_t *parent, struct ifl_t *bundle)
{
	if (!rt_pfe_nh_agg_supported())
		return 0;
	struct agg_info *info = rt_pfe_nh_agg_info_alloc_and_set(bundle);
	if (info == nullptr)
		return if_pfe_agg_get_bundle(bundle) == nullptr ? 0 : ENOMEM;
	if (rt_pfe_nh_get(info, parent->rnh_index) != nullptr)
		return 0;
	auto *e = static_cast<struct nh_list_elem *>(malloc(sizeof(struct nh_list_elem), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (e == nullptr)
		return ENOMEM;
	e->parent = parent;
	int error = 0;
	// A backup engine takes the master's child indexes.
	if (rnh_is_replicated())
		error = take_rep_children(info, e);
	for (struct agg_ifl_elem *m = info->ifl_list; m != nullptr && error == 0 && !rnh_is_replicated(); m = m->next)
		error = make_child(e, m);
	if (error != 0) {
		while (e->children != nullptr)
			free_child(e->children, false);
		free(e, M_DEVBUF);
		return ENOMEM;
	}
	// Entered in the table last, so that a lookup does not find a parent whose children are still
	// being made and a failure has only local memory to give back.
	if (nh_insert(info, e) != 0) {
		while (e->children != nullptr)
			free_child(e->children, false);
		free(e, M_DEVBUF);
		return ENOMEM;
	}
	return 0;
}

// Drops the prepared element and its children. rt_pfe_nh_agg_pre_change uses it when the parent
// has stopped being unicast, since only unicast parents have children.
int rt_pfe_nh_agg_change(struct rnh_t *parent, struct ifl_t *bundle)
{
	struct agg_info *info = if_pfe_agg_get_info(bundle);
	if (info == nullptr)
		return EINVAL;
	struct nh_list_elem *e = rt_pfe_nh_get(info, parent->rnh_index);
	if (e != nullptr)
		elem_free(info, e);
	return 0;
}

// Brings the element in line with the parent's present type: unprepared and unicast prepares it,
// prepared but no longer unicast drops it. Otherwise it refreshes the children if report is set.
// Callers that pass 0 have changed the set of children, not their content, and queue the parent
// themselves.
int rt_pfe_nh_agg_pre_change(struct rnh_t *parent, struct ifl_t *bundle, int report)
{
	struct agg_info *info = if_pfe_agg_get_info(bundle);
	struct nh_list_elem *e = rt_pfe_nh_get(info, parent->rnh_index);
	if (e == nullptr)
		return parent->rnh_type == RNH_UNICAST ? rt_pfe_nh_agg_pre_add(parent, bundle) : 0;
	if (parent->rnh_type != RNH_UNICAST)
		return rt_pfe_nh_agg_change(parent, bundle);
	if (rnh_is_replicated())
		if (int error = take_rep_children(info, e); error != 0)
			return error;
	if (!report)
		return 0;
	// The parent's own change is being queued by the caller.
	for (struct agg_child *c = e->children; c != nullptr; c = c->pnext) {
		struct rnh_t *nh = c->nh;
		// Repeats the copies made in alloc_child, so a field added there probably belongs here
		// too. RNHF_AGG_CHILD must be put back because the parent's flags overwrite it.
		nh->rnh_iff = parent->rnh_iff;
		nh->rnh_rt = parent->rnh_rt;
		nh->rnh_addr = parent->rnh_addr;
		nh->rnh_type = parent->rnh_type;
		nh->rnh_af = parent->rnh_af;
		memcpy(nh + 1, rnh_get_tag(parent), RNH_TAG_SIZE);
		nh->rnh_flags = (uint16_t)(parent->rnh_flags | RNHF_AGG_CHILD);
		nh->rnh_fwd_flags = parent->rnh_fwd_flags;
		rnh_selective_change(nh, ifstate_all_clients_mask);
	}
	return 0;
}

// Runs before a next hop's record is queued: op 1 is an add, 2 a change, 3 a delete. Children
// return at once, since these operations are what creates and changes them.
int rt_pfe_nh_agg_ifstate_pre_op(int op, struct rnh_t *nh)
{
	if (!rt_pfe_nh_agg_supported() || rt_pfe_agg_child_nh(nh))
		return 0;
	struct ifl_t *bundle = rt_pfe_nh_get_underlying_ifl(nh);
	if (bundle == nullptr)
		return 0;
	if (is_container_ifl(bundle))
		return rt_pfe_nh_cont_ifstate_pre_op(op, nh);
	if (!is_aggregate_ifl(bundle))
		return 0;
	switch (op) {
	case 1:
		return nh->rnh_type == RNH_UNICAST ? rt_pfe_nh_agg_pre_add(nh, bundle) : 0;
	case 2:
		return rt_pfe_nh_agg_pre_change(nh, bundle, 1);
	// The element goes while the parent is still valid, because elem_free needs its index. Finding
	// no element is normal for a parent that was never prepared.
	case 3: {
		if (nh->rnh_type != RNH_UNICAST)
			return 0;
		struct agg_info *info = if_pfe_agg_get_info(bundle);
		if (info == nullptr) {
			log(LOG_ERR, "rt_pfe_nh_agg_pre_delete: No agg info for nh %u, ifl %u", nh->rnh_index,
			    bundle->ifl_index);
			return 0;
		}
		struct nh_list_elem *e = rt_pfe_nh_get(info, nh->rnh_index);
		if (e != nullptr)
			elem_free(info, e);
		return 0;
	}
	default:
		return 0;
	}
}

int rt_pfe_nh_agg_ifstate_ucast_add(struct pfe_peer_t *peer, uint8_t proto, uint8_t rewrite_len,
    const uint8_t *rewrite, struct rnh_t *parent, struct ifl_t *bundle, const struct rt_msg_nh_label *labels,
    uint8_t nlabels, uint32_t flag_lo, uint32_t flag_hi)
{
	return agg_send(true, peer, proto, rewrite_len, rewrite, parent, bundle, labels, nlabels, flag_lo, flag_hi);
}

int rt_pfe_nh_agg_ifstate_ucast_change(struct pfe_peer_t *peer, uint8_t proto, uint8_t rewrite_len,
    const uint8_t *rewrite, struct rnh_t *parent, struct ifl_t *bundle, const struct rt_msg_nh_label *labels,
    uint8_t nlabels, uint32_t flag_lo, uint32_t flag_hi)
{
	return agg_send(false, peer, proto, rewrite_len, rewrite, parent, bundle, labels, nlabels, flag_lo, flag_hi);
}

// Finds the member link a child goes out on and lends the parent's rewrite. The pointer leads into
// the parent's element, so it is good only until that element is freed. On null the two outputs
// are not written.
struct ifl_t *rt_pfe_get_cifl(const struct rnh_t *child, uint8_t *rewrite_len, const uint8_t **rewrite)
{
	struct agg_child *c = child_of(child);
	if (c == nullptr)
		return nullptr;
	*rewrite_len = c->owner->rewrite_len;
	*rewrite = c->owner->rewrite;
	return c->member->ifl;
}

// A member unit and its bundle unit share the unit number: unit 100 on a member device leads to
// unit 100 on that device's aggregate parent. Null when the device has no parent or the parent no
// such unit.
struct ifl_t *get_pifl_from_cifl(struct ifl_t *member)
{
	struct ifd_t *bd = member != nullptr && member->ifl_dev != nullptr ? member->ifl_dev->ifd_agg_parent : nullptr;
	return bd != nullptr ? ifl_find(bd, member->ifl_subunit) : nullptr;
}

namespace {

// An IRB next hop's layer-2 unit, when it is an aggregated-Ethernet one.
struct ifl_t *irb_agg_l2(const struct rnh_t *nh, bool *irb)
{
	*irb = false;
	struct ifl_t *own = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	if (own == nullptr || porttype_of(own) != 80 || nh->rnh_sec_ifl_index == 0)
		return nullptr;
	*irb = true;
	struct ifl_t *l2 = ifl_get_by_index(nh->rnh_sec_ifl_index);
	return l2 != nullptr && is_aggregate_ether_ifl(l2) ? l2 : nullptr;
}

} // namespace

// For an IRB next hop without an aggregated layer-2 unit this falls back to the next hop's own
// family, whereas rt_pfe_get_agg_pifl returns null in that case.
struct iff_t *rt_pfe_get_agg_piff(const struct rnh_t *nh)
{
	if (nh == nullptr)
		return nullptr;
	bool irb;
	struct ifl_t *l2 = irb_agg_l2(nh, &irb);
	if (l2 == nullptr)
		return nh->rnh_iff;
	// The layer-2 unit's family of the IRB's own kind, else its first.
	struct iff_t *f = nh->rnh_iff != nullptr ? iff_find(l2, nh->rnh_iff->iff_af) : nullptr;
	return f != nullptr ? f : l2->ifl_family;
}

struct ifl_t *rt_pfe_get_agg_pifl(const struct rnh_t *nh)
{
	if (nh == nullptr)
		return nullptr;
	bool irb;
	struct ifl_t *l2 = irb_agg_l2(nh, &irb);
	if (irb)
		return l2;
	return nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
}

struct ifl_t *rt_pfe_irb_cnh_get_agg_pifl(const struct rnh_t *child)
{
	// A child over an IRB unit records its member unit as its layer-2 unit.
	struct ifl_t *l2 = child != nullptr && child->rnh_sec_ifl_index != 0 ? ifl_get_by_index(child->rnh_sec_ifl_index)
									      : nullptr;
	if (l2 == nullptr)
		return nullptr;
	return is_aggregate_ifl(l2) ? l2 : get_pifl_from_cifl(l2);
}

struct iff_t *rt_pfe_nh_get_child_iff(const struct rnh_t *child)
{
	if (!rt_pfe_nh_agg_supported())
		return nullptr;
	struct agg_child *c = child_of(child);
	return c != nullptr && c->member->ifl != nullptr ? c->member->ifl->ifl_family : nullptr;
}

// Returns 1 for a unicast next hop over a bundle unit that has not been prepared yet, such as one
// that existed before the bundle had its information. A change then prepares it through
// rt_pfe_nh_agg_pre_change.
int rt_pfe_nh_agg_ucast_needs_change(struct ifl_t *ifl, const struct rnh_t *nh)
{
	if (ifl == nullptr || nh == nullptr || nh->rnh_type != RNH_UNICAST || !bundle_unit(ifl))
		return 0;
	struct agg_info *info = if_pfe_agg_get_info(ifl);
	return info == nullptr || rt_pfe_nh_get(info, nh->rnh_index) == nullptr ? 1 : 0;
}

int find_ifl_child_elem(uint32_t ifl_index)
{
	struct ifl_t *m = ifl_get_by_index(ifl_index);
	if (m == nullptr) {
		log(LOG_DEBUG, "%s: cifl for %d not found", "find_ifl_child_elem", (int)ifl_index);
		return 0;
	}
	if (m->ifl_family == nullptr) {
		log(LOG_DEBUG, "%s: ciff for %d not found", "find_ifl_child_elem", (int)ifl_index);
		return 0;
	}
	return rt_pfe_safe_to_add_nh(m->ifl_family, m);
}

// Returns 0 in two cases: the layer-2 unit has aggregate information but is not aggregated
// Ethernet, or the parent is prepared there with at least one child. Everything else returns 1.
int rt_pfe_agg_set_parent_nh2discard(struct rnh_t *parent)
{
	if (!rt_pfe_nh_agg_supported() || parent->rnh_iff == nullptr || parent->rnh_iff->iff_ifl == nullptr)
		return 1;
	struct ifl_t *ifl = parent->rnh_iff->iff_ifl;
	if (porttype_of(ifl) != 80 || parent->rnh_sec_ifl_index == 0)
		return 1;
	struct ifl_t *l2 = ifl_get_by_index(parent->rnh_sec_ifl_index);
	struct agg_info *info = l2 != nullptr ? if_pfe_agg_get_info(l2) : nullptr;
	if (info == nullptr)
		return 1;
	if (!is_aggregate_ether_ifl(l2))
		return 0;
	struct nh_list_elem *e = rt_pfe_nh_get(info, parent->rnh_index);
	return e != nullptr && e->children != nullptr ? 0 : 1;
}

// The caller's array must have room for AGG_NH_MAX_CHILDREN entries. The order is that of the
// parent's list, newest child first, not the sorted order that agg_send puts in its message.
uint32_t rt_pfe_nh_agg_children(struct rnh_t *parent, struct ifl_t *bundle, uint32_t *children)
{
	struct nh_list_elem *e = rt_pfe_nh_get(if_pfe_agg_get_info(bundle), parent->rnh_index);
	uint32_t n = 0;
	for (struct agg_child *c = e != nullptr ? e->children : nullptr; c != nullptr && n < AGG_NH_MAX_CHILDREN;
	     c = c->pnext)
		children[n++] = c->nh->rnh_index;
	return n;
}

// Whether a member may carry traffic, by family kind. Kind 45 looks at two bits of the device's
// flags; the next four kinds look at three bits in the device's and the unit's flags together.
// With just 0x8 set on the device, kind 45 passes and kind 52 does not.
int rt_pfe_safe_to_add_nh(struct iff_t *family, struct ifl_t *member)
{
	if (family == nullptr || member == nullptr)
		return 0;
	uint8_t af = family->iff_af;
	if (iff_af_is_container_link(af))
		return 1;
	const struct ifd_t *d = member->ifl_dev;
	uint32_t dflags = d != nullptr ? d->ifd_flags : 0;
	if (af == 45)
		return (dflags & 0x3) == 0 ? 1 : 0;   // no cluster-link states kept: an up member may carry
	if (af == 62 || af == 52 || af == 72 || af == 59)
		return ((dflags | member->ifl_flags) & 0xb) == 0 ? 1 : 0;
	return 0;
}

namespace {

// A backup joins a member it already holds again (children the master
// named since are made) on a bridge-family bundle of the platforms that
// ask it, and on a bundle with an IRB unit in its bridge domain.
bool rejoin_on_backup(struct ifl_t *bundle)
{
	if (!rnh_is_replicated())
		return false;
	const struct platform_props *pp = wpf != nullptr ? wpf->props : nullptr;
	if (iff_find(bundle, 50) != nullptr && pp != nullptr && (pp->flags[1] & 0x4) != 0)
		return true;
	return irb_l2ifl_has_irb_ifl(bundle);
}

} // namespace

// Joins a member: enters it in the bundle's list and gives each prepared parent a child on it.
// Returns 0 without joining when the unit is not a bundle unit, or when the member is missing or
// has one of the flag bits in 0x3 set.
int rt_pfe_nh_agg_add_ifl(struct ifl_t *bundle, struct ifl_t *member)
{
	if (is_container_ifl(bundle))
		return rt_pfe_nh_container_cifl_add(bundle, member);
	if (!rt_pfe_nh_agg_supported()) {
		// No aggregate next hops: the member forwards once it may carry
		// (no cluster links here to make it stand by).
		if (bundle_unit(bundle) && member != nullptr && member->ifl_family != nullptr &&
		    rt_pfe_safe_to_add_nh(member->ifl_family, member)) {
			member->ifl_fwd_state = IFL_FWD_FORWARDING;
			ifl_change(member, IFL_CHANGE_FWD_STATE);
		}
		return 0;
	}
	if (!bundle_unit(bundle))
		return 0;
	if (member == nullptr || (member->ifl_flags & 0x3) != 0)
		return 0;
	struct agg_info *info = rt_pfe_nh_agg_info_alloc_and_set(bundle);
	if (info == nullptr)
		return ENOMEM;
	struct agg_ifl_elem *m = member_elem(info, member);
	if (m != nullptr && !rejoin_on_backup(bundle))
		return 0;   // already in: no second child
	if (m == nullptr) {
		m = static_cast<struct agg_ifl_elem *>(malloc(sizeof(struct agg_ifl_elem), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (m == nullptr)
			return ENOMEM;
		m->ifl = member;
		// Walks to the first member with a higher unit index, so the list stays ascending. pp ends
		// at the link to rewrite and prev at the element before it.
		struct agg_ifl_elem **pp = &info->ifl_list, *prev = nullptr;
		while (*pp != nullptr && (*pp)->ifl->ifl_index < member->ifl_index) {
			prev = *pp;
			pp = &(*pp)->next;
		}
		m->next = *pp;
		m->prev = prev;
		if (*pp != nullptr)
			(*pp)->prev = m;
		*pp = m;
	}
	uint32_t key = 0;
	for (struct nh_list_elem *e = nh_first(info, &key); e != nullptr; e = nh_next(info, &key)) {
		if (has_child_on(e, m))
			continue;
		uint32_t index = rnh_is_replicated() ? rep_take(info, e->parent->rnh_index, member) : 0;
		// A backup must not choose an index of its own. The parent is skipped until the master
		// names a child for this member.
		if (rnh_is_replicated() && index == 0)
			continue;
		int error = make_child(e, m, index);
		if (error != 0) {
			// Nothing of the join stays: the parents already given a
			// child lose it again.
			member_unlink(info, m);
			// The member is already off the list, and refresh is false because the join is being
			// undone; each parent is still queued so that the engines see its earlier set of
			// children again.
			rt_pfe_nh_agg_nuke_ifl_nh(bundle, m, false);
			free(m, M_DEVBUF);
			return error;
		}
		// make_child has queued the child's record, so the parent's change that names it follows
		// behind.
		rt_pfe_nh_agg_pre_change(e->parent, bundle, 0);
		queue_parent(e->parent);
	}
	return 0;
}

namespace {

void refresh_parents(struct agg_info *info, struct ifl_t *bundle)
{
	uint32_t key = 0;
	for (struct nh_list_elem *e = nh_first(info, &key); e != nullptr; e = nh_next(info, &key)) {
		rt_pfe_nh_agg_pre_change(e->parent, bundle, 0);
		queue_parent(e->parent);
	}
}

} // namespace

// Takes a member out: its children are freed, and each parent is refreshed and queued without
// them. Where aggregate next hops are missing, or standby_on_leave lists the product, the member
// is also told to stand by.
int rt_pfe_nh_agg_remove_ifl(struct ifl_t *bundle, struct ifl_t *member)
{
	if (!bundle_unit(bundle) || member == nullptr)
		return 0;
	if (!rt_pfe_nh_agg_supported() || standby_on_leave()) {
		member->ifl_fwd_state = IFL_FWD_STANDBY;
		ifl_change(member, IFL_CHANGE_FWD_STATE);
	}
	if (!rt_pfe_nh_agg_supported())
		return 0;
	if (member->ifl_family != nullptr && iff_af_is_container_link(member->ifl_family->iff_af))
		return 0;
	struct agg_info *info = if_pfe_agg_get_info(bundle);
	if (info == nullptr)
		return 0;
	struct agg_ifl_elem *m = member_elem(info, member);
	if (m != nullptr) {
		// Unlinked first so that the parents' refresh cannot give it a new child; see
		// rt_pfe_nh_agg_nuke_ifl_nh.
		member_unlink(info, m);
		rt_pfe_nh_agg_nuke_ifl_nh(bundle, m, true);
		free(m, M_DEVBUF);
	}
	if (rnh_is_replicated()) {
		// What the master named for this member goes with it.
		for (struct agg_rep_child **pp = &info->reps; *pp != nullptr;)
			if ((*pp)->member == member->ifl_index)
				rt_pfe_rep_chnh_remove(pp);
			else
				pp = &(*pp)->next;
		if_pfe_agg_adjust_namelen(member, 0);
		return 0;
	}
	// A member that never got children and names no bundle any more: the
	// parents are refreshed all the same.
	if (m == nullptr && agg_get_bundle_name(member, nullptr) == nullptr && get_pifl_from_cifl(member) != nullptr)
		refresh_parents(info, bundle);
	return 0;
}

// The backup's join. It hands back the caller's value when there is nothing to do or the join
// worked, 1 for a container link, 0 when the master has yet to name a child on this member, and an
// error code if the join failed.
int rt_pfe_nh_agg_add_ifl_backup(struct ifl_t *member, int value)
{
	if (!rt_pfe_nh_agg_supported() || member == nullptr || member->ifl_dev == nullptr ||
	    member->ifl_dev->ifd_agg_parent == nullptr || member->ifl_family == nullptr)
		return value;
	if (int c = iff_af_is_container_link(member->ifl_family->iff_af) ? 1 : 0; c != 0)
		return c;
	struct ifl_t *bundle = get_pifl_from_cifl(member);
	if (bundle == nullptr || !rt_pfe_safe_to_add_nh(member->ifl_family, member))
		return value;
	struct agg_info *info = if_pfe_agg_get_info(bundle);
	// Parents exist and the master named no child on this member yet.
	if (info != nullptr && info->nh_count != 0 && rep_find(info, 0, member->ifl_index, 0) == nullptr)
		return 0;
	if (int error = rt_pfe_nh_agg_add_ifl(bundle, member); error != 0)
		return error;
	if_pfe_agg_adjust_namelen(member, 1);
	return value;
}

// Sets the forwarding state of the members that may carry. In a protected bundle, active members
// take value if its low bit is set and inactive ones take it only if it is IFL_FWD_STANDBY. In an
// unprotected bundle value is ignored, and members standing by go back to forwarding.
int rt_pfe_update_cifl(struct ifl_t *bundle, uint32_t value)
{
	struct agg_bundle *b = bundle_unit(bundle) ? if_pfe_agg_get_bundle(bundle) : nullptr;
	if (b == nullptr)
		return 0;
	struct ifd_t *bd = bundle->ifl_dev;
	for (uint32_t i = 0; i < AGG_MAX_LINKS; i++) {
		struct ifl_t *m = b->link[i].ifl;
		struct ifd_t *md = m != nullptr ? m->ifl_dev : nullptr;
		if (md == nullptr || (m->ifl_flags & 0x3) != 0 || (md->ifd_flags & 0x3) != 0)
			continue;
		struct ae_carry_state st = {};
		int error = ae_member_carry_state(bd, md, &st);
		// EINVAL ends the whole pass, while other errors skip this member. Members already moved
		// by then keep their new state.
		if (error == EINVAL)
			return error;
		if (error != 0) {
			// a member unit in the bundle always has its device's record
			log(LOG_ERR, "%s: %s: no member record for %s", "rt_pfe_update_cifl", bd->ifd_name, md->ifd_name);
			continue;
		}
		if (!st.may_carry) {
			if (st.bfd_down && mbfd_debug != 0)
				log(LOG_DEBUG, "%s: MBFD-AE(%s): bfd is down on %s", "rt_pfe_update_cifl", bd->ifd_name,
				    md->ifd_name);
			continue;
		}
		uint32_t to = m->ifl_fwd_state;
		if (st.protect) {
			if (!((st.active && (value & 1) != 0) || (value == IFL_FWD_STANDBY && !st.active)))
				continue;
			to = value;
		} else if (to == IFL_FWD_STANDBY) {
			to = IFL_FWD_FORWARDING;
		}
		// only a move is worth an update to the engines
		if (to == m->ifl_fwd_state)
			continue;
		m->ifl_fwd_state = to;
		ifl_change(m, IFL_CHANGE_FWD_STATE);
	}
	return 0;
}

int rt_pfe_agg_active_nh_update(struct ifl_t *bundle)
{
	if (!rt_pfe_nh_agg_supported()) {
		// One active member set: the active ones forward first, then the
		// others stand by.
		if (int error = rt_pfe_update_cifl(bundle, IFL_FWD_FORWARDING); error != 0)
			return error;
		return rt_pfe_update_cifl(bundle, IFL_FWD_STANDBY);
	}
	struct agg_info *info = if_pfe_agg_get_info(bundle);
	if (info == nullptr) {
		log(LOG_DEBUG, "%s: agg_info not setup nothing to update", "rt_pfe_agg_active_nh_update");
		return 0;
	}
	// With aggregate next hops the parents are sent again and the members' own forwarding state is
	// left alone.
	refresh_parents(info, bundle);
	return 0;
}

// A bundle unit's member links changed: what follows its membership (the
// associations counting its up links, the multicast next hops over it)
// hears of it.
int rt_pfe_nh_agg_membership_change(struct ifl_t *bundle, uint32_t a, uint32_t b)
{
	if (rt_pfe_nh_agg_supported() && is_container_ifl(bundle))
		return rt_pfe_nh_cont_membership_change(bundle, a, b);
	struct agg_info *info = nullptr;
	if (rt_pfe_nh_agg_supported()) {
		info = if_pfe_agg_get_info(bundle);
		if (info == nullptr) {
			log(LOG_ERR, "%s: Bad aggregate", "rt_pfe_nh_agg_membership_change");
			return 0;
		}
	}
	const struct platform_props *pp = wpf != nullptr ? wpf->props : nullptr;
	// Without aggregate next hops the report goes out only for aggregate units on platforms that
	// ask for it, and then with no multicast list, as info is still null.
	if (!rt_pfe_nh_agg_supported() && (!is_aggregate_ifl(bundle) || pp == nullptr || (pp->flags[7] & 0x80) == 0))
		return 0;
	return mnh_report_membership_change(bundle, info != nullptr ? &info->mnh : nullptr, (int)a, b);
}

int rt_pfe_agg_mnh_cleanup(struct ifl_t *bundle)
{
	if (!rt_pfe_nh_agg_supported())
		return 0;
	if (is_container_ifl(bundle))
		return rt_pfe_cont_mnh_cleanup(bundle);
	struct agg_info *info = if_pfe_agg_get_info(bundle);
	if (info == nullptr) {
		log(LOG_ERR, "%s: Bad aggregate", "rt_pfe_agg_mnh_cleanup");
		return 0;
	}
	mnh_ifl_cleanup(&info->mnh);
	return 0;
}

int rt_pfe_nh_agg_mnh_attach(struct ifl_t *bundle, void *arg, struct rnh_t *new_nh, struct rnh_t *old_nh)
{
	if (!rt_pfe_nh_agg_supported())
		return 0;
	if (is_container_ifl(bundle))
		return rt_pfe_nh_cont_mnh_attach(bundle, arg, new_nh, old_nh);
	// Makes the information if the bundle has none, because a multicast next hop may arrive before
	// the first unicast parent or member. Failure is logged and returned as 0.
	struct agg_info *info = rt_pfe_nh_agg_info_alloc_and_set(bundle);
	if (info == nullptr) {
		log(LOG_ERR, "%s: Bad aggregate", "rt_pfe_nh_agg_mnh_attach");
		return 0;
	}
	return mnh_attach(&info->mnh, bundle, new_nh, old_nh);
}

int rt_pfe_nh_agg_report_membership_change(struct ifl_t *bundle) { return rt_pfe_nh_agg_membership_change(bundle, 0, 1); }

int rt_pfe_nh_cont_membership_change(struct ifl_t *unit, uint32_t a, uint32_t b)
{
	struct cont_info *ci = cont_of(unit);
	if (ci == nullptr) {
		// the associations still count the unit's links
		if (unit != nullptr)
			ifl_assoc_member_change(unit);
		return 0;
	}
	return mnh_report_membership_change(unit, &ci->mnh, (int)a, b);
}

int rt_pfe_cont_mnh_cleanup(struct ifl_t *unit)
{
	struct cont_info *ci = cont_of(unit);
	if (ci != nullptr)
		mnh_ifl_cleanup(&ci->mnh);
	return 0;
}

int rt_pfe_nh_cont_mnh_attach(struct ifl_t *unit, void *, struct rnh_t *new_nh, struct rnh_t *old_nh)
{
	struct cont_info *ci = cont_of(unit);
	if (ci == nullptr)
		return 0;
	struct ifl_t *ae = ifl_get_aeifl(unit);
	// Registered against the aggregate unit when there is one above, although the list is kept in
	// the container information.
	return mnh_attach(&ci->mnh, ae != nullptr ? ae : unit, new_nh, old_nh);
}

int rt_pfe_nh_cont_report_membership_change(struct ifl_t *unit) { return rt_pfe_nh_cont_membership_change(unit, 0, 1); }

int rt_pfe_nh_agg_info_free(struct agg_info *info)
{
	if (info == nullptr)
		return 0;
	// No prepared parents means no children either, since each child belongs to a parent. That is
	// why the member elements below can be freed without looking at their lists.
	if (info->nh_count != 0)
		return EBUSY;
	if (info->nh_table != nullptr)
		itable32_destroy(info->nh_table);
	rt_pfe_clean_rep_cnh_list(&info->reps);
	while (info->ifl_list != nullptr) {
		struct agg_ifl_elem *m = info->ifl_list;
		member_unlink(info, m);
		free(m, M_DEVBUF);
	}
	// The multicast list head lies inside info, so it is emptied before info is freed. The
	// function gets the information and not the bundle, so the bundle's agg pointer is left as it
	// was.
	mnh_ifl_cleanup(&info->mnh);
	free(info, M_DEVBUF);
	return 0;
}

// Applies the master's message about one child. Op 1 names a child for a parent and member; other
// values take it away, either from the given parent or, when parent_index is 0, on behalf of a
// leaving member. With op 1 the member must not be null, as its index is the key.
int rt_pfe_nh_agg_rep_request(int op, uint32_t child, uint32_t parent_index, struct ifl_t *bundle,
    struct ifl_t *member)
{
	struct agg_info *info = rt_pfe_nh_agg_info_alloc_and_set(bundle);
	if (info == nullptr)
		return ENOMEM;
	if (op == 1) {
		log(LOG_DEBUG, "Child  NH %s cnhidx %d\n", "ADD", (int)child);
		// A second name for the same parent and member replaces the first, so repeated messages do
		// not pile up.
		if (struct agg_rep_child **pp = rep_find(info, parent_index, member->ifl_index, 0)) {
			(*pp)->child = child;
			return 0;
		}
		return rt_pfe_alloc_cnh_elem(info, member, child, parent_index) != nullptr ? 0 : ENOMEM;
	}
	if (parent_index != 0) {
		log(LOG_DEBUG, "Child  NH %s cnhidx %d\n", "DEL", (int)child);
		// The child may still be just a name, or may already have been made. The name is tried
		// first; if it is found, no real child with this index is looked for.
		if (struct agg_rep_child **pp = rep_find(info, parent_index, 0, child)) {
			rt_pfe_rep_chnh_remove(pp);
			return 0;
		}
		struct nh_list_elem *e = rt_pfe_nh_get(info, parent_index);
		for (struct agg_child *c = e != nullptr ? e->children : nullptr; c != nullptr; c = c->pnext)
			if (c->nh->rnh_index == child) {
				free_child(c, false);
				// The walk has to stop here, because c is freed and its pnext can no longer be
				// read.
				break;
			}
		// A parent the master left with no child is prepared afresh at
		// its next change.
		if (e != nullptr && e->children == nullptr && rep_find(info, parent_index, 0, 0) == nullptr)
			elem_free(info, e);
		return 0;
	}
	// A member leaves: its child of this index goes from its parent.
	if (struct agg_ifl_elem *m = member_elem(info, member)) {
		for (struct agg_child *c = m->children; c != nullptr; c = c->mnext)
			if (c->nh->rnh_index == child) {
				struct rnh_t *p = c->owner->parent;
				free_child(c, true);
				rt_pfe_nh_agg_pre_change(p, bundle, 0);
				queue_parent(p);
				break;
			}
		// The member stays listed while it still has children under other parents. The master
		// sends a message for each child, and the last one removes the element.
		if (m->children == nullptr) {
			member_unlink(info, m);
			free(m, M_DEVBUF);
		}
	}
	// Parent and member are wildcards, so every representative that holds this child index goes,
	// whichever parent it was named for.
	while (struct agg_rep_child **pp = rep_find(info, 0, 0, child))
		rt_pfe_rep_chnh_remove(pp);
	if_pfe_agg_adjust_namelen(member, 0);
	return 0;
}

SYSCTL_INT(_net, OID_AUTO, if_pfe_ae_use_agg_nh, CTLFLAG_RW, &use_agg_nh, 0, "Use AE nh code instead of CI nexthop");

// ---- The backup routing engine ----

// The backup engine learns which peers hold a member's family and a bundle
// unit from the records it replays, so that a switchover finds the same
// marks the engines were told.
int rt_pfe_agg_slave_update_iff(struct pfe_peer_t *peer, int op, struct iff_t *iff)
{
	if (iff == nullptr || !(op == 1 || (op == 2 && iff->iff_af == 72)))
		return 0;
	struct ifl_t *member = iff->iff_ifl;
	if (member == nullptr)
		return 0;
	// Starts out of range, so the check below also catches a link number that was never filled in.
	uint32_t link = AGG_MAX_LINKS;
	struct agg_bundle *b = if_pfe_agg_bundle_of_member(member, &link);
	int s = peer_index(peer);
	if (b == nullptr || link >= AGG_MAX_LINKS || s < 0)
		return ENOENT;
	if (agg_peer_set(&b->link[link].peers, (uint32_t)s) != 0)
		return ENOMEM;
	rt_pfe_mark_relayg_dep(&iff->iff_ifstate);
	return 0;
}

// The bundle's counterpart, matching the bit that rt_pfe_agg_join sets. Only op 1 counts, and a
// unit without a bundle record gives ENOENT.
int rt_pfe_agg_slave_update_ifl(struct pfe_peer_t *peer, int op, struct ifl_t *ifl)
{
	if (ifl == nullptr || op != 1)
		return 0;
	int s = peer_index(peer);
	if (s < 0)
		return ENOENT;
	// Only the bundle's flavour knows its record's size: the record is
	// found, never made here.
	struct agg_bundle *b = is_aggregate_ifl(ifl) ? if_pfe_agg_get_bundle(ifl) : nullptr;
	if (b == nullptr)
		return ENOENT;
	if (agg_peer_set(&b->peers, (uint32_t)s) != 0)
		return ENOMEM;
	rt_pfe_mark_relayg_dep(&ifl->ifl_ifstate);
	return 0;
}
