// Recording adds, changes and deletes: the producer side of the chain.
#include "lib/libifstate/rtsock_ifstate.h"

#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

uint32_t type_of(const rts_ifstate *r) { return r->rts_ifs_ident.ifs_type; }

// With asynchronous wakeup on, a daemon client is only flagged and its wakeup method is not called
// from here. Other clients are woken at once and may start reading before the enqueue has
// finished.
void wake(rts_ifstate_client *cl)
{
	if (rts_ifs_client_async_wakeup && cl->rts_ifcl_type == IFSTATE_CLIENT_USER_DAEMON)
		cl->rts_ifcl_flags |= IFCL_FLAG_WAKEUP_PENDING;
	else
		rts_ifstate_client_wakeup(cl);
}

// A client's position owns one reference on the record; rts_ifstate_nudge_client gives it back
// when the client moves on.
void position(rts_ifstate_client *cl, rts_ifstate *r)
{
	rts_ifstate_increment_client_refcount(r);
	cl->rts_ifcl_ifs = r;
}

void new_state(rts_ifstate_client *cl, rts_ifstate *r)
{
	if (rts_ifstate_hooks.client_has_new_state != nullptr)
		rts_ifstate_hooks.client_has_new_state(cl, r);
}

// Counts the record against a peer's unconsumed limit; true when the peer
// went over it and a commit-proposal re-insert is due.
bool count_for_peer(rts_ifstate_client *cl, rts_ifstate *r, bool vks_case)
{
	// Daemon clients and commit proposals are exempt from the limit.
	if (cl->rts_ifcl_type == IFSTATE_CLIENT_USER_DAEMON || type_of(r) == IFS_TYPE_COMMIT_PROPOSAL)
		return false;
	// A private record is counted only when the caller comes from the vks branch.
	if (!vks_case && (r->rts_ifs_ident.ifs_flags & IFS_F_PRIVATE))
		return false;
	return rts_ifstate_hooks.count_unconsumed != nullptr && rts_ifstate_hooks.count_unconsumed(cl, r);
}

// Gets all four masks or none: if the third fails, the first two are released again, and the
// record is left without masks.
bool masks_alloc(rts_ifstate *r, uint32_t type)
{
	union rts_client_mask *m[4] = {&r->rts_ifs_interest, &r->rts_ifs_ops[0], &r->rts_ifs_ops[1],
	    &r->rts_ifs_ops[2]};
	for (int i = 0; i < 4; i++)
		if (ifs_mask_init(type, m[i]) != 0) {
			for (int j = 0; j < i; j++)
				ifs_mask_release(type, m[j]);
			return false;
		}
	return true;
}

// The type must be the one the masks were allocated for, because it is what tells the mask
// functions their form.
void masks_release(rts_ifstate *r, uint32_t type)
{
	ifs_mask_release(type, &r->rts_ifs_interest);
	for (int i = 0; i < 3; i++)
		ifs_mask_release(type, &r->rts_ifs_ops[i]);
}

// The format must take the caller's name and then the type, in that order.
void check_methods(uint32_t type, const char *fmt, const char *who)
{
	if (rts_ifstate_type_methods(type) == nullptr)
		panic(fmt, who, (int)type);
}

} // namespace

// Attaches a record to its object for the first time and queues an add for all client types. The
// object's field must be empty; a second add of the same object panics.
int rts_ifstate_new(struct rts_ifstate *ifs, uint32_t type, struct rts_ifstate **field,
    struct rts_ifstate_ident **ident_out, uint16_t flags, int mode)
{
	check_methods(type, "%s: ifstate_add called for %d without any methods!\n", "rts_ifstate_new");
	if (field != nullptr && *field != nullptr)
		panic("%s: parent structure %p is already in ifstate chain!\n", "rts_ifstate_new", field);
	return rts_ifstate_selective_add_with_mode(ifs, type, field, ident_out, ifstate_all_clients_mask, 1, flags,
	    mode);
}

// Like rts_ifstate_new, but only client types selected by typemask are given the add.
int rts_ifstate_new_with_client_mask(struct rts_ifstate *ifs, uint32_t type, struct rts_ifstate **field,
    struct rts_ifstate_ident **ident_out, uint16_t flags, int mode, uint32_t typemask)
{
	check_methods(type, "%s: ifstate_add called for %d without any methods!\n", "rts_ifstate_new_with_client_mask");
	if (field != nullptr && *field != nullptr)
		panic("%s: parent structure %p is already in ifstate chain!\n", "rts_ifstate_new_with_client_mask",
		    field);
	return rts_ifstate_selective_add_with_mode(ifs, type, field, ident_out, typemask, 1, flags, mode);
}

// Queues an add for a new record or again for one that is already attached. Mode 0 places it at
// the tail and mode 1 at the head; any other mode attaches it without queuing. For an attached
// record, field and flags are not used.
int rts_ifstate_selective_add_with_mode(struct rts_ifstate *ifs, uint32_t type, struct rts_ifstate **field,
    struct rts_ifstate_ident **ident_out, uint32_t typemask, int is_new, uint16_t flags, int mode)
{
	NET_ASSERT_GIANT();
	const char *who = "rts_ifstate_selective_add_with_mode";
	check_methods(type, "%s: add called for %d without any methods!\n", who);
	if (is_new) {
		if (field == nullptr || *field != nullptr)
			panic("%s: parent structure %p null or in ifstate chain!\n", who, field);
		// Masks first: a record that cannot have them is never attached.
		if (!masks_alloc(ifs, type))
			return ENOBUFS;
		// The two pointers tie object and record together: rts_ifs_ptr leads to the object's field
		// and the field leads to the record. An empty rts_ifs_ptr later means that the object is
		// gone.
		ifs->rts_ifs_ptr = field;
		ifs->rts_ifs_ident.ifs_type = (uint8_t)type;
		ifs->rts_ifs_ident.ifs_flags |= flags;
		*field = ifs;
		if (rts_substruct_head *l = rts_substruct_list(ifs)) {
			l->first = nullptr;
			l->last = &l->first;
		}
	} else {
		if (ifs->rts_ifs_ptr == nullptr)
			panic("%s: expected ifstate %p to have a parent, found none!\n", who, ifs);
		// The enqueue below requires a record that is off the chain.
		rts_ifstate_dequeue(ifs);
	}
	if (ident_out != nullptr)
		*ident_out = &ifs->rts_ifs_ident;
	int error = 0;
	if (mode == 0 || mode == 1)
		error = rts_ifstate_selective_enqueue_int(ifs, IFS_OP_ADD, typemask, type, mode, nullptr, 0);
	// Only a new record is taken apart again, so that the caller gets it back unattached with an
	// empty field. An attached one keeps its object, its masks and its place on the chain, and the
	// error is just returned.
	if (error != 0 && is_new) {
		// No client has a bit on a new record, so none is positioned on it.
		rts_ifstate_delink(ifs);
		masks_release(ifs, type);
		*field = nullptr;
		ifs->rts_ifs_ptr = nullptr;
		if (ident_out != nullptr)
			*ident_out = nullptr;
		return error;
	}
	rts_ifstate_trace_producer(0, ifs, "Sel Add %x", typemask);
	if (ifs->rts_ifs_ptr == nullptr)
		panic("%s: null ifstate->rts_ifs_ptr\n", who);
	return error;
}

// Queues a change for all client types; the record must have been added before.
int rts_ifstate_chg(struct rts_ifstate *ifs, struct rts_ifstate_ident **ident_out, uint32_t flagbits)
{
	if (ifs == nullptr)
		panic("%s: null ifstate: possible change called before add\n", "rts_ifstate_chg");
	return rts_ifstate_selective_chg_int(ifs, ident_out, ifstate_all_clients_mask, flagbits, type_of(ifs), 0);
}

// Moves the record to the tail and asks acknowledging clients to confirm it, but sets no change
// bits because noset is 1.
int rts_ifstate_selective_ack_request(struct rts_ifstate *ifs, struct rts_ifstate_ident **ident_out,
    uint32_t typemask)
{
	if (ifs == nullptr)
		panic("%s: null ifstate: possible change called before add\n", "rts_ifstate_selective_ack_request");
	return rts_ifstate_selective_chg_int(ifs, ident_out, typemask, 0, type_of(ifs), 1);
}

// Queues a change at the tail for clients interested in itype, which may differ from the record's
// own type. Pending bits from earlier operations stay on the record.
int rts_ifstate_selective_chg_int(struct rts_ifstate *ifs, struct rts_ifstate_ident **ident_out,
    uint32_t typemask, uint32_t flagbits, uint32_t itype, int noset)
{
	NET_ASSERT_GIANT();
	const char *who = "rts_ifstate_selective_chg_int";
	if (ifs == nullptr)
		panic("%s: null ifstate\n", who);
	if (ifs->rts_ifs_ptr == nullptr)
		panic("%s: null ifstate->rts_ifs_ptr\n", who);
	uint32_t type = type_of(ifs);
	int error = 0;
	if (flagbits != 0 && rts_ifstate_registry[type].nflags != 0) {
		if (!rts_ifstate_has_handle(type))
			panic("RTS_IFS_GET_HANDLE(ifstype)");
		// A failure here does not stop the change from being queued; the error is returned at the
		// end unless the enqueue fails too and replaces it.
		if (rts_ifstate_flags_handle *h = rts_ifstate_flags_of(ifs))
			error = rts_ifstate_selective_flags_set_interesting(h, rts_ifstate_registry[type].nflags,
			    flagbits, itype, typemask);
	}
	// A non-null rts_ifs_prev means the record is still on the chain. It has to be checked before
	// the dequeue takes it off.
	if (ifs->rts_ifs_prev != nullptr && rts_ifstate_hooks.requeued != nullptr)
		rts_ifstate_hooks.requeued(ifs);
	rts_ifstate_dequeue(ifs);
	int e = rts_ifstate_selective_enqueue_int(ifs, IFS_OP_CHG, typemask, itype, 0, nullptr, noset);
	if (e != 0)
		error = e;
	rts_ifstate_trace_producer(1, ifs, "Sel Chg %x", typemask);
	if (ident_out != nullptr)
		*ident_out = &ifs->rts_ifs_ident;
	return error;
}

// Queues a delete and, with orphan set, cuts the record loose from its object, so the object can
// go while clients still read the delete. On error the object keeps the record. On success the
// record may already be released, so the caller must not touch it.
int rts_ifstate_selective_del(struct rts_ifstate *ifs, uint32_t typemask, uint8_t orphan)
{
	NET_ASSERT_GIANT();
	const char *who = "rts_ifstate_selective_del";
	if (ifs == nullptr)
		panic("%s: null ifstate\n", who);
	if (ifs->rts_ifs_ptr == nullptr)
		panic("%s: null ifstate->rts_ifs_ptr\n", who);
	// Kept so that a refused delete puts IFS_F_DELETING back to what it was, including the case
	// where it was already set.
	uint16_t old_flags = ifs->rts_ifs_ident.ifs_flags;
	ifs->rts_ifs_ident.ifs_flags |= IFS_F_DELETING;
	rts_ifstate_dequeue(ifs);
	const rts_ifstate_methods *m = rts_ifstate_type_methods(type_of(ifs));
	rts_ifstate *owner = m != nullptr && m->get_suppress != nullptr ? m->get_suppress(&ifs->rts_ifs_ident)
									 : nullptr;
	// The owner must stay around as long as this child's delete may be weighed against the owner's
	// own, so the child counts as a reference on it.
	if (owner != nullptr)
		owner->rts_ifs_refcnt += IFS_REF_CHILD_ONE;
	// The delete bits are set while the object still owns the record: when
	// they cannot be, the delete is refused and the object keeps it.
	int error = rts_ifstate_selective_enqueue_int(ifs, IFS_OP_DEL, typemask, type_of(ifs), 0, nullptr, 0);
	if (error != 0) {
		ifs->rts_ifs_ident.ifs_flags = (uint16_t)((ifs->rts_ifs_ident.ifs_flags & ~IFS_F_DELETING) |
		    (old_flags & IFS_F_DELETING));
		if (owner != nullptr) {
			owner->rts_ifs_refcnt -= IFS_REF_CHILD_ONE;
			// The count just taken back may have been the last thing keeping the owner.
			rts_ifstate_try_release(owner);
		}
		return error;
	}
	if (orphan) {
		// The record is taken out of the statistics while it still has its object and counted
		// again without it, so both steps see the state they account for.
		rts_ifstate_update_stats(ifs, 0);
		*ifs->rts_ifs_ptr = nullptr;
		ifs->rts_ifs_ptr = nullptr;
		rts_ifstate_update_stats(ifs, 1);
		// Once the object is gone, a client may hold an add or change only beside a delete;
		// otherwise it would be told of something that no longer exists.
		for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next) {
			int ops = 0;
			for (int row = 0; row < 3; row++)
				ops |= rts_ifstate_ops_per_client(ifs, row, cl->rts_ifcl_num) << row;
			if (!(ops & IFS_OPS_DEL) && (ops & (IFS_OPS_ADD | IFS_OPS_CHG)) &&
			    rts_ifstate_op_ok(cl, ifs, IFS_OP_DEL) > 0)
				panic("ADD or CHANGE bits set for a deleted ifstate!\n");
		}
	}
	rts_ifstate_trace_producer(2, ifs, "Sel Del %x", typemask);
	// When no client has to be told, nothing holds the record any more and it can go right away.
	rts_ifstate_try_release(ifs);
	return 0;
}

// Queues for all client types. Placement 1 is the head, 2 is after anchor, and anything else is
// the tail; anchor is used only for 2.
int rts_ifstate_enqueue(struct rts_ifstate *ifs, int row, int placement, struct rts_ifstate *anchor)
{
	return rts_ifstate_selective_enqueue_int(ifs, row, ifstate_all_clients_mask, type_of(ifs), placement, anchor, 0);
}

void rts_ifstate_enqueue_at_tail(struct rts_ifstate *ifs)
{
	if (rts_ifstate_dump_in_progress || type_of(ifs) == IFS_TYPE_COMMIT ||
	    type_of(ifs) == IFS_TYPE_COMMIT_PROPOSAL)
		rts_ifstate_trace_producer(4, ifs, "Enq otail=%p", (uintptr_t)rts_ifstate_tail);
	ifs->rts_ifs_next = nullptr;
	// rts_ifstate_tail holds the address of the last record's next field, or of the head when the
	// chain is empty. One store through it therefore links the record in both cases.
	ifs->rts_ifs_prev = rts_ifstate_tail;
	*rts_ifstate_tail = ifs;
	rts_ifstate_tail = &ifs->rts_ifs_next;
	// rts_ifstate_get_next sets this flag before moving a record that was already counted. It goes
	// to the repositions figure, and the total that clients measure their progress against stays
	// the same.
	if (ifs->rts_ifs_ident.ifs_flags & IFS_F_UNCONSUMED)
		rts_ifs_stats.repositions++;
	else
		rtsock_ifstates_count++;
	if (rts_ifstate_hooks.marker_count != nullptr)
		rts_ifstate_hooks.marker_count(ifs);
	rts_ifstate_update_stats(ifs, 1);
}

namespace {

// Accepts only commit and marker records, as clients already further along the chain will not come
// past the head again.
void enqueue_at_head(rts_ifstate *ifs)
{
	if (type_of(ifs) != IFS_TYPE_COMMIT && type_of(ifs) != IFS_TYPE_MARKER)
		panic("rts_ifstate_enqueue_at_head: unsupported ifstate type %d\n", (int)type_of(ifs));
	rts_ifstate_trace_producer(7, ifs, "Enq head ohead=%p", (uintptr_t)rts_ifstate_head.get());
	ifs->rts_ifs_next = rts_ifstate_head;
	ifs->rts_ifs_prev = &rts_ifstate_head;
	// On an empty chain the new record is also the last one, so the tail has to move to its next
	// field.
	if (rts_ifstate_head != nullptr)
		rts_ifstate_head->rts_ifs_prev = &ifs->rts_ifs_next;
	else
		rts_ifstate_tail = &ifs->rts_ifs_next;
	rts_ifstate_head = ifs;
	rtsock_ifstates_count++;
	rts_ifstate_update_stats(ifs, 1);
}

} // namespace

// The anchor must be on the chain. Clients positioned beyond it will not come across the new
// record.
void rts_ifstate_enqueue_after(struct rts_ifstate *ifs, struct rts_ifstate *anchor)
{
	uint32_t t = type_of(ifs);
	if (t != IFS_TYPE_COMMIT && t != IFS_TYPE_COMMIT_PROPOSAL && !(ifs->rts_ifs_ident.ifs_flags & IFS_F_DUP_DEPEND))
		panic("rts_ifstate_enqueue_after: unsupported ifstate type %d\n", (int)t);
	rts_ifstate_trace_producer(6, ifs, "Enq after anch=%p,anch_next=%p", (uintptr_t)anchor);
	ifs->rts_ifs_next = anchor->rts_ifs_next;
	ifs->rts_ifs_prev = &anchor->rts_ifs_next;
	if (anchor->rts_ifs_next != nullptr) {
		anchor->rts_ifs_next->rts_ifs_prev = &ifs->rts_ifs_next;
	} else {
		// An anchor without a successor must be the last record, so the tail must point into it.
		VASSERT(rts_ifstate_tail == &anchor->rts_ifs_next);
		rts_ifstate_tail = &ifs->rts_ifs_next;
	}
	anchor->rts_ifs_next = ifs;
	rtsock_ifstates_count++;
	rts_ifstate_update_stats(ifs, 1);
}

// Places the record on the chain, installs the row's bits for the chosen clients and then
// positions and wakes idle ones. One pass over the clients collects the bits, another asks for
// acknowledgements, and the last tells the clients, so that none is woken before the bits are
// settled. On error the record is still on the chain and the caller has to deal with it.
int rts_ifstate_selective_enqueue_int(struct rts_ifstate *ifs, int row, uint32_t typemask, uint32_t itype,
    int placement, struct rts_ifstate *anchor, int noset)
{
	VASSERT(!ifs->rts_ifs_prev);
	if (placement == 1)
		enqueue_at_head(ifs);
	else if (placement == 2)
		rts_ifstate_enqueue_after(ifs, anchor);
	else {
		// Made 0 for the tests below, which position idle clients only for a record at the tail.
		placement = 0;
		rts_ifstate_enqueue_at_tail(ifs);
	}
	if (rts_ifstate_dump_in_progress)
		rts_ifsds_stats[3]++;
	uint32_t type = type_of(ifs);
	// A client woken in the last loop can consume the record at once, and without this hold it
	// could disappear under the loop.
	rts_ifstate_increment_client_refcount(ifs);   // held until the clients are done
	if (rts_ifstate_hooks.slave_client != nullptr)
		if (rts_ifstate_client *slave = rts_ifstate_hooks.slave_client(rts_ifstate_vksid(ifs)))
			slave->rts_ifcl_flags |= IFCL_FLAG_SLAVE_ENQ;

	// The row's new bits are installed at once, so in shared form the one
	// allocation that can fail leaves every bit as it was.
	uint8_t gate[64 * IFS_MASK_MAX_WORDS] = {};
	uint64_t set[IFS_MASK_MAX_WORDS] = {};
	bool expect = false;   // an acknowledging client is handed the record
	for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next) {
		uint32_t n = cl->rts_ifcl_num;
		// The answer is taken once, before the row changes, and the later passes use the same one.
		gate[n] = rts_ifstate_op_ok(cl, ifs, row) > 0;
		if (!gate[n] || !rts_ifstate_client_takes(cl, itype) || !rts_ifstate_typemask_selects(typemask, cl))
			continue;
		// Client 70 becomes bit 6 of word 1. With noset the set stays empty, so the row is left as
		// it was.
		if (!(noset & 1) && !(ifs_mask_is_inline(type) && n > 63))
			set[n / 64] |= 1ull << (n % 64);
		expect |= (cl->rts_ifcl_flags & IFCL_FLAG_ACK) && rts_ifstate_hooks.set_ack_expected != nullptr;
	}
	struct ifs_mask_saved ops_before = {};
	// Saved only when an acknowledgement may fail after the row has been changed; otherwise a
	// failed ifs_mask_or has nothing to undo.
	if (expect)
		ifs_mask_save(type, &ifs->rts_ifs_ops[row], &ops_before);
	int error = ifs_mask_or(type, &ifs->rts_ifs_ops[row], set);
	if (expect) {
		// Every acknowledging client's bit, or none and none of the row's:
		// a client handed the record without its bit would let the daemon
		// be told before that client holds it.
		struct rts_ifstate_ack_saved ack_before = {};
		if (error == 0)
			error = rts_ifstate_ack_save(ifs, &ack_before);
		for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr && error == 0; cl = cl->rts_ifcl_next)
			if (gate[cl->rts_ifcl_num] && (cl->rts_ifcl_flags & IFCL_FLAG_ACK) &&
			    rts_ifstate_client_takes(cl, itype) && rts_ifstate_typemask_selects(typemask, cl))
				error = rts_ifstate_hooks.set_ack_expected(ifs, cl, 0);
		if (error != 0) {
			rts_ifstate_ack_restore(ifs, &ack_before);
			ifs_mask_restore(type, &ifs->rts_ifs_ops[row], &ops_before);
		} else {
			// All went well, so the saved copies are dropped and the new bits stand.
			rts_ifstate_ack_forget(ifs, &ack_before);
			ifs_mask_forget(type, &ops_before);
		}
	}

	bool reinsert = false;
	for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next) {
		uint32_t n = cl->rts_ifcl_num;
		if (gate[n] && rts_ifstate_client_takes(cl, itype)) {
			if (rts_ifstate_typemask_selects(typemask, cl)) {
				if (!(cl->rts_ifcl_flags & IFCL_FLAG_ACK)) {
					if (rts_ifstate_ops(ifs, cl) == 0) {
						// An add and a delete that cancel: nothing to tell.
						rts_ifstate_clear_ops(ifs, cl);
						// The one reference left is the hold taken above, so no client is
						// positioned on the record any more.
						if (rts_ifstate_client_refs(ifs) == 1 && rts_ifstate_hooks.ack_notify)
							rts_ifstate_hooks.ack_notify(ifs);
						continue;
					}
					new_state(cl, ifs);
				} else if (error == 0) {
					reinsert |= count_for_peer(cl, ifs, false);   // its bit is set above
					new_state(cl, ifs);
				}
			}
			// An idle client is positioned here even if typemask left it out. After an error it is
			// positioned only if it still has bits on the record, for instance from an earlier
			// change.
			if (cl->rts_ifcl_ifs == nullptr && placement == 0 && (error == 0 || rts_ifstate_ops(ifs, cl))) {
				// Positioned before it is woken, so that the wakeup finds something to read.
				position(cl, ifs);
				wake(cl);
			}
		} else if (type != itype && cl->rts_ifcl_ifs == nullptr && placement == 0 && rts_ifstate_ops(ifs, cl)) {
			// The client does not want itype but still has earlier bits on this record, and it has
			// no position. Without one it would not come back to the record to read them.
			position(cl, ifs);
			reinsert |= count_for_peer(cl, ifs, false);
			new_state(cl, ifs);
			wake(cl);
		} else if (type == IFS_TYPE_KSYNC) {
			if (placement == 0) {
				// A client that still has records ahead of it gets the bit even though it was
				// passed over above; an idle one has nothing to catch up with, and its bits are
				// cleared.
				if (cl->rts_ifcl_ifs != nullptr) {
					if (!(noset & 1) && ifs_mask_set(type, &ifs->rts_ifs_ops[row], n) != 0)
						error = ENOBUFS;
				} else {
					rts_ifstate_clear_ops(ifs, cl);
				}
			}
		} else if ((cl->rts_ifcl_flags & IFCL_FLAG_VKS_COUNT) && placement == 0 &&
		    !rts_ifstate_vks_interesting(rts_ifstate_vksid(ifs), cl) && type != IFS_TYPE_COMMIT_PROPOSAL) {
			// The record lies outside this client's vksid interest but still counts against its
			// limit. It hears of new state only when it goes over.
			if (count_for_peer(cl, ifs, true)) {
				reinsert = true;
				new_state(cl, ifs);
			}
		}
		if (gate[n] && ifs->rts_ifs_ptr == nullptr &&
		    !rts_ifstate_ops_per_client(ifs, IFS_OP_DEL, n) &&
		    (rts_ifstate_ops_per_client(ifs, IFS_OP_ADD, n) || rts_ifstate_ops_per_client(ifs, IFS_OP_CHG, n)))
			panic("ADD or CHANGE bits set for a deleted ifstate!\n");
	}
	// The record is still used below and by the callers, and rts_ifstate_selective_del tries the
	// release itself.
	rts_ifstate_drop_hold(ifs);
	if ((placement == 0 || (placement == 2 && type == IFS_TYPE_COMMIT_PROPOSAL)) &&
	    rts_ifstate_hooks.set_slave_ack_ptr != nullptr)
		rts_ifstate_hooks.set_slave_ack_ptr(ifs);
	// Asked once after the loop, however many peers went over their limit.
	if (reinsert && rts_ifstate_hooks.cp_enqueue != nullptr)
		rts_ifstate_hooks.cp_enqueue(2);
	if (placement == 0 && rts_ifstate_hooks.marker_due != nullptr)
		rts_ifstate_hooks.marker_due();
	return error;
}

// Hands the record to another object, whose field must be empty. Its place on the chain and the
// clients' bits stay as they are.
void rts_ifstate_replace_parent(struct rts_ifstate *ifs, struct rts_ifstate **field)
{
	if (ifs == nullptr)
		panic("%s: null ifstate: possible change called before add\n", "rts_ifstate_replace_parent");
	if (*field != nullptr)
		panic("%s: new parent structure %p is already in ifstate chain!\n", "rts_ifstate_replace_parent", field);
	// The old object lets go of the record, so that only one field leads to it.
	if (ifs->rts_ifs_ptr != nullptr)
		*ifs->rts_ifs_ptr = nullptr;
	ifs->rts_ifs_ptr = field;
	*field = ifs;
}

// ENOBUFS when some client's bit could not be had; the others are set.
int rts_ifstate_set_ack_expected_for_clients(struct rts_ifstate *ifs)
{
	if (rts_ifstate_hooks.set_ack_expected == nullptr)
		return 0;
	int error = 0;
	// Asks only acknowledging clients that take the type and have something pending on the record.
	// A failure for one does not keep the rest from being asked.
	for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
		if (rts_ifstate_client_takes(cl, type_of(ifs)) && rts_ifstate_op_ok(cl, ifs, 0) > 0 &&
		    rts_ifstate_ops(ifs, cl) != 0 && (cl->rts_ifcl_flags & IFCL_FLAG_ACK) &&
		    rts_ifstate_hooks.set_ack_expected(ifs, cl, 0) != 0)
			error = ENOBUFS;
	if (error != 0)
		rts_ifstate_parts_trim(ifs);
	return error;
}
