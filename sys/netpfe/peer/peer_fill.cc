// What the routing socket reads of one peer: its identity and counters in
// the information record, its statistics blocks, and the TNP address of
// the engines reached through a line-card chassis.
#include "sys/netpfe/peer/peer_fill.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/pfe_stats.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"

#include <cstddef>

// Copies a peer's state into a fixed-layout record and into caller-sized statistics buffers, and
// works out the TNP address of an engine behind a line-card chassis. pfe_peer_info_record clears
// the record and writes the identity first, then adds the counters when the attach state is 1, so
// the counter step can leave absent items alone. The statistics fills share copy_block, which
// turns a missing store into zeros. The address lookup reads the layout set here: with no hook,
// 128 slots over 8 chassis give 16 engines each.
struct pfe_peer_lcc_layout pfe_peer_lcc_layout = { nullptr, 128, 8, 0 };

// These pin the record's layout, so a changed field or type size breaks the build instead of
// shifting what follows. The figures chain: conn at 108204 plus 24 words gives conn_block at
// 108300, and 220 bytes plus 4 of padding give marker_refused at 108524.
static_assert(offsetof(struct pfe_peer_info_rec, rcv) == 8);
static_assert(offsetof(struct pfe_peer_info_rec, attach_state) == 3864);
static_assert(offsetof(struct pfe_peer_info_rec, mgmt_addr) == 3892);
static_assert(offsetof(struct pfe_peer_info_rec, sndbuf) == 3896);
static_assert(offsetof(struct pfe_peer_info_rec, vksid) == 3898);
static_assert(offsetof(struct pfe_peer_info_rec, counts) == 3900);
static_assert(offsetof(struct pfe_peer_info_rec, ipc) == 3932);
static_assert(offsetof(struct pfe_peer_info_rec, conn) == 108204);
static_assert(offsetof(struct pfe_peer_info_rec, conn_block) == 108300);
static_assert(offsetof(struct pfe_peer_info_rec, marker_refused) == 108524);
static_assert(sizeof(struct pfe_peer_info_rec) == PFE_PEER_INFO_REC_LEN);

void pfe_peer_fill_info(const struct pfe_peer_t *peer, struct pfe_peer_info_rec *rec)
{
	// Also clears the padding and counts[2] and counts[4] to counts[7], which nothing below sets.
	bzero(rec, sizeof(*rec));
	rec->index = (uint16_t)peer->pfe_index;
	rec->type = (uint16_t)peer->pfe_type;
	rec->attach_state = peer->pfe_attach_state;
	rec->event_time = peer->pfe_event_time;
	rec->connect_time = peer->pfe_connect_time;
	rec->data1 = peer->pfe_peer_data1;
	rec->data2 = peer->pfe_peer_data2;
	rec->detach_count = peer->pfe_detach_count;
	rec->mgmt_addr = peer->pfe_mgmt_addr;
	rec->vksid = peer->pfe_vksid;
	rec->counts[0] = peer->pfe_attach_count;
	rec->counts[1] = peer->pfe_down_count;
	rec->counts[3] = peer->pfe_resync_count;
}

// Expects a record already cleared by pfe_peer_fill_info: sndbuf and the rows of message types
// without statistics are skipped here, not zeroed.
void pfe_peer_fill_counters(const struct pfe_peer_t *peer, struct pfe_peer_info_rec *rec)
{
	memcpy(&rec->rcv, &peer->pfe_rcv, sizeof(rec->rcv));
	rec->mgmt_state = peer->pfe_mgmt_state;
	// Storage, not data: what the peer's backlog costs in buffers.
	if (peer->pfe_mgmt_state == PFE_MGMT_ONLINE && peer->pfe_so != nullptr)
		rec->sndbuf = (uint8_t)peer->pfe_so->so_snd.sb_mbcnt;
	for (uint32_t t = 0; t < PFE_IPC_NTYPES; t++)
		if (peer->pfe_ipc_stats[t] != nullptr)
			memcpy(rec->ipc[t], peer->pfe_ipc_stats[t], sizeof(rec->ipc[t]));

	const struct pfe_peer_counters &c = peer->pfe_cnt;
	// proxy_passes has to stay the first field: the head is copied from it, the tail from an
	// offset counted from the structure's start.
	const uint32_t *w = &c.proxy_passes;
	// The first five words, then the send counters and the first delivery
	// counters, in record order; the rest of the record goes in the block.
	constexpr size_t split = offsetof(struct pfe_peer_counters, delivered[1][1]);
	// 21 words fill conn[0] to conn[20]; the last three are set by hand below. A counter added
	// before the split trips the assertion.
	constexpr uint32_t head = split / sizeof(uint32_t);
	static_assert(head == 21);
	memcpy(rec->conn, w, head * sizeof(uint32_t));
	rec->conn[21] = 0;   // the 16-bit counter before the allocation failures: none here
	rec->conn[22] = peer->pfe_ipc_stats_nomem;
	rec->conn[23] = peer->pfe_rx_errors;
	constexpr size_t rest = sizeof(c) - split;
	static_assert(rest <= sizeof(rec->conn_block));
	memcpy(rec->conn_block, reinterpret_cast<const uint8_t *>(&c) + split, rest);
	rec->marker_refused = peer->pfe_marker_refused;
}

int pfe_peer_info_record(const struct pfe_peer_t *peer, struct pfe_peer_info_rec *rec)
{
	if (peer == nullptr || rec == nullptr)
		return EINVAL;
	pfe_peer_fill_info(peer, rec);
	if (peer->pfe_attach_state == 1)
		pfe_peer_fill_counters(peer, rec);
	return 0;
}

// ---- Statistics blocks ----

namespace {

// Copies at most the block's own size; the rest of the destination is zeroed,
// so a caller asking for more never reads past the store.
void copy_block(const uint8_t *from, uint32_t have, void *to, uint32_t len)
{
	// With len 100 and have 64, 64 bytes are copied and 36 zeroed; with a null source all 100 are
	// zeroed.
	uint32_t n = len < have ? len : have;
	if (from != nullptr)
		memcpy(to, from, n);
	else
		n = 0;
	if (len > n)
		bzero(static_cast<uint8_t *>(to) + n, len - n);
}

const struct pfe_peer_stats_store *store(const struct pfe_peer_t *peer)
{
	return peer != nullptr ? peer->pfe_stats_store : nullptr;
}

} // namespace

// sizeof does not evaluate s->field, so the block's size is known even when s is null.
#define PEER_FILL(name, field)                                                        \
	void name(const struct pfe_peer_t *peer, void *dst, uint32_t len)                 \
	{                                                                                 \
		const struct pfe_peer_stats_store *s = store(peer);                           \
		copy_block(s != nullptr ? s->field : nullptr, sizeof(s->field), dst, len);    \
	}
PEER_FILL(pfe_peer_fill_traffic_stats, traffic)
PEER_FILL(pfe_peer_fill_option_stats, ipopt)
PEER_FILL(pfe_peer_fill_icmp_stats, icmp)
PEER_FILL(pfe_peer_fill_icmp6_stats, icmp6)
PEER_FILL(pfe_peer_fill_tail_drop_queue_stats, tailq)
PEER_FILL(pfe_peer_fill_fabric_stats, fabric)
#undef PEER_FILL

void pfe_peer_fill_multicast_queue_stats(const struct pfe_peer_t *peer, void *dst, uint32_t len, uint32_t queue)
{
	// A queue number out of range takes the same path as a missing store: the caller gets zeros,
	// not an error.
	const struct pfe_peer_stats_store *s = store(peer);
	copy_block(s != nullptr && queue < COS_MAX_QUEUES ? s->mcastq[queue] : nullptr, PFESTATS_QELEM, dst, len);
}

void pfe_peer_fill_cpu_queue_stats(const struct pfe_peer_t *peer, void *dst, uint32_t len, uint32_t queue)
{
	const struct pfe_peer_stats_store *s = store(peer);
	copy_block(s != nullptr && queue < COS_MAX_QUEUES ? s->cpuq[queue] : nullptr, PFESTATS_QELEM, dst, len);
}

// ---- Engines behind a line-card chassis ----

uint32_t pfe_peer_pfe_per_lcc(void)
{
	const struct pfe_peer_lcc_layout &l = pfe_peer_lcc_layout;
	if (l.max_pfe_per_lcc != nullptr)
		return l.max_pfe_per_lcc();
	// The 0 returned when no chassis slots are set is what keeps the lookup below from dividing by
	// it.
	return l.max_lcc_slots != 0 ? l.max_fpc_slots / l.max_lcc_slots : 0;
}

uint32_t pfe_peer_tnp_wire(uint32_t addr)
{
	// With swapping on, 0x01000010 becomes 0x81000010 and travels as 0x10000081.
	return pfe_peer_lcc_layout.tnp_swapped ? __builtin_bswap32(addr | 0x80000000u) : addr;
}

int pfe_peer_get_active_addr_from_proxy(uint32_t type, uint32_t fpc, uint32_t *addr)
{
	uint32_t n = pfe_peer_pfe_per_lcc();
	if (n == 0 || addr == nullptr)
		return ENOENT;
	// With 16 engines per chassis, engine 35 is engine 3 of chassis 2: the peer looked up has
	// index 2, and the address before the wire form is 0x03000013. On failure *addr is left alone.
	struct pfe_peer_t *p = pfe_peer_lookup_vks_any(type, fpc / n);
	if (p == nullptr || !if_pfe_state_ttp_ready(p))
		return ENOENT;
	*addr = pfe_peer_tnp_wire((((fpc % n) + 16) & 0x3f) | (fpc / n + 1) << 24);
	return 0;
}
