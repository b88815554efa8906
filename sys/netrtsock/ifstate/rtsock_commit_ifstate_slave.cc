// The backup routing engine's acknowledgements: the slave-ack pointer of
// uncompressed acknowledgements, compressed acknowledgements of its two
// proposals, its receive timers, out-of-band forwarding of the engines'
// proposals and, on the backup itself, the mirrored commit points.
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"

#include "sys/netrtsock/ifstate/rtsock_marker.h"
#include "sys/netrtsock/cfg/rtsock_relayg.h"

#include "sys/netrtsock/ifstate/rtsock_ifstate_ack.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Tracks how far the backup has acknowledged the ifstate chain. An uncompressed acknowledgement
// must carry the cookie of the slave-ack pointer, which then steps to the next record needing one.
// A compressed one names a proposal, and the matching commit record is moved behind that proposal.
// Receive timers guard both of the backup's proposals, and an expiry normally ends in closing the
// backup peer. Other peers' flagged proposals are picked and sent to the backup out of chain
// order, while the mirrored functions move commit points with the same dequeue, renumber and
// enqueue sequence. Pointer, cookie generation and timers are shared state under Giant.
int ifs_resource_release_ack_recv_frequency = 360;   // Giant
// Acts as a switch, not a length: zero keeps commit_proposal_re_update from arming the
// slave-has-seen timer, whose duration is fixed at 120 or 240 seconds where it is installed.
uint8_t slave_cp_ack_timeout = 1;                    // Giant

namespace {

// [kind][vks]: kind 0 resource, kind 1 slave-has-seen; VKS above 1 uses 0.
struct callout recv_timers[2][2];   // Giant

// Folds every VKS other than 1 into slot 0, so 0 and 0xffff share one pair of timers.
int vks_slot(uint16_t vks) { return vks == 1 ? 1 : 0; }

// Linkage is judged by the back pointer alone, and a null record counts as unlinked, so callers
// can test optional commit records and proposals without a separate null check.
bool in_chain(rts_ifstate *ifs) { return ifs != nullptr && ifs->rts_ifs_prev != nullptr; }

// Both bounds are inclusive. While this holds, the slave-has-seen wait is 240 seconds instead of
// 120.
bool in_upgrade() { return rts_upgrade_state >= 49 && rts_upgrade_state <= 191; }

void mark_seen(rts_ifstate *r) { r->rts_ifs_ident.ifs_flags |= IFS_F_SLAVE_SEEN; }

bool needs_ack(rts_ifstate *r, pfe_peer_t *slave) { return !rts_ifs_no_slave_ack(r, slave); }

// The next record from r on (r included when `from`) of the VKS that the
// backup must acknowledge; the ones that need none are marked seen.
rts_ifstate *next_needing_ack(rts_ifstate *r, uint16_t vks, pfe_peer_t *slave)
{
	for (; r != nullptr; r = r->rts_ifs_next) {
		if (!rts_vks_match(rts_ifstate_vksid(r), vks))
			continue;
		if (needs_ack(r, slave))
			return r;
		mark_seen(r);
	}
	return nullptr;
}

void set_pointer(pfe_peer_t *slave, rts_ifstate *r)
{
	slave->pfe_slave_ack_ptr = r;
	// A fresh name for every pointer position: an old acknowledgement
	// never matches a newer pointer.
	static uint32_t gen;   // Giant
	// Zero is reserved for "no pointer", so the counter skips it on wrap: after 0xffffffff the
	// next name is 1. The counter is shared by the backups of all VKSs and moves on even when the
	// pointer is cleared.
	gen = gen + 1 == 0 ? 1 : gen + 1;
	slave->pfe_slave_ack_cookie = r != nullptr ? gen : 0;
}

// Decides whether the backup alone is holding up the resource acknowledgement. If other clients
// still owe the same proposal, the backup gets another full period; if it is the only one left, it
// is given up through rts_commit_prop_recv_timo.
void resource_timeo(void *arg)
{
	uint16_t vks = (uint16_t)(uintptr_t)arg;
	pfe_peer_t *slave = slave_peer(vks);
	rts_ifstate *cpr = slave != nullptr ? slave->pfe_commit_proposal_ifstate : nullptr;
	union rts_client_mask *mask = cpr != nullptr ? rts_ifstate_ack_mask(cpr) : nullptr;
	// With no proposal, mask or client there is nobody to compare the backup with, so the expiry
	// is charged to it directly.
	if (mask == nullptr || slave->pfe_ifclient == nullptr) {
		rts_commit_prop_recv_timo(0, vks);
		return;
	}
	uint32_t own = slave->pfe_ifclient->rts_ifcl_num;
	bool had = ifs_mask_test(IFS_TYPE_COMMIT_PROPOSAL, mask, own);
	// The backup's own bit is lifted for a moment so that the "any" test below sees just the other
	// clients.
	if (had)
		ifs_mask_clear(IFS_TYPE_COMMIT_PROPOSAL, mask, own);
	bool others = ifs_mask_any(IFS_TYPE_COMMIT_PROPOSAL, mask);
	if (others) {
		if (!rts_slow_pfe_alarm)
			log(LOG_ERR, "%s: Resource CP ack is not received as \n", "rts_resource_ack_cp_recv_timeout");
		// Names the peers behind the remaining bits and marks them slow. With rts_slow_pfe_alarm
		// set, neither the logging nor the marking happens here.
		for (pfe_peer_t *p : pfe_peers)
			if (p != nullptr && p->pfe_ifclient != nullptr &&
			    ifs_mask_test(IFS_TYPE_COMMIT_PROPOSAL, mask, p->pfe_ifclient->rts_ifcl_num) && !rts_slow_pfe_alarm) {
				log(LOG_ERR, "PFE peer of type %d with idx %d is slow\n", (int)p->pfe_type, (int)p->pfe_index);
				p->pfe_slow = 1;
			}
	}
	// The bit goes back before either exit, because the backup has still not acknowledged; it is
	// restored only if it was set on entry.
	if (had)
		ifs_mask_set(IFS_TYPE_COMMIT_PROPOSAL, mask, own);
	if (others) {
		rts_clear_slave_periodic_ack_recv_timer(vks, 0);
		rts_install_slave_periodic_ack_recv_timer(vks, 0);
		return;
	}
	rts_commit_prop_recv_timo(0, vks);
}

} // namespace

void rts_commit_slave_timers_init(void)
{
	// Must run before any timer here is armed, stopped or tested. The zero argument asks for
	// callouts that are not MP-safe, so the handlers run with Giant held, as the shared state
	// requires.
	for (auto &row : recv_timers)
		for (struct callout &c : row)
			callout_init(&c, 0);
}

// Nonzero means no acknowledgement is to be awaited: the type is not one the backup takes, the
// record is private, or the backup has no client or no pending operation on it. Without the hook,
// every type except commit, commit proposal and marker is taken.
int rts_ifs_no_slave_ack(struct rts_ifstate *ifs, struct pfe_peer_t *slave)
{
	uint32_t type = ifs->rts_ifs_ident.ifs_type;
	bool vector = slave_update_vector_exists_hook != nullptr
	    ? slave_update_vector_exists_hook(type)
	    : type != IFS_TYPE_COMMIT && type != IFS_TYPE_COMMIT_PROPOSAL && type != IFS_TYPE_MARKER;
	if (!vector || rts_ifstate_is_private(&ifs->rts_ifs_ident))
		return 1;
	return slave == nullptr || slave->pfe_ifclient == nullptr || rts_ifstate_ops(ifs, slave->pfe_ifclient) == 0;
}

// Gives an empty pointer a position. A pointer that is already set stays put, since moving it
// would change the cookie the backup is expected to return. Compressed mode does not place the
// pointer here.
void rts_set_slave_ack_ptr(struct rts_ifstate *ifs)
{
	pfe_peer_t *slave = slave_peer(rts_ifstate_vksid(ifs));
	if (slave == nullptr || slave->pfe_compressed_ack || slave->pfe_slave_ack_ptr != nullptr)
		return;
	if (needs_ack(ifs, slave))
		set_pointer(slave, ifs);
	else
		mark_seen(ifs);
}

// Moves the pointer past ifs to the next record that needs an
// acknowledgement (marking the others seen on the way), so the backup's
// next acknowledgement names the pointer.
void rts_advance_slave_ack_ptr(struct rts_ifstate *ifs, uint16_t vks)
{
	pfe_peer_t *slave = slave_peer(vks);
	if (slave == nullptr)
		return;
	// Compressed acknowledgements do not go by the pointer: a record only
	// counts as seen through its proposal's acknowledgement.
	if (slave->pfe_compressed_ack) {
		set_pointer(slave, ifs->rts_ifs_next);
		return;
	}
	// The search starts after ifs, so the caller must mark ifs itself. If nothing is left the
	// pointer becomes null, and rts_set_slave_ack_ptr may place it again.
	set_pointer(slave, next_needing_ack(ifs->rts_ifs_next, vks, slave));
}

void rts_advance_slave_state(struct pfe_peer_t *peer, struct rts_ifstate *ifs)
{
	uint16_t vks = rts_ifstate_vksid(ifs);
	// A mismatch is only logged; the backup used from here on is the one of the record's VKS, not
	// of the peer passed in.
	if (!rts_vks_match(peer->pfe_vksid, vks))
		log(LOG_WARNING, "%s:peer(%d) and ifstate(%d) vksid doesn't match\n", "rts_advance_slave_state",
		    (int)peer->pfe_vksid, (int)vks);
	pfe_peer_t *slave = slave_peer(vks);
	// Only the record under the pointer can advance it; an acknowledgement of any other record
	// changes nothing.
	if (slave == nullptr || slave->pfe_compressed_ack || ifs != slave->pfe_slave_ack_ptr)
		return;
	if (peer->pfe_type != PFE_PEER_SLAVE)
		panic("%s: slave peer state being advanced by non-slave peer %p\n", "rts_advance_slave_state", peer);
	mark_seen(ifs);
	rts_advance_slave_ack_ptr(ifs, vks);
	peer_prod_all(0);
}

void rts_init_slave_ack_ptr(uint16_t vks)
{
	pfe_peer_t *slave = slave_peer(vks);
	if (slave == nullptr)
		return;
	// In compressed mode everything ahead of the resource commit record counts as seen, and the
	// pointer rests on that record. Otherwise the pointer goes to the first record from the head
	// that needs an acknowledgement.
	if (slave->pfe_compressed_ack) {
		rts_ifstate *cm = slave->pfe_commit_ifstate;
		// The commit record must be linked: the loop below stops at it, and without it would run
		// to the end and mark the whole VKS as seen.
		if (rts_ifstate_head == nullptr || !in_chain(cm)) {
			set_pointer(slave, nullptr);
			return;
		}
		for (rts_ifstate *r = rts_ifstate_head; r != nullptr && r != cm; r = r->rts_ifs_next)
			if (rts_vks_match(rts_ifstate_vksid(r), vks))
				mark_seen(r);
		set_pointer(slave, cm);
		return;
	}
	set_pointer(slave, next_needing_ack(rts_ifstate_head, vks, slave));
}

int is_slave_next_ack_ptr(struct rts_ifstate *ifs)
{
	pfe_peer_t *slave = slave_peer(rts_ifstate_vksid(ifs));
	return slave != nullptr && slave->pfe_slave_ack_ptr == ifs;
}

void rts_clear_slave_has_seen(uint16_t vks)
{
	// A vks of 0xffff clears the flag on every record in the chain.
	for (rts_ifstate *r = rts_ifstate_head; r != nullptr; r = r->rts_ifs_next)
		if (vks == 0xffff || rts_vks_match(rts_ifstate_vksid(r), vks))
			r->rts_ifs_ident.ifs_flags &= (uint16_t)~IFS_F_SLAVE_SEEN;
}

// Tells whether a proposal of this kind would have anything to cover behind its commit record.
// Kind 0 looks past commit records and proposals, kind 1 counts them: if only a commit proposal
// follows, kind 0 returns 0 and kind 1 returns 1.
int rts_slave_can_cp_enqueued(struct pfe_peer_t *slave, int kind)
{
	rts_ifstate *cm = kind == 1 ? slave->pfe_slave_ack_ifstate : slave->pfe_commit_ifstate;
	if (!in_chain(cm))
		return 0;
	for (rts_ifstate *r = cm->rts_ifs_next; r != nullptr; r = r->rts_ifs_next) {
		if (!rts_vks_match(rts_ifstate_vksid(r), slave->pfe_vksid))
			continue;
		uint32_t t = r->rts_ifs_ident.ifs_type;
		if (kind == 0 && (t == IFS_TYPE_COMMIT || t == IFS_TYPE_COMMIT_PROPOSAL))
			continue;
		return 1;
	}
	return 0;
}

// Checks an incoming acknowledgement and resolves what it names: a marker by number, the pointer
// by its cookie, or a proposal by cookie lookup. Each rejection is counted and returns an error
// before any record is touched.
int rts_slave_ack_handler(struct pfe_peer_t *peer, uint32_t cookie, uint32_t seq, int compressed, int resource)
{
	if (peer == nullptr || !peer->pfe_registered || peer->pfe_type != PFE_PEER_SLAVE) {
		log(LOG_ERR, "%s: %s pointer is NULL. Hence processing of the ack with Seq no:%u is abandoned\n",
		    "rts_handle_slave_ack", "Slave peer", seq);
		rts_cp_ack_stats.no_peer++;
		return EINVAL;
	}
	if (ifs_marker_enabled && compressed) {
		// Markers are named by number, searched after the backup's
		// acknowledged RRM.
		rts_marker *m = rts_marker_find_marker(seq, peer->pfe_cm_marker);
		if (m == nullptr) {
			log(LOG_INFO, "%s: stale marker seq %u from the backup, dropped\n", "rts_slave_ack_handler", seq);
			// The backup did answer, so its wait starts over even though the marker is no longer
			// known.
			rts_restart_slave_periodic_ack_recv_timer_marker(peer->pfe_vksid, resource ? 0 : 1);
			rts_cp_ack_stats.unknown_cookie++;
			return ENOENT;
		}
		return rts_handle_compressed_slave_marker_ack(m, resource);
	}
	// Either sort of acknowledgement shows that the backup is responding, so both waits start over
	// if they are running. This comes before the cookie check and therefore applies to stale ones
	// too.
	rts_restart_slave_periodic_ack_recv_timer(peer->pfe_vksid, 1);
	rts_restart_slave_periodic_ack_recv_timer(peer->pfe_vksid, 0);
	if (!compressed) {
		// Uncompressed: the cookie names the pointer's current position.
		if (cookie == 0 || cookie != peer->pfe_slave_ack_cookie || peer->pfe_slave_ack_ptr == nullptr) {
			rts_cp_ack_stats.slave_stale++;
			log(LOG_INFO, "%s: stale acknowledgement (cookie %u, seq %u) from the backup, dropped\n",
			    "rts_slave_ack_handler", cookie, seq);
			return ESTALE;
		}
		return rts_handle_slave_ack(peer, peer->pfe_slave_ack_ptr, seq, 0, resource);
	}
	rts_commit_proposal *cp = rts_cp_cookie_lookup(cookie);
	// A proposal found by cookie must also belong to the VKS of the peer that sent the
	// acknowledgement.
	if (cp == nullptr || !rts_vks_match(cp->vksid, peer->pfe_vksid)) {
		log(LOG_ERR, "%s: %s pointer is NULL. Hence processing of the ack with Seq no:%u is abandoned\n",
		    "rts_handle_slave_ack", "ifstate cookie", seq);
		rts_cp_ack_stats.unknown_cookie++;
		return ENOENT;
	}
	return rts_handle_slave_ack(peer, &cp->base, seq, 1, resource);
}

int rts_handle_slave_ack(struct pfe_peer_t *peer, struct rts_ifstate *cookie, uint32_t, int compressed, int resource)
{
	if (rts_ifstate_trace_enabled)
		log(LOG_INFO, "*** handle_slave_ack, cookie = %p compressed %d\n", cookie, compressed);
	if (!compressed) {
		rts_advance_slave_state(peer, cookie);
		return 0;
	}
	return rts_handle_compressed_slave_ack(cookie, resource);
}

// Completes one of the backup's two proposals. On a match, the records between commit record and
// proposal are marked seen and the commit record takes the proposal's place: cm(5) A B cp(9) C
// ends as A B cm(9) C.
int rts_handle_compressed_slave_ack(struct rts_ifstate *cookie, int resource)
{
	const char *fn = "rts_handle_compressed_slave_ack";
	uint16_t vks = (uint16_t)rts_cp(cookie)->vksid;
	pfe_peer_t *slave = slave_peer(vks);
	if (slave == nullptr) {
		log(LOG_ERR, "%s: slave_peer doesn't exists for vksid %d\n", fn, (int)vks);
		return ENOENT;
	}
	// Each kind has its own commit record and proposal. The pair must not be mixed, since the walk
	// below runs from one to the other.
	rts_ifstate *cm = resource ? slave->pfe_commit_ifstate : slave->pfe_slave_ack_ifstate;
	rts_ifstate *cp = resource ? slave->pfe_commit_proposal_ifstate : slave->pfe_slave_ack_proposal_ifstate;
	if (rts_ifstate_trace_enabled)
		log(LOG_DEBUG, "*** Recieved slave cp ack vks=%d %s\n", (int)vks, resource ? "resource" : "slack");
	rts_clear_slave_periodic_ack_recv_timer(vks, resource ? 0 : 1);
	if (cp == nullptr) {
		log(LOG_ERR, "%s: invalid ifstate CP %p\n", fn, cp);
		return EINVAL;
	}
	if (!in_chain(cm) || !in_chain(cp)) {
		log(LOG_ERR, "%s: CM or CP not in ifstate chain cm %p cp %p\n", fn, cm, cp);
		rts_cp_ack_stats.not_in_chain++;
		return EALREADY;
	}
	int result = 0;
	// A cookie for some other proposal leaves the commit record where it is and returns EINVAL,
	// but the common tail below still takes the current proposal off the chain and rearms the
	// periodic timer.
	if (cookie != cp) {
		log(LOG_ERR, "%s: message ifstate %p != CP %p\n", fn, cookie, cp);
		rts_cp_ack_stats.foreign_cookie++;
		result = EINVAL;
	} else {
		rts_cp_ack_stats.accepted++;
		// The round trip is in ticks, measured from the stamp that commit_proposal_re_update set.
		slave->pfe_last_rtt = ticks - slave->pfe_cp_sent_tick;
		bool found = false;
		for (rts_ifstate *r = cm->rts_ifs_next; r != nullptr; r = r->rts_ifs_next) {
			if (r == cp) {
				found = true;
				break;
			}
			if (!rts_vks_match(rts_ifstate_vksid(r), vks))
				continue;
			mark_seen(r);
			// With the alarm enabled, another peer's proposal starts its acknowledgement timer
			// once the backup has seen it. One still flagged to advance a marker is left out.
			if (rts_slow_pfe_alarm && r->rts_ifs_ident.ifs_type == IFS_TYPE_COMMIT_PROPOSAL &&
			    rts_cp(r)->peer_type != PFE_PEER_SLAVE && !(rts_cp(r)->flags & RTS_COMMIT_ADVANCE_MARKER))
				if (pfe_peer_t *fe = pfe_peer_find(vks, rts_cp(r)->peer_type, rts_cp(r)->peer_index))
					rts_install_pfe_peer_cp_ack_timer(fe);
		}
		// Both records are linked, so missing the proposal means it does not lie behind its commit
		// record; the chain order is broken and moving the commit record would be wrong.
		if (!found)
			panic("%s: Unexpected end of ifstate chain\n", fn);
		if (resource) {
			slave->pfe_resource_acks++;
			pfe_rate_ring_count(&slave->pfe_rate_ring2);
			pfe_peer_win_rtt_ack_received(slave->pfe_win_rtt_profile[1]);
			// Has to come before the commit record moves, because cm and cp bound the range being
			// released. The proposal's own acknowledgement bit is cleared separately afterwards.
			rts_periodic_ack_resource_release(slave, cm, cp);
			if (slave->pfe_ifclient != nullptr)
				rts_ifstate_try_release_resources(slave->pfe_ifclient, cp);
		} else {
			slave->pfe_slave_acks++;
			pfe_rate_ring_count(&slave->pfe_rate_ring3);
			pfe_peer_win_rtt_ack_received(slave->pfe_win_rtt_profile[0]);
		}
		// The record is unlinked before its sequence number changes and goes back directly behind
		// the proposal, so it covers exactly what was acknowledged.
		rts_ifstate_dequeue(cm);
		rts_cm(cm)->seq = rts_cp(cp)->seq;
		rts_ifstate_enqueue_after(cm, cp);
	}
	// The client's wanted flags are dropped only when neither kind has anything left to cover.
	// After a match the commit record already sits behind cp, so cp does not count as work for its
	// own kind.
	if (slave->pfe_ifclient != nullptr && !rts_slave_can_cp_enqueued(slave, 1) && !rts_slave_can_cp_enqueued(slave, 0))
		slave->pfe_ifclient->rts_ifcl_flags &= ~(IFCL_FLAG_NEW_STATE | IFCL_FLAG_CP_WANTED | IFCL_FLAG_SACK_WANTED);
	// The proposal leaves the chain after the commit record has been placed relative to it; the
	// other way round there would be no position to insert after.
	rts_ifstate_dequeue(cp);
	if (!slave->pfe_compressed_ack)
		set_pointer(slave, cm);
	rts_install_periodic_ack_timer(slave);
	peer_prod_all(1);
	return result;
}

void commit_proposal_re_update(struct pfe_peer_t *slave, struct rts_ifstate *cp)
{
	if (slave == nullptr || cp == nullptr)
		return;
	// Stamps the send time for the round trip and starts the wait that fits the proposal. A
	// proposal that is neither of the backup's two starts no timer.
	slave->pfe_cp_sent_tick = ticks;
	if (cp == slave->pfe_commit_proposal_ifstate)
		rts_install_slave_periodic_ack_recv_timer(slave->pfe_vksid, 0);
	else if (cp == slave->pfe_slave_ack_proposal_ifstate && slave_cp_ack_timeout != 0)
		rts_install_slave_periodic_ack_recv_timer(slave->pfe_vksid, 1);
}

void rts_install_slave_periodic_ack_recv_timer(uint16_t vks, int kind)
{
	struct callout *c = &recv_timers[kind ? 1 : 0][vks_slot(vks)];
	// The handler gets the slot number, not the caller's VKS: a timer armed for 0xffff expires
	// with 0.
	void *arg = (void *)(uintptr_t)vks_slot(vks);
	if (kind) {
		// callout_reset replaces a pending expiry, so installing again simply restarts the wait.
		callout_reset(c, hz * (in_upgrade() ? 240 : 120), rts_slave_ack_cp_recv_timeo, arg);
		return;
	}
	if (rts_ifstate_trace_enabled)
		log(LOG_DEBUG, "Arm resource_ack timer vks=%d %d seconds\n", (int)vks, ifs_resource_release_ack_recv_frequency);
	callout_reset(c, hz * ifs_resource_release_ack_recv_frequency, resource_timeo, arg);
}

void rts_clear_slave_periodic_ack_recv_timer(uint16_t vks, int kind)
{
	if (!kind && rts_ifstate_trace_enabled)
		log(LOG_DEBUG, "Clear resource_ack timer vks=%d \n", (int)vks);
	callout_stop(&recv_timers[kind ? 1 : 0][vks_slot(vks)]);
}

void rts_restart_slave_periodic_ack_recv_timer(uint16_t vks, int kind)
{
	struct callout *c = &recv_timers[kind ? 1 : 0][vks_slot(vks)];
	// Only a running timer is extended; an acknowledgement must not start a wait when no proposal
	// is outstanding.
	if (!callout_pending(c))
		return;
	if (rts_ifstate_trace_enabled)
		log(LOG_DEBUG, "Restarting the %s timer vks=%d\n", kind ? "slave_has_seen_ack" : "resource_ack", (int)vks);
	callout_stop(c);
	rts_install_slave_periodic_ack_recv_timer(vks, kind);
}

void rts_commit_prop_recv_timo(int slave_ack, uint16_t vks)
{
	// Used just for the message; it repeats the rules by which the timers are armed, so the two
	// must be changed together.
	unsigned secs = slave_ack ? (in_upgrade() ? 240u : 120u) : (unsigned)ifs_resource_release_ack_recv_frequency;
	log(LOG_ERR, "%s: Slave peer did not send CP ack for last %u secs for vks %d slave_ack=%d\n",
	    "rts_commit_prop_recv_timo", secs, (int)vks, slave_ack);
	if (rts_ifstate_trace_enabled)
		log(LOG_DEBUG, "*** %s:Timing out waiting for cp ack vks id %d slack=%d", "rts_commit_prop_recv_timo",
		    (int)vks, slave_ack);
	pfe_slave_peer_mark_close(vks, 10);
}

void rts_slave_ack_cp_recv_timeo(void *arg) { rts_commit_prop_recv_timo(1, (uint16_t)(uintptr_t)arg); }

int is_slave_resyncing(uint16_t vks)
{
	// Only VKS 0 and 1 can be resynchronising; anything else, 0xffff included, is answered without
	// a lookup.
	if (vks > 1)
		return 0;
	pfe_peer_t *s = slave_peer(vks);
	return s != nullptr && s->pfe_mgmt_state == PFE_MGMT_RESYNC;
}

namespace {

// A resynchronising backup is handed a marker proposal only with the
// markers it has already seen: the proposal's reference moves up to them.
struct rts_ifstate *for_slave(struct rts_ifstate *ifs, uint16_t vks)
{
	if (ifs == nullptr || !ifs_marker_enabled || !is_slave_resyncing(vks))
		return ifs;
	// Not null here, since is_slave_resyncing has just found the same peer.
	pfe_peer_t *s = slave_peer(vks);
	rts_commit_proposal *cp = rts_cp(ifs);
	if (s->pfe_ifclient != nullptr &&
	    rts_marker_has_slave_seen_rrm(vks, cp->seq, cp->flags, static_cast<struct rts_marker *>(cp->marker_ref[0])))
		rts_update_last_fwd_marker_ack(cp);
	return ifs;
}

} // namespace

// Picks the next proposal to send to the backup out of order. An out-of-band or marker proposal is
// returned as soon as it is met; one flagged just for marker advance or relay forwarding is
// remembered and used if no such proposal turns up. With a marker advance on the first peer and an
// out-of-band flag on the third, the third wins.
struct rts_ifstate *rts_get_oob_cp_work_for_slave(uint16_t vks)
{
	rts_ifstate *first = nullptr;
	for (pfe_peer_t *p : pfe_peers) {
		if (p == nullptr || !rts_vks_match(p->pfe_vksid, vks) || p->pfe_commit_proposal_ifstate == nullptr)
			continue;
		rts_ifstate *ifs = p->pfe_commit_proposal_ifstate;
		uint16_t f = rts_cp(ifs)->flags;
		bool marker = ifs_marker_enabled && (f & RTS_CP_MARKER);
		if (!(f & (RTS_COMMIT_ADVANCE_MARKER | RTS_CP_OOB | RTS_CP_RELAY_FWD)) && !marker)
			continue;
		// The backup's own proposal is never forwarded to itself, whatever its flags.
		if (p->pfe_type == PFE_PEER_SLAVE) {
			log(LOG_ERR, "%s: advance marker or oob flag on slave CP unexpected\n", "rts_get_oob_cp_work_for_slave");
			continue;
		}
		if ((f & RTS_CP_OOB) || marker)
			return for_slave(ifs, vks);
		if (first == nullptr)
			first = ifs;
	}
	return for_slave(first, vks);
}

int rts_forward_oob_ifs_to_slave(struct rts_ifstate *ifs, void *arg)
{
	rts_commit_proposal *cp = rts_cp(ifs);
	if (cp->peer_type == PFE_PEER_SLAVE) {
		log(LOG_ERR, "%s: periodic ack for slave CP is unexpected\n", "rts_forward_oob_ifs_to_slave");
		return EINVAL;
	}
	pfe_peer_t *slave = slave_peer((uint16_t)cp->vksid);
	if (slave == nullptr || slave->pfe_ifclient == nullptr)
		return ENOENT;
	rts_ifstate_client *scl = slave->pfe_ifclient;
	// The operation bit is set before delivery. If delivery fails, the bit and the flags stay, so
	// rts_get_oob_cp_work_for_slave can still find the proposal.
	ifs_mask_set(IFS_TYPE_COMMIT_PROPOSAL, &ifs->rts_ifs_ops[IFS_OP_CHG], scl->rts_ifcl_num);
	int error = peer_deliver_msg_hook != nullptr ? peer_deliver_msg_hook(slave, ifs, arg) : 0;
	if (error != 0) {
		log(LOG_ERR, "commit_marker_advance_notification: Can't send msg to Slave RE\n");
		return error;
	}
	// The old flags are kept because the decisions below depend on bits that are cleared on the
	// next line.
	uint16_t had = cp->flags;
	cp->flags &= (uint16_t)~(RTS_COMMIT_ADVANCE_MARKER | RTS_CP_OOB | RTS_CP_MERGE_ACKED | RTS_CP_RELAY_FWD |
	    RTS_CP_MARKER);
	rts_ifstate_clear_ops(ifs, scl);
	// Without markers, a forwarded marker-advance or out-of-band proposal is finished and leaves
	// the chain. One that carried only the relay flag stays linked.
	if (!ifs_marker_enabled && (had & (RTS_COMMIT_ADVANCE_MARKER | RTS_CP_OOB))) {
		rts_ifstate_dequeue(ifs);
		if (pfe_peer_t *fe = pfe_peer_find((uint16_t)cp->vksid, cp->peer_type, cp->peer_index)) {
			// A requested reinsertion runs the peer's proposal timeout at once instead of waiting
			// for its periodic timer. The request bit is cleared first, so it is acted on once.
			if (had & RTS_CP_REINSERT_REQ) {
				cp->flags &= (uint16_t)~RTS_CP_REINSERT_REQ;
				rts_commit_proposal_timo(fe);
				rts_commit_proposal_request_reinsert(slave);
			} else {
				rts_install_periodic_ack_timer(fe);
			}
		}
	}
	if (rts_ifstate_trace_enabled)
		log(LOG_DEBUG, "+++ Forwarded periodic ack to Slave\n");
	return 0;
}

// On the backup: the mirrored peer's commit point.
void rts_ifstate_propose_commit_point_on_slave(struct pfe_peer_t *peer)
{
	rts_ifstate *cp = peer->pfe_commit_proposal_ifstate;
	// A proposal that is already linked is left alone; enqueueing it twice would corrupt the
	// chain.
	if (cp == nullptr || in_chain(cp))
		return;
	rts_ifstate_enqueue(cp, IFS_OP_CHG, 0, nullptr);
	if (rts_ifstate_trace_enabled)
		log(LOG_DEBUG, "+++ propose commit point peer type %d idx %d\n", (int)peer->pfe_type, (int)peer->pfe_index);
}

void rts_ifstate_reset_commit_point_on_slave(struct pfe_peer_t *peer)
{
	// Undoes the proposal step: the proposal is unlinked if it was linked, and the commit record
	// is not touched.
	rts_ifstate *cp = peer->pfe_commit_proposal_ifstate;
	if (in_chain(cp))
		rts_ifstate_dequeue(cp);
	if (rts_ifstate_trace_enabled)
		log(LOG_DEBUG, "+++ reset commit point peer type %d idx %d\n", (int)peer->pfe_type, (int)peer->pfe_index);
}

void rts_ifstate_commit_point_on_slave(struct pfe_peer_t *peer)
{
	rts_ifstate *cm = peer->pfe_commit_ifstate, *cp = peer->pfe_commit_proposal_ifstate;
	// Both must be linked, since the commit record is moved to the proposal's position.
	if (!in_chain(cm) || !in_chain(cp))
		return;
	// Runs while cm still marks the start of the range; after the move the two records no longer
	// enclose it.
	if (rts_ifs_client_ack_enabled)
		rts_periodic_ack_resource_release(peer, cm, cp);
	rts_ifstate_dequeue(cm);
	if (peer->pfe_ifclient != nullptr) {
		// An inline mask is one 64-bit word, so only client numbers 0 to 63 have a bit in it.
		if (ifs_mask_is_inline(IFS_TYPE_COMMIT) && peer->pfe_ifclient->rts_ifcl_num > 63)
			panic("Assertion %s (file %s, line %d) failed!", "client_num < 64", __FILE__, __LINE__);
		// The client's change bit is set while the record is off the chain, so it is in place when
		// the record is linked again.
		ifs_mask_set(IFS_TYPE_COMMIT, &cm->rts_ifs_ops[IFS_OP_CHG], peer->pfe_ifclient->rts_ifcl_num);
	}
	rts_cm(cm)->seq = rts_cp(cp)->seq;
	rts_ifstate_enqueue_after(cm, cp);
	rts_ifstate_dequeue(cp);
}

// A relay group's proposal is marked for the backup out of chain order
// (after a split: the destination's new place, the source's members'
// acknowledgements), when a backup exists and, with check, has seen it.
void rts_ifs_set_oob_cp_ifs(struct pfe_peer_t *peer, uint16_t flags, int check)
{
	if (!peer_is_relayg(peer))
		panic("Assertion %s (file %s, line %d) failed!", "peer_is_relayg(peer)", __FILE__, __LINE__);
	pfe_peer_t *slave = slave_peer(peer->pfe_vksid);
	rts_ifstate *cp = peer->pfe_commit_proposal_ifstate;
	if (slave == nullptr || slave->pfe_ifclient == nullptr || cp == nullptr)
		return;
	// Only the low byte of check counts; when it is nonzero, the proposal is left unmarked unless
	// the seen test returns exactly 1.
	if ((check & 0xff) && rts_ifstate_client_seen_add(cp, slave->pfe_ifclient) != 1)
		return;
	// The flags are added to those already set, and they are what rts_get_oob_cp_work_for_slave
	// looks for.
	rts_cp(cp)->flags |= flags;
	// The backup is prodded only if its client has no current record.
	if (slave->pfe_ifclient->rts_ifcl_ifs == nullptr)
		peer_prod(slave);
}
