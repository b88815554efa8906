// Relay connections at the listener and on the group peer's proxy thread:
// a relay instance's connection is identified, then made the first
// connection of a new group, attached to the forming group (or to the
// group it reconnects to), or kept as its instance's control connection.
// The proxy thread of a group reads its connections in turn and writes
// only while every connection can take more.
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// The identifying record belongs to the listener: the group reads relay
// messages only.
int drop_identification(struct socket *so)
{
	struct mbuf *m = nullptr;
	int error = pfe_so_receive(so, 100000000, &m);
	m_freem(m);
	return error;
}

uint32_t rinst_of(const struct prg_conn_info *c) { return peer_relayg_get_rinst_id(c->prg_conn_id); }

struct socket *control_of(const struct prg_conn_info *c)
{
	uint32_t r = rinst_of(c);
	return c->prg_conn_state != PRG_CONN_FREE && r < RELAYG_MAX_RINST ? peer_relayg_control_socket[r] : nullptr;
}

bool so_full(struct socket *so)
{
	struct sockbuf *sb = &so->so_snd;
	long space = sbspace(sb);
	bool connected = (so->so_state & SS_ISCONNECTED) != 0 || (so->so_proto->pr_flags & PR_CONNREQUIRED) == 0;
	return space <= 0 || space < sb->sb_lowat || !connected;
}

} // namespace

void peer_relayg_socket_close(struct socket *so)
{
	if (so == nullptr)
		return;
	pfe_peer_so_hook(nullptr, so, false);
	soclose(so);
}

// The listener's relay hooks: without relay groups every peer gets a
// record; only a socket and a group (or none, the control connection) attach.
int pfe_peer_need_alloc(const struct pfe_peer_info *info, struct pfe_peer_t **group)
{
	*group = nullptr;
	return pfe_relay_enabled() ? peer_relayg_need_alloc(info, group) : 1;
}

int pfe_peer_attach_new_socket(struct pfe_peer_t *group, struct socket *so, uint32_t index, uint16_t vksid)
{
	if (so == nullptr || (group != nullptr && group->pfe_prg_relayg == nullptr))
		return EINVAL;
	return peer_relayg_attach_new_socket(group, so, index, vksid);
}

int peer_relayg_listener_conn(struct socket *so, uint32_t tnp_addr, int kind, const struct pfe_peer_info *info,
    struct pfe_peer_t **peer_out)
{
	*peer_out = nullptr;
	uint16_t vks = pfe_vks_enabled() ? info->vksid : 0;
	if (!peertype_registered(info->type)) {
		log(LOG_ERR, "%s: peer type %u is not registered\n", "if_pfe_peek_peer_info", info->type);
		return EAGAIN;
	}
	struct pfe_peer_info id = *info;
	id.vksid = vks;
	struct pfe_peer_t *gp = nullptr;
	if (pfe_peer_need_alloc(&id, &gp) == 0) {
		int error = drop_identification(so);
		if (error == 0)
			error = pfe_peer_attach_new_socket(gp, so, info->index, vks);
		if (error != 0)
			return error;
		if (gp != nullptr)
			pfe_peer_so_hook(gp, so, true);
		*peer_out = gp;
		return 0;
	}
	// The group's identity is its listener slot; the connection id is its
	// first connection's.
	struct pfe_peer_t *peer = pfe_peer_alloc(so, info->type, info->index, tnp_addr, (uint8_t)kind, 0,
	    (info->flags & PFE_INFO_F_RELAY_SPLIT_DEST) != 0, vks);
	if (peer == nullptr) {
		log(LOG_WARNING, "%s: connect from addr 0x%x: too many open connections\n", "if_pfe_peek_peer_info",
		    tnp_addr);
		return EAGAIN;
	}
	peer->pfe_so = nullptr;
	peer->pfe_index = (uint32_t)peer_index(peer);
	int error = drop_identification(so);
	if (error == 0)
		error = peer_create_relayg(peer, info->type, info->index, so,
		    (info->flags & PFE_INFO_F_RELAY_SPLIT_DEST) != 0);
	if (error != 0) {
		log(LOG_ERR, "Unable to create relay group, err %d\n", error);
		pfe_peer_so_hook(nullptr, so, false);
		peer->pfe_close_reason = PFE_CLOSE_RELAY_GENERIC;
		pfe_peer_mark_close(peer);
		return error;
	}
	*peer_out = peer;
	return 0;
}

bool peer_relayg_has_socket(const struct pfe_peer_t *peer)
{
	const struct peer_relayg *g = peer != nullptr ? peer->pfe_prg_relayg : nullptr;
	if (g == nullptr)
		return false;
	for (const struct prg_conn_info &c : g->prg_conn_info)
		if (c.prg_conn_socket != nullptr)
			return true;
	return false;
}

bool peer_relayg_owns_socket(const struct pfe_peer_t *peer, const struct socket *so)
{
	const struct peer_relayg *g = peer != nullptr ? peer->pfe_prg_relayg : nullptr;
	if (g == nullptr || so == nullptr)
		return false;
	for (const struct prg_conn_info &c : g->prg_conn_info)
		if (c.prg_conn_socket == so || control_of(&c) == so)
			return true;
	return false;
}

void peer_relayg_input_select(struct pfe_peer_t *peer)
{
	struct peer_relayg *g = peer != nullptr ? peer->pfe_prg_relayg : nullptr;
	if (g == nullptr)
		return;
	for (struct prg_conn_info &c : g->prg_conn_info)
		if (c.prg_conn_socket != nullptr)
			pfe_peer_so_hook(peer, c.prg_conn_socket, true);
}

bool peer_relayg_input_pending(struct pfe_peer_t *peer, struct socket **so_out)
{
	struct socket *last = *so_out;
	*so_out = nullptr;
	struct peer_relayg *g = peer != nullptr ? peer->pfe_prg_relayg : nullptr;
	if (g == nullptr)
		return false;
	// Control connections first, each kind round robin after the one
	// returned last.
	for (int pass = 0; pass < 2; pass++) {
		int start = 0;
		for (int k = 0; k < (int)RELAYG_MAX_CONNS; k++) {
			const struct prg_conn_info *c = &g->prg_conn_info[k];
			if (last != nullptr && (pass == 0 ? control_of(c) : c->prg_conn_socket) == last) {
				start = k + 1;
				break;
			}
		}
		for (int n = 0; n < (int)RELAYG_MAX_CONNS; n++) {
			const struct prg_conn_info *c = &g->prg_conn_info[(start + n) % RELAYG_MAX_CONNS];
			struct socket *so = pass == 0 ? control_of(c) : c->prg_conn_socket;
			if (so != nullptr && peer_socket_input_pending(peer, so)) {
				*so_out = so;
				return true;
			}
		}
	}
	return false;
}

bool peer_relayg_writeable(struct pfe_peer_t *peer)
{
	struct peer_relayg *g = peer != nullptr ? peer->pfe_prg_relayg : nullptr;
	if (g == nullptr)
		return false;
	for (struct prg_conn_info &c : g->prg_conn_info) {
		struct socket *so = c.prg_conn_socket;
		if (so == nullptr)
			continue;
		if (so_full(so) && (so->so_snd.sb_state & SS_CANTSENDMORE) == 0 && so->so_error == 0) {
			// The upcall on its send side wakes the proxy when it drains.
			pfe_peer_so_hook(peer, so, true);
			return false;
		}
	}
	return peer->pfe_mgmt_state != PFE_MGMT_VALID;
}
