// Queue, class and output-queue statistics slices from two engines: each
// slice is folded into the device's areas, only the slice that ends the
// queues or classes completes an engine's part of the read, and slices
// that do not fit their message, the device or the read are refused or
// dropped without touching a counter.
#include <initializer_list>

#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/net/if/if_stats.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/ifm_wait.h"
#include "tests/sys/netpfe/pfe_fixture.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"

using namespace pfet;

namespace {

int completed;
void on_complete(struct pfestat_req *, void *) { completed++; }
const struct pfestat_ops qops = { nullptr, on_complete, nullptr, nullptr };

struct qrig {
	struct socket *so = nullptr;
	fe f[2];
	int slot[2] = { -1, -1 };
	struct ifd_t *ifd = nullptr, *member = nullptr;
	bool up = false;

	qrig(const char *dev, const char *mdev)
	{
		if (!listen())
			return;
		ifmsgtest::setup();
		so = kt_rts_socket();
		for (int i = 0; i < 2; i++) {
			if (!bring_up(f[i], (uint32_t)i))
				return;
			slot[i] = peer_index(peer_of(FPC, (uint32_t)i));
		}
		ifd = add(dev);
		member = add(mdev);
		up = ifd != nullptr && member != nullptr;
	}
	struct ifd_t *add(const char *name)
	{
		if (ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_ADDGET, name)) != 0)
			return nullptr;
		ifmsgtest::msg r;
		if (!ifmsgtest::recv(so, &r) || r.type != RTS_TYPE_IFD)
			return nullptr;
		struct ifd_t *d = ifd_get_by_index(((ifdev_msg_rec *)r.member)->devidx);
		// The devices' media leave them without an engine record here.
		mtx_lock(&Giant);
		if (d != nullptr && d->ifd_pfe == nullptr && if_pfe_ifd_attach(d, nullptr) != 0)
			d = nullptr;
		mtx_unlock(&Giant);
		return d;
	}
	~qrig()
	{
		mtx_lock(&Giant);
		for (struct ifd_t *d : { ifd, member })
			if (d != nullptr)
				if_pfe_ifdconfig_delete(d);
		mtx_unlock(&Giant);
		for (const char *n : { "ge-0/1/0", "ge-0/1/1" })
			ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, n));
	}
};

// A read both engines owe `uniq` of `subtype`.
struct pfestat_req *read_of(const qrig &r, uint16_t subtype, uint32_t uniq, uint16_t cflags = 0)
{
	struct pfestat_info info = { cflags, 0, 0, 0 };
	mtx_lock(&Giant);
	struct pfestat_req *req = pfestat_req_create(sizeof(struct pfestat_req), &info, &qops);
	struct pfestat_mask m = pfestat_mask_for_peers();
	for (int s : r.slot)
		pfestat_mask_set(&m, (uint32_t)s);
	if (req != nullptr)
		pfestat_req_expect(req, IPC_MSG_TYPE_IFM, subtype, uniq, m);
	mtx_unlock(&Giant);
	return req;
}

bool done(const struct pfestat_req *req) { return (req->flags & PFESTAT_F_DONE) != 0; }


// A class slice: classes first.. of nclasses, each record's counters
// row r column k = base + 100 r + k.
uint16_t fc_slice(uint8_t *b, const struct ifd_t *ifd, uint16_t id, uint16_t first, uint16_t nclasses,
    uint64_t base, uint32_t child = IF_QSTATS_NO_CHILD, int records = -1)
{
	auto *m = reinterpret_cast<struct if_msg_ifd_fc_stats *>(b);
	bzero(b, sizeof(*m) + 2 * sizeof(struct if_msg_fc_rec));
	be32enc(&m->ifd_index, ifd->ifd_index);
	be32enc(&m->child, child);
	be16enc(&m->req_id, id);
	be16enc(&m->first, first);
	be16enc(&m->nclasses, nclasses);
	int n = records >= 0 ? records : (nclasses > first ? (nclasses - first > 2 ? 2 : nclasses - first) : 0);
	auto *rec = reinterpret_cast<struct if_msg_fc_rec *>(b + sizeof(*m));
	for (int c = 0; c < n; c++)
		for (int row = 0; row < 12; row++)
			for (int k = 0; k < 5; k++)
				be64enc(&rec[c].row[row][k], base + 100 * row + k);
	return (uint16_t)(sizeof(*m) + n * sizeof(struct if_msg_fc_rec));
}

// A queue slice: queues first.. first + n - 1, each entry's counter 1,
// counter 10, counter 14 and array B's third priority = v.
uint16_t q_slice(uint8_t *b, const struct ifd_t *ifd, uint16_t id, uint16_t first, uint16_t n, uint64_t v,
    uint32_t flags = 0, uint32_t member = IF_QSTATS_NO_CHILD)
{
	auto *m = reinterpret_cast<struct if_msg_ifd_q_stats *>(b);
	bzero(b, sizeof(*m) + n * sizeof(struct if_msg_q_rec));
	be32enc(&m->ifd_index, ifd->ifd_index);
	be32enc(&m->flags, flags != 0 ? flags : (first < 32 ? 1u << first : 1u));
	be16enc(&m->req_id, id);
	be32enc(&m->member, member);
	be16enc(&m->first, first);
	be16enc(&m->count, n);
	be32enc(&m->ifd_word, 0xabcd);
	be64enc(&m->aggregate.c2, v);
	auto *rec = reinterpret_cast<struct if_msg_q_rec *>(b + sizeof(*m));
	for (int i = 0; i < n; i++) {
		be64enc(&rec[i].c1, v);
		be32enc(&rec[i].c10, (uint32_t)v);
		be32enc(&rec[i].c14, (uint32_t)v);
		be64enc(&rec[i].lp_b[2], v);
		rec[i].state = (uint8_t)v;
	}
	return (uint16_t)(sizeof(*m) + n * sizeof(struct if_msg_q_rec));
}

uint16_t voq_slice(uint8_t *b, const struct ifd_t *ifd, uint16_t id, uint16_t first, uint16_t n, uint32_t fpc,
    uint64_t v, uint32_t child = IF_QSTATS_NO_CHILD)
{
	auto *m = reinterpret_cast<struct if_msg_ifd_voq_stats *>(b);
	bzero(b, sizeof(*m) + n * sizeof(struct if_msg_voq_rec));
	be32enc(&m->ifd_index, ifd->ifd_index);
	be16enc(&m->req_id, id);
	be32enc(&m->child, child);
	be16enc(&m->first, first);
	be16enc(&m->count, n);
	be32enc(&m->fpc, fpc);
	auto *rec = reinterpret_cast<struct if_msg_voq_rec *>(b + sizeof(*m));
	for (int i = 0; i < n; i++) {
		be64enc(&rec[i].a[1], v);
		be64enc(&rec[i].b[7], 2 * v);
		be32enc(&rec[i].d[0], (uint32_t)v);
	}
	return (uint16_t)(sizeof(*m) + n * sizeof(struct if_msg_voq_rec));
}

uint64_t fc_row(const struct if_pfe_fc_class &c, int row, int k)
{
	if (row < 8)
		return c.row[row][k];
	uint64_t v;
	memcpy(&v, c.untouched + ((row - 8) * 5 + k) * 8, sizeof(v));
	return v;
}

} // namespace

// Eight classes come in four slices of two from each engine: only the
// fourth completes an engine's part, the read ends when both engines'
// fourth slices are in, and every class holds both engines' sums, all
// twelve rows of it.
KTEST(IfPfeQStats, ClassSlicesCompleteOnTheLastAndSum)
{
	qrig r("ge-0/1/0", "ge-0/1/1");
	KT_ASSERT_TRUE(r.up);
	KT_ASSERT_EQ(if_pfe_ifd_qstats_setup(r.ifd, 4, 8, IF_QS_VOQ), 0);
	completed = 0;
	struct pfestat_req *req = read_of(r, IF_MSG_IFD_FC_STATS, 1);
	KT_ASSERT_TRUE(req != nullptr);
	uint8_t b[1024];
	for (int e = 0; e < 2; e++)
		for (uint16_t first = 0; first < 8; first += 2) {
			uint16_t len = fc_slice(b, r.ifd, req->id, first, 8, 1000 * (e + 1));
			KT_EXPECT_EQ(ifm_deliver(r.slot[e], IF_MSG_IFD_FC_STATS, b, len), 0);
			KT_EXPECT_EQ(done(req), e == 1 && first == 6);
		}
	KT_EXPECT_EQ(completed, 1);
	struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(r.ifd);
	KT_EXPECT_EQ(q->fc_count, 8u);
	for (int c = 0; c < 8; c++) {
		KT_EXPECT_EQ(fc_row(q->fc->cls[c], 0, 0), 3000u);
		KT_EXPECT_EQ(fc_row(q->fc->cls[c], 7, 4), 3000u + 2 * 704);
		KT_EXPECT_EQ(fc_row(q->fc->cls[c], 11, 2), 3000u + 2 * 1102);
	}
	KT_EXPECT_EQ(fc_row(q->fc->cls[8], 0, 0), 0u);
	mtx_lock(&Giant);
	pfestat_req_destroy(req);
	mtx_unlock(&Giant);
}

// Chassis queue slices fold into the queues they name and complete on the
// one that reaches the device's queue count; the flag bits are ORed in.
// Output-queue slices fold into the sending FPC's row; a member's slice
// completes a read by the member's index. B-chip counters fold into the
// device's block by the offsets.
KTEST(IfPfeQStats, QueueSlicesFoldIntoTheirQueues)
{
	qrig r("ge-0/1/0", "ge-0/1/1");
	KT_ASSERT_TRUE(r.up);
	KT_ASSERT_EQ(if_pfe_ifd_qstats_setup(r.ifd, 4, 8, IF_QS_VOQ | IF_QS_REMAINING), 0);
	KT_ASSERT_EQ(if_pfe_ifd_qstats_setup(r.member, 3, 8, IF_QS_VOQ), 0);
	struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(r.ifd);
	uint8_t b[2048];

	// Chassis queues, then the egress queues with the aggregate entry.
	for (uint16_t st : { IF_MSG_IFD_CHASSIS_QUEUE_STATS, IF_MSG_IFD_QUEUE_STATS }) {
		struct pfestat_req *req = read_of(r, st, 1);
		for (int e = 0; e < 2; e++) {
			uint16_t len = q_slice(b, r.ifd, req->id, 0, 2, 10 * (e + 1));
			KT_EXPECT_EQ(ifm_deliver(r.slot[e], st, b, len), 0);
			len = q_slice(b, r.ifd, req->id, 2, 2, 10 * (e + 1));
			KT_EXPECT_EQ(ifm_deliver(r.slot[e], st, b, len), 0);
			KT_EXPECT_EQ(done(req), e == 1);
		}
		struct if_pfe_q_area *a = st == IF_MSG_IFD_QUEUE_STATS ? q->egress : q->chassis;
		for (int i = 0; i < 4; i++) {
			KT_EXPECT_EQ(a->q[i].q[0], 30u);
			KT_EXPECT_EQ(a->q[i].q[9], 30u);
			KT_EXPECT_EQ(a->q[i].q[13], 30u);
			KT_EXPECT_EQ(a->q[i].lp[1][2], 30u);
			KT_EXPECT_EQ(a->q[i].q[1], 0u);
			KT_EXPECT_EQ(a->q[i].untouched[0], 20u);   // the state is the last reply's
		}
		mtx_lock(&Giant);
		pfestat_req_destroy(req);
		mtx_unlock(&Giant);
	}
	KT_EXPECT_EQ(q->reply_flags, 0x5u);
	// The aggregate entry counts once per engine, from the slice at queue 0.
	KT_EXPECT_EQ(q->aggregate.q[1], 30u);
	uint32_t word;
	memcpy(&word, q->egress->header + 6, sizeof(word));
	KT_EXPECT_EQ(word, 0xabcdu);
	// A remaining set's slice goes to the remaining queues and answers key 2.
	struct pfestat_req *req = read_of(r, IF_MSG_IFD_QUEUE_STATS, 2);
	uint16_t len = q_slice(b, r.ifd, req->id, 0, 4, 1, IF_QSTATS_REMAINING);
	KT_EXPECT_EQ(ifm_deliver(r.slot[0], IF_MSG_IFD_QUEUE_STATS, b, len), 0);
	KT_EXPECT_EQ(ifm_deliver(r.slot[1], IF_MSG_IFD_QUEUE_STATS, b, len), 0);
	KT_EXPECT_TRUE(done(req));
	KT_EXPECT_EQ(q->egress->q[0].q[0], 30u);
	KT_EXPECT_EQ(q->remaining->q[3].q[0], 2u);
	KT_EXPECT_EQ(q->aggregate.q[1], 30u);
	mtx_lock(&Giant);
	pfestat_req_destroy(req);
	mtx_unlock(&Giant);

	req = read_of(r, IF_MSG_IFD_VOQ_STATS, r.member->ifd_index);
	for (int e = 0; e < 2; e++) {
		uint16_t len = voq_slice(b, r.ifd, req->id, 0, 2, (uint32_t)(3 + e), 7, r.member->ifd_index);
		KT_EXPECT_EQ(ifm_deliver(r.slot[e], IF_MSG_IFD_VOQ_STATS, b, len), 0);
		KT_EXPECT_FALSE(done(req));
		len = voq_slice(b, r.ifd, req->id, 2, 1, (uint32_t)(3 + e), 7, r.member->ifd_index);
		KT_EXPECT_EQ(ifm_deliver(r.slot[e], IF_MSG_IFD_VOQ_STATS, b, len), 0);
		KT_EXPECT_EQ(done(req), e == 1);
	}
	KT_EXPECT_EQ(q->voq->q[2].a[3][1], 7u);
	KT_EXPECT_EQ(q->voq->q[2].b[4][7], 14u);
	KT_EXPECT_EQ(q->voq->q[2].d[4][0], 7u);
	KT_EXPECT_EQ(q->voq->q[3].a[3][1], 0u);
	// Two arrays add, the other two are the latest reply's.
	req = read_of(r, IF_MSG_IFD_VOQ_STATS, 1);
	len = voq_slice(b, r.ifd, req->id, 2, 2, 3, 7);
	KT_EXPECT_EQ(ifm_deliver(r.slot[0], IF_MSG_IFD_VOQ_STATS, b, len), 0);
	KT_EXPECT_EQ(q->voq->q[2].a[3][1], 14u);
	KT_EXPECT_EQ(q->voq->q[2].d[3][0], 7u);
	// An FPC past the rows is added nowhere.
	len = voq_slice(b, r.ifd, req->id, 0, 4, 8, 7);
	KT_EXPECT_EQ(ifm_deliver(r.slot[1], IF_MSG_IFD_VOQ_STATS, b, len), 0);
	KT_EXPECT_EQ(q->voq->q[0].a[7][1], 0u);
	KT_EXPECT_TRUE(done(req));
	mtx_lock(&Giant);
	pfestat_req_destroy(req);
	mtx_unlock(&Giant);
	mtx_lock(&Giant);
	pfestat_req_destroy(req);
	mtx_unlock(&Giant);

	req = read_of(r, IF_MSG_IFD_BCHIP_STATS, 0);
	struct if_msg_ifd_bchip_stats bc = {};
	be32enc(&bc.ifd_index, r.ifd->ifd_index);
	for (int k = 0; k < 13; k++)
		be32enc(&bc.b32[k], (uint32_t)(4 + 4 * k));
	for (int k = 0; k < 7; k++)
		be64enc(&bc.b64[k], (uint64_t)(56 + 8 * k) << 32);
	be32enc(&bc.b112, 112);
	be16enc(&bc.req_id, req->id);
	KT_EXPECT_EQ(ifm_deliver(r.slot[0], IF_MSG_IFD_BCHIP_STATS, (const uint8_t *)&bc, sizeof(bc)), 0);
	KT_EXPECT_EQ(ifm_deliver(r.slot[1], IF_MSG_IFD_BCHIP_STATS, (const uint8_t *)&bc, sizeof(bc)), 0);
	KT_EXPECT_TRUE(done(req));
	const uint64_t want[11] = { 32, 24, 40, 48, 56, 64, 72, 88, 96, 144ull << 32, 160ull << 32 };
	for (int k = 0; k < 11; k++)
		KT_EXPECT_EQ(q->fixed[k], want[k]);
	KT_EXPECT_EQ(q->lsi.c[2], 208ull << 32);
	KT_EXPECT_EQ(q->lsi.d, 224u);
	mtx_lock(&Giant);
	pfestat_req_destroy(req);
	mtx_unlock(&Giant);
}

// Slices that cannot be folded: refused with 22 when they do not fit the
// device or their message or name a missing member, dropped (0) when no
// read owes them; none touches a counter or completes the read.
KTEST(IfPfeQStats, BadSlicesAreRefusedOrDropped)
{
	qrig r("ge-0/1/0", "ge-0/1/1");
	KT_ASSERT_TRUE(r.up);
	KT_ASSERT_EQ(if_pfe_ifd_qstats_setup(r.ifd, 4, 8, IF_QS_VOQ), 0);
	struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(r.ifd);
	enum kind { FC, CHASSIS, VOQ };
	struct kase {
		const char *what;
		kind k;
		uint16_t first, n_or_classes;
		int cut;             // bytes taken off the message
		int id_shift;        // added to the read's id
		bool other_slot;     // sent by an engine the read does not expect
		uint32_t child;
		uint32_t fpc;
		int want;
		bool counted;        // the dropped-replies counter grows
	} cases[] = {
		{ "17 classes", FC, 0, 17, 0, 0, false, IF_QSTATS_NO_CHILD, 0, EINVAL, false },
		{ "class record cut short", FC, 0, 8, 8, 0, false, IF_QSTATS_NO_CHILD, 0, EINVAL, true },
		{ "class head cut short", FC, 0, 8, 2 * 480 + 4, 0, false, IF_QSTATS_NO_CHILD, 0, EINVAL, true },
		{ "class slice of no read", FC, 6, 8, 0, 1000, false, IF_QSTATS_NO_CHILD, 0, 0, true },
		{ "class slice from an engine not asked", FC, 6, 8, 0, 0, true, IF_QSTATS_NO_CHILD, 0, 0, true },
		{ "class slice of a missing member", FC, 6, 8, 0, 0, false, 4000, 0, EINVAL, false },
		{ "one queue more than the device", CHASSIS, 2, 3, 0, 0, false, 0, 0, EINVAL, false },
		{ "queue count past the message", CHASSIS, 2, 2, 1, 0, false, 0, 0, EINVAL, true },
		{ "queue head cut short", CHASSIS, 0, 0, 1, 0, false, 0, 0, EINVAL, true },
		{ "queue first far beyond", CHASSIS, 0xfffe, 2, 0, 0, false, 0, 0, EINVAL, false },
		{ "stale queue slice", CHASSIS, 2, 2, 0, 1, false, 0, 0, 0, true },
		{ "output queues beyond the device", VOQ, 3, 2, 0, 0, false, IF_QSTATS_NO_CHILD, 0, EINVAL, false },
		{ "output-queue count past the message", VOQ, 0, 4, 200, 0, false, IF_QSTATS_NO_CHILD, 0, EINVAL, true },
		{ "output queues of an engine not asked", VOQ, 0, 4, 0, 0, true, IF_QSTATS_NO_CHILD, 0, 0, true },
	};
	uint8_t b[2048];
	for (const kase &c : cases) {
		uint16_t st = c.k == FC ? IF_MSG_IFD_FC_STATS : c.k == CHASSIS ? IF_MSG_IFD_CHASSIS_QUEUE_STATS :
		                                                  IF_MSG_IFD_VOQ_STATS;
		// Only engine 0 is asked; engine 1 is the one not asked.
		struct pfestat_info info = {};
		mtx_lock(&Giant);
		struct pfestat_req *req = pfestat_req_create(sizeof(struct pfestat_req), &info, &qops);
		struct pfestat_mask m = pfestat_mask_for_peers();
		pfestat_mask_set(&m, (uint32_t)r.slot[0]);
		pfestat_req_expect(req, IPC_MSG_TYPE_IFM, st, 1, m);
		mtx_unlock(&Giant);
		uint16_t id = (uint16_t)(req->id + c.id_shift);
		uint16_t len;
		if (c.k == FC)
			len = fc_slice(b, r.ifd, id, c.first, c.n_or_classes, 5, c.child);
		else if (c.k == CHASSIS)
			len = q_slice(b, r.ifd, id, c.first, c.n_or_classes, 5);
		else
			len = voq_slice(b, r.ifd, id, c.first, c.n_or_classes, c.fpc, 5, c.child);
		uint32_t dropped = if_pfe_stats_dropped;
		int got = ifm_deliver(r.slot[c.other_slot ? 1 : 0], st, b, (uint16_t)(len - c.cut));
		bool ok = got == c.want && (if_pfe_stats_dropped != dropped) == c.counted && !done(req);
		for (int i = 0; i < 4; i++)
			ok = ok && q->chassis->q[i].q[0] == 0 && q->voq->q[i].a[0][1] == 0;
		for (int k = 0; k < 16; k++)
			ok = ok && q->fc->cls[k].row[0][0] == 0;
		if (!ok)
			printf("case \"%s\": result %d\n", c.what, got);
		KT_EXPECT_TRUE(ok);
		mtx_lock(&Giant);
		pfestat_req_destroy(req);
		mtx_unlock(&Giant);
	}
}

// When the engines report another number of classes than the device has
// configured, what a clear took away is forgotten (it was of other
// classes) each time, and the engines' count is kept.
KTEST(IfPfeQStats, ChangedClassCountForgetsTheClearedCounters)
{
	qrig r("ge-0/1/0", "ge-0/1/1");
	KT_ASSERT_TRUE(r.up);
	KT_ASSERT_EQ(if_pfe_ifd_qstats_setup(r.ifd, 4, 8, IF_QS_VOQ), 0);
	struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(r.ifd);
	struct pfestat_req *req = read_of(r, IF_MSG_IFD_FC_STATS, 1);
	uint8_t b[1024];
	const struct {
		uint16_t first, nclasses;
		bool forgets;
	} steps[] = { { 0, 8, false }, { 0, 4, true }, { 2, 4, true } };
	for (const auto &s : steps) {
		q->fc_clear->cls[1].row[2][3] = 77;
		q->fc_clear_count = 8;
		uint16_t len = fc_slice(b, r.ifd, req->id, s.first, s.nclasses, 1);
		KT_EXPECT_EQ(ifm_deliver(r.slot[0], IF_MSG_IFD_FC_STATS, b, len), 0);
		KT_EXPECT_EQ(q->fc_clear->cls[1].row[2][3], s.forgets ? 0u : 77u);
		KT_EXPECT_EQ(q->fc_clear_count, s.forgets ? s.nclasses : 8u);
		KT_EXPECT_EQ(q->fc_count, s.nclasses);
	}
	KT_EXPECT_EQ(q->fc_configured, 8u);
	mtx_lock(&Giant);
	pfestat_req_destroy(req);
	mtx_unlock(&Giant);
}

// A unit's layer-2 policer counters replace its policer block, which unit
// statistics replies carry; a short, stale or repeated reply changes
// nothing, and the read ends when both engines have answered.
KTEST(IfPfeQStats, PolicerCountersReplaceTheUnitsBlock)
{
	qrig r("ge-0/1/0", "ge-0/1/1");
	KT_ASSERT_TRUE(r.up);
	uint32_t index = ifmsgtest::add_unit(r.so, "ge-0/1/0", 0);
	struct ifl_t *ifl = ifl_get_by_index(index);
	KT_ASSERT_TRUE(ifl != nullptr);
	struct pfestat_info info = {};
	mtx_lock(&Giant);
	struct pfestat_req *req = pfestat_req_create(sizeof(struct ifl_stats_req), &info, &ifl_stats_ops);
	auto *rd = reinterpret_cast<struct ifl_stats_req *>(req);
	rd->ifl_index = ifl->ifl_index;
	rd->ifl_gen = ifl->ifl_gen;
	struct pfestat_mask m = pfestat_mask_for_peers();
	for (int s : r.slot)
		pfestat_mask_set(&m, (uint32_t)s);
	pfestat_req_expect(req, IPC_MSG_TYPE_IFM, IF_MSG_IFL_L2_POLICER_STATS, ifl->ifl_index, m);
	mtx_unlock(&Giant);
	auto reply = [&](int e, uint64_t base, uint16_t id, uint16_t len) {
		struct if_msg_ifl_pol_stats_reply b = {};
		be32enc(&b.ifl_index, ifl->ifl_index);
		for (uint32_t k = 0; k < IFL_POL_COUNTERS; k++)
			be64enc(&b.c[k], base + k);
		be16enc(&b.req_id, id);
		return ifm_deliver(r.slot[e], IF_MSG_IFL_L2_POLICER_STATS, (const uint8_t *)&b, len);
	};
	auto counter = [&](int k) {
		uint64_t v;
		memcpy(&v, static_cast<uint8_t *>(ifl->ifl_stats[IFL_ST_POL]) + 8 * k, sizeof(v));
		return v;
	};
	const uint16_t full = sizeof(struct if_msg_ifl_pol_stats_reply);
	KT_EXPECT_EQ(reply(0, 100, req->id, full - 2), EINVAL);
	KT_EXPECT_EQ(reply(0, 100, (uint16_t)(req->id + 1), full), 0);   // no such read: dropped, no error
	KT_EXPECT_TRUE(ifl->ifl_stats[IFL_ST_POL] == nullptr);
	KT_EXPECT_EQ(reply(0, 100, req->id, full), 0);
	KT_EXPECT_EQ(counter(0), 100u);
	KT_EXPECT_EQ(counter(29), 129u);
	KT_EXPECT_EQ(reply(0, 500, req->id, full), ENOENT);     // engine 0 owes nothing more
	KT_EXPECT_EQ(counter(0), 100u);
	KT_EXPECT_FALSE(done(req));
	KT_EXPECT_EQ(reply(1, 200, req->id, full), 0);
	KT_EXPECT_EQ(counter(19), 219u);
	KT_EXPECT_TRUE(done(req));
	mtx_lock(&Giant);
	pfestat_req_destroy(req);
	mtx_unlock(&Giant);
}
