// Relay groups as the backup routing engine mirrors them: the master's
// report of a new group carries its connections and members, which the
// mirrored group takes; the report of a split's destination names the one
// connection that moved, and the split is replayed here with the master's
// proposal number, so that the mirrored peers stand where the master's do.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/relayg/peer_relayg.h"

#include "schema/rts_commit.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/cfg/rtsock_relayg.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

const relay_conn_info_rec *conns_of(const struct rts_commit_relay_conn_tlv_rec *list, uint32_t *n)
{
	const relay_conn_info_rec *c = list != nullptr ? list->conns.ptr.get() : nullptr;
	*n = c != nullptr ? list->conns.count : 0;
	return c;
}

const relay_member_info_rec *members_of(const relay_conn_info_rec *c, uint32_t *n)
{
	const relay_member_info_rec *m = c->members.ptr.get();
	*n = m != nullptr ? c->members.count : 0;
	return m;
}

// The report's connection count bounds what this group can hold.
bool list_fits(const relay_conn_info_rec *conns, uint32_t n)
{
	if (n > RELAYG_MAX_CONNS)
		return false;
	for (uint32_t k = 0; k < n; k++) {
		uint32_t nm;
		const relay_member_info_rec *mi = members_of(&conns[k], &nm);
		if (nm > MAX_MEMBERS_PER_RELAYG_CONN)
			return false;
		for (uint32_t i = 0; i < nm; i++)
			if (mi[i].slot >= MAX_MEMBERS_PER_RELAYG_CONN)
				return false;
	}
	return true;
}

} // namespace

int peer_relayg_process_conn_info(struct pfe_peer_t *peer, const struct rts_commit_relay_conn_tlv_rec *list)
{
	struct peer_relayg *g = peer != nullptr ? peer->pfe_prg_relayg : nullptr;
	if (g == nullptr)
		return EINVAL;
	if (!rts_re_replicates(peer->pfe_vksid))
		panic("Assertion %s (file %s, line %d) failed!", "IS_REPLICATED_VKS(peer->pfe_vksid)", __FILE__, __LINE__);
	uint32_t n;
	const relay_conn_info_rec *conns = conns_of(list, &n);
	if (!list_fits(conns, n))
		return EINVAL;
	RELAYG_TRACE("Number of connections %d\n", (int)n);
	for (uint32_t k = 0; k < n; k++) {
		struct prg_conn_info *c = &g->prg_conn_info[k];
		RELAYG_TRACE("Connection ID 0x%x\n", conns[k].conn_id);
		c->prg_conn_id = conns[k].conn_id;
		peer_relayg_conn_set_state(peer, c, PRG_CONN_DOWN);
		uint32_t nm;
		const relay_member_info_rec *mi = members_of(&conns[k], &nm);
		RELAYG_TRACE("Number of members %d\n", (int)nm);
		for (uint32_t i = 0; i < nm; i++) {
			RELAYG_TRACE("type %d, index %d, local idx %d\n", (int)mi[i].peer_type, (int)mi[i].peer_index,
			    (int)mi[i].slot);
			struct pfe_peer_t *m = nullptr;
			int error = peer_relayg_add_member_to_conn(peer, c, mi[i].peer_type, mi[i].peer_index, mi[i].slot,
			    mi[i].peer_addr, &m);
			if (error != 0)
				return error;
			m->pfe_event_time = peer->pfe_event_time;
			if ((error = pfe_peer_attach(m, mi[i].peer_type, mi[i].peer_index)) != 0) {
				log(LOG_ERR, "%s Error attaching peer type %d index %d\n", "peer_relayg_process_conn_info",
				    (int)mi[i].peer_type, (int)mi[i].peer_index);
				peer_relayg_free_member(m);
				return error;
			}
		}
	}
	peer_relayg_set_mgmt_state(peer);
	return 0;
}

int peer_relayg_process_split_conn_info(struct pfe_peer_t *peer, const struct rts_commit_relay_conn_tlv_rec *list,
    uint32_t *seqno)
{
	const char *fn = "peer_relayg_process_split_conn_info";
	struct peer_relayg *to = peer != nullptr ? peer->pfe_prg_relayg : nullptr;
	if (to == nullptr)
		return EINVAL;
	uint32_t n;
	const relay_conn_info_rec *conns = conns_of(list, &n);
	// One connection moves at a time; a list without members names no
	// source.
	uint32_t nm = 0;
	const relay_member_info_rec *mi = n == 1 ? members_of(&conns[0], &nm) : nullptr;
	if (n != 1 || nm == 0 || !list_fits(conns, n))
		return EINVAL;
	RELAYG_TRACE("%s: peer (type %d, idx %d) Connection ID 0x%x\n", fn, (int)peer->pfe_type, (int)peer->pfe_index,
	    conns[0].conn_id);
	RELAYG_TRACE("%s: Number of members %d\n", fn, (int)nm);
	auto *members = static_cast<struct pfe_peer_t **>(
	    malloc(sizeof(struct pfe_peer_t *) * (MAX_MEMBERS_PER_RELAYG_CONN + 1), M_TEMP, M_WAITOK | M_ZERO));
	struct peer_relayg *from = nullptr;
	int error = 0;
	for (uint32_t i = 0; i < nm && error == 0; i++) {
		RELAYG_TRACE("%s: type %d, index %d, local idx %d\n", fn, (int)mi[i].peer_type, (int)mi[i].peer_index,
		    (int)mi[i].slot);
		struct pfe_peer_t *m = pfe_peer_lookup_vks(peer->pfe_vksid, mi[i].peer_type, mi[i].peer_index);
		if (m == nullptr || !peer_is_relayg_member(m)) {
			log(LOG_ERR, "%s Relay group split member peer not found, peer type %d index %d\n", fn,
			    (int)mi[i].peer_type, (int)mi[i].peer_index);
			error = ENOENT;
			break;
		}
		members[i] = m;
		from = peer_relayg_from_peer(m);
	}
	struct prg_conn_info *src = nullptr;
	if (error == 0) {
		struct pfe_peer_t *last = members[nm - 1];
		if (from == nullptr || from == to || last->prg_conn_idx >= RELAYG_MAX_CONNS)
			error = EINVAL;
		else
			src = &from->prg_conn_info[last->prg_conn_idx];
	}
	// Every member must sit on the source connection, as on the master.
	for (uint32_t i = 0; error == 0 && i < nm; i++)
		if (peer_relayg_from_peer(members[i]) != from || &from->prg_conn_info[members[i]->prg_conn_idx] != src)
			error = EINVAL;
	if (error == 0) {
		uint32_t held = 0;
		for (struct pfe_peer_t *m : src->prg_conn_members)
			held += m != nullptr;
		int whole = held == nm;
		if (from->prg_peer->pfe_commit_proposal_ifstate != nullptr &&
		    from->prg_peer->pfe_commit_proposal_ifstate->rts_ifs_prev != nullptr)
			rts_ifstate_dequeue(from->prg_peer->pfe_commit_proposal_ifstate);
		error = peer_relayg_do_split(members, from, to, nm, &to->prg_conn_info[0], whole, seqno);
	}
	if (error == 0) {
		struct prg_conn_info *c = &to->prg_conn_info[0];
		c->prg_conn_id = conns[0].conn_id;
		peer_relayg_conn_set_state(peer, c, PRG_CONN_DOWN);
		peer_relayg_set_mgmt_state(peer);
	}
	free(members, M_TEMP);
	return error;
}
