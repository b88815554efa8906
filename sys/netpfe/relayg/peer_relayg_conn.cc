// Relay connections that fail and come back: a lost connection is closed
// or, on a soft restart, kept down while its relay instance reconnects;
// the group peer waits in Valid and resumes from its last commit marker
// once no reconnect timer is left.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/sys/callout.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

struct pfe_peer_t *conn_peer(const struct prg_conn_info *conn)
{
	return conn->prg_conn_relayg != nullptr ? conn->prg_conn_relayg->prg_peer : nullptr;
}

void group_set_state(struct pfe_peer_t *peer, uint32_t state)
{
	pfe_peer_update_mgmt_state(peer, state);
	peer_relayg_set_mgmt_state(peer);
}

} // namespace

int peer_relayg_conn_close(struct pfe_peer_t *peer, struct socket *so, int soft)
{
	struct peer_relayg *g = peer != nullptr ? peer->pfe_prg_relayg : nullptr;
	if (g == nullptr)
		return 0;
	struct prg_conn_info *conn = nullptr;
	for (struct prg_conn_info &c : g->prg_conn_info) {
		if (c.prg_conn_state == PRG_CONN_FREE)
			continue;
		uint32_t r = peer_relayg_get_rinst_id(c.prg_conn_id);
		if (r < RELAYG_MAX_RINST && peer_relayg_control_socket[r] == so) {
			peer_relayg_control_socket[r] = nullptr;
			conn = &c;
			break;
		}
		if (c.prg_conn_socket == so) {
			c.prg_conn_socket = nullptr;
			conn = &c;
			break;
		}
	}
	if (so != nullptr)
		peer_relayg_socket_close(so);
	if (conn == nullptr) {
		log(LOG_ERR, "%s: socket not found in conn list\n", __func__);
		return 1;
	}
	uint32_t st = peer->pfe_mgmt_state;
	if (soft && peer_relay_soft_restart_enabled && !rts_relayg_involved_in_merge(g) &&
	    (st == PFE_MGMT_ONLINE || st == PFE_MGMT_REOPENING || st == PFE_MGMT_VALID))
		return peer_relayg_conn_close_soft_restart(g, conn);
	peer_relayg_close_conn_info(g, conn);
	for (const struct prg_conn_info &c : g->prg_conn_info)
		if (c.prg_conn_socket != nullptr)
			return 1;
	return 0;
}

int peer_relayg_conn_close_soft_restart(struct peer_relayg *g, struct prg_conn_info *conn)
{
	struct pfe_peer_t *peer = g->prg_peer;
	uint32_t r = peer_relayg_get_rinst_id(conn->prg_conn_id);
	if (r < RELAYG_MAX_RINST && peer_relayg_control_socket[r] != nullptr) {
		struct socket *cso = peer_relayg_control_socket[r];
		peer_relayg_control_socket[r] = nullptr;
		peer_relayg_socket_close(cso);
	}
	if (conn->prg_conn_socket != nullptr) {
		struct socket *so = conn->prg_conn_socket;
		conn->prg_conn_socket = nullptr;
		peer_relayg_socket_close(so);
	}
	peer_relayg_conn_set_state(peer, conn, PRG_CONN_DOWN);
	rts_relayg_conn_merge_cleanup(g, conn);
	group_set_state(peer, PFE_MGMT_VALID);
	// What came after the last commit marker is delivered again (or, when
	// that walk fails, walked again as the group comes back).
	if (peer->pfe_ifclient != nullptr && peer->pfe_commit_ifstate != nullptr)
		(void)peer_replay_after_commit(peer);
	log(LOG_NOTICE, "Setting reconnect timeout for peer %u, idx %u, mgmt addr 0x%x, VKS%hu\n", peer->pfe_type,
	    peer->pfe_index, peer->pfe_mgmt_addr, peer->pfe_vksid);
	peer_relayg_conn_set_timeout(conn, peer_relayg_conn_reconnect_timeout, peer_relayg_reconnect_time);
	return 1;
}

void peer_relayg_conn_reconnect_timeout(void *arg)
{
	auto *conn = static_cast<struct prg_conn_info *>(arg);
	struct pfe_peer_t *peer = conn_peer(conn);
	conn->prg_conn_timeout = nullptr;
	conn->prg_conn_timeout_fn = nullptr;
	if (peer == nullptr)
		return;
	log(LOG_INFO, "VKS%d, relay peer %d, mgmt addr 0x%x, conn %d reconnect timeout\n", peer->pfe_vksid,
	    (int)peer->pfe_index, peer->pfe_mgmt_addr, (int)(conn - conn->prg_conn_relayg->prg_conn_info));
	peer_relayg_close_conn_info(conn->prg_conn_relayg, conn);
	// Only a group still waiting for its relays reopens here; one that
	// moved on meanwhile has nothing to resume.
	if (peer->pfe_mgmt_state == PFE_MGMT_VALID)
		peer_relayg_conn_post_reconnect(peer);
}

void peer_relayg_conn_post_reconnect(struct pfe_peer_t *peer)
{
	struct peer_relayg *g = peer->pfe_prg_relayg;
	KASSERT(g != nullptr && peer->pfe_mgmt_state == PFE_MGMT_VALID,
	    ("peer->pfe_mgmt_state == IF_PFE_STATE_VALID"));
	if (g == nullptr || peer->pfe_mgmt_state != PFE_MGMT_VALID)
		return;
	bool online = false;
	for (const struct prg_conn_info &c : g->prg_conn_info) {
		if (c.prg_conn_timeout != nullptr) {
			log(LOG_INFO, "Peer %d waiting for timeouts\n", peer_index(peer));
			return;
		}
		if (c.prg_conn_state == PRG_CONN_ONLINE) {
			KASSERT(c.prg_conn_socket != nullptr, ("online relay connection without a socket"));
			online = true;
		}
	}
	if (!online) {
		peer->pfe_close_reason = PFE_CLOSE_RECONNECT_TIMEOUT;
		if (peer->pfe_proxy_thread != nullptr)
			pfe_peer_mark_close(peer);
		else
			pfe_peer_close(peer);
		return;
	}
	group_set_state(peer, PFE_MGMT_REOPENING);
	int error = peer_relayg_ifstate_client_setup(peer, nullptr, pfe_peer_get_cp_seqno(peer), 1);
	if (error != 0) {
		log(LOG_ERR, "%s: client setup returned error %d\n", __func__, error);
		peer->pfe_close_reason = PFE_CLOSE_RELAY_GENERIC;
		if (peer->pfe_proxy_thread != nullptr)
			pfe_peer_mark_close(peer);
		else
			pfe_peer_close(peer);
		return;
	}
	peer_prod(peer, 1);
	pfe_peer_wakeup_proxy(peer);
}

int peer_relayg_resync_handler(const uint8_t *msg, struct pfe_peer_t *peer)
{
	if (peer == nullptr)
		return ENOENT;
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	const uint8_t *b = pfe_msg_body(msg);
	if (relayg_trace_enabled && h->length >= 8)
		log(LOG_INFO, "Resync message from peer %d 0x%x\n", (int)be32dec(b), be32dec(b + 4));
	if (!peer_type_is_relayg(peer->pfe_type) || peer->pfe_prg_relayg == nullptr)
		return 0;
	struct peer_relayg *g = peer->pfe_prg_relayg;
	if ((g->prg_flags & PRG_SPLIT_RESYNC) != 0) {
		peer_relayg_split_resync_callback(peer);
		return 0;
	}
	if (peer->pfe_mgmt_state == PFE_MGMT_VALID) {
		struct prg_conn_info *conn = peer_relayg_get_conn_info(peer, peer->pfe_input_so);
		if (conn == nullptr)
			return ENOENT;
		peer_relayg_conn_clear_timeout(conn);
		peer_relayg_conn_post_reconnect(peer);
		return 0;
	}
	group_set_state(peer, PFE_MGMT_RESYNC);
	return 0;
}

void peer_relayg_transition_to_master(struct pfe_peer_t *peer)
{
	KASSERT(peer_is_relayg(peer), ("peer_is_relayg(peer)"));
	struct peer_relayg *g = peer->pfe_prg_relayg;
	if (g == nullptr)
		return;
	if ((g->prg_flags & PRG_MERGED_AWAY) != 0) {
		peer_relayg_merge_check_from_grp_cleanup(g);
		return;
	}
	log(LOG_NOTICE, "Setting reconnect timeout for peer %u, idx %u, mgmt addr 0x%x, VKS%hu\n", peer->pfe_type,
	    peer->pfe_index, peer->pfe_mgmt_addr, peer->pfe_vksid);
	for (struct prg_conn_info &c : g->prg_conn_info)
		if (c.prg_conn_state == PRG_CONN_DOWN)
			peer_relayg_conn_set_timeout(&c, peer_relayg_conn_reconnect_timeout, peer_relayg_reconnect_time);
}

void peer_relayg_merge_check_from_grp_cleanup(struct peer_relayg *g)
{
	for (const struct prg_conn_info &c : g->prg_conn_info)
		if (c.prg_conn_socket != nullptr)
			return;
	struct pfe_peer_t *peer = g->prg_peer;
	if (relayg_trace_enabled)
		log(LOG_INFO, "Marking relay group (type %d idx %d) for closure due to merge\n", (int)peer->pfe_type,
		    (int)peer->pfe_index);
	peer->pfe_close_reason = PFE_CLOSE_RELAY_MERGE;
	pfe_peer_mark_close(peer);
}
