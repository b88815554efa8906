// Container next hops: per parent next hop on a container unit, the map
// from member link to child next-hop index; the children's reservation and
// release; member links joining (held back until the engines acknowledged
// every parent with a child on them) and leaving (children released only
// once the leave is delivered); and the child entries of the parents'
// messages.
//
// Locks: Giant (routing-socket requests, interface requests and the
// peers' delivery all hold it); the bundle lists also under ci_lock.
#include "sys/netpfe/rtdl/rt_pfe.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/if_startup.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_assoc.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_rlt.h"
#include "sys/netpfe/rtdl/rt_pfe_nh_cont_backup.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_ack.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/backtrace.h"
#include "sys/sys/time.h"

// Keeps one record per parent next hop and reaches it two ways: through rnhconttable by the
// parent's index, and through the list of records on the bundle, which the member-link code walks.
// The pre-operation of an add or change makes the record and reserves its children; the delete
// pre-operation only takes it off the bundle's list, and the record with its children goes when
// the next hop's own record is released. A joining member sets a pending bit in each parent given
// a child, and acknowledgements clear those bits and count the member down to ready. A leaving
// member or a detached family has its children moved out of the records into a separate array
// first and released in a later call.
struct cont_nh_stats cont_nh_stats;                                // Giant
// Counts unlinkings of records from a bundle's list by the place that did them. The buckets used
// here are 0 (before the insertion in pre-add), 1 (failed pre-add), 3 (record freed) and 8
// (rt_pfe_nh_cont_remove).
uint32_t rt_pfe_nh_cmnh_cleanups[MAX_AE_NH_CLEANUP_ENTRIES];       // Giant
// Finds a record by its parent's next-hop index. A record can still be found here after it has
// left its bundle's list, and this is how the children of a deleted parent are found for release.
struct itable32 *rnhconttable;                                     // Giant

namespace {

// Ends the list of children collected when a link leaves, so that the list travels without a
// length. Zero cannot end it, since zero stands for an empty slot and is refused inside the list.
constexpr uint32_t CNH_LIST_END = 0xffffffff;
constexpr uint8_t RNH_KIND_CONTAINER = 8, RNH_KIND_DEFER = 6, RNH_KIND_ONE = 1;

struct ifl_t *unit_of(const struct rnh_t *nh) { return rt_pfe_nh_get_underlying_ifl(nh); }

// Shared early exit: true tells the caller to leave the unit alone, because units of this sort get
// no child handling from the entry points that ask here. The name of the caller goes into the
// debug log.
bool lag_enhanced(struct ifl_t *unit, const char *fn)
{
	if (!is_lag_enhanced_ifl(unit))
		return false;
	log(LOG_DEBUG, "lag enhanced: %s %s return\n", fn,
	    unit->ifl_dev != nullptr ? unit->ifl_dev->ifd_name : "");
	return true;
}

// Makes the table on first need. A failed creation leaves the pointer null, so the next call tries
// again, and callers see either false or a usable table.
bool table_ready(void)
{
	if (rnhconttable != nullptr)
		return true;
	struct itable_params p;
	bzero(&p, sizeof(p));
	rnhconttable = itable32_create(&p);
	return rnhconttable != nullptr;
}

// Null means either no record for this index or no table; callers treat both as a parent without
// children.
struct cont_nh_info *active_of(uint32_t index)
{
	return table_ready() ? static_cast<struct cont_nh_info *>(itable32_lookup(rnhconttable, &index)) : nullptr;
}

// Takes out the table entry alone. The record, its children and its place on the bundle's list are
// the caller's to deal with.
void table_remove(uint32_t index)
{
	itable32_remove(rnhconttable, &index);
	cont_nh_stats.active_removed++;
}

// For paths where the bundle is already known to exist, so missing container information is a
// broken invariant and panics. The delete pre-operation asks if_pfe_lag_get_cont_info directly
// instead and answers EINVAL.
struct cont_info *cont_info_of(struct ifl_t *unit)
{
	struct cont_info *ci = if_pfe_lag_get_cont_info(unit);
	if (ci == nullptr)
		panic("Assertion %s failed!", "cont_info != NULL");
	return ci;
}

void record_release(struct cont_nh_info *rec)
{
	// The unlinking must come before the free: the bundle's list would otherwise go on pointing at
	// freed memory.
	rt_pfe_nh_cont_info_check_and_remove_refs(rec, 3);
	free(rec, M_DEVBUF);
}

// The member's pending count and ready state; null for a member not in
// the bundle.
struct agg_member *member_state(struct ifl_t *unit, struct ifl_t *member, const char *fn)
{
	struct agg_member *m = agg_get_member_state(unit, member);
	if (m == nullptr)
		panic("%s: agg nh not found for %s.%d (%s.%d)\n", fn,
		    member != nullptr && member->ifl_dev != nullptr ? member->ifl_dev->ifd_name : "NONE",
		    member != nullptr ? (int)member->ifl_subunit : -1,
		    unit != nullptr && unit->ifl_dev != nullptr ? unit->ifl_dev->ifd_name : "NONE",
		    unit != nullptr ? (int)unit->ifl_subunit : -1);
	return m;
}

// A member link asked about is in its bundle.
uint32_t member_link(struct ifl_t *unit, struct ifl_t *member)
{
	// agg_max_links as an answer means the member was not found. It must not get further, because
	// callers use the result as a slot number and as a shift count.
	uint32_t link = agg_get_ifl_link_index(unit, member);
	if (link == agg_max_links)
		panic("Assertion %s failed!", "cindex != agg_max_links");
	return link;
}

// Last step of a join: marks the member ready and, when it has a family, flags the family and
// announces the change. Reached with no parent left to wait for, either at once or on the last
// acknowledgement.
void member_ready(struct agg_member *m)
{
	m->ready = 1;
	if (m->ifl != nullptr && m->ifl->ifl_family != nullptr) {
		m->ifl->ifl_family->iff_flags |= IFF_CONT_READY;
		iff_change(m->ifl->ifl_family);
	}
}

// A parent's token count announced again to what counts on it (its
// token-count association, when it has one); `at_least_one`: only a count
// of 1 or more.
void announce_tokens(struct rnh_t *parent, bool at_least_one)
{
	if (parent == nullptr || (parent->rnh_type != RNH_UNICAST && parent->rnh_type != RNH_KIND_DEFER))
		return;
	// Only unicast and deferred parents get this far; for these rnh_assoc is read as the head of
	// the list of association events.
	auto **head = reinterpret_cast<struct assoc_event_t **>(&parent->rnh_assoc);
	struct assoc_event_t *ev = assoc_lookup_event(head, ASSOC_EVENT_TOKENS);
	if (ev == nullptr)
		return;
	uint32_t n = rnh_unicast_find_token_num(parent);
	if (at_least_one && n < 1)
		return;
	// The value has to be stored before the callback runs, as the callback gets only the list head
	// and the event type.
	ev->value = n;
	assoc_callback(head, ASSOC_EVENT_TOKENS);
}

const char *dev_name_of(const struct ifl_t *unit)
{
	return unit != nullptr && unit->ifl_dev != nullptr ? unit->ifl_dev->ifd_name : "NONE";
}

// Releases each reserved index and empties its slot, so a second call on the same record finds
// nothing to release. A null count means the caller does not want the number.
void free_children(struct cont_nh_info *rec, uint32_t *count)
{
	for (int link = 0; link < (int)AGG_MAX_LINKS; link++) {
		uint32_t child = rec->cni_vector[link];
		if (child == 0)
			continue;
		rt_pfe_nh_nh_container_remove_cnh(child);
		rec->cni_vector[link] = 0;
		if (count != nullptr)
			(*count)++;
	}
}

} // namespace

// ---- The tracking ring ----

MALLOC_DEFINE(M_CONT_NH_TRACKING_TABLE, "cnt", "container next-hop tracking");

uint32_t cont_nh_track_enabled;                    // Giant
// Can be written through the sysctl while the ring is in use. The tracking function notices the
// new size at its next call; zero turns recording off.
uint32_t cont_nh_track_max_entries = 500000;       // Giant
struct cont_nh_track_rec *cont_nh_track_table;     // Giant
// -1 stands for no ring yet. The first entry after the allocation goes to slot 0 and later ones
// advance before they write.
int32_t cont_nh_track_write_index = -1;            // Giant
int32_t cont_nh_track_wrap_cnt = -1;               // Giant

namespace {

uint32_t track_size;                 // the entries the ring was made with
uint32_t cont_nh_track_max_aggregation = 64;
struct timeval track_log_last;

// Success and failure messages share one limit of a message per five seconds, so a ring that is
// resized repeatedly cannot flood the log.
void track_log(const char *fmt, uint32_t bytes)
{
	static const struct timeval every = {5, 0};
	if (ratecheck(&track_log_last, &every))
		log(LOG_ERR, fmt, (int)bytes);
}

} // namespace

// Writes one entry to the ring, allocating or resizing the ring first when needed. The children
// come from list when one is given, with count as its length, else from rec. Callers test
// cont_nh_track_enabled themselves; it is not tested here.
void rt_pfe_nh_cont_track(int pending, uint8_t event, uint32_t index, int kind, uint32_t v0,
    const struct cont_nh_info *rec, const uint32_t *list, uint8_t ev_flags, uint32_t v1, uint32_t v2, uint32_t v3,
    uint32_t v4, uint32_t count)
{
	// A size changed by sysctl throws away the old ring with its entries; the indexes go back to
	// -1 and the new ring is made further down in the same call.
	if (cont_nh_track_max_entries != track_size && cont_nh_track_table != nullptr) {
		free(cont_nh_track_table, M_CONT_NH_TRACKING_TABLE);
		cont_nh_track_table = nullptr;
		cont_nh_track_write_index = cont_nh_track_wrap_cnt = -1;
		cont_nh_track_max_aggregation = 64;
	}
	track_size = cont_nh_track_max_entries;
	if (track_size == 0)
		return;
	if (cont_nh_track_table == nullptr) {
		uint64_t bytes = (uint64_t)track_size * sizeof(struct cont_nh_track_rec);
		if (bytes <= 0xffffffffu)
			cont_nh_track_table = static_cast<struct cont_nh_track_rec *>(
			    malloc((size_t)bytes, M_CONT_NH_TRACKING_TABLE, M_NOWAIT | M_ZERO));
		// Recording must not disturb the next-hop work, so a failed allocation sets both sizes to
		// zero. Later calls then return early until someone writes a new size, instead of retrying
		// each time.
		if (cont_nh_track_table == nullptr) {
			track_log("CONT_NH_TRACK: Memory alloc error %d bytes\n", (uint32_t)bytes);
			cont_nh_track_max_entries = track_size = 0;
			return;
		}
		track_log("CONT_NH_TRACK: Memory alloc success %d bytes\n", (uint32_t)bytes);
		cont_nh_track_write_index = 0;
		// From here the index advances before each write. With a size of 3 the entries go to slots
		// 0, 1, 2; the next step gives 3, which is not below the size, so it becomes slot 0 and
		// the wrap count becomes 1.
		cont_nh_track_wrap_cnt = 0;
	} else if (++cont_nh_track_write_index >= (int32_t)track_size) {
		cont_nh_track_write_index = 0;
		cont_nh_track_wrap_cnt++;
	}
	struct cont_nh_track_rec *t = &cont_nh_track_table[cont_nh_track_write_index];
	bzero(t, sizeof(*t));
	struct timeval tv;
	microtime(&tv);
	t->when_us = (uint64_t)tv.tv_sec * 1000000 + (uint64_t)tv.tv_usec;
	// Bit 0 tells that the engine is replicated, bit 1 that the record is a pending one, and the
	// event sits in the six bits above. Event 5 on a pending record of a replicated engine gives
	// 20 + 2 + 1 = 23.
	t->flags = (uint8_t)((rnh_is_replicated() ? 1 : 0) | (pending ? 2 : 0) | (event & 0x3f) << 2);
	if (struct rnh_rtcb *cb = rnh_current_rtcb()) {
		t->op = cb->rtcb_op;
		t->msg_type = cb->rtcb_type;
	}
	t->ev_flags = ev_flags;
	t->index = index;
	t->kind = (int8_t)kind;
	uint32_t v[5] = {v0, v1, v2, v3, v4};
	memcpy(t->values, v, sizeof(v));
	if (list != nullptr) {
		// Lists can be longer than an entry has room for, for instance with many parents on one
		// link. A count of 70 against the limit of 64 copies the first 64 and sets truncated.
		uint32_t n = count < cont_nh_track_max_aggregation ? count : cont_nh_track_max_aggregation;
		memcpy(t->cnh, list, 4 * n);
		t->truncated = count > cont_nh_track_max_aggregation;
	} else if (rec != nullptr) {
		memcpy(t->cnh, rec->cni_vector, sizeof(t->cnh));
	}
	get_stack_trace(20, t->stack);
}

SYSCTL_UINT(_debug, OID_AUTO, cont_nh_track_enabled, CTLFLAG_RW, &cont_nh_track_enabled, 0,
    "Container NH Tracking Flag");
SYSCTL_UINT(_debug, OID_AUTO, cont_nh_track_max_entries, CTLFLAG_RW, &cont_nh_track_max_entries, 0,
    "Max number of Container NH tracking table entries");

// ---- Records and slots ----

uint32_t rt_pfe_nh_get_cni(const struct cont_nh_info *rec, int link)
{
	// Tolerates a null record and a link out of range; both read as 0, the value of an empty slot.
	// Callers rely on this and pass lookup results unchecked.
	return rec != nullptr && link >= 0 && link < (int)AGG_MAX_LINKS ? rec->cni_vector[link] : 0;
}

// Stores a child in a link's slot and insists on two rules by panic: the link is in range, and no
// other slot of the record holds the same child. A duplicate would be released twice. Writing the
// value a slot already has is allowed, which a backup needs when it claims its map in place. Zero
// empties the slot and skips the duplicate check.
int rt_pfe_nh_set_cni(struct cont_nh_info *rec, uint32_t child, int link)
{
	if (link < 0 || link >= (int)AGG_MAX_LINKS)
		panic("%s(): Child NH%u. idx %d err %d row_chk %d col_chk %d\n", "rt_pfe_nh_set_cni", child, link, EINVAL,
		    link / 8, link % 8);
	for (int i = 0; child != 0 && i < (int)AGG_MAX_LINKS; i++)
		if (i != link && rec->cni_vector[i] == child)
			panic("Assertion %s failed!", "!nh_idx_t_is_equal(rnh_index, value)");
	rec->cni_vector[link] = child;
	return 0;
}

// Empties the slot without releasing the index. The caller must have released the child or have it
// noted elsewhere, or the reservation is lost.
void rt_pfe_nh_reset_cni(struct cont_nh_info *rec, int link)
{
	if (rec != nullptr && link >= 0 && link < (int)AGG_MAX_LINKS)
		rec->cni_vector[link] = 0;
}

// Steps through the used slots. Start with *link at -1: with children on links 2 and 5 the calls
// give link 2, link 5, then 0 with *link back at -1. Stop at the 0, because one more call would
// begin again at link 2.
uint32_t rt_pfe_nh_get_next_cni(const struct cont_nh_info *rec, int *link)
{
	for (int i = *link + 1; rec != nullptr && i < (int)AGG_MAX_LINKS; i++)
		if (rec->cni_vector[i] != 0) {
			*link = i;
			return rec->cni_vector[i];
		}
	*link = -1;
	return 0;
}

// A set bit means the child on that link was announced but the parent is not yet acknowledged. The
// word has 64 bits, so links outside 0 to 63 are answered with no and are not shifted.
int rnh_cont_get_pending(const struct cont_nh_info *rec, int link)
{
	return link >= 0 && link < 64 && (rec->pending >> link & 1) != 0;
}

void rnh_cont_clear_pending(struct cont_nh_info *rec, int link)
{
	if (link >= 0 && link < 64)
		rec->pending &= ~(1ull << link);
}

// Stricter than the plain table lookup: a record without an owner is reported as absent. The first
// argument plays no part in the search.
struct cont_nh_info *rt_pfe_nh_cont_info_get(struct cont_info *, uint32_t index)
{
	struct cont_nh_info *rec = active_of(index);
	return rec != nullptr && rec->owner != nullptr ? rec : nullptr;
}

// Counts the used slots of rec, or, without one, of the record found under index in the pending or
// the active table. When rec is given, pending and index are ignored; no record counts as 0.
uint32_t rt_pfe_cont_get_num_child_nhs(int pending, const struct cont_nh_info *rec, uint32_t index)
{
	if (rec == nullptr && pending)
		rec = rnh_cont_pend_table != nullptr
		    ? static_cast<const struct cont_nh_info *>(itable32_lookup(rnh_cont_pend_table, &index))
		    : nullptr;
	else if (rec == nullptr)
		rec = active_of(index);
	uint32_t n = 0;
	for (int i = 0; rec != nullptr && i < (int)AGG_MAX_LINKS; i++)
		n += rec->cni_vector[i] != 0;
	return n;
}

int rt_pfe_nh_cont_info_check_and_remove_refs(struct cont_nh_info *rec, uint32_t bucket)
{
	if (bucket >= MAX_AE_NH_CLEANUP_ENTRIES)
		panic("Assertion %s failed!", "bucket < MAX_AE_NH_CLEANUP_ENTRIES");
	// prevp is null while a record is on no list, so callers may ask about a record in either
	// state. The bucket is checked before this and must be in range even when nothing is unlinked.
	if (rec->prevp == nullptr)
		return 0;
	rt_pfe_nh_cont_info_remove(rec->owner, rec);
	rt_pfe_nh_cmnh_cleanups[bucket]++;
	return 1;
}

// ---- Child indexes ----

int rt_pfe_nh_nh_container_alloc_cnh(struct rnh_t *parent, uint32_t index, uint32_t *child)
{
	if (parent == nullptr) {
		log(LOG_ERR, "%s: No parent Nexthop. Child nexthop not allocated\n", "rt_pfe_nh_nh_container_alloc_cnh");
		return EINVAL;
	}
	// The index is only reserved: no next hop stands behind it.
	struct rnh_t holder;
	bzero(&holder, sizeof(holder));
	int error = rnh_index_alloc(&holder, index, NHID_RANGE_REGULAR);
	if (error != 0)
		return error;
	// This mark is what the release looks for before it gives an index back. It also matters
	// because holder lives on this function's stack and is gone once the function returns.
	nhid_invalidate_idx(NHID_INV_CONT_CHILD, holder.rnh_index);
	*child = holder.rnh_index;
	parent->rnh_flags |= RNHF_CONT_CHILDREN;
	cont_nh_stats.cnh_allocated++;
	cont_nh_stats.cnh_current++;
	return 0;
}

void rt_pfe_nh_nh_container_remove_cnh(uint32_t child)
{
	if (child == 0)
		return;
	// Only a reserved child index goes back: never one a next hop holds.
	if (nhid_lookup_idx_exact(child) != (NHID_INVALID_BASE | NHID_INV_CONT_CHILD)) {
		log(LOG_ERR, "%s: nh idx %u is not a container child, kept\n", "rt_pfe_nh_nh_container_remove_cnh", child);
		return;
	}
	nhid_remove_idx(child);
	cont_nh_stats.cnh_freed++;
	// A release beyond the number in use is counted apart, since decrementing an unsigned 0 would
	// turn the gauge into a huge value.
	if (cont_nh_stats.cnh_current == 0)
		cont_nh_stats.cnh_underflow++;
	else
		cont_nh_stats.cnh_current--;
}

// ---- Parents ----

bool rt_pfe_nh_is_cont_unit(struct ifl_t *unit)
{
	// Both conditions are needed: callers go on to use the bundle without testing it again.
	return unit != nullptr && is_container_ifl(unit) && if_pfe_agg_get_bundle(unit) != nullptr;
}

// Returns the first state record of a member that the client has an interest in, or null when
// there is none. For each member the family is asked first, then the unit, then the device.
struct rts_ifstate *rt_pfe_nh_cont_get_dependents(struct rnh_t *parent, struct rts_ifstate_client *client)
{
	struct ifl_t *unit = unit_of(parent);
	if (!rt_pfe_nh_is_cont_unit(unit))
		return nullptr;
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	for (uint32_t i = 0; i < AGG_MAX_LINKS; i++) {
		struct ifl_t *m = b->link[i].ifl;
		if (m == nullptr)
			continue;
		void *recs[] = {m->ifl_family != nullptr ? m->ifl_family->iff_ifstate : nullptr, m->ifl_ifstate,
			m->ifl_dev != nullptr ? m->ifl_dev->ifd_ifstate : nullptr};
		for (void *r : recs) {
			struct rts_ifstate *p =
			    r != nullptr ? rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(r), 0) : nullptr;
			if (p != nullptr)
				return p;
		}
	}
	return nullptr;
}

// Makes the active record of a parent: takes or allocates it, enters it in the table, links it to
// the bundle, then fills the slots. Errors are EINVAL without a bundle, ENOENT on a backup without
// a pending map, ENOMEM, or whatever the table or the index allocator answers. After a failure the
// record is freed, on a backup including the map it was given.
int rt_pfe_nh_cont_pre_add(struct rnh_t *parent, struct ifl_t *unit)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr)
		return EINVAL;
	struct cont_info *ci = cont_info_of(unit);
	if (!table_ready())
		return ENOMEM;
	uint32_t index = parent->rnh_index;
	// A record left under a reused index still owns reserved children. The master releases them
	// and carries on; on a backup the state no longer matches the master's, so it panics.
	if (active_of(index) != nullptr) {
		if (rnh_is_replicated())
			panic("NH%d type %d cont_nh_info != NULL. ifl %d uifl %d %s\n", (int)index, parent->rnh_type,
			    (int)unit->ifl_index, (int)unit->ifl_index,
			    unit->ifl_dev != nullptr ? unit->ifl_dev->ifd_name : "Unknown");
		rt_pfe_nh_cont_cnh_free(index, 0);
		log(LOG_INFO, "CNH %s:NH%d type %d cont_nh_info != NULL. ifl %d uifl %d %s\n", "rt_pfe_nh_cont_pre_add",
		    (int)index, parent->rnh_type, (int)unit->ifl_index, (int)unit->ifl_index,
		    unit->ifl_dev != nullptr ? unit->ifl_dev->ifd_name : "unknown");
	}
	// The backup routing engine takes the master's map, sent ahead of the
	// parent and kept pending.
	bool rep = rnh_is_replicated();
	struct cont_nh_info *rec = rep ? rt_pfe_nh_cont_take_pending(parent, index)
				       : static_cast<struct cont_nh_info *>(
					     malloc(sizeof(struct cont_nh_info), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (rec == nullptr)
		return rep ? ENOENT : ENOMEM;
	rec->cont_rnh = parent;
	int error = itable32_insert(rnhconttable, rec, &index);
	if (error != 0) {
		rt_pfe_nh_cont_info_check_and_remove_refs(rec, 1);
		free(rec, M_DEVBUF);
		return error;
	}
	// A new or just claimed record must be on no list. Linking one that still is would corrupt
	// both lists.
	if (rt_pfe_nh_cont_info_check_and_remove_refs(rec, 0))
		panic("Can't insert a new entry to rnhconttable\n");
	ci_lock();
	rec->next = ci->head;
	if (ci->head != nullptr)
		ci->head->prevp = &rec->next;
	// prevp holds the address of the pointer that leads to this record, so a record can be
	// unlinked without walking the list. That is why the old head's prevp was moved to rec->next
	// first.
	rec->prevp = &ci->head;
	ci->head = rec;
	rec->owner = ci;
	ci_unlock();
	cont_nh_stats.active_inserted++;
	for (int link = 0; link < (int)AGG_MAX_LINKS; link++) {
		struct ifl_t *m = b->link[link].ifl;
		uint32_t child = 0, want = rep ? rec->cni_vector[link] : 0;
		// The two roles choose links differently. A backup follows the map alone, even where it
		// has no member on the link; the master reserves a child for each member whose device is
		// present.
		if (rep ? want == 0 : m == nullptr || if_pfe_msg_ifd_present(m->ifl_dev) != 0)
			continue;   // no child named, no member, or its device is not there
		error = rt_pfe_nh_nh_container_alloc_cnh(parent, want, &child);
		if (error == 0)
			error = rt_pfe_nh_set_cni(rec, child, link);
		if (error != 0) {
			// A backup holds the rest of the map unclaimed.
			for (int k = link; rep && k < (int)AGG_MAX_LINKS; k++)
				rec->cni_vector[k] = 0;
			// Only claimed children may be released here. If a backup fails at link 5, slots 5 and
			// up were just zeroed, so this frees the children of links 0 to 4 and leaves the
			// unclaimed numbers alone.
			free_children(rec, nullptr);
			// Must run before the table entry goes, because it finds the record through the table.
			rt_pfe_nh_cont_remove(ci, index);
			table_remove(index);
			rt_pfe_nh_cont_info_check_and_remove_refs(rec, 1);
			free(rec, M_DEVBUF);
			return error;
		}
	}
	if (cont_nh_track_enabled)
		rt_pfe_nh_cont_track(0, CONT_TRACK_ADDED, index, parent->rnh_type, parent->rnh_flags, rec, nullptr, 0,
		    unit->ifl_index, unit->ifl_index, 0, 0, 0);
	parent->rnh_flags |= RNHF_CONT_CHILDREN;
	return 0;
}

// Takes the record off its bundle's list and settles the acknowledgements it still owes. The
// record stays allocated and in the table with its children; a caller that wants it gone must do
// the rest. Null comes back for an unknown index, or when links are pending and the unit has no
// bundle any more.
struct cont_nh_info *rt_pfe_nh_cont_remove(struct cont_info *ci, uint32_t index)
{
	struct rnh_t *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(index));
	struct ifl_t *unit = nh != nullptr ? unit_of(nh) : nullptr;
	struct cont_nh_info *rec = rt_pfe_nh_cont_info_get(ci, index);
	if (rec == nullptr)
		return nullptr;
	// The next hop may no longer be found by its index; the parent kept in the record then
	// supplies the unit.
	if (unit == nullptr && rec->cont_rnh != nullptr)
		unit = unit_of(rec->cont_rnh);
	rt_pfe_nh_cont_info_check_and_remove_refs(rec, 8);
	for (int link = 0; rec->pending != 0 && link < 64; link++) {
		if (!rnh_cont_get_pending(rec, link))
			continue;
		rnh_cont_clear_pending(rec, link);
		struct agg_bundle *b = unit != nullptr ? if_pfe_agg_get_bundle(unit) : nullptr;
		if (unit != nullptr && b == nullptr)
			return nullptr;
		// The acknowledgement of a removed parent can no longer be matched to a listed record, so
		// it is counted here. Without this the member would wait for it and not become ready.
		if (struct ifl_t *m = agg_get_member(b, (uint32_t)link))
			rt_pfe_nh_cont_decrement_ack_count(m, unit);
	}
	return rec;
}

// Full release of a parent's record: children, table entry, list link and memory. Unknown indexes
// are ignored. count only selects whether the number released is added to the
// cnh_freed_with_record statistic.
void rt_pfe_nh_cont_cnh_free(uint32_t index, int count)
{
	struct cont_nh_info *rec = active_of(index);
	if (rec == nullptr)
		return;
	uint32_t freed = 0;
	// Recorded before the release, while the slots still show which children are about to go.
	if (cont_nh_track_enabled)
		rt_pfe_nh_cont_track(0, CONT_TRACK_FREED, index, rec->cont_rnh != nullptr ? rec->cont_rnh->rnh_type : -1, 0,
		    rec, nullptr, 0, 0, 0, 0, 0, 0);
	free_children(rec, &freed);
	table_remove(index);
	if (count)
		cont_nh_stats.cnh_freed_with_record += freed;
	record_release(rec);
}

// Clears the children flag when the unit with this index is no container, and returns 1. A missing
// parent or unit, or a container unit, changes nothing and gives 0.
int rt_pfe_nh_reset_child_nh_if_nonagg(struct rnh_t *parent, uint32_t ifl_index)
{
	struct ifl_t *u = ifl_get_by_index(ifl_index);
	if (parent == nullptr || u == nullptr || is_container_ifl(u))
		return 0;
	parent->rnh_flags &= (uint16_t)~RNHF_CONT_CHILDREN;
	return 1;
}

// Runs ahead of the operation on the next hop: 1 adds, 2 changes, 3 deletes. Next hops on other
// units, and other operations, pass with 0.
int rt_pfe_nh_cont_ifstate_pre_op(int op, struct rnh_t *parent)
{
	struct ifl_t *unit = unit_of(parent);
	if (!rt_pfe_nh_is_cont_unit(unit))
		return 0;
	if (lag_enhanced(unit, "rt_pfe_nh_cont_ifstate_pre_op"))
		return 0;
	uint8_t kind = parent->rnh_type;
	switch (op) {
	case 1:
		return kind == RNH_UNICAST || kind == RNH_KIND_CONTAINER ? rt_pfe_nh_cont_pre_add(parent, unit) : 0;
	case 2: {
		struct cont_info *ci = cont_info_of(unit);
		struct cont_nh_info *rec = active_of(parent->rnh_index);
		if (rec == nullptr) {
			// A parent may reach a kind that carries children only by a change, having had no
			// record before. The change then does the work of an add.
			if (kind != RNH_UNICAST && kind != RNH_KIND_CONTAINER)
				return 0;
			int error = rt_pfe_nh_cont_pre_add(parent, unit);
			if (error == 0 && kind == RNH_UNICAST)
				announce_tokens(parent, true);
			return error;
		}
		// While the parent was deferred, members joined without getting a child, and the join left
		// this flag. Now that it is unicast the empty slots are filled; slots that already have a
		// child are skipped, so no index is reserved twice.
		if (kind == RNH_UNICAST && !rnh_is_replicated() && (rec->flags & CONT_NH_DEFERRED)) {
			rec->flags &= (uint8_t)~CONT_NH_DEFERRED;
			struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
			int last = 0;
			for (int link = 0; link < (int)AGG_MAX_LINKS; link++) {
				struct ifl_t *m = b->link[link].ifl;
				if (m == nullptr || m->ifl_family == nullptr || rec->cni_vector[link] != 0)
					continue;
				uint32_t child = 0;
				int error = rt_pfe_nh_nh_container_alloc_cnh(parent, 0, &child);
				if (error == 0) {
					rt_pfe_nh_set_cni(rec, child, link);
					continue;
				}
				log(LOG_CRIT, "Add of NH for link %s.%d (bundle %s.%d) failed, error = %d\n",
				    m->ifl_dev != nullptr ? m->ifl_dev->ifd_name : "", (int)m->ifl_subunit,
				    unit->ifl_dev != nullptr ? unit->ifl_dev->ifd_name : "", (int)unit->ifl_subunit, error);
				// One failed link does not stop the others. The change reports the last error,
				// while links that did succeed keep their children.
				last = error;
			}
			if (cont_nh_track_enabled)
				rt_pfe_nh_cont_track(0, CONT_TRACK_CHANGED, parent->rnh_index, kind, parent->rnh_flags, rec,
				    nullptr, 0, unit->ifl_index, 0, 0, 0, 0);
			return last;
		}
		if (kind == RNH_UNICAST || kind == RNH_KIND_DEFER || kind == RNH_KIND_CONTAINER || kind == RNH_KIND_ONE)
			return 0;
		// The next hop changed to a kind that has no children here. Only the list link and the
		// pending acknowledgements are dropped now; the children stay reserved until the next
		// hop's record is released.
		rt_pfe_nh_cont_remove(ci, parent->rnh_index);
		return 0;
	}
	case 3:
		if (kind == RNH_UNICAST || kind == RNH_KIND_CONTAINER || kind == RNH_KIND_DEFER || kind == RNH_KIND_ONE) {
			// Deletion stops at the unlinking. The children must outlast it, and cont_record_freed
			// releases them or hands that over to the reserved index.
			struct cont_info *ci = if_pfe_lag_get_cont_info(unit);
			if (ci == nullptr)
				return EINVAL;
			rt_pfe_nh_cont_remove(ci, parent->rnh_index);
		}
		return 0;
	default:
		return 0;
	}
}

// ---- Member links ----

int rt_pfe_nh_container_cifl_add(struct ifl_t *unit, struct ifl_t *member)
{
	if (!is_container_ifl(unit))
		return 0;
	if (member == nullptr || member->ifl_family == nullptr)
		return EINVAL;
	if (if_pfe_msg_ifd_present(member->ifl_dev) != 0)
		return 0;   // the member's device is not there yet
	if (lag_enhanced(unit, "rt_pfe_nh_container_cifl_add"))
		return 0;
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr)
		return EINVAL;
	if (if_pfe_trace_flags(unit->ifl_dev) & IF_PFE_TRACE_CONFIG)
		log(LOG_DEBUG, "%s: %s.%d link %s.%d\n", "rt_pfe_nh_container_cifl_add", dev_name_of(unit),
		    (int)unit->ifl_subunit, dev_name_of(member), (int)member->ifl_subunit);
	uint32_t link = member_link(unit, member);
	struct agg_member *ms = member_state(unit, member, "rt_pfe_nh_container_cifl_add");
	uint32_t waiting = 0;
	for (struct cont_nh_info *rec = b->cont.head; rec != nullptr; rec = rec->next) {
		struct rnh_t *parent = rec->cont_rnh;
		if (parent != nullptr && parent->rnh_type == RNH_KIND_DEFER) {
			// No child yet for a deferred parent. The flag makes the later change to unicast fill
			// in the slots missed meanwhile, and this parent does not add to the wait.
			rec->flags |= CONT_NH_DEFERRED;
			continue;
		}
		// A backup takes the child the master's map of the parent names.
		if (rnh_is_replicated())
			continue;
		uint32_t child = 0;
		int error = rt_pfe_nh_nh_container_alloc_cnh(parent, 0, &child);
		// The join is all or nothing: parents handled before the failure lose the link's child and
		// pending bit again, and their token counts are announced anew. This happens before the
		// member's own count is touched.
		if (error != 0) {
			// No child on this link in any parent.
			for (struct cont_nh_info *r = b->cont.head; r != nullptr; r = r->next) {
				uint32_t c = rt_pfe_nh_get_cni(r, (int)link);
				if (c == 0)
					continue;
				rt_pfe_nh_nh_container_remove_cnh(c);
				rt_pfe_nh_reset_cni(r, (int)link);
				rnh_cont_clear_pending(r, (int)link);
				announce_tokens(r->cont_rnh, false);
			}
			return error;
		}
		// Recorded before the slot is written, so that the entry shows the former child beside the
		// new one.
		if (cont_nh_track_enabled)
			rt_pfe_nh_cont_track(0, CONT_TRACK_LINK_ADD, parent->rnh_index, parent->rnh_type, parent->rnh_flags,
			    rec, nullptr, 0, unit->ifl_index, member->ifl_index, rt_pfe_nh_get_cni(rec, (int)link), child, 0);
		rt_pfe_nh_set_cni(rec, child, (int)link);
		rnh_selective_change(parent, ifstate_all_clients_mask);
		if (parent->rnh_type == RNH_UNICAST)
			announce_tokens(parent, false);
		waiting++;
		// The 64-bit constant is needed: links reach beyond 31, where shifting a plain int would
		// not work.
		rec->pending |= 1ull << link;
	}
	// Ready is withdrawn until the count set next reaches zero. With no parent to wait for, as on
	// a backup or a bundle without next hops, no acknowledgement would ever come, so the member is
	// made ready at once.
	ms->ready = 0;
	ms->pending_nh = waiting;
	if (waiting == 0)
		member_ready(ms);
	ifl_change(member, 0x10);
	if (member->ifl_dev != nullptr)
		ifd_change(member->ifl_dev, 0x2000);
	return 0;
}

// One acknowledgement of the parent covers all links pending in its record, since the parent's
// message carries all its children. Each bit is cleared before its member is counted down, so a
// repeated acknowledgement finds nothing to count.
void rt_pfe_nh_cont_nh_ack(struct rnh_t *parent)
{
	// Every next hop's last acknowledgement comes here: without a bundle
	// no unit is a container unit with one, and the next hop's unit
	// (three cold lines away) need not be found.
	if (!if_pfe_agg_any_bundle())
		return;
	struct ifl_t *unit = parent != nullptr ? unit_of(parent) : nullptr;
	if (!rt_pfe_nh_is_cont_unit(unit) || lag_enhanced(unit, "rt_pfe_nh_cont_nh_ack"))
		return;
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	struct cont_nh_info *rec = rt_pfe_nh_cont_info_get(cont_info_of(unit), parent->rnh_index);
	if (rec == nullptr)
		return;
	for (int link = 0; rec->pending != 0 && link < (int)AGG_MAX_LINKS; link++) {
		if (!rnh_cont_get_pending(rec, link))
			continue;
		rnh_cont_clear_pending(rec, link);
		// A member that has left its link in the meantime has no count to lower; clearing the bit
		// was enough.
		if (struct ifl_t *m = agg_get_member(b, (uint32_t)link))
			rt_pfe_nh_cont_decrement_ack_count(m, unit);
	}
}

void rt_pfe_nh_cont_decrement_ack_count(struct ifl_t *member, struct ifl_t *unit)
{
	if (member == nullptr || member->ifl_dev == nullptr || member->ifl_family == nullptr || unit == nullptr)
		return;
	struct agg_member *ms = member_state(unit, member, "rt_pfe_nh_cont_decrement_ack_count");
	// Each decrement must match a bit set at the join. Going below zero would wrap the count and
	// keep the member waiting for good, hence the panic.
	if (ms->pending_nh == 0)
		panic("%s: Unexpected pending nh count for %s.%d\n", "rt_pfe_nh_cont_decrement_ack_count",
		    member->ifl_dev->ifd_name, (int)member->ifl_subunit);
	if (--ms->pending_nh == 0)
		member_ready(ms);
}

// Moves the children on this link out of the parents' records into a new list for
// rt_pfe_nh_container_cifl_remove_done, which releases and frees it. Children 700 and 701 give
// 700, 701, 0xffffffff. *list is written only at the end: on the early returns it keeps what the
// caller put there, so it should be null beforehand.
void rt_pfe_nh_container_cifl_remove(struct ifl_t *unit, uint32_t link, uint32_t **list)
{
	if (!is_container_ifl(unit) || lag_enhanced(unit, "rt_pfe_nh_container_cifl_remove"))
		return;
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr || b->cont.head == nullptr)
		return;
	uint32_t n = 0;
	for (struct cont_nh_info *rec = b->cont.head; rec != nullptr; rec = rec->next)
		n++;
	uint32_t entries = n * 64 + 1;
	// Waiting for memory: the children must not be lost.
	auto *a = static_cast<uint32_t *>(malloc(4 * entries, M_TEMP, M_WAITOK | M_ZERO));
	uint32_t i = 0;
	for (struct cont_nh_info *rec = b->cont.head; rec != nullptr; rec = rec->next) {
		// Goes through the table rather than using rec directly, so a parent whose entry is
		// already gone adds nothing. A null result reads as child 0 below.
		struct cont_nh_info *live = rec->cont_rnh != nullptr ? active_of(rec->cont_rnh->rnh_index) : nullptr;
		uint32_t c = rt_pfe_nh_get_cni(live, (int)link);
		if (c == 0)
			continue;
		if (i >= entries - 1)
			panic("Assertion %s failed!", "i < (entries - 1)");
		a[i++] = c;
		rt_pfe_nh_reset_cni(live, (int)link);
	}
	a[i] = CNH_LIST_END;
	cont_nh_stats.link_removals++;
	cont_nh_stats.cnh_collected += i;
	if (cont_nh_track_enabled)
		rt_pfe_nh_cont_track(0, CONT_TRACK_LINK_COLLECT, 0, -1, unit->ifl_index, nullptr, a, 0, link, 0, 0, 0, i);
	*list = a;
}

// Second half of the removal, for once the leave is delivered. Takes over the list and frees it; a
// null list, from a removal that collected nothing, is accepted.
void rt_pfe_nh_container_cifl_remove_done(struct ifl_t *unit, void *, uint32_t *list)
{
	if (list == nullptr)
		return;
	uint32_t n = 0;
	for (uint32_t *p = list; *p != CNH_LIST_END; p++, n++) {
		if (*p == 0)
			panic("Assertion %s failed!", "!nh_idx_t_is_equal(cnh_index, null_nh_idx)");
		rt_pfe_nh_nh_container_remove_cnh(*p);
	}
	cont_nh_stats.link_removals_done++;
	cont_nh_stats.cnh_freed_at_done += n;
	// The entry copies from the list, so it has to be written before the list is freed.
	if (cont_nh_track_enabled)
		rt_pfe_nh_cont_track(0, CONT_TRACK_COLLECT_FREED, 0, -1, unit != nullptr ? unit->ifl_index : 0, nullptr, list,
		    0, 0, 0, 0, 0, n);
	free(list, M_TEMP);
}

// Returns 1 when some parent still has a child on the member's link, 0 when none has, and EINVAL
// when the unit has no container information. A member outside the bundle panics in member_link.
int rt_pfe_nh_cont_check_cnh(struct ifl_t *unit, struct ifl_t *member)
{
	struct cont_info *ci = if_pfe_lag_get_cont_info(unit);
	if (ci == nullptr)
		return EINVAL;
	uint32_t link = member_link(unit, member);
	for (struct cont_nh_info *rec = ci->head; rec != nullptr; rec = rec->next)
		if (rt_pfe_nh_get_cni(rec, (int)link) != 0)
			return 1;
	return 0;
}

void rt_pfe_nh_cont_store_cnh_indices(struct iff_t *family, struct rts_cont_carry *carry)
{
	// Cleared first, so that each early return leaves an empty carry, which the later steps
	// recognise by n being 0.
	bzero(carry, sizeof(*carry));
	struct ifl_t *member = family != nullptr ? family->iff_ifl : nullptr;
	uint32_t link;
	// The family must still be the member's current one. A family already replaced must not strip
	// the children that belong to its successor.
	struct agg_bundle *b = member != nullptr && member->ifl_family == family
	    ? if_pfe_agg_bundle_of_member(member, &link) : nullptr;
	if (b == nullptr || !is_container_ifl(b->ifl) || lag_enhanced(b->ifl, "rt_pfe_nh_cont_store_cnh_indices"))
		return;
	uint32_t parents = 0;
	for (struct cont_nh_info *rec = b->cont.head; rec != nullptr; rec = rec->next)
		parents++;
	if (parents == 0)
		return;
	auto *a = static_cast<uint32_t *>(malloc(4 * parents, M_IFSTATE, M_WAITOK | M_ZERO));
	auto *p = static_cast<uint32_t *>(malloc(4 * parents, M_IFSTATE, M_WAITOK | M_ZERO));
	uint32_t i = 0, stored = 0;
	// The two arrays run in step, one entry per parent, including parents without a child on the
	// link, whose child entry is 0. Three parents with one child between them give n = 3 and
	// stored = 1.
	for (struct cont_nh_info *rec = b->cont.head; rec != nullptr; rec = rec->next, i++) {
		a[i] = rt_pfe_nh_get_cni(rec, (int)link);
		p[i] = rec->cont_rnh != nullptr ? rec->cont_rnh->rnh_index : 0;
		stored += a[i] != 0;
		rt_pfe_nh_reset_cni(rec, (int)link);
	}
	cont_nh_stats.family_detaches++;
	cont_nh_stats.cnh_stored += stored;
	if (cont_nh_track_enabled)
		rt_pfe_nh_cont_track(0, CONT_TRACK_FAMILY_STORED, 0, -1, member->ifl_index, nullptr, a, 0, link, 0, 0, 0,
		    parents);
	carry->n = parents;
	carry->children = a;
	carry->parents = p;
}

// First of three steps for a detached family: store the children here, then
// rts_cont_token_release, then rts_cont_iff_ifstate_free. The carry owns both arrays until the
// last step.
void rts_cont_iff_ifstate_detach(struct iff_t *family, struct rts_cont_carry *carry)
{
	rt_pfe_nh_cont_store_cnh_indices(family, carry);
	if (carry->n == 0)
		return;
	// Token release is asked for only when both the hook state and its release are present;
	// otherwise the middle step returns at once.
	carry->token_release = rnh_assoc_hooks.container_tokens && rnh_assoc_hooks.container_token_release ? 1 : 0;
	if (cont_nh_track_enabled)
		rt_pfe_nh_cont_track(0, CONT_TRACK_FAMILY_DETACHED, 0, -1, family->iff_ifl->ifl_index, nullptr,
		    carry->children, carry->token_release, 0, 0, 0, 0, carry->n);
}

// Announces new token counts for the parents that lost a child. It has to run before the carry is
// freed, because it reads both arrays. The flag is cleared at the end, so a second call does
// nothing.
void rts_cont_token_release(struct rts_cont_carry *carry)
{
	if (carry == nullptr || !carry->token_release)
		return;
	for (uint32_t i = 0; i < carry->n && carry->parents != nullptr; i++) {
		if (carry->children[i] == 0 || carry->parents[i] == 0)
			continue;
		// A parent gone since (or its index reused by another) has no count.
		auto *parent = static_cast<struct rnh_t *>(nhid_lookup_idx(carry->parents[i]));
		struct cont_nh_info *rec = parent != nullptr ? active_of(parent->rnh_index) : nullptr;
		if (rec != nullptr && rec->cont_rnh == parent)
			announce_tokens(parent, false);
	}
	carry->token_release = 0;
}

// Releases the stored children and then the arrays. Setting n to 0 and the pointers to null makes
// a repeated call harmless.
void rts_cont_iff_ifstate_free(struct rts_cont_carry *carry)
{
	if (carry == nullptr || carry->n == 0 || carry->children == nullptr)
		return;
	uint32_t freed = 0;
	for (uint32_t i = 0; i < carry->n; i++)
		if (carry->children[i] != 0) {
			rt_pfe_nh_nh_container_remove_cnh(carry->children[i]);
			freed++;
		}
	cont_nh_stats.family_releases++;
	cont_nh_stats.cnh_freed_at_family_free += freed;
	if (cont_nh_track_enabled)
		rt_pfe_nh_cont_track(0, CONT_TRACK_FAMILY_FREED, 0, -1, 0, nullptr, carry->children, 0, 0, 0, 0, 0, carry->n);
	free(carry->children, M_IFSTATE);
	if (carry->parents != nullptr)
		free(carry->parents, M_IFSTATE);
	carry->children = carry->parents = nullptr;
	carry->n = 0;
}

// ---- Child entries of the parents' messages ----

int rt_pfe_nh_cont_safe_to_add_nh(struct iff_t *family, struct ifl_t *member)
{
	if (family == nullptr || member == nullptr || member->ifl_dev == nullptr)
		return 0;
	switch (family->iff_af) {
	case 45:
	case 46: case 52: case 59: case 62: case 72:
		return (member->ifl_flags & 0xb) == 0 && (member->ifl_dev->ifd_flags & 0xb) == 0;
	default:
		return 0;
	}
}

// The first matching rule decides, from the bundle device's port type down to the default of 1. In
// the first rule a member without state is treated like one not selected and gets 100.
uint16_t rt_pfe_nh_cont_calc_weight(struct ifl_t *unit, struct ifl_t *member, struct rnh_t *)
{
	struct ifd_t *d = ifl_get_phy_ifd(unit);
	struct agg_member *ms = agg_get_member_state(unit, member);
	uint16_t pt = d != nullptr ? d->ifd_media.ifm_porttype : 0;
	if (pt == 132 || pt == 129)
		return ms != nullptr && ms->select != 0 ? 10 : 100;
	if (pt == IFDP_RLT && member->ifl_dev != nullptr)
		return (uint16_t)rlt_ifd_get_cifd_weight(member->ifl_dev);
	if (d != nullptr && is_container_ifd(d) && (d->ifd_agg_opts & IFD_AGG_KIND_MASK) != 0)
		return member->ifl_dev != nullptr && (member->ifl_dev->ifd_flags & 0x10000) ? 100 : 10;
	return 1;
}

// Sends one peer the parent's add (op 1) or change (op 2) with an entry for each child. Other
// operations return 0. A missing record is logged and the message still goes out, without
// children.
int rt_pfe_nh_cont_ifstate_ucast_op(struct pfe_peer_t *peer, uint8_t proto, uint8_t rewrite_len,
    const uint8_t *rewrite, struct rnh_t *parent, struct ifl_t *unit, const struct rt_msg_nh_label *labels,
    uint8_t nlabels, uint32_t flag_lo, uint32_t flag_hi, int op)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	struct ifd_t *dev = ifl_get_phy_ifd(unit);
	if (b == nullptr || dev == nullptr)
		return EINVAL;
	if (op != 1 && op != 2)
		return 0;
	struct cont_nh_info *rec = rt_pfe_nh_cont_info_get(cont_info_of(unit), parent->rnh_index);
	struct rt_msg_nh_child e[RT_MSG_NH_MAX_CHILDREN];
	uint32_t n = 0;
	if (rec == nullptr)
		log(LOG_ERR, "Couldn't find child nexthop info for nexthop %d\n", (int)parent->rnh_index);
	uint16_t pt = dev->ifd_media.ifm_porttype;
	bool weighted = pt == 132 || pt == 129 || pt == 190 || pt == 153 ||
	    (is_container_ifd(dev) && (dev->ifd_agg_opts & IFD_AGG_KIND_MASK) != 0);
	for (int link = 0; rec != nullptr && link < (int)AGG_MAX_LINKS && n < RT_MSG_NH_MAX_CHILDREN; link++) {
		uint32_t child = rec->cni_vector[link];
		struct agg_member *ms = &b->link[link];
		struct ifl_t *m = ms->ifl;
		if (child == 0 || m == nullptr || m->ifl_family == nullptr)
			continue;
		// Entries are packed and do not sit at their link's position: children on links 2 and 5
		// become e[0] and e[1]. Each therefore carries its own child and unit index.
		struct rt_msg_nh_child *c = &e[n++];
		bzero(c, sizeof(*c));
		c->w0 = child;
		c->w1 = m->ifl_index;
		if (weighted)
			c->h0 = rt_pfe_nh_cont_calc_weight(unit, m, parent);
		// A member still waiting for acknowledgements is listed but not marked usable. The peer
		// thus learns the child before traffic may be put on it.
		c->b[1] = rt_pfe_nh_cont_safe_to_add_nh(m->ifl_family, m) && ms->pending_nh == 0 ? 1 : 0;
	}
	if (n == 0)
		return op == 1 ? rt_msg_add_nh(peer, proto, parent, 0, unit, 0, nullptr)
			       : rt_msg_change_nh(peer, proto, parent, 0, unit, 0, nullptr);
	return op == 1 ? rt_msg_add_l2_nh(peer, proto, rewrite_len, rewrite, parent, unit, labels, nlabels, flag_lo,
			     flag_hi, n, e)
		       : rt_msg_change_l2_nh(peer, proto, rewrite_len, rewrite, parent, unit, labels, nlabels, flag_lo,
			     flag_hi, n, e, 0);
}

// ---- The child map in next-hop messages ----

int rnh_cont_copy_cnh(const struct rnh_t *parent, uint32_t *children, uint32_t *units)
{
	if (parent == nullptr)
		return 0;
	struct agg_bundle *b = nullptr;
	if (parent->rnh_type != RNH_DISCARD) {
		struct ifl_t *unit = unit_of(parent);
		if (unit == nullptr || is_lag_enhanced_ifl(unit))
			return 0;
		if ((b = if_pfe_agg_get_bundle(unit)) == nullptr)
			return EINVAL;
	}
	const struct cont_nh_info *rec = active_of(parent->rnh_index);
	if (rec == nullptr)
		return 0;
	bzero(children, 4 * AGG_MAX_LINKS);
	bzero(units, 4 * AGG_MAX_LINKS);
	int link = -1;
	for (uint32_t c = rt_pfe_nh_get_next_cni(rec, &link); c != 0; c = rt_pfe_nh_get_next_cni(rec, &link)) {
		// A discard parent keeps its children without member units.
		struct ifl_t *m = b != nullptr ? agg_get_member(b, (uint32_t)link) : nullptr;
		if (b != nullptr && m == nullptr)
			continue;
		children[link] = c;
		units[link] = m != nullptr ? m->ifl_index : 0;
	}
	return 1;
}

int rnh_cont_append_cnh_tlv(const struct rnh_t *parent, struct iff_info_builder *b)
{
	if (parent == nullptr || b == nullptr || b->add == nullptr || b->alloc == nullptr)
		return 0;
	uint32_t children[AGG_MAX_LINKS], units[AGG_MAX_LINKS];
	int r = rnh_cont_copy_cnh(parent, children, units);
	// Only 1 means there is a map to add. No map (0) and an error both go back to the caller as
	// they are.
	if (r != 1)
		return r;
	return rts_rnh_cont_items(b, children, units);
}

// ---- Release with the next hop's record, acknowledgements ----

namespace {

// The record of a next hop is released: its children go with it, unless
// the index stays reserved for the backup routing engine, which then
// releases them with the index.
void cont_record_freed(uint32_t index, int deferred)
{
	cont_nh_stats.ifstate_releases++;
	if (active_of(index) == nullptr)
		return;
	// With a deferred release the record stays in the table, and the flag on the reserved index is
	// the reminder that children are still to be released with it.
	if (deferred)
		nhack_set_flags(index, NHACK_CONT_CHILDREN);
	else
		rt_pfe_nh_cont_cnh_free(index, 1);
}

int cont_process_ack(struct rts_ifstate *ifs)
{
	if (ifs == nullptr || ifs->rts_ifs_ptr == nullptr)
		return 0;
	// The state record points at the rnh_ifstate member inside the next hop; subtracting that
	// member's offset gives the next hop itself. This holds only for state records of next hops.
	auto *nh = reinterpret_cast<struct rnh_t *>(reinterpret_cast<uint8_t *>(ifs->rts_ifs_ptr.get()) -
	    offsetof(struct rnh_t, rnh_ifstate));
	rt_pfe_nh_cont_nh_ack(nh);
	return 1;
}

int sysctl_cont_mnh_cleanups(SYSCTL_HANDLER_ARGS)
{
	static char buf[123];
	int at = snprintf(buf, sizeof(buf), "cont_mnh_cleanups = { ");
	// snprintf returns the length it would have needed, so at can pass the size of the buffer once
	// the text is cut. The test here and the one before the closing brace keep the remaining size
	// from going negative.
	for (uint32_t i = 0; i < MAX_AE_NH_CLEANUP_ENTRIES && at < (int)sizeof(buf); i++)
		at += snprintf(buf + at, sizeof(buf) - (size_t)at, "%u ", rt_pfe_nh_cmnh_cleanups[i]);
	if (at < (int)sizeof(buf))
		snprintf(buf + at, sizeof(buf) - (size_t)at, "}");
	return sysctl_handle_string(oidp, buf, sizeof(buf), req);
}

void cont_init(void *)
{
	// The result can be ignored, as each later user of the table tries the creation again.
	table_ready();
	rts_rnh_nhack_hooks.cont_record_freed = cont_record_freed;
	rts_rnh_nhack_hooks.cont_dependents = rt_pfe_nh_cont_get_dependents;
	rts_rnh_nhack_hooks.agg_dependents = rt_pfe_nh_agg_get_dependents;
	// A next hop over a bundle waits for the bundle's member links.
	rts_rnh_nhack_hooks.agg_members = [](struct ifl_t *bundle, struct ifl_t **out, uint32_t max) {
		struct agg_bundle *b = if_pfe_agg_get_bundle(bundle);
		uint32_t n = 0;
		for (uint32_t i = 0; b != nullptr && i < AGG_MAX_LINKS && n < max; i++)
			if (b->link[i].ifl != nullptr)
				out[n++] = b->link[i].ifl;
		return n;
	};
	rts_cont_iff_hooks.detach = rts_cont_iff_ifstate_detach;
	rts_cont_iff_hooks.token_release = rts_cont_token_release;
	rts_cont_iff_hooks.release = rts_cont_iff_ifstate_free;
	// The hook has a plain yes or no answer, so an EINVAL from the copy is turned into 0 and reads
	// as no map.
	rts_rnh_cont_child_map = [](const struct rnh_t *nh, uint32_t *children, uint32_t *units) {
		return rnh_cont_copy_cnh(nh, children, units) == 1 ? 1 : 0;
	};
	// The purge of pending records counts the children each one names.
	rnh_cont_pend_children = [](const void *rec) {
		return rt_pfe_cont_get_num_child_nhs(1, static_cast<const struct cont_nh_info *>(rec), 0);
	};
	// Installed only when no other handler has taken the hook, so an earlier registration stays in
	// force.
	if (rts_nh_ack_hooks.process_ack == nullptr)
		rts_nh_ack_hooks.process_ack = cont_process_ack;
}

} // namespace

SYSINIT(rt_pfe_nh_container, SI_SUB_PSEUDO, SI_ORDER_ANY, cont_init, nullptr);

SYSCTL_PROC(_debug, OID_AUTO, cont_mnh_cleanups, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_cont_mnh_cleanups,
    "A", "dump cont_mnh_list cleanup counters.");
