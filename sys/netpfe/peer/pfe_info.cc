// The information block of one forwarding engine for daemons, and the
// daemon's order to take an engine offline.
#include "sys/netpfe/peer/pfe_dwn_map.h"
#include "sys/netpfe/peer/peer_fill.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/pfe_stats.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/netrtsock/cfg/rtsock_pfeinfo_wire.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr int PFE_CLOSE_OFFLINE = 16;
// fill casts the caller's byte block to the record, so a size mismatch has to stop the build
// rather than write past the block.
static_assert(PFEINFO_BLOCK == sizeof(struct pfe_peer_info_rec));

void fill(struct pfe_peer_t *p, uint8_t *b)
{
	pfe_peer_info_record(p, reinterpret_cast<struct pfe_peer_info_rec *>(b));
}

} // namespace

int pfeinfo_request(uint8_t op, uint8_t type, uint8_t index, uint16_t selector, uint8_t *block)
{
	struct pfe_get_list list;
	// An operation other than next is passed as 4, which makes pfe_get look at exactly this type
	// and index. No selection flags are given, so a peer in any non-zero attach state qualifies.
	int n = pfe_get(op == PFE_GET_OP_NEXT ? PFE_GET_OP_NEXT : 4, type, index, VKS_GLOBAL, 0, &list);
	if (n == 0)
		return ENOENT;
	if (n > 1) {
		log(LOG_ERR, "%s: pfe_get returned %d matches, op %d: expected one match\n", "pfeinfo_request", n, op);
		return EINVAL;
	}
	(void)selector;
	fill(list.peers[0], block);
	return 0;
}

int pfe_peer_offline(uint8_t type, uint8_t index)
{
	struct pfe_peer_t *p = pfe_peer_lookup_vks_any(type, index);
	if (p == nullptr)
		return ENOENT;
	log(LOG_INFO, "Peer (type %d, idx %d) is being offlined\n", (int)p->pfe_type, (int)p->pfe_index);
	// Stored before the close is marked, so the reason is already in place when closing begins.
	p->pfe_close_reason = PFE_CLOSE_OFFLINE;
	pfe_peer_mark_close(p);
	return 0;
}
