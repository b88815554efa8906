// Forwarding-engine acknowledgements of commit proposals, the release walk,
// the proposal cycle (periodic reinsert) and slow-engine detection.
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"

#include "platform/ztseries/sys/qzv_re.h"

#include "sys/netrtsock/ifstate/rtsock_marker.h"

#include "sys/netrtsock/ifstate/rtsock_ifstate_ack.h"
#include "sys/netrtsock/cfg/rtsock_relayg.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// A non-null back link is what this code takes as membership in the ifstate chain, and a null
// record counts as being outside it. Both the duplicate checks and the reinsert logic rest on this
// test.
bool in_chain(rts_ifstate *ifs) { return ifs != nullptr && ifs->rts_ifs_prev != nullptr; }

// Marker out, sequence copied, marker back right after the proposal.
void move_marker(rts_ifstate *cm, rts_ifstate *cp)
{
	// Without a marker, or with a proposal that is off the chain, nothing moves. There would be no
	// position to insert after, and dequeuing first would leave the marker unlinked.
	if (cm == nullptr || cp == nullptr || !in_chain(cp))
		return;
	rts_ifstate_dequeue(cm);
	pfe_peer_update_cm_seqno(cm, cp);
	rts_ifstate_enqueue_after(cm, cp);
}

// A relay group that a merge has taken, or is taking, leaves its proposal
// to the merge.
bool in_merge(pfe_peer_t *peer)
{
	return peer_is_relayg(peer) && rts_relayg_involved_in_merge(peer_relayg_from_peer(peer));
}

struct callout rate_callout;   // Giant
// Time since the last minute roll: it runs 10, 20 and so on up to 60, and is then reset by
// rts_peer_rate_timo.
int rate_seconds;               // Giant

} // namespace

// Resolves the cookie to a live marker or proposal and hands it to the matching handler. An
// unregistered peer or a foreign cookie gives EINVAL and an unknown cookie ENOENT; each refusal is
// counted and leaves the peer's commit state untouched.
int rts_pfe_ack_handler(struct pfe_peer_t *peer, uint32_t cookie, uint32_t seq)
{
	if (peer == nullptr || !peer->pfe_registered) {
		rts_cp_ack_stats.no_peer++;
		return EINVAL;
	}
	// In marker mode the cookie names a live marker by its number; engines
	// acknowledge nothing else.
	if (ifs_marker_enabled) {
		if (rts_marker *m = rts_marker_cookie_lookup(cookie))
			return rts_handle_periodic_pfe_marker_ack(peer, m, seq);
		// The proposal is looked up only to tell a foreign cookie from an unknown one. It is not
		// acknowledged here, even if it belongs to this peer.
		if (rts_commit_proposal *cp = rts_cp_cookie_lookup(cookie)) {
			log(LOG_WARNING, "%s: PFE(type %d index %d) acked for ifstate type %d\n", "rts_pfe_ack_handler",
			    (int)peer->pfe_type, (int)peer->pfe_index, (int)cp->base.rts_ifs_ident.ifs_type);
			rts_cp_ack_stats.foreign_cookie++;
			return EINVAL;
		}
		rts_cp_ack_stats.unknown_cookie++;
		return ENOENT;
	}
	// The cookie is only a name: it must be a live proposal, and this
	// peer's own, before anything of it is read.
	rts_commit_proposal *cp = rts_cp_cookie_lookup(cookie);
	if (cp == nullptr) {
		rts_cp_ack_stats.unknown_cookie++;
		log(LOG_ERR, "%s: unknown cookie 0x%x from peer type %d idx %d\n", "rts_pfe_ack_handler", cookie,
		    (int)peer->pfe_type, (int)peer->pfe_index);
		return ENOENT;
	}
	if (&cp->base != peer->pfe_commit_proposal_ifstate && !(cp->flags & RTS_CP_MERGED)) {
		rts_cp_ack_stats.foreign_cookie++;
		log(LOG_ERR, "%s: cookie 0x%x is not the proposal of peer type %d idx %d\n", "rts_pfe_ack_handler", cookie,
		    (int)peer->pfe_type, (int)peer->pfe_index);
		return EINVAL;
	}
	return rts_handle_periodic_pfe_ack(peer, &cp->base, seq);
}

// Validates the acknowledgement, releases what the engine has consumed, moves the commit marker up
// to the proposal and works out whether newer state is waiting. The proposal then either stays in
// the chain for the backup or is dequeued and its next cycle started. Every check that can fail
// comes before the first change to the marker or the chain.
int rts_handle_periodic_pfe_ack(struct pfe_peer_t *peer, struct rts_ifstate *ifs, uint32_t seq)
{
	const char *fn = "rts_handle_periodic_pfe_ack";
	// Taken from the record the cookie named, before ifs is switched to the group's merge
	// proposal. The later choice between leaving and dequeuing the proposal depends on it.
	bool merged = (rts_cp(ifs)->flags & RTS_CP_MERGED) != 0;
	if (merged) {
		// The merged proposal of the group the record names.
		auto *g = static_cast<peer_relayg *>(rts_cp(ifs)->relayg);
		if (g == nullptr || g->prg_merge_cp == nullptr) {
			log(LOG_ERR, "%s: relayg null\n", fn);
			return EINVAL;
		}
		ifs = g->prg_merge_cp;
	}
	rts_commit_proposal *cp = rts_cp(ifs);
	if (cp->peer_type == PFE_PEER_SLAVE) {
		log(LOG_ERR, "%s: periodic ack for slave CP is unexpected\n", fn);
		rts_cp_ack_stats.slave_cp++;
		return EINVAL;
	}
	if (!in_chain(ifs)) {
		log(LOG_ERR, "%s: periodic ack when %s CP not in ifstate chain\n", fn, merged ? "pseudo merged" : "");
		rts_cp_ack_stats.not_in_chain++;
		return EALREADY;
	}
	// The flag is set further down when a backup exists and the proposal stays in the chain, so a
	// second acknowledgement is caught here. Without a backup the proposal has been dequeued and
	// the chain check above catches it instead.
	if (cp->flags & RTS_COMMIT_ADVANCE_MARKER) {
		log(LOG_ERR, "%s: duplicate periodic ack ptype=%d pidx=%d pvksid=%d\n", fn, (int)peer->pfe_type,
		    (int)peer->pfe_index, (int)peer->pfe_vksid);
		rts_cp_ack_stats.duplicate++;
		return EALREADY;
	}
	// Only the exact number of the current cycle is accepted. If the proposal now carries 0x30005,
	// a late acknowledgement for 0x30004 returns ESTALE and neither the marker nor any resource
	// moves.
	if (seq != cp->seq) {
		char text[128];
		snprintf(text, sizeof(text), "CP ack mismatch cpseq=%d ack seq=%d, ptype=%d pidx=%dpvksid=%d\n", (int)cp->seq,
		    (int)seq, (int)peer->pfe_type, (int)peer->pfe_index, (int)peer->pfe_vksid);
		rts_ifstate_trace_producer(8, ifs, text, 0);
		peer->pfe_ack_mismatch++;
		rts_cp_ack_stats.seq_mismatch++;
		log(LOG_ERR, "%s: cp ack seqno=%d, mismatches with cp seqno=%d, ptype=%d pidx=%d\n", fn, (int)seq,
		    (int)cp->seq, (int)peer->pfe_type, (int)peer->pfe_index);
		return ESTALE;
	}
	rts_cp_ack_stats.accepted++;
	peer->pfe_acks++;
	pfe_rate_ring_count(&peer->pfe_rate_ring2);
	if (rts_slow_pfe_alarm)
		rts_clear_pfe_peer_cp_ack_timer(peer);
	rts_ifstate *cm = peer->pfe_commit_ifstate;
	// This must run before move_marker, because the marker's old position is where the walk
	// starts. Once it sits behind the proposal, the span just acknowledged can no longer be found
	// from it.
	rts_periodic_ack_resource_release(peer, cm, ifs);
	pfe_peer_win_rtt_ack_received(peer->pfe_win_rtt_profile[0]);
	peer->pfe_last_rtt = ticks - peer->pfe_cp_sent_tick;
	move_marker(cm, ifs);

	rts_ifstate_client *cl = peer->pfe_ifclient;
	if (cl != nullptr) {
		// A requested reinsert forces NEW_STATE on, since an unforced reinsert for an engine does
		// nothing but rearm the timer when that flag is clear.
		if (cp->flags & RTS_CP_REINSERT_REQ) {
			cl->rts_ifcl_flags |= IFCL_FLAG_NEW_STATE;
		} else {
			// The flag is recomputed from scratch: cleared, then looked for again from the
			// marker's new position onwards. The scan stops as soon as one record turns the flag
			// on, and an empty tail leaves it off.
			cl->rts_ifcl_flags &= ~IFCL_FLAG_NEW_STATE;
			for (rts_ifstate *r = cm != nullptr ? cm->rts_ifs_next : nullptr;
			    r != nullptr && !(cl->rts_ifcl_flags & IFCL_FLAG_NEW_STATE); r = r->rts_ifs_next)
				if (rts_ifstate_vks_interesting(rts_ifstate_vksid(r), cl))
					rts_pfe_client_has_new_state(cl, r);
		}
	}
	pfe_peer_t *slave = slave_peer(peer->pfe_vksid);
	if (slave != nullptr) {
		// Stays in the chain until it is forwarded to the backup out of band.
		cp->flags = (uint16_t)((cp->flags & (RTS_CP_REINSERT_REQ | RTS_CP_NOT_ZVLT_READY | RTS_CP_RELAY_FWD |
						    RTS_CP_RESYNC_SEQ)) |
		    RTS_COMMIT_ADVANCE_MARKER);
		// The peer counts as caught up when the scan above found nothing new. NEW_STATE is then
		// set although no record is waiting, so that the next timer run issues a fresh proposal
		// instead of only rearming.
		if ((cp->flags & RTS_CP_NOT_ZVLT_READY) && cl != nullptr && !(cl->rts_ifcl_flags & IFCL_FLAG_NEW_STATE)) {
			cp->flags &= (uint16_t)~RTS_CP_NOT_ZVLT_READY;
			log(LOG_INFO, "Peer %p (type %u index %u vksid %u) is ready for ZVLT\n", peer, peer->pfe_type,
			    peer->pfe_index, (unsigned)peer->pfe_vksid);
			slave_check_set_zvlt_ready(peer->pfe_vksid);
			cl->rts_ifcl_flags |= IFCL_FLAG_NEW_STATE;
		}
		if (rts_ifstate_trace_enabled)
			log(LOG_DEBUG, "+++ commit peer %p (type %u idx %u) cp flags 0x%x\n", peer, peer->pfe_type,
			    peer->pfe_index, cp->flags);
	} else if (!merged) {
		// The dequeue has to precede the immediate cycle below, because
		// rts_commit_proposal_reinsert_internal returns at once for a proposal that is still in
		// the chain.
		rts_ifstate_dequeue(ifs);
		if (cp->flags & RTS_CP_REINSERT_REQ) {
			cp->flags &= (uint16_t)~RTS_CP_REINSERT_REQ;
			rts_commit_proposal_timo(peer);
		} else {
			rts_install_periodic_ack_timer(peer);
		}
	}
	if (slave != nullptr) {
		if (slave->pfe_ifclient != nullptr && slave->pfe_ifclient->rts_ifcl_ifs == nullptr)
			peer_prod(slave);
		if (slave_peer_compressed_ack(peer->pfe_vksid) && slave->pfe_ifclient != nullptr)
			slave->pfe_ifclient->rts_ifcl_flags |= IFCL_FLAG_NEW_STATE;
	}
	if (rts_ifstate_trace_enabled)
		log(LOG_DEBUG, "+++ periodic ack, peer type %d idx %d\n", (int)peer->pfe_type, (int)peer->pfe_index);
	if (peer_is_relayg(peer) && relayg_trace_enabled)
		log(LOG_INFO, "+++ periodic relayg ack, peer type %d idx %d cp_seq 0x%x seq 0x%x\n", (int)peer->pfe_type,
		    (int)peer->pfe_index, cp->seq, seq);
	return 0;
}

// Releases the client's hold on each interesting record between the marker and the proposal; the
// proposal itself is not released. A null or unlinked start means walking from the head of the
// chain. The walk uses the client's own walk state, which is what lets records be freed on the
// way.
void rts_periodic_ack_resource_release(struct pfe_peer_t *peer, struct rts_ifstate *from, struct rts_ifstate *to)
{
	rts_ifstate_client *cl = peer->pfe_ifclient;
	if (cl == nullptr || to == nullptr)
		return;
	rts_ifstate_walk_init(cl, from != nullptr && in_chain(from) ? from : rts_ifstate_head);
	int since = ticks;
	for (rts_ifstate *r = rts_ifstate_walk_get_next(cl); r != nullptr; r = rts_ifstate_walk_get_next(cl)) {
		if (r == to)
			break;
		if (rts_ifstate_vks_interesting(rts_ifstate_vksid(r), cl))
			rts_ifstate_try_release_resources(cl, r);   // may free r; the walk has moved on
		// A long span is broken up by yielding after 100 ticks of work, which is 100 ms at an hz
		// of 1000. The yields are counted per peer.
		if (ticks - since >= 100) {
			peer->pfe_release_yields++;
			cpu_yield();
			since = ticks;
		}
	}
	rts_ifstate_walk_done(cl);
}

void rts_install_periodic_ack_timer(struct pfe_peer_t *peer)
{
	// A timer already pending is left alone, so repeated calls do not keep pushing the next cycle
	// back.
	if (in_merge(peer) || callout_pending(&peer->pfe_commit_timeout))
		return;
	int freq = peer->pfe_type == PFE_PEER_SLAVE ? ifs_commit_backupre_frequency : ifs_commit_pfe_frequency;
	// The clamp keeps the interval between one tick and one second and rules out a division by
	// zero. With hz at 1000, a frequency of 20 gives 50 ticks, 0 is raised to 1 and gives 1000,
	// and 5000 is cut to 1000 and gives 1.
	freq = freq < 1 ? 1 : freq > hz ? hz : freq;
	callout_reset(&peer->pfe_commit_timeout, hz / freq, rts_commit_prop_timo_handler, peer);
}

void rts_clear_periodic_ack_timer(struct pfe_peer_t *peer) { callout_stop(&peer->pfe_commit_timeout); }

void rts_commit_prop_timo_handler(void *arg)
{
	auto *peer = static_cast<pfe_peer_t *>(arg);
	callout_deactivate(&peer->pfe_commit_timeout);
	if (in_merge(peer))
		return;
	// No proposal is inserted while a dump runs; the attempt is put off by one timer period.
	if (rts_ifstate_dump_in_progress) {
		rts_install_periodic_ack_timer(peer);
		return;
	}
	rts_commit_proposal_reinsert(peer, 0);
	if (peer->pfe_type == PFE_PEER_SLAVE)
		pfe_update_ifs_token_buckets();
}

void rts_commit_proposal_reinsert(struct pfe_peer_t *peer, int force)
{
	rts_ifstate_client *cl = peer->pfe_ifclient;
	if (cl == nullptr)
		return;
	// A merge blocks the cycle even for a forced call, unless the merge has been aborted.
	if (in_merge(peer) && !(force && rts_relayg_merge_aborted(peer_to_merged_relayg(peer))))
		return;
	uint32_t wanted = cl->rts_ifcl_flags & (IFCL_FLAG_CP_WANTED | IFCL_FLAG_SACK_WANTED);
	uint32_t consumed = 0;
	if (rts_commit_proposal_reinsert_internal(peer, force, peer->pfe_commit_proposal_ifstate, IFCL_FLAG_CP_WANTED))
		consumed |= IFCL_FLAG_CP_WANTED;
	if (peer->pfe_type == PFE_PEER_SLAVE &&
	    rts_commit_proposal_reinsert_internal(peer, force, peer->pfe_slave_ack_proposal_ifstate, IFCL_FLAG_SACK_WANTED))
		consumed |= IFCL_FLAG_SACK_WANTED;
	// Requests that were pending on entry but led to no insertion are dropped. If both flags were
	// set and only the commit proposal went in, SACK_WANTED is cleared and CP_WANTED stays.
	cl->rts_ifcl_flags &= ~(wanted & ~consumed);
}

// Returns 1 only if the proposal was put on the chain. A forced call skips the new-state and
// backup-readiness tests, but not the mastership test or the one for a proposal already in the
// chain.
int rts_commit_proposal_reinsert_internal(struct pfe_peer_t *peer, int force, struct rts_ifstate *ifs, uint32_t wanted)
{
	rts_ifstate_client *cl = peer->pfe_ifclient;
	if (ifs == nullptr || cl == nullptr)
		return 0;
	rts_commit_proposal *cp = rts_cp(ifs);
	// A replicating backup's proposals (its mirrored peers') move only by
	// the master's reports.
	if ((!rts_re_is_master((uint16_t)cp->vksid) || rts_re_replicates((uint16_t)cp->vksid)) && !peer->pfe_issu_peer)
		return 0;
	if (in_chain(ifs))
		return 0;
	bool slave = peer->pfe_type == PFE_PEER_SLAVE;
	if (!force) {
		if (!(cl->rts_ifcl_flags & IFCL_FLAG_NEW_STATE) && !slave) {
			rts_install_periodic_ack_timer(peer);
			return 0;
		}
		if (slave && (!(cl->rts_ifcl_flags & wanted) || !rts_slave_can_cp_enqueued(peer, cp->kind == 1 ? 1 : 0))) {
			cl->rts_ifcl_flags &= ~wanted;
			rts_install_periodic_ack_timer(peer);
			return 0;
		}
	}
	// The flags of the previous cycle are dropped apart from the three kept here. A leftover
	// RTS_COMMIT_ADVANCE_MARKER would make the next acknowledgement look like a duplicate.
	cp->flags = (uint16_t)((cp->flags & (RTS_CP_NOT_ZVLT_READY | RTS_CP_OOB | RTS_CP_RESYNC_SEQ)) |
	    RTS_COMMIT_PROPOSAL_ENQUEUE);
	// The number is drawn before the record is enqueued, so the proposal enters the chain carrying
	// the value its acknowledgement will be compared with.
	cp->seq = pfe_peer_get_next_cp_seqno(peer);
	// A new proposal: every member of a group owes its acknowledgement anew.
	if (peer_is_relayg(peer) && ifs == peer->pfe_commit_proposal_ifstate)
		rts_relayg_set_member_ack_expected(peer->pfe_prg_relayg);
	rts_ifstate_enqueue(ifs, IFS_OP_CHG, 0, nullptr);
	if (ifs == peer->pfe_commit_proposal_ifstate) {
		peer->pfe_flags &= ~PFE_F_CP_OVER;
		peer->pfe_unconsumed_cnt = 0;
	}
	peer->pfe_cp_sent_tick = ticks;
	if (rts_slow_pfe_alarm && !slave_peer_exists(peer->pfe_vksid))
		rts_install_pfe_peer_cp_ack_timer(peer);
	if (rts_ifstate_trace_enabled)
		log(LOG_DEBUG, "+++ commit timeout, peer type %d, idx %d\n", (int)peer->pfe_type, (int)peer->pfe_index);
	return 1;
}

// Runs the cycle now instead of at expiry. The callout is stopped first because the handler may
// need to rearm it, and a pending one would not be rearmed.
void rts_commit_proposal_timo(struct pfe_peer_t *peer)
{
	callout_stop(&peer->pfe_commit_timeout);
	rts_commit_prop_timo_handler(peer);
}

void rts_cp_request_reinsert(struct pfe_peer_t *peer, struct rts_ifstate *ifs)
{
	if (ifs == nullptr)
		return;
	// A proposal still in the chain cannot be inserted again, so the request is only noted; when
	// its acknowledgement dequeues it, the handler starts the new cycle at once. One outside the
	// chain is reinserted straight away below.
	if (in_chain(ifs)) {
		rts_cp(ifs)->flags |= RTS_CP_REINSERT_REQ;
		return;
	}
	callout_stop(&peer->pfe_commit_timeout);
	rts_commit_proposal_reinsert_internal(peer, 1, ifs, 0);
}

void rts_commit_proposal_request_reinsert(struct pfe_peer_t *peer)
{
	if (peer->pfe_type == PFE_PEER_SLAVE)
		rts_cp_request_reinsert(peer, peer->pfe_slave_ack_proposal_ifstate);
	rts_cp_request_reinsert(peer, peer->pfe_commit_proposal_ifstate);
}

void rts_install_pfe_peer_cp_ack_timer(struct pfe_peer_t *peer)
{
	// A group answers through its members; a standby replica's engines
	// answer its master.
	if (peer->pfe_type == PFE_PEER_SLAVE || peer_is_relayg(peer) || qzv_kernel_caps[QZV_CAP_FAILOVER] != 0 ||
	    (rts_upgrade_state >= 49 && rts_upgrade_state <= 191))
		return;
	callout_stop(&peer->pfe_cp_ack_timeout);
	// The wait is 180 seconds for each level, so level 2 gives 360 seconds. Each new proposal
	// restarts it.
	callout_reset(&peer->pfe_cp_ack_timeout, hz * (int)ifs_pfe_ack_timeout_level * 180, rts_peer_cp_recv_timeout,
	    peer);
}

void rts_clear_pfe_peer_cp_ack_timer(struct pfe_peer_t *peer)
{
	callout_stop(&peer->pfe_cp_ack_timeout);
	peer->pfe_slow = 0;
}

// Expiry only marks the peer slow and logs it; the connection is not closed here. The next
// accepted acknowledgement clears the mark if the alarm is still enabled.
void rts_peer_cp_recv_timeout(void *arg)
{
	auto *peer = static_cast<pfe_peer_t *>(arg);
	peer->pfe_slow = 1;
	log(LOG_ERR, "PFE peer of type %d with idx %d is slow\n", (int)peer->pfe_type, (int)peer->pfe_index);
}

void rts_install_peer_rate_timer(void)
{
	callout_reset(&rate_callout, 10 * hz, rts_peer_rate_timo, nullptr);
}

void rts_clear_peer_rate_timer(void) { callout_stop(&rate_callout); }

// Moves the first ring on every 10 seconds and the minute rings on every sixth run, then rearms
// itself, since the callout fires once per reset. Peers without a client are skipped and their
// rings stand still.
void rts_peer_rate_timo(void *)
{
	rate_seconds += 10;
	bool minute = rate_seconds >= 60;
	for (int i = 0; i < pfe_peers_hi; i++) {
		pfe_peer_t *p = pfe_peers[i];
		if (p == nullptr || p->pfe_ifclient == nullptr)
			continue;
		pfe_rate_ring_advance(&p->pfe_rate_ring);
		if (minute) {
			pfe_rate_ring_advance(&p->pfe_rate_ring2);
			if (p->pfe_type == PFE_PEER_SLAVE)
				pfe_rate_ring_advance(&p->pfe_rate_ring3);
		}
	}
	if (minute)
		rate_seconds = 0;
	rts_install_peer_rate_timer();
}

// Once: a second start (a test's fresh chain) must not re-initialise an
// armed callout.
void rts_peer_rate_timer_init(void)
{
	static bool done;   // Giant
	if (!done)
		callout_init(&rate_callout, 0);
	done = true;
	rate_seconds = 0;
}

void pfe_rate_ring_count(struct pfe_rate_ring *r)
{
	// A ring of size 0 is switched off, as pfe_rate_ring3 is for peers other than the backup, and
	// counting into it does nothing.
	if (r->size != 0 && r->idx < r->size)
		r->bucket[r->idx]++;
}

void pfe_rate_ring_advance(struct pfe_rate_ring *r)
{
	if (r->size == 0)
		return;
	r->idx = (uint16_t)(r->idx + 1 >= r->size ? 0 : r->idx + 1);
	// The bucket being entered holds the oldest interval and must be emptied before counting
	// starts. In a ring of 10, index 9 is followed by 0.
	r->bucket[r->idx] = 0;
}
