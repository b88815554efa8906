// A relay instance moves members of one relay group to a connection of
// another (its split destination): the destination's peer continues from
// where the source's stands in the chain, owing what it owed, and both
// groups' commit proposals take up their cycle again. Every failure leaves
// the source serving its members; the instance is answered either way.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/relayg/peer_relayg.h"

#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/netrtsock/cfg/rtsock_relayg.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// A proposal counts as queued when its previous link is set. A null pointer counts as not queued,
// so callers may pass a peer's proposal without testing it first.
bool in_chain(const struct rts_ifstate *ifs) { return ifs != nullptr && ifs->rts_ifs_prev != nullptr; }

// Takes a peer's commit proposal out of circulation. If it sits in the chain it is dequeued; if
// not, the periodic ack timer is stopped instead, so it does not run on while the members move.
void park_cp(struct pfe_peer_t *p)
{
	if (in_chain(p->pfe_commit_proposal_ifstate))
		rts_ifstate_dequeue(p->pfe_commit_proposal_ifstate);
	else
		rts_clear_periodic_ack_timer(p);
}

// The request and its answer share one layout, a fixed part and then four bytes per member index,
// so this measures both. Three members take the fixed part plus 12 bytes.
uint32_t move_answer_len(uint32_t n) { return (uint32_t)sizeof(struct relay_member_move_wire) + 4 * n; }

} // namespace

// Does the common work of both kinds of move. Everything that can be refused comes before the
// proposals are parked, so an early error leaves the chain as it was. Callers must afterwards
// clear the suspend and split flags, and call rts_relayg_post_split_processing on success and on
// failure alike, because this function restores neither.
int rts_relayg_move_peers(struct pfe_peer_t **members, uint32_t count, struct peer_relayg *from, struct peer_relayg *to,
    uint32_t new_state, int whole, struct prg_conn_info *dest)
{
	if (from == nullptr || to == nullptr || from->prg_peer == nullptr || to->prg_peer == nullptr ||
	    rts_relayg_involved_in_merge_or_split(from) || rts_relayg_involved_in_merge_or_split(to))
		return EINVAL;
	struct pfe_peer_t *fp = from->prg_peer, *tp = to->prg_peer;
	auto *table = static_cast<struct pfe_rcv_info *>(malloc(sizeof(struct pfe_rcv_info), M_TEMP, M_NOWAIT | M_ZERO));
	if (table == nullptr)
		return ENOMEM;
	// The receive information is built from the members that will move, and the destination
	// becomes an ifstate client on the strength of it. The table is needed only for that call, so
	// it is freed before the result is looked at.
	int error = pfe_peers_create_rcv_info(table, members, count);
	if (error == 0)
		error = peer_relayg_ifstate_client_setup(tp, table, 0, 1);
	free(table, M_TEMP);
	// Success of the setup call is not enough: the destination must also end up with a client and
	// a commit proposal, since the steps below use both. Whatever the cause, the caller sees
	// EINVAL.
	if (error != 0 || tp->pfe_ifclient == nullptr || tp->pfe_commit_proposal_ifstate == nullptr) {
		RELAYG_TRACE("RELAY: %s failed to create ifstate client\n", "rts_relayg_prepare_for_peer_move");
		return EINVAL;
	}
	// Only a connection that leaves with all its members hands its management state on. With whole
	// at 0, new_state is not used.
	if (whole) {
		pfe_peer_update_mgmt_state(tp, new_state);
		peer_relayg_set_mgmt_state(tp);
	}
	// Both proposals are parked first. Then the source's pending frames are flushed while their
	// masks still name the members by their places on the old connection; sent after the move,
	// those masks could name the wrong members.
	park_cp(fp);
	park_cp(tp);
	(void)peer_flush_relayg(fp);
	from->prg_flags |= PRG_UPDATES_SUSPENDED | PRG_SPLITTING;
	to->prg_flags |= PRG_UPDATES_SUSPENDED | PRG_SPLITTING;
	return peer_relayg_do_split(members, from, to, count, dest, whole, nullptr);
}

// Puts the proposals back after a move, the destination's first and then the source's. A null
// destination means that the move failed and only the source is to be restored.
void rts_relayg_post_split_processing(struct peer_relayg *from, struct peer_relayg *to)
{
	if (to != nullptr && to->prg_peer != nullptr && to->prg_peer->pfe_commit_proposal_ifstate != nullptr) {
		struct pfe_peer_t *tp = to->prg_peer;
		// Its proposal was taken out for the move; it starts the cycle anew.
		// The backup learns of its new place out of band once it has seen
		// the source's proposal.
		park_cp(tp);
		struct pfe_peer_t *src = from != nullptr ? from->prg_peer : nullptr;
		if (src != nullptr && src->pfe_commit_proposal_ifstate != nullptr && slave_peer_exists(tp->pfe_vksid) &&
		    slave_peer(tp->pfe_vksid)->pfe_ifclient != nullptr &&
		    rts_ifstate_client_seen_add(src->pfe_commit_proposal_ifstate, slave_peer(tp->pfe_vksid)->pfe_ifclient) == 1)
			rts_ifs_set_oob_cp_ifs(tp, RTS_CP_OOB, 0);
		// The out-of-band mark, where it applies, is set by now, so the proposal already carries
		// it when it returns to the chain.
		rts_commit_proposal_reinsert(tp, 1);
	}
	struct pfe_peer_t *fp = from != nullptr ? from->prg_peer : nullptr;
	if (fp == nullptr || fp->pfe_commit_proposal_ifstate == nullptr)
		return;
	// A move refused before the parking step leaves the source's proposal queued, and it must not
	// be inserted a second time. Only a parked one has its timer cleared and goes back in.
	if (!in_chain(fp->pfe_commit_proposal_ifstate)) {
		rts_clear_periodic_ack_timer(fp);
		rts_commit_proposal_reinsert(fp, 1);
	}
	// The group pointer needs no test here, because fp was read through it and is not null. Only
	// mask words with a bit set are logged.
	if (relayg_trace_enabled) {
		log(LOG_INFO, "%s: cp of 'from' group\n\t", "rts_relayg_post_split_processing");
		for (uint32_t i = 0; i < RELAYG_MEMBER_BITS / 64; i++)
			if (from->prg_ack_expected[i] != 0)
				log(LOG_INFO, "ack_pending[%d] 0x%llx ", (int)i, (unsigned long long)from->prg_ack_expected[i]);
		log(LOG_INFO, "\n");
	}
	if (slave_peer_exists(fp->pfe_vksid))
		rts_ifs_set_oob_cp_ifs(fp, RTS_CP_RELAY_FWD, 1);
}

// Gives up a destination group that received nobody. It must have no members left, or the kernel
// panics, so a caller that has moved members has to move them back first. A null group or one
// without a peer is ignored.
void rts_relayg_cleanup_failed_peer_move(struct peer_relayg *g)
{
	if (g == nullptr || g->prg_peer == nullptr)
		return;
	if (peer_relayg_has_member(g))
		panic("%s: relayg %p still has members\n", "rts_relayg_cleanup_failed_peer_move", static_cast<void *>(g));
	struct pfe_peer_t *p = g->prg_peer;
	for (struct prg_conn_info &c : g->prg_conn_info)
		if (c.prg_conn_socket != nullptr)
			(void)peer_relayg_conn_close(p, c.prg_conn_socket, 0);
	// The reason is stored before the peer is marked, so it is in place by the time the close is
	// acted on.
	p->pfe_close_reason = PFE_CLOSE_RELAY_SPLIT;
	pfe_peer_mark_close(p);
}

// Sends the ack or nack in the buffer set aside on the connection. Reserving it before the move
// means an ack cannot fail for lack of memory once the members have changed groups. The pointer is
// cleared at once because the send consumes the buffer, and the caller frees whatever the
// connection still holds.
int rts_relayg_send_move_res_to_rinst(struct prg_conn_info *conn, uint32_t dest_id, uint32_t count,
    const uint32_t *indexes, uint16_t subtype)
{
	struct mbuf *m = conn->prg_conn_move_mbuf;
	conn->prg_conn_move_mbuf = nullptr;
	if (m == nullptr)
		return ENOBUFS;
	// A refusal may list fewer members than the buffer was made for.
	if ((uint32_t)m->m_len > PFE_IPC_HDR_LEN + move_answer_len(count))
		m->m_len = m->m_pkthdr.len = (int)(PFE_IPC_HDR_LEN + move_answer_len(count));
	// The builder takes the header's length field from the buffer's length, not from the size
	// passed here, so the trimming has to come first. It also removes the bytes added when the
	// allocation was rounded up.
	auto *body = static_cast<uint8_t *>(prg_build_ipc_in_mbuf(IPC_MSG_TYPE_RELAY, subtype, 1, move_answer_len(count), &m));
	auto *w = reinterpret_cast<struct relay_member_move_wire *>(body);
	be32enc(&w->from_conn_id, conn->prg_conn_id);
	be32enc(&w->to_conn_id, dest_id);
	w->count = (uint8_t)count;
	for (uint32_t i = 0; i < count; i++)
		be32enc(body + sizeof(*w) + 4 * i, indexes[i]);
	int error = prg_conn_send(conn, m);
	if (error != 0)
		log(LOG_ERR, "%s: Unexpected failure when sending %s to rinst for member move\n",
		    "rts_relayg_send_move_res_to_rinst", subtype == RELAY_MSG_MOVE_ACK ? "ack" : "nack");
	return error;
}

// Moves the listed members from the requesting connection to another one. A request that is too
// short, or whose connections cannot be matched, is dropped without an answer. Later checks only
// set error and fall through to the shared ending, which answers, lifts the suspension and
// restores the proposals.
void rts_relayg_handle_member_move_req(struct pfe_peer_t *peer, const uint8_t *msg, uint32_t len)
{
	const char *fn = "rts_relayg_handle_member_move_req";
	if (len < sizeof(struct relay_member_move_wire))
		return;
	const auto *w = reinterpret_cast<const struct relay_member_move_wire *>(msg);
	uint32_t from_id = be32dec(&w->from_conn_id), to_id = be32dec(&w->to_conn_id), n = w->count;
	RELAYG_TRACE("RELAY: member move request received from relayg (type %d, idx %d, from_conn 0x%x, to_conn 0x%x)\n",
	    (int)peer->pfe_type, (int)peer->pfe_index, from_id, to_id);
	struct prg_conn_info *tconn = nullptr;
	struct pfe_peer_t *tp = peer_relayg_find_peer(peer->pfe_type, to_id, peer->pfe_vksid, &tconn);
	struct peer_relayg *to = tp != nullptr ? tp->pfe_prg_relayg : nullptr;
	struct peer_relayg *from = peer->pfe_prg_relayg;
	struct prg_conn_info *sconn = peer_relayg_get_conn_info(peer, peer->pfe_input_so);
	// The request comes on the connection it names as its source.
	if (to == nullptr || tconn == nullptr || from == nullptr || sconn == nullptr || sconn->prg_conn_id != from_id) {
		RELAYG_TRACE("RELAY: member move from conn 0x%x to conn 0x%x names no group\n", from_id, to_id);
		return;
	}
	// Only the first listed entries are ever filled or read. A request refused before the loop has
	// listed at 0, and its nack names no members.
	uint32_t idx[MAX_MEMBERS_PER_RELAYG_CONN];
	struct pfe_peer_t **list = nullptr;
	uint32_t listed = 0;
	int error = 0;
	// The count is bounded first, so the index array cannot be overrun and the length calculation
	// cannot wrap. Then the message must really hold that many indexes.
	if (n > MAX_MEMBERS_PER_RELAYG_CONN || len < move_answer_len(n)) {
		error = EINVAL;
	} else if (to == from || peer_relayg_has_member(to)) {
		// The destination is a group of its own, opened for the split: a
		// group serving members would lose its place in the chain.
		error = EINVAL;
	} else if ((list = static_cast<struct pfe_peer_t **>(malloc(sizeof(*list) * (n + 1), M_TEMP, M_NOWAIT | M_ZERO))) ==
	        nullptr ||
	    (sconn->prg_conn_move_mbuf == nullptr &&
	        (sconn->prg_conn_move_mbuf = prg_alloc_ipc_mbuf(move_answer_len(n))) == nullptr)) {
		error = ENOMEM;
	} else {
		for (; listed < n; listed++) {
			idx[listed] = be32dec(msg + sizeof(*w) + 4 * listed);
			// The index comes off the wire, so it is checked against the table size before use.
			// One that is out of range is treated like an empty slot.
			struct pfe_peer_t *m = idx[listed] < MAX_MEMBERS_PER_RELAYG_CONN ? sconn->prg_conn_members[idx[listed]] : nullptr;
			if (m == nullptr) {
				log(LOG_ERR, "%s: member %d not found\n", fn, (int)idx[listed]);
				error = ENOENT;
				// The missing index is counted too, so the nack ends with the one that failed. For
				// a request of 3, 7 and 9 where 7 is empty, listed becomes 2 and the nack carries
				// 3 and 7.
				listed++;
				break;
			}
			list[listed] = m;
		}
	}
	bool answered = false, done = false;
	if (error == 0) {
		error = rts_relayg_move_peers(list, n, from, to, PFE_MGMT_OPENING, 0, tconn);
		if (error == 0) {
			// Set before the send, so that a failed ack is not followed by a nack on the same
			// connection.
			answered = true;
			if (rts_relayg_send_move_res_to_rinst(sconn, to_id, n, idx, RELAY_MSG_MOVE_ACK) != 0) {
				// The instance does not know: the members go back.
				(void)peer_relayg_do_peer_move(list, to, from, sconn, 0);
				rts_relayg_transfer_ack_masks(list, n, to, from);
				error = EIO;
			} else {
				// The mask drops bits 0x00c0 and keeps the rest of the low sixteen. Unlike the
				// move of a whole connection, this path does not prod the destination.
				to->prg_flags = (uint16_t)((to->prg_flags & 0xff3f) | PRG_SPLIT_RESYNC);
				done = true;
			}
		}
	}
	if (!done && !answered) {
		if (sconn->prg_conn_move_mbuf == nullptr)
			sconn->prg_conn_move_mbuf = prg_alloc_ipc_mbuf(move_answer_len(listed));
		(void)rts_relayg_send_move_res_to_rinst(sconn, to_id, listed, idx, RELAY_MSG_MOVE_NACK);
	}
	// Sending has already cleared this pointer, so something is freed only when the reserved
	// buffer was not used.
	m_freem(sconn->prg_conn_move_mbuf);
	sconn->prg_conn_move_mbuf = nullptr;
	from->prg_flags &= (uint16_t)~(PRG_UPDATES_SUSPENDED | PRG_SPLITTING);
	if (!done)
		to->prg_flags &= (uint16_t)~(PRG_UPDATES_SUSPENDED | PRG_SPLITTING);
	rts_relayg_post_split_processing(from, done ? to : nullptr);
	// Three cases are kept apart. A request naming its own group must not close that group, a
	// destination refused for already serving members stays up, and only an empty one is closed,
	// as the cleanup panics on members.
	if (!done && to != from && !peer_relayg_has_member(to)) {
		log(LOG_ERR, "%s: Conn %x VKS%d mgmt addr 0x%x state %d -> %d\n", fn, tconn->prg_conn_id, (int)tp->pfe_vksid,
		    tp->pfe_addr, (int)tconn->prg_conn_state, 0);
		rts_relayg_cleanup_failed_peer_move(to);
	}
	if (!done)
		RELAYG_TRACE("RELAY: member move failed (error %d)\n", error);
	free(list, M_TEMP);
}

// Brings a group online once its resync is over. State and flags are settled before the prod, so
// whatever the prod starts finds the group online. The mask clears bits 0x0090.
void peer_relayg_split_resync_callback(struct pfe_peer_t *peer)
{
	struct peer_relayg *g = peer != nullptr ? peer->pfe_prg_relayg : nullptr;
	if (g == nullptr)
		return;
	pfe_peer_update_mgmt_state(peer, PFE_MGMT_ONLINE);
	peer_relayg_set_mgmt_state(peer);
	g->prg_flags &= 0xff6f;
	peer_prod(peer, 1);
}

namespace {

// A group of its own for a connection leaving its group whole: the
// connection's socket wakes the new peer's proxy, its record follows in
// the move.
struct pfe_peer_t *alloc_split_group(struct pfe_peer_t *old, struct prg_conn_info *conn)
{
	struct pfe_peer_t *np = pfe_peer_alloc(conn->prg_conn_socket, old->pfe_type, conn->prg_conn_id, old->pfe_mgmt_addr,
	    old->pfe_rdp_peer, 0, 1, old->pfe_vksid);
	if (np == nullptr)
		return nullptr;
	// The socket stays with the connection record, so the new peer does not keep the pointer it
	// was allocated with.
	np->pfe_so = nullptr;
	np->pfe_index = (uint32_t)peer_index(np);
	if (peer_create_relayg(np, old->pfe_type, conn->prg_conn_id, nullptr, 1) != 0) {
		// Allocation pointed the socket's wakeups at the new peer. They go back to the old one
		// before the new peer is closed, or input on the connection would wake a peer that is
		// going away.
		if (conn->prg_conn_socket != nullptr)
			pfe_peer_so_hook(old, conn->prg_conn_socket, true);
		np->pfe_close_reason = PFE_CLOSE_RELAY_GENERIC;
		pfe_peer_mark_close(np);
		return nullptr;
	}
	return np;
}

} // namespace

// Moves the requesting connection with all its members into a new group made for it. The id in the
// message must be that of the connection it arrived on.
void rts_relayg_handle_rinst_move_req(struct pfe_peer_t *peer, const uint8_t *msg, uint32_t len)
{
	if (len < 4)
		return;
	uint32_t id = be32dec(msg);
	RELAYG_TRACE("RELAY: rinst move request received from relayg (type %d, idx %d, conn_id 0x%x)\n",
	    (int)peer->pfe_type, (int)peer->pfe_index, id);
	struct prg_conn_info *conn = peer_relayg_get_conn_info(peer, peer->pfe_input_so);
	struct peer_relayg *g = peer->pfe_prg_relayg;
	int error = 0;
	if (conn == nullptr || g == nullptr)
		error = ENOENT;
	else if (conn->prg_conn_id != id)
		error = EINVAL;
	// A connection that is the only one online already has the group to itself. Nothing is moved
	// then, error stays 0 and the trace reports success.
	if (error == 0 && peer_relayg_num_online_conns(g) != 1) {
		auto **slots = static_cast<struct pfe_peer_t **>(
		    malloc(sizeof(struct pfe_peer_t *) * MAX_MEMBERS_PER_RELAYG_CONN, M_TEMP, M_NOWAIT | M_ZERO));
		if (conn->prg_conn_relayg == nullptr)
			panic("Assertion %s (file %s, line %d) failed!", "conn->prg_conn_relayg", __FILE__, __LINE__);
		if (conn->prg_conn_relayg->prg_peer == nullptr)
			panic("Assertion %s (file %s, line %d) failed!", "conn->prg_conn_relayg->prg_peer", __FILE__, __LINE__);
		// A failed slot allocation skips the group allocation, so either shortage ends in the same
		// ENOMEM branch.
		struct pfe_peer_t *np = slots != nullptr ? alloc_split_group(conn->prg_conn_relayg->prg_peer, conn) : nullptr;
		if (np == nullptr) {
			error = ENOMEM;
		} else {
			// The move works on a copy of the member table, empty slots included, which is why the
			// count passed is the table size and not the number of members.
			memcpy(slots, conn->prg_conn_members, sizeof(conn->prg_conn_members));
			struct socket *so = conn->prg_conn_socket;
			struct peer_relayg *ng = np->pfe_prg_relayg;
			error = rts_relayg_move_peers(slots, MAX_MEMBERS_PER_RELAYG_CONN, g, ng, peer->pfe_mgmt_state, 1,
			    &ng->prg_conn_info[0]);
			// The source resumes whatever the outcome. The new group's flags are cleared only on
			// success, since on failure that group is closed.
			g->prg_flags &= (uint16_t)~(PRG_UPDATES_SUSPENDED | PRG_SPLITTING);
			if (error == 0) {
				ng->prg_flags &= (uint16_t)~(PRG_UPDATES_SUSPENDED | PRG_SPLITTING);
				rts_relayg_post_split_processing(g, ng);
				peer_prod(np, 1);
			} else {
				// The connection stayed: its input is the old group's again.
				if (so != nullptr && peer_relayg_get_conn_info(peer, so) != nullptr)
					pfe_peer_so_hook(peer, so, true);
				rts_relayg_post_split_processing(g, nullptr);
				rts_relayg_cleanup_failed_peer_move(ng);
			}
		}
		free(slots, M_TEMP);
	}
	if (error == 0)
		RELAYG_TRACE("RELAY: rinst move succeeded, from relayg (type %d, idx %d, conn_id 0x%x)\n", (int)peer->pfe_type,
		    (int)peer->pfe_index, id);
	else
		RELAYG_TRACE("RELAY: rinst move failed (error %d), from relayg (type %d, idx %d, conn_id 0x%x)\n", error,
		    (int)peer->pfe_type, (int)peer->pfe_index, id);
}
