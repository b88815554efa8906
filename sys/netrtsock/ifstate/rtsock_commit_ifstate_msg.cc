// The commit-proposal message (type 49): the master tells the backup
// routing engine of each forwarding engine's registration, proposals,
// acknowledgements and removal; the backup drives its mirrored peers.
#include "schema/info.h"
#include "schema/pfe_rcv.h"
#include "schema/rts_commit.h"
#include "sys/netrtsock/if/rtsock_if_mput.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/cfg/rtsock_relayg.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint8_t RTS_COMMIT_VERSION = 99;
constexpr uint32_t RTS_COMMIT_INFO_RELAY = 0xa000001;

// Change flags of the message.
// Relay item flags.
constexpr uint32_t RELAY_MERGED = 1, RELAY_ACKED = 2, RELAY_OOB = 4, RELAY_FWD = 8;

// These are the bits of cm_flags in the message. They are separate from the proposal's own flag
// values, and change_flags translates between the two, so neither set can be copied into the
// other.
constexpr uint8_t CM_ADVANCE = 0x01, CM_ENQUEUE = 0x02, CM_RESET = 0x04, CM_COMMIT = 0x08, CM_NOT_READY = 0x10,
                  CM_RESYNC = 0x20;

uint8_t change_flags(const rts_commit_proposal *cp)
{
	uint8_t f = 0;
	if (cp->flags & RTS_COMMIT_ADVANCE_MARKER)
		f |= CM_ADVANCE;
	if (cp->flags & RTS_COMMIT_PROPOSAL_ENQUEUE)
		f |= CM_ENQUEUE;
	if (cp->flags & RTS_CP_RESET)
		f |= CM_RESET;
	if (cp->flags & RTS_CP_NOT_ZVLT_READY)
		f |= CM_NOT_READY;
	if (cp->flags & RTS_CP_RESYNC_SEQ)
		f |= CM_RESYNC;
	if (cp->kind == 0)
		f |= CM_COMMIT;
	return f;
}

// Returns null if no buffer is available. On success the caller holds the chain and must either
// push it on a list or free it.
rts_commit_msg_rec *msg_new(struct mbuf **chain, uint8_t op, uint32_t seq)
{
	auto *m = static_cast<rts_commit_msg_rec *>(rts_if_msg_new(chain, RTS_TYPE_COMMIT, sizeof(rts_commit_msg_rec)));
	if (m == nullptr)
		return nullptr;
	m->hdr.version = RTS_COMMIT_VERSION;
	m->hdr.type = RTS_TYPE_COMMIT;
	m->hdr.op = op;
	m->hdr.seq = seq;
	m->hdr.msglen = RTS_COMMIT_MSGLEN;
	m->hdr.recsize = RTS_COMMIT_MSGLEN;
	return m;
}

// Finds the first relay item, stepping over null entries, and returns null if there is none. The
// result points into the message, so it must not be used after the message is gone.
const rts_commit_relay_conn_tlv_rec *relay_item(const rts_hdr_rec *hdr)
{
	const idl_ptr<rts_msg_info_rec> *items = hdr->info.ptr.get();
	for (uint32_t i = 0; items != nullptr && i < hdr->info.count; i++) {
		const rts_msg_info_rec *it = items[i].get();
		if (it != nullptr && it->sel == RTS_COMMIT_INFO_RELAY)
			return &it->u.rts_commit_relay_conn_tlv;
	}
	return nullptr;
}

// The relay group's state for the backup: what kind of report this is and,
// but for a merge's proposal, every connection up or down with its members.
int relay_item_add(rts_commit_msg_rec *m, struct pfe_peer_t *peer, const rts_commit_proposal *cp, struct mbuf **chain)
{
	const struct peer_relayg *g = peer_is_relayg(peer) ? peer_relayg_from_peer(peer) : nullptr;
	if (g == nullptr)
		return 0;
	rts_msg_info_rec *it = rts_rnh_info_add(&m->hdr, chain, RTS_COMMIT_INFO_RELAY);
	if (it == nullptr)
		return ENOBUFS;
	rts_commit_relay_conn_tlv_rec *r = &it->u.rts_commit_relay_conn_tlv;
	// A merge's proposal carries only the index of the peer merged from, or 0 if there is none.
	// The connection list is left out.
	if (cp->flags & RTS_CP_MERGED) {
		r->flags = RELAY_MERGED;
		const struct pfe_peer_t *from = rts_relayg_merge_get_from_peer(static_cast<const struct peer_relayg *>(cp->relayg));
		r->merge_source = from != nullptr ? from->pfe_index : 0;
		return 0;
	}
	// Acknowledged is reported only when both bits are set. The assignments that follow overwrite
	// instead of adding, so the last match wins: a proposal with both OOB and RELAY_FWD goes out
	// as RELAY_FWD.
	if ((cp->flags & (RTS_COMMIT_ADVANCE_MARKER | RTS_CP_MERGE_ACKED)) == (RTS_COMMIT_ADVANCE_MARKER | RTS_CP_MERGE_ACKED))
		r->flags = RELAY_ACKED;
	if (cp->flags & RTS_CP_OOB)
		r->flags = RELAY_OOB;
	if (cp->flags & RTS_CP_RELAY_FWD)
		r->flags = RELAY_FWD;
	// Connections are counted first because the array is allocated once at its exact size. The
	// state test here must stay the same as in the filling loop below, or k would run past the
	// end.
	uint32_t nconns = 0;
	for (const struct prg_conn_info &c : g->prg_conn_info)
		nconns += c.prg_conn_state == PRG_CONN_DOWN || c.prg_conn_state == PRG_CONN_ONLINE;
	if (nconns == 0)
		return 0;
	auto *conns = static_cast<relay_conn_info_rec *>(rts_idl_alloc(nconns * sizeof(relay_conn_info_rec), chain));
	if (conns == nullptr || !r->conns.ptr.set(conns))
		return ENOBUFS;
	memset(conns, 0, nconns * sizeof(*conns));
	r->conns.count = nconns;
	uint32_t k = 0;
	for (const struct prg_conn_info &c : g->prg_conn_info) {
		if (c.prg_conn_state != PRG_CONN_DOWN && c.prg_conn_state != PRG_CONN_ONLINE)
			continue;
		relay_conn_info_rec *ci = &conns[k++];
		ci->conn_id = c.prg_conn_id;
		uint32_t n = 0;
		for (const struct pfe_peer_t *mp : c.prg_conn_members)
			n += mp != nullptr;
		// The connection is still reported, with the empty member list that the memset left in its
		// entry.
		if (n == 0)
			continue;
		auto *mi = static_cast<relay_member_info_rec *>(rts_idl_alloc(n * sizeof(relay_member_info_rec), chain));
		if (mi == nullptr || !ci->members.ptr.set(mi))
			return ENOBUFS;
		memset(mi, 0, n * sizeof(*mi));
		ci->members.count = n;
		uint32_t j = 0;
		// Members are packed together, and each keeps its original slot number. Members in slots 0
		// and 2 become entries 0 and 1 with slot values 0 and 2.
		for (uint32_t slot = 0; slot < MAX_MEMBERS_PER_RELAYG_CONN; slot++) {
			const struct pfe_peer_t *mp = c.prg_conn_members[slot];
			if (mp == nullptr)
				continue;
			mi[j].peer_type = mp->pfe_type;
			mi[j].peer_index = mp->pfe_index;
			mi[j].peer_addr = mp->pfe_mgmt_addr;
			mi[j].slot = (uint16_t)slot;
			j++;
		}
	}
	return 0;
}

} // namespace

uint32_t rts_commit_proposalmlen(void) { return RTS_COMMIT_MSGLEN; }

int rts_commit_proposalmput(uint8_t op, uint32_t seq, struct pfe_peer_t *peer, struct rts_ifstate *ifs,
    struct mbuf **list)
{
	rts_commit_proposal *cp = rts_cp(ifs);
	// A VKS mismatch is logged and returns 0 with nothing added to the list, so a caller cannot
	// tell it from success by the return value.
	if (peer->pfe_vksid != cp->vksid) {
		log(LOG_WARNING, "%s: pfe_vksid %d didn't match ifs vksid %d\n", "rts_commit_proposalmput", (int)peer->pfe_vksid,
		    (int)cp->vksid);
		return 0;
	}
	struct mbuf *chain;
	rts_commit_msg_rec *m = msg_new(&chain, op, seq);
	if (m == nullptr)
		return ENOBUFS;
	m->peer_type = peer->pfe_type;
	m->peer_index = peer->pfe_index;
	m->vksid = peer->pfe_vksid;
	m->peer_key = peer->pfe_key;
	m->peer_addr2 = peer->pfe_addr2;
	m->peer_class = peer->pfe_class;
	m->peer_addr = peer->pfe_addr;
	m->peer_attr = peer->pfe_attr;
	m->peer_af = peer->pfe_af != 0 ? peer->pfe_af : rts_peer_af_default();
	if (peer->pfe_rcv_info != nullptr) {
		memcpy(&m->rcv_info, peer->pfe_rcv_info, sizeof(m->rcv_info));
	} else {
		// What the engine said it receives, for the backup's mirrored peer.
		m->rcv_info.ifs_interests = peer->pfe_rcv.pfe_ifs_types;
		m->rcv_info.member_mask = peer->pfe_rcv.pfe_slot_mask;
		for (uint32_t t = 0; t < PFE_IPC_NTYPES; t++)
			memcpy(m->rcv_info.stype_rows[t].stype, peer->pfe_rcv.pfe_rcv_modes[t], sizeof(m->rcv_info.stype_rows[t].stype));
		memcpy(m->rcv_info.ifm_stypes, peer->pfe_rcv.pfe_rcv_modes_ifm, sizeof(m->rcv_info.ifm_stypes));
	}
	m->cm_seq = cp->seq;
	m->cm_flags = change_flags(cp);
	// The message is not on the caller's list yet, so a failure halfway through the relay item is
	// undone by freeing the chain. Only a complete message is pushed.
	if (relay_item_add(m, peer, cp, &chain) != 0) {
		rts_free_mbuf_pktlist(chain);
		return ENOBUFS;
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

// Takes the peer's identity as plain values instead of a peer pointer, so a delete can be built
// without the peer record. Its header sequence is 0 and cm_seq is not set here.
int rts_commit_proposaldelmput(uint32_t type, uint32_t index, uint16_t vks, uint32_t kind, struct mbuf **list)
{
	struct mbuf *chain;
	rts_commit_msg_rec *m = msg_new(&chain, RTM_DELETE, 0);
	if (m == nullptr)
		return ENOBUFS;
	m->peer_type = type;
	m->peer_index = index;
	m->vksid = vks;
	// Only the low byte of kind is tested, so 0 and 0x100 both yield CM_COMMIT while 1 yields no
	// flag.
	m->cm_flags = (kind & 0xff) == 0 ? CM_COMMIT : 0;
	rts_rnh_msg_push(list, chain);
	return 0;
}

// Receives the master's report and drives the mirrored peer through the pseudo-peer functions. A
// routing engine that is master and does not replicate refuses with EOPNOTSUPP.
int rts_commit_proposalmproc(void *member, struct mbuf **, routecb_t *)
{
	auto *m = static_cast<rts_commit_msg_rec *>(member);
	uint8_t op = m->hdr.op;
	uint16_t vks = (uint16_t)m->vksid;
	switch (op) {
	case RTM_ADD:
	case RTM_CHANGE:
		// A replicating backup is not master of the VKS, whatever its
		// own peers' bookkeeping assumes.
		if (rts_re_is_master(vks) && !rts_re_replicates(vks))
			return EOPNOTSUPP;
		break;
	// Deletes are judged by the global master role, unlike adds and changes, which ask about
	// mastership of the VKS.
	case RTM_DELETE:
	case RTM_DELETEALL:
		if (rts_re_roles.global_master && !rts_re_replicates(vks))
			return EOPNOTSUPP;
		break;
	default:
		return EOPNOTSUPP;
	}
	// The backup's own peer type is refused for every operation before any pseudo-peer function is
	// reached.
	if (m->peer_type == PFE_PEER_SLAVE)
		return EINVAL;
	const rts_commit_relay_conn_tlv_rec *relay = relay_item(&m->hdr);
	switch (op) {
	case RTM_ADD: {
		// rcv_info and relay are borrowed pointers into the received message, not copies, so they
		// are tied to its lifetime. relay is null when the message has no relay item.
		struct rts_pseudo_peer_info info = {};
		info.peer_class = m->peer_class;
		info.rcv_info = &m->rcv_info;
		info.peer_attr = m->peer_attr;
		info.seq = m->cm_seq;
		info.flags = m->cm_flags;
		info.af = m->peer_af;
		info.relay = relay;
		info.vksid = vks;
		info.peer_key = m->peer_key;
		return rts_pseudo_pfe_peer_attach(m->peer_type, m->peer_index, m->peer_addr, m->peer_addr2, &info);
	}
	case RTM_CHANGE:
		return rts_pseudo_pfe_peer_change(m->peer_type, m->peer_index, vks, m->cm_flags, m->cm_seq, relay);
	case RTM_DELETE:
		return rts_pseudo_pfe_peer_detach(m->peer_type, m->peer_index, vks);
	// Only RTM_DELETEALL arrives here, because the first switch has already turned away unknown
	// operations.
	default:
		return rts_pseudo_pfe_peer_detach_all(vks);
	}
}

static void rts_commit_msg_sysinit(void *) { rts_msgproc_idl_register(RTS_TYPE_COMMIT, rts_commit_proposalmproc); }
SYSINIT(rts_commit_msg, SI_SUB_IFSTATE, SI_ORDER_THIRD, rts_commit_msg_sysinit, nullptr);
