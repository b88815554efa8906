// Merging one relay group into another: the source's members go to the
// destination's connections of the same relay instance (or their whole
// connection moves when the destination has none), the destination's
// peer takes the source's receive modes, acknowledgement requirements and
// everything the source's peer still owed on the chain.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/relayg/peer_relayg.h"

#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/cfg/rtsock_relayg.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sockbuf.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

bool conn_in_use(const struct prg_conn_info *c) { return peer_relayg_conn_in_use(c); }

uint32_t rinst_of(const struct prg_conn_info *c) { return c->prg_conn_id >> 16; }

// The destination's connection to the same relay instance, or null.
struct prg_conn_info *partner_of(struct peer_relayg *to, const struct prg_conn_info *fc)
{
	for (struct prg_conn_info &tc : to->prg_conn_info)
		if (conn_in_use(&tc) && rinst_of(&tc) == rinst_of(fc))
			return &tc;
	return nullptr;
}

// A member index taken on both sides would lose one of the two members.
int check_conflicts(const struct prg_conn_info *fc, const struct prg_conn_info *tc)
{
	for (uint32_t i = 0; i < MAX_MEMBERS_PER_RELAYG_CONN; i++) {
		if (fc->prg_conn_members[i] != nullptr && tc->prg_conn_members[i] != nullptr) {
			log(LOG_ERR, "%s: conflict at idx %d\n", "peer_relayg_merge_conn_info", (int)i);
			return EEXIST;
		}
	}
	return 0;
}

// Moves a whole connection record into a free one of the destination.
void move_conn(struct peer_relayg *to, struct prg_conn_info *fc, struct prg_conn_info *tc)
{
	bool armed = fc->prg_conn_timeout != nullptr;
	void (*fn)(void *) = fc->prg_conn_timeout_fn;
	peer_relayg_conn_clear_timeout(fc);
	if (fc->prg_conn_state == PRG_CONN_ONLINE && fc->prg_conn_socket != nullptr) {
		// The destination's proxy thread polls it from now on.
		pfe_peer_so_hook(to->prg_peer, fc->prg_conn_socket, true);
		sorwakeup(fc->prg_conn_socket);
		sowwakeup(fc->prg_conn_socket);
	}
	memcpy(tc, fc, sizeof(*tc));
	bzero(fc, sizeof(*fc));
	callout_init(&fc->prg_conn_timer, 0);
	callout_init(&tc->prg_conn_timer, 0);
	tc->prg_conn_timeout = nullptr;
	tc->prg_conn_timeout_fn = nullptr;
	tc->prg_conn_relayg = to;
	uint32_t idx = (uint32_t)(tc - to->prg_conn_info);
	for (struct pfe_peer_t *m : tc->prg_conn_members) {
		if (m == nullptr)
			continue;
		m->pfe_relay_peer = to->prg_peer;
		m->prg_conn_idx = idx;
	}
	if (armed && fn != nullptr)
		peer_relayg_conn_set_timeout(tc, fn, peer_relayg_reconnect_time);
}

} // namespace

int peer_relayg_merge_conn_info(struct peer_relayg *, struct peer_relayg *to, struct prg_conn_info *fc,
    struct prg_conn_info *tc)
{
	if (int e = check_conflicts(fc, tc); e != 0)
		return e;
	uint32_t idx = (uint32_t)(tc - to->prg_conn_info);
	for (uint32_t i = 0; i < MAX_MEMBERS_PER_RELAYG_CONN; i++) {
		struct pfe_peer_t *m = fc->prg_conn_members[i];
		if (m == nullptr)
			continue;
		fc->prg_conn_members[i] = nullptr;
		tc->prg_conn_members[i] = m;
		m->pfe_relay_peer = to->prg_peer;
		m->prg_conn_idx = idx;
	}
	fc->prg_conn_flags &= ~PRG_CONN_MERGE_MASK;
	tc->prg_conn_flags &= ~PRG_CONN_MERGE_MASK;
	return 0;
}

int peer_relayg_merge_members(struct peer_relayg *from, struct peer_relayg *to)
{
	if (from == nullptr || to == nullptr || from == to || to->prg_peer == nullptr)
		return EINVAL;
	// Everything is checked before anything moves: a merge refused half-way
	// would leave members in neither group's view.
	struct prg_conn_info *pair[RELAYG_MAX_CONNS] = {};
	uint32_t whole = 0, free_conns = 0;
	for (uint32_t k = 0; k < RELAYG_MAX_CONNS; k++) {
		struct prg_conn_info *fc = &from->prg_conn_info[k];
		if (!conn_in_use(fc))
			continue;
		if ((pair[k] = partner_of(to, fc)) != nullptr) {
			if (int e = check_conflicts(fc, pair[k]); e != 0)
				return e;
		} else {
			whole++;
		}
	}
	for (const struct prg_conn_info &tc : to->prg_conn_info)
		free_conns += tc.prg_conn_state == PRG_CONN_FREE;
	if (whole > free_conns) {
		log(LOG_ERR, "Too many connections in relay group\n");
		return ENOSPC;
	}
	for (uint32_t k = 0; k < RELAYG_MAX_CONNS; k++) {
		struct prg_conn_info *fc = &from->prg_conn_info[k];
		if (!conn_in_use(fc))
			continue;
		if (pair[k] != nullptr) {
			(void)peer_relayg_merge_conn_info(from, to, fc, pair[k]);
			continue;
		}
		for (struct prg_conn_info &tc : to->prg_conn_info) {
			if (tc.prg_conn_state == PRG_CONN_FREE) {
				move_conn(to, fc, &tc);
				break;
			}
		}
	}
	return 0;
}

int rts_relayg_do_merge_common(struct peer_relayg *from, struct peer_relayg *to, struct rts_ifstate *start)
{
	if (from == nullptr || to == nullptr || from->prg_peer == nullptr || to->prg_peer == nullptr)
		return EINVAL;
	struct pfe_peer_t *fp = from->prg_peer, *tp = to->prg_peer;
	if (int e = peer_relayg_merge_members(from, to); e != 0)
		return e;
	(void)peer_relayg_update_rcv_info(&tp->pfe_rcv, fp);
	peer_set_ifs_interests(tp);
	if (tp->pfe_ifclient != nullptr)
		rts_ifstate_interests_init((uint32_t)tp->pfe_ifs_interests, (uint32_t)(tp->pfe_ifs_interests >> 32),
		    &tp->pfe_ifclient->rts_ifcl_interest);
	for (uint32_t w = 0; w < RELAYG_MEMBER_BITS / 64; w++) {
		to->prg_ack_required[w] |= from->prg_ack_required[w];
		to->prg_ack_expected[w] = 0;
		from->prg_ack_expected[w] = 0;
	}
	// The destination owes everything the source still owed.
	if (fp->pfe_ifclient != nullptr && tp->pfe_ifclient != nullptr && start != nullptr)
		return rts_relayg_clone_owed(start, nullptr, fp->pfe_ifclient, tp->pfe_ifclient, 0);
	return 0;
}

void rts_relayg_merge_groups_done_common(struct peer_relayg *from, struct peer_relayg *to)
{
	if (from == nullptr || to == nullptr)
		return;
	struct pfe_peer_t *fp = from->prg_peer, *tp = to->prg_peer;
	RELAYG_TRACE("RELAY group merge succeeded: from (type %d, idx %d) to (type %d, idx %d)\n",
	    fp != nullptr ? (int)fp->pfe_type : -1, fp != nullptr ? (int)fp->pfe_index : -1,
	    tp != nullptr ? (int)tp->pfe_type : -1, tp != nullptr ? (int)tp->pfe_index : -1);
	from->prg_flags = (uint16_t)((from->prg_flags & 0xffe0) | PRG_MERGED_AWAY);
	to->prg_flags &= 0xffe8;
	struct peer_relayg *both[2] = {from, to};
	for (struct peer_relayg *g : both) {
		g->prg_merged_group = nullptr;
		g->prg_merge_seqno = 0;
		for (struct prg_conn_info &c : g->prg_conn_info)
			c.prg_conn_flags &= ~PRG_CONN_MERGE_MASK;
	}
	if (tp != nullptr)
		peer_relayg_merge_set_from_peer_index(tp, 0);
}
