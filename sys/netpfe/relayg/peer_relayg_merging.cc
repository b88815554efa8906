// Merging two relay groups into one, so that one ifstate client comes
// free: the merge starts when the destination's peer has caught up with
// the chain, both groups' peers stop at a merged commit proposal that every
// member of both acknowledges, the relay instances common to both are
// asked to merge and confirm it, and only then do the source's members
// move. Any refusal or loss on the way aborts: both groups carry on with
// their own proposals, nothing of the chain lost.
#include "sys/netpfe/peer/pfe_peer.h"
#include "schema/rts_commit.h"
#include "sys/netpfe/relayg/peer_relayg.h"

#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/cfg/rtsock_relayg.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Drives a merge in steps spread over several peers' passes, held together by a temporary
// peer_relayg, the pseudo group, which both real groups point to and which points back at them.
// peer_relayg_try_merge sets it up and suspends both groups; merged_cp_acked runs on the last
// acknowledgement, and rts_relayg_continue_merge, reached from there or through
// peer_relayg_merge_step, questions the relay instances and has the members moved.
// rts_relayg_abort_merge undoes the state and frees the pseudo group. The backup functions at the
// end do without this handshake and apply the outcome directly.
constexpr uint32_t MERGE_BODY_LEN = sizeof(struct relay_merge_wire);
constexpr int MERGE_ACK_WAIT_SECONDS = 300;

bool in_chain(const struct rts_ifstate *ifs) { return ifs != nullptr && ifs->rts_ifs_prev != nullptr; }

int ptype_of(const struct peer_relayg *g) { return g != nullptr && g->prg_peer != nullptr ? (int)g->prg_peer->pfe_type : -1; }
int pidx_of(const struct peer_relayg *g) { return g != nullptr && g->prg_peer != nullptr ? (int)g->prg_peer->pfe_index : -1; }

uint32_t cp_seq_of(const struct pfe_peer_t *p)
{
	return p->pfe_commit_proposal_ifstate != nullptr ? rts_cp(p->pfe_commit_proposal_ifstate)->seq : 0;
}

bool client_caught_up(const struct pfe_peer_t *p)
{
	return p->pfe_ifclient != nullptr && rts_ifstate_get_next(p->pfe_ifclient) == nullptr;
}

// The group peer's own proposal waits out the merge.
void park_own_cp(struct pfe_peer_t *p)
{
	// A proposal still in the chain is taken out; otherwise the periodic acknowledgement timer is
	// stopped. rts_relayg_abort_merge starts the timer again for a proposal that is off the chain,
	// and a completed merge links the destination's back in.
	if (in_chain(p->pfe_commit_proposal_ifstate))
		rts_ifstate_dequeue(p->pfe_commit_proposal_ifstate);
	else
		rts_clear_periodic_ack_timer(p);
}

void clear_merge_state(struct peer_relayg *g)
{
	if (g == nullptr)
		return;
	// Clears bits 0, 1, 2 and 4 and keeps bit 3 and those above bit 4, so 0x001f becomes 0x0008.
	g->prg_flags &= 0xffe8;
	g->prg_merged_group = nullptr;
	g->prg_merge_seqno = 0;
}

} // namespace

struct peer_relayg *rts_relayg_find_merge_target(struct peer_relayg *g, uint32_t ptype)
{
	if (ptype != PFE_PEER_TYPE_PFE_RELAY && ptype != PFE_PEER_TYPE_PIC_RELAY)
		panic("Assertion %s (file %s, line %d) failed!",
		    "(ptype == PFE_PEER_TYPE_PFE_RELAY) || (ptype == PFE_PEER_TYPE_PIC_RELAY)", __FILE__, __LINE__);
	if (g == nullptr || g->prg_peer == nullptr)
		return nullptr;
	struct pfe_peer_t **row = vks_get_pfe_peers_of_type(g->prg_peer->pfe_vksid, ptype);
	uint16_t max = pfe_type_max_index(ptype);
	for (uint32_t i = 0; row != nullptr && i < max; i++) {
		struct pfe_peer_t *p = row[i];
		struct peer_relayg *t = p != nullptr ? p->pfe_prg_relayg : nullptr;
		// The lowest index that qualifies wins. A candidate must not be g itself or already
		// merging or splitting, and must have nothing left to read, since a peer that lags would
		// hold up the merged proposal.
		if (t == nullptr || t == g || rts_relayg_involved_in_merge_or_split(t) || !client_caught_up(p))
			continue;
		if ((p->pfe_flags & PFE_F_CLOSING) != 0 || p->pfe_close_pending)
			continue;
		return t;
	}
	return nullptr;
}

int rts_relayg_walk_common_rinst(struct peer_relayg *from, struct peer_relayg *to, uint32_t flags, uint16_t subtype,
    uint8_t marker, peer_relayg_walk_fn callback)
{
	const char *fn = "rts_relayg_send_merge_msg_to_rinst";
	// Marker bit 0x80 asks for a wait at the end, and without sending there would be no answer to
	// wait for.
	if ((flags & RELAYG_WALK_NO_SEND) != 0 && (marker & 0x80) != 0)
		return EINVAL;
	if (from == nullptr || to == nullptr)
		return EINVAL;
	uint32_t sent = 0;
	for (struct prg_conn_info &fc : from->prg_conn_info) {
		if (!peer_relayg_conn_in_use(&fc))
			continue;
		// Confirmations and refusals go only to an instance that agreed to the request; other
		// pairs are passed over, callback included.
		if ((subtype == RELAY_MSG_MERGE_ACK || subtype == RELAY_MSG_MERGE_NACK) &&
		    (fc.prg_conn_flags & PRG_CONN_MERGE_ACK_DUE) == 0)
			continue;
		struct prg_conn_info *tc = nullptr;
		for (struct prg_conn_info &c : to->prg_conn_info)
			if (peer_relayg_conn_in_use(&c) && peer_relayg_get_rinst_id(c.prg_conn_id) ==
			        peer_relayg_get_rinst_id(fc.prg_conn_id)) {
				tc = &c;
				break;
			}
		if (tc == nullptr)
			continue;
		if ((flags & RELAYG_WALK_NO_SEND) == 0) {
			struct mbuf *m = nullptr;
			int error = 0;
			// Only both flags together use the buffer set aside by
			// peer_relayg_rinst_merge_alloc_mbuf. The abort passes RELAYG_WALK_PREALLOC alone, so
			// m stays null and prg_build_ipc_in_mbuf has to supply the buffer.
			bool preset = (flags & (RELAYG_WALK_PREALLOC | RELAYG_WALK_SKIP_FAILED)) ==
			    (RELAYG_WALK_PREALLOC | RELAYG_WALK_SKIP_FAILED);
			if (preset) {
				m = tc->prg_conn_merge_mbuf;
				tc->prg_conn_merge_mbuf = nullptr;
				if (m == nullptr) {
					log(LOG_ERR, "%s: pre-allocated mbuf is NULL\n", fn);
					error = EINVAL;
				}
			}
			uint8_t *body = nullptr;
			if (error == 0) {
				body = static_cast<uint8_t *>(prg_build_ipc_in_mbuf(IPC_MSG_TYPE_RELAY, subtype, marker,
				    MERGE_BODY_LEN, &m));
				if (body == nullptr)
					error = ENOBUFS;
			}
			if (error == 0) {
				auto *w = reinterpret_cast<struct relay_merge_wire *>(body);
				be32enc(&w->from_conn_id, fc.prg_conn_id);
				be32enc(&w->to_conn_id, tc->prg_conn_id);
				// The slot and sequence number come back in the answer, where answered_group uses
				// them to drop one that belongs to an earlier merge.
				be32enc(&w->from_slot, (uint32_t)peer_index(from->prg_peer));
				be32enc(&w->merge_seqno, from->prg_merge_seqno);
				// The mbuf counts as handed over whether or not the send succeeds, so m is cleared
				// to keep the m_freem below from freeing it again.
				error = prg_conn_send((flags & RELAYG_WALK_ON_FROM) != 0 ? &fc : tc, m);
				m = nullptr;
			}
			m_freem(m);
			if (error != 0) {
				log(LOG_ERR, "%s: sending merge msg failed\n", fn);
				// The pair is skipped, without callback or count, and the remaining ones still get
				// their message.
				if ((flags & RELAYG_WALK_SKIP_FAILED) != 0)
					continue;
				return error;
			}
			sent++;
		}
		if (callback != nullptr)
			if (int e = callback(from, to, &fc, tc); e != 0)
				return e;
	}
	if ((marker & 0x80) == 0 || sent == 0)
		return 0;
	struct peer_relayg *pseudo = from->prg_merged_group;
	if (pseudo == nullptr)
		return ETIMEDOUT;
	pseudo->prg_merge_ack_count = sent;
	int slept = 0;
	// Sleeps until the requests sent are answered, the merge is aborted, or tsleep returns
	// non-zero, as on a timeout. The 300 seconds apply to each sleep, so an answer that wakes the
	// loop starts them afresh.
	while (pseudo->prg_merge_ack_count != 0 && !rts_relayg_merge_aborted(pseudo) && slept == 0)
		slept = tsleep(&pseudo->prg_merge_ack_count, PSOCK, "prg_merge_ack", MERGE_ACK_WAIT_SECONDS * hz);
	if (pseudo->prg_merge_ack_count == 0 && !rts_relayg_merge_aborted(pseudo))
		return 0;
	log(LOG_ERR, "%s: ack %d flags %d ret = %d\n", "rts_relayg_walk_common_rinst", (int)pseudo->prg_merge_ack_count,
	    (int)pseudo->prg_flags, slept);
	pseudo->prg_merge_ack_count = 0;
	return ETIMEDOUT;
}

int peer_relayg_rinst_merge_req_sent(struct peer_relayg *, struct peer_relayg *, struct prg_conn_info *fc,
    struct prg_conn_info *tc)
{
	fc->prg_conn_flags |= PRG_CONN_MERGE_REQ_SENT;
	tc->prg_conn_flags |= PRG_CONN_MERGE_REQ_SENT;
	return 0;
}

int peer_relayg_rinst_merge_req_undo(struct peer_relayg *, struct peer_relayg *, struct prg_conn_info *fc,
    struct prg_conn_info *tc)
{
	fc->prg_conn_flags &= ~PRG_CONN_MERGE_MASK;
	tc->prg_conn_flags &= ~PRG_CONN_MERGE_MASK;
	return 0;
}

int peer_relayg_rinst_merge_ack_sent(struct peer_relayg *, struct peer_relayg *, struct prg_conn_info *,
    struct prg_conn_info *tc)
{
	tc->prg_conn_flags |= PRG_CONN_MERGE_ACK_SENT;
	tc->prg_conn_merge_mbuf = nullptr;   // it went with the confirmation
	return 0;
}

int peer_relayg_rinst_merge_alloc_mbuf(struct peer_relayg *, struct peer_relayg *, struct prg_conn_info *,
    struct prg_conn_info *tc)
{
	// Reserved for each pair before the first confirmation goes out: running out of memory must
	// stop the merge while the instances can still be refused. A buffer already there is kept.
	if (tc->prg_conn_merge_mbuf == nullptr && (tc->prg_conn_merge_mbuf = prg_alloc_ipc_mbuf(MERGE_BODY_LEN)) == nullptr)
		return ENOBUFS;
	return 0;
}

int rts_relayg_try_merge_group(struct peer_relayg *to, struct peer_relayg *from)
{
	if (!rts_relayg_merge_enabled() || peer_relayg_count < 2 || to == nullptr || from == nullptr || to == from)
		return 0;
	if (rts_relayg_involved_in_merge_or_split(to) || rts_relayg_involved_in_merge_or_split(from))
		return 0;
	struct pfe_peer_t *tp = to->prg_peer, *fp = from->prg_peer;
	if (tp == nullptr || fp == nullptr || !client_caught_up(tp) || !client_caught_up(fp))
		return 0;
	auto *pseudo = static_cast<struct peer_relayg *>(malloc(sizeof(struct peer_relayg), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (pseudo == nullptr)
		return 0;
	RELAYG_TRACE("RELAY group merge started: from (type %d, idx %d) to (type %d, idx %d)\n", ptype_of(from),
	    pidx_of(from), ptype_of(to), pidx_of(to));
	(void)peer_flush_relayg(fp);
	(void)peer_flush_relayg(tp);
	pseudo->prg_flags = PRG_PSEUDO_MERGED;
	// prg_merged_group has two readings: in a real group it names the pseudo group, in the pseudo
	// group it names the source. Comparing the two directions later shows whether the merge still
	// stands.
	pseudo->prg_merged_group = from;
	pseudo->prg_merge_to = to;
	relayg_merge_seqno++;
	struct peer_relayg *both[2] = {from, to};
	for (struct peer_relayg *g : both) {
		g->prg_flags |= PRG_MERGING | PRG_UPDATES_SUSPENDED;
		g->prg_merged_group = pseudo;
		g->prg_merge_seqno = relayg_merge_seqno;
	}
	uint32_t seq = pfe_peer_get_next_cp_seqno(tp, 0, cp_seq_of(tp));
	// The shared number must differ from both groups' own proposals, or an acknowledgement of an
	// old one could pass for the merged one. If 8 is handed out after the destination's 7 but is
	// the source's current number, the next is asked for from 8.
	if (seq == cp_seq_of(fp))
		seq = pfe_peer_get_next_cp_seqno(tp, 0, seq);
	pseudo->prg_cp_alt_seqno = seq;
	// Attached before the alternate numbers are set and the own proposals parked, so a failure
	// here has only the groups' merge fields and the pseudo group to undo.
	if (rts_relayg_merged_cp_ifstate_attach(tp, seq, pseudo) != 0) {
		// Nothing went out yet: both groups simply carry on.
		clear_merge_state(from);
		clear_merge_state(to);
		free(pseudo, M_IFSTATE);
		return 0;
	}
	peer_relayg_set_cp_alt_seqno(tp, seq);
	peer_relayg_set_cp_alt_seqno(fp, seq);
	park_own_cp(fp);
	park_own_cp(tp);
	return 1;
}

void rts_relayg_cleanup_pseudo_merged_group(struct peer_relayg *pseudo)
{
	if (pseudo == nullptr)
		return;
	// Back pointers are cleared only where they still name this pseudo group. It is freed at the
	// end, so callers must have copied what they need from it.
	struct peer_relayg *both[2] = {pseudo->prg_merged_group, pseudo->prg_merge_to};
	for (struct peer_relayg *g : both)
		if (g != nullptr && g->prg_merged_group == pseudo)
			g->prg_merged_group = nullptr;
	rts_relayg_merged_cp_ifstate_detach(pseudo);
	free(pseudo, M_IFSTATE);
}

void rts_relayg_abort_merge(struct peer_relayg *pseudo)
{
	if (pseudo == nullptr)
		return;
	// Copied out now because the cleanup frees pseudo while both groups are still needed
	// afterwards.
	struct peer_relayg *from = pseudo->prg_merged_group, *to = pseudo->prg_merge_to;
	// Must come before the state is cleared: the refusal carries prg_merge_seqno and goes only
	// where PRG_CONN_MERGE_ACK_DUE is set, and both are wiped below.
	if (from != nullptr && to != nullptr)
		(void)rts_relayg_walk_common_rinst(from, to, RELAYG_WALK_PREALLOC, RELAY_MSG_MERGE_NACK, 1,
		    peer_relayg_rinst_merge_req_undo);
	struct peer_relayg *both[2] = {from, to};
	for (struct peer_relayg *g : both) {
		clear_merge_state(g);
		if (g != nullptr)
			for (struct prg_conn_info &c : g->prg_conn_info) {
				// The walk reaches only pairs that agreed; this sweep also resets the other
				// connections and releases confirmation buffers that were not used.
				c.prg_conn_flags &= ~PRG_CONN_MERGE_MASK;
				m_freem(c.prg_conn_merge_mbuf);
				c.prg_conn_merge_mbuf = nullptr;
			}
	}
	rts_relayg_cleanup_pseudo_merged_group(pseudo);
	for (struct peer_relayg *g : both) {
		struct pfe_peer_t *p = g != nullptr ? g->prg_peer : nullptr;
		if (p == nullptr)
			continue;
		// Each group returns to its own proposal number, and the prod below makes its peer take up
		// the chain it was held back from.
		peer_relayg_set_cp_alt_seqno(p, 0);
		// Its own proposal takes up the cycle again.
		if (p->pfe_commit_proposal_ifstate != nullptr && !in_chain(p->pfe_commit_proposal_ifstate))
			rts_install_periodic_ack_timer(p);
		peer_prod(p, 1);
	}
	RELAYG_TRACE("RELAY group merge aborted: from (type %d, idx %d) to (type %d, idx %d)\n", ptype_of(from),
	    pidx_of(from), ptype_of(to), pidx_of(to));
}

// Returns 0 when the merge was aborted, in which case the pseudo group is gone, and 1 otherwise.
// The first walk can sleep for minutes, so the caller must be able to block.
int rts_relayg_continue_merge(struct peer_relayg *to, struct peer_relayg *from)
{
	if (to == nullptr || from == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "(to_relayg != NULL) && (from_relayg != NULL)", __FILE__,
		    __LINE__);
	struct peer_relayg *pseudo = from->prg_merged_group;
	if (pseudo == nullptr || to->prg_merged_group != pseudo)
		panic("Assertion %s (file %s, line %d) failed!", "merged_relayg == from_relayg->prg_merged_group", __FILE__,
		    __LINE__);
	if (rts_relayg_merge_aborted(pseudo)) {
		rts_relayg_abort_merge(pseudo);
		return 0;
	}
	// Leave no second continuation behind while this one sleeps.
	pseudo->prg_flags &= (uint16_t)~PRG_MERGE_SRC_ACKED;
	// Marker 0xa1 has bit 0x80 set, so this walk waits for the answers. The requests go out on the
	// source's connections.
	int error = rts_relayg_walk_common_rinst(from, to, RELAYG_WALK_ON_FROM, RELAY_MSG_MERGE_REQ, 0xa1,
	    peer_relayg_rinst_merge_req_sent);
	// The groups may have gone while the relay instances answered.
	if (error == 0 && (pseudo->prg_merged_group != from || pseudo->prg_merge_to != to))
		error = ECONNABORTED;
	if (error == 0 && rts_relayg_merge_aborted(pseudo))
		error = ECONNABORTED;
	if (error == 0)
		error = rts_relayg_walk_common_rinst(from, to, RELAYG_WALK_NO_SEND, 0, 0, peer_relayg_rinst_merge_alloc_mbuf);
	if (error == 0) {
		// A failed send is skipped instead of reported from here on, because other instances may
		// already hold their confirmation and the merge has to go through.
		error = rts_relayg_walk_common_rinst(from, to, RELAYG_WALK_PREALLOC | RELAYG_WALK_SKIP_FAILED,
		    RELAY_MSG_MERGE_ACK, 1, peer_relayg_rinst_merge_ack_sent);
		if (error != 0)
			log(LOG_ERR, "%s: Unexpected failure when sending merge acks to rinsts\n", "rts_relayg_continue_merge");
	}
	if (error != 0) {
		rts_relayg_abort_merge(pseudo);
		return 0;
	}
	struct pfe_peer_t *tp = to->prg_peer;
	// The members of both groups have acknowledged the chain up to this record, so the destination
	// takes over what the source owes from the one after it.
	struct rts_ifstate *mcp = pseudo->prg_merge_cp;
	if (tp == nullptr || from->prg_peer == nullptr || mcp == nullptr) {
		log(LOG_ERR, "%s: NULL ptr\n", "rts_relayg_do_merge");
	} else if (rts_relayg_do_merge_common(from, to, mcp->rts_ifs_next) != 0) {
		// Refused before anything moved (a member index taken on both
		// sides, no room for a whole connection).
		rts_relayg_abort_merge(pseudo);
		return 0;
	} else {
		peer_relayg_merge_check_from_grp_cleanup(from);
		struct rts_ifstate *own = tp->pfe_commit_proposal_ifstate;
		// The destination's proposal goes back in right behind the merged one. This has to precede
		// the cleanup, which detaches the merged record that marks the place.
		if (own != nullptr && !in_chain(own))
			rts_ifstate_enqueue_after(own, mcp);
		rts_relayg_merge_groups_done_common(from, to);
		rts_relayg_cleanup_pseudo_merged_group(pseudo);
		peer_relayg_set_cp_alt_seqno(tp, 0);
		if (own != nullptr) {
			(void)rts_handle_periodic_pfe_ack(tp, own, rts_cp(own)->seq);
			if (slave_peer_exists(tp->pfe_vksid))
				rts_cp(own)->flags |= RTS_CP_MERGE_ACKED;
		}
	}
	to->prg_flags &= (uint16_t)~PRG_UPDATES_SUSPENDED;
	if (tp != nullptr)
		peer_prod(tp, 1);
	return 1;
}

// A relay instance answers a merge request on the source's connection.
namespace {

struct peer_relayg *answered_group(struct pfe_peer_t *peer, uint32_t slot, uint32_t seq)
{
	// An answer counts only if peer sits in the slot it names and it carries the number of the
	// merge in progress. After an abort the group's number is 0 and its pointer null, so a late
	// answer is dropped here.
	if (peer == nullptr || pfe_index_to_peer((int)slot) != peer)
		return nullptr;
	struct peer_relayg *g = peer->pfe_prg_relayg;
	if (g == nullptr || g->prg_merged_group == nullptr || g->prg_merge_seqno != seq)
		return nullptr;
	return g;
}

void mark_answer(struct peer_relayg *g, uint32_t from_id, uint32_t to_id, uint32_t bit)
{
	struct peer_relayg *pseudo = g->prg_merged_group;
	if (struct prg_conn_info *c = relayg_conn_id_to_conn_info(g, from_id))
		c->prg_conn_flags |= bit;
	// Without a destination there is nothing to merge into; the flag is set before the answer is
	// reported, so that the waiting walk sees it on waking.
	if (pseudo->prg_merge_to != nullptr) {
		if (struct prg_conn_info *c = relayg_conn_id_to_conn_info(pseudo->prg_merge_to, to_id))
			c->prg_conn_flags |= bit;
	} else {
		pseudo->prg_flags |= PRG_MERGE_ABORTED;
	}
	rts_relayg_merge_answer_received(pseudo);
}

} // namespace

void rts_relayg_handle_merge_req_ack(struct pfe_peer_t *peer, uint32_t from_id, uint32_t to_id, uint32_t slot,
    uint32_t seq)
{
	if (struct peer_relayg *g = answered_group(peer, slot, seq))
		mark_answer(g, from_id, to_id, PRG_CONN_MERGE_ACK_DUE);
}

void rts_relayg_handle_merge_req_nack(struct pfe_peer_t *peer, uint32_t from_id, uint32_t to_id, uint32_t slot,
    uint32_t seq)
{
	if (struct peer_relayg *g = answered_group(peer, slot, seq)) {
		// Set ahead of mark_answer, which reports the answer: if this is the last one awaited, the
		// walk must find the merge aborted and not complete.
		g->prg_merged_group->prg_flags |= PRG_MERGE_ABORTED;
		mark_answer(g, from_id, to_id, PRG_CONN_MERGE_REFUSED);
	}
}

// The merge's step on a group peer's update pass (0: nothing done).
int peer_relayg_merge_step(struct pfe_peer_t *peer)
{
	struct peer_relayg *g = peer != nullptr ? peer->pfe_prg_relayg : nullptr;
	if (g == nullptr || !rts_relayg_involved_in_merge(g) || (g->prg_flags & PRG_MERGING) == 0)
		return 0;
	struct peer_relayg *pseudo = g->prg_merged_group;
	if (pseudo == nullptr)
		return 0;
	if (rts_relayg_merge_aborted(pseudo)) {
		rts_relayg_abort_merge(pseudo);
		return 1;
	}
	// Only the destination's pass goes on, once merged_cp_acked has noted that the last
	// acknowledgement came from the source's side. The source's own pass returns 0 here.
	if ((pseudo->prg_flags & PRG_MERGE_SRC_ACKED) == 0 || pseudo->prg_merge_to != g || pseudo->prg_merged_group == nullptr)
		return 0;
	RELAYG_TRACE("Continuing merge into peer type %d idx %d from %s\n", (int)peer->pfe_type, (int)peer->pfe_index,
	    "peer_updatable");
	// Adds 1 so that an aborted merge gives 1 and one that was not aborted gives 2, leaving 0 for
	// nothing done.
	return rts_relayg_continue_merge(g, pseudo->prg_merged_group) + 1;
}

// Caught up: merge with another caught-up group when merging is on. 1 and
// the merged proposal as the next record when a merge started.
int peer_relayg_try_merge(struct pfe_peer_t *peer, struct rts_ifstate **next)
{
	*next = nullptr;
	struct peer_relayg *g = peer != nullptr ? peer->pfe_prg_relayg : nullptr;
	if (g == nullptr || !rts_relayg_merge_enabled() || rts_relayg_involved_in_merge_or_split(g))
		return 0;
	// The caller's group becomes the destination and the one found the source, whose members move.
	struct peer_relayg *from = rts_relayg_find_merge_target(g, peer->pfe_type);
	if (from == nullptr || !rts_relayg_try_merge_group(g, from))
		return 0;
	struct rts_ifstate *cand = peer->pfe_ifclient != nullptr ? rts_ifstate_get_next(peer->pfe_ifclient) : nullptr;
	if (cand == nullptr || g->prg_merged_group == nullptr || cand != g->prg_merged_group->prg_merge_cp) {
		// The merged proposal must come next, or the members could never
		// acknowledge it: give the merge up rather than wait for ever.
		log(LOG_ERR, "%s: merged proposal is not the next record\n", "peer_relayg_try_merge");
		rts_relayg_abort_merge(g->prg_merged_group);
		return 0;
	}
	// The source's peer takes it on its own pass.
	peer_prod(from->prg_peer, 1);
	*next = cand;
	return 1;
}

// While suspended only the merged proposal goes out.
bool peer_relayg_may_deliver(struct pfe_peer_t *peer, struct rts_ifstate *cand)
{
	struct peer_relayg *g = peer != nullptr ? peer->pfe_prg_relayg : nullptr;
	if (g == nullptr || !rts_relayg_update_suspended(g))
		return true;
	// A suspended group that has no pseudo group gets nothing at all.
	return g->prg_merged_group != nullptr && cand == g->prg_merged_group->prg_merge_cp;
}

namespace {

// Every member of both groups has the merged proposal.
void merged_cp_acked(struct pfe_peer_t *member, struct peer_relayg *pseudo)
{
	struct peer_relayg *from = pseudo->prg_merged_group, *to = pseudo->prg_merge_to;
	if (from == nullptr || to == nullptr) {
		rts_relayg_abort_merge(pseudo);
		return;
	}
	// Whichever side acknowledged last, the merge is carried on for the destination: at once if
	// the member is the destination's own, otherwise by setting a flag and prodding the
	// destination's peer, whose peer_relayg_merge_step picks it up.
	struct peer_relayg *mine = peer_relayg_from_peer(member);
	if (mine == to) {
		RELAYG_TRACE("Continuing merge into peer %d after last CP ack\n", pidx_of(to));
		(void)rts_relayg_continue_merge(to, from);
		return;
	}
	if (mine != from)
		panic("Assertion %s (file %s, line %d) failed!", "relayg_proxy->pfe_prg_relayg == from_relayg", __FILE__,
		    __LINE__);
	RELAYG_TRACE("Prodding peer %d after last CP ack\n", pidx_of(to));
	pseudo->prg_flags |= PRG_MERGE_SRC_ACKED;
	peer_prod(to->prg_peer, 1);
}

void relayg_merging_init(void *) { rts_relayg_merged_cp_acked_hook = merged_cp_acked; }

} // namespace

// Sets the hook at boot; it is the link through which an acknowledged merged proposal reaches
// merged_cp_acked.
SYSINIT(relayg_merging, SI_SUB_KTHREAD_INIT, SI_ORDER_ANY, relayg_merging_init, nullptr);

// On the backup routing engine the master's merge is replayed: the group
// at index of peer's type merges into peer's, owing from peer's commit
// marker on.
void rts_relayg_do_merge_on_backup(struct pfe_peer_t *peer, uint32_t index)
{
	struct peer_relayg *to = peer != nullptr ? peer->pfe_prg_relayg : nullptr;
	if (to == nullptr)
		return;
	struct pfe_peer_t *src = pfe_peer_lookup_vks(peer->pfe_vksid, peer->pfe_type, index);
	struct peer_relayg *from = src != nullptr ? src->pfe_prg_relayg : nullptr;
	if (from == nullptr || from == to)
		return;
	if (rts_relayg_do_merge_common(from, to, peer->pfe_commit_ifstate) != 0)
		return;
	rts_relayg_merge_groups_done_common(from, to);
}

void rts_relayg_close_conn_on_backup(struct peer_relayg *g, uint32_t k)
{
	if (g == nullptr || k >= RELAYG_MAX_CONNS)
		return;
	struct prg_conn_info *c = &g->prg_conn_info[k];
	if (relayg_trace_enabled)
		log(LOG_INFO, "Closing connection 0x%x on relay group (%d, %d)\n", c->prg_conn_id, (int)g->prg_peer->pfe_type,
		    (int)g->prg_peer->pfe_index);
	peer_relayg_close_conn_info(g, c);
}

// The master's membership of the group: connections it no longer has are
// closed, members it no longer lists are freed, and a connection left
// without members goes too.
void rts_relayg_handle_mbr_chg_on_backup(struct pfe_peer_t *peer, const struct rts_commit_relay_conn_tlv_rec *mbr)
{
	if (!peer_is_relayg(peer))
		panic("Assertion %s (file %s, line %d) failed!", "peer_is_relayg(peer)", __FILE__, __LINE__);
	struct peer_relayg *g = peer->pfe_prg_relayg;
	const relay_conn_info_rec *conns = mbr != nullptr ? mbr->conns.ptr.get() : nullptr;
	// A missing list counts as an empty one, so each connection that is down or online gets
	// closed.
	uint32_t nconns = conns != nullptr ? mbr->conns.count : 0;
	for (uint32_t k = 0; k < RELAYG_MAX_CONNS; k++) {
		struct prg_conn_info *c = &g->prg_conn_info[k];
		if (c->prg_conn_state != PRG_CONN_DOWN && c->prg_conn_state != PRG_CONN_ONLINE)
			continue;
		const relay_conn_info_rec *ci = nullptr;
		for (uint32_t i = 0; i < nconns && ci == nullptr; i++)
			if (conns[i].conn_id == c->prg_conn_id)
				ci = &conns[i];
		if (ci == nullptr) {
			rts_relayg_close_conn_on_backup(g, k);
			continue;
		}
		const relay_member_info_rec *mi = ci->members.ptr.get();
		uint32_t nm = mi != nullptr ? ci->members.count : 0;
		// Members are matched by their place in the connection's table. With members at 3 and 5
		// and only 5 listed, 3 is freed and the connection stays; with only 7 listed, both are
		// freed and the connection is closed.
		bool left = false;
		for (uint32_t slot = 0; slot < MAX_MEMBERS_PER_RELAYG_CONN; slot++) {
			struct pfe_peer_t *m = c->prg_conn_members[slot];
			if (m == nullptr)
				continue;
			bool listed = false;
			for (uint32_t j = 0; j < nm && !listed; j++)
				listed = mi[j].slot == slot;
			if (listed) {
				left = true;
				continue;
			}
			if (relayg_trace_enabled)
				log(LOG_INFO, "Received peer type %d, index %d detach\n", (int)m->pfe_type, (int)m->pfe_index);
			peer_relayg_free_member(m);
		}
		if (!left)
			rts_relayg_close_conn_on_backup(g, k);
	}
}
