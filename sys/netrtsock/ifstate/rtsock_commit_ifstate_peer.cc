// The peers that hold commit records: registration of a peer's commit
// records, lookups, sequence numbers, prods and closing. The peer manager
// registers its records here when they become ifstate clients.
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"

#include "platform/ztseries/sys/qzv_re.h"

#include "sys/netrtsock/ifstate/rtsock_ifstate_ack.h"
#include "sys/netrtsock/ifstate/rtsock_marker.h"
#include "sys/netrtsock/rtsock_notify.h"
#include "sys/netrtsock/cfg/rtsock_relayg.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Attach fills the first empty slot and detach empties it again, so the table can have holes and
// each scan must expect null entries.
struct pfe_peer_t *pfe_peers[PFE_MAX_PEERS];   // Giant
// One past the highest slot ever filled: the backup's lookup runs several
// times for every record an engine is sent, over a table mostly empty.
int pfe_peers_hi;                               // Giant
// While this is false, slave_peer reports no backup without searching the table.
bool pfe_backup_typed;                          // Giant
int (*peer_deliver_msg_hook)(struct pfe_peer_t *, struct rts_ifstate *, void *);
void (*pfe_peer_mark_close_hook)(struct pfe_peer_t *, int);
int (*slave_update_vector_exists_hook)(uint32_t);
const char *pfe_peer_type_names[32];
struct rts_pseudo_peer_ops rts_pseudo_peer_hooks;   // set once by the peer manager

// No platform property says otherwise: the chassis transport's family.
uint32_t rts_peer_af_default(void) { return 38; }

// This and the three functions after it forward to the peer manager's hooks. Until a hook is set,
// its operation returns EOPNOTSUPP.
int rts_pseudo_pfe_peer_attach(uint32_t type, uint32_t index, uint32_t addr, uint32_t addr2,
    const struct rts_pseudo_peer_info *info)
{
	if (rts_pseudo_peer_hooks.attach == nullptr)
		return EOPNOTSUPP;
	return rts_pseudo_peer_hooks.attach(type, index, addr, addr2, info);
}

int rts_pseudo_pfe_peer_change(uint32_t type, uint32_t index, uint16_t vks, uint8_t flags, uint32_t seq,
    const struct rts_commit_relay_conn_tlv_rec *relay)
{
	if (rts_pseudo_peer_hooks.change == nullptr)
		return EOPNOTSUPP;
	return rts_pseudo_peer_hooks.change(type, index, vks, flags, seq, relay);
}

int rts_pseudo_pfe_peer_detach(uint32_t type, uint32_t index, uint16_t vks)
{
	if (rts_pseudo_peer_hooks.detach == nullptr)
		return EOPNOTSUPP;
	return rts_pseudo_peer_hooks.detach(type, index, vks);
}

int rts_pseudo_pfe_peer_detach_all(uint16_t vks)
{
	if (rts_pseudo_peer_hooks.detach_all == nullptr)
		return EOPNOTSUPP;
	return rts_pseudo_peer_hooks.detach_all(vks);
}

int rts_vks_match(uint16_t a, uint16_t b)
{
	// With the VKS hook unset or reporting disabled, any two ids match. Otherwise 0xffff on either
	// side is a wildcard: 3 and 0xffff match, 3 and 5 do not.
	if (rts_ifstate_hooks.vks_enabled == nullptr || !rts_ifstate_hooks.vks_enabled())
		return 1;
	return a == b || a == 0xffff || b == 0xffff;
}

// A VKS above 1 is served by VKS 0's backup.
struct pfe_peer_t *slave_peer(uint16_t vksid)
{
	if (!pfe_backup_typed)
		return nullptr;
	for (int i = 0; i < pfe_peers_hi; i++) {
		pfe_peer_t *p = pfe_peers[i];
		if (p != nullptr && p->pfe_type == PFE_PEER_SLAVE && rts_vks_match(p->pfe_vksid, vksid))
			return p;
	}
	return nullptr;
}

int slave_peer_exists(uint16_t vksid) { return slave_peer(vksid) != nullptr; }

// Panics if no backup matches, so callers must establish that one exists first, as the
// acknowledgement handler does.
int slave_peer_compressed_ack(uint16_t vksid)
{
	pfe_peer_t *s = slave_peer(vksid);
	if (s == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "slave_peer", __FILE__, __LINE__);
	return s->pfe_compressed_ack;
}

int pfe_peer_ifclient_is_slave(struct rts_ifstate_client *client)
{
	pfe_peer_t *p = pfe_peer_of_client(client);
	return p != nullptr && p->pfe_type == PFE_PEER_SLAVE;
}

struct pfe_peer_t *pfe_peer_find(uint16_t vksid, uint32_t type, uint32_t index)
{
	for (pfe_peer_t *p : pfe_peers)
		if (p != nullptr && p->pfe_type == type && p->pfe_index == index && rts_vks_match(p->pfe_vksid, vksid))
			return p;
	return nullptr;
}

struct pfe_peer_t *pfe_peer_of_client(struct rts_ifstate_client *client)
{
	// Peers without a client hold a null pfe_ifclient, so searching for null would return the
	// first of them as a false match.
	if (client == nullptr)
		return nullptr;
	for (int i = 0; i < pfe_peers_hi; i++)
		if (pfe_peer_t *p = pfe_peers[i]; p != nullptr && p->pfe_ifclient == client)
			return p;
	return nullptr;
}

// {generation, counter}: a registration starts a generation with counter
// 2; each proposal moves the counter on, 0xffff wrapping to 2.
uint32_t pfe_peer_get_next_cp_seqno(struct pfe_peer_t *peer)
{
	// Registration leaves the counter at 1, so the first number drawn has counter 2. For
	// generation 3 the sequence is 0x30002, 0x30003 and so on to 0x3ffff, then 0x30002 again.
	peer->pfe_cp_counter = peer->pfe_cp_counter >= 0xffff ? 2 : (uint16_t)(peer->pfe_cp_counter + 1);
	return (uint32_t)peer->pfe_cp_gen << 16 | peer->pfe_cp_counter;
}

void peer_prod(struct pfe_peer_t *peer)
{
	if (peer == nullptr)
		return;
	if (peer->pfe_proxy_thread != nullptr)
		peer_prod(peer, 1);
	else if (peer->pfe_ifclient != nullptr)
		rts_ifstate_client_wakeup(peer->pfe_ifclient);
}

void pfe_slave_peer_mark_close(uint16_t vksid, int reason)
{
	pfe_peer_t *s = slave_peer(vksid);
	if (s == nullptr)
		return;
	s->pfe_close_reason = reason;
	if (pfe_peer_mark_close_hook != nullptr)
		pfe_peer_mark_close_hook(s, reason);
}

struct rts_re_roles_t rts_re_roles = {1, 0, 0, 1};   // a standalone master of the global chassis

int rts_re_is_master(uint16_t) { return rts_re_roles.master; }

// Only VKS 1 has a capability entry of its own; every other id is answered from the ISREP0 entry.
int rts_re_replicates(uint16_t vksid) { return qzv_kernel_caps[vksid == 1 ? QZV_CAP_ISREP1 : QZV_CAP_ISREP0] != 0; }

int pfe_get_listener_count(void)
{
	int n = 0;
	for (pfe_peer_t *p : pfe_peers)
		if (p != nullptr && p->pfe_ifclient != nullptr)
			n++;
	return n;
}

namespace {

// The proposal of a peer that comes back while the backup still owes the
// delete of its old one is parked behind that delete.
void cp_follow_unconsumed(struct pfe_peer_t *peer)
{
	struct rts_ifstate *ifs = peer->pfe_commit_proposal_ifstate;
	if (!rts_cp_unconsumed_tracked() || ifs == nullptr || peer->pfe_type == PFE_PEER_SLAVE ||
	    rtsock_peer_unconsumed_obj_find(IFS_TYPE_COMMIT_PROPOSAL, nullptr, peer->pfe_type, peer->pfe_index) == nullptr)
		return;
	uint32_t seq = rts_cp(ifs)->seq;
	// The pending-delete flag is set only after the tracked object points to the new proposal. If
	// the update fails, the proposal is left unflagged and the registration still goes on.
	if (rtsock_peer_unconsumed_obj_update(IFS_TYPE_COMMIT_PROPOSAL, nullptr, peer->pfe_type, peer->pfe_index, ifs) != 0) {
		log(LOG_ERR, "%s() add ifstate ptr for CP not updated on patricia tree\n", "rts_commit_proposal_attach");
		return;
	}
	ifs->rts_ifs_ident.ifs_flags |= RTS_IFSTATE_ID_PENDING_DEL;
	if (ifstate_unconsumed_obj_debug)
		log(LOG_DEBUG,
		    "%s():RTS_IFSTATE_ID_PENDING_DEL flag set for CP of peer type %u and index %u and with sequence number = %u\n",
		    "rts_commit_proposal_attach", peer->pfe_type, peer->pfe_index, seq);
}

} // namespace

// Enters the peer in the table, starts a new sequence generation and attaches its commit records.
// A peer already present or a second matching backup gives EEXIST, and a full table ENOSPC. Errors
// after the table entry is made are rolled back through rts_commit_proposal_detach.
int rts_commit_proposal_attach(struct pfe_peer_t *peer)
{
	int slot = -1;
	// The scan goes on after a free slot is found, because the same peer may already sit in a
	// later one.
	for (int i = 0; i < PFE_MAX_PEERS; i++) {
		if (pfe_peers[i] == peer)
			return EEXIST;
		if (pfe_peers[i] == nullptr && slot < 0)
			slot = i;
	}
	if (slot < 0)
		return ENOSPC;
	if (peer->pfe_type == PFE_PEER_SLAVE && slave_peer_exists(peer->pfe_vksid))
		return EEXIST;
	callout_init(&peer->pfe_commit_timeout, 0);
	callout_init(&peer->pfe_cp_ack_timeout, 0);
	static uint16_t generation;   // Giant
	// Generations run from 1 to 0xffff and skip 0 on wrapping. Since each registration takes a new
	// one, an acknowledgement meant for the peer's previous registration does not match its new
	// proposal.
	generation = generation >= 0xffff ? 1 : (uint16_t)(generation + 1);
	peer->pfe_cp_gen = generation;
	peer->pfe_cp_counter = 1;
	// The peer must be in the table before the steps that can fail, because detach returns without
	// doing anything for a peer it cannot find there.
	pfe_peers[slot] = peer;
	if (slot >= pfe_peers_hi)
		pfe_peers_hi = slot + 1;
	peer->pfe_registered = 1;
	peer->pfe_rate_ring = {};
	peer->pfe_rate_ring.size = PFE_RATE_RING_MAX;
	peer->pfe_rate_ring2 = {};
	peer->pfe_rate_ring2.size = 10;
	peer->pfe_rate_ring3 = {};
	peer->pfe_rate_ring3.size = peer->pfe_type == PFE_PEER_SLAVE ? 10 : 0;
	int error = rts_commit_ifstate_attach(peer);
	if (error == 0)
		error = rts_commit_proposal_ifstate_attach(peer, pfe_peer_get_next_cp_seqno(peer));
	// The backup has a second pair of records for its own acknowledgements, and their proposal
	// draws the next number. In generation 7 the commit proposal gets 0x70002 and this one
	// 0x70003.
	if (error == 0 && peer->pfe_type == PFE_PEER_SLAVE) {
		error = rts_slave_ack_ifstate_attach(peer);
		if (error == 0)
			error = rts_slave_ack_proposal_ifstate_attach(peer, pfe_peer_get_next_cp_seqno(peer));
		if (error == 0)
			rts_init_slave_ack_ptr(peer->pfe_vksid);
	}
	peer->pfe_cp_sent_tick = ticks;
	if (error == 0 && ifs_marker_enabled)
		error = rts_marker_peer_register(peer);
	if (error == 0 && ifs_marker_enabled) {
		if (rts_re_is_master(peer->pfe_vksid) && slave_peer_exists(peer->pfe_vksid))
			cp_follow_unconsumed(peer);
		if (rts_re_is_master(peer->pfe_vksid) && slave_peer_exists(0))
			rts_marker_register_callback(0, 0, 0, 1, nullptr, 0, 1);
	}
	if (error != 0)
		rts_commit_proposal_detach(peer);
	return error;
}

// Undoes a full or partial attach. A peer that is not in the table is ignored, so a repeated call
// has no effect.
void rts_commit_proposal_detach(struct pfe_peer_t *peer)
{
	int slot = -1;
	for (int i = 0; i < PFE_MAX_PEERS; i++)
		if (pfe_peers[i] == peer)
			slot = i;
	if (slot < 0)
		return;
	callout_stop(&peer->pfe_cp_ack_timeout);
	rts_marker_peer_unregister(peer);
	// The backup must take this proposal's delete before a new connection's.
	if (ifs_marker_enabled && rts_re_is_master(peer->pfe_vksid) && rts_cp_unconsumed_tracked() &&
	    peer->pfe_type != PFE_PEER_SLAVE && slave_peer_exists(peer->pfe_vksid) &&
	    peer->pfe_commit_proposal_ifstate != nullptr)
		rtsock_peer_unconsumed_obj_add(IFS_TYPE_COMMIT_PROPOSAL, nullptr, peer->pfe_type, peer->pfe_index,
		    peer->pfe_commit_proposal_ifstate);
	// The client's outstanding acknowledgements are cleared while its commit records are still
	// attached.
	if (peer->pfe_ifclient != nullptr)
		rts_ifstate_clear_client_ack(peer->pfe_ifclient, nullptr, 1);
	if (peer->pfe_type == PFE_PEER_SLAVE) {
		rts_clear_slave_has_seen(peer->pfe_vksid);
		rts_slave_ack_proposal_ifstate_detach(peer);
		rts_slave_ack_commit_ifstate_detach(peer);
		peer->pfe_slave_ack_ptr = nullptr;
	}
	rts_commit_proposal_ifstate_detach(peer);
	rts_commit_ifstate_detach(peer);
	// The slot is emptied last, so lookups made during the teardown can still find the peer.
	pfe_peers[slot] = nullptr;
	peer->pfe_registered = 0;
}
