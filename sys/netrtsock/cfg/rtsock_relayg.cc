// Relay groups as the commit machinery sees them: a group peer
// acknowledges its commit proposal only when every member that must has
// acknowledged it; a member that leaves never holds the group back. Also
// the merge-state predicates and the routing-socket veto's activation.
#include "sys/netrtsock/cfg/rtsock_relayg.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "machine/cpufunc.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Folds the acknowledgements of many members into one per group by clearing bits in a 1024-bit
// mask. A member's required bit is set once, copied into the expected mask for a proposal, then
// cleared by its acknowledgement or its disconnect; the step that empties the mask acknowledges
// for the whole group. During a merge a pseudo group stands over the two real ones and holds the
// union of their masks, so the same path serves both cases. The later functions copy one ifstate
// client's debts to another along the record chain and move required bits between groups.
SYSCTL_DECL(_net_pfe);

int relayg_merge_enabled;
uint32_t relayg_merge_seqno;

namespace {

// 1024 bits in 64-bit words give 16 words; bit 70, for example, lies in word 1 under the mask
// 0x40.
constexpr uint32_t MASK_WORDS = RELAYG_MEMBER_BITS / 64;

// The arguments are evaluated only while tracing is on, so they must have no side effects. The
// do/while wrapper makes the macro one statement, which the unbraced if in
// rts_relayg_clear_member_ack_mask relies on.
#define RELAYG_TRACE(...)                         \
	do {                                      \
		if (relayg_trace_enabled)         \
			log(LOG_INFO, __VA_ARGS__); \
	} while (0)

// A record with a null back pointer counts as outside the chain, and so does a null record.
bool in_chain(const struct rts_ifstate *ifs) { return ifs != nullptr && ifs->rts_ifs_prev != nullptr; }

} // namespace

int rts_relayg_merge_enabled(void) { return relayg_merge_enabled; }

// Returns the raw flag bits, not 0 or 1, so test for nonzero. The mask 0x0f includes
// PRG_MERGE_ABORTED: with prg_flags 0x14 the result is 0x04, and an aborted merge still counts as
// involvement until that bit is cleared.
int rts_relayg_involved_in_merge(const struct peer_relayg *g) { return g != nullptr ? g->prg_flags & PRG_MERGE_MASK : 0; }

int rts_relayg_involved_in_merge_or_split(const struct peer_relayg *g)
{
	// The mask 0xcf adds the two split bits, 0x40 and 0x80, to the merge bits. Suspended updates
	// (0x10) alone do not count.
	return g != nullptr ? g->prg_flags & PRG_MERGE_OR_SPLIT_MASK : 0;
}

int rts_relayg_update_suspended(const struct peer_relayg *g)
{
	return g != nullptr ? g->prg_flags & PRG_UPDATES_SUSPENDED : 0;
}

int rts_relayg_merge_aborted(const struct peer_relayg *pseudo)
{
	return pseudo == nullptr || (pseudo->prg_flags & PRG_MERGE_ABORTED) != 0;
}

struct pfe_peer_t *rts_relayg_merge_get_to_peer(const struct peer_relayg *pseudo)
{
	return pseudo != nullptr && pseudo->prg_merge_to != nullptr ? pseudo->prg_merge_to->prg_peer : nullptr;
}

struct pfe_peer_t *rts_relayg_merge_get_from_peer(const struct peer_relayg *pseudo)
{
	// prg_merged_group has two meanings. In a real group it points to the pseudo group; in the
	// pseudo group it points back to the source group, while prg_merge_to names the destination.
	return pseudo != nullptr && pseudo->prg_merged_group != nullptr ? pseudo->prg_merged_group->prg_peer : nullptr;
}

struct peer_relayg *peer_to_merged_relayg(const struct pfe_peer_t *peer)
{
	struct peer_relayg *g = peer_relayg_from_peer(peer);
	return g != nullptr ? g->prg_merged_group : nullptr;
}

// Unlinks one real group from its pseudo group. The first of the two groups to come here leaves
// the pseudo group alive for the other; when both links are gone and no answers are awaited, it is
// freed here.
void rts_relayg_merge_cleanup(struct peer_relayg *g)
{
	if (g == nullptr)
		return;
	if (struct peer_relayg *pseudo = g->prg_merged_group) {
		if (pseudo->prg_merged_group == g)
			pseudo->prg_merged_group = nullptr;
		if (pseudo->prg_merge_to == g)
			pseudo->prg_merge_to = nullptr;
		// The merge cannot finish without it; a waiter gives up at once,
		// the other group aborts on its next update pass.
		pseudo->prg_flags |= PRG_MERGE_ABORTED;
		// A nonzero count means answers are still awaited. Zeroing it before the wakeup ends the
		// wait, and makes answers that come late return early in rts_relayg_merge_answer_received.
		// The pseudo group is not freed on this branch, since the woken waiter may still look at
		// it.
		if (pseudo->prg_merge_ack_count != 0) {
			pseudo->prg_merge_ack_count = 0;
			wakeup(&pseudo->prg_merge_ack_count);
		} else if (pseudo->prg_merged_group == nullptr && pseudo->prg_merge_to == nullptr) {
			rts_relayg_merged_cp_ifstate_detach(pseudo);
			free(pseudo, M_IFSTATE);
		}
	}
	g->prg_merged_group = nullptr;
}

void (*rts_relayg_merged_cp_acked_hook)(struct pfe_peer_t *member, struct peer_relayg *pseudo);

void rts_relayg_merge_answer_received(struct peer_relayg *pseudo)
{
	// A zero count means nothing is awaited; going on would wrap the unsigned counter.
	if (pseudo == nullptr || pseudo->prg_merge_ack_count == 0)
		return;
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	// The new value is kept in a local while interrupts are off, so the decision to wake rests on
	// this decrement and not on a later read of the counter.
	uint32_t left = --pseudo->prg_merge_ack_count;
	restore_interrupts(s);
	if (left == 0)
		wakeup(&pseudo->prg_merge_ack_count);
}

void rts_relayg_conn_merge_cleanup(struct peer_relayg *g, struct prg_conn_info *conn)
{
	if (conn == nullptr)
		return;
	// A request the relay instance will never answer now.
	struct peer_relayg *pseudo = g != nullptr ? g->prg_merged_group : nullptr;
	// Applies only while a request is out on this connection. The merge is marked aborted before
	// the answer is counted, so a waiter woken by the last answer already sees the abort.
	if ((conn->prg_conn_flags & PRG_CONN_MERGE_MASK) == PRG_CONN_MERGE_REQ_SENT && pseudo != nullptr) {
		pseudo->prg_flags |= PRG_MERGE_ABORTED;
		// Answers are counted down for the source group alone; a lost connection of the
		// destination group aborts the merge but leaves the count as it is.
		if (pseudo->prg_merged_group == g)
			rts_relayg_merge_answer_received(pseudo);
	}
	conn->prg_conn_flags &= ~PRG_CONN_MERGE_MASK;
	m_freem(conn->prg_conn_merge_mbuf);
	conn->prg_conn_merge_mbuf = nullptr;
}

int relayg_no_member_ack_pending(const uint64_t *mask)
{
	for (uint32_t i = 0; i < MASK_WORDS; i++)
		if (mask[i] != 0)
			return 0;
	return 1;
}

// ---- Member acknowledgements ----

int rts_relayg_set_ack_required(struct pfe_peer_t *member, uint32_t bit)
{
	struct peer_relayg *g = peer_relayg_from_peer(member);
	if (g == nullptr) {
		log(LOG_ERR, "%s: relayg NULL\n", "rts_relayg_set_ack_required");
		return -1;
	}
	// The last valid bit is 1023, in word 15; anything higher would write past the array.
	if (bit >= RELAYG_MEMBER_BITS) {
		log(LOG_ERR, "%s: ack bit %u out of range\n", "rts_relayg_set_ack_required", bit);
		return -1;
	}
	g->prg_ack_required[bit / 64] |= 1ull << (bit % 64);
	return 0;
}

// Takes a snapshot of who must acknowledge the next proposal. Later changes to prg_ack_required do
// not reach prg_ack_expected until this runs again.
void rts_relayg_set_member_ack_expected(struct peer_relayg *g)
{
	if (g == nullptr)
		return;
	if ((g->prg_flags & PRG_PSEUDO_MERGED) != 0) {
		// A member of either group must acknowledge the merged proposal, so the two masks are
		// ORed. A group already unlinked contributes nothing.
		for (uint32_t i = 0; i < MASK_WORDS; i++)
			g->prg_ack_expected[i] = (g->prg_merge_to != nullptr ? g->prg_merge_to->prg_ack_required[i] : 0) |
			    (g->prg_merged_group != nullptr ? g->prg_merged_group->prg_ack_required[i] : 0);
		return;
	}
	memcpy(g->prg_ack_expected, g->prg_ack_required, sizeof(g->prg_ack_expected));
}

// Checks that the acknowledgement is for the proposal now outstanding, then clears the member's
// bit. Returns 0 when it is taken or ignored, EINVAL for an unknown group or another proposal,
// EALREADY when the proposal has left the chain, and ESTALE for a wrong sequence number.
int rts_relayg_handle_member_ack(struct pfe_peer_t *member, struct rts_ifstate *cp, uint32_t seq)
{
	const char *fn = "rts_relayg_handle_member_ack";
	struct peer_relayg *g = peer_relayg_from_peer(member);
	if (g == nullptr) {
		log(LOG_ERR, "%s: relayg NULL\n", fn);
		return EINVAL;
	}
	struct pfe_peer_t *gp = member->pfe_relay_peer;
	if (rts_relayg_involved_in_merge(g)) {
		// While merging only the merged proposal is acknowledged.
		struct peer_relayg *pseudo = g->prg_merged_group;
		// With no pseudo group to acknowledge to, the message is dropped quietly and the member's
		// bit stays as it was.
		if (pseudo == nullptr || (pseudo->prg_flags & PRG_PSEUDO_MERGED) == 0)
			return 0;
		if (pseudo->prg_merge_cp != cp) {
			log(LOG_ERR, "%s: merged group CP ifstate mismatch %p != %p\n", fn,
			    pseudo != nullptr ? static_cast<void *>(pseudo->prg_merge_cp) : nullptr, static_cast<void *>(cp));
			return EINVAL;
		}
	} else if (gp == nullptr || gp->pfe_commit_proposal_ifstate == nullptr) {
		log(LOG_ERR, "%s: peer(type %d idx %d vksid %d) CP ifstate mismatch (NULL ptr)\n", fn,
		    (int)member->pfe_type, (int)member->pfe_index, (int)member->pfe_vksid);
		return EINVAL;
	} else if (gp->pfe_commit_proposal_ifstate != cp) {
		log(LOG_ERR, "%s: peer CP ifstate mismatch %p != %p\n", fn,
		    static_cast<void *>(gp->pfe_commit_proposal_ifstate), static_cast<void *>(cp));
		return EINVAL;
	}
	// Comes before the proposal's contents are read for the sequence check below.
	if (!in_chain(cp)) {
		log(LOG_ERR, "%s: periodic ack when CP not in ifstate chain\n", fn);
		return EALREADY;
	}
	struct rts_commit_proposal *p = rts_cp(cp);
	int bit = peer_relayg_member_cp_ack_bit(member);
	if (seq == p->seq) {
		if (rts_ifstate_trace_enable)
			log(LOG_INFO, "+++ relay member periodic ack, peer type %d idx %d cp_ack bit %d\n",
			    (int)member->pfe_type, (int)member->pfe_index, bit);
		rts_relayg_clear_member_ack_mask(member, cp);
		return 0;
	}
	char text[200];
	snprintf(text, sizeof(text), "CP ack mismatch cpseq=0x%x ack seq=0x%x, cptype=%d cpidx=%d, ptype=%d pidx=%d ackbit=%d\n",
	    p->seq, seq, (int)p->peer_type, (int)p->peer_index, (int)member->pfe_type, (int)member->pfe_index, bit);
	rts_ifstate_log_producer(8, &cp->rts_ifs_ident, "%s", text);
	RELAYG_TRACE("%s", text);
	// A stale sequence number leaves the member's bit set, so the group goes on waiting for the
	// right one.
	member->pfe_ack_mismatch++;
	return ESTALE;
}

void rts_relayg_clear_member_ack_mask(struct pfe_peer_t *member, struct rts_ifstate *cp)
{
	const char *fn = "rts_relayg_clear_member_ack_mask";
	if (cp == nullptr)
		return;
	struct peer_relayg *g = peer_relayg_from_peer(member);
	bool merged = (rts_cp(cp)->flags & RTS_CP_MERGED) != 0;
	// The proposal's own flag, not the group's state, decides whose mask is changed: the pseudo
	// group's for a merged proposal, otherwise the member's own group's.
	struct peer_relayg *owner = merged ? (g != nullptr ? g->prg_merged_group : nullptr) : g;
	int bit = peer_relayg_member_cp_ack_bit(member);
	if (owner == nullptr || bit < 0) {
		log(LOG_ERR, "%s: ack-mask NULL peer %d\n", fn, peer_index(member));
		return;
	}
	uint64_t *mask = owner->prg_ack_expected;
	uint64_t mine = 1ull << (bit % 64);
	// Rejects the call only when the whole mask is already empty; otherwise a repeated
	// acknowledgement could complete the group a second time. If the bit is clear but others are
	// pending, the code goes on, changes nothing and returns at the pending check.
	if ((mask[bit / 64] & mine) == 0 && relayg_no_member_ack_pending(mask)) {
		log(LOG_ERR, "%s: no pending ack expected from peer %p pfe_index %d ack_bit %d\n", fn,
		    static_cast<void *>(member), (int)member->pfe_index, bit);
		return;
	}
	if (merged)
		RELAYG_TRACE("\nRELAY clear merged group %p member ack mask, peer (type %d, idx %d), peer_ack_bit %d, "
			     "old_mask[%d]=0x%llx, cp %p\n",
		    static_cast<void *>(owner), (int)member->pfe_type, (int)member->pfe_index, bit, bit / 64,
		    (unsigned long long)mask[bit / 64], static_cast<void *>(cp));
	mask[bit / 64] &= ~mine;
	if (!relayg_no_member_ack_pending(mask)) {
		if (relayg_trace_enabled) {
			struct pfe_peer_t *gp = owner->prg_peer;
			log(LOG_INFO, "%s: member ack pending not empty, relayg (type %d, idx %d), cp %p\n\t", fn,
			    gp != nullptr ? (int)gp->pfe_type : -1, gp != nullptr ? (int)gp->pfe_index : -1,
			    static_cast<void *>(cp));
			for (uint32_t i = 0; i < MASK_WORDS; i++)
				if (mask[i] != 0)
					log(LOG_INFO, "ack_pend[%d]= 0x%llx ", (int)i, (unsigned long long)mask[i]);
			log(LOG_INFO, "\n");
		}
		return;
	}
	if (merged) {
		// Every member of both groups has the merged proposal: the merge
		// goes on, from the destination's peer only.
		if (rts_relayg_merged_cp_acked_hook != nullptr)
			rts_relayg_merged_cp_acked_hook(member, owner);
		return;
	}
	struct pfe_peer_t *gp = g->prg_peer;
	RELAYG_TRACE("%s: all members acked, relayg (type %d,  idx %d)\n", fn, (int)gp->pfe_type, (int)gp->pfe_index);
	// Passes the proposal's own sequence number, so the group peer's acknowledgement matches it by
	// construction.
	rts_handle_periodic_pfe_ack(gp, cp, rts_cp(cp)->seq);
}

void relayg_member_disconnect_cp_ack_cleanup(struct pfe_peer_t *member)
{
	struct peer_relayg *g = peer_relayg_from_peer(member);
	int bit = peer_relayg_member_cp_ack_bit(member);
	if (g == nullptr || bit < 0)
		return;
	// Dropped first, so that later proposals do not wait for this member. The expected bit is then
	// cleared by the same path as a real acknowledgement, which may complete the proposal if this
	// member was the last one owing.
	g->prg_ack_required[bit / 64] &= ~(1ull << (bit % 64));
	struct rts_ifstate *cp = nullptr;
	if (rts_relayg_involved_in_merge(g))
		cp = g->prg_merged_group != nullptr ? g->prg_merged_group->prg_merge_cp : nullptr;
	else if (member->pfe_relay_peer != nullptr)
		cp = member->pfe_relay_peer->pfe_commit_proposal_ifstate;
	if (in_chain(cp)) {
		struct peer_relayg *owner = rts_relayg_involved_in_merge(g) ? g->prg_merged_group : g;
		// Nothing is owed by a member whose bit is already clear.
		if (owner != nullptr && (owner->prg_ack_expected[bit / 64] & (1ull << (bit % 64))) != 0)
			rts_relayg_clear_member_ack_mask(member, cp);
	}
}

// ---- The veto ----

int rts_relayg_activate_rtsock_veto(void)
{
	if (peer_relayg_count < 2)
		return EINVAL;
	// Set before sleeping on its address; rts_relayg_undo_rts_veto clears the flag and wakes that
	// same address. A timeout ends the wait but leaves the flag set.
	relayg_rts_veto = 1;
	RELAYG_TRACE("RELAYG VETO activated\n");
	return tsleep(&relayg_rts_veto, 88, "prg_veto", 5 * hz);
}

namespace {

int sysctl_relayg_merge_enabled(SYSCTL_HANDLER_ARGS)
{
	// The handler works on a copy, so a failed or refused write leaves the setting alone. Reads
	// and writes of the present value return before the relay check, and so succeed even where
	// relay is not enabled.
	int v = relayg_merge_enabled;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr || v == relayg_merge_enabled)
		return error;
	if (!pfe_relay_enabled())
		return EOPNOTSUPP;
	relayg_merge_enabled = v;
	peer_prod_all(0);
	return 0;
}

} // namespace

SYSCTL_PROC(_net_pfe, OID_AUTO, relayg_merge_enabled, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_relayg_merge_enabled,
    "I", "Enable relay group merge");
SYSCTL_INT(_net_pfe, OID_AUTO, relayg_rts_veto, CTLFLAG_RD, &relayg_rts_veto, 0, "relayg rts veto in effect");

// ---- What one group peer owes, handed to another (merge and split) ----

namespace {

// Adds client to wherever from is set; an inline mask has no bit above 63
// (ifs_mask_set stops the system there, as it must: the record cannot say
// what it owes).
int clone_bit(uint32_t type, union rts_client_mask *m, uint32_t from, uint32_t to)
{
	if (m == nullptr || !ifs_mask_test(type, m, from))
		return 0;
	return ifs_mask_set(type, m, to);
}

} // namespace

// Failures are gathered rather than returned at once, so the remaining masks are still tried.
// ENOBUFS therefore means the record may be partly cloned.
int rts_relayg_clone_client_op_bit(struct rts_ifstate *ifs, uint32_t from, uint32_t to)
{
	uint32_t t = ifs->rts_ifs_ident.ifs_type;
	int error = 0;
	for (int row = IFS_OP_ADD; row <= IFS_OP_DEL; row++)
		error |= clone_bit(t, &ifs->rts_ifs_ops[row], from, to);
	error |= clone_bit(t, &ifs->rts_ifs_interest, from, to);
	const rts_ifstate_methods *m = rts_ifstate_type_methods(t);
	if (m == nullptr || m->get_handle == nullptr)
		return error ? ENOBUFS : 0;
	if (auto *l = static_cast<rts_substruct_head *>(m->get_handle(ifs, IFS_HANDLE_SUBSTRUCT)))
		for (rts_substruct_node *n = l->first; n != nullptr; n = n->next)
			if (n->masks_set)
				for (int row = 0; row < 3; row++)
					error |= clone_bit(t, &n->masks[row], from, to);
	// A type number beyond the registry yields no flag masks instead of an index past the table.
	uint32_t nflags = t < ifstate_num_types ? rts_ifstate_registry[t].nflags : 0;
	if (nflags != 0)
		if (auto *h = static_cast<rts_ifstate_flags_handle *>(m->get_handle(ifs, IFS_HANDLE_FLAGS)))
			for (uint32_t i = 0; i < nflags; i++)
				error |= clone_bit(t, &h->masks[i], from, to);
	return error ? ENOBUFS : 0;
}

int rts_relayg_clone_client_ack_bit(struct rts_ifstate *ifs, uint32_t from, uint32_t to)
{
	uint32_t t = ifs->rts_ifs_ident.ifs_type;
	const rts_ifstate_methods *m = rts_ifstate_type_methods(t);
	if (m == nullptr || m->get_handle == nullptr)
		return 0;
	return clone_bit(t, static_cast<union rts_client_mask *>(m->get_handle(ifs, IFS_HANDLE_ACKMASK)), from, to)
	    ? ENOBUFS
	    : 0;
}

// One walk from the chain's head serves both starting points. With records A, B, C, D, start C and
// ack_start B, A gets nothing, B only the acknowledgement bit, C and D both kinds; if fresh is
// set, A and B also lose the new client's operations and gain the source's interest. A failure
// does not stop the walk.
int rts_relayg_clone_owed(struct rts_ifstate *start, struct rts_ifstate *ack_start, struct rts_ifstate_client *from,
    struct rts_ifstate_client *to, int fresh)
{
	if (from == nullptr || to == nullptr)
		return EINVAL;
	uint32_t a = from->rts_ifcl_num, b = to->rts_ifcl_num;
	// Read once, from the destination. rts_relayg_take_position ORs the source's flags into the
	// destination, so calling it before or after this function can change whether acknowledgements
	// are cloned.
	bool acks = (to->rts_ifcl_flags & IFCL_FLAG_ACK) != 0;
	int error = 0;
	// Acknowledgements may be owed from further back than operations.
	if (ack_start == nullptr)
		ack_start = start;
	bool ops = false, ack = false;
	for (rts_ifstate *r = rts_ifstate_head; r != nullptr; r = r->rts_ifs_next) {
		// Sticky: once the start record is met, it and all after it count. A null start never
		// matches, so no operations are cloned and, with fresh, every record is treated as lying
		// behind the source.
		ops |= r == start;
		ack |= r == ack_start;
		if (ack && acks && rts_relayg_clone_client_ack_bit(r, a, b) != 0)
			error = ENOBUFS;
		if (ops && rts_relayg_clone_client_op_bit(r, a, b) != 0)
			error = ENOBUFS;
		if (!ops && fresh) {
			// Behind the source's place: what the destination's new client
			// was handed on opening the source has taken already. It goes,
			// else a later delete would cancel against an add never told;
			// the source's knowledge of the record is the destination's.
			rts_ifstate_clear_ops(r, to);
			if (clone_bit(r->rts_ifs_ident.ifs_type, &r->rts_ifs_interest, a, b) != 0)
				error = ENOBUFS;
		}
	}
	return error;
}

void rts_relayg_take_position(struct rts_ifstate_client *from, struct rts_ifstate_client *to)
{
	if (from == nullptr || to == nullptr || from == to)
		return;
	rts_ifstate *old = to->rts_ifcl_ifs, *now = from->rts_ifcl_ifs;
	// Clients already at the same record need no change of counts; their flags are still merged
	// below.
	if (old != now) {
		// Only the client counts move: the old record is released by
		// whoever consumes it last, as ever.
		if (now != nullptr)
			rts_ifstate_increment_client_refcount(now);
		if (old != nullptr)
			rts_ifstate_drop_hold(old);
		to->rts_ifcl_ifs = now;
	}
	to->rts_ifcl_flags |= from->rts_ifcl_flags;
}

// Moves the requirement only. prg_ack_expected is not touched in either group, so a proposal
// already out is still judged by the old snapshot.
void rts_relayg_transfer_ack_masks(struct pfe_peer_t **members, uint32_t count, struct peer_relayg *from,
    struct peer_relayg *to)
{
	if (members == nullptr || from == nullptr || to == nullptr)
		return;
	for (uint32_t i = 0; i < count; i++) {
		int bit = members[i] != nullptr ? peer_relayg_member_cp_ack_bit(members[i]) : -1;
		if (bit < 0 || (uint32_t)bit >= RELAYG_MEMBER_BITS)
			continue;
		uint64_t m = 1ull << (bit % 64);
		// A member the source does not require is skipped, so the move never creates a new
		// requirement. For bit 130 the word is 2 and the mask 0x4.
		if ((from->prg_ack_required[bit / 64] & m) == 0)
			continue;
		to->prg_ack_required[bit / 64] |= m;
		from->prg_ack_required[bit / 64] &= ~m;
	}
}

int rts_relayg_involved_in_split(const struct peer_relayg *g)
{
	// Yields 0 or 1, unlike the merge predicates above, which return the flag bits themselves.
	return g != nullptr && (g->prg_flags & (PRG_SPLITTING | PRG_SPLIT_RESYNC)) != 0;
}

int is_relayg_post_split_resync(const struct peer_relayg *g)
{
	return g != nullptr && (g->prg_flags & PRG_SPLIT_RESYNC) != 0;
}
