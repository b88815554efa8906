// Container next hops on a backup routing engine. The master sends each
// parent's child map (child index and member unit by link) inside the
// parent's next-hop messages; the backup keeps a map whose parent it has
// not made yet in a pending record, claims exactly those indexes when the
// parent is made, and rewrites an active map when the master's changes.
// Single children added or removed during an in-service upgrade come as
// aggregate requests. An inconsistency with the master is fatal here: the
// master is told first.
//
// Locks: Giant.
#include "sys/netpfe/rtdl/rt_pfe_nh_cont_backup.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/if_startup.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint8_t TRACK_PEND_FILLED = 0, TRACK_PEND_CHANGED = 3, TRACK_REMOVED = 4, TRACK_CHILD_REMOVED = 5,
		  TRACK_DELAYED_FREED = 8, TRACK_ADDED = 1, TRACK_CHANGED = 2;
constexpr uint16_t PORT_IRB = 80;

// Takes the index by value and passes its address, since the table is keyed by a pointer to it. A
// table that does not exist yet reads as "no record", so callers need no check of their own.
struct cont_nh_info *active_of(uint32_t index)
{
	return rnhconttable != nullptr ? static_cast<struct cont_nh_info *>(itable32_lookup(rnhconttable, &index))
				       : nullptr;
}

struct cont_nh_info *pending_of(uint32_t index)
{
	return rnh_cont_pend_table != nullptr
	    ? static_cast<struct cont_nh_info *>(itable32_lookup(rnh_cont_pend_table, &index))
	    : nullptr;
}

// Gives -1 for a missing record or one without a parent, which is common among pending records, so
// that the trace can tell "no parent" from a real type of 0.
int kind_of(const struct cont_nh_info *rec) { return rec != nullptr && rec->cont_rnh ? rec->cont_rnh->rnh_type : -1; }

// pending is 1 for an event on the waiting table and 0 for the active one. rec may be null: type
// and flags then fall back to -1 and 0.
void track(int pending, uint8_t event, uint32_t index, const struct cont_nh_info *rec, uint8_t flags)
{
	if (cont_nh_track_enabled)
		rt_pfe_nh_cont_track(pending, event, index, kind_of(rec),
		    rec != nullptr && rec->cont_rnh ? rec->cont_rnh->rnh_flags : 0, rec, nullptr, flags, 0, 0, 0, 0, 0);
}

uint16_t porttype(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_porttype : 0;
}

const char *dev_name(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE";
}

// An inconsistency between the master's state and this engine's.
[[noreturn]] void fatal(const char *text, uint32_t a, uint32_t b = 0)
{
	// The master has to be told before the panic, because nothing after it runs. The function name
	// is passed as the first argument, so each text must open with a %s, followed by one or two
	// %u.
	rt_pfe_nh_cont_tell_master();
	panic(text, "rt_pfe_nh_cont_backup", a, b);
}

// Empties slots from..63, returning the children when reserve is set.
void empty_from(struct cont_nh_info *rec, int from, int to, int reserve)
{
	// The end slot is exclusive and capped at AGG_MAX_LINKS, so from = 2 and to = 5 touches slots
	// 2, 3 and 4.
	for (int k = from; k < to && k < (int)AGG_MAX_LINKS; k++) {
		uint32_t c = rec->cni_vector[k];
		if (c == 0)
			continue;
		// Pending maps hold child numbers that were not claimed, so callers working on them pass
		// reserve 0. Returning such a child would release an index this record does not hold.
		if (reserve)
			rt_pfe_nh_nh_container_remove_cnh(c);
		rt_pfe_nh_reset_cni(rec, k);
	}
}

// Claims exactly the master's child for a parent, or dies telling the master.
void claim(struct rnh_t *parent, uint32_t parent_index, uint32_t child)
{
	uint32_t got = 0;
	// A parent not made yet owns the index through a stand-in.
	struct rnh_t stand_in;
	bzero(&stand_in, sizeof(stand_in));
	// Success with another index is as bad as a failure: the child numbers must match the master's
	// one for one, so got is compared as well.
	if (rt_pfe_nh_nh_container_alloc_cnh(parent != nullptr ? parent : &stand_in, child, &got) != 0 || got != child)
		fatal("%s(): logic fault: NH%u Child NH%u allocation error.\n", parent_index, child);
}

void announce(struct rnh_t *nh)
{
	if (nh != nullptr)
		rnh_selective_change(nh, ifstate_all_clients_mask);
}

void release_pending(struct cont_nh_info *rec, uint32_t index, uint32_t flags, uint32_t bucket)
{
	// The record leaves the table before it is freed, otherwise a later lookup of the index would
	// return freed memory. The caller must not use rec afterwards.
	rt_pfe_nh_remove_frm_cont_pend_table(rec, rec->cont_rnh, index, flags);
	rt_pfe_nh_cont_info_check_and_remove_refs(rec, bucket);
	free(rec, M_DEVBUF);
}

// The first container record of a bundle's list names its member order.
bool bundle_has_parents(const struct agg_bundle *b) { return b->cont.head != nullptr; }

// Puts the backup's members at the master's link positions.
void reorder_members(struct agg_bundle *b, const uint32_t *units, uint32_t count)
{
	// Example: the master lists units 7, 5 and this bundle has 5 at link 0 and 7 at link 1. Pass 0
	// finds 7 at link 1 and swaps the two; pass 1 finds 5 already in place and does nothing.
	for (uint32_t j = 0; j < count && j < AGG_MAX_LINKS - 1; j++) {
		// A zero unit is a link the master has no member on, so whatever sits there locally is
		// left alone.
		if (units[j] == 0 || (b->link[j].ifl != nullptr && b->link[j].ifl->ifl_index == units[j]))
			continue;
		uint32_t at = AGG_MAX_LINKS;
		for (uint32_t i = 0; i < AGG_MAX_LINKS; i++)
			if (b->link[i].ifl != nullptr && b->link[i].ifl->ifl_index == units[j])
				at = i;
		// The master names a member this bundle lacks. No order could then match the master's, so
		// this ends like the other inconsistencies.
		if (at == AGG_MAX_LINKS) {
			rt_pfe_nh_cont_tell_master();
			panic("%s:Can't find cifl %d in agg_bundle\n", "rnh_cont_request", (int)units[j]);
		}
		// Both units are remembered before the slots are overwritten, because the log lines below
		// still need their names.
		struct ifl_t *m = b->link[at].ifl;
		if (b->link[j].ifl != nullptr) {
			struct ifl_t *o = b->link[j].ifl;
			struct agg_member t = b->link[j];
			b->link[j] = b->link[at];
			b->link[at] = t;
			log(LOG_INFO, "CNH:%s:%s.%d idx %d and %s.%d idx %d are exchanged in gtab\n", "rnh_cont_request",
			    dev_name(m), (int)m->ifl_subunit, (int)j, dev_name(o), (int)o->ifl_subunit, (int)at);
		} else {
			// The target link is free, so this is a move. The old slot is cleared, or the same
			// member would stand at two links.
			b->link[j] = b->link[at];
			bzero(&b->link[at], sizeof(b->link[at]));
			log(LOG_INFO, "CNH:%s:%s.%d moved from idx %d to idx %d in gtab\n", "rnh_cont_request", dev_name(m),
			    (int)m->ifl_subunit, (int)at, (int)j);
		}
	}
}

// The unit a container request is about, with its layer-2 unit for an
// IRB parent: 2 with a log when it is not there, 0 with *unit null when
// the request is none of this code's.
int request_unit(uint32_t index, uint32_t unit_index, uint32_t l2unit, struct ifl_t **unit, bool *has_l2,
    bool *test_moves)
{
	*unit = nullptr;
	*has_l2 = *test_moves = false;
	// The unit may be replaced by the layer-2 unit in two ways: the first case sets has_l2, so
	// that the parent's second unit gets recorded, and the IRB case sets test_moves, so that a
	// change of unit or map is looked for.
	struct ifl_t *u = ifl_get_by_index(unit_index);
	if (u != nullptr && u->ifl_dev != nullptr && u->ifl_dev->ifd_media.ifm_type == 1 && l2unit != 0) {
		u = ifl_get_by_index(l2unit);
		*has_l2 = true;
	} else if (u != nullptr && porttype(u) == PORT_IRB) {
		// An IRB parent whose layer-2 unit is missing or is no container gives 0 with a null unit,
		// which rnh_cont_request returns as success without doing anything.
		struct ifl_t *l2 = ifl_get_by_index(l2unit);
		if (l2 == nullptr || !is_container_ifl(l2))
			return 0;
		u = l2;
		*test_moves = true;
	}
	if (u == nullptr) {
		log(LOG_ERR, "%s: cannot find container ifl %d for nh %d\n", "rnh_cont_request", (int)unit_index,
		    (int)index);
		return ENOENT;
	}
	if (is_lag_enhanced_ifl(u))
		return 0;
	*unit = u;
	return 0;
}

// The units of an aggregate request: the member, and the aggregate unit
// (the next hop's own when stacked, else the member's bundle unit); 0, or
// ENOENT logged under the caller's name.
int agg_request_units(const char *fn, int op, uint32_t nh_unit, uint32_t child_unit, struct ifl_t **member,
    struct ifl_t **agg)
{
	// Both checks panic instead of returning an error: a wrong engine role or an operation other
	// than 1 (add) and 3 (remove) means the caller itself is broken.
	if (!rnh_is_replicated())
		panic("%s: not on replicated RE\n", fn);
	if (op != 1 && op != 3)
		panic("%s: operation %d not supported on replicated RE\n", fn, op);
	if ((*member = ifl_get_by_index(child_unit)) == nullptr) {
		log(LOG_ERR, "%s: cannot find child ifl %d\n", fn, (int)child_unit);
		return ENOENT;
	}
	struct ifl_t *nhifl = ifl_get_by_index(nh_unit);
	if (nhifl == nullptr) {
		log(LOG_ERR, "%s: cannot find nh ifl %d\n", fn, (int)nh_unit);
		return ENOENT;
	}
	*agg = nhifl;
	// When the next hop's unit is not stacked, it does not name the aggregate, so the bundle is
	// found through the member. A member outside any bundle leaves *agg null and ends in ENOENT
	// below.
	if (!ifl_is_stacked(nhifl)) {
		uint32_t link;
		struct agg_bundle *of = if_pfe_agg_bundle_of_member(*member, &link);
		*agg = of != nullptr ? of->ifl : nullptr;
	}
	if (*agg == nullptr) {
		log(LOG_ERR, "%s: cannot find aggregate ifl for %d\n", fn, (int)child_unit);
		return ENOENT;
	}
	return 0;
}

} // namespace

void rt_pfe_nh_cont_tell_master(void)
{
	// The hook is filled in by cont_backup_init; before that the call does nothing, and a caller
	// about to panic still goes on to do so.
	if (rnh_nbr_hooks.re_msg_replication_info)
		rnh_nbr_hooks.re_msg_replication_info(1);
}

// ---- The map of a request ----

int rnh_cont_get_child_nh_tlv_info(const uint32_t **children, const uint32_t **units, uint32_t *count,
    const struct rnh_msg *info)
{
	*children = *units = nullptr;
	*count = 0;
	// The outputs are cleared first, so a caller that carries on after EINVAL sees null lists and
	// a count of 0. On success they point into the message itself and must not outlive it.
	if (info == nullptr)
		return EINVAL;
	const struct rnh_msg_item *c = rnh_msg_find(info, RNH_TLV_CONT_CNH);
	const struct rnh_msg_item *u = rnh_msg_find(info, RNH_TLV_CONT_CIFL);
	if (c == nullptr || u == nullptr || c->data == nullptr || u->data == nullptr)
		return EINVAL;
	// Two lists of one length, a link each: anything else is no map.
	if (c->len != u->len || c->len % 4 != 0 || c->len / 4 > AGG_MAX_LINKS) {
		// Example: lists of 12 and 12 bytes give 3 links; 12 and 8 bytes, or 10 and 10, end here.
		log(LOG_ERR, "%s(): logic fault: inconsistent number of child links %u %u\n",
		    "rnh_cont_get_child_nh_tlv_info", c->len / 4, u->len / 4);
		return EINVAL;
	}
	*children = static_cast<const uint32_t *>(c->data);
	*units = static_cast<const uint32_t *>(u->data);
	*count = c->len / 4;
	return 0;
}

// Returns the first position of the unit, or AGG_MAX_LINKS when it is absent or the list is null.
// For units 12, 0, 15, unit 15 gives 2 and unit 9 gives AGG_MAX_LINKS. Callers must test for that
// value before they index the child list with the result.
uint32_t rt_pfe_cont_nh_tlv_get_ciflidx(const uint32_t *units, uint32_t unit, uint32_t count)
{
	for (uint32_t i = 0; units != nullptr && i < count; i++)
		if (units[i] == unit)
			return i;
	return AGG_MAX_LINKS;
}

// ---- Pending records ----

int create_cont_nh_in_cont_pend_table(struct cont_nh_info **out, uint32_t index)
{
	*out = nullptr;
	// The table is made on first use, and tested again afterwards because making it can fail.
	if (rnh_cont_pend_table == nullptr)
		rnh_cont_pend_table_init();
	if (rnh_cont_pend_table == nullptr)
		return ENOMEM;
	// Zeroed memory is what makes the new record valid: no parent, and 0 in each slot, which means
	// "no child on this link". Callers first check that the index has no pending record, or drop
	// the old one.
	auto *rec = static_cast<struct cont_nh_info *>(malloc(sizeof(struct cont_nh_info), M_DEVBUF, M_WAITOK | M_ZERO));
	if (rec == nullptr)
		return ENOMEM;
	int error = itable32_insert(rnh_cont_pend_table, rec, &index);
	if (error != 0) {
		rt_pfe_nh_cont_info_check_and_remove_refs(rec, 4);
		free(rec, M_DEVBUF);
		return error;
	}
	cont_nh_stats.pend_created++;
	*out = rec;
	return 0;
}

// Takes the record out of the table but does not free it; the caller then frees it, hands it on or
// makes it active. An index that is not in the table is ignored and not counted. The next-hop
// argument is unused.
void rt_pfe_nh_remove_frm_cont_pend_table(struct cont_nh_info *rec, struct rnh_t *, uint32_t index, uint32_t flags)
{
	if (rec == nullptr && cont_nh_track_enabled)
		panic("Assertion %s failed!", "cont_nh_info != NULL");
	if (pending_of(index) == nullptr)
		return;
	itable32_remove(rnh_cont_pend_table, &index);
	cont_nh_stats.pend_removed++;
	track(1, TRACK_REMOVED, index, rec, (uint8_t)flags);
}

// The active counterpart: the record stays allocated and its children stay claimed.
// rt_pfe_nh_subs_cleanup_cont_info gives both back for a record that has left the table.
void rt_pfe_nh_remove_frm_cont_table(struct cont_nh_info *rec, uint32_t index, uint32_t flags)
{
	if (active_of(index) == nullptr)
		return;
	itable32_remove(rnhconttable, &index);
	cont_nh_stats.active_removed++;
	track(0, TRACK_REMOVED, index, rec, (uint8_t)flags);
}

struct cont_nh_info *rnh_cont_create_entry_in_cont_pend_table(struct rnh_t *parent, uint32_t index,
    const uint32_t *children, uint32_t count)
{
	if (children == nullptr || index == 0)
		panic("Assertion %s failed!", "rnh_cnh_indices != NULL && (nh_idx_t_getval (rnh_index) != 0)");
	struct cont_nh_info *rec = pending_of(index);
	if (rec != nullptr) {
		// A waiting map is patched in place with reserve 0, because its children are claimed when
		// the parent is made. The trace records a change only if a slot really differed.
		if (rnh_cont_discard_nh_update_child_nhs(index, rec, children, count, 0))
			track(1, TRACK_PEND_CHANGED, index, rec, 0);
		return rec;
	}
	if (create_cont_nh_in_cont_pend_table(&rec, index) != 0)
		fatal("%s(): logic fault: NH%u Can't create a new entry in rnh_cont_pend_table.\n", index);
	rec->cont_rnh = parent;
	// The position in the master's list is used directly as the slot, with no look at the bundle's
	// members. Zero entries are skipped, as the new record's slots are already 0.
	for (uint32_t i = 0; i < count && i < AGG_MAX_LINKS; i++)
		if (children[i] != 0)
			rt_pfe_nh_set_cni(rec, children[i], (int)i);
	track(1, TRACK_PEND_FILLED, index, rec, 0);
	return rec;
}

// Passes a waiting record to the caller, who owns it from here on and still has to claim its
// children. The parent is set before the removal so that the trace event can show its type and
// flags.
struct cont_nh_info *rt_pfe_nh_cont_take_pending(struct rnh_t *parent, uint32_t index)
{
	struct cont_nh_info *rec = pending_of(index);
	if (rec == nullptr)
		return nullptr;
	rec->cont_rnh = parent;
	rt_pfe_nh_remove_frm_cont_pend_table(rec, parent, index, 0);
	return rec;
}

// ---- Writing a map ----

int rnh_cont_update_child_nhs(struct agg_bundle *b, struct cont_nh_info *rec, const uint32_t *units,
    const uint32_t *children, uint32_t count, int reserve, int op)
{
	// The walk follows the local links and looks up each member's unit in the master's list, so
	// the map ends up in local link order. With units 21, 22, children 501, 502 and unit 22 on
	// local link 0, slot 0 gets 502. A null bundle changes nothing.
	bool rewriting = false;
	int changed = 0;
	for (uint32_t k = 0; b != nullptr && k < AGG_MAX_LINKS; k++) {
		struct ifl_t *m = b->link[k].ifl;
		if (m == nullptr)
			continue;
		uint32_t at = rt_pfe_cont_nh_tlv_get_ciflidx(units, m->ifl_index, count);
		if (at == AGG_MAX_LINKS) {
			log(LOG_ERR, "CNH %s:NOT received child NH for cifl %d %s.%d flag %x\n", "rnh_cont_update_child_nhs",
			    (int)m->ifl_index, dev_name(m), (int)m->ifl_subunit, m->ifl_flags);
			continue;
		}
		uint32_t want = children[at];
		// Operation 1 fills a fresh record: nothing is compared, emptied or claimed, and the
		// result stays 0.
		if (op == 1) {
			if (want != 0)
				rt_pfe_nh_set_cni(rec, want, (int)k);
			continue;
		}
		if (!rewriting) {
			// Matching slots before the first difference are kept with their claims, so an
			// unchanged map costs no allocator work and gives 0, which spares the caller an
			// announcement.
			if (rec->cni_vector[k] == want)
				continue;
			// The first difference: this link and every later one is redone.
			empty_from(rec, (int)k, (int)AGG_MAX_LINKS, reserve);
			// Emptying the rest first lets a child change links. Going from 501, 502, 503 to 501,
			// 503, 502, slot 1 differs; 502 and 503 are both given back before 503 is claimed for
			// slot 1 and 502 for slot 2.
			rewriting = true;
			changed = 1;
		}
		if (want == 0)
			continue;
		if (reserve)
			claim(rec->cont_rnh, rec->cont_rnh != nullptr ? rec->cont_rnh->rnh_index : 0, want);
		rt_pfe_nh_set_cni(rec, want, (int)k);
	}
	return changed;
}

int rnh_cont_discard_nh_update_child_nhs(uint32_t parent_index, struct cont_nh_info *rec, const uint32_t *children,
    uint32_t count, int reserve)
{
	// Unlike rnh_cont_update_child_nhs, this one compares slot by slot with the master's list and
	// needs neither a bundle nor units.
	if (rec == nullptr || children == nullptr || parent_index == 0)
		panic("Assertion %s failed!",
		    "cont_nh_info != NULL && new_cnh_indices != NULL && (nh_idx_t_getval (parent_nh_index) != 0)");
	if (count > AGG_MAX_LINKS)
		count = AGG_MAX_LINKS;
	uint32_t i = 0;
	while (i < count && rec->cni_vector[i] == children[i])
		i++;
	if (i == count)
		return 0;
	// Example with reserve set: 501, 502, 503 against a new list 501, 504, 0 stops at i = 1. 502
	// and 503 are given back, 504 is claimed for slot 1, and slot 2 stays empty.
	empty_from(rec, (int)i, (int)count, reserve);
	for (; i < count; i++) {
		if (children[i] == 0)
			continue;
		if (reserve)
			claim(rec->cont_rnh, parent_index, children[i]);
		rt_pfe_nh_set_cni(rec, children[i], (int)i);
	}
	return 1;
}

// ---- Requests ----

int rnh_cont_request(int op, uint32_t unit_index, uint32_t index, const struct rnh_msg *info, uint32_t l2unit)
{
	if (!rnh_is_replicated())
		panic("%s: not on replicated RE\n", "rnh_cont_request");
	// A delete drops just the waiting map. An active record is not touched here.
	if (op == 3) {
		if (struct cont_nh_info *p = pending_of(index))
			release_pending(p, index, 0, 6);
		return 0;
	}
	if (info == nullptr || info->nitems == 0)
		return 0;
	struct ifl_t *unit;
	bool has_l2, test_moves;
	if (int e = request_unit(index, unit_index, l2unit, &unit, &has_l2, &test_moves); e != 0 || unit == nullptr)
		return e;
	const uint32_t *children, *units;
	uint32_t count;
	// A message without a unit list is accepted and ignored, whereas one with units but no usable
	// child list is an error.
	if (rnh_msg_find(info, RNH_TLV_CONT_CIFL) == nullptr)
		return 0;
	if (rnh_cont_get_child_nh_tlv_info(&children, &units, &count, info) != 0)
		return EINVAL;
	struct cont_nh_info *act = active_of(index);
	uint32_t moves = 0;
	// Moves are looked for only on a change to an active IRB parent. A different layer-2 unit is
	// decisive by itself; the maps are compared only when the unit is the same or the record has
	// no parent.
	if (test_moves && op == 2 && l2unit != 0 && act != nullptr) {
		struct rnh_t *p = act->cont_rnh;
		if (p != nullptr && p->rnh_sec_ifl_index != l2unit)
			moves |= CONT_MOVE_OTHER_UNIT;
		else if (rnh_cont_irb_check_mac_move(l2unit, units, children, act, count))
			moves |= CONT_MOVE_MAP_CHANGED;
	}
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr)
		return EINVAL;
	if (op != 1 && op != 2)
		return EOPNOTSUPP;
	// An add without an active record starts from a new pending record. An older one for the same
	// index is dropped, not merged, so none of its children can linger.
	if (op == 1 && act == nullptr) {
		if (struct cont_nh_info *old = pending_of(index))
			release_pending(old, index, moves, 6);
		struct cont_nh_info *rec;
		if (int e = create_cont_nh_in_cont_pend_table(&rec, index); e != 0)
			return e;
		if (has_l2) {
			if (rec->cont_rnh == nullptr)
				rec->cont_rnh = rnh_lookup_check(index);
			if (rec->cont_rnh != nullptr)
				rec->cont_rnh->rnh_sec_ifl_index = l2unit;
		}
		// Members may be moved only while the bundle has no container records. Their maps are
		// indexed by link, so moving a member under an existing map would pair it with another
		// member's child.
		if (!bundle_has_parents(b))
			reorder_members(b, units, count);
		rnh_cont_update_child_nhs(b, rec, units, children, count, 0, 1);
		track(1, TRACK_PEND_FILLED, index, rec, 0);
		return 0;
	}
	// An add for an index that is already active comes here too and is handled as a change. The
	// children are claimed at once, since the parent exists.
	if (act != nullptr && moves == 0) {
		if (rnh_cont_update_child_nhs(b, act, units, children, count, 1, 2)) {
			struct rnh_t *nh = rnh_lookup_check(index);
			if (nh != nullptr && nh != act->cont_rnh) {
				rt_pfe_nh_cont_tell_master();
				panic("%s(): NH%u cont_nh_info->cont_rnh != rnh.\n", "rnh_cont_request", index);
			}
			announce(nh);
		}
		track(0, TRACK_CHANGED, index, act, 0);
		return 0;
	}
	// No active record yet, or an IRB parent that moved: the map waits.
	struct cont_nh_info *rec = pending_of(index);
	// A waiting record is reused but emptied from slot 0, without returning children, as none were
	// claimed. After a move the active record stays as well; the two together are what
	// rnh_cont_is_mac_move_detected looks for.
	if (rec != nullptr) {
		empty_from(rec, 0, (int)AGG_MAX_LINKS, 0);
		rec->pending = 0;
		rec->flags = 0;
	} else if (int e = create_cont_nh_in_cont_pend_table(&rec, index); e != 0) {
		return e;
	}
	rnh_cont_update_child_nhs(b, rec, units, children, count, 0, 2);
	track(1, TRACK_PEND_FILLED, index, rec, (uint8_t)moves);
	return 0;
}

int rnh_cont_discard_nh_chg(uint32_t index, const struct rnh_msg *info, int announce_change)
{
	const uint32_t *children, *units;
	uint32_t count;
	// A missing or malformed map is not an error here: an active record is then left as it is, and
	// a waiting one can still be made active.
	bool have = rnh_cont_get_child_nh_tlv_info(&children, &units, &count, info) == 0;
	struct rnh_t *nh = rnh_lookup_check(index);
	struct cont_nh_info *act = active_of(index);
	int changed = 0;
	if (act != nullptr) {
		// An active record implies that its next hop exists, that it points to that same next hop,
		// and that nothing waits under the same index. Each is checked before the map is changed.
		if (nh == nullptr)
			fatal("%s(): logic fault: NH%u does not exist while cont_nh_info exists.\n", index);
		if (act->cont_rnh != nh)
			fatal("%s(): logic fault: NH%u cont_nh_info->cont_rnh != rnh.\n", index);
		if (pending_of(index) != nullptr)
			fatal("%s(): logic fault: NH%u Entry exists in rnh_cont_pend_table.\n", index);
		if (!have)
			return 0;
		changed = rnh_cont_discard_nh_update_child_nhs(index, act, children, count, 1);
		if (!changed)
			return 0;
	} else {
		if (nh == nullptr)
			fatal("%s(): logic fault: NH%u does not exist.\n", index);
		// With a map in the message, the waiting record is made or updated first; without one,
		// whatever already waits is used. A new record gets a null parent, which the assertion
		// below relies on.
		struct cont_nh_info *rec = have ? rnh_cont_create_entry_in_cont_pend_table(nullptr, index, children, count)
						: pending_of(index);
		if (rec == nullptr)
			return 0;
		// The record leaves the pending table before it enters the active one, so the index is not
		// found in both.
		rt_pfe_nh_remove_frm_cont_pend_table(rec, nh, index, 0);
		if (rec->cont_rnh != nullptr)
			panic("Assertion %s failed!", "cont_nh_info->cont_rnh == NULL");
		rec->cont_rnh = nh;
		if (itable32_insert(rnhconttable, rec, &index) != 0)
			fatal("%s(): logic fault: Can't insert an entry of NH%u to rnhconttable\n", index);
		cont_nh_stats.active_inserted++;
		// The map held bare numbers until now; this is where the children are claimed for the real
		// next hop.
		for (int k = 0; k < (int)AGG_MAX_LINKS; k++)
			if (rec->cni_vector[k] != 0)
				claim(nh, index, rec->cni_vector[k]);
		nh->rnh_flags |= RNHF_CONT_CHILDREN;
		changed = 1;
		act = rec;
	}
	if (changed && announce_change)
		announce(nh);
	track(0, TRACK_ADDED, index, act, 0);
	return 0;
}

int rnh_cont_discard_nh_request(int op, uint32_t index, const struct rnh_msg *info, int announce_change)
{
	if (use_agg_nh != 0 || !rnh_is_replicated())
		return 0;
	struct rnh_t *nh = rnh_lookup_check(index);
	if (nh != nullptr && nh->rnh_iff != nullptr && is_lag_enhanced_ifl(nh->rnh_iff->iff_ifl))
		return 0;
	switch (op) {
	case 2:
		return rnh_cont_discard_nh_chg(index, info, announce_change);
	case 3:
		if (index == 0)
			panic("Assertion %s failed!", "nh_idx_t_getval (rnh_index) != 0");
		if (struct cont_nh_info *p = pending_of(index))
			release_pending(p, index, 0, 6);
		return 0;
	case 1: {
		const uint32_t *children, *units;
		uint32_t count;
		// An add for an active index is treated as a change. Afterwards the pending table is
		// checked again, since one index in both tables would leave two competing maps.
		if (active_of(index) != nullptr) {
			if (nh == nullptr)
				fatal("%s(): logic fault: NH%u does not exist while cont_nh_info exists.\n", index);
			int e = rnh_cont_discard_nh_chg(index, info, announce_change);
			if (pending_of(index) != nullptr)
				fatal("%s(): logic fault: NH%u Two entries exist in both rnhconttable and rnh_cont_pend_table.\n",
				    index);
			return e;
		}
		// The parent has been made and its map is waiting, so the add completes it: the change
		// path merges the message's map and makes the record active.
		if (nh != nullptr && pending_of(index) != nullptr)
			return rnh_cont_discard_nh_chg(index, info, announce_change);
		if (rnh_cont_get_child_nh_tlv_info(&children, &units, &count, info) != 0)
			return 0;
		rnh_cont_create_entry_in_cont_pend_table(nullptr, index, children, count);
		// With the parent present and an announcement wanted, the record just stored is made
		// active at once. The change path applies the same list again, finds no difference and
		// goes on. Otherwise the map stays pending.
		if (nh != nullptr && announce_change)
			return rnh_cont_discard_nh_chg(index, info, announce_change);
		return 0;
	}
	default:
		return 0;
	}
}

int cont_rnhagg_request(int op, uint32_t child, uint32_t parent_index, uint32_t nh_unit, uint32_t child_unit)
{
	struct ifl_t *member, *agg;
	if (int e = agg_request_units("cont_rnhagg_request", op, nh_unit, child_unit, &member, &agg); e != 0)
		return e;
	struct ifd_t *d = ifl_get_phy_ifd(agg);
	uint16_t pt = d != nullptr ? d->ifd_media.ifm_porttype : 0;
	bool ae = (pt == 29 || pt == 187 || pt == 104 || pt == 162) && use_agg_nh == 0;
	bool cont = d != nullptr && is_container_ifd(d) && (d->ifd_agg_opts & IFD_AGG_KIND_MASK) != 0;
	if (!rts_in_issu_window() || !(ae || cont))
		return EOPNOTSUPP;
	struct agg_bundle *b = if_pfe_agg_get_bundle(agg);
	if (b == nullptr)
		return EINVAL;
	// An add goes to the active record if there is one, else to the waiting one, made here if
	// needed. Only the active case claims the child and announces the parent.
	if (op == 1) {
		struct cont_nh_info *rec = active_of(parent_index);
		bool pending = rec == nullptr;
		if (pending && (rec = pending_of(parent_index)) == nullptr)
			if (int e = create_cont_nh_in_cont_pend_table(&rec, parent_index); e != 0)
				return e;
		uint32_t at = agg_get_ifl_link_index(agg, member);
		if (at >= AGG_MAX_LINKS)
			return ENOENT;
		if (!pending)
			claim(rec->cont_rnh, parent_index, child);
		rt_pfe_nh_set_cni(rec, child, (int)at);
		track(pending, pending ? TRACK_PEND_FILLED : TRACK_PEND_CHANGED, parent_index, rec, 0);
		if (!pending)
			announce(rec->cont_rnh);
		return 0;
	}
	// A removal is carried out only with parent index 0, where the child alone identifies what to
	// remove.
	if (parent_index != 0)
		return 0;
	// A child leaves wherever it is: the bundle's parents, then the waiting maps.
	struct cont_nh_info *hit = nullptr;
	int slot = -1;
	uint32_t hit_index = 0;
	for (struct cont_nh_info *r = b->cont.head; r != nullptr && hit == nullptr; r = r->next)
		for (int k = 0; k < (int)AGG_MAX_LINKS && hit == nullptr; k++)
			if (r->cni_vector[k] == child) {
				hit = r;
				slot = k;
				hit_index = r->cont_rnh != nullptr ? r->cont_rnh->rnh_index : 0;
			}
	// idx is also the cursor of the walk, and the loop steps it once more after a match before it
	// tests hit. The matching index is therefore copied to hit_index inside the body.
	uint32_t idx = 0;
	for (void *e = rnh_cont_pend_table != nullptr ? itable32_getnext(rnh_cont_pend_table, nullptr, &idx, ITABLE_MASK_ALL)
						     : nullptr;
	     e != nullptr && hit == nullptr; e = itable32_getnext(rnh_cont_pend_table, &idx, &idx, ITABLE_MASK_ALL)) {
		auto *r = static_cast<struct cont_nh_info *>(e);
		for (int k = 0; k < (int)AGG_MAX_LINKS && hit == nullptr; k++)
			if (r->cni_vector[k] == child) {
				hit = r;
				slot = k;
				hit_index = idx;
			}
	}
	if (hit == nullptr)
		return 0;
	// Traced before the slot is reset, so the event still sees the map with the child in it. A
	// record without an owner is reported as pending.
	track(hit->owner == nullptr, TRACK_CHILD_REMOVED, hit_index, hit, 0);
	// Only an active record's children were claimed.
	if (hit->owner != nullptr || active_of(hit_index) == hit)
		rt_pfe_nh_nh_container_remove_cnh(child);
	rt_pfe_nh_reset_cni(hit, slot);
	if (hit->cont_rnh == nullptr)
		log(LOG_ERR, "%s: cannot find aggregate NH for child nh idx %u\n", "rt_pfe_nh_cont_remove_cnh_idx_backup",
		    child);
	else
		announce(hit->cont_rnh);
	return 0;
}

// ---- Aggregate requests of the master ----

int rnhagg_request(int op, uint32_t child, uint32_t parent_index, uint32_t nh_unit, uint32_t child_unit)
{
	if (!rt_pfe_nh_agg_supported())
		return 0;
	struct ifl_t *member, *agg;
	if (int e = agg_request_units("rnhagg_request", op, nh_unit, child_unit, &member, &agg); e != 0)
		return e;
	struct agg_bundle *b = if_pfe_agg_get_bundle(agg);
	if (b == nullptr)
		return EINVAL;
	struct ifd_t *d = ifl_get_phy_ifd(b->ifl);
	uint16_t pt = d != nullptr ? d->ifd_media.ifm_porttype : 0;
	bool ae = (pt == 187 || pt == 29 || pt == 104 || pt == 162) && use_agg_nh == 0;
	bool balanced = (b->lb_flags & 0x10) != 0 && (b->lb_mode & 0x3) != 0;
	// During the upgrade window, bundles of these kinds keep their children in container maps, so
	// the request goes there with its original arguments and the units are looked up again. Other
	// requests go to the plain aggregate code.
	if (rts_in_issu_window() && (ae || balanced))
		return cont_rnhagg_request(op, child, parent_index, nh_unit, child_unit);
	return rt_pfe_nh_agg_rep_request(op, child, parent_index, agg, member);
}

// ---- IRB parents whose layer-2 unit moves ----

int rnh_cont_irb_check_mac_move(uint32_t l2unit, const uint32_t *units, const uint32_t *children,
    const struct cont_nh_info *rec, uint32_t count)
{
	// Looks for a filled slot whose member now has another child in the master's list. With 501 in
	// slot 0, a listed 601 or 0 counts as a move; an empty slot or a member missing from the list
	// does not.
	struct ifl_t *l2 = ifl_get_by_index(l2unit);
	struct agg_bundle *b = l2 != nullptr ? if_pfe_agg_get_bundle(l2) : nullptr;
	for (uint32_t k = 0; b != nullptr && rec != nullptr && k < AGG_MAX_LINKS; k++) {
		struct ifl_t *m = b->link[k].ifl;
		if (m == nullptr || rec->cni_vector[k] == 0)
			continue;
		uint32_t at = rt_pfe_cont_nh_tlv_get_ciflidx(units, m->ifl_index, count);
		if (at != AGG_MAX_LINKS && children[at] != rec->cni_vector[k])
			return 1;
	}
	return 0;
}

int rnh_cont_is_mac_move_detected(uint32_t l2unit, uint32_t index)
{
	if (!rnh_is_replicated())
		return 0;
	struct ifl_t *l2 = ifl_get_by_index(l2unit);
	if (l2 == nullptr || !is_aggregate_ether_ifl(l2) || is_lag_enhanced_ifl(l2))
		return 0;
	// Both records exist at once when rnh_cont_request has parked a new map beside the active one.
	return active_of(index) != nullptr && pending_of(index) != nullptr;
}

// Detaches the active record of a parent that moves and returns it, or null if none was taken. The
// caller then owns it, with its children still claimed. The reasons for the move are added to
// *flags.
struct cont_nh_info *rnh_cont_rep_process_mac_move(uint32_t new_l2unit, uint32_t old_l2unit, uint32_t index,
    uint32_t *flags)
{
	struct cont_nh_info *removed = nullptr;
	auto take_active = [&] {
		struct cont_nh_info *a = active_of(index);
		if (a == nullptr)
			return;
		// Clearing the flag on the parent goes with the removal: the next hop must not claim to
		// have container children once its record is out of the table.
		rt_pfe_nh_remove_frm_cont_table(a, index, *flags);
		if (a->cont_rnh != nullptr)
			a->cont_rnh->rnh_flags &= (uint16_t)~RNHF_CONT_CHILDREN;
		removed = a;
	};
	bool skip_first = false;
	if (new_l2unit != old_l2unit) {
		*flags |= CONT_MOVE_OTHER_UNIT;
	} else {
		if (!rnh_is_replicated() || new_l2unit == 0)
			return nullptr;
		// For an unchanged unit, a waiting map beside the active one is the sign of a move.
		// Without it the active record is kept for now, and falls below only if the new unit is no
		// container.
		if (rnh_cont_is_mac_move_detected(new_l2unit, index))
			*flags |= CONT_MOVE_MAP_CHANGED;
		else
			skip_first = true;
	}
	if (!skip_first)
		take_active();
	struct ifl_t *nl2 = ifl_get_by_index(new_l2unit);
	// The new unit still uses container children, so a waiting map is left in its table for the
	// parent to take up.
	if (nl2 != nullptr && is_container_ifl(nl2))
		return removed;
	// The parent no longer has a container under it: the active record goes even if no move was
	// detected, and so does any waiting map.
	if (removed == nullptr)
		take_active();
	if (struct cont_nh_info *p = pending_of(index)) {
		if (!rnh_is_replicated())
			panic("%s: A valid entry for NH%u cannot exist in the rnh_cont_pend_table on the master RE \n",
			    "rnh_cont_rep_process_mac_move", index);
		release_pending(p, index, *flags, 5);
	}
	return removed;
}

// Final disposal of a record that has already left the active table, such as one returned by
// rnh_cont_rep_process_mac_move. Its children are returned first, because the map is the list of
// what was claimed. The record is freed here.
void rt_pfe_nh_subs_cleanup_cont_info(struct cont_nh_info *rec)
{
	if (rec == nullptr)
		panic("Assertion %s failed!", "cont_nh_info != NULL");
	uint32_t freed = 0;
	for (int k = 0; k < (int)AGG_MAX_LINKS; k++) {
		if (rec->cni_vector[k] == 0)
			continue;
		rt_pfe_nh_nh_container_remove_cnh(rec->cni_vector[k]);
		rec->cni_vector[k] = 0;
		freed++;
	}
	cont_nh_stats.cnh_freed_delayed += freed;
	// The parent is still read for its index, so it must outlive this call unless cont_rnh is
	// null.
	track(0, TRACK_DELAYED_FREED, rec->cont_rnh != nullptr ? rec->cont_rnh->rnh_index : 0, rec, 0);
	rt_pfe_nh_cont_info_check_and_remove_refs(rec, 2);
	free(rec, M_DEVBUF);
}

namespace {

int cont_request_hook(int op, uint32_t ifl, uint32_t index, const struct rnh_msg *msg, uint32_t sec_ifl)
{
	return rnh_cont_request(op, ifl, index, msg, sec_ifl);
}

// Connects this code to the generic next-hop layer, whose requests arrive through these hooks. The
// last hook is a small wrapper that drops the result of re_msg_replication_info.
void cont_backup_init(void *)
{
	rnh_kind_hooks.rnh_cont_request = cont_request_hook;
	rnh_kind_hooks.rnh_cont_discard_nh_request = rnh_cont_discard_nh_request;
	rnh_kind_hooks.rnhagg_request = rnhagg_request;
	rnh_nbr_hooks.re_msg_replication_info = [](int reason) { (void)re_msg_replication_info(reason); };
}

} // namespace

// Runs once at boot, with SI_ORDER_ANY placing it at the end of its subsystem's initializers.
SYSINIT(rt_pfe_nh_cont_backup, SI_SUB_PSEUDO, SI_ORDER_ANY, cont_backup_init, nullptr);
