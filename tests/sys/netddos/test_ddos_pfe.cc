// The engines' DDoS statistics and violation messages: records merged FPC
// by FPC (differences within one engine instance, whole counters once for a
// new one, stale sequences refused), violations raised and ended, and
// messages whose records would lie past their received length refused.
#include "sys/netddos/ddos.h"
#include "sys/netddos/ddos_wire.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include <initializer_list>

namespace {

constexpr uint16_t ICMP = 0x0900;

struct rec {
	uint32_t instance, seq;
	uint64_t received, dropped;
	uint32_t viol_count, state;
};

// One message of subtype st in a buffer of exactly its length (claimed:
// the head's count, else the records given).
int deliver(uint16_t st, std::initializer_list<rec> recs, int claimed = -1, uint8_t status = 0)
{
	const uint32_t body = (uint32_t)(sizeof(ddos_stats_head) + recs.size() * sizeof(ddos_stats_record));
	auto *msg = (uint8_t *)malloc(PFE_IPC_HDR_LEN + body, M_TEMP, M_WAITOK | M_ZERO);
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
	h->type = DDOS_PFE_MSG_TYPE;
	h->subtype = st;
	h->length = (uint16_t)body;
	h->status = status;
	auto *head = reinterpret_cast<ddos_stats_head *>(msg + PFE_IPC_HDR_LEN);
	be16enc(head->count, (uint16_t)(claimed >= 0 ? claimed : (int)recs.size()));
	head->no_request = 1;
	auto *w = reinterpret_cast<ddos_stats_record *>(head + 1);
	for (const rec &r : recs) {
		be32enc(w->instance, r.instance);
		be32enc(w->seq, r.seq);
		be16enc(w->proto_id, ICMP);
		be64enc(w->received, r.received);
		be64enc(w->dropped, r.dropped);
		be32enc(w->viol_count, r.viol_count);
		be32enc(w->state, r.state);
		be32enc(w->viol_start, 100);
		be32enc(w->viol_last, 101);
		w++;
	}
	int error = rt_pfe_ddos_msg_handler(msg, 0);
	free(msg, M_TEMP);
	return error;
}

} // namespace

KTEST(DdosPfe, RecordsMergeByInstanceAndSequence)
{
	ddos_protocol_state *s = ddos_get_protocol_state(ICMP);
	KT_EXPECT_EQ(deliver(DDOS_PFE_GET_STATS, { { 7, 1, 100, 10, 0, 0 } }), 0);
	KT_EXPECT_EQ(s->dps_sys_received, 100u);
	KT_EXPECT_EQ(s->dps_sys_dropped, 10u);
	KT_EXPECT_EQ(ddos_global_states->dgs_fpc[0] & DDOS_GS_FPC_HAS_STATS, DDOS_GS_FPC_HAS_STATS);
	// The same instance: the differences; the same sequence is taken too.
	KT_EXPECT_EQ(deliver(DDOS_PFE_GET_STATS, { { 7, 2, 150, 12, 0, 0 } }), 0);
	KT_EXPECT_EQ(deliver(DDOS_PFE_GET_STATS, { { 7, 2, 150, 12, 0, 0 } }), 0);
	KT_EXPECT_EQ(s->dps_sys_received, 150u);
	KT_EXPECT_EQ(s->dps_sys_dropped, 12u);
	// A sequence gone back is stale.
	const uint32_t stale = ddos_global_states->dgs_stale_replies;
	KT_EXPECT_EQ(deliver(DDOS_PFE_GET_STATS, { { 7, 1, 999, 99, 0, 0 } }), 0);
	KT_EXPECT_EQ(ddos_global_states->dgs_stale_replies, stale + 1);
	KT_EXPECT_EQ(s->dps_sys_received, 150u);
	// The engine restarted (a new instance): its counters whole, once.
	KT_EXPECT_EQ(deliver(DDOS_PFE_GET_STATS, { { 8, 1, 40, 4, 0, 0 } }), 0);
	KT_EXPECT_EQ(s->dps_sys_received, 190u);
	KT_EXPECT_EQ(s->dps_sys_dropped, 16u);
	KT_EXPECT_EQ(deliver(DDOS_PFE_GET_STATS, { { 8, 2, 41, 4, 0, 0 } }), 0);
	KT_EXPECT_EQ(s->dps_sys_received, 191u);
}

KTEST(DdosPfe, ViolationsStartAndEndOnAnFpc)
{
	ddos_protocol_state *s = ddos_get_protocol_state(ICMP);
	KT_EXPECT_EQ(deliver(DDOS_PFE_VIOLATION_SET, { { 3, 1, 10, 5, 1, DDOS_ST_VIOLATING } }), 0);
	KT_EXPECT_EQ(s->dps_sys_viol_instances, 1);
	KT_EXPECT_EQ(s->dps_sys_viol_first, 1);
	KT_EXPECT_TRUE(s->dps_sys_state & DDOS_ST_VIOLATING);
	KT_EXPECT_EQ(s->dps_sys_viol_count, 1u);
	KT_EXPECT_EQ(s->dps_fpc_stats[0].dfs_state & 0x7u, 0x7u);
	// Still in violation: nothing new.
	KT_EXPECT_EQ(deliver(DDOS_PFE_VIOLATION_SET, { { 3, 2, 20, 9, 1, DDOS_ST_VIOLATING } }), 0);
	KT_EXPECT_EQ(s->dps_sys_viol_instances, 1);
	KT_EXPECT_EQ(deliver(DDOS_PFE_VIOLATION_CLEAR, { { 3, 3, 20, 9, 1, 0 } }), 0);
	KT_EXPECT_EQ(s->dps_sys_viol_instances, 0);
	KT_EXPECT_FALSE(s->dps_sys_state & DDOS_ST_VIOLATING);
	// A later start is not a first.
	KT_EXPECT_EQ(deliver(DDOS_PFE_VIOLATION_SET, { { 3, 4, 30, 12, 2, DDOS_ST_VIOLATING } }), 0);
	KT_EXPECT_EQ(s->dps_sys_viol_first, 1);
	KT_EXPECT_EQ(s->dps_sys_viol_count, 2u);
}

// A head that claims more records than the message holds is refused whole:
// nothing past the received bytes is read, nothing merged.
KTEST(DdosPfe, RecordsPastTheReceivedLengthAreRefused)
{
	ddos_protocol_state *s = ddos_get_protocol_state(ICMP);
	KT_EXPECT_EQ(deliver(DDOS_PFE_GET_STATS, { { 7, 1, 100, 10, 0, 0 } }, 2), EMSGSIZE);
	KT_EXPECT_EQ(deliver(DDOS_PFE_VIOLATION_SET, {}, 1), EMSGSIZE);
	KT_EXPECT_EQ(s->dps_sys_received, 0u);
	KT_EXPECT_EQ(s->dps_sys_viol_instances, 0);
	// A failed operation is only logged; another type is not ours.
	KT_EXPECT_EQ(deliver(DDOS_PFE_GET_STATS, { { 7, 1, 100, 10, 0, 0 } }, -1, 5), 0);
	KT_EXPECT_EQ(s->dps_sys_received, 0u);
	KT_EXPECT_EQ(deliver(9, {}), 0);
}
