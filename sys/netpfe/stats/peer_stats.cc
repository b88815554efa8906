// What statistics requests ask of the peer layer: one message for all the
// peers of a set, and whether every peer of the set can take it now. The
// current routing-socket request remembers the peers it already asked, so
// a request cut into fragments checks each peer once.
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netpfe/relayg/peer_relayg.h"

#include "sys/sys/errno.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sockbuf.h"

namespace {

bool rtcb_peer_test(const routecb_t *rtcb, uint32_t i)
{
	if (i >= (uint32_t)rtcb->rtcb_max_peers)
		return false;
	if (rtcb->rtcb_max_peers > RTCB_MIN_PEERS)
		return (rtcb->rtcb_peer_set.bytes[i / 8] >> (i % 8) & 1) != 0;
	return (rtcb->rtcb_peer_set.inline_set >> i & 1) != 0;
}

void rtcb_peer_set(routecb_t *rtcb, uint32_t i)
{
	if (i >= (uint32_t)rtcb->rtcb_max_peers)
		return;
	if (rtcb->rtcb_max_peers > RTCB_MIN_PEERS)
		rtcb->rtcb_peer_set.bytes[i / 8] |= (uint8_t)(1u << (i % 8));
	else
		rtcb->rtcb_peer_set.inline_set |= 1ull << i;
}

// Room for one more message in the peer's send buffer, in bytes and in
// mbuf storage. A peer without a socket (a direct transmit hook) always
// takes it.
bool peer_room(const struct pfe_peer_t *p)
{
	if (p->pfe_so == nullptr)
		return true;
	const struct sockbuf *sb = &p->pfe_so->so_snd;
	long bytes = sbspace(sb);
	long mbufs = (long)sb->sb_mbmax - (long)sb->sb_mbcnt;
	long least = bytes < mbufs ? bytes : mbufs;
	return least > 0;
}

} // namespace

int peer_stats_writeable(const struct pfestat_mask *mask)
{
	routecb_t *rtcb = current_rtcb;
	struct pfestat_mask left = *mask;
	for (uint32_t i = 0; rtcb != nullptr && i < left.nbits; i++)
		if (pfestat_mask_test(&left, i) && rtcb_peer_test(rtcb, i))
			pfestat_mask_clear(&left, i);
	if (pfestat_mask_empty(&left))
		return 0;
	for (uint32_t i = 0; pfe_listeners != nullptr && i < left.nbits && i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (pfestat_mask_test(&left, i) && p != nullptr && !peer_room(p))
			return EAGAIN;
	}
	for (uint32_t i = 0; rtcb != nullptr && i < left.nbits; i++)
		if (pfestat_mask_test(&left, i))
			rtcb_peer_set(rtcb, i);
	return 0;
}

int peer_stats_targets(uint32_t type, uint32_t subtype, struct rts_ifstate *record, struct pfestat_mask *mask)
{
	int error = peer_get_multi_stats_ifs_mask(type, subtype, 255, 0, mask, record);
	if (error != 0 || pfestat_mask_empty(mask))
		return error;
	error = peer_stats_writeable(mask);
	return error == EAGAIN ? ENOMEM : error;
}

// While relaying, the prefix names the relay members of the set, so that
// each group passes the request to its own members only. Peers connected
// directly have no member bit (and need none: they are sent to directly).
void *peer_build_ipc_stats_msg(uint16_t type, uint16_t subtype, uint32_t len, uint32_t, const struct pfestat_mask *mask)
{
	void *body = peer_build_ipc(nullptr, type, subtype, len);
	struct peer_relay_prefix *pre = peer_relay_prefix_of(body);
	if (pre == nullptr)
		return body;
	pre->kind = PEER_RELAY_FILTER_MEMBERS;
	for (uint32_t i = 0; mask != nullptr && pfe_listeners != nullptr && i < mask->nbits && i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (!pfestat_mask_test(mask, i) || p == nullptr || !if_pfe_state_active(p) || peer_is_relayg(p))
			continue;
		int bit = peer_relayg_member_cp_ack_bit(p);
		if (bit >= 0)
			pre->u.members[bit >> 3] |= (uint8_t)(1u << (bit & 7));
	}
	return body;
}
