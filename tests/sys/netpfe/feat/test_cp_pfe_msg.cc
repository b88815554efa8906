// The collector cards' side of the statistics and events: a daemon's
// statistics requests checked, sent to the card of the device as queries
// and answered on the socket from the card's reply; the query table's 32
// slots; the cards' events to the subscribers of topic 28.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netpfe/feat/cp_pfe.h"
#include "sys/netpfe/feat/cp_pfe_wire.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/mutex.h"
#include "sys/sys/socketvar.h"
#include "tests/sys/netpfe/feat/cp_card.h"
#include "tests/sys/netpfe/pfe_capture.h"
#include "tests/sys/netrtsock/cp/kt_collector.h"

using namespace cptest;
using pfecap::cap;

namespace {

struct pfe_peer_t *card(uint32_t fpc, uint32_t pic)
{
	return cp_card(fpc, pic, false);
}

cp_msg stats_req(uint8_t type, uint8_t op, uint32_t index, const char *name, uint32_t seq = 0x10005)
{
	const uint32_t len = type == RTS_TYPE_CP_STATS ? RTS_CP_STATS_LEN : RTS_CP_FILE_STATS_LEN;
	cp_msg m(type, op, len, RTS_CP_VERSION);
	le32enc(m.b + RTS_HDR_SEQ, seq);
	if (type == RTS_TYPE_CP_STATS) {
		m.as<cp_stats_msg>()->req.ifd_index = index;
		strcpy(m.as<cp_stats_msg>()->ifd_name, name);
	} else {
		m.as<cp_file_stats_msg>()->req.ifd_index = index;
		strcpy(m.as<cp_file_stats_msg>()->ifd_name, name);
	}
	return m;
}

// A card's message of type 25: header in host order, body as given.
uint8_t card_msg[8 + 1024];
const uint8_t *from_card(uint16_t subtype, const void *body, uint16_t len, uint8_t status = 0)
{
	memset(card_msg, 0, sizeof(card_msg));
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(card_msg);
	h->type = CP_IPC_TYPE;
	h->subtype = subtype;
	h->length = len;
	h->status = status;
	memcpy(card_msg + 8, body, len);
	return card_msg;
}

void nonblocking(struct socket *so) { so->so_state |= SS_NBIO; }

} // namespace

KTEST(CpPfeMsg, StatisticsRequestsAreCheckedAndAnswered)
{
	struct socket *so = writer();
	nonblocking(so);
	// without a collector device
	KT_EXPECT_EQ(send(so, stats_req(RTS_TYPE_CP_STATS, RTM_GET, 0, "")), ENOENT);
	add_device(so, "cp-2/1/0", 2, 1);
	add_device(so, "cp-3/0/0", 3, 0);
	const struct ifd_t *first = ifd_find("cp-2/1/0", 8);
	KT_ASSERT_TRUE(first != nullptr);
	struct {
		const char *what;
		cp_msg m;
		int error;
	} refused[] = {
		{ "get-next with an index", stats_req(RTS_TYPE_CP_STATS, RTM_GETNEXT, first->ifd_index, ""), EINVAL },
		{ "index and name", stats_req(RTS_TYPE_CP_STATS, RTM_GET, first->ifd_index, "cp-2/1/0"), EINVAL },
		{ "statistics add", stats_req(RTS_TYPE_CP_STATS, RTM_ADD, 0, ""), EOPNOTSUPP },
		{ "file-statistics get-next", stats_req(RTS_TYPE_CP_FILE_STATS, RTM_GETNEXT, 0, ""), EOPNOTSUPP },
		{ "an unknown device", stats_req(RTS_TYPE_CP_STATS, RTM_GET, 0, "cp-9/9/9"), ENOENT },
		{ "no card answers", stats_req(RTS_TYPE_CP_STATS, RTM_GET, 0, ""), ENOENT },
	};
	for (auto &c : refused)
		if (send(so, c.m) != c.error)
			ktest_fail(__FILE__, __LINE__, "%s: not refused with %d", c.what, c.error);
	KT_EXPECT_EQ(send(so, stats_req(RTS_TYPE_CP_STATS, RTM_GET, 0, "", 0), 100), EMSGSIZE);

	mtx_lock(&Giant);
	struct pfe_peer_t *p9 = card(2, 1);
	mtx_unlock(&Giant);
	// index 0 and no name: the first collector device's card (selector 9);
	// a non-blocking socket has 0 at once
	KT_ASSERT_EQ(send(so, stats_req(RTS_TYPE_CP_STATS, RTM_GET, 0, "")), 0);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].subtype, CP_IPC_QUERY_STATS);
	KT_EXPECT_EQ(cap.m[0].length, sizeof(cp_pfe_stats));
	cp_pfe_stats q;
	memcpy(&q, cap.m[0].body, sizeof(q));
	KT_EXPECT_EQ(be32dec(q.ifd_index), (uint32_t)first->ifd_index);
	KT_EXPECT_EQ(be32dec(q.id), 5u);   // the sequence's low 16 bits
	const uint32_t slot = be32dec(q.slot);
	KT_EXPECT_LT(slot, (uint32_t)CP_NQUERIES);
	// a get-next with no name asks that same first device
	cap.n = 0;
	KT_ASSERT_EQ(send(so, stats_req(RTS_TYPE_CP_STATS, RTM_GETNEXT, 0, "", 0x20006)), 0);
	KT_EXPECT_EQ(cap.n, 1);

	// the card's answer: a 624-byte reply on the socket with the request's
	// op and sequence, the counters in host order
	cp_pfe_stats a = q;
	be64enc(a.counter[3], 0x1122334455667788ull);
	be32enc(a.word[31], 77);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(cp_pfe_msg_handler(from_card(CP_IPC_REPLY_STATS, &a, sizeof(a)), 0), 0);
	// twice: the slot is free again
	KT_EXPECT_EQ(cp_pfe_msg_handler(from_card(CP_IPC_REPLY_STATS, &a, sizeof(a)), 0), ENOENT);
	// a slot index of 32 is out of range
	be32enc(a.slot, CP_NQUERIES);
	KT_EXPECT_EQ(cp_pfe_msg_handler(from_card(CP_IPC_REPLY_STATS, &a, sizeof(a)), 0), ENOENT);
	// shorter than the record: refused
	KT_EXPECT_EQ(cp_pfe_msg_handler(from_card(CP_IPC_REPLY_STATS, &a, 100), 0), EMSGSIZE);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(take(so, msg_buf, sizeof(msg_buf)), (int)RTS_CP_STATS_LEN);
	auto *r = reinterpret_cast<cp_stats_msg *>(msg_buf);
	KT_EXPECT_EQ(r->hdr[RTS_HDR_TYPE], RTS_TYPE_CP_STATS);
	KT_EXPECT_EQ(r->hdr[RTS_HDR_OP], RTM_GET);
	KT_EXPECT_EQ(le32dec(r->hdr + RTS_HDR_SEQ), 0x10005u);
	KT_EXPECT_EQ(le32dec(r->hdr), 0u);
	KT_EXPECT_EQ(le64dec(r->block + 8 * 3), 0x1122334455667788ull);
	KT_EXPECT_EQ(le32dec(r->block + 384 + 4 * 31), 77u);

	// the file statistics query: 192 zero bytes to the card
	cap.n = 0;
	KT_ASSERT_EQ(send(so, stats_req(RTS_TYPE_CP_FILE_STATS, RTM_GET, 0, "cp-2/1/0")), 0);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].subtype, CP_IPC_QUERY_FILE_STATS);
	KT_EXPECT_EQ(cap.m[0].length, sizeof(cp_pfe_file_stats));
	uint8_t zero[sizeof(cp_pfe_file_stats)] = {};
	KT_EXPECT_EQ(memcmp(cap.m[0].body, zero, sizeof(zero)), 0);
	(void)p9;
	clear_all(so);
	soclose(so);
}

KTEST(CpPfeMsg, ThirtyTwoPendingQueriesFillTheTable)
{
	struct socket *so = writer();
	nonblocking(so);
	add_device(so, "cp-2/1/0", 2, 1);
	mtx_lock(&Giant);
	(void)card(2, 1);
	mtx_unlock(&Giant);
	int sent = 0;
	for (int i = 0; i < CP_NQUERIES; i++)
		sent += send(so, stats_req(RTS_TYPE_CP_STATS, RTM_GET, 0, "", (uint32_t)i)) == 0;
	KT_EXPECT_EQ(sent, CP_NQUERIES);
	cap.n = 0;
	KT_EXPECT_EQ(send(so, stats_req(RTS_TYPE_CP_STATS, RTM_GET, 0, "", 99)), ENOMEM);
	KT_EXPECT_EQ(cap.n, 0);
	// the socket goes: its pending queries with it
	soclose(so);
	int used = 0;
	for (int i = 0; i < CP_NQUERIES; i++)
		used += cp_queries[i].in_use;
	KT_EXPECT_EQ(used, 0);
}

KTEST(CpPfeMsg, CardEventsReachTheSubscribers)
{
	struct socket *so = writer();
	struct socket *sub = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 1ull << RTS_TOPIC_CP_PIC), 0);
	drain(sub);
	uint8_t w[24] = {};
	for (int i = 0; i < 5; i++)
		be32enc(w + 4 * i, (uint32_t)(i + 1));
	w[20] = 6;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(cp_pfe_msg_handler(from_card(CP_IPC_OVLOAD, w, sizeof(w)), 0), 0);
	KT_EXPECT_EQ(cp_pfe_msg_handler(from_card(CP_IPC_MEM_OVLOAD, w, sizeof(w)), 0), 0);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(take(sub, msg_buf, sizeof(msg_buf)), (int)sizeof(cp_ovload_msg));
	auto *o = reinterpret_cast<cp_ovload_msg *>(msg_buf);
	KT_EXPECT_EQ(o->hdr[RTS_HDR_TYPE], RTS_TYPE_CP_OVLOAD);
	KT_EXPECT_EQ(o->w[0], 2u);
	KT_EXPECT_EQ(o->w[1], 1u);
	KT_EXPECT_EQ(o->w[4], 5u);
	KT_EXPECT_EQ(o->b5, 6u);
	KT_ASSERT_EQ(take(sub, msg_buf, sizeof(msg_buf)), (int)sizeof(cp_ovload_msg));
	KT_EXPECT_EQ(o->hdr[RTS_HDR_TYPE], RTS_TYPE_CP_MEM_OVLOAD);
	KT_EXPECT_EQ(o->w[0], 1u);
	KT_EXPECT_EQ(o->w[1], 2u);

	// a destination name that fills its field arrives cut to 255 and a NUL
	cp_dst_unavail_event e = {};
	be32enc(reinterpret_cast<uint8_t *>(&e.w0), 7);
	be32enc(reinterpret_cast<uint8_t *>(&e.w1), 8);
	e.w2 = 0x09000000;
	e.b3 = 3;
	memset(e.name, 'n', sizeof(e.name));
	mtx_lock(&Giant);
	KT_EXPECT_EQ(cp_pfe_msg_handler(from_card(CP_IPC_DST_UNAVAIL, &e, sizeof(e)), 0), 0);
	KT_EXPECT_EQ(cp_pfe_msg_handler(from_card(CP_IPC_DST_UNAVAIL, &e, 12), 0), EMSGSIZE);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(take(sub, msg_buf, sizeof(msg_buf)), (int)sizeof(cp_dst_unavail_msg));
	auto *d = reinterpret_cast<cp_dst_unavail_msg *>(msg_buf);
	KT_EXPECT_EQ(d->w0, 7u);
	KT_EXPECT_EQ(d->w1, 8u);
	KT_EXPECT_EQ(d->w2, 0x09000000u);   // as the card sent it
	KT_EXPECT_EQ(strlen(d->name), CP_TEXT_LEN - 1);
	KT_EXPECT_EQ(d->b3, 3);

	// the end of the file statistics: a file-statistics message with the
	// card's third word at 68 and 1 at 72
	uint8_t end[12] = {};
	be32enc(end + 8, 42);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(cp_pfe_msg_handler(from_card(CP_IPC_FILE_STATS_END, end, sizeof(end)), 0), 0);
	// a failure report and an unknown subtype
	KT_EXPECT_EQ(cp_pfe_msg_handler(from_card(CP_IPC_MARKER, end, 4, 5), 0), 0);
	KT_EXPECT_EQ(cp_pfe_msg_handler(from_card(40, end, 4), 0), EOPNOTSUPP);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(take(sub, msg_buf, sizeof(msg_buf)), (int)RTS_CP_FILE_STATS_LEN);
	KT_EXPECT_EQ(le32dec(msg_buf + 32 + CP_PFE_FSTATS_END_A), 42u);
	KT_EXPECT_EQ(le32dec(msg_buf + 32 + CP_PFE_FSTATS_END_B), 1u);
	KT_EXPECT_LT(take(sub, msg_buf, sizeof(msg_buf)), 0);
	soclose(sub);
	soclose(so);
}

// A blocking asker whose card never answers: ETIMEDOUT, its slot free; a
// query older than a second is reclaimed by the next one.
KTEST(CpPfeMsg, UnansweredQueriesTimeOutAndAreReclaimed)
{
	struct socket *so = writer();
	add_device(so, "cp-2/1/0", 2, 1);
	mtx_lock(&Giant);
	(void)card(2, 1);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(send(so, stats_req(RTS_TYPE_CP_STATS, RTM_GET, 0, "", 1)), ETIMEDOUT);
	int used = 0;
	for (int i = 0; i < CP_NQUERIES; i++)
		used += cp_queries[i].in_use;
	KT_EXPECT_EQ(used, 0);

	// all 32 slots taken by a non-blocking asker; one made old is taken
	// over by the next query
	struct socket *nb = kt_rts_socket();
	nonblocking(nb);
	for (int i = 0; i < CP_NQUERIES; i++)
		KT_ASSERT_EQ(send(nb, stats_req(RTS_TYPE_CP_STATS, RTM_GET, 0, "", (uint32_t)(10 + i))), 0);
	KT_EXPECT_EQ(send(nb, stats_req(RTS_TYPE_CP_STATS, RTM_GET, 0, "", 98)), ENOMEM);
	const int old = 17;
	KT_ASSERT_EQ(cp_queries[old].in_use, 1);
	cp_queries[old].stamp -= 2 * hz;
	KT_EXPECT_EQ(send(nb, stats_req(RTS_TYPE_CP_STATS, RTM_GET, 0, "", 99)), 0);
	KT_EXPECT_EQ(cp_queries[old].id, 99);
	soclose(nb);
	clear_all(so);
	soclose(so);
}
