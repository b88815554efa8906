// The queue-level statistics requests a device read sends two engines:
// which subtypes go out in which order for the queue sets a device has,
// their bodies, the reply each engine then owes the read, and the reset
// of the counters those replies add into.
#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/ifm_wait.h"

using namespace pfet;

namespace {

const struct pfestat_ops nops = { nullptr, nullptr, nullptr, nullptr };

struct qreq_rig {
	struct socket *so = nullptr;
	fe f[2];
	int slot[2] = { -1, -1 };
	struct ifd_t *ifd = nullptr;
	bool up = false;

	qreq_rig()
	{
		if (!ifm_engines(f, slot, &so))
			return;
		ifd = ifm_port(so, f[0], "ge-0/0/4");
		if (ifd == nullptr || ifm_wait(f[1], IF_MSG_IFD_MUP, ifd->ifd_index) < 0)
			return;
		// The port's media leaves it without an engine record here.
		mtx_lock(&Giant);
		up = ifd->ifd_pfe != nullptr || if_pfe_ifd_attach(ifd, nullptr) == 0;
		mtx_unlock(&Giant);
	}
	~qreq_rig()
	{
		mtx_lock(&Giant);
		if (ifd != nullptr)
			if_pfe_ifdconfig_delete(ifd);
		mtx_unlock(&Giant);
		ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, "ge-0/0/4"));
		if (so != nullptr)
			soclose(so);
	}
};

// One request the test expects an engine to get, in order.
struct want {
	uint16_t subtype;
	uint16_t flags;
	uint32_t word;
	uint32_t key;
};

struct qcase {
	const char *name;
	uint16_t flags2;
	uint16_t nclasses;
	want w[8];
	int n;
};

// The queue-level requests engine f got for the device since `from`, in
// order (53, 117, 138, 164, 259, 262 only).
int requests(fe &f, uint16_t dev, int from, const msg **out, int max)
{
	int n = 0;
	for (int k = from; k < f.ngot && n < max; k++) {
		const msg &g = f.got[k];
		if (g.type != IPC_MSG_TYPE_IFM || g.w(0) != dev)
			continue;
		switch (g.subtype) {
		case IF_MSG_IFD_BCHIP_STATS:
		case IF_MSG_IFD_QUEUE_STATS:
		case IF_MSG_IFD_CHASSIS_QUEUE_STATS:
		case IF_MSG_IFD_INGRESS_QUEUE_STATS:
		case IF_MSG_IFD_FC_STATS:
		case IF_MSG_IFD_VOQ_STATS:
			out[n++] = &g;
			break;
		default:
			break;
		}
	}
	return n;
}

void settle(qreq_rig &r, int ticks)
{
	for (int t = 0; t < ticks; t++) {
		r.f[0].poll();
		r.f[1].poll();
		run(1);
	}
}

} // namespace

// Every queue set the device has is asked for in the order the replies'
// keys expect, with the set's flags in the body, and both engines owe the
// read each keyed reply; nothing is asked for a set the device lacks.
KTEST(IfPfeQStatsReq, EachQueueSetIsAskedOnceInOrder)
{
	static const qcase cases[] = {
		{ "plain queues", 0, 0,
		    { { IF_MSG_IFD_BCHIP_STATS, 0, 0, 0 }, { IF_MSG_IFD_QUEUE_STATS, 0, IF_QSTATS_NO_CHILD, 1 } }, 2 },
		{ "ingress and remaining", IF_QS_INGRESS | IF_QS_REMAINING, 0,
		    { { IF_MSG_IFD_BCHIP_STATS, 0, 0, 0 }, { IF_MSG_IFD_QUEUE_STATS, 0, IF_QSTATS_NO_CHILD, 1 },
		        { IF_MSG_IFD_INGRESS_QUEUE_STATS, 0, IF_QSTATS_NO_CHILD, 1 },
		        { IF_MSG_IFD_QUEUE_STATS, 1, IF_QSTATS_NO_CHILD, 2 },
		        { IF_MSG_IFD_INGRESS_QUEUE_STATS, 1, IF_QSTATS_NO_CHILD, 2 } },
		    5 },
		{ "remaining only", IF_QS_REMAINING, 0,
		    { { IF_MSG_IFD_BCHIP_STATS, 0, 0, 0 }, { IF_MSG_IFD_QUEUE_STATS, 0, IF_QSTATS_NO_CHILD, 1 },
		        { IF_MSG_IFD_QUEUE_STATS, 1, IF_QSTATS_NO_CHILD, 2 } },
		    3 },
		{ "classes and output queues", IF_QS_VOQ, 4,
		    { { IF_MSG_IFD_BCHIP_STATS, 0, 0, 0 }, { IF_MSG_IFD_QUEUE_STATS, 0, IF_QSTATS_NO_CHILD, 1 },
		        { IF_MSG_IFD_FC_STATS, 0, 65535, 1 }, { IF_MSG_IFD_VOQ_STATS, 0, 65535, 1 } },
		    4 },
	};
	qreq_rig r;
	KT_ASSERT_TRUE(r.up);
	for (const qcase &c : cases) {
		printf("case: %s\n", c.name);
		mtx_lock(&Giant);
		int setup = if_pfe_ifd_qstats_setup(r.ifd, 4, c.nclasses, c.flags2);
		mtx_unlock(&Giant);
		KT_ASSERT_EQ(setup, 0);
		mtx_lock(&Giant);
		struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(r.ifd);
		// What an earlier read left is not the start of this one.
		q->fixed[0] = 7;
		q->egress->q[3].q[0] = 9;
		q->aggregate.q[1] = 11;
		q->reply_flags = 0x10;
		struct pfestat_info info = {};
		struct pfestat_req *req = pfestat_req_create(sizeof(struct pfestat_req), &info, &nops);
		if (req == nullptr) {
			mtx_unlock(&Giant);
			KT_ASSERT_TRUE(req != nullptr);
		}
		int from[2] = { r.f[0].ngot, r.f[1].ngot };
		KT_EXPECT_EQ(if_msg_ifd_bchip_stats(r.ifd, req), 0);
		KT_EXPECT_EQ(q->fixed[0], 0u);
		KT_EXPECT_EQ(q->egress->q[3].q[0], 0u);
		KT_EXPECT_EQ(q->egress->nqueues, 4u);
		KT_EXPECT_EQ(q->aggregate.q[1], 0u);
		KT_EXPECT_EQ(q->reply_flags, 0u);
		for (int i = 0; i < 2; i++)
			for (const want &w : c.w) {
				if (&w - c.w >= c.n)
					break;
				KT_EXPECT_TRUE(pfestat_req_owes(req, IPC_MSG_TYPE_IFM, w.subtype, w.key, (uint32_t)r.slot[i]));
			}
		// A key no request carries is owed by nobody.
		KT_EXPECT_FALSE(pfestat_req_owes(req, IPC_MSG_TYPE_IFM, IF_MSG_IFD_QUEUE_STATS, 3, (uint32_t)r.slot[0]));
		mtx_unlock(&Giant);
		settle(r, 5);
		for (int i = 0; i < 2; i++) {
			const msg *got[16];
			int n = requests(r.f[i], r.ifd->ifd_index, from[i], got, 16);
			KT_ASSERT_EQ(n, c.n);
			for (int k = 0; k < n; k++) {
				KT_EXPECT_EQ(got[k]->subtype, c.w[k].subtype);
				KT_EXPECT_EQ(got[k]->length, 12u);
				KT_EXPECT_EQ(be16dec(got[k]->body + 4), req->id);
				KT_EXPECT_EQ(be16dec(got[k]->body + 6), c.w[k].flags);
				KT_EXPECT_EQ(got[k]->w(2), c.w[k].word);
			}
		}
		mtx_lock(&Giant);
		pfestat_req_destroy(req);
		mtx_unlock(&Giant);
	}
}

// The chassis request resets its block alone and asks for it keyed 1; a
// device without queue counters, or one the engines do not hold yet, is
// not asked.
KTEST(IfPfeQStatsReq, ChassisQueuesAndDevicesWithoutCounters)
{
	qreq_rig r;
	KT_ASSERT_TRUE(r.up);
	mtx_lock(&Giant);
	struct pfestat_info info = {};
	struct pfestat_req *req = pfestat_req_create(sizeof(struct pfestat_req), &info, &nops);
	if (req == nullptr) {
		mtx_unlock(&Giant);
		KT_ASSERT_TRUE(req != nullptr);
	}
	// No queue counters set up: nothing to add replies into.
	KT_EXPECT_EQ(if_msg_ifd_bchip_stats(r.ifd, req), ENOENT);
	KT_EXPECT_EQ(if_msg_ifd_chassis_q_stats(r.ifd, req), ENOENT);
	KT_EXPECT_EQ(if_pfe_ifd_qstats_setup(r.ifd, 2, 0, 0), 0);
	struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(r.ifd);
	if (q == nullptr) {
		mtx_unlock(&Giant);
		KT_ASSERT_TRUE(q != nullptr);
	}
	q->chassis->q[1].q[4] = 5;
	q->egress->q[1].q[4] = 6;
	int from = r.f[0].ngot;
	KT_EXPECT_EQ(if_msg_ifd_chassis_q_stats(r.ifd, req), 0);
	KT_EXPECT_EQ(q->chassis->q[1].q[4], 0u);
	KT_EXPECT_EQ(q->egress->q[1].q[4], 6u);
	KT_EXPECT_TRUE(pfestat_req_owes(req, IPC_MSG_TYPE_IFM, IF_MSG_IFD_CHASSIS_QUEUE_STATS, 1, (uint32_t)r.slot[0]));
	mtx_unlock(&Giant);
	settle(r, 5);
	const msg *got[4];
	KT_ASSERT_EQ(requests(r.f[0], r.ifd->ifd_index, from, got, 4), 1);
	KT_EXPECT_EQ(got[0]->subtype, IF_MSG_IFD_CHASSIS_QUEUE_STATS);
	KT_EXPECT_EQ(be16dec(got[0]->body + 4), req->id);
	KT_EXPECT_EQ(got[0]->w(2), 0u);

	// Null arguments are refused.
	mtx_lock(&Giant);
	struct pfestat_mask set = pfestat_mask_for_peers();
	KT_EXPECT_EQ(if_msg_ifd_bchip_stats(nullptr, req), EINVAL);
	KT_EXPECT_EQ(if_msg_ifd_qstats(r.ifd, req, nullptr), EINVAL);
	KT_EXPECT_EQ(if_msg_ifd_voq_stats(nullptr, req, &set), EINVAL);
	// A device without output queues has nothing to ask for them.
	KT_EXPECT_EQ(if_msg_ifd_voq_stats(r.ifd, req, &set), ENOENT);
	pfestat_req_destroy(req);
	mtx_unlock(&Giant);
}

namespace {

// Engine i answers the read's egress queues: both of the device's two
// queues count v in counter 1.
void answer_queues(qreq_rig &r, int i, const struct pfestat_req *req, uint64_t v)
{
	uint8_t body[sizeof(struct if_msg_ifd_q_stats) + 2 * sizeof(struct if_msg_q_rec)] = {};
	auto *m = reinterpret_cast<struct if_msg_ifd_q_stats *>(body);
	be32enc(&m->ifd_index, r.ifd->ifd_index);
	be16enc(&m->req_id, req->id);
	be32enc(&m->member, IF_QSTATS_NO_CHILD);
	be16enc(&m->count, 2);
	auto *rec = reinterpret_cast<struct if_msg_q_rec *>(body + sizeof(*m));
	for (int k = 0; k < 2; k++)
		be64enc(&rec[k].c1, v);
	static uint8_t out[8 + 8 + sizeof(body) + 8];
	r.f[i].send_raw(out, frame(out, IF_MSG_IFD_QUEUE_STATS, body, sizeof(body), 1, IPC_MSG_TYPE_IFM));
}

uint64_t queue1(const qreq_rig &r)
{
	mtx_lock(&Giant);
	const struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(r.ifd);
	uint64_t v = q != nullptr ? q->egress->q[0].q[0] + q->egress->q[1].q[0] : 0;
	mtx_unlock(&Giant);
	return v;
}

// A read of the device: `answer(req)` once it is asked, then settled until
// done() holds (for a while at most); false when it could not be asked.
template <typename Answer, typename Done>
bool run_read(qreq_rig &r, Answer answer, Done done)
{
	mtx_lock(&Giant);
	struct pfestat_info info = {};
	struct pfestat_req *req = pfestat_req_create(sizeof(struct pfestat_req), &info, &nops);
	int error = req != nullptr ? if_msg_ifd_bchip_stats(r.ifd, req) : ENOMEM;
	mtx_unlock(&Giant);
	if (error != 0)
		return false;
	answer(req);
	for (int t = 0; t < 200 && !done(); t++)
		settle(r, 1);
	mtx_lock(&Giant);
	pfestat_req_destroy(req);
	mtx_unlock(&Giant);
	return true;
}

// A read whose two engines answer a and b: the device's two queues' sum of
// counter 1 once both are in (0 when they never were).
uint64_t read_queues(qreq_rig &r, uint64_t a, uint64_t b)
{
	uint64_t start = 0;
	bool asked = run_read(
	    r,
	    [&](const struct pfestat_req *req) {
		    start = queue1(r);
		    answer_queues(r, 0, req, a);
		    answer_queues(r, 1, req, b);
	    },
	    [&] { return queue1(r) == start + 2 * (a + b); });
	return asked ? queue1(r) : 0;
}

} // namespace

// Each engine's slot holds its latest answer; when engines leave, what
// they last reported is kept, for all of them and not only the last to
// leave, and every later read starts from it.
KTEST(IfPfeQStatsReq, DepartedEnginesStayInTheQueueTotals)
{
	qreq_rig r;
	KT_ASSERT_TRUE(r.up);
	mtx_lock(&Giant);
	int setup = if_pfe_ifd_qstats_setup(r.ifd, 2, 0, 0);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(setup, 0);
	KT_EXPECT_EQ(read_queues(r, 10, 20), 2u * 30);
	// The engines' second answers replace their first ones.
	KT_EXPECT_EQ(read_queues(r, 15, 25), 2u * 40);
	mtx_lock(&Giant);
	if_pfe_stats_peer_save(r.slot[0]);
	if_pfe_stats_peer_save(r.slot[1]);
	struct pfestat_info info = {};
	struct pfestat_req *req = pfestat_req_create(sizeof(struct pfestat_req), &info, &nops);
	if (req != nullptr)
		if_msg_ifd_bchip_stats(r.ifd, req);
	const struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(r.ifd);
	// A new read starts from both engines' last answers.
	uint64_t start = q->egress->q[0].q[0];
	if (req != nullptr)
		pfestat_req_destroy(req);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(start, 40u);
	// Saving an engine again adds nothing: its slot restarted at zero.
	mtx_lock(&Giant);
	if_pfe_stats_peer_save(r.slot[0]);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(read_queues(r, 1, 2), 2u * (40 + 3));
}

namespace {

// Engine i answers the read's output queues from FPC fpc: both of the
// device's two queues count v in the first counter of the FPC's row.
void answer_voq(qreq_rig &r, int i, const struct pfestat_req *req, uint32_t fpc, uint64_t v)
{
	uint8_t body[sizeof(struct if_msg_ifd_voq_stats) + 2 * sizeof(struct if_msg_voq_rec)] = {};
	auto *m = reinterpret_cast<struct if_msg_ifd_voq_stats *>(body);
	be32enc(&m->ifd_index, r.ifd->ifd_index);
	be16enc(&m->req_id, req->id);
	be32enc(&m->child, IF_QSTATS_NO_CHILD);
	be16enc(&m->count, 2);
	be32enc(&m->fpc, fpc);
	auto *rec = reinterpret_cast<struct if_msg_voq_rec *>(body + sizeof(*m));
	for (int k = 0; k < 2; k++)
		be64enc(&rec[k].a[0], v);
	static uint8_t out[8 + 8 + sizeof(body) + 8];
	r.f[i].send_raw(out, frame(out, IF_MSG_IFD_VOQ_STATS, body, sizeof(body), 1, IPC_MSG_TYPE_IFM));
}

// Rows 0 and 1 of the first queue, counter a[.][0].
void voq_rows(const qreq_rig &r, uint64_t *row0, uint64_t *row1)
{
	mtx_lock(&Giant);
	const struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(r.ifd);
	*row0 = q != nullptr && q->voq != nullptr ? q->voq->q[0].a[0][0] : 0;
	*row1 = q != nullptr && q->voq != nullptr ? q->voq->q[0].a[1][0] : 0;
	mtx_unlock(&Giant);
}

// A read whose engines answer a (FPC 0) and b (FPC 1); the two rows.
void read_voq(qreq_rig &r, uint64_t a, uint64_t b, uint64_t *row0, uint64_t *row1)
{
	uint64_t s0 = 0, s1 = 0;
	*row0 = *row1 = 0;
	run_read(
	    r,
	    [&](const struct pfestat_req *req) {
		    voq_rows(r, &s0, &s1);
		    answer_voq(r, 0, req, 0, a);
		    answer_voq(r, 1, req, 1, b);
	    },
	    [&] { return voq_rows(r, row0, row1), *row0 == s0 + a && *row1 == s1 + b; });
}

} // namespace

// Output-queue counters per engine: each engine's slot holds its own row
// as it last reported it; engines that leave stay in the totals (both, not
// only the last to leave), every later read starts from them, and saving
// an engine again adds nothing.
KTEST(IfPfeQStatsReq, DepartedEnginesStayInTheOutputQueueTotals)
{
	qreq_rig r;
	KT_ASSERT_TRUE(r.up);
	mtx_lock(&Giant);
	int setup = if_pfe_ifd_qstats_setup(r.ifd, 2, 0, IF_QS_VOQ);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(setup, 0);
	uint64_t r0, r1;
	read_voq(r, 10, 20, &r0, &r1);
	KT_EXPECT_EQ(r0, 10u);
	KT_EXPECT_EQ(r1, 20u);
	read_voq(r, 15, 25, &r0, &r1);
	KT_EXPECT_EQ(r0, 15u);
	KT_EXPECT_EQ(r1, 25u);
	mtx_lock(&Giant);
	if_pfe_stats_peer_save(r.slot[0]);
	if_pfe_stats_peer_save(r.slot[1]);
	if_pfe_stats_peer_save(r.slot[0]);
	struct pfestat_info info = {};
	struct pfestat_req *req = pfestat_req_create(sizeof(struct pfestat_req), &info, &nops);
	if (req != nullptr)
		if_msg_ifd_bchip_stats(r.ifd, req);
	if (req != nullptr)
		pfestat_req_destroy(req);
	mtx_unlock(&Giant);
	voq_rows(r, &r0, &r1);
	// A read starts from both departed engines' last rows.
	KT_EXPECT_EQ(r0, 15u);
	KT_EXPECT_EQ(r1, 25u);
	read_voq(r, 1, 2, &r0, &r1);
	KT_EXPECT_EQ(r0, 16u);
	KT_EXPECT_EQ(r1, 27u);
}

namespace {

// Engine i answers the read's two classes: each counts v in its first
// counter.
void answer_fc(qreq_rig &r, int i, const struct pfestat_req *req, uint64_t v)
{
	uint8_t body[sizeof(struct if_msg_ifd_fc_stats) + 2 * sizeof(struct if_msg_fc_rec)] = {};
	auto *m = reinterpret_cast<struct if_msg_ifd_fc_stats *>(body);
	be32enc(&m->ifd_index, r.ifd->ifd_index);
	be16enc(&m->req_id, req->id);
	be32enc(&m->child, IF_QSTATS_NO_CHILD);
	be16enc(&m->nclasses, 2);
	auto *rec = reinterpret_cast<struct if_msg_fc_rec *>(body + sizeof(*m));
	for (int k = 0; k < 2; k++)
		be64enc(&rec[k].row[0][0], v);
	static uint8_t out[8 + 8 + sizeof(body) + 8];
	r.f[i].send_raw(out, frame(out, IF_MSG_IFD_FC_STATS, body, sizeof(body), 1, IPC_MSG_TYPE_IFM));
}

uint64_t class0(const qreq_rig &r)
{
	mtx_lock(&Giant);
	const struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(r.ifd);
	uint64_t v = q != nullptr && q->fc != nullptr ? q->fc->cls[0].row[0][0] : 0;
	mtx_unlock(&Giant);
	return v;
}

// A read of the classes answered a and b, or only started (answer false):
// the first class's first counter.
uint64_t read_fc(qreq_rig &r, uint64_t a, uint64_t b, bool answer = true)
{
	uint64_t start = 0;
	bool asked = run_read(
	    r,
	    [&](const struct pfestat_req *req) {
		    start = class0(r);
		    if (answer) {
			    answer_fc(r, 0, req, a);
			    answer_fc(r, 1, req, b);
		    }
	    },
	    [&] { return !answer || class0(r) == start + a + b; });
	return asked ? class0(r) : 0;
}

} // namespace

// Class counters per engine: a bundle keeps what departed engines had
// counted (every later read starts from it, a second save adds nothing);
// a plain port starts every read from zero.
void class_totals(uint16_t porttype)
{
	qreq_rig r;
	KT_ASSERT_TRUE(r.up);
	mtx_lock(&Giant);
	uint16_t own = r.ifd->ifd_media.ifm_porttype;
	if (porttype != 0)
		r.ifd->ifd_media.ifm_porttype = porttype;
	int setup = if_pfe_ifd_qstats_setup(r.ifd, 2, 2, 0);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(setup, 0);
	KT_EXPECT_EQ(read_fc(r, 10, 20), 30u);
	KT_EXPECT_EQ(read_fc(r, 15, 25), 40u);
	mtx_lock(&Giant);
	if_pfe_stats_peer_save(r.slot[0]);
	if_pfe_stats_peer_save(r.slot[1]);
	if_pfe_stats_peer_save(r.slot[0]);
	mtx_unlock(&Giant);
	const bool bundle = porttype == 29;
	KT_EXPECT_EQ(read_fc(r, 0, 0, false), bundle ? 40u : 0u);
	KT_EXPECT_EQ(read_fc(r, 1, 2), bundle ? 43u : 3u);
	mtx_lock(&Giant);
	r.ifd->ifd_media.ifm_porttype = own;
	mtx_unlock(&Giant);
}

KTEST(IfPfeQStatsReq, DepartedEnginesStayInABundlesClassTotals) { class_totals(29); }
KTEST(IfPfeQStatsReq, APlainPortsClassReadsStartFromZero) { class_totals(0); }
