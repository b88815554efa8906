// Update vectors and state delivery: every peer is an ifstate client; the
// records it still has to consume become messages through the slot of the
// record's type in its class's update vector.
#include "sys/netpfe/peer/peer_win_rtt.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/netpfe/mirror/re_re_msg.h"

#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_marker.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/module.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

SYSCTL_DECL(_net_pfe);

// Slots by ifstate type, per class (Giant). The interface, route and
// next-hop slots are filled by the download code that owns them.
peer_update_slot_t pfe_peer_update_vector[PEER_UPDATE_NSLOTS];
peer_update_slot_t re_peer_update_vector[PEER_UPDATE_NSLOTS];
peer_update_slot_t *peer_update_vectors[3];
int sync_update_ticks = 200;
int peer_reg_max_retry = 1;

void peer_update_vector_register(uint32_t pclass, peer_update_slot_t *table)
{
	if (pclass < 3)
		peer_update_vectors[pclass] = table;
}

static void resync_class_pfe_init(void)
{
	pfe_peer_update_vector[IFS_TYPE_COMMIT_PROPOSAL] = commit_proposal_pfe_update;
	pfe_peer_update_vector[IFS_TYPE_KSYNC] = ksync_pfe_update;
	pfe_peer_update_vector[IFS_TYPE_MARKER] = marker_pfe_update;
	peer_update_vector_register(PFE_PEER_CLASS_PFE, pfe_peer_update_vector);
}

static void resync_class_re_init(void)
{
	re_peer_update_vector[IFS_TYPE_KSYNC] = ksync_re_update;
	peer_update_vector_register(PFE_PEER_CLASS_RE, re_peer_update_vector);
}

static int resync_modevent(int event, void (*init)(void), const char *unload_msg)
{
	switch (event) {
	case 0:
		init();
		return 0;
	case 1:
		printf("%s", unload_msg);
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

static int resync_pfe_modevent(struct module *, int event, void *)
{
	return resync_modevent(event, resync_class_pfe_init, "resync_pfe module unload - not possible for this module type\n");
}

static int resync_re_modevent(struct module *, int event, void *)
{
	return resync_modevent(event, resync_class_re_init, "resync_re module unload - not possible for this module type\n");
}

static moduledata_t resync_pfe_mod = {"resync_pfe", resync_pfe_modevent, nullptr};
DECLARE_MODULE(resync_pfe, resync_pfe_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);
static moduledata_t resync_re_mod = {"resync_re", resync_re_modevent, nullptr};
DECLARE_MODULE(resync_re, resync_re_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);

static void resync_modules_load(void *)
{
	rts_services.peer_update_synchronous_all = peer_update_synchronous_all;
}
SYSINIT(resync_synchronous, SI_SUB_PSEUDO, SI_ORDER_ANY, resync_modules_load, nullptr);

struct rts_ifstate_client *peer_ifs_client(struct pfe_peer_t *peer) { return peer->pfe_ifclient; }

uint32_t peer_ifs_flags_get(struct pfe_peer_t *peer, struct rts_ifstate *ifs)
{
	return rts_ifstate_flags_get(peer->pfe_ifclient, ifs);
}

void peer_set_ifs_interests(struct pfe_peer_t *peer)
{
	uint64_t m = peer->pfe_rcv.pfe_ifs_types & ((1ull << PEER_UPDATE_NSLOTS) - 1);
	if ((peer->pfe_ifs_record_acks || peer->pfe_class == PFE_PEER_CLASS_RE) && peer->pfe_type != 29) {
		m |= 1ull << IFS_TYPE_COMMIT_PROPOSAL | 1ull << IFS_TYPE_KSYNC;
		m |= ifs_marker_enabled ? 1ull << IFS_TYPE_MARKER : 1ull << IFS_TYPE_COMMIT;
	}
	if (peer->pfe_class == PFE_PEER_CLASS_RE)
		m |= 1ull << 34 | 1ull << 39;
	else if (peer->pfe_class == PFE_PEER_CLASS_PIC)
		m |= 1ull << IFS_TYPE_KSYNC;
	peer->pfe_ifs_interests = m;
}

void peer_unregister_ifclient(struct pfe_peer_t *peer)
{
	struct rts_ifstate_client *cl = peer->pfe_ifclient;
	if (cl == nullptr)
		return;
	peer_commit_detach(peer);
	if (slave_peers[peer->pfe_vksid == 1 ? 1 : 0] == peer)
		clear_slave_peer(peer);
	rts_ifstate_client_close(cl);
	peer->pfe_ifclient = nullptr;
}

int peer_register_as_ifclient(struct pfe_peer_t *peer)
{
	peer_unregister_ifclient(peer);
	peer_set_ifs_interests(peer);
	uint32_t kind;
	switch (peer->pfe_class) {
	case PFE_PEER_CLASS_PFE: kind = IFSTATE_CLIENT_PFE_PEER; break;
	case PFE_PEER_CLASS_RE: kind = IFSTATE_CLIENT_RE_PEER; break;
	case PFE_PEER_CLASS_PIC: kind = IFSTATE_CLIENT_PIC_PEER; break;
	default: panic("Unknown peer class %d\n", (int)peer->pfe_class);
	}
	char name[20];
	snprintf(name, sizeof(name), "%s%0x", pfe_peer_type_name(peer), peer->pfe_index);
	uint8_t ack = (peer->pfe_ifs_record_acks || peer->pfe_type == PFE_PEER_TYPE_SLAVE_RE) && peer->pfe_type != 29;
	// Too many relay groups: routing-socket writers wait while groups merge.
	bool vetoed = false;
	while (peer_is_relayg(peer) && peer_relayg_veto_threshold_reached() && !vetoed) {
		log(LOG_NOTICE, "RELAYG VETO: too many relay groups\n");
		vetoed = rts_relayg_activate_rtsock_veto() != 0;
	}
	int error = vetoed ? EAGAIN : 0;
	for (int retries = 0; !vetoed;) {
		error = rts_ifstate_client_open(&peer->pfe_ifclient, kind, (uint32_t)peer->pfe_ifs_interests,
		    (uint32_t)(peer->pfe_ifs_interests >> 32), 0, peer->pfe_client_open_flag, ack, 0, name, peer->pfe_vksid);
		if (error != EAGAIN || !pfe_relay_enabled() || retries++ >= peer_reg_max_retry)
			break;
		// No client number left: one may come free while the veto holds.
		log(LOG_NOTICE, "RELAYG VETO: no more ifstate client bits\n");
		if (rts_relayg_activate_rtsock_veto() != 0)
			break;
	}
	if (error != 0) {
		peer->pfe_ifclient = nullptr;
		if (error == EAGAIN) {
			log(LOG_CRIT, "%s: Peer (type %d, idx %d) has been terminated; Too many ifstate clients\n", __func__,
			    (int)peer->pfe_type, (int)peer->pfe_index);
			peer->pfe_close_reason = PFE_CLOSE_EXCESS_IFCLIENTS;
		} else {
			log(LOG_ERR, "%s: Peer (type %d, idx %d) cannot be registeredwith ifstate due to insufficient memory \n",
			    __func__, (int)peer->pfe_type, (int)peer->pfe_index);
			peer->pfe_close_reason = PFE_CLOSE_NO_MEMORY;
		}
		pfe_peer_mark_close(peer);
		return EAGAIN;
	}
	if (peer->pfe_type == PFE_PEER_TYPE_SLAVE_RE && peer->pfe_class == PFE_PEER_CLASS_RE)
		add_slave_peer(peer);
	if ((peer->pfe_ifs_interests & (1ull << IFS_TYPE_COMMIT_PROPOSAL)) != 0) {
		error = peer_commit_attach(peer);
		if (error != 0)
			log(LOG_ERR, "%s: peer (type %d, idx %d) has no commit proposal, error %d\n", __func__,
			    (int)peer->pfe_type, (int)peer->pfe_index, error);
	}
	pfe_peer_msg_type_rcv_update();
	return pfe_peer_attach(peer, peer->pfe_type, peer->pfe_index);
}

static void resync_done(struct pfe_peer_t *peer)
{
	pfe_peer_update_mgmt_state(peer, PFE_MGMT_ONLINE);
	pfe_peer_clear_timeout(peer);
	peer->pfe_resync_count++;
	peer->pfe_cnt.bytes_resync = 0;
}

// The most an engine was sent between two moments it had nothing left.
static void peer_note_drained(struct pfe_peer_t *peer)
{
	if (peer->pfe_cnt.bytes_online > peer->pfe_cnt.max_bytes_between)
		peer->pfe_cnt.max_bytes_between = peer->pfe_cnt.bytes_online;
	peer->pfe_cnt.bytes_online = 0;
}

int peer_updatable(struct pfe_peer_t *peer, struct rts_ifstate **record_out, int caller)
{
	*record_out = nullptr;
	if ((peer->pfe_flags & PFE_F_CLOSING) != 0)
		return 0;
	struct rts_ifstate_client *cl = peer->pfe_ifclient;
	// Nothing queued for an Online engine since its client was last
	// drained: the client has no position, and all the walk would do with
	// none is the count below (the proxy's look after the one that sent a
	// record, the socket's test with it, cost an engine 400 instructions a
	// route). The queueing side sets the position under Giant before it
	// wakes the proxy, and the proxy holds Giant from this look to its
	// sleep (which takes the sleep queue's spin lock before it lets Giant
	// go): a record queued after the look finds the proxy on its sleep
	// queue and wakes it.
	if (cl != nullptr && cl->rts_ifcl_ifs == nullptr && peer->pfe_mgmt_state == PFE_MGMT_ONLINE &&
	    !peer->pfe_close_pending && !peer->pfe_switchover_sent && (cl->rts_ifcl_flags & IFCL_FLAG_DEL_WINS) == 0 &&
	    !peer_is_relayg(peer)) {
		peer_note_drained(peer);
		return 0;
	}
	if (!peer_socket_writeable(peer, caller))
		return 0;
	if (peer->pfe_close_pending) {
		if (rts_ifstate_trace_enabled)
			log(LOG_DEBUG, "<<< PFE not updatable: idx = %d, marked for termination\n", (int)peer->pfe_index);
		return 0;
	}
	struct rts_ifstate *cand = cl != nullptr ? rts_ifstate_get_next(cl) : nullptr;
	bool relayg = peer_is_relayg(peer);
	if (relayg && peer_relayg_merge_step(peer) != 0) {
		// The merge moved on (or gave up): look again.
		if ((peer->pfe_flags & PFE_F_CLOSING) != 0 || peer->pfe_close_pending || peer->pfe_ifclient != cl)
			return 0;
		cand = cl != nullptr ? rts_ifstate_get_next(cl) : nullptr;
	}
	bool merge_started = false;
	if (cand == nullptr && relayg && peer->pfe_mgmt_state != PFE_MGMT_RESYNC)
		merge_started = peer_relayg_try_merge(peer, &cand) != 0;
	if (cand == nullptr) {
		if (peer->pfe_mgmt_state == PFE_MGMT_RESYNC) {
			int error = pfe_msg_resync_ack(peer, 0);
			if (error != 0) {
				log(LOG_ERR, "%s:peer resync ack failed(index %d, type %d), err=%d\n", __func__,
				    (int)peer->pfe_index, (int)peer->pfe_type, error);
				return 0;
			}
			resync_done(peer);
		} else
			peer_note_drained(peer);
		peer->pfe_cnt.bytes_online = 0;
		if (cl != nullptr)
			rts_ifstate_client_update_flags(cl, 0, 4);
		if (peer->pfe_switchover_sent) {
			peer->pfe_switchover_sent = 0;
			int error = pfe_msg_switchover_state(peer, 0, 0);
			if (error != 0)
				log(LOG_ERR, "pfe_msg_switchover_state: state is normal failed (index %d, type %d) err=%d\n",
				    (int)peer->pfe_index, (int)peer->pfe_type, error);
		}
		return 0;
	}
	if (!merge_started && peer->pfe_type != PFE_PEER_TYPE_SLAVE_RE && !ifs_marker_enabled) {
		struct pfe_peer_t *slave = slave_peer(rts_ifstate_vksid(cand));
		if (slave != nullptr && slave != peer && !rts_slave_has_seen(cand)) {
			if (rts_ifstate_trace_enabled)
				log(LOG_DEBUG, "<<< PFE waiting: ifs = %p, ifstype = %d, idx = %d, slave_ack = %p, slave_ack_type = %d\n",
				    cand, cand->rts_ifs_ident.ifs_type, (int)peer->pfe_index, slave->pfe_slave_ack_ptr, 0);
			peer->pfe_cnt.held_for_slave++;
			return 0;
		}
	}
	if (peer->pfe_deliver_thread != nullptr || peer->pfe_pause_retry) {
		peer->pfe_cnt.deliver_busy++;
		return 0;
	}
	if (relayg && !peer_relayg_may_deliver(peer, cand)) {
		peer->pfe_cnt.held_for_merge++;
		return 0;
	}
	int slot = peer_index(peer);
	if (slot >= 0 && slot < 64 && (pfe_update_single_ifstate & (1ull << slot)) != 0) {
		if (peer->pfe_single_update_latch)
			return 0;
		peer->pfe_single_update_latch = 1;
	}
	*record_out = cand;
	peer->pfe_cnt.updatable++;
	return 1;
}

int peer_ifs_ops_to_op(int ops)
{
	if ((ops & IFS_OPS_DEL) != 0)
		return 3;
	if ((ops & IFS_OPS_ADD) != 0)
		return 1;
	if ((ops & IFS_OPS_CHG) != 0)
		return 2;
	return 0;
}

// The slot gets the record itself as the object: its owner's code finds
// the object from its own record.
int peer_deliver_msg(struct pfe_peer_t *peer, struct rts_ifstate *record, int caller)
{
	peer->pfe_deliver_thread = curthread;
	uint32_t type = record->rts_ifs_ident.ifs_type;
	peer_update_slot_t *vec = peer->pfe_class < 3 ? peer_update_vectors[peer->pfe_class] : nullptr;
	struct rts_ifstate_client *cl = peer->pfe_ifclient;
	int result = 1;
	if (type >= ifstate_num_types || type >= PEER_UPDATE_NSLOTS || vec == nullptr || vec[type] == nullptr || cl == nullptr) {
		peer->pfe_cnt.no_slot++;
		peer->pfe_deliver_thread = nullptr;
		return 1;
	}
	uint32_t gen = peer->pfe_generation;
	int op = peer_ifs_ops_to_op(rts_ifstate_ops(record, cl));
	if (op == 0) {
		peer->pfe_deliver_thread = nullptr;
		return 1;
	}
	if (pfe_vks_enabled() && rts_ifstate_vksid(record) != peer->pfe_vksid) {
		log(LOG_ERR, "%s Peer vksid (%d) is not same as ifs vksid (%d) don't send msgm\n", __func__, peer->pfe_vksid,
		    rts_ifstate_vksid(record));
		peer->pfe_deliver_thread = nullptr;
		return 1;
	}
	int t0 = ticks;
	bool opened = false, ran = false;
	const struct peertype_ops *ops = peer->pfe_ops;
	// A relay group's pre-filter may leave the filter for the slot open.
	uint32_t filters = peer_is_relayg(peer) ? peer_relayg_get_filter_depth(peer) : 0;
	if (ops != nullptr && ops->ifs_hook != nullptr && (ops->ifs_hook_flags & 1) != 0) {
		if (!ops->postpone) {
			pfe_session_start(peer, type);
			opened = true;
		}
		result = ops->ifs_hook(peer, op, &record->rts_ifs_ident, type, record, 1);
		if (result == 2) {
			if (!opened)
				pfe_session_start(peer, type);
			opened = true;
			result = vec[type](peer, op, &record->rts_ifs_ident, record);
			ran = true;
		}
	} else {
		pfe_session_start(peer, type);
		opened = true;
		result = vec[type](peer, op, &record->rts_ifs_ident, record);
		ran = true;
	}
	if (peer_is_relayg(peer))
		peer_relayg_check_filter_end(peer, filters);
	int took = ticks - t0;
	if (took > 500)
		log(LOG_ERR, "%s: %s (idx %u, type %u) ran for %u ms while updating ifstate (type %u, op %u, %p)\n", __func__,
		    curthread->td_name, peer->pfe_index, peer->pfe_type, (unsigned)took, type, (unsigned)op, record);
	if (gen != peer->pfe_generation || !if_pfe_state_active(peer)) {
		peer->pfe_deliver_thread = nullptr;
		return 0;
	}
	if (opened || ran) {
		if (peer->pfe_ifs_record_acks && pfe_session_required(peer, type))
			pfe_msg_ifstate_record(peer, 2, 0);
		if ((type == IFS_TYPE_COMMIT_PROPOSAL &&
		        (peer->pfe_type == PFE_PEER_TYPE_SLAVE_RE || record == peer->pfe_commit_proposal_ifstate)) ||
		    type == IFS_TYPE_MARKER || peer->pfe_flush_pending)
			peer_flush(peer);
	}
	if (peer->pfe_ifs_record_acks && peer->pfe_ack_required)
		peer->pfe_ack_required = 0;
	int c = caller >= 0 && caller < 3 ? caller : 2;
	if (result != 0 && (opened || ran))
		pfe_peer_win_rtt_update_peer_profile(peer, record);
	if (result != 0) {
		peer->pfe_cnt.delivered[c][peer->pfe_mgmt_state == PFE_MGMT_ONLINE ? 0 : 1]++;
		pfe_rate_ring_count(&peer->pfe_rate_ring);
	} else
		peer->pfe_cnt.slot_failed++;
	peer->pfe_deliver_thread = nullptr;
	return result & 0xff;
}

int get_elapsed_ticks(int t0) { return ticks - t0; }

// The engines' acknowledgements reach the backup out of chain order, so
// that its mirrored commit points move with the engines'.
static int deliver_to_slave(struct pfe_peer_t *slave, struct rts_ifstate *cp, void *arg)
{
	return peer_deliver_msg(slave, cp, (int)(intptr_t)arg) != 0 ? 0 : EAGAIN;
}

void peer_slave_oob_work(struct pfe_peer_t *peer, int caller)
{
	if (!peer_is_slave(peer) || peer->pfe_ifclient == nullptr || (peer->pfe_flags & PFE_F_CLOSING) != 0 ||
	    (peer->pfe_mgmt_state != PFE_MGMT_ONLINE && peer->pfe_mgmt_state != PFE_MGMT_RESYNC))
		return;
	uint32_t gen = peer->pfe_generation;
	for (int n = 0; n < 64 && gen == peer->pfe_generation && peer_socket_writeable(peer, caller); n++) {
		struct rts_ifstate *cp = rts_get_oob_cp_work_for_slave(peer->pfe_vksid);
		if (cp == nullptr || rts_forward_oob_ifs_to_slave(cp, (void *)(intptr_t)caller) != 0)
			break;
	}
}

static void peer_oob_init(void *) { peer_deliver_msg_hook = deliver_to_slave; }
SYSINIT(peer_oob, SI_SUB_PSEUDO, SI_ORDER_ANY, peer_oob_init, nullptr);

int peer_update_synchronous(struct pfe_peer_t *peer, int caller, int start)
{
	NET_ASSERT_GIANT();
	if (!peer->pfe_sync_pending)
		return 1;
	uint32_t gen = peer->pfe_generation;
	struct rts_ifstate *rec = nullptr;
	if (!peer_updatable(peer, &rec, caller)) {
		peer_prod(peer, 1);
		peer->pfe_sync_pending = 0;
		return 1;
	}
	int answer = 1;
	do {
		if (ticks - start >= sync_update_ticks) {
			peer->pfe_cnt.sync_exhausted++;
			answer = 0;
			break;
		}
		struct rts_ifstate_client *cl = peer->pfe_ifclient;
		rts_ifstate_increment_client_refcount(rec);
		int handled = peer_deliver_msg(peer, rec, caller);
		if (handled && gen == peer->pfe_generation && peer->pfe_ifclient == cl)
			rts_ifstate_dispose(rec, cl);
		rts_ifstate_decrement_client_refcount(rec);
		if (gen != peer->pfe_generation)
			return 1;
		// A record the slot left is offered again: the proxy is prodded
		// for it below like any other left over.
		if (!handled)
			break;
	} while (peer_updatable(peer, &rec, caller));
	if (if_pfe_state_active(peer)) {
		peer->pfe_sync_pending = 0;
		if (peer->pfe_ifclient != nullptr && rts_ifstate_get_next(peer->pfe_ifclient) != nullptr)
			peer_prod(peer, 1);
	}
	return answer;
}

namespace {

constexpr int peer_try_synchronous = 1;

// Commit records held by a caller that has no listener slot (no proxy
// reads them): its client is told of them.
void wake_unslotted_clients(void)
{
	for (int i = 0; i < pfe_peers_hi; i++)
		if (pfe_peer_t *p = pfe_peers[i];
		    p != nullptr && p->pfe_listener == nullptr && p->pfe_proxy_thread == nullptr && p->pfe_ifclient != nullptr)
			rts_ifstate_client_wakeup(p->pfe_ifclient);
}

} // namespace

// After a routing-socket request: with markers a marker may follow the
// request's records. An Online engine of a VKS without a backup was woken
// by its client as the request's records came, and the writer pushes it
// only what it was prodded to take from the writer (none such: the
// proxies deliver); every other peer is woken to look for itself (one
// held for the backup counts the hold).
void peer_update_synchronous_all(uint8_t kind)
{
	if (!ifs_marker_enabled)
		peer_cp_enqueue(kind);
	else if (kind != 0 &&
	    (rts_re_is_master(VKS_GLOBAL) || (rts_upgrade_state >= 49 && rts_upgrade_state <= 191)))
		rts_marker_register_callback(0, 0, 0, 1, nullptr, 0, 1);
	if (peer_try_synchronous == 0 || (curthread->td_pflags & TDP_RTS_SYNCUPD) == 0) {
		peer_prod_all(0);
		return;
	}
	int start = ticks;
	bool exhausted = false;
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners && i < pfe_listeners_hi; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		// Members are brought up to date by their group.
		if (p == nullptr || p->pfe_relay_peer != nullptr)
			continue;
		if (!if_pfe_state_active(p))
			continue;
		if (exhausted || p->pfe_mgmt_state != PFE_MGMT_ONLINE || slave_peer(p->pfe_vksid) != nullptr) {
			peer_prod(p, 1);
			p->pfe_sync_pending = 0;
		} else if (peer_update_synchronous(p, 0, start) == 0)
			exhausted = true;
	}
	wake_unslotted_clients();
}

void peer_prod(struct pfe_peer_t *peer, int wake)
{
	if (peer == nullptr)
		return;
	if ((uint8_t)wake != 0)
		pfe_peer_wakeup_proxy(peer);
	else
		peer->pfe_sync_pending = 1;
}

void peer_prod_all(int)
{
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners && i < pfe_listeners_hi; i++)
		if (pfe_listeners[i] != nullptr)
			peer_prod(pfe_listeners[i], 1);
	wake_unslotted_clients();
}

// Wakes the peers that have something to do. The backup is pushed by the
// writer instead only under slave-synchronous updates, which no platform
// here turns on: every peer is woken.
void peer_prod_all_check(int)
{
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners && i < pfe_listeners_hi; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p != nullptr && (p->pfe_ifclient == nullptr || rts_ifstate_get_next(p->pfe_ifclient) != nullptr))
			peer_prod(p, 1);
	}
}

void peer_ifstate_wakeup(struct rts_ifstate_client **owner)
{
	// The client field is the first of the record.
	struct pfe_peer_t *peer = reinterpret_cast<struct pfe_peer_t *>(owner);
	struct pfe_peer_t *slave = slave_peer(peer->pfe_vksid);
	if (slave == nullptr || slave == peer || peer->pfe_type == PFE_PEER_TYPE_SLAVE_RE)
		peer_prod(peer, 1);
}

void peer_set_ack_required(struct pfe_peer_t *peer)
{
	if (!pfe_new_ack_method)
		peer->pfe_ack_required = 1;
}

SYSCTL_INT(_net_pfe, OID_AUTO, peer_reg_max_retry, CTLFLAG_RW, &peer_reg_max_retry, 0,
    "times a relay group waits for an ifstate client number");
SYSCTL_INT(_net_pfe, OID_AUTO, sync_update_ticks, CTLFLAG_RW, &sync_update_ticks, 0,
    "ticks a routing-socket writer spends updating peers");
