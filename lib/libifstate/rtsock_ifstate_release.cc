// Leaving the chain, reference counts and release of records.
#include "lib/libifstate/rtsock_ifstate.h"

#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Takes records off the chain and frees them once nothing needs them. Client holds are counted in
// the low bits of rts_ifs_refcnt and child records in the bits above. Dropping a client hold leads
// into rts_ifstate_try_release, which lets idle sub-structures go and frees the record when its
// object pointer, both counts and its delete marks are gone. A freed record gives up its child
// reference on its owner, which is then tried in turn, so one drop can free several records.
uint32_t type_of(const rts_ifstate *r) { return r->rts_ifs_ident.ifs_type; }

bool any_row(rts_ifstate *r, int row) { return ifs_mask_any(type_of(r), &r->rts_ifs_ops[row]); }

} // namespace

void rts_ifstate_increment_client_refcount(struct rts_ifstate *ifs)
{
	// The sum is masked before it is merged, so a carry out of the client field cannot reach the
	// child count.
	ifs->rts_ifs_refcnt = (ifs->rts_ifs_refcnt & ~IFS_REF_CLIENT_MASK) |
	    ((ifs->rts_ifs_refcnt + 1) & IFS_REF_CLIENT_MASK);
}

// Returns nullptr when the record was freed; the caller must then not touch ifs again.
struct rts_ifstate *rts_ifstate_decrement_client_refcount(struct rts_ifstate *ifs)
{
	if (rts_ifstate_client_refs(ifs) == 0)
		panic("ifstate client refcount is zero");
	rts_ifstate_drop_hold(ifs);
	// A drop made from inside this record's own release ends here with the count lowered; the
	// outer call goes on to decide about the free.
	if (ifs->rts_ifs_ident.ifs_flags & IFS_F_RELEASING) {
		log(LOG_DEBUG, "%s Loop detected on ifstate %p\n", "rts_ifstate_decrement_client_refcount", ifs);
		return ifs;
	}
	ifs->rts_ifs_ident.ifs_flags |= IFS_F_RELEASING;
	rts_ifstate *left = rts_ifstate_try_release(ifs);
	if (left != nullptr)
		left->rts_ifs_ident.ifs_flags &= (uint16_t)~IFS_F_RELEASING;
	return left;
}

void rts_ifstate_dequeue(struct rts_ifstate *ifs)
{
	if (rts_ifstate_client_refs(ifs) != 0)
		for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
			if (cl->rts_ifcl_ifs == ifs)
				rts_ifstate_nudge_client(cl, 0);
	rts_ifstate_delink(ifs);
	if (type_of(ifs) == IFS_TYPE_COMMIT || type_of(ifs) == IFS_TYPE_COMMIT_PROPOSAL)
		rts_ifstate_trace_producer(5, ifs, "Dequeue", 0);
}

void rts_ifstate_delink(struct rts_ifstate *ifs)
{
	if (ifs->rts_ifs_prev == nullptr)
		return;   // not in the chain
	// Runs while the record still has its neighbours, before the links change.
	if (rts_ifstate_hooks.is_slave_next_ack_ptr != nullptr && rts_ifstate_hooks.is_slave_next_ack_ptr(ifs) &&
	    rts_ifstate_hooks.advance_slave_ack_ptr != nullptr)
		rts_ifstate_hooks.advance_slave_ack_ptr(ifs, rts_ifstate_vksid(ifs));
	// A walker's saved pointers step over the leaving record: with A, B, C chained and B saved as
	// next, delinking B makes it C, or null had B been last.
	if (rts_ifstate_walk_inprogress > 0)
		for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next) {
			if (cl->rts_ifcl_walk_next == ifs)
				cl->rts_ifcl_walk_next = ifs->rts_ifs_next;
			if (cl->rts_ifcl_walk_start == ifs)
				cl->rts_ifcl_walk_start = ifs->rts_ifs_next;
		}
	if (rts_ifstate_dump_in_progress)
		log(LOG_DEBUG, "IFS_DELINK:ifs=%p, prev=%p, next=%p\n", ifs, ifs->rts_ifs_prev, ifs->rts_ifs_next);
	if (ifs->rts_ifs_next != nullptr) {
		ifs->rts_ifs_next->rts_ifs_prev = ifs->rts_ifs_prev;
	} else {
		VASSERT(rts_ifstate_tail == &ifs->rts_ifs_next);
		rts_ifstate_tail = ifs->rts_ifs_prev;
	}
	*ifs->rts_ifs_prev = ifs->rts_ifs_next;
	ifs->rts_ifs_next = nullptr;
	if (!(ifs->rts_ifs_ident.ifs_flags & IFS_F_UNCONSUMED))
		ifs->rts_ifs_ident.ifs_flags &= (uint16_t)~IFS_F_SLAVE_SEEN;
	// A null prev is the mark for "not in the chain", which makes a second delink a no-op.
	ifs->rts_ifs_prev = nullptr;
	rts_ifstate_update_stats(ifs, 0);
}

struct rts_ifstate *rts_ifstate_try_release(struct rts_ifstate *ifs)
{
	uint32_t type = type_of(ifs);
	// Only the release below empties a part; a record some client still
	// holds gave nothing back and needs no trim (every other place that
	// empties a part trims it there).
	bool released = false;
	if (rts_ifstate_client_refs(ifs) == 0) {
		released = true;
		if (rts_ifstate_hooks.ack_notify != nullptr)
			rts_ifstate_hooks.ack_notify(ifs);
		// The count is read again because ack_notify may have changed it. A pending add or change
		// protects the sub-structures only while the object exists.
		if (rts_ifstate_client_refs(ifs) == 0 && !any_row(ifs, IFS_OP_DEL) &&
		    (!(any_row(ifs, IFS_OP_ADD) || any_row(ifs, IFS_OP_CHG)) || ifs->rts_ifs_ptr == nullptr)) {
			// A temporary hold, so that callbacks run by the sub-structure release cannot bring
			// the count to zero and free ifs under the loop.
			rts_ifstate_increment_client_refcount(ifs);
			if (rts_ifstate_has_handle(type)) {
				int force = ifs->rts_ifs_ptr == nullptr || (ifs->rts_ifs_ident.ifs_flags & IFS_F_DELETING);
				rts_substruct_head *l = rts_substruct_list(ifs);
				if (l != nullptr && l->first != nullptr)
					rts_ifstate_substruct_release(l, force, type);
			}
			rts_ifstate_drop_hold(ifs);
		}
	}
	// The whole count is tested here, so children keep a record alive as well as clients do.
	if (ifs->rts_ifs_ptr != nullptr || ifs->rts_ifs_refcnt != 0 || any_row(ifs, IFS_OP_DEL) ||
	    (type == IFS_TYPE_NOTIFY && any_row(ifs, IFS_OP_ADD))) {
		if (released)
			rts_ifstate_parts_trim(ifs);   // what the release emptied goes back
		return ifs;
	}

	rts_ifstate_trace_producer(3, ifs, "Free", 0);
	rts_ifstate_delink(ifs);
	const rts_ifstate_methods *m = rts_ifstate_type_methods(type);
	// Fetched now because the lookup reads the record's ident, which is gone after the free below.
	rts_ifstate *owner = m != nullptr && m->get_suppress != nullptr ? m->get_suppress(&ifs->rts_ifs_ident)
									 : nullptr;
	for (int row = 0; row < 3; row++)
		ifs_mask_release(type, &ifs->rts_ifs_ops[row]);
	ifs_mask_release(type, &ifs->rts_ifs_interest);
	if (ifs->rts_ifs_ident.ack_offset != 0 && rts_ifstate_hooks.kuackmem_ifstate_delete != nullptr)
		rts_ifstate_hooks.kuackmem_ifstate_delete(ifs);
	if (m != nullptr && m->ifstate_free != nullptr)
		m->ifstate_free(ifs);
	else
		free(ifs, M_IFSTATE);
	if (owner != nullptr) {
		if ((owner->rts_ifs_refcnt & ~IFS_REF_CLIENT_MASK) == 0)
			panic("ifstate child refcount is zero");
		owner->rts_ifs_refcnt -= IFS_REF_CHILD_ONE;
		rts_ifstate_try_release(owner);
	}
	return nullptr;
}

void rts_ifstate_free(struct rts_ifstate *ifs)
{
	uint32_t type = type_of(ifs);
	if (rts_ifstate_client_refs(ifs) != 0) {
		// With two clients here the count goes 2, 3, then 1 as both advance, and 0 after the drop.
		ifs->rts_ifs_refcnt += 1;   // a hold: advancing the clients must not free it
		for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
			if (cl->rts_ifcl_ifs == ifs)
				rts_ifstate_advance_client(cl);
		rts_ifstate_drop_hold(ifs);
		if (rts_ifstate_client_refs(ifs) != 0) {
			// A type without get_handle simply has no acknowledgement mask.
			union rts_client_mask *ack = rts_ifstate_ack_mask(ifs);
			if (ack != nullptr && ifs_mask_any(type, ack))
				ifs_mask_clear_all(type, ack);
			// Only the client field is wiped; children still block the free.
			ifs->rts_ifs_refcnt &= ~IFS_REF_CLIENT_MASK;
		}
	}
	// Delete marks are left alone, so a record with a delete still to be told survives the call
	// below.
	ifs_mask_clear_all(type, &ifs->rts_ifs_ops[IFS_OP_ADD]);
	ifs_mask_clear_all(type, &ifs->rts_ifs_ops[IFS_OP_CHG]);
	rts_ifstate_try_release(ifs);
}
