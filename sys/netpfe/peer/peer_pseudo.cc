// The backup routing engine's mirrored peers: one record without a socket
// for every forwarding engine of the master, made, moved and removed by the
// master's commit-proposal reports (routing-socket type 49), so that after a
// switchover this engine knows how far each engine had taken the state.
// The mirrored commit point moves when the master forwards the engine's
// acknowledgement; what lies behind it is swept off the peer's client.
#include "sys/netpfe/peer/pfe_peer.h"

#include "sys/netpfe/relayg/peer_relayg.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "schema/pfe_rcv.h"
#include "schema/rts_commit.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_marker.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/proc.h"
#include "sys/sys/malloc.h"
#include "sys/sys/socket.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Tracks each mirrored peer by two records, a commit proposal and a commit marker, whose sequence
// numbers and places on the state chain tell how far its engine has got. pseudo_peer_init installs
// the hooks: attach builds a peer through peer_alloc_slave, and change leads to
// pseudo_peer_change, which queues a proposal or turns the queued one into the new commit point.
// After an advance the records before the marker are swept by peer_sweep_walk, run from the
// proxy's loop in peer_slave_work or directly when there is no proxy thread. The pfe_sweep_walk
// flag keeps two walks off one client.
SYSCTL_DECL(_net_pfe);

struct pseudo_peer_stats pseudo_peer_stats;

namespace {

constexpr uint32_t RELAY_MERGED = 1;   // the relay item of a merge's proposal
constexpr uint32_t RELAY_SPLIT_DEST = 4;   // ... of a split destination's first report (out-of-band work)
// With markers enabled, CM_ADVANCE is handled before CM_ENQUEUE is looked at; without them
// CM_ENQUEUE is tested first.
constexpr uint8_t CM_ADVANCE = 0x01, CM_ENQUEUE = 0x02, CM_RESET = 0x04, CM_NOT_READY = 0x10, CM_FORCE = 0x20;

constexpr int PSLAVE_PRI = 88;

bool fe_master(uint16_t vks) { return qzv_kernel_caps[vks == 1 ? QZV_CAP_FE_MASTER1 : QZV_CAP_FE_MASTER0] != 0; }
bool replicates(uint16_t vks) { return rts_re_replicates(vks) != 0; }

// A linked record has a predecessor, so for a proposal this tells whether it is still waiting for
// its acknowledgement.
bool in_chain(struct rts_ifstate *ifs) { return ifs != nullptr && ifs->rts_ifs_prev != nullptr; }

// The step after cur within its epoch (0xffff wraps to 2).
uint32_t successor(uint32_t cur)
{
	// The upper 16 bits are the epoch and stay put: 0x0003fffe is followed by 0x0003ffff, and that
	// by 0x00030002.
	uint32_t step = cur & 0xffff;
	return (cur & 0xffff0000u) | (step >= 0xffff ? 2u : step + 1);
}

uint32_t cp_seq(struct pfe_peer_t *p) { return p->pfe_commit_proposal_ifstate != nullptr ? rts_cp(p->pfe_commit_proposal_ifstate)->seq : 0; }
uint32_t cm_seq(struct pfe_peer_t *p) { return p->pfe_commit_ifstate != nullptr ? rts_cm(p->pfe_commit_ifstate)->seq : 0; }

void set_proposal_seq(struct pfe_peer_t *p, uint32_t seq)
{
	if (p->pfe_commit_proposal_ifstate == nullptr)
		return;
	rts_cp(p->pfe_commit_proposal_ifstate)->seq = seq;
	// The epoch copy must follow the upper half of the number: 0x00050007 gives epoch 5.
	p->pfe_cp_epoch = (uint16_t)(seq >> 16);
}

void readiness(struct pfe_peer_t *p, uint8_t flags, bool always)
{
	uint8_t not_ready = (flags & CM_NOT_READY) != 0;
	// Repeated reports of the same state are dropped here, so the log shows changes only; attach
	// passes always to log the starting state.
	if (!always && p->pfe_zvlt_not_ready == not_ready)
		return;
	p->pfe_zvlt_not_ready = not_ready;
	log(LOG_INFO, "Peer (type %u index %u vksid %u) : %s\n", p->pfe_type, p->pfe_index, (unsigned)p->pfe_vksid,
	    not_ready ? "Not Ready for ZVLT" : "Ready for ZVLT");
}

void copy_rcv_modes(struct pfe_peer_t *p, const struct pfe_peer_rcv_info_rec *r)
{
	if (r == nullptr)
		return;
	p->pfe_rcv.pfe_ifs_types = r->ifs_interests;
	p->pfe_rcv.pfe_slot_mask = r->member_mask;
	for (uint32_t t = 0; t < PFE_IPC_NTYPES; t++)
		memcpy(p->pfe_rcv.pfe_rcv_modes[t], r->stype_rows[t].stype, PFE_RCV_NSUBTYPES);
	memcpy(p->pfe_rcv.pfe_rcv_modes_ifm, r->ifm_stypes, PFE_RCV_IFM_NSUBTYPES);
}

void pseudo_close(struct pfe_peer_t *p, int reason)
{
	// pfe_peer_close takes only the peer, so the reason has to be stored on it beforehand.
	p->pfe_close_reason = reason;
	pfe_peer_close(p);
}

int attach(uint32_t type, uint32_t index, uint32_t addr, uint32_t addr2, const struct rts_pseudo_peer_info *info)
{
	uint16_t vks = info->vksid;
	// Mirroring is for an engine that is not master of this vks and whose vks replicates.
	if (fe_master(vks) || !replicates(vks)) {
		pseudo_peer_stats.refused++;
		return EINVAL;
	}
	struct pfe_peer_t *old = pfe_peer_lookup_vks(vks, type, index);
	// An earlier peer of the same type and index blocks the attach unless it is closed and its
	// proposal is gone.
	if (old != nullptr && (old->pfe_mgmt_state != PFE_MGMT_CLOSED || old->pfe_commit_proposal_ifstate != nullptr)) {
		pseudo_peer_stats.refused++;
		return EINVAL;
	}
	struct pfe_peer_t *p = peer_alloc_slave(type, index, addr, addr2, info->peer_class, info->rcv_info,
	    (uint32_t)time_second, info->af, 0, vks, 0);
	if (p == nullptr) {
		log(LOG_ERR, "%s: peer not found, type %d idx %d vksid %d\n", "rts_pseudo_pfe_peer_attach", (int)type,
		    (int)index, (int)vks);
		pseudo_peer_stats.refused++;
		return EINVAL;
	}
	p->pfe_addr = addr;
	p->pfe_addr2 = addr2;
	p->pfe_attr = info->peer_attr;
	p->pfe_key = info->peer_key;
	p->pfe_af = (uint8_t)info->af;
	// A relay group takes the master's connections and members; a split's
	// destination replays the split, which also gives it its proposal.
	bool split_dest = false;
	if (peer_type_is_relayg(type)) {
		const relay_conn_info_rec *c = info->relay != nullptr ? info->relay->conns.ptr.get() : nullptr;
		split_dest = c != nullptr && info->relay->conns.count != 0 && (info->relay->flags & RELAY_SPLIT_DEST) != 0;
		uint32_t seq = info->seq;
		int error = peer_create_relayg(p, type, c != nullptr && info->relay->conns.count != 0 ? c[0].conn_id : 0,
		    nullptr, split_dest);
		if (error == 0 && info->relay != nullptr)
			error = split_dest ? peer_relayg_process_split_conn_info(p, info->relay, &seq)
					   : peer_relayg_process_conn_info(p, info->relay);
		// A group that could not be built is closed again, so no half-made mirror stays behind.
		if (error != 0) {
			log(LOG_ERR, "%s: relay group type %d idx %d: error %d\n", "rts_pseudo_pfe_peer_attach", (int)type,
			    (int)index, error);
			pseudo_close(p, PFE_CLOSE_PSEUDO);
			pseudo_peer_stats.refused++;
			return error;
		}
	}
	// The replayed split has already supplied the proposal, so the commit set-up and numbering
	// below must not run over it.
	if (split_dest) {
		readiness(p, info->flags, true);
		pseudo_peer_stats.attached++;
		return 0;
	}
	// Its commit point starts where the master's report finds it.
	if (p->pfe_commit_proposal_ifstate == nullptr && peer_commit_attach(p) != 0) {
		pseudo_close(p, PFE_CLOSE_PSEUDO);
		pseudo_peer_stats.refused++;
		return EINVAL;
	}
	// Not proposed until the master reports its engine's next proposal.
	rts_clear_periodic_ack_timer(p);
	// A proposal left on the chain would look outstanding, and pseudo_peer_change would refuse the
	// first unforced enqueue.
	if (in_chain(p->pfe_commit_proposal_ifstate))
		rts_ifstate_dequeue(p->pfe_commit_proposal_ifstate);
	// Both records start from the reported number. After 0x00010005 the next unforced enqueue must
	// carry 0x00010006.
	set_proposal_seq(p, info->seq);
	if (p->pfe_commit_ifstate != nullptr)
		rts_cm(p->pfe_commit_ifstate)->seq = info->seq;
	rts_set_pfe_peer_nextptr_to_commit_marker(p);
	readiness(p, info->flags, true);
	pseudo_peer_stats.attached++;
	if (info->flags & CM_ADVANCE) {
		// A failure here, including both flags set at once, is only logged: the peer stays
		// attached and the caller gets 0.
		int error = (info->flags & CM_ENQUEUE) ? EINVAL : pseudo_peer_change(type, index, vks, info->flags, info->seq, info->relay);
		if (error != 0)
			log(LOG_ERR, "%s: Advance marker failed for pseudo peer_type=%d index=%d, err=%d\n",
			    "rts_pseudo_pfe_peer_attach", (int)type, (int)index, error);
	}
	return 0;
}

int detach(uint32_t type, uint32_t index, uint16_t vks)
{
	// Unlike attach, this lets a master through as long as its vks replicates.
	if (fe_master(vks) && !replicates(vks))
		return EINVAL;
	struct pfe_peer_t *p = pfe_peer_lookup_vks(vks, type, index);
	// Detaching a peer that is not there counts as done.
	if (p == nullptr)
		return 0;
	if (p->pfe_issu_peer)
		return EINVAL;
	if (p->pfe_mgmt_state == PFE_MGMT_CLOSED) {
		// A closed peer must have given up its proposal; one still holding it breaks that
		// invariant and stops the system.
		if (p->pfe_commit_proposal_ifstate != nullptr)
			panic("Assertion %s (file %s, line %d) failed!", "peer->pfe_commit_proposal_ifstate == NULL", __FILE__,
			    __LINE__);
		return 0;
	}
	pseudo_peer_stats.detached++;
	// An ordinary mirror on the backup is closed at once. When this engine is master, or for a
	// slave engine peer or a relay group, the peer is only marked for closing, with the hard
	// restart reason.
	if (!fe_master(vks) && type != PFE_PEER_TYPE_SLAVE_RE && !peer_is_relayg(p)) {
		pseudo_close(p, PFE_CLOSE_PSEUDO);
		return 0;
	}
	p->pfe_close_reason = PFE_CLOSE_HARD_RESTART;
	pfe_peer_mark_close(p);
	return 0;
}

int detach_all(uint16_t vks)
{
	if (fe_master(vks) && !replicates(vks))
		return EINVAL;
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		// No socket marks a peer as mirrored. The result of each detach is ignored, so one refusal
		// does not stop the rest.
		if (p != nullptr && p->pfe_so == nullptr && pfe_vks_match(p->pfe_vksid, vks))
			detach(p->pfe_type, p->pfe_index, p->pfe_vksid);
	}
	return 0;
}

int change(uint32_t type, uint32_t index, uint16_t vks, uint8_t flags, uint32_t seq,
    const struct rts_commit_relay_conn_tlv_rec *relay)
{
	// Once this engine is master of the vks, reports may no longer move its peers.
	if (fe_master(vks)) {
		pseudo_peer_stats.refused++;
		return EINVAL;
	}
	return pseudo_peer_change(type, index, vks, flags, seq, relay);
}

} // namespace

struct pfe_peer_t *peer_alloc_slave(uint32_t type, uint32_t index, uint32_t tnp_addr, uint32_t slot, uint32_t peer_class,
    const struct pfe_peer_rcv_info_rec *rcv, uint32_t event_time, uint32_t af, uint8_t open_flag, uint16_t vks,
    uint16_t iri)
{
	struct pfe_peer_t *p = pfe_peer_alloc(nullptr, type, index, tnp_addr, af != 2, 0, 0, vks);
	if (p == nullptr) {
		log(LOG_ERR, "%s Error allocating peer type %d index %d\n", "peer_alloc_slave", (int)type, (int)index);
		return nullptr;
	}
	// Its proxy sweeps what its engine consumed; without one the sweep is
	// made where the master's report moves the commit point.
	if (p->pfe_proxy_proc == nullptr) {
		struct proc *pr = nullptr;
		if (kthread_create(peer_proxy, p, &pr, 0, 0, "peerproxy%08x", tnp_addr) == 0) {
			p->pfe_proxy_proc = pr;
			// pseudo_peer_change reads this pointer to choose between waking the proxy and
			// sweeping itself; the field's address is also the sleep channel.
			p->pfe_proxy_thread = FIRST_THREAD_IN_PROC(pr);
		} else {
			log(LOG_ERR, "PFE: fork failed, could not start proxy process\n");
		}
	}
	pfe_peer_set_type(p, type);
	p->pfe_index = index;
	p->pfe_slot = slot;
	// Classes 0 to 2 are kept as given; a value such as 5 falls back to the PFE class.
	p->pfe_class = peer_class < 3 ? peer_class : PFE_PEER_CLASS_PFE;
	p->pfe_event_time = event_time;
	p->pfe_iri_num = iri;
	if (vks_alloc_pfe_peers_of_type(vks, type) == 0)
		vks_set_pfe_peer(vks, type, index, p);
	// A peer that already has an address buffer keeps it, family byte included.
	if (p->pfe_sockaddr == nullptr) {
		p->pfe_sockaddr = static_cast<struct sockaddr *>(malloc(16, M_SONAME, M_NOWAIT | M_ZERO));
		if (p->pfe_sockaddr == nullptr) {
			log(LOG_ERR, "%s: Cant allocate space for sockaddr for peer %p type %d index %d\n", "peer_alloc_slave", p,
			    (int)type, (int)index);
			pseudo_close(p, PFE_CLOSE_NO_MEMORY);
			return nullptr;
		}
		// Byte 1 of a BSD sockaddr is the address family; byte 0 is its length.
		reinterpret_cast<uint8_t *>(p->pfe_sockaddr)[1] = (uint8_t)af;
	}
	// This overwrites pfe_ifs_types, so it must come before the commit and marker bits are added,
	// and all of it before the peer registers as a client.
	copy_rcv_modes(p, rcv);
	// Its own commit records are what it follows.
	p->pfe_rcv.pfe_ifs_types |= 1ull << IFS_TYPE_COMMIT | 1ull << IFS_TYPE_COMMIT_PROPOSAL;
	if (ifs_marker_enabled)
		p->pfe_rcv.pfe_ifs_types |= 1ull << IFS_TYPE_MARKER;
	p->pfe_client_open_flag = open_flag;
	if (peer_register_as_ifclient(p) != 0) {
		log(LOG_ERR, "%s: Failed to attach peer type %d index %d addr 0x%x\n", "peer_alloc_slave", (int)type,
		    (int)index, tnp_addr);
		// A peer that cannot follow the chain is of no use as a mirror, so it is closed and the
		// caller sees null.
		pseudo_close(p, PFE_CLOSE_PSEUDO);
		return nullptr;
	}
	return p;
}

// What lies before the mirrored commit point is the engine's: the pseudo
// peer's client takes it off the chain, each record through the backup's
// update vector first (what it keeps per engine for a switchover).
void peer_sweep_walk(struct pfe_peer_t *peer)
{
	struct rts_ifstate_client *cl = peer->pfe_ifclient;
	// The flag turns away a second walk while the first may be inside an update callback.
	if (cl == nullptr || peer->pfe_sweep_walk)
		return;
	peer->pfe_sweep_walk = 1;
	struct rts_ifstate *last = nullptr;
	// The bound ends one walk after 1,048,576 records; the proxy's loop starts another if more
	// remain.
	for (int n = 0; n < 1 << 20; n++) {
		struct rts_ifstate *r = rts_ifstate_get_next(cl);
		// Stops at the end of the chain, at the commit marker, or when the same record comes back
		// because dispose did not move the client past it.
		if (r == nullptr || r == peer->pfe_commit_ifstate || r == last)
			break;
		last = r;
		// The extra reference keeps the record in being through the callback and dispose.
		// Afterwards last is only compared, never followed.
		rts_ifstate_increment_client_refcount(r);
		uint32_t type = r->rts_ifs_ident.ifs_type;
		if (type < PEER_UPDATE_NSLOTS && pfe_slave_update_vector[type] != nullptr) {
			int op = peer_ifs_ops_to_op(rts_ifstate_ops(r, cl));
			// Zero means no operation for this client, so the record is disposed of without a
			// callback.
			if (op != 0)
				(void)pfe_slave_update_vector[type](peer, op, &r->rts_ifs_ident, r);
		}
		rts_ifstate_dispose(r, cl);
		rts_ifstate_decrement_client_refcount(r);
		pseudo_peer_stats.swept++;
	}
	peer->pfe_sweep_walk = 0;
}

// Loops until the peer is to be left alone, and its only return value is true. The exit tests run
// only after a sleep with nothing left to sweep, so pending records are worked off first.
bool peer_slave_work(struct pfe_peer_t *peer)
{
	for (;;) {
		struct rts_ifstate_client *cl = peer->pfe_ifclient;
		struct rts_ifstate *next = cl != nullptr ? rts_ifstate_get_next(cl) : nullptr;
		if (next == nullptr || next == peer->pfe_commit_ifstate) {
			// There is no timeout: the wakeup after an advance, on the same address, ends this
			// sleep.
			tsleep(&peer->pfe_proxy_thread, PSLAVE_PRI, "pslave_work", 0);
			peer->pfe_flags &= ~PFE_F_SOCK_CLOSE;
			if ((peer->pfe_flags & PFE_F_CLOSING) != 0)
				return true;
			if (peer->pfe_close_pending) {
				// The peer is not touched again after this call.
				pfe_peer_close(peer);
				return true;
			}
			if (peer->pfe_commit_proposal_ifstate == nullptr || fe_master(peer->pfe_vksid))
				return true;
			continue;
		}
		if (peer->pfe_sweep_walk) {
			// peer_sweep_walk would return at once while another walk runs, so wait up to a second
			// instead of spinning.
			tsleep(&peer->pfe_proxy_thread, PSLAVE_PRI, "pslave_work", hz);
			continue;
		}
		peer_sweep_walk(peer);
		// A record the client cannot pass: wait rather than spin on it.
		if (peer->pfe_ifclient == cl && cl != nullptr && rts_ifstate_get_next(cl) == next)
			tsleep(&peer->pfe_proxy_thread, PSLAVE_PRI, "pslave_work", hz);
	}
}

int pseudo_peer_change(uint32_t type, uint32_t index, uint16_t vks, uint8_t flags, uint32_t seq,
    const struct rts_commit_relay_conn_tlv_rec *relay)
{
	struct pfe_peer_t *p = pfe_peer_lookup_vks(vks, type, index);
	if (p == nullptr) {
		log(LOG_ERR, "No peer found for peer (type %u index %u vksid %u)\n", type, index, (unsigned)vks);
		pseudo_peer_stats.refused++;
		return EINVAL;
	}
	// The first failed condition names the reason. Both records must exist, since the code below
	// reads and writes through them.
	const char *why = p->pfe_commit_proposal_ifstate == nullptr ? "CP is NULL "
	    : p->pfe_commit_ifstate == nullptr                       ? "CM is NULL "
	    : p->pfe_issu_peer                                       ? "pfe_issu_peer is set "
	                                                             : nullptr;
	if (why != nullptr) {
		log(LOG_ERR, "%s: Peer (type %u index %u) %s\n", "rts_pseudo_pfe_peer_change", type, index, why);
		pseudo_peer_stats.refused++;
		return EINVAL;
	}
	// Forced reports skip the sequence checks; relay groups and marker mode count as forced even
	// without the flag.
	bool forced = (flags & CM_FORCE) || ifs_marker_enabled || peer_is_relayg(p);
	readiness(p, flags, false);
	struct rts_ifstate *cp = p->pfe_commit_proposal_ifstate;
	// In marker mode an advance ends here, so relay data sent with it is not looked at.
	if (ifs_marker_enabled && (flags & CM_ADVANCE)) {
		rts_ifstate_pfe_marker_ack_update_to_slave(p, seq);
		pseudo_peer_stats.advanced++;
		return 0;
	}
	if (flags & CM_ENQUEUE) {
		// With the marker at 0x10005 and 0x10006 already queued, a second enqueue of 0x10006 is
		// counted and answered with 0, leaving the chain alone.
		if (!forced && seq == cp_seq(p) && in_chain(cp) && cp_seq(p) == successor(cm_seq(p))) {
			p->pfe_dup_enqueue++;
			log(LOG_INFO, "Peer (type %u index %u vksid %u)\n Received a Duplicate RTS_COMMIT_PROPOSAL_ENQUEUE Sequence No %u\n",
			    type, index, (unsigned)vks, seq);
			return 0;
		}
		// The reset comes first so that the check below judges the state it leaves.
		if (flags & CM_RESET)
			rts_ifstate_reset_commit_point_on_slave(p);
		// Only one proposal may be outstanding and numbers may not skip: after 0x10006 only
		// 0x10007 is accepted.
		if (!forced && (in_chain(cp) || seq != successor(cp_seq(p)))) {
			log(LOG_ERR, "Peer (type %u index %u vksid %u)\n Received an Invalid RTS_COMMIT_PROPOSAL_ENQUEUE Sequence No %u Peer Seqno %u\n",
			    type, index, (unsigned)vks, seq, cp_seq(p));
			pseudo_peer_stats.refused++;
			return EINVAL;
		}
		rts_ifstate_propose_commit_point_on_slave(p);
		// Written after the proposal is queued, so the master's number is the one that stands.
		set_proposal_seq(p, seq);
		pseudo_peer_stats.enqueued++;
	} else if (relay == nullptr || (flags & CM_ADVANCE)) {
		// An unforced advance must name the very proposal that is queued. A report with relay data
		// but neither flag skips this branch and goes on to the group part.
		if (!forced && seq != cp_seq(p)) {
			log(LOG_ERR, "Peer (type %u index %u vksid %u)\n Received an Invalid RTS_COMMIT_ADVANCE_MARKER Sequence No %u Peer Seqno %u %s\n",
			    type, index, (unsigned)vks, seq, cp_seq(p), in_chain(cp) ? "CP is enqueued" : "CP is not enqueued");
			pseudo_peer_stats.refused++;
			return EINVAL;
		}
		// A proposal off the chain was already acknowledged, so the repeat is counted and nothing
		// moves.
		if (!in_chain(cp)) {
			p->pfe_dup_advance++;
			log(LOG_INFO, "Peer (type %u index %u vksid %u)\n Received a Duplicate RTS_COMMIT_ADVANCE_MARKER Sequence No %u\n",
			    type, index, (unsigned)vks, seq);
			return 0;
		}
		// Taken before the commit point moves, for the comparison and the log line below.
		uint32_t old_cp = cp_seq(p), old_cm = cm_seq(p);
		rts_ifstate_commit_point_on_slave(p);
		// Its proxy sweeps what the engine consumed.
		if (p->pfe_proxy_thread != nullptr)
			wakeup(&p->pfe_proxy_thread);
		else
			peer_sweep_walk(p);
		// A forced advance may carry another number, which both records then take over: with
		// 0x10006 queued and 0x10009 reported, the next unforced enqueue must be 0x1000a.
		if ((flags & CM_FORCE) && !ifs_marker_enabled && seq != old_cp) {
			set_proposal_seq(p, seq);
			rts_cm(p->pfe_commit_ifstate)->seq = seq;
			log(LOG_ERR, "%s CP Seqno and CM Seqno are set to %d and %d  with RTS_COMMIT_ADVANCE_MARKER for peer (type %u index %u  vksid %u), Old CP Seqno and CM Seqno are %d and %d\n",
			    "rts_pseudo_pfe_peer_change", (int)seq, (int)seq, type, index, (unsigned)vks, (int)old_cp, (int)old_cm);
		}
		pseudo_peer_stats.advanced++;
	}
	// A group's report: a merge's proposal acknowledged completes the merge
	// here; otherwise it carries the group's membership.
	if (relay != nullptr && peer_is_relayg(p)) {
		// A merge report without CM_ADVANCE changes nothing here; it is not read as a membership
		// list either.
		if (relay->flags & RELAY_MERGED) {
			if (flags & CM_ADVANCE) {
				if (relayg_trace_enabled)
					log(LOG_INFO, "Merge to peer (%d %d) from peer %d successful\n", (int)type, (int)index,
					    (int)relay->merge_source);
				rts_relayg_do_merge_on_backup(p, relay->merge_source);
			}
		} else {
			rts_relayg_handle_mbr_chg_on_backup(p, relay);
		}
	}
	if (rts_ifstate_trace_enabled)
		log(LOG_DEBUG, "%s: type = %d, idx = %d, vksid = %d flags = %x\n", "rts_pseudo_pfe_peer_change", (int)type,
		    (int)index, (int)vks, flags);
	return 0;
}

// The master's view of its engines, as this backup mirrors it: one line a
// mirrored peer.
static int sysctl_pseudo_peers(SYSCTL_HANDLER_ARGS)
{
	char buf[2048];
	int n = 0;
	buf[0] = '\0';
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		// The longest line stays under 100 characters, so keeping 128 free means none is cut
		// short; peers that no longer fit are left out.
		if (p == nullptr || p->pfe_so != nullptr || p->pfe_mgmt_state == PFE_MGMT_CLOSED ||
		    p->pfe_type == PFE_PEER_TYPE_SLAVE_RE || (size_t)n >= sizeof(buf) - 128)
			continue;
		n += snprintf(buf + n, sizeof(buf) - (size_t)n, "type %u index %u vks %u cp 0x%x cm 0x%x queued %d ready %d\n",
		    p->pfe_type, p->pfe_index, (unsigned)p->pfe_vksid, cp_seq(p), cm_seq(p), in_chain(p->pfe_commit_proposal_ifstate),
		    !p->pfe_zvlt_not_ready);
	}
	return sysctl_handle_string(oidp, buf, sizeof(buf), req);
}

SYSCTL_PROC(_net_pfe, OID_AUTO, pseudo_peers, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_pseudo_peers, "A",
    "the master's engines as this backup mirrors them");
SYSCTL_OPAQUE(_net_pfe, OID_AUTO, pseudo_peer_stats, CTLFLAG_RD, &pseudo_peer_stats, sizeof(pseudo_peer_stats), "S",
    "mirrored peers: attached, enqueued, advanced, swept, detached, refused");

static void pseudo_peer_init(void *)
{
	// The initialiser is positional, so the four functions must stand in the order of the hook
	// structure's members.
	rts_pseudo_peer_hooks = {attach, change, detach, detach_all};
}
SYSINIT(pseudo_peer, SI_SUB_PSEUDO, SI_ORDER_ANY, pseudo_peer_init, nullptr);
