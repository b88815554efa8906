// The commit marker and commit proposal types: their records, methods,
// attach and detach, the cookie table, the proposal gate of forwarding-
// engine clients, the new-state test and the settings.
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"

#include "sys/net/if/if.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_ack.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/ifstate/rtsock_marker.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/netrtsock/rtsock_notify.h"
#include "sys/netrtsock/cfg/rtsock_ksync.h"
#include "sys/netrtsock/cfg/rtsock_relayg.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Keeps the commit markers and commit proposals of peers as records of the ifstate chain, from
// allocation to free. The attach wrappers pick a peer field and hand over to the internal
// routines, which fill the record, link it and, for proposals, give it a cookie; the detach side
// sends a delete through the chain, and the type's free method later returns the memory. The
// cookie table, the settings and the peer list are shared under Giant. Start-up must register both
// types and fill the hooks before a first attach, because it also wipes the cookie table.
int ifs_commit_pfe_frequency = 10;           // Giant
int ifs_commit_backupre_frequency = 50;      // Giant
uint8_t pfe_new_ack_method = 1;              // Giant
int cm_cp_ack_debug_enable;                  // Giant
uint32_t ifs_pfe_ack_timeout_level = 2;      // Giant
int rts_slow_pfe_alarm;                      // Giant
int ifs_marker_enabled;                      // Giant; no code of the kernel turns it on
int rts_upgrade_state;                       // Giant
struct rts_cp_ack_stats_t rts_cp_ack_stats;  // Giant

namespace {

// A power of two, since the slot number is taken from a cookie by masking with COOKIE_SLOTS - 1.
// Slot 0 is not handed out, so 1023 proposals can hold a cookie together. The shift by 10 in
// cookie_register must change along with this value.
constexpr uint32_t COOKIE_SLOTS = 1024;   // live proposals at once
struct cookie_slot {
	struct rts_commit_proposal *cp;
	uint32_t cookie;
};
cookie_slot cookies[COOKIE_SLOTS];   // Giant
// Shared by all slots and advanced on each registration, so a slot that is reused gets a different
// cookie from the one it had before, until the 22-bit count wraps.
uint32_t cookie_gen;                 // Giant

// Takes the first free slot by linear search and builds the cookie from generation and slot.
// Generation 5 in slot 3 gives 5 << 10 | 3 = 5123.
uint32_t cookie_register(rts_commit_proposal *cp)
{
	for (uint32_t s = 1; s < COOKIE_SLOTS; s++)
		if (cookies[s].cp == nullptr) {
			// The mask keeps the generation to 22 bits, so that with the 10 slot bits it fills 32
			// bits exactly. After 0x3fffff the count goes on at 1.
			cookie_gen = (cookie_gen + 1) & 0x3fffff;
			if (cookie_gen == 0)
				cookie_gen = 1;
			cookies[s] = {cp, cookie_gen << 10 | s};
			return cookies[s].cookie;
		}
	return 0;   // table full: the proposal has no cookie and cannot be acknowledged
}

void cookie_unregister(rts_commit_proposal *cp)
{
	// A proposal without a cookie yields slot 0 here; the test below stops it there. The pointer
	// comparison keeps a record from emptying a slot that belongs to another.
	uint32_t s = cp->cookie & (COOKIE_SLOTS - 1);
	if (cp->cookie != 0 && cookies[s].cp == cp)
		cookies[s] = {};
}

rts_ifstate *record_of(struct rts_ifstate_ident *ident)
{
	return rts_ifstate_of_ident(ident);
}

// Leaves the given row of the record's client mask with the peer's bit alone, or with no bit when
// the peer is null or has no client.
void only_peer_bit(rts_ifstate *ifs, int row, pfe_peer_t *peer)
{
	uint32_t type = ifs->rts_ifs_ident.ifs_type;
	ifs_mask_clear_all(type, &ifs->rts_ifs_ops[row]);
	if (peer == nullptr || peer->pfe_ifclient == nullptr)
		return;
	// An inline mask is one 64-bit word, so client 63 is the last that fits. A higher number
	// panics rather than set a bit outside the mask.
	if (ifs_mask_is_inline(type) && peer->pfe_ifclient->rts_ifcl_num > 63)
		panic("Assertion %s (file %s, line %d) failed!", "client_num < 64", __FILE__, __LINE__);
	ifs_mask_set(type, &ifs->rts_ifs_ops[row], peer->pfe_ifclient->rts_ifcl_num);
}

// A proposal's marker references (marker mode): the one it was last
// moved to and the one forwarded to the backup, which holds a reference.
void drop_marker_refs(rts_ifstate *ifs)
{
	if (ifs == nullptr)
		return;
	rts_commit_proposal *cp = rts_cp(ifs);
	// This entry is a plain pointer without a counted reference, so it is cleared and not
	// unreferenced. Only the forwarded one below owes an unref.
	cp->marker_ref[0] = nullptr;
	if (auto *fwd = static_cast<rts_marker *>(cp->marker_ref[1])) {
		// Cleared before the unref, so the proposal does not point at a marker that the unref may
		// have freed. It also makes a second call harmless: it finds null and drops nothing.
		cp->marker_ref[1] = nullptr;
		rts_marker_unref(fwd);
	}
}

} // namespace

int rts_cp_unconsumed_tracked(void) { return if_platform()->track_unconsumed != 0; }

// Finds a proposal without trusting the number a peer sent: the low 10 bits pick the slot, then
// the whole cookie must match. If 5123 was given out and slot 3 has since been reused under
// generation 9, the slot holds 9219 and the old cookie finds nothing.
struct rts_commit_proposal *rts_cp_cookie_lookup(uint32_t cookie)
{
	uint32_t s = cookie & (COOKIE_SLOTS - 1);
	if (cookie == 0 || s == 0 || cookies[s].cp == nullptr || cookies[s].cookie != cookie)
		return nullptr;
	return cookies[s].cp;
}

// Returns 0 for null, for a record of another type and for a proposal that found the table full.
// The lookup refuses 0, so callers can pass the result on without a check.
uint32_t rts_cp_cookie(struct rts_ifstate *cp)
{
	return cp != nullptr && cp->rts_ifs_ident.ifs_type == IFS_TYPE_COMMIT_PROPOSAL ? rts_cp(cp)->cookie : 0;
}

// Marker methods.
void rts_commit_ifstate_free(struct rts_ifstate *ifs) { free(ifs, M_IFSTATE); }

// Called with a null buffer it only reports the size, 16 bytes, so a caller can allocate first and
// call again.
int rts_commit_ifstate_info(struct rts_ifstate **, struct rts_ifstate_ident *ident, void *buffer)
{
	if (buffer == nullptr)
		return sizeof(struct rts_commit_info);
	rts_commit_ifstate *cm = rts_cm(record_of(ident));
	auto *b = static_cast<struct rts_commit_info *>(buffer);
	b->peer_type = cm->peer_type;
	b->peer_index = cm->peer_index;
	b->vksid = cm->vksid;
	b->seq = cm->seq;
	return sizeof(*b);
}

// A replay never hands a marker to a client: it stands for its peer alone.
void rts_commit_ifstate_retrospect(int op, struct rts_ifstate **, struct rts_ifstate_ident *ident,
    struct rts_ifstate_client *client)
{
	// Clears this client's bit in the add row, so the replay has nothing of the marker to deliver.
	// Operation 3 leaves the row as it is.
	if (op != 3)
		ifs_mask_clear(IFS_TYPE_COMMIT, &record_of(ident)->rts_ifs_ops[IFS_OP_ADD], client->rts_ifcl_num);
}

void rts_commit_log(struct rts_ifstate *ifs, const char *tag, char *buffer, int len, int)
{
	rts_commit_ifstate *cm = rts_cm(ifs);
	snprintf(buffer, (size_t)len, "%s  COMMIT: peer type %d idx %d vksid %d seq no 0x%x\n", tag, (int)cm->peer_type,
	    (int)cm->peer_index, (int)cm->vksid, cm->seq);
}

// Proposal methods.
// A peer's new proposal reaches the backup only after the delete of the
// proposal its earlier connection left.
struct rts_ifstate *rts_commit_proposal_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	if (!ifs_marker_enabled || field == nullptr || *field == nullptr)
		return nullptr;
	// From here on a parent is named only if the asking client is the backup's and the proposal is
	// flagged pending delete. Other clients get null and do not wait for the older delete.
	struct rts_ifstate *ifs = *field;
	rts_commit_proposal *cp = rts_cp(ifs);
	pfe_peer_t *backup = slave_peer((uint16_t)cp->vksid);
	if (backup == nullptr || backup->pfe_ifclient != client ||
	    !(ifs->rts_ifs_ident.ifs_flags & RTS_IFSTATE_ID_PENDING_DEL))
		return nullptr;
	return rtsock_peer_unconsumed_obj_get_del_pending(IFS_TYPE_COMMIT_PROPOSAL, nullptr, cp->peer_type,
	    cp->peer_index, client);
}

void rts_commit_proposal_ifstate_free(struct rts_ifstate *ifs)
{
	rts_commit_proposal *cp = rts_cp(ifs);
	// The same condition under which attach initialised the mask. The two must stay alike, or a
	// mask would leak or one never set up would be released.
	if (cp->peer_type == PFE_PEER_SLAVE && cp->kind == 0)
		ifs_mask_release(IFS_TYPE_COMMIT_PROPOSAL, &cp->ack);
	if (ifs_marker_enabled && rts_cp_unconsumed_tracked()) {
		struct rts_ifstate *parked = rtsock_peer_unconsumed_obj_free(IFS_TYPE_COMMIT_PROPOSAL, nullptr,
		    cp->peer_type, cp->peer_index, ifs);
		// This free ends the wait of the proposal parked behind the old one. With its pending flag
		// cleared, get_parent returns null for it and the backup can take it.
		if (parked != nullptr) {
			parked->rts_ifs_ident.ifs_flags &= (uint16_t)~RTS_IFSTATE_ID_PENDING_DEL;
			if (ifstate_unconsumed_obj_debug)
				log(LOG_DEBUG,
				    "%s(): Removing RTS_IFSTATE_ID_PENDING_DEL flag from CP  of peer type %u and index %u "
				    "and with sequence number = %u\n",
				    "rts_commit_proposal_ifstate_free", cp->peer_type, cp->peer_index, rts_cp(parked)->seq);
		}
	}
	// Must come before the free: a slot still filled would let a late acknowledgement's cookie
	// resolve to freed memory.
	cookie_unregister(cp);
	free(ifs, M_IFSTATE);
}

int rts_commit_proposal_ifstate_info(struct rts_ifstate **, struct rts_ifstate_ident *ident, void *buffer)
{
	if (buffer == nullptr)
		return sizeof(struct rts_commit_proposal_info);
	rts_commit_proposal *cp = rts_cp(record_of(ident));
	auto *b = static_cast<struct rts_commit_proposal_info *>(buffer);
	b->peer_type = cp->peer_type;
	b->peer_index = cp->peer_index;
	b->vksid = cp->vksid;
	b->flags = cp->flags;
	b->seq = cp->seq;
	return sizeof(*b);
}

// Only the backup's commit proposal of VKS 0 carries an ack mask.
void *rts_commit_proposal_get_handle(struct rts_ifstate *ifs, int which)
{
	rts_commit_proposal *cp = rts_cp(ifs);
	// Narrower than the condition for allocating the mask: a backup of another VKS has one as
	// well, but it is not offered as a handle here.
	bool acks = cp->peer_type == PFE_PEER_SLAVE && cp->kind == 0 && cp->vksid == 0;
	return rts_ifstate_part({nullptr, nullptr, acks ? &cp->ack : nullptr, nullptr}, ifs, which);
}

void rts_commit_proposal_log(struct rts_ifstate *ifs, const char *tag, char *buffer, int len, int)
{
	rts_commit_proposal *cp = rts_cp(ifs);
	snprintf(buffer, (size_t)len, "%s  PCOMMIT: peer type %d idx %d vksid %d seq no  0x%x\n", tag,
	    (int)cp->peer_type, (int)cp->peer_index, (int)cp->vksid, cp->seq);
}

// Both tables are filled by position, so a new method has to go in its exact place. Only the
// marker has a retrospect method; only the proposal has a parent and a handle method.
const rts_ifstate_methods rts_commit_methods = {nullptr, nullptr, nullptr, rts_commit_ifstate_free,
    rts_commit_ifstate_info, rts_commit_ifstate_retrospect, nullptr, rts_commit_log, nullptr};
const rts_ifstate_methods rts_commit_proposal_methods = {nullptr, rts_commit_proposal_get_parent, nullptr,
    rts_commit_proposal_ifstate_free, rts_commit_proposal_ifstate_info, nullptr, rts_commit_proposal_get_handle,
    rts_commit_proposal_log, nullptr};

int rts_commit_ifstate_attach_internal(struct pfe_peer_t *peer, struct rts_ifstate **field, uint8_t kind)
{
	// M_WAITOK may sleep and does not return null, hence no check. M_ZERO leaves seq at 0 until
	// the marker is first moved to a proposal.
	auto *cm = static_cast<rts_commit_ifstate *>(malloc(sizeof(rts_commit_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	cm->peer_type = peer->pfe_type;
	cm->peer_index = peer->pfe_index;
	cm->vksid = peer->pfe_vksid;
	cm->kind = kind;
	// Records of VKS 1 are flagged chassis-local; those of other VKS numbers carry no flag.
	// Proposals follow the same rule.
	uint16_t flags = peer->pfe_vksid == 1 ? IFS_F_CHASSIS_LOCAL : 0;
	int error = rts_ifstate_new(&cm->base, IFS_TYPE_COMMIT, field, nullptr, flags, 1);
	if (error != 0) {
		free(cm, M_IFSTATE);
		return error;
	}
	// It stands in the chain for its peer alone.
	only_peer_bit(&cm->base, IFS_OP_ADD, peer);
	rts_ifstate_stamp_sender(&cm->base.rts_ifs_ident);
	return 0;
}

// Builds a proposal in steps that can fail, each undoing what came before it. Mode 1 gives kind 1,
// modes 0 and 2 give kind 0, so a merged proposal is told apart by its RTS_CP_MERGED flag and not
// by its kind.
int rts_commit_proposal_ifstate_attach_internal(struct pfe_peer_t *peer, struct rts_ifstate **field, uint32_t seq,
    int mode, struct peer_relayg *group)
{
	if (mode == 2 && group == nullptr)
		return EINVAL;
	auto *cp = static_cast<rts_commit_proposal *>(malloc(sizeof(rts_commit_proposal), M_IFSTATE, M_WAITOK | M_ZERO));
	cp->seq = seq;
	cp->kind = mode == 1 ? 1 : 0;
	if (mode == 2) {
		cp->flags = RTS_CP_MERGED;
		cp->relayg = group;
		// Every member of both groups acknowledges it.
		rts_relayg_set_member_ack_expected(group);
	} else if (peer_is_relayg(peer)) {
		// A peer in a relay group needs its own group's members marked as expected to acknowledge,
		// just as a merge does for the merged group.
		rts_relayg_set_member_ack_expected(peer->pfe_prg_relayg);
	}
	cp->peer_type = peer->pfe_type;
	cp->peer_index = peer->pfe_index;
	cp->vksid = peer->pfe_vksid;
	// The flag is fixed at attach from the mode in force at that moment. The backup's own
	// proposals do not get it.
	if (ifs_marker_enabled && peer->pfe_type != PFE_PEER_SLAVE)
		cp->flags |= RTS_CP_MARKER;
	if (peer->pfe_type == PFE_PEER_SLAVE && cp->kind == 0 && ifs_mask_init(IFS_TYPE_COMMIT_PROPOSAL, &cp->ack) != 0) {
		// A plain free is enough, as neither mask nor cookie exists yet. Calling the type's free
		// method here would release a mask whose set-up failed.
		free(cp, M_IFSTATE);
		return ENOBUFS;
	}
	// Done before the record is linked, so it already has its cookie when it enters the chain. A
	// full table is not an error: attach goes on with cookie 0.
	cp->cookie = cookie_register(cp);
	uint16_t flags = peer->pfe_vksid == 1 ? IFS_F_CHASSIS_LOCAL : 0;
	int error = rts_ifstate_new(&cp->base, IFS_TYPE_COMMIT_PROPOSAL, field, nullptr, flags, 0);
	if (error != 0) {
		*field = nullptr;
		// By now the mask and the cookie exist, so the full free method is needed to give both
		// back.
		rts_commit_proposal_ifstate_free(&cp->base);
		return error;
	}
	// The alarm timer starts here only with the alarm on and no backup for this VKS. A merged
	// proposal starts none, as it belongs to a group and not to the peer.
	if (mode != 2 && rts_slow_pfe_alarm && !slave_peer_exists(peer->pfe_vksid))
		rts_install_pfe_peer_cp_ack_timer(peer);
	rts_ifstate_stamp_sender(&cp->base.rts_ifs_ident);
	return 0;
}

void rts_commit_ifstate_detach_internal(struct pfe_peer_t *peer, struct rts_ifstate **field)
{
	rts_ifstate *cm = *field;
	if (cm == nullptr)
		return;
	rts_ifstate_stamp_sender(&cm->rts_ifs_ident);
	// The delete is addressed to all clients first and the row is cut to the peer's bit
	// afterwards. In this order the row ends with at most that one bit, so no other client is left
	// to consume the marker's delete.
	rts_ifstate_selective_del(cm, ifstate_all_clients_mask, 1);
	only_peer_bit(cm, IFS_OP_DEL, peer);
	rts_ifstate_try_release(cm);
}

// The delete of a proposal always goes through the chain: one out of it
// goes back at the tail first.
void rts_commit_proposal_ifstate_detach_internal(struct pfe_peer_t *peer, struct rts_ifstate **field)
{
	rts_ifstate *ifs = *field;
	if (ifs == nullptr)
		return;
	rts_commit_proposal *cp = rts_cp(ifs);
	rts_ifstate_stamp_sender(&ifs->rts_ifs_ident);
	// A null rts_ifs_prev means the record is out of the chain. On the master, one still linked
	// loses its advance and relay flags, so rts_ifs_is_periodic_ack no longer picks it out; one
	// out of the chain has its timer stopped before it is queued again, so the timer cannot queue
	// it a second time.
	if (rts_re_is_master((uint16_t)cp->vksid)) {
		if (ifs->rts_ifs_prev != nullptr) {
			cp->flags &= (uint16_t)~(RTS_COMMIT_ADVANCE_MARKER | RTS_CP_RELAY_FWD);
		} else {
			// A merged proposal is detached with a null peer, and then there is no timer to stop.
			if (peer != nullptr)
				rts_clear_periodic_ack_timer(peer);
			rts_ifstate_enqueue_at_tail(ifs);
		}
	} else if (ifs->rts_ifs_prev == nullptr) {
		rts_ifstate_enqueue_at_tail(ifs);
	}
	// Reached with the record linked on each path above, which the selective delete relies on to
	// travel to the clients.
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

int rts_commit_ifstate_attach(struct pfe_peer_t *peer)
{
	return rts_commit_ifstate_attach_internal(peer, &peer->pfe_commit_ifstate, 0);
}

int rts_slave_ack_ifstate_attach(struct pfe_peer_t *peer)
{
	return rts_commit_ifstate_attach_internal(peer, &peer->pfe_slave_ack_ifstate, 1);
}

int rts_commit_proposal_ifstate_attach(struct pfe_peer_t *peer, uint32_t seq)
{
	return rts_commit_proposal_ifstate_attach_internal(peer, &peer->pfe_commit_proposal_ifstate, seq, 0, nullptr);
}

int rts_slave_ack_proposal_ifstate_attach(struct pfe_peer_t *peer, uint32_t seq)
{
	return rts_commit_proposal_ifstate_attach_internal(peer, &peer->pfe_slave_ack_proposal_ifstate, seq, 1, nullptr);
}

void rts_commit_ifstate_detach(struct pfe_peer_t *peer)
{
	rts_commit_ifstate_detach_internal(peer, &peer->pfe_commit_ifstate);
}

void rts_slave_ack_commit_ifstate_detach(struct pfe_peer_t *peer)
{
	rts_commit_ifstate_detach_internal(peer, &peer->pfe_slave_ack_ifstate);
}

// Drops marker references and stops the timers before the delete is queued. For the backup,
// references held by other peers' proposals go too, since they were forwarded on its behalf.
void rts_commit_proposal_ifstate_detach(struct pfe_peer_t *peer)
{
	if (peer->pfe_type == PFE_PEER_SLAVE) {
		// What the engines' proposals hold for the departing backup.
		if (rts_re_is_master(peer->pfe_vksid) || (rts_upgrade_state >= 49 && rts_upgrade_state <= 191)) {
			// 0xffff on either side matches any VKS: a departing backup of VKS 0 covers peers of
			// VKS 0 and 0xffff, but not those of VKS 1. Peers without a proposal pass a null,
			// which drop_marker_refs accepts.
			for (pfe_peer_t *p : pfe_peers)
				if (p != nullptr && p != peer &&
				    (p->pfe_vksid == peer->pfe_vksid || p->pfe_vksid == 0xffff || peer->pfe_vksid == 0xffff))
					drop_marker_refs(p->pfe_commit_proposal_ifstate);
			rts_clear_slave_periodic_ack_recv_timer(peer->pfe_vksid, 0);
		}
	} else {
		drop_marker_refs(peer->pfe_commit_proposal_ifstate);
		// The test loses no timer, because switching the alarm off already clears it for each
		// peer.
		if (rts_slow_pfe_alarm)
			rts_clear_pfe_peer_cp_ack_timer(peer);
	}
	// Nothing of the peer's may run once it is gone.
	rts_clear_periodic_ack_timer(peer);
	rts_commit_proposal_ifstate_detach_internal(peer, &peer->pfe_commit_proposal_ifstate);
}

// The peer only lends its type, index and VKS to the record; the field that holds it is the
// group's.
int rts_relayg_merged_cp_ifstate_attach(struct pfe_peer_t *peer, uint32_t seq, struct peer_relayg *pseudo)
{
	if (peer == nullptr || pseudo == nullptr)
		return EINVAL;
	return rts_commit_proposal_ifstate_attach_internal(peer, &pseudo->prg_merge_cp, seq, 2, pseudo);
}

void rts_relayg_merged_cp_ifstate_detach(struct peer_relayg *pseudo)
{
	if (pseudo == nullptr || pseudo->prg_merge_cp == nullptr)
		return;
	// The record can outlive the group while its delete is still being consumed, so its pointer
	// back to the group is cut first.
	rts_cp(pseudo->prg_merge_cp)->relayg = nullptr;
	rts_commit_proposal_ifstate_detach_internal(nullptr, &pseudo->prg_merge_cp);
	pseudo->prg_merge_cp = nullptr;
}

void rts_slave_ack_proposal_ifstate_detach(struct pfe_peer_t *peer)
{
	rts_clear_slave_periodic_ack_recv_timer(peer->pfe_vksid, 1);
	rts_commit_proposal_ifstate_detach_internal(peer, &peer->pfe_slave_ack_proposal_ifstate);
}

// Returns nonzero if the client may take the record. Only an ordinary proposal offered to a
// forwarding-engine client is restricted: one of type 3, index 2 is refused to the client of type
// 3, index 5. Merged proposals and the backup's pass.
int rts_check_cp_ifs_peer(struct rts_ifstate_client *client, struct rts_ifstate *ifs)
{
	if (client->rts_ifcl_type != IFSTATE_CLIENT_PFE_PEER || ifs->rts_ifs_ident.ifs_type != IFS_TYPE_COMMIT_PROPOSAL)
		return 1;
	rts_commit_proposal *cp = rts_cp(ifs);
	if ((cp->flags & RTS_CP_MERGED) || cp->peer_type == PFE_PEER_SLAVE)
		return 1;
	pfe_peer_t *peer = pfe_peer_of_client(client);
	return peer != nullptr && peer->pfe_type == cp->peer_type && peer->pfe_index == cp->peer_index;
}

int rts_ifs_is_periodic_ack(struct rts_ifstate *ifs)
{
	return ifs->rts_ifs_ident.ifs_type == IFS_TYPE_COMMIT_PROPOSAL && (rts_cp(ifs)->flags & RTS_COMMIT_ADVANCE_MARKER);
}

int rts_ifs_is_oob_cp_ifs(struct rts_ifstate *ifs)
{
	if (ifs->rts_ifs_ident.ifs_type != IFS_TYPE_COMMIT_PROPOSAL)
		return 0;
	uint16_t f = rts_cp(ifs)->flags;
	// RTS_CP_MARKER counts only while marker mode is on; any of the other three flags is enough
	// alone.
	return (ifs_marker_enabled && (f & RTS_CP_MARKER)) || (f & (RTS_COMMIT_ADVANCE_MARKER | RTS_CP_OOB | RTS_CP_RELAY_FWD));
}

int rts_slave_has_seen(struct rts_ifstate *ifs) { return (ifs->rts_ifs_ident.ifs_flags & IFS_F_SLAVE_SEEN) != 0; }

void rts_set_pfe_peer_nextptr_to_commit_marker(struct pfe_peer_t *peer)
{
	rts_ifstate_client *cl = peer->pfe_ifclient;
	rts_ifstate *cm = peer->pfe_commit_ifstate;
	if (cl == nullptr || cm == nullptr || cl->rts_ifcl_ifs == cm)
		return;
	rts_ifstate *old = cl->rts_ifcl_ifs;
	// The new marker is referenced before the old record is let go, and the client's pointer moves
	// in between. Dropping the old reference first could free a record the client still points to.
	rts_ifstate_increment_client_refcount(cm);
	cl->rts_ifcl_ifs = cm;
	if (old != nullptr)
		rts_ifstate_decrement_client_refcount(old);
}

void rts_clear_all_commit_proposal_ops(struct rts_ifstate_client *client)
{
	for (pfe_peer_t *peer : pfe_peers) {
		if (peer == nullptr)
			continue;
		if (peer->pfe_commit_proposal_ifstate != nullptr)
			rts_ifstate_clear_ops(peer->pfe_commit_proposal_ifstate, client);
		if (peer->pfe_slave_ack_proposal_ifstate != nullptr)
			rts_ifstate_clear_ops(peer->pfe_slave_ack_proposal_ifstate, client);
	}
}

// Decides whether a delivered record counts as news that the client must acknowledge. Markers and
// engines' proposals do not count for engines, or the commit traffic itself would call for further
// proposals. The backup's proposal does count.
void rts_pfe_client_has_new_state(struct rts_ifstate_client *client, struct rts_ifstate *ifs)
{
	if (client->rts_ifcl_type == IFSTATE_CLIENT_USER_DAEMON)
		return;
	pfe_peer_t *peer = pfe_peer_of_client(client);
	if (peer == nullptr)
		return;
	uint32_t type = ifs->rts_ifs_ident.ifs_type;
	bool commit_record = type == IFS_TYPE_COMMIT ||
	    (type == IFS_TYPE_COMMIT_PROPOSAL && rts_cp(ifs)->peer_type != PFE_PEER_SLAVE);
	// The backup is flagged only when it acknowledges by proposal, and then for any record type.
	if (peer->pfe_type == PFE_PEER_SLAVE) {
		if (peer->pfe_compressed_ack)
			client->rts_ifcl_flags |= IFCL_FLAG_NEW_STATE;
	} else if ((peer->pfe_class != PFE_CLASS_RE || peer->pfe_type == 12) && !commit_record) {
		client->rts_ifcl_flags |= IFCL_FLAG_NEW_STATE;
	}
}

namespace {

// A peer went over its unconsumed limit: the peers marked over it get a
// proposal now rather than at their next period.
void cp_enqueue(int)
{
	if (!ifs_marker_enabled && ksync_peer_hooks.cp_enqueue != nullptr)
		ksync_peer_hooks.cp_enqueue(2);
}

// Records queued for a peer since its proposal last went in. Past the
// limit its proposal is due at once, so a long burst does not leave the
// peer's commit point, and every record behind it, where it was.
int count_unconsumed(rts_ifstate_client *client, rts_ifstate *)
{
	if (rts_re_state.is_rep[0] || ifs_marker_enabled || client->rts_ifcl_type < IFSTATE_CLIENT_RE_PEER ||
	    client->rts_ifcl_type > IFSTATE_CLIENT_PIC_PEER)
		return 0;
	// The client's owner is the record's first field: no search a record.
	auto *peer = reinterpret_cast<pfe_peer_t *>(client->rts_ifcl_owner);
	// The owner is believed only if it points back to this client; otherwise the peer is searched
	// for.
	if (peer == nullptr || peer->pfe_ifclient != client)
		peer = pfe_peer_of_client(client);
	// The count goes up before the comparison, so with a limit of 100 the 101st record trips it.
	// The limit is cast to unsigned, so a negative setting becomes huge and in effect turns the
	// check off.
	if (peer == nullptr || ++peer->pfe_unconsumed_cnt <= (uint32_t)peer_unconsumed_ifstate_max_cnt)
		return 0;
	peer->pfe_flags |= PFE_F_CP_OVER;
	// Starting again from 0 means the next trip needs a full limit's worth of records, not one on
	// every record that follows.
	peer->pfe_unconsumed_cnt = 0;
	return 1;
}

rts_ifstate_client *slave_client_of(uint16_t vks)
{
	pfe_peer_t *s = slave_peer(vks);
	return s != nullptr ? s->pfe_ifclient : nullptr;
}

} // namespace

void rts_commit_ifstate_init(void)
{
	// Registration has to succeed, and the result is only asserted. The hooks below are set after
	// it, so the chain does not call in here for types it does not know yet.
	int ret = rts_ifstate_register(IFS_TYPE_COMMIT, &rts_commit_methods, 0);
	VASSERT(ret == 0);
	ret = rts_ifstate_register(IFS_TYPE_COMMIT_PROPOSAL, &rts_commit_proposal_methods, 0);
	VASSERT(ret == 0);
	rts_commit_slave_timers_init();
	rts_peer_rate_timer_init();
	rts_install_peer_rate_timer();
	rts_ifstate_hooks.client_has_new_state = rts_pfe_client_has_new_state;
	rts_ifstate_hooks.clear_all_commit_proposal_ops = rts_clear_all_commit_proposal_ops;
	rts_ifstate_hooks.set_slave_ack_ptr = rts_set_slave_ack_ptr;
	rts_ifstate_hooks.is_slave_next_ack_ptr = is_slave_next_ack_ptr;
	rts_ifstate_hooks.advance_slave_ack_ptr = rts_advance_slave_ack_ptr;
	rts_ifstate_hooks.slave_client = slave_client_of;
	rts_ifstate_hooks.cp_enqueue = cp_enqueue;
	rts_ifstate_hooks.count_unconsumed = count_unconsumed;
	rts_check_cp_ifs_peer_hook = rts_check_cp_ifs_peer;
	rts_ack_peer_hooks.slave_peer_exists = slave_peer_exists;
	rts_ack_peer_hooks.ifclient_is_slave = pfe_peer_ifclient_is_slave;
	// Any cookie given out earlier stops resolving. The generation is not reset, so new cookies do
	// not start over with old numbers.
	memset(cookies, 0, sizeof(cookies));
}

// At the ifstate-types level, after the kernel environment has set up the
// chain (which a kernel without it leaves unset).
static void rts_commit_sysinit(void *)
{
	// Without a registry there is nothing to register with, and the hooks stay unset as well.
	if (rts_ifstate_registry == nullptr)
		return;
	rts_ifstate_ack_init();
	rts_commit_ifstate_init();
}
SYSINIT(rts_commit_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_commit_sysinit, nullptr);

// Settings.
SYSCTL_DECL(_net);
SYSCTL_DECL(_kern);
SYSCTL_NODE(_net, OID_AUTO, pfe, CTLFLAG_RW, nullptr, "forwarding-engine peers");
SYSCTL_INT(_net_pfe, OID_AUTO, ifs_commit_pfe_frequency, CTLFLAG_RW, &ifs_commit_pfe_frequency, 0,
    "PFE ifstate commit frequency");
SYSCTL_INT(_net_pfe, OID_AUTO, ifs_commit_backupre_frequency, CTLFLAG_RW, &ifs_commit_backupre_frequency, 0,
    "Backup RE ifstate commit frequency");
// The variable is a uint8_t, hence the char handler. An int handler would write over the bytes
// next to it.
SYSCTL_OID(_net_pfe, OID_AUTO, new_ack_method, CTLTYPE_INT | CTLFLAG_RW, &pfe_new_ack_method, 0, sysctl_handle_char,
    "CU", "turn on-off new peer ack method");
SYSCTL_INT(_kern, OID_AUTO, cm_cp_ack_debug_enable, CTLFLAG_RW, &cm_cp_ack_debug_enable, 0,
    "Enable CM/CP ACK debug logging ");

static int sysctl_ack_timeout_level(SYSCTL_HANDLER_ARGS)
{
	// The handler works on a copy, so a failed or out-of-range write does not reach the live
	// setting. A read has a null newptr and ends before the store.
	uint32_t v = ifs_pfe_ack_timeout_level;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Clamps to 1..3: 0 becomes 1 and 7 becomes 3.
	ifs_pfe_ack_timeout_level = v == 0 ? 1 : v > 3 ? 3 : v;
	return 0;
}
SYSCTL_PROC(_net_pfe, OID_AUTO, ifs_pfe_ack_timeout_level, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0,
    sysctl_ack_timeout_level, "IU",
    "PFE peer CP ack timeout watermarks - \n1 - LOW - 180s\n2 - MEDIUM(Default) - 360s\n3 - HIGH - 540s\n");

static int sysctl_slow_pfe_alarm(SYSCTL_HANDLER_ARGS)
{
	int v = rts_slow_pfe_alarm;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Any nonzero value is stored as 1. Turning the alarm on starts no timer here for peers
	// already attached; turning it off stops all of them at once.
	rts_slow_pfe_alarm = v != 0;
	if (!rts_slow_pfe_alarm)
		for (pfe_peer_t *peer : pfe_peers)
			if (peer != nullptr)
				rts_clear_pfe_peer_cp_ack_timer(peer);
	return 0;
}
SYSCTL_PROC(_net_pfe, OID_AUTO, rts_slow_pfe_alarm, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_slow_pfe_alarm, "I",
    "Enable(1)/Disable(0) Alarms on slow PFEs");

static int sysctl_slow_pfes(SYSCTL_HANDLER_ARGS)
{
	char text[128] = "";
	size_t at = 0;
	for (pfe_peer_t *peer : pfe_peers) {
		// The type is checked against 32 before it indexes the name table, which has 32 entries,
		// some of which may be null.
		if (peer == nullptr || !peer->pfe_slow || peer->pfe_type >= 32 || pfe_peer_type_names[peer->pfe_type] == nullptr)
			continue;
		char one[48];
		const char *name = pfe_peer_type_names[peer->pfe_type];
		// Line cards are shown with four PICs to an FPC: index 9 prints as FPC2-PIC1.
		int n = peer->pfe_class == PFE_CLASS_FPC
		    ? snprintf(one, sizeof(one), "%s(FPC%d-PIC%d) ", name, (int)(peer->pfe_index / 4), (int)(peer->pfe_index % 4))
		    : snprintf(one, sizeof(one), "%s%d ", name, (int)peer->pfe_index);
		// One byte is kept for the terminator: at offset 120 a name of 7 characters fits and one
		// of 8 does not. A name that does not fit is left out, while a shorter one after it may
		// still go in.
		if (n < 0 || at + (size_t)n >= sizeof(text))
			continue;
		memcpy(text + at, one, (size_t)n + 1);
		at += (size_t)n;
	}
	// The length includes the terminator, so the reader gets a complete C string.
	int error = SYSCTL_OUT(req, text, at + 1);
	if (error != 0)
		log(LOG_ERR, "%s: sysctl returned error while copyingdata to output, pfe_slow_alarm_msg = %s \n",
		    "sysctl_slow_pfes", text);
	return error;
}
SYSCTL_PROC(_net_pfe, OID_AUTO, slow_pfes, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_slow_pfes, "A",
    "Display current Slow PFE peers");
