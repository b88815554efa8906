// The information block of one forwarding engine for daemons, and the
// daemon's order to take an engine offline.
#include "sys/netpfe/peer/pfe_dwn_map.h"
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

template <typename T> void put(uint8_t *b, uint32_t at, T v) { memcpy(b + at, &v, sizeof(v)); }

void fill(struct pfe_peer_t *p, uint16_t selector, uint8_t *b)
{
	bzero(b, PFEINFO_BLOCK);
	put<uint32_t>(b, PFEINFO_TYPE, p->pfe_type);
	put<uint32_t>(b, PFEINFO_INDEX, p->pfe_index);
	put<uint32_t>(b, PFEINFO_CLASS, p->pfe_class);
	put<uint32_t>(b, PFEINFO_STATE, p->pfe_mgmt_state);
	put<uint32_t>(b, PFEINFO_ATTACH, p->pfe_attach_state);
	put<uint32_t>(b, PFEINFO_SLOT, p->pfe_slot);
	put<uint32_t>(b, PFEINFO_ADDR, p->pfe_mgmt_addr);
	put<uint32_t>(b, PFEINFO_VKS, p->pfe_vksid);
	const uint32_t counts[4] = { p->pfe_attach_count, p->pfe_detach_count, p->pfe_down_count, p->pfe_resync_count };
	memcpy(b + PFEINFO_COUNTS, counts, sizeof(counts));
	put<uint32_t>(b, PFEINFO_CLOSE, (uint32_t)p->pfe_close_reason);
	const char *name = pfe_peer_type_name(p);
	if (name != nullptr)
		strlcpy(reinterpret_cast<char *>(b + PFEINFO_NAME), name, 32);
	put<uint16_t>(b, PFEINFO_WORD, selector);
	// The counters only of an engine that is there to count.
	static_assert(PFEINFO_COUNTERS + sizeof(p->pfe_cnt) <= PFEINFO_BLOCK);
	if (p->pfe_mgmt_state == PFE_MGMT_ONLINE || p->pfe_mgmt_state == PFE_MGMT_RESYNC)
		memcpy(b + PFEINFO_COUNTERS, &p->pfe_cnt, sizeof(p->pfe_cnt));
}

} // namespace

int pfeinfo_request(uint8_t op, uint8_t type, uint8_t index, uint16_t selector, uint8_t *block)
{
	struct pfe_get_list list;
	int n = pfe_get(op == PFE_GET_OP_NEXT ? PFE_GET_OP_NEXT : 4, type, index, VKS_GLOBAL, 0, &list);
	if (n == 0)
		return ENOENT;
	if (n > 1) {
		log(LOG_ERR, "%s: pfe_get returned %d matches, op %d: expected one match\n", "pfeinfo_request", n, op);
		return EINVAL;
	}
	fill(list.peers[0], selector, block);
	return 0;
}

int pfe_peer_offline(uint8_t type, uint8_t index)
{
	struct pfe_peer_t *p = pfe_peer_lookup_vks_any(type, index);
	if (p == nullptr)
		return ENOENT;
	log(LOG_INFO, "Peer (type %d, idx %d) is being offlined\n", (int)p->pfe_type, (int)p->pfe_index);
	p->pfe_close_reason = PFE_CLOSE_OFFLINE;
	pfe_peer_mark_close(p);
	return 0;
}
