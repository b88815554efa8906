// Bulk next-hop statistics replies from the engines, summed into the
// request they answer: totals and per-next-hop counters add up over the
// fragments, and a reply that would write past the request's array, or
// names a fragment the request never sent, changes nothing.
#include "sys/netpfe/pfe_peer.h"
#include "sys/netpfe/rt_pfe.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"

namespace {

uint8_t msg[4096];

struct entry {
	uint32_t index;
	uint16_t value;
	uint64_t a, b;
};

// A reply of n entries (claimed: `claimed`, 0 = n) for request id, fragment seq.
int reply(struct pfe_peer_t *p, uint16_t id, uint32_t seq, const entry *e, uint32_t n, uint64_t t1, uint64_t t2,
    uint16_t err = 0, uint32_t claimed = 0)
{
	bzero(msg, sizeof(msg));
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
	h->type = PFE_MSG_TYPE_NHDB;
	h->subtype = 30;
	h->length = (uint16_t)(32 + 24 * n);
	uint8_t *b = msg + PFE_IPC_HDR_LEN;
	be16enc(b, (uint16_t)(claimed ? claimed : n));
	be16enc(b + 2, err);
	be32enc(b + 4, seq);
	be16enc(b + 8, id);
	be64enc(b + 16, t2);
	be64enc(b + 24, t1);
	for (uint32_t i = 0; i < n; i++) {
		uint8_t *d = b + 32 + 24 * i;
		be32enc(d, e[i].index);
		be16enc(d + 4, e[i].value);
		be64enc(d + 8, e[i].a);
		be64enc(d + 16, e[i].b);
	}
	return pfe_peer_msg_handler(p, msg);
}

struct pfe_peer_t *peer(void)
{
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	struct pfe_peer_t *p = pfe_peer_alloc(nullptr, 5, 1, 0x101, 1, 0, 0, 0);
	p->pfe_class = PFE_PEER_CLASS_PFE;
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	return p;
}

} // namespace

KTEST(RtPfeNhStats, RepliesSumOverFragmentsAndPeers)
{
	struct pfe_peer_t *p = peer();
	uint32_t per = rt_pfe_nh_stats_per_frag(1);
	KT_ASSERT_TRUE(per > 2);
	struct rt_pfe_nh_stats_req *r = nullptr;
	// Two fragments: per + 2 next hops.
	KT_ASSERT_EQ(rt_pfe_nh_stats_req_create((uint16_t)(per + 2), 1, &r), 0);
	KT_ASSERT_EQ(r->nfrags, 2);
	entry f1[2] = {{100, 7, 10, 20}, {0, 9, 99, 99}};   // index 0 is skipped
	entry f2[2] = {{200, 8, 1, 2}, {201, 8, 3, 4}};
	KT_EXPECT_EQ(reply(p, r->id, 1, f1, 2, 1000, 2000), 0);
	KT_EXPECT_EQ(reply(p, r->id, 1, f1, 1, 5, 6), 0);   // a second engine
	KT_EXPECT_EQ(reply(p, r->id, 2, f2, 2, 1, 1, 87), 0);
	KT_EXPECT_EQ(r->total1, 1006u);
	KT_EXPECT_EQ(r->total2, 2007u);
	KT_EXPECT_EQ(r->error, 87);
	KT_EXPECT_EQ(r->per_nh[0].index, 100u);
	KT_EXPECT_EQ(r->per_nh[0].value, 7);
	KT_EXPECT_EQ(r->per_nh[0].a, 20u);
	KT_EXPECT_EQ(r->per_nh[0].b, 40u);
	KT_EXPECT_EQ(r->per_nh[1].index, 0u);
	KT_EXPECT_EQ(r->per_nh[per].index, 200u);
	KT_EXPECT_EQ(r->per_nh[per + 1].b, 4u);
	KT_EXPECT_EQ(r->replies, 3u);
	// Totals only: no array, still summed.
	struct rt_pfe_nh_stats_req *t = nullptr;
	KT_ASSERT_EQ(rt_pfe_nh_stats_req_create(3, 0, &t), 0);
	KT_EXPECT_TRUE(t->per_nh == nullptr);
	KT_EXPECT_EQ(reply(p, t->id, 1, f2, 2, 4, 5), 0);
	KT_EXPECT_EQ(t->total1, 4u);
	rt_pfe_nh_stats_req_destroy(t);
	uint16_t id = r->id;
	rt_pfe_nh_stats_req_destroy(r);
	KT_EXPECT_TRUE(rt_pfe_nh_stats_req_get(id) == nullptr);
	mtx_unlock(&Giant);
}

KTEST(RtPfeNhStats, BadRepliesChangeNothing)
{
	struct pfe_peer_t *p = peer();
	struct rt_pfe_nh_stats_req *r = nullptr;
	KT_ASSERT_EQ(rt_pfe_nh_stats_req_create(2, 1, &r), 0);
	entry e[4] = {{1, 1, 1, 1}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 1, 1, 1}};
	struct {
		const char *what;
		uint16_t id;
		uint32_t seq, n, claimed;
		int result;
	} cases[] = {
		{"more entries than the request has next hops", r->id, 1, 3, 0, EINVAL},
		{"more entries than the body holds", r->id, 1, 1, 40, EINVAL},
		{"fragment 0", r->id, 0, 1, 0, 0},
		{"a fragment the request never sent", r->id, 2, 1, 0, 0},
		{"an unknown request", (uint16_t)(r->id + 7), 1, 1, 0, ENOENT},
	};
	for (auto &c : cases) {
		int got = reply(p, c.id, c.seq, e, c.n, 50, 60, 0, c.claimed);
		KT_EXPECT_EQ(got, c.result);
		if (got != c.result)
			printf("case: %s (got %d)\n", c.what, got);
	}
	KT_EXPECT_EQ(r->total1, 0u);
	KT_EXPECT_EQ(r->total2, 0u);
	KT_EXPECT_EQ(r->replies, 0u);
	KT_EXPECT_EQ(r->per_nh[0].index, 0u);
	KT_EXPECT_EQ(r->per_nh[1].index, 0u);
	rt_pfe_nh_stats_req_destroy(r);
	mtx_unlock(&Giant);
}
