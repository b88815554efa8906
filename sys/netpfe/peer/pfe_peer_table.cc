// Peer tables: records by (VKS, type, index) and by listener slot, the
// addresses of active peers, and the receive-information message.
#include "sys/netpfe/peer/pfe_peer.h"

#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Per VKS: 35 rows, each an array of max-index pointers (Giant).
static struct pfe_peer_t **vks_pfe_peers[2][PFE_PEER_TYPE_MAX];
static bool vks_tables_ready;                 // Giant
uint8_t pfe_peer_has_hw_firewall;             // Giant
uint64_t pfe_update_single_ifstate;           // Giant

bool pfe_vks_enabled(void) { return rts_ifstate_hooks.vks_enabled != nullptr && rts_ifstate_hooks.vks_enabled(); }

bool pfe_vks_match(uint16_t a, uint16_t b)
{
	if (!pfe_vks_enabled())
		return true;
	return a == b || a == VKS_ANY || b == VKS_ANY;
}

static bool vks_valid(uint16_t vksid) { return vksid == 0 || (vksid == 1 && pfe_vks_enabled()); }

void pfe_peer_tables_init(void) { vks_tables_ready = true; }

struct pfe_peer_t ***vks_get_pfe_peers(uint16_t vksid)
{
	if (!vks_tables_ready || !vks_valid(vksid))
		return nullptr;
	return vks_pfe_peers[vksid];
}

struct pfe_peer_t **vks_get_pfe_peers_of_type(uint16_t vksid, uint32_t type)
{
	struct pfe_peer_t ***rows = vks_get_pfe_peers(vksid);
	return rows == nullptr || type >= PFE_PEER_TYPE_MAX ? nullptr : rows[type];
}

int vks_alloc_pfe_peers_of_type(uint16_t vksid, uint32_t type)
{
	struct pfe_peer_t ***rows = vks_get_pfe_peers(vksid);
	if (rows == nullptr || type >= PFE_PEER_TYPE_MAX)
		return EINVAL;
	if (rows[type] != nullptr)
		return 0;
	uint16_t n = pfe_type_max_index(type);
	if (n == 0)
		return EINVAL;
	rows[type] = static_cast<struct pfe_peer_t **>(malloc(sizeof(struct pfe_peer_t *) * n, M_DEVBUF, M_NOWAIT | M_ZERO));
	return rows[type] != nullptr ? 0 : ENOMEM;
}

struct pfe_peer_t *vks_get_pfe_peer(uint16_t vksid, uint32_t type, uint32_t index)
{
	struct pfe_peer_t **row = vks_get_pfe_peers_of_type(vksid, type);
	if (row == nullptr || index >= pfe_type_max_index(type))
		return nullptr;
	return row[index];
}

int vks_set_pfe_peer(uint16_t vksid, uint32_t type, uint32_t index, struct pfe_peer_t *peer)
{
	struct pfe_peer_t **row = vks_get_pfe_peers_of_type(vksid, type);
	if (row == nullptr || index >= pfe_type_max_index(type))
		return EINVAL;
	row[index] = peer;
	return 0;
}

// The final release of a record takes it out of its entry.
void pfe_peer_tables_release(struct pfe_peer_t *peer)
{
	if (vks_get_pfe_peer(peer->pfe_vksid, peer->pfe_type, peer->pfe_index) == peer)
		vks_set_pfe_peer(peer->pfe_vksid, peer->pfe_type, peer->pfe_index, nullptr);
}

struct pfe_peer_t *pfe_peer_lookup_vks(uint16_t vksid, uint32_t type, uint32_t index)
{
	return vks_get_pfe_peer(vksid, type, index);
}

struct pfe_peer_t *pfe_peer_lookup_vks_any(uint32_t type, uint32_t index)
{
	if (struct pfe_peer_t *p = pfe_peer_lookup_vks(0, type, index))
		return p;
	return pfe_vks_enabled() ? pfe_peer_lookup_vks(1, type, index) : nullptr;
}

bool peer_type_exists_vks(uint32_t type, uint16_t vksid) { return vks_get_pfe_peers_of_type(vksid, type) != nullptr; }

bool peer_type_exists_vks_any(uint32_t type) { return peer_type_exists_vks(type, 0) || peer_type_exists_vks(type, 1); }

struct pfe_peer_t *peer_type_slot_to_peer(uint32_t type, uint32_t slot, uint16_t vksid)
{
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p == nullptr || p->pfe_type != type || !pfe_vks_match(p->pfe_vksid, vksid))
			continue;
		uint32_t own = p->pfe_class == PFE_PEER_CLASS_PIC ? p->pfe_index : p->pfe_slot;
		if (own == slot)
			return p;
	}
	return nullptr;
}

struct pfe_peer_t *pfe_index_to_peer(int slot)
{
	if (pfe_listeners == nullptr || slot < 0 || (uint32_t)slot >= max_listeners)
		return nullptr;
	return pfe_listeners[slot];
}

struct pfe_peer_t *pfe_listener_index_to_peer(int slot) { return pfe_index_to_peer(slot); }

uint32_t pfe_listener_index_to_type(int slot)
{
	struct pfe_peer_t *p = pfe_index_to_peer(slot);
	KASSERT(p != nullptr, ("%s: empty slot %d", __func__, slot));
	return p->pfe_type;
}

uint32_t pfe_listener_index_to_peer_index(int slot)
{
	struct pfe_peer_t *p = pfe_index_to_peer(slot);
	KASSERT(p != nullptr, ("%s: empty slot %d", __func__, slot));
	return p->pfe_index;
}

int peer_index(const struct pfe_peer_t *peer)
{
	if (peer == nullptr || peer->pfe_listener == nullptr || pfe_listeners == nullptr)
		return -1;
	return (int)(peer->pfe_listener - pfe_listeners);
}

int pfe_peer_index_to_start_time(int slot, uint32_t *out)
{
	struct pfe_peer_t *p = pfe_index_to_peer(slot);
	if (p == nullptr || p->pfe_attach_state != 1)
		return ENOENT;
	out[0] = p->pfe_start_time[0];
	out[1] = p->pfe_start_time[1];
	return 0;
}

int pfe_peer_active_get_addr_vks(uint16_t vksid, uint32_t type, uint32_t index, uint32_t *addr, uint16_t *iri)
{
	if (!peer_type_exists_vks_any(type) || index == 255)
		return ENOENT;
	struct pfe_peer_t *p = pfe_peer_lookup_vks(vksid, type, index);
	if (p == nullptr) {
		log(LOG_WARNING, "%s: Unable to find peer(type %d, idx %d, vks %d)", __func__, (int)type, (int)index,
		    vksid);
		return ENOENT;
	}
	if (!if_pfe_state_ttp_ready(p))
		return ENOENT;
	*addr = p->pfe_mgmt_addr;
	if (iri != nullptr)
		*iri = p->pfe_iri_num;
	return 0;
}

void pfe_peer_msg_type_rcv_clear(void *modes) { bzero(modes, PFE_RCV_INFO_LEN); }

// The receive table in wire order: the type mask and the slot mask are
// big-endian, the modes bytes.
static void rcv_info_decode(const uint8_t *p, struct pfe_rcv_info *rcv)
{
	rcv->pfe_ifs_types = be64dec(p);
	rcv->pfe_slot_mask = be32dec(p + 8);
	bcopy(p + 12, rcv->pfe_rcv_modes, sizeof(rcv->pfe_rcv_modes));
	bcopy(p + 12 + sizeof(rcv->pfe_rcv_modes), rcv->pfe_rcv_modes_ifm, sizeof(rcv->pfe_rcv_modes_ifm));
	rcv->reserved = 0;
}

int pfe_msg_peer_receive_info(const uint8_t *msg, int slot)
{
	struct pfe_peer_t *peer = pfe_index_to_peer(slot);
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (peer == nullptr) {
		log(LOG_ALERT, "PFE stats msg subtype %d idx %d: null peer\n", h->subtype, slot);
		return EINVAL;
	}
	// A short table would leave the rest of the record's modes unknown.
	if (h->length < PFE_RCV_INFO_LEN)
		return EINVAL;
	rcv_info_decode(pfe_msg_body(msg), &peer->pfe_rcv);
	pfe_peer_msg_type_rcv_update();
	return 0;
}

void pfe_peer_info_rcv_decode(const uint8_t *p, struct pfe_rcv_info *rcv) { rcv_info_decode(p, rcv); }

static bool is_peer_hw_fw_cabable(const struct pfe_peer_t *p)
{
	for (uint32_t s = 0; s < 20; s++)
		if (p->pfe_rcv.pfe_rcv_modes[11][s] != 0)
			return true;
	return false;
}

void pfe_peer_msg_type_rcv_update(void)
{
	pfe_peer_has_hw_firewall = 0;
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p != nullptr && p->pfe_mgmt_state != PFE_MGMT_CLOSED && is_peer_hw_fw_cabable(p)) {
			pfe_peer_has_hw_firewall = 1;
			return;
		}
	}
}

bool pfe_hw_has_firewall(void) { return pfe_peer_has_hw_firewall != 0; }

int get_pfe_peer_client_num(const struct pfe_peer_t *peer)
{
	return peer->pfe_ifclient != nullptr ? (int)peer->pfe_ifclient->rts_ifcl_num : -1;
}

// ---- Single-update mode: hold a peer's updates, release them one by one ----

static int sysctl_single_ifs_mode(SYSCTL_HANDLER_ARGS)
{
	int v = (int)(uint32_t)pfe_update_single_ifstate;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	uint64_t old = pfe_update_single_ifstate;
	pfe_update_single_ifstate = (old & ~0xffffffffull) | (uint32_t)v;
	uint64_t set = pfe_update_single_ifstate & ~old;
	for (uint32_t i = 0; i < 32 && pfe_listeners != nullptr && i < max_listeners; i++)
		if ((set & (1ull << i)) != 0 && pfe_listeners[i] != nullptr)
			pfe_listeners[i]->pfe_single_update_latch = 1;
	peer_prod_all(0);
	return 0;
}

static int sysctl_send_single_update(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v < 0 || (uint32_t)v >= max_listeners || v >= 64 || pfe_listeners == nullptr)
		return 0;
	if ((pfe_update_single_ifstate & (1ull << v)) != 0 && pfe_listeners[v] != nullptr) {
		pfe_listeners[v]->pfe_single_update_latch = 0;
		peer_prod_all(0);
	}
	return 0;
}

// 1 unless an active peer (the backup routing engine aside) has a commit
// point but has not acknowledged its first proposal yet.
static int sysctl_peers_state_synced(SYSCTL_HANDLER_ARGS)
{
	int v = 1;
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners && v; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p != nullptr && p->pfe_type != PFE_PEER_TYPE_SLAVE_RE && if_pfe_state_active(p) &&
		    p->pfe_commit_ifstate != nullptr && pfe_peer_get_cm_seqno(p) == 0)
			v = 0;
	}
	return sysctl_handle_int(oidp, &v, 0, req);
}

SYSCTL_DECL(_net_pfe);
SYSCTL_PROC(_net_pfe, OID_AUTO, pfe_set_update_single_ifs_mode, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_single_ifs_mode, "I", "Hold the updates of the peers of these listener slots");
SYSCTL_PROC(_net_pfe, OID_AUTO, pfe_ifs_send_single_update, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_send_single_update, "I", "Let one more update through to the held peer of this listener slot");
SYSCTL_PROC(_net_pfe, OID_AUTO, pfe_peers_state_synced, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
    sysctl_peers_state_synced, "I", "TRUE if pfe peers have completed initial state sync");
