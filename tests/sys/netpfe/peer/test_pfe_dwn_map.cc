// Down-map probes: a daemon's probe reaches its engine with its fields in
// network order; one probe per engine at a time; the reply, the time-out
// and the engine leaving each answer it exactly once (a malformed reply
// answers nothing); a closing socket takes its probes along unanswered;
// engines are found by address and by walking on.
#include "sys/netpfe/peer/pfe_dwn_map.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/cfg/rtsock_dwnmap_wire.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/ifm_wait.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

using namespace pfet;

namespace {

struct answers {
	int n;
	uint32_t value;
	int status;
	uint32_t len;
	uint8_t body[64];
} ans;

void record_answer(uint32_t value, struct routecb *, int status, const uint8_t *body, uint32_t len)
{
	ans.n++;
	ans.value = value;
	ans.status = status;
	ans.len = len;
	bzero(ans.body, sizeof(ans.body));
	if (body != nullptr)
		memcpy(ans.body, body, len < sizeof(ans.body) ? len : sizeof(ans.body));
}

// A probe with two entries; host-order fields.
uint32_t probe(uint8_t *p)
{
	bzero(p, 72);
	uint32_t w = 0x11223344;
	uint16_t h = 0x5566;
	memcpy(p + 36, &w, 4);
	memcpy(p + 40, &h, 2);
	p[47] = 2;
	uint32_t e0 = 0xa1b2c3d4;
	memcpy(p + 56, &e0, 4);
	p[60] = 0x77;   // not converted
	return 72;
}

int send_reply(fe &f, const uint8_t *body, uint32_t len, uint8_t status)
{
	uint8_t out[128];
	return f.send_raw(out, frame(out, NH_MSG_PROBE, body, len, 1, PFE_MSG_TYPE_NHDB, status));
}

bool answered(int n, int ticks = 1000)
{
	for (int t = 0; t < ticks && ans.n < n; t++)
		run(1);
	return ans.n >= n;
}

// Engine 0 up, its probes answered into `ans`; its record or null.
struct pfe_peer_t *engine_answering(fe &f)
{
	if (!listen() || !bring_up(f, 0))
		return nullptr;
	bzero(&ans, sizeof(ans));
	pfe_dwn_map_answer = record_answer;
	return peer_of(FPC, 0);
}

void takes_probes(struct pfe_peer_t *peer)
{
	mtx_lock(&Giant);
	peer->pfe_rcv.pfe_rcv_modes[PFE_MSG_TYPE_NHDB][NH_MSG_PROBE] = 4;
	mtx_unlock(&Giant);
}

int request(struct pfe_peer_t *peer, const uint8_t *p, uint32_t len, uint32_t value)
{
	mtx_lock(&Giant);
	int e = pfe_dwn_map_request(peer, p, len, value);
	mtx_unlock(&Giant);
	return e;
}

} // namespace

KTEST(PfeDwnMap, ProbeLivesUntilItsReplyTimeOutOrEngine)
{
	fe f;
	struct pfe_peer_t *peer = engine_answering(f);
	KT_ASSERT_TRUE(peer != nullptr);
	// Only the time-out case below is left to the clock.
	pfe_dwn_map_reply_timeout = 3600;
	uint8_t p[72];
	uint32_t len = probe(p);

	// Refusals before anything is sent.
	KT_EXPECT_EQ(request(nullptr, p, len, 1), EHOSTUNREACH);
	KT_EXPECT_EQ(request(peer, p, 40, 1), ENOBUFS);
	p[47] = 3;
	KT_EXPECT_EQ(request(peer, p, len, 1), EINVAL);   // three entries, room for two
	p[47] = 2;
	KT_EXPECT_EQ(request(peer, p, len, 1), EOPNOTSUPP);   // the engine takes no probes
	takes_probes(peer);

	uint32_t id = pfe_dwn_next_request_id;
	int from = f.ngot;
	KT_ASSERT_EQ(request(peer, p, len, 77), 0);
	KT_EXPECT_EQ(request(peer, p, len, 78), EBUSY);
	int k = ifm_wait(f, NH_MSG_PROBE, 0, from, PFE_MSG_TYPE_NHDB);
	KT_ASSERT_TRUE(k >= 0);
	KT_EXPECT_EQ(f.got[k].length, 72);
	KT_EXPECT_EQ(be32dec(f.got[k].body + 32), id);
	KT_EXPECT_EQ(be32dec(f.got[k].body + 36), 0x11223344u);
	KT_EXPECT_EQ(be16dec(f.got[k].body + 40), 0x5566);
	KT_EXPECT_EQ(be32dec(f.got[k].body + 56), 0xa1b2c3d4u);
	KT_EXPECT_EQ(f.got[k].body[60], 0x77);

	// A reply counting more words than it carries answers nothing.
	uint8_t r[20] = {};
	be32enc(r, id);
	be16enc(r + 4, 5);
	r[8] = 2;
	KT_ASSERT_EQ(send_reply(f, r, sizeof(r), 0), 0);
	run(20);
	KT_EXPECT_EQ(ans.n, 0);
	KT_EXPECT_EQ(pfe_dwn_map_pending_count(), 1u);
	// The good reply: one entry of two words, in host order.
	be16enc(r + 4, 1);
	be32enc(r + 12, 0xdeadbeef);
	be32enc(r + 16, 42);
	KT_ASSERT_EQ(send_reply(f, r, sizeof(r), 0), 0);
	KT_ASSERT_TRUE(answered(1));
	KT_EXPECT_EQ(ans.value, 77u);
	KT_EXPECT_EQ(ans.status, 0);
	KT_EXPECT_EQ(ans.len, 20u);
	uint32_t w;
	memcpy(&w, ans.body + 12, 4);
	KT_EXPECT_EQ(w, 0xdeadbeefu);
	KT_EXPECT_EQ(pfe_dwn_map_pending_count(), 0u);
	// A second reply to the same probe finds nothing.
	KT_ASSERT_EQ(send_reply(f, r, sizeof(r), 0), 0);
	run(20);
	KT_EXPECT_EQ(ans.n, 1);

	// An error status reaches the daemon mapped.
	id = pfe_dwn_next_request_id;
	KT_ASSERT_EQ(request(peer, p, len, 79), 0);
	be32enc(r, id);
	KT_ASSERT_EQ(send_reply(f, r, 4, 6), 0);
	KT_ASSERT_TRUE(answered(2));
	KT_EXPECT_EQ(ans.status, ENOMEM);
	KT_EXPECT_EQ(ans.len, 0u);

	// No reply: the time-out answers.
	pfe_dwn_map_reply_timeout = 2;
	KT_ASSERT_EQ(request(peer, p, len, 80), 0);
	pfe_dwn_map_reply_timeout = 3600;
	KT_ASSERT_TRUE(answered(3, 20 * hz));
	KT_EXPECT_EQ(ans.value, 80u);
	KT_EXPECT_EQ(ans.status, ETIMEDOUT);

	// The engine leaves: its probe is answered as gone.
	KT_ASSERT_EQ(request(peer, p, len, 81), 0);
	f.disconnect();
	KT_ASSERT_TRUE(answered(4, 20 * hz));
	KT_EXPECT_EQ(ans.value, 81u);
	KT_EXPECT_EQ(ans.status, ENOENT);
	KT_EXPECT_EQ(pfe_dwn_map_pending_count(), 0u);
	run(5 * hz);
	KT_EXPECT_EQ(ans.n, 4);
	pfe_dwn_map_answer = rts_pfe_dwn_map_send_rsp;
	pfe_dwn_map_reply_timeout = 2;
}

KTEST(PfeDwnMap, ClosingSocketTakesItsProbesUnanswered)
{
	fe f;
	struct pfe_peer_t *peer = engine_answering(f);
	KT_ASSERT_TRUE(peer != nullptr);
	struct socket *so = kt_rts_socket();
	KT_ASSERT_TRUE(so != nullptr);
	uint8_t p[72];
	uint32_t len = probe(p);
	takes_probes(peer);
	curthread->td_rtcb = sotortcb(so);
	int e = request(peer, p, len, 90);
	curthread->td_rtcb = nullptr;
	KT_ASSERT_EQ(e, 0);
	KT_EXPECT_EQ(pfe_dwn_map_pending_count(), 1u);
	mtx_lock(&Giant);
	soclose(so);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(pfe_dwn_map_pending_count(), 0u);
	// The engine is free for the next probe, and nothing was answered.
	KT_EXPECT_EQ(request(peer, p, len, 91), 0);
	KT_EXPECT_TRUE(answered(1, 20 * hz));   // its time-out
	KT_EXPECT_EQ(ans.n, 1);
	KT_EXPECT_EQ(ans.value, 91u);
	pfe_dwn_map_answer = rts_pfe_dwn_map_send_rsp;
}

KTEST(PfeDwnMap, EnginesAreFoundByAddressAndWalk)
{
	KT_ASSERT_TRUE(listen());
	fe a, b;
	KT_ASSERT_TRUE(bring_up(a, 0));
	KT_ASSERT_TRUE(bring_up(b, 2));
	struct pfe_get_list l;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(pfe_get(4, FPC, 0, 0, 0, &l), 1);
	KT_EXPECT_TRUE(l.peers[0] == peer_of(FPC, 0));
	KT_EXPECT_EQ(pfe_get(4, FPC, 1, 0, 0, &l), 0);
	KT_EXPECT_EQ(pfe_get(PFE_GET_OP_NEXT, FPC, 0, 0, 0, &l), 1);
	KT_EXPECT_TRUE(l.peers[0] == peer_of(FPC, 2));
	KT_EXPECT_EQ(pfe_get(4, FPC, 2, 0, PFE_GET_ATTACHED | PFE_GET_ACTIVE, &l), 1);
	mtx_unlock(&Giant);
}

// A socket on the down-map topic that leaves it takes its pending probes
// along, unanswered; the topic's listener table follows its subscribers.
KTEST(PfeDwnMap, LeavingTheTopicDropsTheSocketsProbes)
{
	fe f;
	struct pfe_peer_t *peer = engine_answering(f);
	KT_ASSERT_TRUE(peer != nullptr);
	takes_probes(peer);
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_set_topics(so, 1ull << RTS_TOPIC_DWNMAP), 0);
	KT_EXPECT_EQ(rts_pfe_dwn_map_listeners, 1);
	uint8_t p[72];
	uint32_t len = probe(p);
	curthread->td_rtcb = sotortcb(so);
	int e = request(peer, p, len, 95);
	curthread->td_rtcb = nullptr;
	KT_ASSERT_EQ(e, 0);
	KT_EXPECT_EQ(pfe_dwn_map_pending_count(), 1u);
	KT_ASSERT_EQ(kt_rts_set_topics(so, 0), 0);
	KT_EXPECT_EQ(rts_pfe_dwn_map_listeners, 0);
	KT_EXPECT_EQ(pfe_dwn_map_pending_count(), 0u);
	// The engine takes the next probe; the dropped one is never answered.
	KT_EXPECT_EQ(request(peer, p, len, 96), 0);
	KT_EXPECT_TRUE(answered(1, 20 * hz));
	KT_EXPECT_EQ(ans.value, 96u);
	mtx_lock(&Giant);
	soclose(so);
	mtx_unlock(&Giant);
	pfe_dwn_map_answer = rts_pfe_dwn_map_send_rsp;
}
