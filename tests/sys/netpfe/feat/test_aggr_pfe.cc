// The aggregator cards' statistics: the query table's slots, the card's
// replies (checked against the slot and sequence they name) and the answer
// to the asking socket, for one card and for every listed card.
#include "sys/net/if/if.h"
#include "sys/netpfe/feat/aggr_pfe.h"
#include "sys/netpfe/feat/aggr_pfe_wire.h"
#include "sys/netrtsock/aggr/rtsock_aggr.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

void close_socket(struct socket *so)
{
	mtx_lock(&Giant);
	soclose(so);
	mtx_unlock(&Giant);
}

// A non-blocking asker: its query never waits.
struct socket *asker(bool nbio = true)
{
	struct socket *so = kt_rts_socket();
	if (nbio)
		so->so_state |= SS_NBIO;
	return so;
}

uint8_t *request(uint8_t op, uint32_t seq)
{
	auto *r = static_cast<uint8_t *>(malloc(AGGR_STATS_LEN, M_AGGREGATOR, M_WAITOK | M_ZERO));
	r[RTS_HDR_VERSION] = AGGR_STATS_VERSION;
	r[RTS_HDR_TYPE] = RTS_TYPE_AGGR_STATS;
	r[RTS_HDR_OP] = op;
	le32enc(r + RTS_HDR_LEN, AGGR_STATS_LEN);
	le32enc(r + RTS_HDR_SEQ, seq);
	return r;
}

// A card's reply as the dispatcher hands it: host-order header, body in
// network order.
struct reply_msg {
	uint8_t b[sizeof(struct pfe_ipc_hdr) + AGGR_PFE_REPLY_LEN] = {};
	reply_msg(uint32_t slot, uint32_t seq, const char *pic, uint64_t first, uint8_t status = 0)
	{
		auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(b);
		h->type = AGGR_PFE_MSG_TYPE;
		h->subtype = AGGR_PFE_STATS_REPLY;
		h->length = AGGR_PFE_REPLY_LEN;
		h->status = status;
		uint8_t *body = b + sizeof(struct pfe_ipc_hdr);
		be64enc(body, first);
		be32enc(body + AGGR_PFE_REPLY_SLOT, slot);
		be32enc(body + AGGR_PFE_REPLY_SEQ, seq);
		strlcpy(reinterpret_cast<char *>(body + AGGR_PFE_REPLY_INST), "inst-a", 256);
		strlcpy(reinterpret_cast<char *>(body + AGGR_PFE_REPLY_PIC), pic, AGGR_PFE_REPLY_PIC_LEN);
	}
};

// Slot i taken by hand, as a query leaves it while its asker waits.
struct aggr_query *take(uint32_t i, struct socket *so, uint32_t seq, uint16_t sent)
{
	struct aggr_query *q = &aggr_queries[i];
	*q = {};
	q->in_use = 1;
	q->so = so;
	q->seq = (uint16_t)seq;
	q->req = request(RTM_GET, seq);
	q->reqlen = AGGR_STATS_LEN;
	q->sent = sent;
	q->start_ticks = ticks;
	return q;
}

} // namespace

KTEST(AggrPfe, RepliesAnswerTheAskerOnceEveryCardHasReplied)
{
	struct socket *so = asker();
	// A first query makes the table; without a card to ask it is refused.
	KT_ASSERT_EQ(aggr_inst_stats_query_proc_pfe(nullptr, so, request(RTM_GET, 1), AGGR_STATS_LEN, nullptr), ENOENT);
	KT_ASSERT_TRUE(aggr_queries != nullptr);
	KT_EXPECT_EQ(aggr_queries[aggr_pfe::last_alloced_index].in_use, 0);
	uint8_t b[2048];

	// A reply naming no slot in use, or a slot past the table, is dropped.
	KT_EXPECT_EQ(aggr_pfe_msg_handler(reply_msg(5, 9, "sp-0/0/0", 1).b, 0), ENOENT);
	KT_EXPECT_EQ(aggr_pfe_msg_handler(reply_msg(32, 9, "sp-0/0/0", 1).b, 0), ENOENT);
	take(5, so, 9, 1);
	KT_EXPECT_EQ(aggr_pfe_msg_handler(reply_msg(5, 10, "sp-0/0/0", 1).b, 0), ENOENT);
	// A failed card's reply only logs; the slot stays.
	KT_EXPECT_EQ(aggr_pfe_msg_handler(reply_msg(5, 9, "sp-0/0/0", 1, 3).b, 0), 0);
	KT_EXPECT_EQ(aggr_queries[5].in_use, 1);
	KT_EXPECT_EQ(kt_rts_recv(so, b, sizeof(b)), -1);
	KT_EXPECT_EQ(aggr_pfe_msg_handler(reply_msg(5, 9, "sp-0/0/0", 77).b, 0), 0);
	KT_EXPECT_EQ(aggr_queries[5].in_use, 0);
	int n = kt_rts_recv(so, b, sizeof(b));
	KT_ASSERT_TRUE(n > (int)(AGGR_STATS_LEN + AGGR_STATS_BLOCK));
	KT_EXPECT_EQ(b[RTS_HDR_TYPE], RTS_TYPE_AGGR_STATS);
	KT_EXPECT_EQ(le32dec(b + RTS_HDR_SEQ), 9u);
	// The counters in host order, the names from the block.
	KT_EXPECT_EQ(le64dec(b + n - AGGR_STATS_BLOCK), 77u);
	KT_EXPECT_EQ(strcmp(reinterpret_cast<char *>(b + AGGR_STATS_LEN), "inst-a"), 0);
	KT_EXPECT_EQ(strcmp(reinterpret_cast<char *>(b + AGGR_STATS_LEN + 8), "sp-0/0/0"), 0);

	// Every card: the answer goes after the third reply, once.
	struct aggr_query *q = take(7, so, 12, 3);
	q->pics = static_cast<struct aggr_pic_entry *>(malloc(3 * sizeof(struct aggr_pic_entry), M_AGGREGATOR_PFE,
	    M_WAITOK | M_ZERO));
	q->npics = 3;
	const char *pics[] = { "sp-0/0/0", "sp-0/1/0", "sp-1/0/0" };
	for (int i = 0; i < 3; i++) {
		strlcpy(q->pics[i].name, pics[i], sizeof(q->pics[i].name));
		q->pics[i].reply = static_cast<uint8_t *>(malloc(AGGR_PFE_REPLY_LEN, M_AGGREGATOR_PFE, M_WAITOK | M_ZERO));
	}
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(aggr_pfe_msg_handler(reply_msg(7, 12, pics[i], 100 + i).b, 0), 0);
		KT_EXPECT_EQ(kt_rts_records(so), i == 2 ? 1 : 0);
	}
	KT_EXPECT_EQ(aggr_queries[7].in_use, 0);
	n = kt_rts_recv(so, b, sizeof(b));
	KT_ASSERT_TRUE(n > (int)AGGR_STATS_BLOCK);
	KT_EXPECT_EQ(le64dec(b + n - AGGR_STATS_BLOCK), 102u);

	// A request that is no get is not sent to a card.
	KT_EXPECT_EQ(send_pfe_aggr_stats_query_msg(request(RTM_GETNEXT, 1), ifd_find(".local.", 7), 0, 1), EINVAL);
	KT_EXPECT_EQ(send_pfe_aggr_stats_query_msg(request(RTM_GET, 1), nullptr, 0, 1), ENOENT);
	close_socket(so);
}

KTEST(AggrPfe, ThirtyThreeQueriesFindNoSlotAndOldOnesAreReclaimed)
{
	struct socket *so = asker();
	KT_ASSERT_EQ(aggr_inst_stats_query_proc_pfe(nullptr, so, request(RTM_GET, 1), AGGR_STATS_LEN, nullptr), ENOENT);
	for (uint32_t i = 0; i < AGGR_NQUERIES; i++)
		take(i, so, i, 1);
	KT_EXPECT_EQ(aggr_inst_stats_query_proc_pfe(nullptr, so, request(RTM_GET, 40), AGGR_STATS_LEN, nullptr), ENOMEM);
	// One older than 400 ticks is reclaimed and taken (and, without a card,
	// given up at once).
	aggr_queries[3].start_ticks = ticks - 401;
	KT_EXPECT_EQ(aggr_inst_stats_query_proc_pfe(nullptr, so, request(RTM_GET, 41), AGGR_STATS_LEN, nullptr), ENOENT);
	KT_EXPECT_EQ(aggr_queries[3].in_use, 0);
	KT_EXPECT_EQ(aggr_pfe::last_alloced_index, 3u);
	for (uint32_t i = 0; i < AGGR_NQUERIES; i++)
		aggr_query_free(i);
	KT_EXPECT_EQ(malloc_type_inuse(M_AGGREGATOR_PFE), (uint64_t)sizeof(struct aggr_query) * AGGR_NQUERIES);
	close_socket(so);
}
