// The peer side of commit proposals: asking a peer to acknowledge its
// proposal when the peer reaches it, taking the acknowledgement back, and
// deciding whether a reconnecting peer can resume where it stopped.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/relayg/peer_relayg.h"

#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"

#include "sys/sys/platform_hooks.h"

#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_marker.h"
#include "sys/netrtsock/cfg/rtsock_relayg.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

int commit_proposal_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	if (ifs_marker_enabled || op == 3 || object == nullptr)
		return 1;
	struct rts_commit_proposal *cp = rts_cp(static_cast<struct rts_ifstate *>(object));
	if (!peer_cp_is_for(peer, cp))
		return 1;
	// Peers name the proposal by its cookie, never by a kernel address.
	int error = pfe_msg_peer_ack(peer, cp->cookie, 0, cp->seq, 0);
	if (cm_cp_ack_debug_enable)
		log(LOG_INFO, " %s Commit proposal update is sent for Peer (type %u index %u vksid %u)  with seqno %u  slave management state %u\n",
		    __func__, peer->pfe_type, peer->pfe_index, peer->pfe_vksid, cp->seq, 0u);
	return error == 0 ? 1 : 0;
}

bool peer_cp_is_for(struct pfe_peer_t *peer, struct rts_commit_proposal *cp)
{
	if (cp->peer_type != peer->pfe_type)
		return false;
	if (cp->peer_index == peer->pfe_index)
		return true;
	// A merge's proposal goes to the group it merges from as well.
	const auto *pseudo = static_cast<const struct peer_relayg *>(cp->relayg);
	if ((cp->flags & RTS_CP_MERGED) == 0 || rts_relayg_merge_get_from_peer(pseudo) != peer)
		return false;
	RELAYG_TRACE("RELAY merge cp %p sent to peer type %d idx %d\n", static_cast<void *>(cp), (int)peer->pfe_type,
	    (int)peer->pfe_index);
	return true;
}

struct rts_marker *marker_ack_due(struct pfe_peer_t *peer, int op, void *object, const char *slot)
{
	if (!rts_re_is_master(peer->pfe_vksid) && !(rts_upgrade_state >= 49 && rts_upgrade_state <= 191))
		return nullptr;
	if (object == nullptr)
		return nullptr;
	struct rts_marker *m = rts_marker_of(static_cast<struct rts_ifstate *>(object));
	// Only resource-release markers ask the engines for an acknowledgement.
	if (!rts_marker_is_rrm(m))
		return nullptr;
	if (op != 1) {
		log(LOG_ERR, "%s: Only RTM_ADD is allowed for Markers. op : %d \n", slot, op);
		return nullptr;
	}
	return m->seq != 0 ? m : nullptr;
}

int marker_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	struct rts_marker *m = marker_ack_due(peer, op, object, __func__);
	if (m == nullptr)
		return 1;
	return pfe_msg_peer_ack(peer, rts_marker_cookie(m), 0, m->seq, 0) == 0 ? 1 : 0;
}

int rts_pfe_ack_handler(const uint8_t *msg, int slot, int encoded)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	struct pfe_peer_ack_values a;
	if (encoded) {
		// The encoded form is TLV exactly when its sender marked it so.
		if (pfe_peer_ack_idl_decode(pfe_msg_body(msg), h->length, (h->flags & IPC_FLAGS_TLV) != 0, &a) != 0) {
			log(LOG_WARNING, "%s: PFE_MSG_PEER_ACK_IDL decode failed\n", __func__);
			return EINVAL;
		}
	} else {
		if (h->length < PFE_MSG_PEER_ACK_LEN)
			return EINVAL;
		const uint8_t *b = pfe_msg_body(msg);
		a = { be32dec(b), be32dec(b + 4), be32dec(b + 8), be64dec(b + 16) };
	}
	struct pfe_peer_t *peer = pfe_index_to_peer(slot);
	if (peer == nullptr)
		return EINVAL;
	uint32_t cookie = a.cookie, seq = a.seq;
	if (rts_ifstate_trace_enabled)
		log(LOG_INFO, "%s from peer type %d index %d cookie 0x%x flags %d, seq 0x%x, cookie64 0x%llX\n",
		    encoded ? "PFE_MSG_PEER_ACK_IDL" : "PFE_MSG_PEER_ACK", (int)peer->pfe_type, (int)peer->pfe_index, cookie,
		    (int)a.flags, seq, (unsigned long long)a.cookie64);
	if (peer_is_relayg_member(peer)) {
		// A member acknowledges its group's proposal; the group answers
		// for it once every member has. The cookie is only a name.
		struct rts_commit_proposal *cp = ifs_marker_enabled ? nullptr : rts_cp_cookie_lookup(cookie);
		if (cp == nullptr) {
			log(LOG_ERR, "%s: unknown cookie 0x%x from relay member type %d idx %d\n", "rts_pfe_ack_handler",
			    cookie, (int)peer->pfe_type, (int)peer->pfe_index);
			return 0;
		}
		rts_relayg_handle_member_ack(peer, &cp->base, seq);
		return 0;
	}
	if (peer->pfe_registered == 0)
		return 0;
	if (ifs_marker_enabled) {
		// Only a marker still in the chain counts; the handle is never an address.
		struct rts_marker *m = rts_marker_cookie_lookup(cookie);
		if (m == nullptr) {
			log(LOG_WARNING, "%s: PFE(type %d index %d) acked with NULL ifstate \n", __func__, (int)peer->pfe_type,
			    (int)peer->pfe_index);
			return 0;
		}
		rts_handle_periodic_pfe_marker_ack(peer, m, seq);
		return 0;
	}
	// A handle that is not the peer's own live proposal is ignored there.
	rts_pfe_ack_handler(peer, cookie, seq);
	return 0;
}

uint32_t pfe_peer_get_next_cp_seqno(struct pfe_peer_t *peer, uint8_t new_epoch, uint32_t current)
{
	if (new_epoch != 0) {
		peer->pfe_cp_epoch = peer->pfe_cp_epoch >= 0xffff ? 1 : (uint16_t)(peer->pfe_cp_epoch + 1);
		return (uint32_t)peer->pfe_cp_epoch << 16 | 2;
	}
	uint32_t step = current & 0xffff;
	step = step >= 0xffff ? 2 : step + 1;
	return (current & 0xffff0000u) | step;
}

void pfe_peer_update_cm_seqno(struct rts_ifstate *cm, struct rts_ifstate *cp)
{
	if (cm == nullptr || cp == nullptr)
		return;
	rts_cm(cm)->seq = rts_cp(cp)->seq;
	if (rts_ifstate_trace_enabled)
		log(LOG_DEBUG, "%s: New CM seq 0x%x\n", __func__, rts_cm(cm)->seq);
}

// Switchover readiness of the backups: VKS 0's and VKS 1's own, and the
// chassis' (both, where a backup serves the VKS). The flags are kept here
// and copied into the system-state block: its recomputation clears VKS 0's
// word, which must not make a ready backup look unready to this code.
static uint8_t slave_peer_zvlt_ready[2];   // Giant
int is_slave_peer_zvlt_ready, is_local_slave_peer_zvlt_ready;   // Giant

void update_slave_peer_zvlt_status(int ready, uint16_t vksid)
{
	int v = vksid == 1 ? 1 : 0;
	slave_peer_zvlt_ready[v] = (uint8_t)ready;
	qzv_kernel_caps[QZV_CAP_SLAVE_ZVLT_R0 + v] = slave_peer_zvlt_ready[v];
	// A backup is expected for a VKS while it holds its commit records.
	bool expect0 = slave_peer_exists(0), expect1 = pfe_vks_enabled() && slave_peer_exists(1);
	if (v == 1 && expect1) {
		is_local_slave_peer_zvlt_ready = slave_peer_zvlt_ready[1];
		debug_update_zvlt_state_var_history(6, (uint8_t)is_local_slave_peer_zvlt_ready);
	}
	bool held = (expect0 && !slave_peer_zvlt_ready[0]) || (expect1 && !slave_peer_zvlt_ready[1]);
	is_slave_peer_zvlt_ready = held ? 0 : slave_peer_zvlt_ready[v];
	debug_update_zvlt_state_var_history(5, (uint8_t)is_slave_peer_zvlt_ready);
	log(LOG_INFO, "%s: vksid %d is_slave_peer_zvlt_ready %d is_local_slave_peer_zvlt_ready %d\n", __func__, v,
	    is_slave_peer_zvlt_ready, is_local_slave_peer_zvlt_ready);
	log(LOG_INFO, "vks[0] %d vks[1] %d\n", slave_peer_zvlt_ready[0], slave_peer_zvlt_ready[1]);
	log(LOG_INFO, "PFE-MASTER - vks[0] %d vks[1] %d\n", qzv_kernel_caps[QZV_CAP_FE_MASTER0] != 0,
	    qzv_kernel_caps[QZV_CAP_FE_MASTER1] != 0);
}

int get_is_slave_peer_zvlt_ready(void) { return is_slave_peer_zvlt_ready; }

// With markers the backup learns of its readiness from its slave-ack
// proposal: a change of it goes through the chain again.
static void reannounce_slave_ack_proposal(struct rts_ifstate *sack, int before)
{
	if (ifs_marker_enabled && before != is_slave_peer_zvlt_ready && sack->rts_ifs_ptr != nullptr)
		(void)rts_ifstate_chg(sack, nullptr, 0);
}

// The backup is ready for switchover once no engine of its VKS has a
// proposal still marked not ready; its slave-ack proposal carries the mark.
void slave_check_set_zvlt_ready(uint16_t vksid)
{
	struct pfe_peer_t *slave = slave_peer(vksid);
	if (slave == nullptr)
		return;
	int before = is_slave_peer_zvlt_ready;
	struct rts_ifstate *sack = slave->pfe_slave_ack_proposal_ifstate;
	// Only peers with a commit proposal count: all of them are in the
	// commit records' peer table.
	for (int i = 0; i < pfe_peers_hi; i++) {
		struct pfe_peer_t *p = pfe_peers[i];
		if (p == nullptr || p == slave || !rts_vks_match(p->pfe_vksid, vksid) ||
		    p->pfe_commit_proposal_ifstate == nullptr ||
		    !(rts_cp(p->pfe_commit_proposal_ifstate)->flags & RTS_CP_NOT_ZVLT_READY))
			continue;
		// A backup without its proposal yet: the next waiting engine is looked at.
		if (sack == nullptr)
			continue;
		if (rts_cp(sack)->flags & RTS_CP_NOT_ZVLT_READY)
			return;
		rts_cp(sack)->flags |= RTS_CP_NOT_ZVLT_READY;
		update_slave_peer_zvlt_status(0, vksid);
		reannounce_slave_ack_proposal(sack, before);
		log(LOG_INFO, "Slave is not ready for ZVLT for vksid %d\n", (int)vksid);
		return;
	}
	if (sack == nullptr || !(rts_cp(sack)->flags & RTS_CP_NOT_ZVLT_READY))
		return;
	if (ifs_marker_enabled && slave->pfe_mgmt_state != PFE_MGMT_ONLINE)
		return;
	rts_cp(sack)->flags &= (uint16_t)~RTS_CP_NOT_ZVLT_READY;
	update_slave_peer_zvlt_status(1, vksid);
	reannounce_slave_ack_proposal(sack, before);
	log(LOG_INFO, "Slave is ready for ZVLT for vksid %d\n", (int)vksid);
}

uint32_t pfe_peer_get_cp_seqno(struct pfe_peer_t *peer)
{
	return peer->pfe_commit_proposal_ifstate != nullptr ? rts_cp(peer->pfe_commit_proposal_ifstate)->seq : 0;
}

uint32_t pfe_peer_get_cm_seqno(struct pfe_peer_t *peer)
{
	return peer->pfe_commit_ifstate != nullptr ? rts_cm(peer->pfe_commit_ifstate)->seq : 0;
}

int peer_commit_attach(struct pfe_peer_t *peer)
{
	if (peer->pfe_registered)
		return 0;
	int error = rts_commit_proposal_attach(peer);
	// The backup's proposals follow its new state at their own period
	// from the start; an engine's wait for its first acknowledgement.
	if (error == 0 && peer->pfe_type == PFE_PEER_TYPE_SLAVE_RE)
		rts_install_periodic_ack_timer(peer);
	return error;
}

void peer_commit_detach(struct pfe_peer_t *peer)
{
	if (peer->pfe_registered)
		rts_commit_proposal_detach(peer);
}

// Whether a reconnect sequence S lies in the window the commit state
// vouches for: the commit point, the proposal, or between them.
bool peer_commit_reconnect_ok(struct pfe_peer_t *peer, uint32_t S)
{
	uint32_t cm = pfe_peer_get_cm_seqno(peer), P = pfe_peer_get_cp_seqno(peer);
	if (S == 0 || peer->pfe_commit_proposal_ifstate == nullptr)
		return false;
	if (S == cm || S == P)
		return true;
	if (cm <= S && S <= P)
		return true;
	if ((S >> 16) == (cm >> 16) && (cm >> 16) == (P >> 16) && (cm & 0xffff) >= (P & 0xffff))
		return (S & 0xffff) >= (cm & 0xffff) || (S & 0xffff) <= (P & 0xffff);
	return false;
}

// A stacked platform's engine index is its member number.
bool pfe_peer_stack_member_valid(uint32_t index)
{
	return index < 32 && (qzv_vc_get_member_valid() & (1u << index)) != 0;
}

static bool checks_stack_members(void)
{
	return wpf != nullptr && wpf->props != nullptr && wpf->props->vc_check_stack_members != 0;
}

void cleanup_peers(uint16_t vksid, uint8_t keep)
{
	if (!keep) {
		pfe_peer_mark_close_all(vksid);
		return;
	}
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p == nullptr || !pfe_vks_match(p->pfe_vksid, vksid) || p->pfe_mgmt_state == PFE_MGMT_CLOSED)
			continue;
		if (p->pfe_issu_peer) {
			// Kept up through the upgrade: its connection goes and it
			// reconnects to this engine. The proxy closes the socket, as
			// it may be waiting on it right now.
			p->pfe_issu_peer = 0;
			if (!peer_is_relayg(p))
				pfe_peer_mark_socket_close(p);
			continue;
		}
		if (p->pfe_mgmt_state != PFE_MGMT_VALID)
			continue;
		if (peer_is_relayg(p)) {
			peer_relayg_transition_to_master(p);
		} else if (checks_stack_members() && !pfe_peer_stack_member_valid(p->pfe_index)) {
			log(LOG_INFO, "%s: peer (type %d index %d) is not a valid stack member\n", __func__, (int)p->pfe_type,
			    (int)p->pfe_index);
			p->pfe_close_reason = PFE_CLOSE_INVALID_STACK_MEMBER;
			pfe_peer_mark_close(p);
		} else {
			pfe_peer_reconnect_timeout(p);
		}
	}
	slave_check_set_zvlt_ready(vksid);
}

void cleanup_peers_hook(int domain, uint8_t keep) { cleanup_peers((uint16_t)domain, keep); }
